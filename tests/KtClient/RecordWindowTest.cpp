// Recording from the main window against the camera program: the pane's
// record button and the pane menu, the red dot with the time recorded, the
// file under the data folder with a name made safe from the camera's name,
// and a recording finalised when the camera goes away or the client quits.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>
#include <filesystem>

#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"
#include "common/Shell.h"
#include "common/XScreen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
    return testutil::Pump(cond, limit);
}

using testutil::Shell;

// Red samples the screen shows over the pane's recording mark (its area in the
// top-level window), read from the X server.
int RedOverMark(QWidget* pane) {
    auto* mark = pane->findChild<QLabel*>("lblRec");
    if (!mark) return -1;
    QWidget* top = pane->window();
    const QPoint at = mark->mapTo(top, QPoint(0, 0));
    const int width = std::max(mark->width(), 24), height = std::max(mark->height(), 12);
    const xscreen::Shot shot = xscreen::GrabOver(top->winId(), at.x(), at.y(), width, height, 1);
    int red = 0;
    for (uint32_t px : shot.pixels) {
        const int r = int(px >> 16 & 0xFF), g = int(px >> 8 & 0xFF), b = int(px & 0xFF);
        red += r > 150 && g < 90 && b < 90;
    }
    return red;
}

// Decoded video frames of a file, and what the decoder said about it.
int DecodedFrames(const std::string& path, std::string& errors) {
    // What the decoders say while they read every frame (stdout dropped).
    errors = Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path +
                   "' 2>&1 >/dev/null");
    return std::atoi(
        Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
              "-of csv=p=0 '" +
              path + "'")
            .c_str());
}

std::vector<std::string> Recordings(const std::string& home) {
    std::vector<std::string> found;
    const fs::path data = fs::path(home) / "OvData" / "Quelix";
    if (!fs::exists(data)) return found;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (e.is_regular_file() && e.path().extension() == ".mp4") found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

class RecordWindow : public CMainWindowTest {
protected:
    void SetUp() override {
        m_cam =
            std::make_unique<camtest::CKtCam>(m_dir.Path() + "/cam", std::vector<std::string>{"--gop", "1"});
        m_cam->uid = "KTCAMREC0001";
        ASSERT_TRUE(m_cam->Start());
        m_net.setTimings(linktest::FastTimings());
        OpenWindow(
            "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
            std::to_string(m_cam->lanPort) +
            "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr><search_port>" +
            std::to_string(m_cam->searchPort) + "</search_port></root>");
        // The camera's name is user text: it must not steer where the file goes.
        m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "secret", m_cam->uid, "..\\Yard"),
                                true);
        ASSERT_TRUE(Pump([&] { return Channel() && Channel()->GetDecodeVideo(); }));
    }
    TDisWindow* Pane() { return m_window->Panes().GetPane(0); }
    CChannelP2p* Channel() { return dynamic_cast<CChannelP2p*>(Pane()->Channel()); }

    std::unique_ptr<camtest::CKtCam> m_cam;
};

}  // namespace

TEST_F(RecordWindow, TheRecordButtonRecordsWithARedDotAndTheTimeAndTheMenuStopsIt) {
    ASSERT_TRUE(Pane()->btnRec()->isVisible());
    ASSERT_TRUE(Pane()->btnRec()->isEnabled());
    EXPECT_FALSE(Pane()->RecordingShown());
    Pane()->btnRec()->click();
    ASSERT_TRUE(Channel()->Recording());
    EXPECT_TRUE(Pane()->RecordingShown());
    const std::string path = Channel()->Recorder()->Path();
    EXPECT_TRUE(Pump([&] { return Pane()->RecordingText() == QString::fromUtf8("\u25CF 00:02"); }, 10s))
        << Pane()->RecordingText().toStdString();
    EXPECT_TRUE(Pump([&] { return RedOverMark(Pane()) > 0; }, 5s)) << "the red mark is on the screen";
    ASSERT_EQ(Recordings(m_dir.Path()), std::vector<std::string>{path});
    EXPECT_EQ(fs::path(path).parent_path().filename(), "rec");
    EXPECT_EQ(fs::path(path).filename().string().rfind("Yard_20", 0), 0u)
        << path << " name " << Channel()->Name();

    ASSERT_TRUE(Pump([&] { return Channel()->Recorder()->VideoFrames() >= 40; }));
    const int64_t written = Channel()->Recorder()->VideoFrames();
    // The pane menu shows the recording and ends it.
    m_window->Panes().SelectPane(Pane());
    emit m_window->pmWndContext->aboutToShow();
    EXPECT_TRUE(m_window->mniRecord->isEnabled());
    EXPECT_TRUE(m_window->mniRecord->isChecked());
    m_window->mniRecord->trigger();
    EXPECT_FALSE(Channel()->Recording());
    EXPECT_FALSE(Pane()->RecordingShown());
    EXPECT_TRUE(Pump([&] { return RedOverMark(Pane()) == 0; }, 5s)) << "and gone from it";
    std::string errors;
    EXPECT_GE(DecodedFrames(path, errors), written);
    EXPECT_EQ(errors, "") << "a finished file";
    EXPECT_TRUE(Channel()->IsOpen()) << "live view goes on";

    // Closing the pane ends a recording as well.
    m_window->mniRecord->trigger();
    ASSERT_TRUE(Channel()->Recording());
    const std::string second = Channel()->Recorder()->Path();
    EXPECT_NE(second, path);
    ASSERT_TRUE(Pump([&] { return Channel()->Recorder()->VideoFrames() > 10; }));
    Pane()->btnPreviewClick();
    EXPECT_FALSE(Pane()->RecordingShown());
    EXPECT_GT(DecodedFrames(second, errors), 10);
    EXPECT_EQ(errors, "");
}

TEST_F(RecordWindow, ACameraThatGoesAwayEndsItsRecordingInAFinishedFile) {
    Pane()->btnRecClick();
    ASSERT_TRUE(Channel()->Recording());
    const std::string path = Channel()->Recorder()->Path();
    ASSERT_TRUE(Pump([&] { return Channel()->Recorder()->VideoFrames() > 30; }));
    EXPECT_EQ(m_cam->Stop(), 0);
    ASSERT_TRUE(Pump([&] { return !Channel()->Recording(); }, 30s)) << "offline ends the recording";
    EXPECT_FALSE(Pane()->RecordingShown());
    std::string errors;
    EXPECT_GT(DecodedFrames(path, errors), 30);
    EXPECT_EQ(errors, "");
}

TEST_F(RecordWindow, QuittingTheClientFinishesTheRecording) {
    Pane()->btnRecClick();
    const std::string path = Channel()->Recorder()->Path();
    ASSERT_TRUE(Pump([&] { return Channel()->Recorder()->VideoFrames() > 30; }));
    m_window->close();
    m_window.reset();
    std::string errors;
    EXPECT_GT(DecodedFrames(path, errors), 30);
    EXPECT_EQ(errors, "");
}

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
