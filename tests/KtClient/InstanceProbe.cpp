// A stand-in for the client's entry, for the single-instance tests:
//   instance_probe NAME [LINK]
// The first instance prints "READY" and then "LINK:<text>" for every hand-over,
// ending on the link "quit"; a later one hands its link over and exits.
#include <QCoreApplication>
#include <cstdio>

#include "AppHelper.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    const std::string name = argv[1];
    CAppHelper helper;
    if (!helper.IsFirstInstance(name)) return CAppHelper::HandOver(name, argc - 1, argv + 1);
    helper.SetLinkHandler([&](const std::string& link) {
        std::printf("LINK:%s\n", link.c_str());
        std::fflush(stdout);
        if (link == "quit") app.quit();
    });
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
