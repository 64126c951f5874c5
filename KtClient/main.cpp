// KtClient: the client program's entry.
#include <QApplication>
#include <QScreen>

#include "AppEntry.h"
#include "AppHelper.h"
#include "DisWindow.h"
#include "OvKtMainForm.h"

int main(int argc, char** argv) {
    return KtClient::RunEntry(argc, argv, [&](CAppHelper& helper, const std::string& link) {
        QApplication app(argc, argv);
        app.setApplicationName("Quelix Explorer");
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
