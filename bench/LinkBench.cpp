// The client's device link under load: 16 cameras of one ktcam process, each
// with its live sub stream open in one client process, as 16 panes would
// have. Prints the client process's CPU (user + system, percent of one core)
// and thread count, and the frames per second each stream delivered, against
// the frames ktcam sent in the same run. Goal: the link under 5% of one core.
// Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BasePlaySDK.h"
#include "tutk_net.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

double SelfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Threads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

// Counts what a pane would be handed.
class Counter : public CBOnAVData {
public:
    void OnAVFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnAVData(const uint8_t*, int, uint32_t type) override {
        if (type != FourCC::A_FR) ++video;
    }
    std::atomic<int> video{0};
};

}  // namespace

int main() {
    constexpr int kCameras = 16;
    constexpr double kSeconds = 8.0;
    const std::string state = std::filesystem::temp_directory_path() / ("quelix-linkbench-" + std::to_string(::getpid()));
    const uint16_t lanPort = FreeUdpPort();
    const pid_t cam = ::fork();
    if (cam == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string port = std::to_string(lanPort);
        ::execl(KTCAM_PATH, KTCAM_PATH, "--uid", "LINKBENCH0001", "--pass", "bench", "--count", "16", "--state",
                state.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1", "--search-port", "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    tagLinkSettings settings;
    settings.lanBroadcast = "127.255.255.255";
    settings.lanPort = lanPort;
    settings.localAddrs = {"127.0.0.1"};
    CTutkNet net;
    tagLinkTimings timings;
    timings.retryMs = 1000;  // the camera process may still be starting at the first try
    net.setTimings(timings);
    if (!net.init(settings)) return 1;
    std::vector<std::string> uids;
    for (int i = 1; i <= kCameras; ++i) {
        char uid[32];
        std::snprintf(uid, sizeof(uid), "LINKBENCH%04d", i);
        uids.push_back(uid);
        net.addDevice(uid, "admin", "bench");
    }
    const auto online = [&] {
        for (auto& uid : uids) {
            auto node = net.findDevice(uid);
            if (!node || !node->online()) return false;
        }
        return true;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!online() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!online()) {
        std::printf("link_bench: cameras did not come online\n");
        ::kill(cam, SIGTERM);
        ::waitpid(cam, nullptr, 0);
        return 1;
    }
    std::vector<std::unique_ptr<Counter>> panes;
    for (auto& uid : uids) {
        panes.push_back(std::make_unique<Counter>());
        net.openAVStream(uid, 1, panes.back().get(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // streams start on their next key frame
    for (auto& p : panes) p->video = 0;
    const double cpu0 = SelfCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu = SelfCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    int total = 0;
    int slowest = 1 << 30;
    for (auto& p : panes) {
        total += p->video;
        slowest = std::min(slowest, p->video.load());
    }
    const int threads = Threads();
    std::printf("link_bench: %d streams, client cpu %.1f%% of one core (goal < 5%%), threads %d, "
                "fps per stream %.1f (slowest %.1f; ktcam sends 25.0, ratio %.3f)\n",
                kCameras, cpu / wall * 100, threads, total / wall / kCameras, slowest / wall,
                total / wall / kCameras / 25.0);
    for (auto& uid : uids) net.closeAVStream(uid);
    net.uninit();
    ::kill(cam, SIGTERM);
    ::waitpid(cam, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    return 0;
}
