// ktcam's motion detector on synthetic frames with a simulated clock: a still
// scene with sensor noise never fires, a moving square does and the event
// ends once the scene is still for the quiet time, the sensitivity levels
// order, and nothing fires outside the alarm's window or with the alarm off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "camera/EventRecorder.h"
#include "camera/MotionDetector.h"
#include "common/TestDir.h"

using namespace ktcam;

namespace {

constexpr int W = CMotionDetector::kWidth, H = CMotionDetector::kHeight;
constexpr int64_t kFrameMs = 40;  // 25 frames a second
// Noon of a day, as the camera's local time.
constexpr int64_t kNoonMs = 20000LL * 86400000 + 12LL * 3600000;

ioctrl::SAlarm Alarm(uint8_t sensitivity = 2) {
    ioctrl::SAlarm a;
    a.enabled = 1;
    a.sensitivity = sensitivity;
    return a;
}

// A textured still scene, sensor noise on each frame, and an optional square.
class CScene {
public:
    explicit CScene(double noiseSigma = 4.0) : m_noise(0.0, noiseSigma) {
        std::uniform_int_distribution<int> texture(60, 180);
        for (uint8_t& p : m_base) p = uint8_t(texture(m_random));
    }
    // contrast: added to the scene's luma inside the square (side 0: none).
    const uint8_t* Frame(int x = 0, int y = 0, int side = 0, int contrast = 70) {
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                double v = m_base[r * W + c] + m_noise(m_random);
                if (c >= x && c < x + side && r >= y && r < y + side) v += contrast;
                m_frame[r * W + c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        return m_frame;
    }

private:
    std::mt19937 m_random{7};
    std::normal_distribution<double> m_noise;
    uint8_t m_base[W * H];
    uint8_t m_frame[W * H];
};

struct tagClock {
    int64_t ms = kNoonMs;
    std::function<int64_t()> Fn() {
        return [this] { return ms; };
    }
};

TEST(KtCamMotion, StillNoisySceneNeverFiresInFiveMinutes) {
    // Noise on the small frame itself, and noise of a full picture that the
    // downscale averages: both at the highest sensitivity.
    tagClock clock;
    CMotionDetector small(clock.Fn()), full(clock.Fn());
    CScene scene(4.0);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> grain(-12, 12);
    std::vector<uint8_t> picture(192 * 108), reduced;
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(80 + (i * 7 % 97));
    std::vector<uint8_t> noisy(picture.size());
    double worst = 0;
    for (int i = 0; i < 5 * 60 * 25; ++i, clock.ms += kFrameMs) {
        tagMotionStep a = small.Feed(scene.Frame(), Alarm(4));
        for (size_t p = 0; p < picture.size(); ++p) noisy[p] = uint8_t(picture[p] + grain(random));
        CMotionDetector::Downscale(noisy.data(), 192, 192, 108, reduced);
        tagMotionStep b = full.Feed(reduced.data(), Alarm(4));
        ASSERT_FALSE(a.moving || a.started) << "frame " << i << " changed " << a.changed;
        ASSERT_FALSE(b.moving || b.started) << "frame " << i << " changed " << b.changed;
        worst = std::max({worst, a.changed, b.changed});
    }
    EXPECT_LT(worst, CMotionDetector::kArea[4] / 2);
    EXPECT_FALSE(small.Active());
}

TEST(KtCamMotion, MovingSquareStartsAnEventThatEndsAfterTheQuietTime) {
    tagClock clock;
    CMotionDetector detector(clock.Fn(), 10000);
    CScene scene;
    for (int i = 0; i < 100; ++i, clock.ms += kFrameMs)
        ASSERT_FALSE(detector.Feed(scene.Frame(), Alarm()).moving);
    int starts = 0, firstMove = -1;
    int64_t lastMove = -1, endedAt = -1;
    for (int i = 0; i < 50; ++i, clock.ms += kFrameMs) {
        tagMotionStep s = detector.Feed(scene.Frame(i, 10, 10), Alarm());
        starts += s.started;
        if (s.moving && firstMove < 0) firstMove = i;
        if (s.moving) lastMove = clock.ms;
        EXPECT_FALSE(s.ended);
    }
    EXPECT_EQ(1, starts) << "one event for continuous motion";
    EXPECT_EQ(0, firstMove) << "the first frame with the square moves";
    // Still again: the event lasts the quiet time after the last moving frame, then ends once.
    for (int i = 0; i < 25 * 15; ++i, clock.ms += kFrameMs) {
        tagMotionStep s = detector.Feed(scene.Frame(), Alarm());
        if (s.moving) lastMove = clock.ms;
        if (s.ended) {
            ASSERT_EQ(-1, endedAt);
            endedAt = clock.ms;
        }
    }
    ASSERT_NE(-1, endedAt);
    EXPECT_GE(endedAt - lastMove, 10000);
    EXPECT_LT(endedAt - lastMove, 10000 + 2 * kFrameMs);
    EXPECT_LT(lastMove - (kNoonMs + 150 * kFrameMs), 3000) << "the square's trace is learnt in a few seconds";
    EXPECT_FALSE(detector.Active());
}

// A change shown to a detector that has learnt the still scene: does the first frame with it move?
bool Fires(int level, int side, int contrast) {
    tagClock clock;
    CMotionDetector detector(clock.Fn());
    CScene scene(1.0);
    for (int i = 0; i < 50; ++i, clock.ms += kFrameMs) detector.Feed(scene.Frame(), Alarm(uint8_t(level)));
    EXPECT_LT(CMotionDetector::kLearnFrames, 50);
    return detector.Feed(scene.Frame(20, 8, side, contrast), Alarm(uint8_t(level))).moving;
}

TEST(KtCamMotion, HigherSensitivityFiresOnSmallerAndFainterChanges) {
    int lastSide = 1000, lastContrast = 1000;
    for (int level = 0; level <= 4; ++level) {
        int side = 1, contrast = 1;
        while (side < 30 && !Fires(level, side, 70)) ++side;
        while (contrast < 120 && !Fires(level, 20, contrast)) ++contrast;
        EXPECT_LT(side, lastSide) << "level " << level;
        EXPECT_LT(contrast, lastContrast) << "level " << level;
        lastSide = side;
        lastContrast = contrast;
    }
    EXPECT_GE(lastContrast, 10) << "the highest level still stands above the noise";
}

TEST(KtCamMotion, NothingFiresOutsideTheWindowOrWithTheAlarmOff) {
    struct tagCase {
        const char* name;
        uint8_t enabled, startHour, endHour;
        int64_t at;  // local time of day in hours
        bool fires;
    };
    const tagCase cases[] = {
        {"inside", 1, 8, 18, 12, true},
        {"before the window", 1, 13, 18, 12, false},
        {"after the window", 1, 8, 11, 12, false},
        {"over midnight, inside", 1, 22, 2, 1, true},
        {"over midnight, outside", 1, 22, 2, 12, false},
        {"alarm off", 0, 0, 23, 12, false},
    };
    for (const tagCase& c : cases) {
        tagClock clock;
        clock.ms = 20000LL * 86400000 + c.at * 3600000;
        ioctrl::SAlarm alarm = Alarm();
        alarm.enabled = c.enabled;
        alarm.startHour = c.startHour;
        alarm.endHour = c.endHour;
        alarm.endMinute = 0;
        CMotionDetector detector(clock.Fn());
        CScene scene;
        bool fired = false;
        for (int i = 0; i < 150; ++i, clock.ms += kFrameMs) {
            tagMotionStep s = detector.Feed(i < 50 ? scene.Frame() : scene.Frame(i - 50, 10, 10), alarm);
            fired = fired || s.started || s.moving;
        }
        EXPECT_EQ(c.fires, fired) << c.name;
    }
}

TEST(KtCamMotion, AnEventEndsWhenTheWindowClosesOrTheAlarmIsTurnedOff) {
    for (bool turnOff : {false, true}) {
        tagClock clock;
        clock.ms = 20000LL * 86400000 + 12LL * 3600000 - 3000;  // three seconds before noon
        ioctrl::SAlarm alarm = Alarm();
        alarm.endHour = 11;
        alarm.endMinute = 59;
        CMotionDetector detector(clock.Fn());
        CScene scene;
        bool started = false, ended = false, movedLater = false;
        for (int i = 0; i < 100; ++i, clock.ms += kFrameMs) {
            if (turnOff && i == 75) {
                alarm.enabled = 0;
                alarm.endHour = 23;
            }
            // Learnt still, then a square moving on for the rest.
            tagMotionStep s = detector.Feed(i < 40 ? scene.Frame() : scene.Frame(i % 50, 10, 10), alarm);
            started = started || s.started;
            ended = ended || s.ended;
            if (i >= 75) movedLater = movedLater || s.moving || s.started;
        }
        EXPECT_TRUE(started);
        EXPECT_TRUE(ended) << (turnOff ? "alarm off" : "window closed");
        EXPECT_FALSE(movedLater);
        EXPECT_FALSE(detector.Active());
    }
}

TEST(KtCamMotion, DownscaleAveragesBoxes) {
    std::vector<uint8_t> plane(640 * 360), small;
    // Left half 40, right half 200, plus a stride wider than the picture holding garbage.
    std::vector<uint8_t> strided(700 * 360, 255);
    for (int r = 0; r < 360; ++r)
        for (int c = 0; c < 640; ++c) strided[size_t(r) * 700 + size_t(c)] = c < 320 ? 40 : 200;
    CMotionDetector::Downscale(strided.data(), 700, 640, 360, small);
    ASSERT_EQ(size_t(W * H), small.size());
    for (int r = 0; r < H; ++r) {
        EXPECT_EQ(40, small[size_t(r) * W]);
        EXPECT_EQ(200, small[size_t(r) * W + W - 1]);
    }
    CMotionDetector::Downscale(plane.data(), 32, 32, 18, small);  // smaller than the frame: all black
    EXPECT_EQ(size_t(W * H), small.size());
}

}  // namespace

// The recorder in-process: encoded frames are stand-in bytes (one letter per
// frame, key frames upper case) and pictures a bare luma plane, so what a
// file holds says which frames it got.
class CRecorderRig {
public:
    explicit CRecorderRig(tagEventConfig config) : recordings(dir.Path()), recorder(config, recordings) {}
    // One frame time: a main-stream frame (a key frame every `gop`) and a sub-stream picture.
    void Step(bool square) {
        const bool key = number % gop == 0;
        const char byte = Byte(number);
        iotc::tagDeviceFrame info;
        info.flags = key ? 1 : 0;
        info.captureSec = uint32_t(ms / 1000);
        info.msCounter = uint32_t(ms % 1000);
        const std::vector<uint8_t> data(100, uint8_t(byte));
        recorder.OnVideoFrame(0, info, data.data(), data.size());
        std::fill(luma.begin(), luma.end(), uint8_t(90));
        if (square)
            for (int r = 20; r < 50; ++r)
                for (int c = 0; c < 30; ++c) luma[size_t(r) * 128 + size_t((c + number * 2) % 128)] = 200;
        tagYuvPlanes planes{luma.data(), nullptr, nullptr, 128, 0, 0, 128, 72};
        recorder.OnPicture(1, planes, ms);
        ++number;
        ms += kFrameMs;
    }
    static char Byte(int frame) { return char((frame % 25 == 0 ? 'A' : 'a') + frame % 26); }
    std::string Only() const {
        auto all = recordings.List();
        return all.size() == 1 ? all[0].name : std::string();
    }
    std::string Bytes(const std::string& name) const {
        std::string text;
        if (FILE* f = std::fopen((dir.Path() + "/" + name).c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }

    TestDir dir;
    CRecordings recordings;
    CEventRecorder recorder;
    std::vector<uint8_t> luma = std::vector<uint8_t>(128 * 72);
    int64_t ms = 1700000000000LL;  // 2023-11-14 22:13:20 UTC
    int number = 0;
    int gop = 25;
};

TEST(KtCamEventRecorder, RecordsFromTheKeyFrameBeforeThePreRollUntilTheQuietTimeEnds) {
    tagEventConfig config;
    config.preRollMs = 1500;
    config.quietMs = 2000;
    CRecorderRig rig(config);
    ioctrl::SAlarm alarm = Alarm();
    alarm.record = 1;
    rig.recorder.SetAlarm(alarm, 0);
    for (int i = 0; i < 110; ++i) rig.Step(false);  // 4.4 s still: key frames at 0, 25, 50, 75, 100
    EXPECT_EQ("", rig.Only()) << "no recording without motion";
    for (int i = 0; i < 20; ++i) rig.Step(true);
    for (int i = 0; i < 100; ++i) rig.Step(false);
    const std::string name = rig.Only();
    // The event starts at frame 110; the key frame at least 1.5 s before it is frame 50 (2 s at 40 ms).
    ASSERT_EQ("20231114_221322.h264", name);
    const std::string bytes = rig.Bytes(name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(char('A' + 50 % 26), bytes[0]) << "starts at a key frame";
    EXPECT_EQ(0u, bytes.size() % 100);
    const size_t frames = bytes.size() / 100;
    // From frame 50 to 2 s after the last moving picture (frame 129 at the latest, plus its trace).
    // Frames 50 on, to 2 s (50 frames) after the last moving picture: frame 129, or a little later
    // while the square's trace fades from the background.
    EXPECT_GE(frames, size_t(129 + 50 - 50));
    EXPECT_LE(frames, size_t(129 + 25 + 50 - 50));
    for (size_t i = 0; i < frames; ++i)
        ASSERT_EQ(CRecorderRig::Byte(int(50 + i)), bytes[i * 100]) << "frame " << i;
    // The next event makes a new file.
    for (int i = 0; i < 10; ++i) rig.Step(true);
    EXPECT_EQ(2u, rig.recordings.List().size());
}

TEST(KtCamEventRecorder, TheCardKeepsItsQuotaByDeletingTheOldest) {
    TestDir dir;
    CRecordings recordings(dir.Path());
    auto make = [&](const char* name, size_t size) {
        FILE* f = std::fopen((dir.Path() + "/" + name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(std::string(size, 'x').data(), 1, size, f);
        std::fclose(f);
    };
    make("20240105_010000.h264", 300);
    make("20240105_020000.h264", 300);
    make("20240104_230000.h264", 300);
    make("notes.txt", 5000);  // not a recording: never counted, never deleted
    EXPECT_EQ(0, recordings.TrimTo(900, ""));
    // Over the quota: the oldest go first, but never the one kept (the file being written).
    EXPECT_EQ(2, recordings.TrimTo(400, "20240104_230000.h264"));
    std::vector<std::string> left;
    for (const tagRecording& r : recordings.List()) left.push_back(r.name);
    EXPECT_EQ((std::vector<std::string>{"20240104_230000.h264"}), left);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/notes.txt"));
}

TEST(KtCamEventRecorder, TheScheduleRecordsContinuouslyInSegmentsInsideItsWindowOnly) {
    struct tagCase {
        const char* name;
        uint32_t mode, startHour, endHour;
        size_t files;
    };
    // The rig's clock: 22:13 UTC, 06:13 the next day at the camera's +8 hours.
    const tagCase cases[] = {
        {"on, all day", 4, 0, 23, 3},
        {"on, over midnight", 4, 22, 7, 3},
        {"on, window later", 4, 7, 9, 0},
        {"off", 0, 0, 23, 0},
    };
    for (const tagCase& c : cases) {
        tagEventConfig config;
        config.segmentMs = 2000;
        CRecorderRig rig(config);
        rig.recorder.SetAlarm(ioctrl::SAlarm{}, 8 * 3600000LL);  // the alarm off: no event at all
        rig.recorder.SetSchedule(ioctrl::SRecordSchedule{0, c.mode, c.startHour, 0, c.endHour, 0});
        for (int i = 0; i < 130; ++i) rig.Step(i % 40 < 20);
        rig.recorder.Stop();
        const std::vector<tagRecording> files = rig.recordings.List();
        ASSERT_EQ(c.files, files.size()) << c.name;
        // Segments of at least 2 s, each from a key frame, one after the other with no frame lost.
        int frame = 0;
        for (const tagRecording& f : files) {
            const std::string bytes = rig.Bytes(f.name);
            ASSERT_EQ(0u, bytes.size() % 100) << f.name;
            EXPECT_EQ(0, frame % 25) << f.name;
            for (size_t i = 0; i < bytes.size() / 100; ++i, ++frame)
                ASSERT_EQ(CRecorderRig::Byte(frame), bytes[i * 100]) << f.name << " frame " << i;
        }
        if (c.files) EXPECT_EQ(130, frame) << c.name;
    }
}
