// What a new user meets on the desktop: panes that take clicks before any
// camera plays, UIDs that name a camera whatever their case, share links that
// open in the client that copied them and never push a playing camera out.
// Clicks go through XTest, as a user's do; what they change is read from the
// screen where it is something a user sees.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/ShareCode.h"
#include "KtClient/store/CppSQLite3.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/DeviceDialogs.h"
#include "KtClient/ui/DisWindow.h"
#include "MainWindowFixture.h"
#include "common/OwnScreenMain.h"
#include "common/QtPump.h"

#include "common/XScreen.h"

using testutil::AnswerNextBox;
using testutil::AnswerNextDialog;
using testutil::Pump;

namespace {

const char kSettings[] =
    "<root><def_user>admin</def_user><def_pass>x</def_pass><share>1</share>"
    "<lan_broadcast>127.255.255.255</lan_broadcast><lan_port>9</lan_port>"
    "<local_addr>127.0.0.1</local_addr></root>";

class Desktop : public CMainWindowTest {
protected:
    void SetUp() override { OpenWindow(kSettings); }
    // A click where the user would make it: the middle of a pane's video area.
    bool ClickPane(int index, int button, int clicks = 1) {
        TDisWindow* pane = m_window->Panes().GetPane(index);
        const QPoint at = pane->mapTo(m_window.get(), pane->rect().center());
        return xscreen::ClickAt(m_window->winId(), at.x(), at.y(), button, clicks);
    }
    // Samples of the screen on a pane's right edge (middle half of its height)
    // that carry the selection frame's yellow; neighbours' frames do not reach there.
    int YellowAround(int index) {
        TDisWindow* pane = m_window->Panes().GetPane(index);
        const QPoint at = pane->mapTo(m_window.get(), QPoint(pane->width(), pane->height() / 4));
        const xscreen::Shot shot =
            xscreen::GrabOver(m_window->winId(), at.x(), at.y(), 1, pane->height() / 2, 1);
        int yellow = 0;
        for (uint32_t p : shot.pixels) {
            if (((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) < 80) ++yellow;
        }
        return yellow;
    }
    void AddStored(const std::string& uid, const std::string& name) {
        const auto put = m_window->Devices().AddOrUpdate(uid, "adding", [&](tbDevice& d, bool) {
            KtClient::CopyField(d.desc, sizeof(d.desc), name);
            KtClient::CopyField(d.user, sizeof(d.user), "admin");
            KtClient::CopyField(d.pass, sizeof(d.pass), "pw");
            return true;
        });
        ASSERT_EQ(put, CDeviceList::Put::kSaved);
        m_window->LoadDeviceTree();
    }
    int Rows() {
        int count = 0;
        std::unique_ptr<tbDevice[]> all(dbfile::GetDevices(count));
        return count;
    }
};

}  // namespace

TEST_F(Desktop, EmptyPanesTakeClicksAndOfferTheirMenu) {
    TWindowMgr& panes = m_window->Panes();
    ASSERT_EQ(panes.GetPane(2)->Channel(), nullptr) << "nothing plays";
    ASSERT_TRUE(Pump([&] { return m_window->isVisible() && YellowAround(0) > 0; }));
    EXPECT_EQ(YellowAround(2), 0);

    ASSERT_TRUE(ClickPane(2, 1));
    ASSERT_TRUE(Pump([&] { return panes.CurPane() == 2; })) << "a left click selects the empty pane";
    ASSERT_TRUE(Pump([&] { return YellowAround(2) > 0; })) << "the frame moves to it on screen";

    ASSERT_TRUE(ClickPane(3, 3));
    ASSERT_TRUE(Pump([&] { return m_window->pmWndContext->isVisible(); })) << "a right click opens the menu";
    EXPECT_EQ(panes.CurPane(), 3);
    EXPECT_TRUE(m_window->mniPlayFile->isEnabled()) << "the player is reached with no camera open";
    EXPECT_TRUE(m_window->mniPictures->isEnabled());
    m_window->pmWndContext->close();
    ASSERT_TRUE(Pump([&] { return !m_window->pmWndContext->isVisible(); }));

    ASSERT_TRUE(ClickPane(1, 1, 2));
    ASSERT_TRUE(Pump([&] { return panes.Zoomed(); })) << "a double click zooms the empty pane";
    EXPECT_EQ(panes.CurPane(), 1);
}

// The store keeps one spelling; "Add camera" with another case is the stored
// camera, and rows a store got in both spellings show as one camera.
TEST_F(Desktop, AUidInAnotherCaseIsTheStoredCamera) {
    AddStored("QLXCASE00000001", "Front");
    QString question;
    AnswerNextDialog([](QDialog* d) {
        auto* add = static_cast<TAddDev*>(d);
        add->edtID->setText("qlxcase00000001");
        add->edtDesc->setText("Impostor name");
        add->edtUser->setText("admin");
        add->edtPass->setText("pw");
        add->btnOk->click();
    });
    AnswerNextBox(QMessageBox::No, &question);
    m_window->mniAdd->trigger();
    EXPECT_TRUE(question.contains("Front")) << "the duplicate is named: " << question.toStdString();
    EXPECT_EQ(Rows(), 1);
    QTreeWidgetItem* node = m_window->FindDeviceNode("QLXCASE00000001");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(0), "Front");

    // A store written before (two rows of one camera): one node, the oldest name, both rows kept.
    dbfile::Database().execDML(
        "INSERT INTO ov_device (p2pid, desc, user, pass) VALUES ('qlxcase00000001', 'Second', 'admin', "
        "'pw')");
    m_window->LoadDeviceTree();
    int nodes = 0;
    for (QTreeWidgetItemIterator it(m_window->Tree()); *it; ++it) nodes += (*it)->text(0) == "Second" ? 1 : 0;
    EXPECT_EQ(nodes, 0);
    EXPECT_EQ(m_window->FindDeviceNode("qlxcase00000001")->text(0), "Front");
    EXPECT_EQ(Rows(), 2) << "nothing deleted behind the user's back";
    EXPECT_EQ(m_window->Sessions().Sessions().size(), 1u) << "one session, one node on the link";
}

// A double click on a camera opens it and does not also start renaming it.
TEST_F(Desktop, ADoubleClickOnACameraOpensItWithoutRenamingIt) {
    AddStored("QLXTREE00000001", "Garden");
    QTreeWidget* tree = m_window->Tree();
    QTreeWidgetItem* node = m_window->FindDeviceNode("QLXTREE00000001");
    ASSERT_NE(node, nullptr);
    tree->scrollToItem(node);
    QApplication::processEvents();
    const QRect r = tree->visualItemRect(node);
    const QPoint at = tree->viewport()->mapTo(m_window.get(), r.center());
    ASSERT_TRUE(xscreen::ClickAt(m_window->winId(), at.x(), at.y(), 1, 2));
    ASSERT_TRUE(Pump([&] { return m_window->Panes().GetCurPane()->Channel() != nullptr; })) << "it opens";
    QApplication::processEvents();
    EXPECT_EQ(tree->findChildren<QLineEdit*>().size(), 0u) << "no rename editor";
    EXPECT_EQ(node->text(0), "Garden");
}

// Without a share host the copied link is the p2p:// link the client opens;
// opened while the selected pane plays, it goes to a free pane.
TEST_F(Desktop, ACopiedLinkOpensInAFreePaneWithoutAShareHost) {
    AddStored("QLXSHARE0000001", "Porch");
    m_window->Tree()->setCurrentItem(m_window->FindDeviceNode("QLXSHARE0000001"));
    AnswerNextBox(QMessageBox::Ok);
    m_window->mniShareCode->trigger();
    const std::string link = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(link.rfind("p2p://", 0), 0u) << link;

    // Another camera plays in the selected pane; the copied link must not take its place.
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "QLXSHARE0000002", "Yard"),
                            true);
    TWindowMgr& panes = m_window->Panes();
    ASSERT_NE(panes.GetPane(0)->Channel(), nullptr);
    m_window->OpenShareCode(link, true);
    EXPECT_EQ(static_cast<CChannelP2p*>(panes.GetPane(0)->Channel())->Uid(), "QLXSHARE0000002");
    ASSERT_NE(panes.GetPane(1)->Channel(), nullptr);
    EXPECT_EQ(static_cast<CChannelP2p*>(panes.GetPane(1)->Channel())->Uid(), "QLXSHARE0000001");
    EXPECT_EQ(panes.CurPane(), 1);
    EXPECT_EQ(Rows(), 2);

    // Every pane of the largest layout plays: the user is asked, and "No" keeps them all.
    panes.SetPaneCount(16, 0);
    for (int i = 2; i < 16; ++i) {
        m_window->OpenShareCode(
            "p2p://" + KtClient::MakeShareCode("admin", "pw", "QLXFILL" + std::to_string(100000 + i), "F"),
            true);
    }
    for (int i = 0; i < 16; ++i) ASSERT_NE(panes.GetPane(i)->Channel(), nullptr) << i;
    QString asked;
    AnswerNextBox(QMessageBox::No, &asked);
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "QLXLATE00000001", "Late"),
                            true);
    EXPECT_FALSE(asked.isEmpty()) << "the user is asked";
    for (int i = 0; i < 16; ++i) {
        EXPECT_NE(static_cast<CChannelP2p*>(panes.GetPane(i)->Channel())->Uid(), "QLXLATE00000001") << i;
    }
}

int main(int argc, char** argv) {
    return testutil::RunOnOwnScreen(argc, argv);
}
