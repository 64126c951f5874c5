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

#include "CameraFleet.h"
#include "KtClient/link/tutk_net.h"
#include "Pubinc/BasePlaySDK.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    bench::CCameraFleet fleet("LINKBENCH", kCameras);
    if (!fleet.Ok()) {
        std::printf("link_bench: cameras did not come online\n");
        return 1;
    }
    CTutkNet& net = fleet.net;
    const std::vector<std::string>& uids = fleet.uids;
    std::vector<std::unique_ptr<Counter>> panes;
    for (auto& uid : uids) {
        panes.push_back(std::make_unique<Counter>());
        net.openAVStream(uid, 1, panes.back().get(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // streams start on their next key frame
    for (auto& p : panes) p->video = 0;
    const double cpu0 = bench::SelfCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu = bench::SelfCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    int total = 0;
    int slowest = 1 << 30;
    for (auto& p : panes) {
        total += p->video;
        slowest = std::min(slowest, p->video.load());
    }
    const int threads = Threads();
    std::printf(
        "link_bench: %d streams, client cpu %.1f%% of one core (goal < 5%%), threads %d, "
        "fps per stream %.1f (slowest %.1f; ktcam sends 25.0, ratio %.3f)\n",
        kCameras, cpu / wall * 100, threads, total / wall / kCameras, slowest / wall,
        total / wall / kCameras / 25.0);
    for (auto& uid : uids) net.closeAVStream(uid);  // before the panes the streams feed go
    return 0;
}
