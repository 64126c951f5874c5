// The client's entry with a stand-in for its window, for the start-up tests:
//   instance_probe NAME [ARG]
// The first instance prints "READY" and then "LINK:<text>" for every hand-over,
// ending on the link "quit"; a later one hands ARG over and exits; "--install"
// and "--uninstall" do their work and exit.
#include <QCoreApplication>
#include <cstdio>

#include "KtClient/core/AppEntry.h"
#include "KtClient/core/AppHelper.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    const std::string name = argv[1];
    return KtClient::RunEntry(
        argc - 1, argv + 1,
        [&](CAppHelper& helper, const std::string& link) {
            helper.SetLinkHandler([&](const std::string& handed) {
                std::printf("LINK:%s\n", handed.c_str());
                std::fflush(stdout);
                if (handed == "quit") app.quit();
            });
            std::printf("READY %s\n", link.c_str());
            std::fflush(stdout);
            return app.exec();
        },
        name);
}
