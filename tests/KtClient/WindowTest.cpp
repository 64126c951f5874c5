// The pane grid, panes and the main window under the test's X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/DeviceDialogs.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/SplitRect.h"
#include "KtClient/ui/WindowMgr.h"
#include "MainWindowFixture.h"
#include "common/QtPump.h"
#include "common/TestDir.h"

namespace {

using testutil::AnswerNextBox;
using testutil::AnswerNextDialog;

}  // namespace

TEST(PaneGrid, SplitRectGeometry) {
    const auto four = SplitRect({0, 0, 1000, 800}, 4, 1);
    const std::vector<tagPaneRect> want = {
        {1, 1, 499, 399}, {500, 1, 999, 399}, {1, 400, 499, 799}, {500, 400, 999, 799}};
    EXPECT_EQ(four, want);
    const std::pair<int, int> sizes[] = {{1, 1},  {4, 2},  {6, 3},  {9, 3},  {7, 4},
                                         {16, 4}, {17, 5}, {18, 6}, {26, 6}, {36, 6}};
    for (auto [count, grid] : sizes) EXPECT_EQ(GetGridSize(count), grid) << count;
    for (int count : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16}) {
        EXPECT_EQ(int(SplitRect({0, 0, 1000, 800}, count).size()), count) << count;
    }
    const auto six = SplitRect({0, 0, 900, 900}, 6, 1);
    EXPECT_EQ(six[0], (tagPaneRect{1, 1, 598, 598})) << "the large pane spans cells 0, 1, 3, 4";
    const auto thirteen = SplitRect({0, 0, 800, 800}, 13, 1);
    EXPECT_EQ(thirteen[5], (tagPaneRect{200, 200, 597, 597})) << "the centre block";
}

class Grid : public ::testing::Test {
protected:
    void SetUp() override {
        m_parent.resize(1000, 800);
        m_mgr.CreatePanes(&m_parent, 16, Qt::yellow);
        m_parent.show();
    }
    std::vector<int> Shown() {
        std::vector<int> tags;
        for (int i = 0; i < 16; ++i) {
            if (m_mgr.GetPane(i)->isVisible()) tags.push_back(i);
        }
        return tags;
    }
    static std::vector<int> Range(int first, int last) {
        std::vector<int> v;
        for (int i = first; i <= last; ++i) v.push_back(i);
        return v;
    }
    QWidget m_parent;
    TWindowMgr m_mgr;
};

TEST_F(Grid, PagingVisitsEveryPageAndWraps) {
    m_mgr.SetState(6, 6, 6);
    ASSERT_TRUE(m_mgr.Layout(6, 6, false));
    m_mgr.PageDown();
    EXPECT_EQ(Shown(), Range(10, 15));
    EXPECT_EQ(m_mgr.FirstPane(), 10);
    m_mgr.PageDown();
    EXPECT_EQ(m_mgr.FirstPane(), 0);
    m_mgr.PageUp();
    EXPECT_EQ(m_mgr.FirstPane(), 10);
    EXPECT_FALSE(m_mgr.FrameVisible()) << "current pane 6 is off the page";
    m_mgr.Relayout();
    EXPECT_FALSE(m_mgr.FrameVisible());
}

TEST_F(Grid, LayoutChoicesStartAtTheCurrentPane) {
    m_mgr.SetState(4, 9, 8);
    m_mgr.SetPaneCount(16, -1);
    EXPECT_EQ(Shown(), Range(0, 15));
    EXPECT_EQ(m_mgr.CurPane(), 9);
    EXPECT_TRUE(m_mgr.FrameVisible());

    m_mgr.SetState(4, 11, 8);
    m_mgr.SetPaneCount(9, -1);
    EXPECT_EQ(Shown(), Range(7, 15));
    EXPECT_FALSE(m_mgr.Layout(0, 17, false)) << "more than there are";
}

TEST_F(Grid, DoubleClickZoomsTheCurrentPaneAndNotASinglePage) {
    m_mgr.SetState(4, 2, 0);
    m_mgr.Relayout();
    m_mgr.PaneDblClick(m_mgr.GetPane(0));
    EXPECT_EQ(Shown(), std::vector<int>{2});
    EXPECT_TRUE(m_mgr.Zoomed());
    EXPECT_EQ(m_mgr.GetPane(2)->geometry(), QRect(1, 1, 998, 798));
    m_mgr.PaneDblClick(m_mgr.GetPane(2));
    EXPECT_EQ(Shown(), Range(0, 3));

    m_mgr.SetPaneCount(1, -1);
    m_mgr.PaneDblClick(m_mgr.GetPane(2));
    EXPECT_FALSE(m_mgr.Zoomed());
}

TEST_F(Grid, ClickSelectsAndTheFrameSurroundsThePane) {
    m_mgr.SetState(4, 0, 0);
    m_mgr.Relayout();
    int changes = 0;
    m_mgr.OnCurPaneChanged = [&](TDisWindow* pane, TDisWindow* old) {
        ++changes;
        EXPECT_EQ(pane->Tag(), 3);
        EXPECT_EQ(old->Tag(), 0);
    };
    m_mgr.PaneMouseDown(m_mgr.GetPane(3), Qt::LeftButton);
    m_mgr.PaneMouseDown(m_mgr.GetPane(3), Qt::LeftButton);
    EXPECT_EQ(changes, 1);
    const QRect pane = m_mgr.GetPane(3)->geometry();
    auto* left = m_parent.findChild<QLabel*>("lblFrameLeft");
    auto* bottom = m_parent.findChild<QLabel*>("lblFrameBottom");
    EXPECT_EQ(left->geometry(), QRect(pane.left() - 1, pane.top(), 1, pane.height()));
    EXPECT_EQ(bottom->geometry(), QRect(pane.left(), pane.top() + pane.height(), pane.width(), 1));
}

TEST(Snapshot, PathHasTheDayFolderAndChannel255) {
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    EXPECT_EQ(SnapshotPath("/d/OvData/Quelix/", -1, "", t),
              "/d/OvData/Quelix/2024-03-07/ch255/2024-03-07_09-05-03.bmp");
}

namespace {

// A main window on a store and settings of its own.
class MainWindow : public CMainWindowTest {
protected:
    void SetUp() override {
        OpenWindow(
            "<root><def_user>admin</def_user><def_pass>x</def_pass><share>1</share>"
            "<lan_broadcast>127.255.255.255</lan_broadcast><lan_port>9</lan_port>"
            "<local_addr>127.0.0.1</local_addr><share_host>share.test</share_host></root>");
    }
};

}  // namespace

TEST_F(MainWindow, ShareLinksAddTheCameraAndOpenItInTheCurrentPane) {
    const std::string code = KtClient::MakeShareCode("admin", "pw", "UID-SHARE", "Door");
    m_window->OpenShareCode("p2p://" + code, true);
    QTreeWidgetItem* node = m_window->FindDeviceNode("uid-share");
    ASSERT_NE(node, nullptr) << "found without regard to case";
    EXPECT_EQ(node->text(0), "Door");
    TDisWindow* pane = m_window->Panes().GetCurPane();
    ASSERT_NE(pane->Channel(), nullptr);
    EXPECT_EQ(pane->Title(), "Door");
    EXPECT_TRUE(pane->btnPreview()->isEnabled());
    EXPECT_EQ(static_cast<CChannelP2p*>(pane->Channel())->Stream(), 0) << "share links open the main stream";

    // The same camera again without a name keeps the name and takes the new login.
    m_window->OpenShareCode("p2p://" + KtClient::Base64Encode("p2p://root:pw2@UID-SHARE"), false);
    std::unique_ptr<tbDevice> stored(dbfile::GetDevice("UID-SHARE"));
    EXPECT_STREQ(stored->desc, "Door");
    EXPECT_STREQ(stored->user, "root");

    m_window->OpenShareCode("https://share.test/app/share?o=quelix", true);  // no code: nothing
    int count = 0;
    std::unique_ptr<tbDevice[]> all(dbfile::GetDevices(count));
    EXPECT_EQ(count, 1);

    pane->btnPreviewClick();
    EXPECT_EQ(pane->Channel(), nullptr);
    EXPECT_EQ(pane->Title(), "");
    EXPECT_FALSE(pane->btnSound()->isEnabled());
}

TEST_F(MainWindow, OpeningAGroupGrowsTheGridAndFillsPanesInOrder) {
    struct tagCase {
        int devices, fromPane, perPage, curPane, firstPlayed;
    };
    // 5 from pane 0 with 4 per page: 9 per page, panes 0-4. 7 from pane 10: 16 per page, current pane 0,
    // the first six in panes 10-15 and the seventh in none.
    const tagCase cases[] = {{5, 0, 9, 0, 0}, {7, 10, 16, 0, 10}};
    for (const tagCase& c : cases) {
        const std::string name = "G" + std::to_string(c.devices);
        const int group = dbfile::SaveGroup(name.c_str(), 0);
        for (int i = 0; i < c.devices; ++i) {
            tbDevice d;
            KtClient::CopyField(d.p2pid, sizeof(d.p2pid), name + "-" + std::to_string(i));
            d.groupId = group;
            dbfile::SaveDevices(&d, 1);
        }
        m_window->LoadDeviceTree();
        m_window->Panes().SetPaneCount(4, c.fromPane);
        QTreeWidgetItem* node = m_window->Tree()->topLevelItem(m_window->Tree()->topLevelItemCount() - 1);
        ASSERT_EQ(node->text(0).toStdString(), name);
        m_window->Tree()->setCurrentItem(node);
        m_window->OpenInPane(m_window->Panes().GetPane(c.fromPane));
        EXPECT_EQ(m_window->Panes().PanesPerPage(), c.perPage) << name;
        EXPECT_EQ(m_window->Panes().CurPane(), c.curPane) << name;
        for (int pane = 0; pane < 16; ++pane) {
            const int device = pane - c.firstPlayed;
            auto* channel = static_cast<CChannelP2p*>(m_window->Panes().GetPane(pane)->Channel());
            if (device >= 0 && device < c.devices) {
                ASSERT_NE(channel, nullptr) << name << " pane " << pane;
                EXPECT_EQ(channel->Uid(), name + "-" + std::to_string(device));
            } else {
                EXPECT_EQ(channel, nullptr) << name << " pane " << pane;
            }
        }
    }
}

TEST_F(MainWindow, DroppingADeviceMovesItIntoTheGroupAndStoresIt) {
    const int group = dbfile::SaveGroup("G", 0);
    tbDevice inGroup, loose, other;
    KtClient::CopyField(inGroup.p2pid, sizeof(inGroup.p2pid), "IN-GROUP");
    inGroup.groupId = group;
    KtClient::CopyField(loose.p2pid, sizeof(loose.p2pid), "LOOSE");
    KtClient::CopyField(other.p2pid, sizeof(other.p2pid), "OTHER");
    for (tbDevice* d : {&inGroup, &loose, &other}) dbfile::SaveDevices(d, 1);
    m_window->LoadDeviceTree();
    QTreeWidgetItem* looseNode = m_window->FindDeviceNode("LOOSE");
    m_window->MoveDeviceTo(looseNode, m_window->FindDeviceNode("OTHER"));
    EXPECT_EQ(looseNode->parent(), nullptr) << "dropping on an ungrouped device does nothing";
    m_window->MoveDeviceTo(looseNode, m_window->FindDeviceNode("IN-GROUP"));
    ASSERT_NE(looseNode->parent(), nullptr);
    EXPECT_EQ(looseNode->parent()->text(0), "G");
    std::unique_ptr<tbDevice> stored(dbfile::GetDevice("LOOSE"));
    EXPECT_EQ(stored->groupId, group);
}

TEST_F(MainWindow, ClosingStoresThePaneNumbers) {
    m_window->Panes().SetPaneCount(9, 4);
    m_window->close();
    ASSERT_TRUE(dbfile::OpenDeviceStore());
    EXPECT_EQ(dbfile::GetMiscParam("wnd_num", 0), 9);
    EXPECT_EQ(dbfile::GetMiscParam("wnd_cur", 0), 4);
    dbfile::CloseDeviceStore();
}

TEST(DeviceDialog, EmptyFieldsWarnOnceAndFocusTheLastEmptyOne) {
    KtClient::DefaultPassword() = "x";
    struct Case {
        const char* id;
        const char* user;
        const char* pass;
        const char* focus;  // null: accepted
    } cases[] = {
        {"   ", "admin", "pw", "edtID"},
        {"UID-1", "", "", "edtPass"},
        {"UID-1", " ", "pw", "edtUser"},
        {"UID-1", "admin", "pw", nullptr},
    };
    for (const Case& c : cases) {
        TAddDev dialog(nullptr);
        int warnings = 0;
        QString text;
        dialog.Warn = [&](const QString& t) {
            ++warnings;
            text = t;
        };
        dialog.show();
        dialog.edtID->setText(c.id);
        dialog.edtUser->setText(c.user);
        dialog.edtPass->setText(c.pass);
        dialog.btnOk->click();
        QApplication::processEvents();
        if (c.focus) {
            EXPECT_EQ(warnings, 1) << c.id << "/" << c.user;
            EXPECT_TRUE(dialog.isVisible()) << "stays open";
            EXPECT_EQ(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(), c.focus);
        } else {
            EXPECT_EQ(warnings, 0);
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
        }
    }
}

TEST(DeviceDialog, LoginFieldsTakePrintableAsciiOnlyAndHideThePassword) {
    TAddDev dialog(nullptr);
    dialog.show();
    dialog.edtUser->clear();
    dialog.edtUser->setFocus();
    for (const QString& key : {QString("a"), QString::fromUtf8("中"), QString("1")}) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, key);
        QApplication::sendEvent(dialog.edtUser, &press);
    }
    EXPECT_EQ(dialog.edtUser->text(), "a1") << "a Chinese character has no effect";
    EXPECT_TRUE(CAsciiEdit::Accepts("abc~"));
    EXPECT_FALSE(CAsciiEdit::Accepts(QString::fromUtf8("é")));
    EXPECT_EQ(dialog.edtPass->echoMode(), QLineEdit::Password);
    dialog.findChild<QCheckBox*>("chkShowPass")->setChecked(true);
    EXPECT_EQ(dialog.edtPass->echoMode(), QLineEdit::Normal);
}

TEST_F(MainWindow, AddingAndEditingDevicesAndGroupsStoresTheirRecords) {
    AnswerNextDialog([](QDialog* d) {
        d->findChild<QLineEdit*>("edtName")->setText("  Yard  ");
        d->accept();
    });
    m_window->mniAddGroup->trigger();
    ASSERT_EQ(m_window->Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(m_window->Tree()->topLevelItem(0)->text(0), "Yard");
    int count = 0;
    std::unique_ptr<tbGroup[]> groups(dbfile::GetGroups(count));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(groups[0].name, "Yard");

    m_window->Tree()->setCurrentItem(m_window->Tree()->topLevelItem(0));
    AnswerNextDialog([](QDialog* d) {
        auto* dev = static_cast<TAddDev*>(d);
        dev->edtID->setText(" CAM-ADD ");
        dev->edtDesc->setText(" Back door ");
        dev->edtUser->setText("admin");
        dev->edtPass->setText("it's");
        dev->btnOk->click();
    });
    m_window->btnAdd->click();
    std::unique_ptr<tbDevice> added(dbfile::GetDevice("CAM-ADD"));
    ASSERT_TRUE(added) << "the UID is stored trimmed";
    EXPECT_STREQ(added->desc, "Back door");
    EXPECT_STREQ(added->pass, "it's");
    EXPECT_EQ(added->groupId, int(groups[0].id)) << "added into the selected group";
    QTreeWidgetItem* node = m_window->FindDeviceNode("CAM-ADD");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parent(), m_window->Tree()->topLevelItem(0));

    m_window->Tree()->setCurrentItem(node);
    AnswerNextDialog([](QDialog* d) {
        auto* dev = static_cast<TAddDev*>(d);
        EXPECT_TRUE(dev->edtID->isReadOnly());
        dev->edtDesc->setText("Garden");
        dev->edtPass->setText("new");
        dev->btnOk->click();
    });
    m_window->mniEdit->trigger();
    std::unique_ptr<tbDevice> edited(dbfile::GetDevice("CAM-ADD"));
    EXPECT_STREQ(edited->desc, "Garden");
    EXPECT_STREQ(edited->pass, "new");
    EXPECT_EQ(edited->id, added->id);
    EXPECT_EQ(node->text(0), "Garden");
}

namespace {

// Types text into the node's in-place editor and ends it with a key.
void RenameInPlace(QTreeWidget* tree, QTreeWidgetItem* node, const QString& text,
                   Qt::Key end = Qt::Key_Return) {
    tree->setCurrentItem(node);
    tree->editItem(node);
    QLineEdit* editor = nullptr;
    auto open = [&] {
        for (QLineEdit* e : tree->findChildren<QLineEdit*>()) {
            if (e->isVisible()) editor = e;  // editors of earlier edits linger until deleted
        }
        return editor != nullptr;
    };
    ASSERT_TRUE(testutil::Pump(open, std::chrono::milliseconds(5000)));
    editor->setText(text);
    QTest::keyClick(editor, end);
    QApplication::processEvents();
}

}  // namespace

TEST_F(MainWindow, InPlaceRenamesStoreTheNameAndOtherTextChangesDoNot) {
    const int group = dbfile::SaveGroup("Yard", 0);
    tbDevice d;
    KtClient::CopyField(d.p2pid, sizeof(d.p2pid), "CAM-RENAME");
    KtClient::CopyField(d.desc, sizeof(d.desc), "Old");
    d.groupId = group;
    dbfile::SaveDevices(&d, 1);
    m_window->LoadDeviceTree();
    QTreeWidget* tree = m_window->Tree();
    QTreeWidgetItem* node = m_window->FindDeviceNode("CAM-RENAME");
    ASSERT_NE(node, nullptr);

    RenameInPlace(tree, node, "  Front door  ");
    std::unique_ptr<tbDevice> stored(dbfile::GetDevice("CAM-RENAME"));
    EXPECT_STREQ(stored->desc, "Front door");
    EXPECT_EQ(node->text(0), "Front door");

    RenameInPlace(tree, node, "Never stored", Qt::Key_Escape);
    stored.reset(dbfile::GetDevice("CAM-RENAME"));
    EXPECT_STREQ(stored->desc, "Front door") << "an abandoned edit";
    EXPECT_EQ(node->text(0), "Front door");

    RenameInPlace(tree, node, QString(40, QChar('x')));
    stored.reset(dbfile::GetDevice("CAM-RENAME"));
    EXPECT_EQ(std::string(stored->desc), std::string(31, 'x'));
    RenameInPlace(tree, node, "   ");
    stored.reset(dbfile::GetDevice("CAM-RENAME"));
    EXPECT_STREQ(stored->desc, "");
    EXPECT_EQ(node->text(0), "CAM-RENAME") << "a device without a name shows its UID";

    node->setText(0, "Set by the program");
    stored.reset(dbfile::GetDevice("CAM-RENAME"));
    EXPECT_STREQ(stored->desc, "");

    RenameInPlace(tree, tree->topLevelItem(0), "Garden");
    int count = 0;
    std::unique_ptr<tbGroup[]> groups(dbfile::GetGroups(count));
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(groups[0].name, "Garden");
    EXPECT_EQ(int(groups[0].id), group);
}

TEST_F(MainWindow, ARenamedCameraShowsItsNewNameInItsPaneAtOnce) {
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "CAM-TITLE", "Porch"), true);
    TDisWindow* pane = m_window->Panes().GetCurPane();
    ASSERT_NE(pane->Channel(), nullptr);
    EXPECT_TRUE(pane->Title().startsWith("Porch"));
    QTreeWidgetItem* node = m_window->FindDeviceNode("CAM-TITLE");
    ASSERT_NE(node, nullptr);

    RenameInPlace(m_window->Tree(), node, "Back porch");
    EXPECT_TRUE(pane->Title().startsWith("Back porch")) << pane->Title().toStdString();
    RenameInPlace(m_window->Tree(), node, "");
    EXPECT_TRUE(pane->Title().startsWith("CAM-TITLE")) << "without a name the pane shows the UID";

    // The pane's tool tips come from the language file, as the rest of the window.
    EXPECT_EQ(pane->btnPic()->toolTip().toStdString(), m_window->Texts().Other(kOtherSnapshotHint));
    EXPECT_EQ(pane->btnSound()->toolTip().toStdString(), m_window->Texts().Other(kOtherSoundHint));
}

// The live pacing comes from sys.xml, and the menu's choice is kept for the next start.
class LivePacing : public CMainWindowTest {};

TEST_F(LivePacing, SysXmlSetsItAndTheMenuChoiceIsKept) {
    OpenWindow("<root><live_mode>low_delay</live_mode></root>");
    EXPECT_TRUE(m_window->mniLowDelay->isChecked());
    EXPECT_FALSE(m_window->mniSmooth->isChecked());
    m_window->mniSmooth->trigger();
    EXPECT_TRUE(m_window->mniSmooth->isChecked());
    EXPECT_EQ(dbfile::GetMiscParam("live_mode", -1), kLatencySmooth);
    m_window->close();
    m_window.reset();

    OpenWindow("<root><live_mode>low_delay</live_mode></root>");
    EXPECT_TRUE(m_window->mniSmooth->isChecked()) << "the user's last choice wins over the default";
}

TEST_F(MainWindow, DeletingAsksFirstAndAGroupTakesItsCamerasWithIt) {
    const int group = dbfile::SaveGroup("Yard", 0);
    for (const char* uid : {"DEL-1", "DEL-2", "KEEP"}) {
        tbDevice d;
        KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
        d.groupId = std::string(uid) == "KEEP" ? 0 : group;
        dbfile::SaveDevices(&d, 1);
    }
    m_window->LoadDeviceTree();
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "DEL-1", "One"), true);
    ASSERT_NE(m_window->Panes().GetCurPane()->Channel(), nullptr);
    QTreeWidgetItem* groupNode = m_window->FindDeviceNode("DEL-1")->parent();
    ASSERT_NE(groupNode, nullptr);
    m_window->Tree()->setCurrentItem(groupNode);

    AnswerNextBox(QMessageBox::No);
    m_window->mniDel->trigger();
    EXPECT_NE(m_window->FindDeviceNode("DEL-1"), nullptr);
    EXPECT_TRUE(std::unique_ptr<tbDevice>(dbfile::GetDevice("DEL-2")));

    AnswerNextBox(QMessageBox::Yes);
    m_window->mniDel->trigger();
    EXPECT_EQ(m_window->FindDeviceNode("DEL-1"), nullptr);
    EXPECT_EQ(m_window->FindDeviceNode("DEL-2"), nullptr);
    EXPECT_FALSE(std::unique_ptr<tbDevice>(dbfile::GetDevice("DEL-1")));
    EXPECT_FALSE(std::unique_ptr<tbDevice>(dbfile::GetDevice("DEL-2")));
    EXPECT_TRUE(std::unique_ptr<tbDevice>(dbfile::GetDevice("KEEP")));
    int count = 0;
    std::unique_ptr<tbGroup[]> groups(dbfile::GetGroups(count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(m_window->Panes().GetCurPane()->Channel(), nullptr) << "the deleted camera's pane is closed";
    EXPECT_EQ(m_window->Channels().count("DEL-1"), 0u);
}

TEST_F(MainWindow, F11TakesThePanesToTheWholeScreenAndEscBringsThemBack) {
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "FULL-1", "One"), true);
    TDisWindow* pane = m_window->Panes().GetCurPane();
    ASSERT_NE(pane->Channel(), nullptr);
    QWidget* video = m_window->findChild<QWidget*>("pnlVideoWnd");
    ASSERT_NE(video, nullptr);
    QWidget* preview = video->parentWidget();
    const QRect bounds = video->geometry();
    m_window->activateWindow();
    QApplication::processEvents();

    QTest::keyClick(m_window.get(), Qt::Key_F11);
    ASSERT_TRUE(testutil::Pump([&] { return video->window() != m_window.get() && video->isVisible(); },
                               std::chrono::milliseconds(5000)));
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_TRUE(m_window->mniFullScrn->isChecked());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(video->window()->geometry().size(), QSize(screen.width() - 1, screen.height() - 1));
    EXPECT_EQ(video->size(), video->window()->size()) << "the panes fill the full-screen window";
    auto* channel = static_cast<CChannelP2p*>(pane->Channel());
    EXPECT_EQ(channel->GetVideoOut()->GetHwnd(), pane->VideoHandle())
        << "the picture follows the pane's window";

    QTest::keyClick(video->window(), Qt::Key_Escape);
    ASSERT_TRUE(testutil::Pump([&] { return video->window() == m_window.get() && m_window->isVisible(); },
                               std::chrono::milliseconds(5000)));
    EXPECT_EQ(video->parentWidget(), preview);
    EXPECT_FALSE(m_window->mniFullScrn->isChecked());
    EXPECT_EQ(channel->GetVideoOut()->GetHwnd(), pane->VideoHandle());
    testutil::Pump([&] { return video->geometry() == bounds; }, std::chrono::milliseconds(2000));
    EXPECT_EQ(video->geometry(), bounds);

    // Esc out of full screen only: in the normal window it changes nothing.
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(video->window(), m_window.get());
}

int main(int argc, char** argv) {
    // Without an X server (listing the tests, say) the windows are made off screen.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
