// Recording a camera's live stream into MP4: ten seconds from a real ktcam
// checked with ffprobe against the frames that were sent, a stalled camera,
// a recording process killed mid-way, a full disk, a queue the disk cannot
// drain, and the file names made from user text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "KtClient/rec/MediaReader.h"
#include "KtClient/rec/Recorder.h"
#include "KtClient/session/RecordTee.h"
#include "LinkFixture.h"
#include "camera/KtCamFixture.h"
#include "common/Shell.h"

using namespace linktest;
namespace fs = std::filesystem;

namespace {

using testutil::Shell;

struct Probe {
    int videoPackets = 0;
    int keyPackets = 0;
    bool firstIsKey = false;
    double lastPts = -1;
    double lastDuration = 0;
    std::string audioCodec;
    std::string videoCodec;
    int width = 0, height = 0;
};

// What ffprobe reads from a file: the video packets with their key flags and
// times, and the codecs of the tracks.
Probe ProbeFile(const std::string& path) {
    Probe r;
    std::istringstream packets(
        Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,duration_time,flags "
              "-of csv=p=0 '" +
              path + "'"));
    for (std::string line; std::getline(packets, line);) {
        if (line.empty()) continue;
        double pts = 0, dur = 0;
        char flags[16] = {};
        if (std::sscanf(line.c_str(), "%lf,%lf,%15s", &pts, &dur, flags) < 3) continue;
        const bool key = std::strchr(flags, 'K') != nullptr;
        if (r.videoPackets == 0) r.firstIsKey = key;
        ++r.videoPackets;
        r.keyPackets += key;
        r.lastPts = pts;
        r.lastDuration = dur;
    }
    std::istringstream streams(
        Shell("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '" +
              path + "'"));
    for (std::string line; std::getline(streams, line);) {
        if (line.find("video") != std::string::npos) {
            r.videoCodec = line.substr(0, line.find(','));
            std::sscanf(line.c_str() + line.find("video") + 6, "%d,%d", &r.width, &r.height);
        }
        if (line.find("audio") != std::string::npos) r.audioCodec = line.substr(0, line.find(','));
    }
    return r;
}

// Frames a decoder gets out of the file's video track, and what it complained about.
int DecodedFrames(const std::string& path, std::string* errors = nullptr) {
    // What the decoders say while they read every frame (stdout dropped).
    if (errors)
        *errors = Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                        path + "' 2>&1 >/dev/null");
    const std::string n = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        path + "'");
    return std::atoi(n.c_str());
}

// The client's record tee, keeping the headers of the video blocks it
// recorded from the first key frame on: what was sent.
class CWatchedTee : public CRecordTee {
public:
    // Records into `path`; writeLimit > 0 makes every write fail after that many bytes.
    bool Begin(const std::string& path, int64_t writeLimit = 0) {
        auto rec = std::make_unique<CRecorder>(path, Header());
        if (writeLimit > 0) rec->SetWriteLimitForTest(writeLimit);
        std::string error;
        return Start(std::move(rec), error);
    }
    std::unique_ptr<CRecorder> End() { return Stop(); }
    size_t Sent() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    }
    int64_t SpanMs() {
        std::lock_guard<std::mutex> guard(lock);
        if (sent.size() < 2) return 0;
        auto ms = [](const FrameHeader& h) { return int64_t(h.seconds) * 1000 + (h.millis & 0xFFFF); };
        return ms(sent.back()) - ms(sent.front());
    }
    int Blocks() { return int(VideoBlocks()); }

    std::mutex lock;
    bool started = false;
    std::vector<FrameHeader> sent;

protected:
    void OnRecorded(const uint8_t* block, int, uint32_t type) override {
        std::lock_guard<std::mutex> guard(lock);
        FrameHeader h;
        std::memcpy(&h, block, sizeof(h));
        if (type == FourCC::I_FR) started = true;
        if (started && type != FourCC::A_FR) sent.push_back(h);
    }
};

// Capture time of the i-th video frame the tee passed on, ms.
int64_t SentMs(CWatchedTee& tee, size_t i) {
    std::lock_guard<std::mutex> guard(tee.lock);
    return int64_t(tee.sent[i].seconds) * 1000 + (tee.sent[i].millis & 0xFFFF);
}

class Recording : public ::testing::Test {
protected:
    void StartCamera(std::vector<std::string> extra = {}) {
        m_cam = std::make_unique<camtest::CKtCam>(m_dir.Path() + "/cam", std::move(extra));
        ASSERT_TRUE(m_cam->Start());
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(m_cam->lanPort)));
        m_net.addDevice(m_cam->uid, "admin", "secret");
        ASSERT_TRUE(WaitFor([&] {
            auto node = m_net.findDevice(m_cam->uid);
            return node && node->online();
        }));
    }
    void TearDown() override {
        if (m_cam) m_net.uninit();
    }
    TestDir m_dir;
    std::unique_ptr<camtest::CKtCam> m_cam;
    CTutkNet m_net;
};

}  // namespace

// Ten seconds of a live pane, begun in the middle of a group of pictures: the
// file starts at the next key frame and holds every video frame sent from
// there, with the duration the capture times span; G.711 sound is in it as AAC.
TEST_F(Recording, TenSecondsOfALiveStreamHoldTheFramesAndDurationSent) {
    ASSERT_NO_FATAL_FAILURE(StartCamera({"--gop", "2"}));
    CWatchedTee tee;
    ASSERT_TRUE(m_net.openAVStream(m_cam->uid, 1, &tee, nullptr));
    ASSERT_TRUE(WaitFor([&] { return tee.Blocks() >= 30; })) << "the stream runs before the recording begins";
    const std::string path = m_dir.Path() + "/ten.mp4";
    ASSERT_TRUE(tee.Begin(path));
    ASSERT_TRUE(WaitFor([&] { return tee.SpanMs() >= 10000; }, 60s));
    const std::unique_ptr<CRecorder> rec = tee.End();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->GetState(), CRecorder::kFinished) << rec->Error();
    const size_t sent = tee.Sent();
    const int64_t spanMs = tee.SpanMs();

    const Probe p = ProbeFile(path);
    EXPECT_EQ(p.videoCodec, "h264");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(size_t(p.videoPackets), sent) << "every video frame sent from the first key frame";
    EXPECT_EQ(rec->VideoFrames(), int64_t(sent));
    EXPECT_TRUE(p.firstIsKey);
    EXPECT_GE(p.keyPackets, 5) << "a key frame every two seconds";
    // The last frame starts where the capture times say, and lasts about one frame.
    EXPECT_NEAR(p.lastPts * 1000.0, double(spanMs), 1.5);
    EXPECT_NEAR(p.lastDuration * 1000.0, 40.0, 8.0);
    EXPECT_EQ(p.audioCodec, "aac") << "MP4 holds no G.711: the sound is encoded to AAC";
    // The player reads it back with the times the camera gave, from the first key frame.
    CMediaReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << error;
    EXPECT_EQ(reader.VideoFrames(), int64_t(sent));
    std::vector<uint8_t> block;
    int64_t ms = 0;
    size_t video = 0;
    while (reader.Next(block, ms) && video < sent) {
        FrameHeader h;
        std::memcpy(&h, block.data(), sizeof(h));
        if (h.frameType == FourCC::A_FR) continue;
        EXPECT_EQ(ms, SentMs(tee, video) - SentMs(tee, 0)) << video;
        ++video;
    }
    EXPECT_EQ(video, sent);
    std::string errors;
    EXPECT_EQ(DecodedFrames(path, &errors), int(sent));
    EXPECT_EQ(errors, "");
}

// H.265 with AAC from the camera: both copied as they come.
TEST_F(Recording, H265AndAacAreCopiedAsTheyCome) {
    ASSERT_NO_FATAL_FAILURE(StartCamera({"--codec", "h265", "--audio", "aac", "--gop", "1"}));
    CWatchedTee tee;
    ASSERT_TRUE(m_net.openAVStream(m_cam->uid, 1, &tee, nullptr));
    ASSERT_TRUE(WaitFor([&] { return tee.Blocks() >= 10; }));
    const std::string path = m_dir.Path() + "/hevc.mp4";
    ASSERT_TRUE(tee.Begin(path));
    ASSERT_TRUE(WaitFor([&] { return tee.SpanMs() >= 2500; }, 30s));
    const std::unique_ptr<CRecorder> rec = tee.End();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->GetState(), CRecorder::kFinished) << rec->Error();
    const Probe p = ProbeFile(path);
    EXPECT_EQ(p.videoCodec, "hevc");
    EXPECT_EQ(p.audioCodec, "aac");
    EXPECT_EQ(size_t(p.videoPackets), tee.Sent());
    EXPECT_GT(rec->AudioPackets(), 10);
    std::string errors;
    EXPECT_EQ(DecodedFrames(path, &errors), int(tee.Sent()));
    EXPECT_EQ(errors, "");
}

// A camera without sound that stops sending for a while and goes on: one
// file without a sound track, times that keep growing across the gap,
// nothing a decoder complains about.
TEST_F(Recording, AStreamThatStallsAndResumesGoesOnInTheSameFile) {
    ASSERT_NO_FATAL_FAILURE(StartCamera({"--gop", "1", "--audio", "none"}));
    CWatchedTee tee;
    ASSERT_TRUE(m_net.openAVStream(m_cam->uid, 1, &tee, nullptr));
    ASSERT_TRUE(WaitFor([&] { return tee.Blocks() >= 5; }));
    const std::string path = m_dir.Path() + "/stall.mp4";
    ASSERT_TRUE(tee.Begin(path));
    ASSERT_TRUE(WaitFor([&] { return tee.SpanMs() >= 1500; }));
    ASSERT_TRUE(m_cam->Signal(SIGSTOP));
    const size_t before = tee.Sent();
    std::this_thread::sleep_for(1s);  // shorter than the link's silence allowance
    ASSERT_TRUE(m_cam->Signal(SIGCONT));
    // The link may have ended the stream meanwhile; the client then opens it
    // again, which starts with a new format report and a key frame.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto node = m_net.findDevice(m_cam->uid);
            if (node && node->online() && (!node->liveStream() || !node->liveStream()->running()))
                m_net.openAVStream(m_cam->uid, 1, &tee, nullptr);
            return tee.Sent() >= before + 40;
        },
        30s));
    const std::unique_ptr<CRecorder> rec = tee.End();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->GetState(), CRecorder::kFinished) << rec->Error();
    EXPECT_EQ(rec->Files().size(), 1u);
    const Probe p = ProbeFile(path);
    EXPECT_EQ(p.audioCodec, "");
    EXPECT_EQ(size_t(p.videoPackets), tee.Sent());
    EXPECT_NEAR(p.lastPts * 1000.0, double(tee.SpanMs()), 1.5) << "the gap stays in the file's times";
    std::string errors;
    EXPECT_EQ(DecodedFrames(path, &errors), int(tee.Sent()));
    EXPECT_EQ(errors, "");
}

// A recording process killed with SIGKILL leaves a file that plays up to its
// last complete fragment.
TEST_F(Recording, ARecordingKilledMidwayPlaysUpToItsLastFragment) {
    ASSERT_NO_FATAL_FAILURE(StartCamera({"--gop", "1"}));
    m_net.uninit();  // the camera is the probe's
    const std::string path = m_dir.Path() + "/killed.mp4";
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const std::string port = std::to_string(m_cam->lanPort);
        ::execl(RECORD_PROBE, RECORD_PROBE, port.c_str(), m_cam->uid.c_str(), path.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    long flushed = 0;
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (flushed < 60 && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, size_t(n));
        for (size_t at = text.find("flushed "); at != std::string::npos; at = text.find("flushed ", at + 1)) {
            if (text.find('\n', at) != std::string::npos) flushed = std::atol(text.c_str() + at + 8);
        }
    }
    // A little more goes into the next fragment before the kill.
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ASSERT_GE(flushed, 60) << text;
    const Probe p = ProbeFile(path);
    EXPECT_TRUE(p.firstIsKey);
    EXPECT_GE(p.videoPackets, flushed);
    EXPECT_GE(DecodedFrames(path), flushed) << "every frame of the complete fragments decodes";
}

// A disk that fills up: the recording stops with the system's reason, later
// blocks are ignored, and what was written before plays.
TEST_F(Recording, AFullDiskStopsTheRecordingWithTheReason) {
    ASSERT_NO_FATAL_FAILURE(StartCamera({"--gop", "1"}));
    CWatchedTee tee;
    ASSERT_TRUE(m_net.openAVStream(m_cam->uid, 1, &tee, nullptr));
    const std::string path = m_dir.Path() + "/full.mp4";
    ASSERT_TRUE(tee.Begin(path, 150 * 1024));
    const CRecorder* running = tee.Recorder();
    ASSERT_TRUE(WaitFor([&] { return running->GetState() == CRecorder::kFailed; }, 30s));
    EXPECT_NE(running->Error().find(std::strerror(ENOSPC)), std::string::npos) << running->Error();
    const int blocks = tee.Blocks();
    ASSERT_TRUE(WaitFor([&] { return tee.Blocks() > blocks + 25; })) << "the live stream goes on";
    const std::unique_ptr<CRecorder> rec = tee.End();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->GetState(), CRecorder::kFailed);
    EXPECT_LE(fs::file_size(path), 150u * 1024);
    EXPECT_GE(DecodedFrames(path), rec->FlushedFrames());
}

// A writer that cannot drain the queue (here: not yet started) makes the
// recording stop at the queue's limit instead of holding the stream thread.
TEST(RecorderQueue, AQueueTheDiskCannotDrainStopsTheRecording) {
    TestDir dir;
    CRecorder rec(dir.Path() + "/slow.mp4", StreamHeader::Blank(), 64 * 1024);
    std::vector<uint8_t> block(sizeof(FrameHeader) + 20000, 0);
    FrameHeader h{};
    h.sdkCode = FourCC::RBCD;
    h.frameType = FourCC::P_FR;
    h.payloadLen = 20000;
    std::memcpy(block.data(), &h, sizeof(h));
    for (int i = 0; i < 3; ++i) rec.Push(block.data(), int(block.size()));
    EXPECT_NE(rec.GetState(), CRecorder::kFailed) << "60 000 bytes fit";
    rec.Push(block.data(), int(block.size()));
    EXPECT_EQ(rec.GetState(), CRecorder::kFailed);
    EXPECT_NE(rec.Error().find("does not keep up"), std::string::npos);
    ASSERT_TRUE(rec.Start());
    rec.Stop();
    EXPECT_FALSE(fs::exists(dir.Path() + "/slow.mp4")) << "no key frame came: no file";
}

TEST(RecorderNames, CameraNamesBecomeSafeFileNames) {
    const struct {
        std::string name, expected;
    } cases[] = {
        {"Front door", "Front door"},
        {"../../etc/passwd", "etc_passwd"},
        {"a..b", "a_b"},
        {"..", "camera"},
        {".hidden", "hidden"},
        {"a/b\\c", "a_b_c"},
        {std::string("tab\there\nnl\x7f", 13), "tab_here_nl"},
        {"", "camera"},
        {"门口摄像机", "门口摄像机"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {std::string(62, 'x') + "门", std::string(62, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.name), c.expected) << c.name;
}

TEST(RecorderNames, PathsAreDatedAndNeverReuseAName) {
    TestDir dir;
    struct tm t {};
    t.tm_year = 124, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
    const std::string first = RecordingPath(dir.Path() + "/", "../Yard", t);
    EXPECT_EQ(first, dir.Path() + "/2024-03-07/rec/Yard_2024-03-07_09-05-03.mp4");
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/2024-03-07/rec"));
    { std::ofstream(first) << "x"; }
    EXPECT_EQ(RecordingPath(dir.Path() + "/", "../Yard", t),
              dir.Path() + "/2024-03-07/rec/Yard_2024-03-07_09-05-03_2.mp4");
}
