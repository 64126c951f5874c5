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
#include "CameraFleet.h"
#include "tutk_net.h"

namespace {

using Clock = std::chrono::steady_clock;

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
    bench::CCameraFleet fleet("RECBENCH", kCameras, {"--audio", audio});
    if (!fleet.Ok()) {
        std::printf("record_bench: cameras did not come online\n");
        return 1;
    }
    CTutkNet& net = fleet.net;
    const std::vector<std::string>& uids = fleet.uids;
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
        const double cpu0 = bench::SelfCpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const double cpu = bench::SelfCpuSeconds() - cpu0;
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
    const std::string folder = fleet.State() + "-rec";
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
    for (auto& uid : uids) net.closeAVStream(uid);  // before the panes the streams feed go
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return failed == 0 ? 0 : 1;
}
