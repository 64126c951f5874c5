// The client's main window against the camera program on loopback, under the
// test's X server: pictures that move in the pane, moving a camera between
// panes, sound in one pane only, snapshots, wrong passwords and a camera that
// comes back.
#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <set>

#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/LanSearch.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"

// The pane's pixels (Xlib) last: its macros clash with Qt's headers.
#include "PanePixels.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the interface's events until cond holds; false after the limit.
inline bool Pump(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testutil::Pump(cond, limit);
}

// Share of black pixels in the pane's video panel at its left and right edges (4 columns each).
double BlackAtTheSides(TDisWindow* pane) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return -1;
    const auto window = static_cast<Window>(pane->VideoHandle());
    XWindowAttributes a{};
    XGetWindowAttributes(display, window, &a);
    int black = 0, all = 0;
    for (int x0 : {0, a.width - 4}) {
        if (XImage* image = XGetImage(display, window, x0, 0, 4, unsigned(a.height), AllPlanes, ZPixmap)) {
            for (int y = 0; y < a.height; y += 2) {
                for (int x = 0; x < 4; ++x, ++all) black += (XGetPixel(image, x, y) & 0xFFFFFF) == 0;
            }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return all ? double(black) / all : -1;
}

class MainWindowKtCam : public CMainWindowTest {
protected:
    void SetUp() override {
        // The speakers write files: two cameras of one process may talk at once,
        // where SDL's dummy output opens one device at a time.
        m_cam = std::make_unique<camtest::CKtCam>(
            m_dir.Path() + "/cam",
            std::vector<std::string>{"--count", "2", "--speaker-out", m_dir.Path() + "/speaker.wav"});
        m_cam->uid = "KTCAMWIN0001";
        ASSERT_TRUE(m_cam->Start());
        m_net.setTimings(linktest::FastTimings());
        OpenWindow(
            "<root><share>1</share><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
            std::to_string(m_cam->lanPort) +
            "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr><search_port>" +
            std::to_string(m_cam->searchPort) + "</search_port></root>");
    }
    void Open(const std::string& uid, const std::string& password = "secret") {
        m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", password, uid, uid), true);
    }
    TDisWindow* Pane(int i) { return m_window->Panes().GetPane(i); }

    std::unique_ptr<camtest::CKtCam> m_cam;
};

}  // namespace

TEST_F(MainWindowKtCam, ACameraPlaysMovingPicturesAndMovesBetweenPanes) {
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)); })) << "the camera's picture in pane 0";
    const auto before = Grab(Pane(0));
    ASSERT_TRUE(Pump([&] { return Grab(Pane(0)) != before; }, 5s)) << "the picture moves";
    EXPECT_TRUE(m_window->PtzPanel()->isVisible()) << "the camera has a PTZ head";

    // Opening it in pane 1 empties pane 0.
    m_window->Panes().SelectPane(Pane(1));
    m_window->OpenInPane(Pane(1));
    EXPECT_EQ(Pane(0)->Channel(), nullptr);
    EXPECT_EQ(Pane(0)->Title(), "");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(1)); }));
}

// A picture keeps its shape in a pane of another shape (black at the sides
// of a wide pane) until the pane menu's "fill" stretches it over the pane.
TEST_F(MainWindowKtCam, APictureKeepsItsShapeUntilThePaneIsToldToFill) {
    m_window->Panes().SetPaneCount(1, -1);
    m_window->resize(1800, 520);
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)); })) << "the camera's picture in pane 0";
    TDisWindow* pane = Pane(0);
    ASSERT_GT(double(pane->width()) / pane->height(), 2.5) << "a pane far wider than the picture";
    EXPECT_TRUE(Pump([&] { return BlackAtTheSides(pane) > 0.99; }, 5s)) << "bars beside the picture";
    m_window->mniFill->trigger();
    EXPECT_TRUE(Pump([&] { return BlackAtTheSides(pane) < 0.5; }, 5s)) << "the picture over the whole pane";
    m_window->mniFill->trigger();
    EXPECT_TRUE(Pump([&] { return BlackAtTheSides(pane) > 0.99; }, 5s)) << "its shape again";
}

TEST_F(MainWindowKtCam, SoundIsOnInOnePaneAtATimeAndSnapshotsGoToTheDayFolder) {
    Open("KTCAMWIN0001");
    m_window->Panes().SelectPane(Pane(1));
    Open("KTCAMWIN0002");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)); }));
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(1)); }));

    Pane(0)->btnSoundClick();
    EXPECT_EQ(Pane(0)->SoundImage(), 3);
    Pane(1)->btnSoundClick();
    EXPECT_EQ(Pane(1)->SoundImage(), 3);
    EXPECT_EQ(Pane(0)->SoundImage(), 4) << "only one pane has sound";
    EXPECT_EQ(m_window->Panes().SoundPane(), Pane(1));
    Pane(1)->btnPreviewClick();
    EXPECT_EQ(m_window->Panes().SoundPane(), nullptr) << "closing the pane that had the sound";

    QString shown;
    m_window->Panes().ShowPicture = [&](const QString& path) { shown = path; };
    Pane(0)->btnPicClick();
    m_window->Panes().ShowPicture = nullptr;
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(fs::exists(shown.toStdString()));
    EXPECT_NE(shown.indexOf("/OvData/Quelix/"), -1);
    EXPECT_NE(shown.indexOf("/ch255/"), -1);
    EXPECT_TRUE(shown.endsWith(".bmp"));
    EXPECT_TRUE(QFileInfo(shown).fileName().startsWith("KTCAMWIN0001_")) << "named after the camera";
}

TEST_F(MainWindowKtCam, AWrongPasswordShowsTheErrorImageAndAReturningCameraPlaysAgain) {
    Open("KTCAMWIN0002", "wrong");
    ASSERT_TRUE(Pump([&] {
        QTreeWidgetItem* node = m_window->FindDeviceNode("KTCAMWIN0002");
        return node && node->data(0, Qt::UserRole + 2).toInt() == 1;
    })) << "image 1: login refused";

    m_window->Panes().SelectPane(Pane(1));
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(1)); }));
    // A recording runs when the camera goes away: it is finished, and goes on in a new file on return.
    Pane(1)->btnRecClick();
    ASSERT_TRUE(Pane(1)->RecordingShown());
    auto* channel = static_cast<CChannelP2p*>(Pane(1)->Channel());
    ASSERT_TRUE(Pump([&] { return channel->Recorder() && channel->Recorder()->VideoFrames() > 10; }));
    const std::string first = channel->Recorder()->Path();
    EXPECT_EQ(m_cam->Stop(), 0);
    ASSERT_TRUE(Pump([&] {
        QTreeWidgetItem* node = m_window->FindDeviceNode("KTCAMWIN0001");
        return node->data(0, Qt::UserRole + 2).toInt() == 0;
    })) << "offline";
    EXPECT_FALSE(Pane(1)->RecordingShown());
    const QString reconnecting = QString::fromStdString(m_window->Texts().Other(kOtherReconnecting));
    const QString paused = QString::fromStdString(m_window->Texts().Other(kOtherRecordingPaused));
    EXPECT_TRUE(Pump([&] { return Pane(1)->StallText().startsWith(reconnecting); }, 10s))
        << "the pane says the camera is being reached again: " << Pane(1)->StallText().toStdString();
    EXPECT_TRUE(Pane(1)->StallText().contains(paused)) << "and that its recording waits for it";
    ASSERT_TRUE(m_cam->Start());
    ASSERT_TRUE(Pump(
        [&] {
            QTreeWidgetItem* node = m_window->FindDeviceNode("KTCAMWIN0001");
            return node->data(0, Qt::UserRole + 2).toInt() == 2;
        },
        30s))
        << "online again";
    const auto before = Grab(Pane(1));
    EXPECT_TRUE(Pump([&] { return Grab(Pane(1)) != before; }, 10s)) << "the pane plays again";
    EXPECT_TRUE(Pump([&] { return Pane(1)->RecordingShown(); })) << "and records again";
    ASSERT_TRUE(channel->Recording());
    EXPECT_NE(channel->Recorder()->Path(), first) << "in a new file";
    EXPECT_TRUE(fs::exists(first));
    Pane(1)->btnRecClick();
}

TEST_F(MainWindowKtCam, ACameraWhoseKeyChangedIsRefusedUntilTheUserEditsIt) {
    auto image = [&] {
        QTreeWidgetItem* node = m_window->FindDeviceNode("KTCAMWIN0001");
        return node ? node->data(0, Qt::UserRole + 2).toInt() : -1;
    };
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)); }));
    std::string pinned;
    ASSERT_TRUE(Pump([&] { return (pinned = dbfile::GetDeviceKey("KTCAMWIN0001")).size() == 64; }))
        << "the camera's key is kept at the first login";

    // The camera comes back with another key: a replaced camera, or another device answering for the UID.
    EXPECT_EQ(m_cam->Stop(), 0);
    ASSERT_TRUE(fs::remove(m_dir.Path() + "/cam/KTCAMWIN0001/device.key"));
    ASSERT_TRUE(m_cam->Start());
    ASSERT_TRUE(Pump([&] { return image() == 1; }, 30s)) << "refused like a wrong password";
    EXPECT_EQ(dbfile::GetDeviceKey("KTCAMWIN0001"), pinned) << "the kept key stays";
    EXPECT_EQ(m_net.findDevice("KTCAMWIN0001")->status(), kStatusLoginRefused);

    // The user edits the camera: the key it shows now is trusted and kept.
    m_window->Tree()->setCurrentItem(m_window->FindDeviceNode("KTCAMWIN0001"));
    testutil::AnswerNextDialog([](QDialog* d) { d->accept(); });
    m_window->mniEdit->trigger();
    std::string now;
    EXPECT_TRUE(Pump(
        [&] { return (now = dbfile::GetDeviceKey("KTCAMWIN0001")).size() == 64 && now != pinned; }, 30s));
    EXPECT_TRUE(Pump([&] { return image() == 2; }, 30s)) << "online";
}

TEST_F(MainWindowKtCam, HoldingAPtzButtonPansThePictureTheCameraSends) {
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)); }));
    ASSERT_TRUE(Pump([&] { return m_window->PtzPanel()->isVisible(); }));
    m_window->mniFill->trigger();  // the picture's edge at the pane's edge, whatever their shapes
    // The left edge of the view: colour bars that only PTZ moves (the moving block keeps to the middle).
    auto leftEdge = [&] {
        const auto pixels = Grab(Pane(0));
        return std::vector<uint32_t>(pixels.begin(), pixels.begin() + std::min<size_t>(pixels.size(), 4));
    };
    const auto before = leftEdge();
    auto* right = m_window->PtzPanel()->findChild<QToolButton*>("btnRight");
    ASSERT_NE(right, nullptr);
    right->setDown(true);
    emit right->pressed();
    const bool moved = Pump([&] { return leftEdge() != before; }, 10s);
    emit right->released();
    right->setDown(false);
    EXPECT_TRUE(moved) << "the crop window moved over the scene";
}

// Talk-back from the panes: the talk button talks through its pane's camera and
// the pane says so; one pane talks at a time; a camera whose speaker another
// client holds is shown as busy in the pane's title bar.
TEST_F(MainWindowKtCam, ThePaneTalksThroughItsCameraAndShowsBusy) {
    Open("KTCAMWIN0001");
    m_window->Panes().SelectPane(Pane(1));
    Open("KTCAMWIN0002");
    ASSERT_TRUE(Pump([&] { return ShowsPicture(Pane(0)) && ShowsPicture(Pane(1)); }));
    {
        // A second of silence as the microphone (the test's X server has no sound card).
        std::ofstream wav(m_dir.Path() + "/mic.wav", std::ios::binary);
        const char header[] =
            "RIFF\x24\x3e\0\0WAVEfmt "
            "\x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data\0\x3e\0\0";
        wav.write(header, sizeof(header) - 1);
        wav.write(std::string(16000, '\0').data(), 16000);
    }
    m_window->Panes().microphone = "file:" + m_dir.Path() + "/mic.wav";

    Pane(0)->btnTalkClick();
    std::string line;
    ASSERT_TRUE(m_cam->WaitLine("ktcam: talk KTCAMWIN0001 start", line, 10s));
    ASSERT_TRUE(Pump([&] { return Pane(0)->TalkShown() && Pane(0)->TalkText() != "..."; }));
    const QString mark = Pane(0)->TalkText();
    EXPECT_TRUE(Pane(0)->btnTalk()->isDown());
    EXPECT_EQ(m_window->Panes().TalkPane(), Pane(0));

    // Talking in pane 1 ends pane 0's talk.
    Pane(1)->btnTalkClick();
    // The two cameras' lines come in either order.
    std::set<std::string> lines;
    while (lines.size() < 2 && m_cam->WaitLine("ktcam: talk ", line, 10s)) lines.insert(line);
    EXPECT_EQ(lines,
              (std::set<std::string>{"ktcam: talk KTCAMWIN0001 end", "ktcam: talk KTCAMWIN0002 start"}));
    ASSERT_TRUE(Pump([&] { return Pane(1)->TalkText() == mark; }));
    EXPECT_FALSE(Pane(0)->TalkShown());
    EXPECT_FALSE(Pane(0)->btnTalk()->isDown());
    Pane(1)->btnTalkClick();
    ASSERT_TRUE(m_cam->WaitLine("ktcam: talk KTCAMWIN0002 end", line, 10s));
    EXPECT_TRUE(Pump([&] { return !Pane(1)->TalkShown(); }));

    // Talk while held (the setting): pressing the button talks, letting go ends it.
    m_window->Panes().talkWhileHeld = true;
    emit Pane(1)->btnTalk()->pressed();
    ASSERT_TRUE(m_cam->WaitLine("ktcam: talk KTCAMWIN0002 start", line, 10s));
    emit Pane(1)->btnTalk()->clicked();  // the click that ends a press changes nothing
    emit Pane(1)->btnTalk()->released();
    ASSERT_TRUE(m_cam->WaitLine("ktcam: talk KTCAMWIN0002 end", line, 10s));
    EXPECT_TRUE(Pump([&] { return !Pane(1)->TalkShown(); }));
    m_window->Panes().talkWhileHeld = false;

    // Another client holds camera 1's speaker: pane 0 shows why it cannot talk.
    camtest::CSession other("KTCAMWIN0001");
    ASSERT_GE(other.av, 0);
    const auto granted = other.Ask(ioctrl::IOCTRL_TALK_START_REQ, ioctrl::STalkRequest{0}.Encode(),
                                   ioctrl::IOCTRL_TALK_START_RESP);
    ASSERT_EQ(ioctrl::STalkReply::kGranted,
              ioctrl::STalkReply::Decode(granted.data(), granted.size()).result);
    Pane(0)->btnTalkClick();
    ASSERT_TRUE(Pump(
        [&] { return Pane(0)->TalkShown() && Pane(0)->TalkText() != mark && Pane(0)->TalkText() != "..."; }));
    EXPECT_FALSE(Pane(0)->btnTalk()->isDown());
    EXPECT_EQ(m_window->Panes().TalkPane(), nullptr);
    std::printf("talk: pane mark \"%s\", busy \"%s\"\n", mark.toStdString().c_str(),
                Pane(0)->TalkText().toStdString().c_str());
}

TEST_F(MainWindowKtCam, TheConfigurationDialogGetsTheRepliesOfItsCamera) {
    Open("KTCAMWIN0001");
    ASSERT_TRUE(Pump([&] {
        QTreeWidgetItem* node = m_window->FindDeviceNode("KTCAMWIN0001");
        return node && node->data(0, Qt::UserRole + 2).toInt() == 2;
    }));
    bool replied = false;
    QString shownId;
    QTimer::singleShot(0, [&] {
        QWidget* dialog = nullptr;
        Pump([&] { return (dialog = QApplication::activeModalWidget()) != nullptr; }, 10s);
        if (!dialog) return;
        shownId = dialog->findChild<QLineEdit*>("edtID")->text();
        auto* pages = dialog->findChild<QTabWidget*>("pgcConfig");
        QWidget* busy = dialog->findChild<QWidget*>("pnlInfo");
        pages->setCurrentIndex(3);  // the sound page asks the camera
        replied = Pump([&] { return !busy->isVisible(); }, 10s);
        dialog->close();
    });
    m_window->mniConfig->trigger();
    EXPECT_EQ(shownId, "KTCAMWIN0001");
    EXPECT_TRUE(replied) << "the camera's reply reached the dialog through the window";
}

TEST_F(MainWindowKtCam, TheLanSearchAddsTheChosenCamerasInANewGroup) {
    QTimer::singleShot(0, [&] {
        TLanSearch* dialog = nullptr;
        Pump(
            [&] {
                return (dialog = dynamic_cast<TLanSearch*>(QApplication::activeModalWidget())) != nullptr;
            },
            10s);
        if (!dialog) return;
        Pump([&] { return !dialog->Searching() && dialog->lvDev->topLevelItemCount() == 2; }, 15s);
        dialog->btnSelAll->click();
        dialog->edtPass->setText("secret");
        dialog->btnOk->click();
        if (dialog->isVisible()) dialog->reject();
    });
    m_window->btnSrchAdd->click();
    QTreeWidgetItem* camera = m_window->FindDeviceNode("KTCAMWIN0002");
    ASSERT_NE(camera, nullptr);
    ASSERT_NE(camera->parent(), nullptr) << "in the new group";
    EXPECT_EQ(camera->parent()->text(0).toStdString(), m_window->Texts().Other(6));
    EXPECT_EQ(camera->parent()->childCount(), 2);
    EXPECT_TRUE(Pump([&] { return camera->data(0, Qt::UserRole + 2).toInt() == 2; }))
        << "logged in with the password";
}

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
