// The main of a window test that clicks and types through XTest: such input
// goes wherever the pointer is on the X server, so the program runs on a
// private server of its own (a window of another test sharing the suite's
// server could lie over the one clicked). --window-manager=NAME runs that
// window manager on it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/XScreen.h"

namespace testutil {

inline int RunOnOwnScreen(int argc, char** argv) {
    std::string windowManager;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--window-manager=", 17) == 0) windowManager = argv[i] + 17;
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    std::unique_ptr<xscreen::CPrivateServer> server;
    if (!listing) {
        server = std::make_unique<xscreen::CPrivateServer>(windowManager);
        if (!server->Ok()) {
            std::fprintf(stderr, "%s: %s\n", argv[0], server->Error().c_str());
            return 1;
        }
    }
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int code = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}

}  // namespace testutil
