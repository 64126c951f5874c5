// The player window under the test's X server: an MP4 and a camera's raw
// recording show moving pictures in its panel, pause holds the picture, a
// step moves it by one picture, the slider seeks, full screen keeps playing
// and a snapshot reaches the picture viewer.
#include <QApplication>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "KtClient/rec/FilePlayer.h"
#include "KtClient/ui/PicSee.h"
#include "KtClient/ui/Player.h"
#include "camera/KtCamFixture.h"
#include "common/OwnScreenMain.h"
#include "common/QtPump.h"
#include "common/TestDir.h"
#include "common/XScreen.h"
#include "engine/MyRbPlaySDK.h"

// Xlib last: its macros clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Calls testutil::Pump with a default limit of 20 s. The result says whether cond became true
// within the limit.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    return testutil::Pump(cond, limit);
}

// Every eighth pixel of a window, read back from the X server.
std::vector<uint32_t> Grab(QWidget* w) {
    // Each call opens a fresh display connection and closes it before returning. An empty vector
    // means no display could be opened or no image was read.
    std::vector<uint32_t> pixels;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return pixels;
    const auto window = static_cast<Window>(w->winId());
    XWindowAttributes a{};
    XGetWindowAttributes(display, window, &a);
    // XGetImage can return null, which leaves the vector empty. Sampling every eighth pixel both
    // ways keeps the vector small (a 320×240 panel gives 40 × 30 = 1200 values). Each value is
    // masked to 24-bit RGB, so bits above the colour do not affect comparisons.
    if (XImage* image =
            XGetImage(display, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
        for (int y = 0; y < a.height; y += 8)
            for (int x = 0; x < a.width; x += 8)
                pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// A panel counts as showing a picture when more than half its samples are non-black; 1200 samples
// need at least 601 non-zero. An empty grab never counts.
bool ShowsPicture(QWidget* w) {
    const auto p = Grab(w);
    return !p.empty() &&
           std::count_if(p.begin(), p.end(), [](uint32_t v) { return v != 0; }) > int(p.size() / 2);
}

class PlayerWindow : public ::testing::Test {
protected:
    // The testsrc2 clip changes every frame, so successive grabs differ. The walk has no break, so
    // the camera recording used is the last .h264 it finds.
    static void SetUpTestSuite() {
        s_dir = new TestDir();
        const std::string mp4 = s_dir->Path() + "/clip.mp4";
        // Four seconds of a picture that changes every frame, a key frame every second.
        const std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 "
            "-c:v libx264 -preset ultrafast -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p '" +
            mp4 + "'";
        // If ffmpeg fails, s_mp4 stays empty and SetUp stops every test.
        if (std::system(cmd.c_str()) == 0) s_mp4 = mp4;
        camtest::CKtCam cam(s_dir->Path() + "/cam");
        if (cam.Start()) {
            cam.Stop();
            for (const auto& e : fs::recursive_directory_iterator(s_dir->Path() + "/cam"))
                if (e.path().extension() == ".h264") s_raw = e.path().string();
        }
    }
    static void TearDownTestSuite() { delete s_dir; }
    void SetUp() override {
        ASSERT_FALSE(s_mp4.empty());
        ASSERT_FALSE(s_raw.empty());
        // HOME points at a directory owned by this test, so anything the player or viewer derives
        // from HOME starts empty each time.
        setenv("HOME", m_home.Path().c_str(), 1);
        // The player is built with default texts and the test's factory, so its engine is the kind
        // Shown casts to.
        m_player = std::make_unique<TPlayer>(nullptr, tagPlayerTexts(), &m_factory);
        m_player->show();
        ASSERT_TRUE(Pump([&] { return m_player->isVisible(); }));
    }
    // The player is destroyed in TearDown, ending its playback before the fixture's other members
    // go away.
    void TearDown() override { m_player.reset(); }
    int Shown() { return static_cast<CRbDecodeVideo*>(m_player->Engine().DecodeVideo())->ShownCount(); }

    static TestDir* s_dir;
    static std::string s_mp4, s_raw;
    TestDir m_home;
    CRbDecodeVideoFactory m_factory;
    std::unique_ptr<TPlayer> m_player;
};
TestDir* PlayerWindow::s_dir = nullptr;
std::string PlayerWindow::s_mp4, PlayerWindow::s_raw;

}  // namespace

TEST_F(PlayerWindow, AnMp4PlaysMovingPicturesPausesAndStepsOnePictureAtATime) {
    ASSERT_TRUE(m_player->OpenFile(QString::fromStdString(s_mp4)));
    QWidget* panel = m_player->VideoPanel();
    // First wait for any picture, then for a later grab to differ. That proves pictures keep
    // arriving rather than one still frame.
    ASSERT_TRUE(Pump([&] { return ShowsPicture(panel); })) << "the picture in the panel";
    const auto first = Grab(panel);
    ASSERT_TRUE(Pump([&] { return Grab(panel) != first; }, 5s)) << "it moves";

    // btnPlay toggles. While playing, a click pauses, and the engine's play state must switch to
    // PAUS at once.
    m_player->btnPlay->click();
    ASSERT_TRUE(m_player->Engine().Paused());
    EXPECT_EQ(m_player->Engine().DecodeVideo()->GetPlayState(), FourCC::PAUS);
    // Pumps with no condition for 200 ms, letting any picture in flight land before the baseline
    // is taken.
    testutil::Pump([] { return false; }, 200ms);
    const int shown = Shown();
    const auto held = Grab(panel);
    testutil::Pump([] { return false; }, 300ms);
    EXPECT_EQ(Shown(), shown) << "paused";
    EXPECT_EQ(Grab(panel), held) << "the picture holds";

    for (int i = 1; i <= 3; ++i) {
        const auto before = Grab(panel);
        m_player->btnStep->click();
        // Each step must add exactly one shown picture and change the panel, since each testsrc2
        // frame differs from the last.
        ASSERT_TRUE(Pump([&] { return Shown() == shown + i; }, 5s)) << i;
        EXPECT_TRUE(Pump([&] { return Grab(panel) != before; }, 5s))
            << "step " << i << " shows the next picture";
    }
    testutil::Pump([] { return false; }, 300ms);
    EXPECT_EQ(Shown(), shown + 3);

    m_player->btnPlay->click();
    EXPECT_FALSE(m_player->Engine().Paused());
    EXPECT_TRUE(Pump([&] { return m_player->Engine().AtEnd(); }, 30s));
    // The label reads position / duration in mm:ss. At the end, the last picture at 99 × 40 = 3960
    // ms reads 00:03 against 00:04.
    EXPECT_EQ(m_player->lblTime->text(), "00:03 / 00:04");
}

TEST_F(PlayerWindow, TheSliderSeeksToTheKeyFrameBeforeAndEverySpeedReachesTheEngine) {
    ASSERT_TRUE(m_player->OpenFile(QString::fromStdString(s_mp4)));
    // The slider's range is the duration in milliseconds: 4000 for the 4 s clip.
    EXPECT_EQ(m_player->sldPos->maximum(), 4000);
    // Combo indices run from slowest to fastest play state, with index 3 as normal play.
    const uint32_t codes[] = {FourCC::SO_3, FourCC::SL_2, FourCC::SL_1, FourCC::PLAY,
                              FourCC::FA_1, FourCC::FA_2, FourCC::FA_3};
    for (int i = 0; i < 7; ++i) {
        m_player->cmbSpeed->setCurrentIndex(i);
        EXPECT_EQ(m_player->Engine().DecodeVideo()->GetPlayState(), codes[i]) << i;
    }
    // setValue alone does not seek; the release handler does. 2700 backs up to the key frame at
    // 2000.
    m_player->sldPos->setValue(2700);
    m_player->sldPosRelease();
    const auto fed = m_player->Engine().FedVideo();
    ASSERT_TRUE(Pump([&] { return !m_player->Engine().FedVideo().empty(); }));
    EXPECT_EQ(CMediaReader::TimeOf(m_player->Engine().FedVideo().front()), 2000);
    EXPECT_TRUE(Pump([&] { return m_player->Engine().PositionMs() >= 2000; }));
    // Once the seek lands, the slider follows playback from the key frame on.
    EXPECT_TRUE(Pump([&] { return m_player->sldPos->value() >= 2000; }));
}

TEST_F(PlayerWindow, ACameraRecordingPlaysAndFullScreenKeepsThePicture) {
    ASSERT_TRUE(m_player->OpenFile(QString::fromStdString(s_raw)));
    QWidget* panel = m_player->VideoPanel();
    ASSERT_TRUE(Pump([&] { return ShowsPicture(panel); }));
    m_player->cmbSpeed->setCurrentIndex(1);  // a quarter of the speed: time to look
    m_player->btnFull->click();
    // Full screen must widen the panel past 1000 px and still show the picture. Leaving full
    // screen must bring the width back under 1000.
    ASSERT_TRUE(Pump([&] { return m_player->FullScreen() && panel->width() > 1000; })) << panel->width();
    EXPECT_TRUE(Pump([&] { return ShowsPicture(panel); })) << "the picture fills the screen";
    m_player->btnFull->click();
    EXPECT_TRUE(Pump([&] { return !m_player->FullScreen() && panel->width() < 1000; }));

    QString shown;
    // Replacing ShowPicture catches the snapshot's path instead of opening the viewer. The file
    // must exist under the expected data folder.
    m_player->ShowPicture = [&](const QString& path) { shown = path; };
    m_player->btnSnap->click();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(fs::exists(shown.toStdString()));
    EXPECT_NE(shown.indexOf("/OvData/Quelix/"), -1);
}

TEST_F(PlayerWindow, AFileThatIsNoRecordingIsRefusedWithTheReason) {
    // A short text file named .mp4 must be refused with a reason that names the file, and the
    // engine must be left closed.
    const std::string junk = m_home.Path() + "/junk.mp4";
    { std::ofstream(junk) << "not a movie at all"; }
    QString error;
    EXPECT_FALSE(m_player->OpenFile(QString::fromStdString(junk), &error));
    EXPECT_NE(error.indexOf("junk.mp4"), -1) << error.toStdString();
    EXPECT_FALSE(m_player->Engine().IsOpen());
}

// Seeking while paused moves the picture and keeps the pause; a click anywhere
// on the bar seeks there; a failed open leaves nothing of the file before.
TEST_F(PlayerWindow, SeekingWhilePausedShowsThePictureAndAFailedOpenStartsOver) {
    ASSERT_TRUE(m_player->OpenFile(QString::fromStdString(s_mp4)));
    QWidget* panel = m_player->VideoPanel();
    ASSERT_TRUE(Pump([&] { return ShowsPicture(panel); }));
    m_player->btnPlay->click();
    ASSERT_TRUE(m_player->Engine().Paused());
    testutil::Pump([] { return false; }, 300ms);
    const auto held = Grab(panel);
    // 3100 backs up to the key frame at 3000. The held picture must change while the pause is
    // kept, and the position must be at least 3000.
    m_player->sldPos->setValue(3100);
    m_player->sldPosRelease();
    EXPECT_TRUE(Pump([&] { return Grab(panel) != held; }, 5s)) << "the picture follows the seek";
    EXPECT_TRUE(m_player->Engine().Paused()) << "and the player stays paused";
    EXPECT_GE(m_player->Engine().PositionMs(), 3000);

    // A click near the start of the bar (through XTest, as a user clicks) goes there.
    m_player->btnPlay->click();
    // Play was resumed just before. A point one eighth across the bar is about 500 ms of the 4000
    // ms range; it is mapped into window coordinates for the XTest click.
    QSlider* bar = m_player->sldPos;
    const QPoint at = bar->mapTo(m_player.get(), QPoint(bar->width() / 8, bar->height() / 2));
    ASSERT_TRUE(xscreen::ClickAt(m_player->winId(), at.x(), at.y()));
    EXPECT_TRUE(Pump([&] { return m_player->Engine().PositionMs() < 1500; }, 5s))
        << "a click seeks, not a page step: " << m_player->Engine().PositionMs();

    const std::string junk = m_home.Path() + "/empty.mp4";
    { std::ofstream(junk).close(); }
    // A failed open of an empty file must reset the window: the time label at zero, the Play text,
    // a slider maximum of 0 and no picture left in the panel.
    EXPECT_FALSE(m_player->OpenFile(QString::fromStdString(junk)));
    EXPECT_EQ(m_player->lblTime->text(), "00:00 / 00:00");
    EXPECT_EQ(m_player->btnPlay->text(), tagPlayerTexts().play);
    EXPECT_EQ(m_player->sldPos->maximum(), 0);
    EXPECT_TRUE(Pump([&] { return !ShowsPicture(panel); }, 5s)) << "no picture of the file before";
}

// The picture viewer's folder mode lists a day's snapshots and recordings; a
// recording chosen there goes to the player. The snapshot mode stays as it was.
TEST_F(PlayerWindow, ThePictureViewersFolderShowsSnapshotsAndRecordings) {
    // Builds two day folders, one holding a snapshot folder and each holding a rec folder, plus a
    // folder whose name is not a day. The date list must count only the two days.
    const std::string data = m_home.Path() + "/data/";
    fs::create_directories(data + "2026-03-07/ch255");
    fs::create_directories(data + "2026-03-07/rec");
    fs::create_directories(data + "2026-03-08/rec");
    fs::create_directories(data + "not-a-day");
    QImage(64, 48, QImage::Format_RGB32)
        .save(QString::fromStdString(data + "2026-03-07/ch255/2026-03-07_09-05-03.bmp"));
    fs::copy_file(s_mp4, data + "2026-03-07/rec/Yard_2026-03-07_09-06-00.mp4");
    fs::copy_file(s_mp4, data + "2026-03-08/rec/Yard_2026-03-08_10-00-00.mp4");
    TPicSee viewer(nullptr);
    QString played;
    viewer.PlayRecording = [&](const QString& path) { played = path; };
    viewer.ShowFolder(QString::fromStdString(data));
    EXPECT_FALSE(viewer.pnl3->isHidden());
    // Two days are listed, newest first, so index 1 is the older day, the one holding both a
    // snapshot and a recording.
    ASSERT_EQ(viewer.cbbDate->count(), 2);
    EXPECT_EQ(viewer.cbbDate->itemText(0), "2026-03-08") << "newest day first";
    auto rows = [&] {
        QStringList names;
        for (int i = 0; i < viewer.lvFile->rowCount(); ++i) names << viewer.lvFile->item(i, 0)->text();
        return names;
    };
    viewer.cbbDate->setCurrentIndex(1);
    // cbbType index 0 lists snapshots only, 1 recordings only and 2 both, snapshots first.
    viewer.cbbType->setCurrentIndex(0);
    EXPECT_EQ(rows(), QStringList{"2026-03-07_09-05-03.bmp"});
    viewer.cbbType->setCurrentIndex(1);
    EXPECT_EQ(rows(), QStringList{"Yard_2026-03-07_09-06-00.mp4"});
    viewer.cbbType->setCurrentIndex(2);
    EXPECT_EQ(rows(), (QStringList{"2026-03-07_09-05-03.bmp", "Yard_2026-03-07_09-06-00.mp4"}));
    // Double-clicking row 1, the recording, must hand its full path to PlayRecording. Row 0, the
    // snapshot, must not call it.
    emit viewer.lvFile->cellDoubleClicked(1, 0);
    EXPECT_EQ(played.toStdString(), data + "2026-03-07/rec/Yard_2026-03-07_09-06-00.mp4");
    played.clear();
    emit viewer.lvFile->cellDoubleClicked(0, 0);
    EXPECT_TRUE(played.isEmpty()) << "a snapshot is shown, not played";

    // ShowFile on a single snapshot switches back to snapshot mode: pnl3 is hidden and the list
    // holds just that one file.
    viewer.ShowFile(4, QString::fromStdString(data + "2026-03-07/ch255/2026-03-07_09-05-03.bmp"));
    EXPECT_TRUE(viewer.pnl3->isHidden());
    EXPECT_EQ(viewer.lvFile->rowCount(), 1);
}

// The test binary runs through testutil::RunOnOwnScreen instead of the usual gtest main.
int main(int argc, char** argv) {
    return testutil::RunOnOwnScreen(argc, argv);
}
