// The client's device link under load: 16 cameras of one ktcam process, each
// with its live sub stream open in one client process, as 16 panes would
// have. Prints the client process's CPU (user + system, percent of one core)
// and thread count, and the frames per second each stream delivered, against
// the frames ktcam sent in the same run. Goal: the link under 5% of one core
// on loopback (plain TCP sessions).
//
// `link_bench lab PREFIX SERVER LOCAL_ADDR BROADCAST LAN_PORT PASSWORD` (run by
// `scripts/netlab bench link`) links the 16 cameras of a ktcam that runs in
// another home of the simulated internet, found through the server at SERVER:
// the same load over ICE with DTLS+SCTP. Goal there: under 8% of one core.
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
#include "iotc/iotc_api.h"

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

// "16 P2P" or "12 P2P, 4 RELAY": the modes the sessions run in.
std::string Modes(CTutkNet& net, const std::vector<std::string>& uids) {
    int count[4] = {};
    for (auto& uid : uids) {
        tagIOTCSessionInfo info{};
        auto node = net.findDevice(uid);
        ++count[node && node->getSessionInfo(&info) && info.Mode < 3 ? info.Mode : 3];
    }
    static const char* kNames[] = {"P2P", "RELAY", "LAN", "NONE"};
    std::string text;
    for (int m = 0; m < 4; ++m) {
        if (count[m] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(count[m]) + " " + kNames[m];
    }
    return text;
}

std::unique_ptr<bench::CCameraFleet> Fleet(int argc, char** argv, int cameras, double& goal) {
    if (argc == 8 && std::string(argv[1]) == "lab") {
        tagLinkSettings settings;
        settings.servers = {argv[3]};
        settings.localAddrs = {argv[4]};
        settings.lanBroadcast = argv[5];
        settings.lanPort = uint16_t(std::atoi(argv[6]));
        goal = 8;
        return std::make_unique<bench::CCameraFleet>(settings, argv[2], cameras, argv[7]);
    }
    if (argc != 1) return nullptr;
    goal = 5;
    return std::make_unique<bench::CCameraFleet>("LINKBENCH", cameras);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kCameras = 16;
    constexpr double kSeconds = 8.0;
    double goal = 0;
    auto place = Fleet(argc, argv, kCameras, goal);
    if (!place) {
        std::fprintf(stderr,
                     "usage: link_bench [lab PREFIX SERVER LOCAL_ADDR BROADCAST LAN_PORT PASSWORD]\n");
        return 2;
    }
    bench::CCameraFleet& fleet = *place;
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
        "link_bench: %d streams (%s), client cpu %.1f%% of one core (goal < %.0f%%), threads %d, "
        "fps per stream %.1f (slowest %.1f; ktcam sends 25.0, ratio %.3f)\n",
        kCameras, Modes(net, uids).c_str(), cpu / wall * 100, goal, threads, total / wall / kCameras,
        slowest / wall, total / wall / kCameras / 25.0);
    for (auto& uid : uids) net.closeAVStream(uid);  // before the panes the streams feed go
    return 0;
}
