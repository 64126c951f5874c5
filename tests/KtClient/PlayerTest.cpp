// Playing recordings back through the engine's file mode: the blocks read
// from an MP4 and from a camera's raw Annex-B recording, seeking to the
// nearest earlier key frame, the pacing of every speed as the engine's frame
// clock computes it from the times handed over, the push-back of the engine's
// queue, and single steps that show one picture each.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "KtClient/rec/FilePlayer.h"
#include "KtClient/rec/MediaReader.h"
#include "camera/KtCamFixture.h"
#include "common/Loopback.h"
#include "common/TestDir.h"
#include "engine/FrameClock.h"
#include "engine/MyRbPlaySDK.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testutil::WaitFor;

// Three seconds at 25 frames a second, a key frame every second, AAC sound.
std::string MakeMp4(const std::string& dir) {
    // The clip goes into the suite's scratch directory, and the path is quoted in the command line
    // that follows.
    const std::string path = dir + "/clip.mp4";
    // -bf 0 makes frames come out in display order, so times rise by 40 ms each. -g 25,
    // -keyint_min 25 and -sc_threshold 0 pin key frames to every 25th frame (0, 1000 and 2000 ms),
    // which the seek cases below depend on.
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=500:sample_rate=8000 -t 3 -c:v libx264 -preset ultrafast -bf 0 -g 25 "
        "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 24k '" +
        path + "'";
    // An empty path on failure lets SetUp stop each test with one clear message instead of the
    // reader failing later.
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// A recording as a camera keeps it on its memory card: ktcam seeds its
// recordings folder with raw Annex-B clips when it starts.
std::string CameraRecording(const std::string& dir) {
    // The fixture is started and stopped only for the files it leaves behind. The first .h264 file
    // the recursive walk meets is taken, and an empty string means there was none.
    camtest::CKtCam cam(dir + "/cam");
    if (!cam.Start()) return std::string();
    cam.Stop();
    for (const auto& e : fs::recursive_directory_iterator(dir + "/cam")) {
        if (e.path().extension() == ".h264") return e.path().string();
    }
    return std::string();
}

// A video output with no window. SetHwnd ignores the handle, GetHwnd returns 0, and the display
// info is only stored and handed back, so the engine can run its display path headless.
class NoWindow : public CVideoOut {
public:
    void SetHwnd(HWND) override {}
    HWND GetHwnd() override { return 0; }
    void SetDisplayInfo(const DisplayInfo* p) override { m_info = *p; }
    const DisplayInfo* GetDisplayInfo() override { return &m_info; }

private:
    DisplayInfo m_info{};
};

// Video and audio headers are kept apart, each in read order. audioPayload holds each audio
// block's bytes after its header, at the same index as audio.
struct Read {
    std::vector<FrameHeader> video, audio;
    std::vector<std::vector<uint8_t>> audioPayload;
};

// Drains the reader from wherever it stands. Each block must start with a FrameHeader whose
// payloadLen covers exactly the rest of the block and whose time equals the ms that Next reports.
// Any frame type other than A_FR counts as video.
Read ReadAll(CMediaReader& reader) {
    Read r;
    std::vector<uint8_t> block;
    int64_t ms = 0;
    while (reader.Next(block, ms)) {
        FrameHeader h;
        // memcpy instead of a cast, because the vector's bytes need not be aligned for
        // FrameHeader.
        std::memcpy(&h, block.data(), sizeof(h));
        EXPECT_EQ(h.sdkCode, FourCC::RBCD);
        EXPECT_EQ(size_t(h.payloadLen) + sizeof(h), block.size());
        EXPECT_EQ(CMediaReader::TimeOf(h), ms);
        if (h.frameType == FourCC::A_FR) {
            r.audio.push_back(h);
            r.audioPayload.emplace_back(block.begin() + sizeof(h), block.end());
        } else {
            r.video.push_back(h);
        }
    }
    return r;
}

class Player : public ::testing::Test {
protected:
    // Both recordings are made once per suite, since each costs an ffmpeg run or a camera start. A
    // failure leaves an empty string, which SetUp reports in every test.
    static void SetUpTestSuite() {
        s_dir = new TestDir();
        s_mp4 = MakeMp4(s_dir->Path());
        s_raw = CameraRecording(s_dir->Path());
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(s_mp4.empty()) << "ffmpeg made no clip";
        ASSERT_FALSE(s_raw.empty()) << "ktcam left no recording";
    }
    // The downcast assumes DecodeVideo returns an engine made by m_factory. It is the way to reach
    // test hooks such as Clock and ShownCount.
    CRbDecodeVideo* Engine(CFilePlayer& p) { return static_cast<CRbDecodeVideo*>(p.DecodeVideo()); }

    static TestDir* s_dir;
    static std::string s_mp4, s_raw;
    // Each test has its own factory and headless output, passed to every CFilePlayer it opens.
    CRbDecodeVideoFactory m_factory;
    NoWindow m_out;
};
TestDir* Player::s_dir = nullptr;
std::string Player::s_mp4, Player::s_raw;

}  // namespace

TEST_F(Player, AnMp4GivesEveryFrameWithItsTimeAndAacAsAdts) {
    CMediaReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(s_mp4, error)) << error;
    EXPECT_EQ(reader.Header().videoCodec, uint32_t(kVideoH264));
    EXPECT_EQ(reader.Header().width, 320u);
    EXPECT_EQ(reader.Header().height, 240u);
    EXPECT_EQ(reader.Header().audioCodec, uint32_t(kAudioAAC));
    EXPECT_EQ(reader.Header().sampleRate, 8000u);
    EXPECT_EQ(reader.Header().frameRate, 0u) << "pictures are paced by their times";
    EXPECT_EQ(reader.DurationMs(), 3000);
    // At 25 frames a second with a key frame every 25 frames, the key frames fall on 0, 1000 and
    // 2000 ms.
    EXPECT_EQ(reader.KeyFrameTimes(), (std::vector<int64_t>{0, 1000, 2000}));
    const Read r = ReadAll(reader);
    // 3 s at 25 frames a second gives 75 pictures. Frame i sits at i × 40 ms and is a key frame
    // when i % 25 == 0, that is i = 0, 25 and 50.
    ASSERT_EQ(r.video.size(), 75u);
    for (size_t i = 0; i < r.video.size(); ++i) {
        EXPECT_EQ(CMediaReader::TimeOf(r.video[i]), int64_t(i) * 40) << i;
        EXPECT_EQ(r.video[i].frameType, i % 25 == 0 ? FourCC::I_FR : FourCC::P_FR) << i;
    }
    // AAC frames hold 1024 samples, so 3 s at 8 kHz gives about 23 frames. A lower bound of 20
    // avoids pinning the encoder's exact count.
    ASSERT_GT(r.audio.size(), 20u);
    for (const auto& a : r.audioPayload) {
        ASSERT_GE(a.size(), 7u);
        EXPECT_EQ(a[0], 0xFF);
        EXPECT_EQ(a[1] & 0xF6, 0xF0) << "an ADTS frame without CRC";
        // The ADTS frame length is 13 bits: the low 2 bits of byte 3, all of byte 4 and the top 3
        // bits of byte 5. It counts the header too, so it must equal the whole payload size.
        EXPECT_EQ(((a[3] & 3) << 11) | (a[4] << 3) | (a[5] >> 5), int(a.size())) << "its length";
    }
}

TEST_F(Player, ACameraRecordingGivesItsFramesAFrameTimeApart) {
    CMediaReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(s_raw, error)) << error;
    EXPECT_EQ(reader.Header().videoCodec, uint32_t(kVideoH264));
    EXPECT_EQ(reader.Header().audioCodec, 0u);
    const Read r = ReadAll(reader);
    // Frames 40 ms apart run 0 to 960 ms, and DurationMs reports 1000, one frame time past the
    // last picture.
    ASSERT_EQ(r.video.size(), 25u) << "ktcam writes one second at 25 frames";
    EXPECT_EQ(r.video[0].frameType, FourCC::I_FR);
    for (size_t i = 0; i < r.video.size(); ++i) EXPECT_EQ(CMediaReader::TimeOf(r.video[i]), int64_t(i) * 40);
    EXPECT_EQ(reader.DurationMs(), 1000);
}

TEST_F(Player, SeekingGoesToTheNearestEarlierKeyFrame) {
    CMediaReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(s_mp4, error)) << error;
    // Each case pairs a requested time with the expected key frame. 999 still lands on 0, exactly
    // 1000 lands on itself, times past the end stop at the last key frame (2000), and a negative
    // time goes to the first.
    const struct {
        int64_t to, key;
    } cases[] = {{0, 0}, {999, 0}, {1000, 1000}, {1500, 1000}, {2999, 2000}, {99999, 2000}, {-5, 0}, {40, 0}};
    for (const auto& c : cases) {
        int64_t key = -1;
        ASSERT_TRUE(reader.Seek(c.to, key)) << c.to;
        EXPECT_EQ(key, c.key) << c.to;
        std::vector<uint8_t> block;
        int64_t ms = 0;
        FrameHeader h{};
        // Audio blocks may come before the first picture after a seek, so they are skipped. The
        // first video header must then be the key frame at the reported time.
        do {
            ASSERT_TRUE(reader.Next(block, ms));
            std::memcpy(&h, block.data(), sizeof(h));
        } while (h.frameType == FourCC::A_FR);
        EXPECT_EQ(h.frameType, FourCC::I_FR) << c.to;
        EXPECT_EQ(ms, c.key) << c.to;
    }
    // A temporary reader given a missing path must fail and fill error, so Open reports its
    // reason.
    EXPECT_FALSE(CMediaReader().Open(s_dir->Path() + "/missing.mp4", error));
    EXPECT_FALSE(error.empty());
}

// Each speed: the engine gets the speed's play state, takes every picture of
// the file, and its frame clock (driven by a counter of the test's own)
// spaces the pictures by the files' times scaled by the speed's factor.
TEST_F(Player, EverySpeedPlaysEveryFrameAtThePaceOfItsTimes) {
    // factor scales each 40 ms gap into a wait. Slower speeds multiply it (SO_3: 40 × 8 = 320 ms),
    // faster ones shrink it (FA_3: floor(40 × 0.125) = 5 ms).
    const struct {
        int speed;
        uint32_t code;
        float factor;
    } speeds[] = {{-3, FourCC::SO_3, 8},    {-2, FourCC::SL_2, 4},    {-1, FourCC::SL_1, 2},
                  {0, FourCC::PLAY, 1},     {1, FourCC::FA_1, 0.55f}, {2, FourCC::FA_2, 0.35f},
                  {3, FourCC::FA_3, 0.125f}};
    for (const std::string& file : {s_mp4, s_raw}) {
        for (const auto& s : speeds) {
            CFilePlayer player(&m_factory);
            std::string error;
            ASSERT_TRUE(player.Open(file, &m_out, error)) << error;
            // The pictures themselves go at the test's pace, not the wall clock's.
            int64_t counter = 0;
            // The unary + turns the captureless lambda into a plain function pointer. The engine's
            // clock then reads its time from counter, which only this test advances.
            Engine(player)->Clock().SetCounter(
                +[](void* c) { return *static_cast<int64_t*>(c); }, &counter, 1000);
            player.SetSpeed(s.speed);
            EXPECT_EQ(player.DecodeVideo()->GetPlayState(), s.code);
            ASSERT_TRUE(WaitFor(
                [&] {
                    counter += 1000;  // every wait is over at once
                    return player.AtEnd();
                },
                60s))
                << file << " " << s.speed;
            // FedVideo lists the header of each picture handed to the engine. Every frame of the
            // file must be fed and taken, and the position must end on the last picture's time.
            const std::vector<FrameHeader> fed = player.FedVideo();
            EXPECT_EQ(int64_t(fed.size()), player.Reader().VideoFrames());
            EXPECT_EQ(player.VideoTaken(), player.Reader().VideoFrames());
            EXPECT_EQ(player.PositionMs(), CMediaReader::TimeOf(fed.back()));

            // A separate clock replays the fed times on its own counter to check the pacing
            // arithmetic itself. Each wait must be floor(gap × factor); at FA_1, for example,
            // floor(40 × 0.55) = 22.
            CFrameClock clock;
            int64_t now = 0;
            clock.SetCounter(
                +[](void* c) { return *static_cast<int64_t*>(c); }, &now, 1000);
            clock.Restart();
            int64_t total = 0;
            for (size_t i = 0; i < fed.size(); ++i) {
                const uint32_t wait = clock.FrameWait(fed[i].seconds, fed[i].millis, s.factor);
                if (i > 0) {
                    const int64_t gap = CMediaReader::TimeOf(fed[i]) - CMediaReader::TimeOf(fed[i - 1]);
                    ASSERT_EQ(gap, 40) << i;
                    EXPECT_EQ(wait, uint32_t(std::floor(double(gap) * double(s.factor)))) << i;
                }
                // Advancing now by exactly the wait, then marking the frame shown, models a
                // display that is right on time, so each wait depends only on the gap.
                now += wait;
                total += wait;
                clock.MarkShown(fed[i].seconds, fed[i].millis);
            }
            // With every gap at 40 ms, the sum is (frames − 1) × floor(40 × factor). For the
            // 25-frame raw file at speed -3, that is 24 × 320 = 7680.
            EXPECT_EQ(total, int64_t(fed.size() - 1) * int64_t(std::floor(40.0 * double(s.factor))))
                << "a " << fed.size() << "-frame file at speed " << s.speed;
        }
    }
}

// The engine holds at most ten blocks and a few more are offered; the rest
// waits in the file until it has room.
TEST_F(Player, PausedTheEngineHoldsTenBlocksAndTheReaderWaits) {
    CFilePlayer player(&m_factory);
    std::string error;
    ASSERT_TRUE(player.Open(s_mp4, &m_out, error)) << error;
    // Pausing before the seek means the engine takes nothing. Its queue fills up, and the player
    // must hold back the rest of the file.
    player.Pause();
    ASSERT_TRUE(player.Seek(0));
    int buffered = 0;
    // The count must settle at 11 and still be 11 after 100 ms, showing the player stops feeding
    // rather than dropping blocks or overfilling.
    ASSERT_TRUE(WaitFor([&] {
        buffered = 0;
        player.DecodeVideo()->GetBufferedCount(&buffered);
        return buffered == 11;
    }));
    std::this_thread::sleep_for(100ms);
    buffered = 0;
    player.DecodeVideo()->GetBufferedCount(&buffered);
    EXPECT_EQ(buffered, 11) << "pushed back, nothing dropped";
    EXPECT_EQ(player.VideoTaken(), 0);
    // Resuming drains the held blocks and the rest of the file, so all 75 pictures of the clip
    // must be taken.
    player.Play();
    ASSERT_TRUE(WaitFor([&] { return player.AtEnd(); }, 30s));
    EXPECT_EQ(player.VideoTaken(), 75);
}

TEST_F(Player, EachStepShowsOnePicture) {
    for (const std::string& file : {s_mp4, s_raw}) {
        CFilePlayer player(&m_factory);
        std::string error;
        ASSERT_TRUE(player.Open(file, &m_out, error)) << error;
        player.Pause();
        ASSERT_TRUE(player.Seek(0));
        EXPECT_EQ(player.VideoTaken(), 0);
        // The shown count is read after the seek as a baseline, since opening and seeking may
        // already have shown a picture.
        const int shown = Engine(player)->ShownCount();
        for (int i = 1; i <= 12; ++i) {
            ASSERT_TRUE(player.Step()) << i;
            EXPECT_EQ(player.VideoTaken(), i);
            // Step i takes the i-th picture, whose time is (i − 1) × 40 ms: step 1 is at 0 ms,
            // step 12 at 440 ms.
            EXPECT_EQ(player.PositionMs(), int64_t(i - 1) * 40);
            EXPECT_TRUE(WaitFor([&] { return Engine(player)->ShownCount() == shown + i; }, 5s)) << i;
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(Engine(player)->ShownCount(), shown + 12) << "nothing more while paused";
    }
}

TEST_F(Player, SeekingWhilePlayingGoesOnFromTheKeyFrameBefore) {
    CFilePlayer player(&m_factory);
    std::string error;
    ASSERT_TRUE(player.Open(s_mp4, &m_out, error)) << error;
    // Speed 3 keeps the run short. Seeking to 2500 backs up to the key frame at 2000, so frames 50
    // to 74 are fed, the last at 74 × 40 = 2960 ms.
    player.SetSpeed(3);
    ASSERT_TRUE(player.Seek(2500));
    ASSERT_TRUE(WaitFor([&] { return player.AtEnd(); }, 30s));
    const std::vector<FrameHeader> fed = player.FedVideo();
    ASSERT_EQ(fed.size(), 25u) << "the last second, from its key frame";
    EXPECT_EQ(fed[0].frameType, FourCC::I_FR);
    EXPECT_EQ(CMediaReader::TimeOf(fed[0]), 2000);
    EXPECT_EQ(player.PositionMs(), 2960);
}
