// What the link benchmarks share: N cameras of one ktcam process on loopback,
// each added to one CTutkNet and online, ended with the bench; and the
// process's own CPU time. KTCAM_PATH names the camera program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/link/tutk_net.h"
#include "common/Loopback.h"

namespace bench {

// CPU time of this process so far (user + system), in seconds.
inline double SelfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU (user + system, seconds) of this process's threads named `name`, as
// long as they run: a thread that ended takes its count with it.
inline double ThreadCpuSeconds(const std::string& name) {
    double seconds = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const size_t close = stat.rfind(')');  // the name in parentheses may hold spaces
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        seconds += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

class CCameraFleet {
public:
    // Starts ktcam with count cameras named prefix0001.. (extra: further ktcam
    // arguments) and links them all; Ok() tells whether every camera came online.
    CCameraFleet(const std::string& prefix, int count, const std::vector<std::string>& extra = {})
        : m_state(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
        const uint16_t lanPort = testutil::FreePort();
        std::vector<std::string> args = {KTCAM_PATH,
                                         "--uid",
                                         prefix + "0001",
                                         "--pass",
                                         "bench",
                                         "--count",
                                         std::to_string(count),
                                         "--state",
                                         m_state,
                                         "--lan-port",
                                         std::to_string(lanPort),
                                         "--local-addr",
                                         "127.0.0.1",
                                         "--search-port",
                                         "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_camera = ::fork();
        if (m_camera == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(KTCAM_PATH, argv.data());
            ::_exit(127);
        }
        tagLinkSettings settings;
        settings.lanBroadcast = "127.255.255.255";
        settings.lanPort = lanPort;
        settings.localAddrs = {"127.0.0.1"};
        settings.lanFirstUse = true;  // the bench's own cameras on a loopback LAN
        Link(settings, prefix, count, "bench");
    }
    // Links count cameras named prefix0001.. that another program runs (a
    // ktcam elsewhere, reached through settings' servers), all with one password.
    CCameraFleet(const tagLinkSettings& settings, const std::string& prefix, int count,
                 const std::string& password) {
        Link(settings, prefix, count, password);
    }
    ~CCameraFleet() {
        for (auto& uid : uids) net.closeAVStream(uid);
        net.uninit();
        if (m_camera > 0) {
            ::kill(m_camera, SIGTERM);
            ::waitpid(m_camera, nullptr, 0);
        }
        if (!m_state.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_state, ec);
        }
    }
    CCameraFleet(const CCameraFleet&) = delete;
    CCameraFleet& operator=(const CCameraFleet&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& State() const { return m_state; }

    CTutkNet net;
    std::vector<std::string> uids;

private:
    void Link(const tagLinkSettings& settings, const std::string& prefix, int count,
              const std::string& password) {
        tagLinkTimings timings;
        timings.retryMs = 1000;  // the camera process may still be starting at the first try
        net.setTimings(timings);
        if (!net.init(settings)) return;
        for (int i = 1; i <= count; ++i) {
            char uid[32];
            std::snprintf(uid, sizeof(uid), "%s%04d", prefix.c_str(), i);
            uids.push_back(uid);
            net.addDevice(uid, "admin", password);
        }
        m_ok = testutil::WaitFor(
            [&] {
                for (auto& uid : uids) {
                    auto node = net.findDevice(uid);
                    if (!node || !node->online()) return false;
                }
                return true;
            },
            std::chrono::seconds(30));
    }

    std::string m_state;
    pid_t m_camera = -1;
    bool m_ok = false;
};

}  // namespace bench
