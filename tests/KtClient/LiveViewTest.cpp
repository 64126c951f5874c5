// What the panes show a user, read from the screen's pixels: live pictures in
// and out of full screen, empty panes that show no stale pictures after any
// layout change or menu, and a camera that stops sending marked as such.
// Each run has an X server of its own, once bare and once with
// --window-manager=openbox, since users have a window manager.
#include <signal.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <cstring>
#include <thread>

#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/OwnScreenMain.h"
#include "common/QtPump.h"
#include "common/XScreen.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned long kKeyF11 = 0xFFC8;
constexpr unsigned long kKeyEscape = 0xFF1B;

bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return testutil::Pump(cond, limit);
}

void Settle(std::chrono::milliseconds time) {
    Pump([] { return false; }, time);
}

// The screen over a pane's video area (below its title bar).
xscreen::Shot VideoArea(TDisWindow* pane, int step = 4) {
    const QRect r = pane->VideoPanel()->geometry();
    return xscreen::GrabOver(pane->winId(), r.x(), r.y(), r.width(), r.height(), step);
}

// A pane shows a live picture: not one colour, and changing between two looks.
bool Moving(TDisWindow* pane) {
    const auto a = VideoArea(pane, 2);
    if (a.Empty() || xscreen::Uniform(a, 16)) return false;
    Settle(250ms);
    const auto b = VideoArea(pane, 2);
    return !b.Empty() && xscreen::Changed(a, b, 24) > 0.0005;
}

class LiveView : public CMainWindowTest {
protected:
    // Cameras LIVEVIEW0001 ... in one ktcam, and one more camera in a second
    // process (LIVEVIEW0101) that a test can freeze; all answer on one LAN port.
    void Start(int cameras) {
        m_cams = std::make_unique<camtest::CKtCam>(
            m_dir.Path() + "/cams", std::vector<std::string>{"--count", std::to_string(cameras)});
        m_cams->uid = "LIVEVIEW0001";
        ASSERT_TRUE(m_cams->Start());
        m_lone = std::make_unique<camtest::CKtCam>(m_dir.Path() + "/lone");
        m_lone->uid = "LIVEVIEW0101";
        m_lone->lanPort = m_cams->lanPort;
        ASSERT_TRUE(m_lone->Start());
        m_net.setTimings(linktest::FastTimings());
        OpenWindow("<root><share>1</share><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
                   std::to_string(m_cams->lanPort) +
                   "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr></root>");
        m_window->activateWindow();
        Settle(200ms);
    }
    void OpenIn(int pane, const std::string& uid) {
        m_window->Panes().SelectPane(Pane(pane));
        m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "secret", uid, uid), true);
    }
    TDisWindow* Pane(int i) { return m_window->Panes().GetPane(i); }
    // Panes of the page without a channel whose video area is not one colour.
    std::vector<int> NonUniformEmptyPanes() {
        std::vector<int> bad;
        TWindowMgr& mgr = m_window->Panes();
        for (int i = mgr.FirstPane(); i < mgr.FirstPane() + mgr.PanesPerPage(); ++i) {
            if (!Pane(i)->Channel() && !xscreen::Uniform(VideoArea(Pane(i)), 8)) bad.push_back(i);
        }
        return bad;
    }
    bool AllMoving(int count, std::chrono::milliseconds limit) {
        return Pump(
            [&] {
                for (int i = 0; i < count; ++i) {
                    if (!Moving(Pane(i))) return false;
                }
                return true;
            },
            limit);
    }

    std::unique_ptr<camtest::CKtCam> m_cams;
    std::unique_ptr<camtest::CKtCam> m_lone;
};

}  // namespace

TEST_F(LiveView, FullScreenAndBackKeepEveryPanePlaying) {
    Start(3);
    m_window->Panes().SetPaneCount(4, 0);
    OpenIn(0, "LIVEVIEW0001");
    OpenIn(1, "LIVEVIEW0002");
    OpenIn(2, "LIVEVIEW0003");
    OpenIn(3, "LIVEVIEW0101");
    ASSERT_TRUE(AllMoving(4, 30s)) << "four live panes";
    QWidget* video = m_window->findChild<QWidget*>("pnlVideoWnd");

    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(xscreen::PressKey(kKeyF11));
        ASSERT_TRUE(Pump(
            [&] { return m_window->Panes().FullScreen() && !m_window->isVisible() && video->isVisible(); },
            5s))
            << "round " << round;
        EXPECT_TRUE(AllMoving(4, 2s)) << "full screen, round " << round;
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_GE(Pane(0)->width() * 2, screen.width() - 8) << "the panes fill the screen";

        ASSERT_TRUE(xscreen::PressKey(round == 2 ? kKeyF11 : kKeyEscape)) << "F11 and Esc both leave";
        ASSERT_TRUE(Pump([&] { return !m_window->Panes().FullScreen() && m_window->isVisible(); }, 5s))
            << "round " << round;
        EXPECT_TRUE(AllMoving(4, 2s)) << "back in the window, round " << round;
    }
    // The client may end while in full screen (a session that logs out).
    ASSERT_TRUE(xscreen::PressKey(kKeyF11));
    ASSERT_TRUE(Pump([&] { return m_window->Panes().FullScreen(); }, 5s));
}

TEST_F(LiveView, EmptyPanesShowNoStalePicturesAfterLayoutChangesAndMenus) {
    Start(1);
    m_window->Panes().SetPaneCount(4, 0);
    OpenIn(0, "LIVEVIEW0001");
    ASSERT_TRUE(Pump([&] { return Moving(Pane(0)); }, 30s));

    for (int count : {16, 4, 9}) {
        m_window->Panes().SetPaneCount(count, -1);
        Settle(300ms);
        EXPECT_EQ(NonUniformEmptyPanes(), std::vector<int>{}) << "after changing to " << count << " panes";
    }
    EXPECT_TRUE(Moving(Pane(0))) << "the playing pane plays on";

    // A menu over an empty pane leaves nothing behind.
    TDisWindow* empty = Pane(4);
    ASSERT_EQ(empty->Channel(), nullptr);
    m_window->pmWndContext->popup(empty->mapToGlobal(empty->rect().center()));
    ASSERT_TRUE(Pump([&] { return m_window->pmWndContext->isVisible(); }, 5s));
    Settle(300ms);
    EXPECT_FALSE(xscreen::Uniform(VideoArea(empty), 8)) << "the grab sees the menu";
    m_window->pmWndContext->close();
    EXPECT_TRUE(Pump([&] { return xscreen::Uniform(VideoArea(empty), 8); }, 2s))
        << "nothing left of the menu";
}

TEST_F(LiveView, ACameraThatStopsSendingIsMarkedUntilItsPicturesReturn) {
    Start(1);
    m_window->Panes().SetPaneCount(4, 0);
    OpenIn(0, "LIVEVIEW0101");
    OpenIn(1, "LIVEVIEW0001");
    ASSERT_TRUE(AllMoving(2, 30s));
    const double live = xscreen::Brightness(VideoArea(Pane(0)));

    ASSERT_TRUE(m_lone->Signal(SIGSTOP));
    const auto stopped = std::chrono::steady_clock::now();
    const bool marked = Pump(
        [&] {
            const auto shot = VideoArea(Pane(0));
            return !shot.Empty() && xscreen::Brightness(shot) < live * 0.7;
        },
        6s);
    const auto markedAfter = std::chrono::steady_clock::now() - stopped;
    m_lone->Signal(SIGCONT);
    ASSERT_TRUE(marked) << "the frozen picture is dimmed";
    EXPECT_LT(markedAfter, 5500ms);
    EXPECT_TRUE(Pane(0)->StallMarked());
    EXPECT_TRUE(Moving(Pane(1))) << "the other camera plays on";

    EXPECT_TRUE(Pump([&] { return !Pane(0)->StallMarked() && Moving(Pane(0)); }, 10s)) << "it plays again";
    EXPECT_GT(xscreen::Brightness(VideoArea(Pane(0))), live * 0.8) << "the marker is gone";
}

TEST_F(LiveView, SoundThatCannotStartSaysSoOnceAndTheLayoutMenuMarksTheLayout) {
    Start(1);
    m_window->Panes().SetPaneCount(9, 0);
    OpenIn(0, "LIVEVIEW0001");
    ASSERT_TRUE(Pump([&] { return Moving(Pane(0)); }, 30s));

    // No audio device: SDL finds no driver of that name.
    const std::string driver = std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "";
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    QString told;
    testutil::AnswerNextBox(QMessageBox::Ok, &told);
    Pane(0)->btnSound()->click();
    const QString expected = QString::fromStdString(m_window->Texts().Other(kOtherNoSound));
    EXPECT_EQ(told, expected);
    EXPECT_EQ(Pane(0)->btnSound()->toolTip(), expected);
    EXPECT_EQ(Pane(0)->SoundImage(), 4) << "the button still shows sound off";
    // A second try says it in the tool tip only.
    told.clear();
    testutil::AnswerNextModal([&](QDialog* d) {
        told = "a second box";
        d->reject();
    });
    Pane(0)->btnSound()->click();
    Settle(300ms);
    EXPECT_EQ(told, "");
    setenv("SDL_AUDIODRIVER", driver.c_str(), 1);

    // The layout menu marks the layout shown.
    QMenu* menu = m_window->pmWndContext;
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(Pump([&] { return menu->isVisible(); }, 5s));
    for (QAction* a : menu->actions()) {
        if (a->objectName().startsWith("mniWnd")) {
            EXPECT_EQ(a->isChecked(), a->objectName() == "mniWnd9");
        }
    }
    menu->close();
    m_window->findChild<QAction*>("mniWnd16")->trigger();
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(Pump([&] { return menu->isVisible(); }, 5s));
    EXPECT_TRUE(m_window->findChild<QAction*>("mniWnd16")->isChecked());
    EXPECT_FALSE(m_window->findChild<QAction*>("mniWnd9")->isChecked());
    menu->close();
}

int main(int argc, char** argv) {
    // The screen is read and keys are typed as a user would: on an X server of its own.
    return testutil::RunOnOwnScreen(argc, argv);
}
