// Recording 16 live panes at once: 16 cameras of one ktcam process, each with
// its live sub stream open in this process as 16 panes would have. The
// client's CPU (user + system, percent of one core) is measured for the same
// time with the streams only and with every stream recorded into MP4; the
// difference is what recording costs on top of receiving (decoding and
// drawing are the same with or without it). Goal: under 5% of one core, as
// nothing is re-encoded but the G.711 sound. Loopback only; files go to a
// temporary folder that is removed.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BasePlaySDK.h"
#include "Recorder.h"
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
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a pane hands its recorder.
class CPane : public CBOnAVData {
public:
    void OnAVFormat(uint32_t video, uint32_t audio, uint32_t rate, uint32_t channels,
                    uint32_t bits) override {
        std::lock_guard<std::mutex> guard(lock);
        if (audio)
            header.audioCodec = audio, header.sampleRate = rate, header.channels = channels,
            header.bitsPerSample = bits;
        if (video) header.videoCodec = video;
        if (rec) rec->SetHeader(header);
    }
    void OnAVData(const uint8_t* block, int length, uint32_t type) override {
        std::lock_guard<std::mutex> guard(lock);
        if (type != FourCC::A_FR) ++video;
        if (rec) rec->Push(block, length);
    }
    std::mutex lock;
    StreamHeader header = StreamHeader::Blank();
    std::unique_ptr<CRecorder> rec;
    int video = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The cameras' sound: alaw (default, encoded to AAC when recorded), ulaw, aac (copied) or none.
    const std::string audio = argc > 1 ? argv[1] : "alaw";
    constexpr int kCameras = 16;
    constexpr double kSeconds = 8.0;
    const std::string state =
        std::filesystem::temp_directory_path() / ("quelix-recbench-" + std::to_string(::getpid()));
    const uint16_t lanPort = FreeUdpPort();
    const pid_t cam = ::fork();
    if (cam == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string port = std::to_string(lanPort);
        ::execl(KTCAM_PATH, KTCAM_PATH, "--uid", "RECBENCH0001", "--pass", "bench", "--count", "16",
                "--state", state.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1",
                "--search-port", "0", "--audio", audio.c_str(), static_cast<char*>(nullptr));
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
        std::snprintf(uid, sizeof(uid), "RECBENCH%04d", i);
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
        std::printf("record_bench: cameras did not come online\n");
        ::kill(cam, SIGTERM);
        ::waitpid(cam, nullptr, 0);
        return 1;
    }
    std::vector<std::unique_ptr<CPane>> panes;
    for (auto& uid : uids) {
        panes.push_back(std::make_unique<CPane>());
        net.openAVStream(uid, 1, panes.back().get(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // streams start on their next key frame
    const auto measure = [&](double& fps) {
        for (auto& p : panes) {
            std::lock_guard<std::mutex> guard(p->lock);
            p->video = 0;
        }
        const double cpu0 = SelfCpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const double cpu = SelfCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        int total = 0;
        for (auto& p : panes) {
            std::lock_guard<std::mutex> guard(p->lock);
            total += p->video;
        }
        fps = total / wall / kCameras;
        return cpu / wall * 100;
    };
    double fpsView = 0, fpsRec = 0;
    const double viewing = measure(fpsView);
    const std::string folder = state + "-rec";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < panes.size(); ++i) {
        std::lock_guard<std::mutex> guard(panes[i]->lock);
        panes[i]->rec = std::make_unique<CRecorder>(folder + "/" + uids[i] + ".mp4", panes[i]->header);
        panes[i]->rec->Start();
    }
    const double recording = measure(fpsRec);
    int64_t frames = 0;
    uintmax_t bytes = 0;
    int failed = 0;
    for (size_t i = 0; i < panes.size(); ++i) {
        std::unique_ptr<CRecorder> rec;
        {
            std::lock_guard<std::mutex> guard(panes[i]->lock);
            rec = std::move(panes[i]->rec);
        }
        rec->Stop();
        frames += rec->VideoFrames();
        failed += rec->GetState() == CRecorder::kFailed;
        std::error_code ec;
        bytes += std::filesystem::file_size(rec->Path(), ec);
    }
    std::printf(
        "record_bench: %d streams (%s sound), client cpu viewing %.1f%%, viewing + recording %.1f%% of one "
        "core: "
        "recording costs %.1f%% (goal < 5%%); %.1f fps per stream recorded (%lld frames, %.1f MB, %d "
        "failed)\n",
        kCameras, audio.c_str(), viewing, recording, recording - viewing, fpsRec,
        static_cast<long long>(frames), double(bytes) / 1e6, failed);
    for (auto& uid : uids) net.closeAVStream(uid);
    net.uninit();
    ::kill(cam, SIGTERM);
    ::waitpid(cam, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    std::filesystem::remove_all(folder, ec);
    return failed == 0 ? 0 : 1;
}
