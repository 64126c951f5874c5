// KtClient: the client program's entry.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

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

const char kUsage[] =
    "Usage: KtClient [LINK]\n"
    "  Quelix Explorer, a client for cameras reached by their UID.\n"
    "  LINK              a camera's share link (p2p://CODE or a share page address) to add and open;\n"
    "                    handed to the running client when there is one\n"
    "  --install         register the client as the handler of p2p:// links\n"
    "  --uninstall       remove that registration\n"
    "  --help, -h        show this text\n";

// The engine draws a pane's pictures into an X11 window, so the client runs on
// the xcb platform, under Wayland through Xwayland: Qt's Wayland platform would
// give the panes no window to draw into (white panes, the pictures lost).
void ChooseQtPlatform() {
    const char* asked = std::getenv("QT_QPA_PLATFORM");
    const std::string platform = asked ? asked : "";
    const bool wayland =
        platform.rfind("wayland", 0) == 0 ||
        (platform.empty() &&
         (std::getenv("WAYLAND_DISPLAY") ||
          std::string(std::getenv("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "") == "wayland"));
    if (!wayland) return;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr,
                     "KtClient: the video output needs an X server (Xwayland): DISPLAY is not set, "
                     "the panes will show no pictures\n");
        return;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::fprintf(stderr,
                 "KtClient: running on xcb (X11 through Xwayland, DISPLAY=%s) instead of Wayland: the video "
                 "output draws into X11 windows\n",
                 display);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool registration =
        argc > 1 && (std::strstr(argv[1], "--install") || std::strstr(argv[1], "--uninstall"));
    if (registration) return KtClient::RunEntry(argc, argv, nullptr);
    ChooseQtPlatform();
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
