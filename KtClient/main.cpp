// KtClient: the client program's entry.
#include <QApplication>
#include <QScreen>
#include <cstring>

#include "AppEntry.h"
#include "AppHelper.h"
#include "DisWindow.h"
#include "OvKtMainForm.h"

int main(int argc, char** argv) {
    const bool registration =
        argc > 1 && (std::strstr(argv[1], "--install") || std::strstr(argv[1], "--uninstall"));
    if (registration) return KtClient::RunEntry(argc, argv, nullptr);
    // The application object comes first: the instance's local server needs its event loop.
    QApplication app(argc, argv);
    app.setApplicationName("Quelix Explorer");
    return KtClient::RunEntry(argc, argv, [&](CAppHelper& helper, const std::string& link) {
        TOvKtMainForm window(&helper, link);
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
    });
}
