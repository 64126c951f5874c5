// ktcam's motion events end to end: with the alarm set through a session,
// the test pattern's moving block makes a recording on the memory card that
// starts before the motion, grows while it goes on and is in the camera's
// recording list; a still picture with sensor noise (a file made with
// ffmpeg) and a moving scene outside the alarm's window make nothing.
#include <ctime>
#include <filesystem>
#include <set>

#include "KtCamFixture.h"
#include "common/Shell.h"

using namespace camtest;
using namespace ioctrl;
namespace fs = std::filesystem;

namespace {

class KtCamEvents : public CKtCamTest {
protected:
    void Begin(std::vector<std::string> extra = {}) {
        // Small pictures: the machine's cores go to the judging, not the encoding.
        extra.insert(extra.end(), {"--main", "640x360", "--sub", "320x180", "--audio", "none"});
        StartCam(dir.Path(), std::move(extra));
    }
    void SetAlarm(const SAlarm& a) {
        CSession s(cam->uid);
        ASSERT_GE(s.av, 0);
        ASSERT_EQ(SResult{0}.Encode(), s.Ask(IOCTRL_ALARM_SET_REQ, a.Encode(), IOCTRL_ALARM_SET_RESP));
    }
    std::set<std::string> Files() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.Path() + "/recordings", ec))
            names.insert(e.path().filename().string());
        return names;
    }
    void RecordsFromBeforeTheMotion();
    static SAlarm AllDay() {
        SAlarm a;
        a.enabled = 1;
        a.sensitivity = 4;  // the highest: a still scene must stay quiet even so
        a.buzzer = a.record = a.push = 1;
        return a;
    }

    TestDir dir;
};

TEST_F(KtCamEvents, MovingSceneRecordsFromBeforeTheMotionAndTheCameraListsIt) {
    // The test pattern's moving block, and a file with moving parts whose main stream is sent as the file
    // holds it (the ring then holds the file's own frames).
    const std::string moving = dir.Path() + "/moving.mp4";
    ASSERT_EQ("", testutil::Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 "
                                  "-t 6 -c:v libx264 -g 25 -pix_fmt yuv420p -y " +
                                  moving + " 2>&1"));
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--source", moving}}) {
        SCOPED_TRACE(extra.empty() ? "test pattern" : "file");
        Begin(extra);
        RecordsFromBeforeTheMotion();
        EXPECT_EQ(0, cam->Stop());
        cam.reset();
        sdk.reset();
        fs::remove(dir.Path() + "/settings.json");
    }
}

void KtCamEvents::RecordsFromBeforeTheMotion() {
    const std::set<std::string> seeded = Files();
    SetAlarm(AllDay());
    std::string line, name;
    ASSERT_TRUE(cam->WaitLine("ktcam: motion " + cam->uid + " start ", line, 30s));
    const long long startMs = std::stoll(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(cam->WaitLine("ktcam: recording " + cam->uid + " ", line, 10s));
    name = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(0u, seeded.count(name));
    ASSERT_EQ(20u, name.size()) << name;
    EXPECT_EQ(".h264", name.substr(15));

    // Named by its first frame, which lies before the motion (the ring's pre-roll).
    std::tm tm{};
    ASSERT_NE(nullptr, strptime(name.substr(0, 15).c_str(), "%Y%m%d_%H%M%S", &tm)) << name;
    const long long firstMs = (long long)timegm(&tm) * 1000;
    EXPECT_LT(firstMs, startMs) << name;
    EXPECT_GT(firstMs, startMs - 8000) << "a few seconds before, not more";

    // The file starts with a key frame (the parser's packet flags), and grows while the scene moves.
    const std::string path = dir.Path() + "/recordings/" + name;
    uintmax_t size = 0;
    ASSERT_TRUE(WaitFor([&] { return (size = fs::file_size(path)) > 0; }, 10s));
    const std::string first = testutil::Shell(
        "ffprobe -v error -f h264 -read_intervals %+#1 -show_entries "
        "packet=flags -of csv=p=0 " +
        path);
    EXPECT_EQ('K', first.empty() ? ' ' : first[0]) << "the first access unit is a key frame: " << first;
    EXPECT_TRUE(WaitFor([&] { return fs::file_size(path) > size; }, 10s));

    // The camera's own recording list (what the media download dialog shows) has it.
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    const uint16_t y = uint16_t(tm.tm_year + 1900);
    const uint8_t m = uint8_t(tm.tm_mon + 1), d = uint8_t(tm.tm_mday);
    const Bytes reply = s.Ask(IOCTRL_RECORD_FILE_REQ,
                              SRecordQuery{0, {y, m, d, 0, 0, 0, 0}, {y, m, d, 0, 23, 59, 59}}.Encode(),
                              IOCTRL_RECORD_FILE_RESP);
    const SFileList list = SFileList::Decode(reply.data(), reply.size());
    EXPECT_NE(list.names.end(), std::find(list.names.begin(), list.names.end(), name));
}

TEST_F(KtCamEvents, StillNoisySceneAndMotionOutsideTheWindowMakeNothing) {
    // Gray with fresh noise in every frame, as a sensor gives in a still room.
    const std::string still = dir.Path() + "/still.mp4";
    ASSERT_EQ("",
              testutil::Shell("ffmpeg -nostdin -loglevel error -f lavfi -i color=gray:size=320x240:rate=25 "
                              "-vf noise=alls=8:allf=t -t 4 -c:v libx264 -g 50 -pix_fmt yuv420p -y " +
                              still + " 2>&1"));
    ASSERT_TRUE(fs::file_size(still) > 0);
    // The camera's local time is UTC plus its zone (8 hours by default); a
    // window that opens an hour from now and closes two hours from now.
    const time_t local = time(nullptr) + 8 * 3600;
    std::tm now{};
    gmtime_r(&local, &now);
    SAlarm later = AllDay();
    later.startHour = uint8_t((now.tm_hour + 1) % 24);
    later.endHour = uint8_t((now.tm_hour + 2) % 24);
    later.startMinute = later.endMinute = 0;
    struct tagCase {
        const char* name;
        std::vector<std::string> extra;
        SAlarm alarm;
    };
    const tagCase cases[] = {
        {"still picture with noise", {"--source", still}, AllDay()},
        {"moving test pattern outside the window", {}, later},
    };
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.name);
        Begin(c.extra);
        const std::set<std::string> seeded = Files();
        SetAlarm(c.alarm);
        std::string line;
        // Eight seconds: one to learn the scene, then two hundred pictures judged at 25 a second.
        EXPECT_FALSE(cam->WaitLine("ktcam: motion", line, 8s)) << line;
        EXPECT_EQ(seeded, Files());
        EXPECT_EQ(0, cam->Stop());
        cam.reset();
        sdk.reset();
        fs::remove(dir.Path() + "/settings.json");  // the next camera starts with its alarm off
    }
}

}  // namespace

namespace {

// The alarm's "push": every logged-in user of the camera is told of the
// event, with a small picture of its first moment; without it, nobody is.
TEST_F(KtCamEvents, PushTellsTheLoggedInUsersWithAPicture) {
    Begin();
    CSession watcher(cam->uid);
    ASSERT_GE(watcher.av, 0);
    SAlarm quiet = AllDay();
    quiet.push = 0;
    SetAlarm(quiet);
    std::string line;
    ASSERT_TRUE(cam->WaitLine("ktcam: motion " + cam->uid + " start ", line, 30s));
    Bytes notice;
    EXPECT_FALSE(watcher.Recv(IOCTRL_EVENT_NOTIFY, notice, 1500)) << "push is off";

    // The alarm off ends the event (the scene is learnt anew); on again, pushing, the motion starts a new
    // one.
    SetAlarm(SAlarm{});
    SetAlarm(AllDay());
    ASSERT_TRUE(cam->WaitLine("ktcam: motion " + cam->uid + " start ", line, 30s));
    const long long startMs = std::stoll(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(watcher.Recv(IOCTRL_EVENT_NOTIFY, notice, 10000));
    const SEventNotice e = SEventNotice::Decode(notice.data(), notice.size());
    EXPECT_EQ(uint64_t(startMs), e.timeMs);
    EXPECT_EQ(SEventNotice::kMotion, e.kind);
    EXPECT_TRUE(e.recorded);
    ASSERT_GT(e.jpeg.size(), 500u);
    EXPECT_EQ(0xFF, e.jpeg[0]);
    EXPECT_EQ(0xD8, e.jpeg[1]) << "a JPEG";
    // ffprobe reads it as a picture of 320 pixels' width.
    const std::string path = dir.Path() + "/event.jpg";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(e.jpeg.data(), 1, e.jpeg.size(), f);
    std::fclose(f);
    EXPECT_EQ("320,180\n",
              testutil::Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                              "-of csv=p=0 " +
                              path));
    ASSERT_TRUE(cam->WaitLine("ktcam: event " + cam->uid + " pushed ", line, 5s));
    EXPECT_GE(std::stoi(line.substr(line.rfind(' ') + 1)), 1);
}

}  // namespace
