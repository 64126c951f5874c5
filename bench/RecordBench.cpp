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

#include <algorithm>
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

#include "CameraFleet.h"
#include "KtClient/link/tutk_net.h"
#include "KtClient/rec/Recorder.h"
#include "KtClient/session/RecordTee.h"
#include "Pubinc/BasePlaySDK.h"

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

int main(int argc, char** argv) {
    // The cameras' sound: alaw (default, encoded to AAC when recorded), ulaw, aac (copied) or none.
    const std::string audio = argc > 1 ? argv[1] : "alaw";
    constexpr int kCameras = 16;
    bench::CCameraFleet fleet("RECBENCH", kCameras, {"--audio", audio});
    if (!fleet.Ok()) {
        std::printf("record_bench: cameras did not come online\n");
        return 1;
    }
    CTutkNet& net = fleet.net;
    const std::vector<std::string>& uids = fleet.uids;
    // Each pane's stream passes the record tee, as in the client.
    std::vector<std::unique_ptr<CRecordTee>> panes;
    for (auto& uid : uids) {
        panes.push_back(std::make_unique<CRecordTee>());
        net.openAVStream(uid, 1, panes.back().get(), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // streams start on their next key frame

    // Viewing and recording alternate over several rounds and the median of
    // the differences is reported, so a load that comes and goes on the machine
    // does not land on one phase only. A recording round starts a recorder per
    // stream, measures once they all write (a recording runs for minutes, so
    // the steady cost is the figure), and finalises them all as closing the
    // panes would; starting and finalising are reported apart, per recording.
    constexpr int kRounds = 3;
    constexpr double kSeconds = 5.0;
    const std::string folder = fleet.State() + "-rec";
    std::filesystem::create_directories(folder);
    int64_t frames = 0;
    uintmax_t bytes = 0;
    int failed = 0;
    double recorderCpu = 0, recordWall = 0, fpsRec = 0, startStopCpu = 0;
    std::vector<double> costs;
    double viewingSum = 0, recordingSum = 0, lastViewing = 0;
    const auto videoFrames = [&] {
        int64_t total = 0;
        for (auto& p : panes) total += p->VideoBlocks();
        return total;
    };
    for (int round = 0; round < kRounds; ++round) {
        for (int phase = 0; phase < 2; ++phase) {
            const bool record = phase == 1;
            double setup = 0;
            if (record) {
                const double before = bench::SelfCpuSeconds();
                for (size_t i = 0; i < panes.size(); ++i) {
                    const std::string path = folder + "/" + uids[i] + "-" + std::to_string(round) + ".mp4";
                    std::string error;
                    if (!panes[i]->Start(path, error)) std::printf("record_bench: %s\n", error.c_str());
                }
                // Each recorder opens its file at the next key frame (every 2 s here).
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                setup = bench::SelfCpuSeconds() - before - lastViewing / 100 * 2.5;
            }
            const int64_t frames0 = videoFrames();
            const double cpu0 = bench::SelfCpuSeconds();
            const double threads0 = bench::ThreadCpuSeconds("recorder");
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const double cpu = (bench::SelfCpuSeconds() - cpu0) / wall * 100;
            const int64_t total = videoFrames() - frames0;
            if (!record) {
                viewingSum += cpu;
                lastViewing = cpu;
                continue;
            }
            // Sampled before the threads end and take their counts with them.
            recorderCpu += bench::ThreadCpuSeconds("recorder") - threads0;
            const double before = bench::SelfCpuSeconds();
            for (size_t i = 0; i < panes.size(); ++i) {
                std::unique_ptr<CRecorder> rec = panes[i]->Stop();
                if (!rec) {
                    ++failed;
                    continue;
                }
                frames += rec->VideoFrames();
                failed += rec->GetState() == CRecorder::kFailed;
                std::error_code ec;
                bytes += std::filesystem::file_size(rec->Path(), ec);
            }
            startStopCpu += setup + bench::SelfCpuSeconds() - before;
            recordingSum += cpu;
            recordWall += wall;
            fpsRec += total / wall / kCameras / kRounds;
            costs.push_back(cpu - lastViewing);  // against the viewing phase just before
        }
    }
    std::sort(costs.begin(), costs.end());
    std::printf(
        "record_bench: %d streams (%s sound), client cpu viewing %.1f%%, viewing + recording %.1f%% of one "
        "core: recording costs %.1f%% (median of %d rounds; goal < 5%%), of which the recorder threads "
        "%.1f%%; "
        "starting and finalising a recording %.1f ms of cpu; %.1f fps per stream recorded (%lld frames, %.1f "
        "MB, "
        "%d failed)\n",
        kCameras, audio.c_str(), viewingSum / kRounds, recordingSum / kRounds, costs[costs.size() / 2],
        kRounds, recorderCpu / recordWall * 100, startStopCpu * 1000 / (kRounds * kCameras), fpsRec,
        static_cast<long long>(frames), double(bytes) / 1e6, failed);
    for (auto& uid : uids) net.closeAVStream(uid);  // before the panes the streams feed go
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return failed == 0 ? 0 : 1;
}
