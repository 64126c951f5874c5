// KtClient: the client program's entry.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstring>
#include <exception>

#include "KtClient/core/AppEntry.h"
#include "KtClient/core/AppHelper.h"
#include "KtClient/store/CppSQLite3.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"

namespace {

int RunWindow(QApplication& app, CAppHelper& helper, const std::string& link) {
    CTutkNet net;  // outlives the window, which stops it at its close
    TOvKtMainForm window(&helper, link, net);
    helper.SetLinkHandler([&window](const std::string& handed) {
        window.show();
        window.raise();
        window.activateWindow();
        if (!handed.empty()) window.OpenShareCode(handed, true);
    });
    if (!window.FormCreate()) return 1;
    // Maximised; without a window manager (a bare X server) that is the screen's size.
    window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
    window.showMaximized();
    return app.exec();
}

// An error that reached the entry: the user sees it in the standard error box and the
// client ends with a failure status instead of aborting.
int StartFailure(CAppHelper& helper, const std::string& text) {
    helper.SetLinkHandler(nullptr);
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromUtf8(text));
    helper.ReleaseInstance();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool registration =
        argc > 1 && (std::strstr(argv[1], "--install") || std::strstr(argv[1], "--uninstall"));
    if (registration) return KtClient::RunEntry(argc, argv, nullptr);
    // The application object comes first: the instance's local server needs its event loop.
    QApplication app(argc, argv);
    app.setApplicationName("Quelix Explorer");
    return KtClient::RunEntry(argc, argv, [&](CAppHelper& helper, const std::string& link) {
        try {
            return RunWindow(app, helper, link);
        } catch (const CppSQLite3Exception& e) {
            return StartFailure(helper, dbfile::DescribeError("starting", e));
        } catch (const std::exception& e) {
            return StartFailure(helper, e.what());
        }
    });
}
