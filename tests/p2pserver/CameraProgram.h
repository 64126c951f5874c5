// The real ktcam as the p2pserver tests run it, and reading what it left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/Program.h"

namespace iotctest {

// A ktcam registering at server, keeping its key in state; its SDK logs go to logs/N7.
inline std::unique_ptr<testutil::CProgram> StartCamera(const std::string& uid, const std::string& state,
                                                       const std::string& logs, const std::string& server) {
    std::filesystem::create_directories(logs + "/N7");
    return std::make_unique<testutil::CProgram>(
        std::vector<std::string>{KTCAM_PATH, "--uid", uid, "--pass", "secret", "--state", state, "--server",
                                 server, "--lan-port", std::to_string(testutil::FreeUdpPort()),
                                 "--search-port", std::to_string(testutil::FreeUdpPort()), "--local-addr",
                                 "127.0.0.1"},
        state + ".out", std::vector<std::string>{"XDG_STATE_HOME=" + logs});
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace iotctest
