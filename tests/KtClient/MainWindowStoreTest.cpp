// The main window when its store cannot be read or is held by another program, and
// the questions it asks before it changes or deletes stored cameras.
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"
#include "KtClient/core/ShareCode.h"
#include "KtClient/store/CppSQLite3.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/DeviceDialogs.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "common/QtPump.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDialogWait = std::chrono::milliseconds(10000);

// Reads the whole file as raw bytes, so the start-up test can compare the store before and after
// byte for byte; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using testutil::AnswerNextBox;
using testutil::AnswerNextDialog;

// Another program's connection holding the store with an exclusive lock.
class CStoreHolder {
public:
    // The exclusive transaction begins in the constructor, so the store stays locked for as long
    // as the holder lives; the tests build it in an inner block so that the lock ends at the
    // block's closing brace.
    explicit CStoreHolder(const std::string& path) {
        m_db.open(path);
        m_db.execDML("BEGIN EXCLUSIVE");
    }
    ~CStoreHolder() { Release(); }
    // Commits only while m_held is set and then clears it, so an explicit Release followed by the
    // destructor commits just once.
    void Release() {
        if (m_held) m_db.execDML("COMMIT");
        m_held = false;
    }

private:
    CppSQLite3DB m_db;
    bool m_held = true;
};

class StoreWindow : public ::testing::Test {
public:  // the cases of a table act on the fixture
    // Points the XDG directories and HOME at the per-test directory, so the window's files live
    // there, and writes a sys.xml under config/Quelix before any window is made.
    void SetUp() override {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_dir.Path() + "/state").c_str(), 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        fs::create_directories(m_dir.Path() + "/config/Quelix");
        std::ofstream(m_dir.Path() + "/config/Quelix/sys.xml")
            << "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>9</lan_port>"
               "<local_addr>127.0.0.1</local_addr></root>";
        dbfile::SetBusyWait(50);  // a held store is reported at once
    }
    // Closes and destroys the window before the device store is closed, then puts the busy wait
    // back to its default so no later test inherits the short wait.
    void TearDown() override {
        if (m_window) {
            m_window->close();
            m_window.reset();
        }
        dbfile::CloseDeviceStore();
        dbfile::SetBusyWait(dbfile::kDefaultBusyWaitMs);
    }
    std::string Store() const { return dbfile::StorePath(); }
    // Builds the window without FormCreate, so a test can arrange an answer or take the store
    // first; ConfirmExit always returns true, so closing the window in TearDown asks nothing.
    void MakeWindow() {
        m_window = std::make_unique<TOvKtMainForm>(nullptr, "");
        m_window->ConfirmExit = [] { return true; };
    }
    // On failure, the ASSERT_TRUE here returns only from this helper and the calling test goes on;
    // the resize and processEvents let the first show finish before the test acts.
    void OpenWindow() {
        MakeWindow();
        ASSERT_TRUE(m_window->FormCreate());
        m_window->resize(1200, 800);
        m_window->show();
        QApplication::processEvents();
    }
    // Waits for the message box the window shows and answers it; its text.
    QString NextBoxText() {
        // The answer is arranged before pumping; the pump runs events until the box's text arrives
        // or kDialogWait passes, and an empty string means no box appeared in that time.
        QString text;
        AnswerNextBox(QMessageBox::Ok, &text);
        testutil::Pump([&] { return !text.isEmpty(); }, kDialogWait);
        return text;
    }

    // Declared before m_window, so the window is destroyed before the test directory.
    TestDir m_dir;
    std::unique_ptr<TOvKtMainForm> m_window;
};

}  // namespace

// A store file that is no database, or one another program holds locked, is named in
// the start-up message; the client does not go on and the file keeps every byte.
TEST_F(StoreWindow, AnUnreadableOrHeldStoreIsReportedAtStartAndLeftUntouched) {
    enum class Kind { Garbage, Held };
    for (Kind kind : {Kind::Garbage, Kind::Held}) {
        SCOPED_TRACE(kind == Kind::Garbage ? "random bytes" : "held by another program");
        // The data directory is removed at the start of each iteration, so the garbage file of the
        // first kind is gone before the held kind builds a real store.
        fs::remove_all(m_dir.Path() + "/data");
        fs::create_directories(fs::path(Store()).parent_path());
        std::unique_ptr<CStoreHolder> holder;
        if (kind == Kind::Garbage) {
            // Uses 8192 bytes from a fixed seed, so the garbage is the same on every run.
            std::string bytes(8192, '\0');
            std::mt19937 random(11);
            for (char& c : bytes) c = char(random());
            std::ofstream(Store(), std::ios::binary) << bytes;
        } else {
            {
                // The table is made and its row added through a connection that closes at the end
                // of the inner block, before the holder takes the exclusive lock.
                CppSQLite3DB db;
                db.open(Store());
                db.execDML(
                    "CREATE TABLE ov_device (id INTEGER PRIMARY KEY, p2pid CHAR (32));"
                    "INSERT INTO ov_device (p2pid) VALUES ('KEPT-1');");
            }
            holder = std::make_unique<CStoreHolder>(Store());
        }
        // The snapshot is taken with the holder's lock in place; the final comparison comes after
        // Release, so both reads see the same committed content.
        const std::string before = ReadAll(Store());

        MakeWindow();
        QString text;
        // The answer must be arranged before FormCreate, because the start-up message is shown
        // while FormCreate runs; text receives what it said.
        AnswerNextBox(QMessageBox::Ok, &text);
        EXPECT_FALSE(m_window->FormCreate());
        EXPECT_TRUE(text.contains(QString::fromStdString(Store()))) << text.toStdString();
        if (kind == Kind::Held) {
            EXPECT_TRUE(text.contains("in use")) << text.toStdString();
        }
        m_window->show();  // whatever the caller does next, nothing throws
        QApplication::processEvents();
        m_window->close();
        m_window.reset();

        // Release commits the holder's transaction before the file is read again; the holder
        // itself is destroyed when the iteration ends.
        if (holder) holder->Release();
        EXPECT_EQ(ReadAll(Store()), before) << "the user's cameras may be recoverable from it";
    }
}

// A store taken by another program while the window runs: every handler that reads it
// reports the store file and goes on; once the store is free again the same action works.
TEST_F(StoreWindow, AHeldStoreInAHandlerIsReportedAndTheWindowGoesOn) {
    // Each case pairs an action that touches the store with a check of what that action leaves in
    // the store once it succeeds.
    struct Case {
        const char* name;
        std::function<void(StoreWindow&)> act;
        std::function<bool()> done;  // what the action leaves once the store is free
    } cases[] = {
        {"share link",
         [](StoreWindow& t) {
             t.m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "pw", "HELD-LINK", "Gate"),
                                       false);
         },
         [] { return std::unique_ptr<tbDevice>(dbfile::GetDevice("HELD-LINK")) != nullptr; }},
        {"add button",
         [](StoreWindow& t) {
             // The answer for the add dialog must be arranged before btnAdd is clicked; the
             // callback fills every field and confirms with OK.
             AnswerNextDialog([](QDialog* d) {
                 auto* dev = static_cast<TAddDev*>(d);
                 dev->edtID->setText("HELD-ADD");
                 dev->edtDesc->setText("Yard");
                 dev->edtUser->setText("admin");
                 dev->edtPass->setText("pw");
                 dev->btnOk->click();
             });
             t.m_window->btnAdd->click();
         },
         [] { return std::unique_ptr<tbDevice>(dbfile::GetDevice("HELD-ADD")) != nullptr; }},
    };
    // Opens the window once, so both cases run on the same window one after the other.
    OpenWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The holder lives only while the action runs and its message is answered; at the
            // closing brace the lock ends and the retry below can write.
            CStoreHolder holder(Store());
            c.act(*this);
            const QString text = NextBoxText();
            EXPECT_TRUE(text.contains(QString::fromStdString(Store()))) << text.toStdString();
            EXPECT_TRUE(text.contains("in use")) << text.toStdString();
        }
        ASSERT_TRUE(m_window->isVisible());
        EXPECT_FALSE(c.done()) << "nothing was written while the store was held";
        // Repeats the same action with the store free; processEvents lets queued work finish
        // before done() is checked.
        c.act(*this);
        QApplication::processEvents();
        EXPECT_TRUE(c.done());
    }
}

// FormCreate succeeds with the store free, and the store is taken only for the first show, so the
// failing read happens while the window is shown; afterwards the grid must hold 4 panes per page.
TEST_F(StoreWindow, AStoreHeldAtTheFirstShowIsReportedAndTheDefaultGridShown) {
    MakeWindow();
    ASSERT_TRUE(m_window->FormCreate());
    {
        CStoreHolder holder(Store());
        m_window->resize(1200, 800);
        m_window->show();
        const QString text = NextBoxText();
        EXPECT_TRUE(text.contains(QString::fromStdString(Store()))) << text.toStdString();
    }
    EXPECT_EQ(m_window->Panes().PanesPerPage(), 4);
}

namespace {

// Fills the fixed-size char fields through CopyField, each bounded by its own array size, and
// saves the one record; a camera with no group gets group 0.
void StoreCamera(const char* uid, const char* name, const char* user, const char* pass, int group = 0) {
    tbDevice d;
    KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
    KtClient::CopyField(d.desc, sizeof(d.desc), name);
    KtClient::CopyField(d.user, sizeof(d.user), user);
    KtClient::CopyField(d.pass, sizeof(d.pass), pass);
    d.groupId = group;
    dbfile::SaveDevices(&d, 1);
}

}  // namespace

// Adding a UID that is stored already asks first, naming the stored camera; only Yes
// replaces its name and login.
TEST_F(StoreWindow, AddingAStoredUidAsksBeforeItReplacesTheCamera) {
    // The camera is stored after the window opened, so LoadDeviceTree is needed before the tree
    // shows it.
    OpenWindow();
    StoreCamera("QLXA-DUP-1", "Front door", "admin", "old");
    m_window->LoadDeviceTree();
    struct Case {
        QMessageBox::StandardButton answer;
        const char* name;
        const char* pass;
    } cases[] = {{QMessageBox::No, "Front door", "old"}, {QMessageBox::Yes, "Garage", "new"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer == QMessageBox::Yes ? "yes" : "no");
        QString question;
        AnswerNextDialog([&](QDialog* d) {
            auto* dev = static_cast<TAddDev*>(d);
            dev->edtID->setText("QLXA-DUP-1");
            dev->edtDesc->setText("Garage");
            dev->edtUser->setText("admin");
            dev->edtPass->setText("new");
            // The box answer is arranged inside the dialog callback, after the fields are filled
            // and before OK, because the question only comes once OK is clicked.
            AnswerNextBox(c.answer, &question);
            dev->btnOk->click();
        });
        m_window->btnAdd->click();
        EXPECT_TRUE(question.contains("QLXA-DUP-1")) << question.toStdString();
        EXPECT_TRUE(question.contains("Front door")) << question.toStdString();
        std::unique_ptr<tbDevice> stored(dbfile::GetDevice("QLXA-DUP-1"));
        ASSERT_TRUE(stored);
        EXPECT_STREQ(stored->desc, c.name);
        EXPECT_STREQ(stored->pass, c.pass);
        // Checks the tree node's text as well, so a replacement must show in the tree and not only
        // in the store.
        EXPECT_EQ(m_window->FindDeviceNode("QLXA-DUP-1")->text(0), c.name);
    }
    QString unasked;
    // A UID that is not stored, with no name given, must be added without any question.
    AnswerNextDialog([&](QDialog* d) {
        auto* dev = static_cast<TAddDev*>(d);
        dev->edtID->setText("QLXA-NEW-2");
        dev->edtUser->setText("admin");
        dev->edtPass->setText("pw");
        dev->btnOk->click();
    });
    m_window->btnAdd->click();
    EXPECT_TRUE(std::unique_ptr<tbDevice>(dbfile::GetDevice("QLXA-NEW-2"))) << "a new UID is added unasked";
}

// A change the store does not take while another program holds it is reported, and the
// tree goes on showing what is stored.
TEST_F(StoreWindow, AChangeAHeldStoreDoesNotTakeIsReportedAndTheTreeKeepsWhatIsStored) {
    OpenWindow();
    // SaveGroup returns the new group's id, which becomes the camera's groupId and is later
    // compared with the stored record.
    const int yard = dbfile::SaveGroup("Yard", 0);
    dbfile::SaveGroup("House", 0);
    StoreCamera("HELD-CAM", "Gate", "admin", "pw", yard);
    m_window->LoadDeviceTree();
    // The lambdas look the nodes up again on every call instead of keeping pointers, so each check
    // sees the tree as it is at that moment.
    auto camera = [&] { return m_window->FindDeviceNode("HELD-CAM"); };
    auto group = [&](const char* name) {
        const auto found = m_window->Tree()->findItems(name, Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.front();
    };
    // Selects the node, arranges Yes for the delete question, then triggers delete; the held-store
    // message that follows is answered by NextBoxText.
    auto answerYesAndDelete = [&](QTreeWidgetItem* node) {
        m_window->Tree()->setCurrentItem(node);
        AnswerNextBox(QMessageBox::Yes, nullptr);
        m_window->mniDel->trigger();
    };
    struct Case {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"move by drop", [&] { m_window->MoveDeviceTo(camera(), group("House")); }},
        {"delete the camera", [&] { answerYesAndDelete(camera()); }},
        {"delete its group", [&] { answerYesAndDelete(group("Yard")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            CStoreHolder holder(Store());
            c.act();
            const QString text = NextBoxText();
            EXPECT_TRUE(text.contains(QString::fromStdString(Store()))) << text.toStdString();
            EXPECT_TRUE(text.contains("in use")) << text.toStdString();
        }
        // Each case must fail while the store is held, so every case starts from the same state:
        // the camera under Yard in both the tree and the store.
        ASSERT_NE(camera(), nullptr) << "the camera stays in the tree";
        EXPECT_EQ(camera()->parent(), group("Yard"));
        std::unique_ptr<tbDevice> stored(dbfile::GetDevice("HELD-CAM"));
        ASSERT_TRUE(stored) << "and in the store";
        EXPECT_EQ(stored->groupId, yard);
    }
}

// The delete question names the camera, or the group and how many cameras go with it.
TEST_F(StoreWindow, TheDeleteQuestionNamesWhatItDeletes) {
    OpenWindow();
    const int group = dbfile::SaveGroup("Backyard", 0);
    StoreCamera("QLXA-DEL-1", "Shed", "admin", "pw", group);
    // This camera has an empty name, so its delete question must name its UID instead.
    StoreCamera("QLXA-DEL-2", "", "admin", "pw", group);
    StoreCamera("QLXA-DEL-3", "Porch", "admin", "pw");
    m_window->LoadDeviceTree();
    struct Case {
        std::function<QTreeWidgetItem*()> node;
        std::vector<QString> named;
    } cases[] = {
        {[&] { return m_window->FindDeviceNode("QLXA-DEL-3"); }, {"Porch"}},
        {[&] { return m_window->FindDeviceNode("QLXA-DEL-2"); }, {"QLXA-DEL-2"}},
        {[&] { return m_window->FindDeviceNode("QLXA-DEL-1")->parent(); }, {"Backyard", "2"}},
    };
    for (const Case& c : cases) {
        QTreeWidgetItem* node = c.node();
        ASSERT_NE(node, nullptr);
        m_window->Tree()->setCurrentItem(node);
        QString question;
        // Answering No each time deletes nothing, so every later case still finds its node.
        AnswerNextBox(QMessageBox::No, &question);
        m_window->mniDel->trigger();
        for (const QString& part : c.named) EXPECT_TRUE(question.contains(part)) << question.toStdString();
    }
    EXPECT_TRUE(std::unique_ptr<tbDevice>(dbfile::GetDevice("QLXA-DEL-1"))) << "No keeps everything";
}

// Both shipped language files must have at least 7 MainForm messages, with %1 and %2 in messages 4
// and 6 and %1 in message 5; the English message 4 must also contain its expected wording.
TEST(StoreTexts, TheNewQuestionsAreInTheShippedLanguages) {
    for (const char* folder : {"chs/", "en/"}) {
        CFormTexts texts;
        ASSERT_TRUE(texts.Load(std::string(QUELIX_SOURCE_DIR) + "/resources/lang/" + folder + "client.xml",
                               "MainForm", true));
        ASSERT_GE(texts.Msgs().size(), 7u) << folder;
        for (const auto& [index, marks] : std::vector<std::pair<int, std::vector<const char*>>>{
                 {4, {"%1", "%2"}}, {5, {"%1"}}, {6, {"%1", "%2"}}}) {
            for (const char* mark : marks)
                EXPECT_NE(texts.Msg(index).find(mark), std::string::npos) << folder << index;
        }
    }
    CFormTexts en;
    en.Load(std::string(QUELIX_SOURCE_DIR) + "/resources/lang/en/client.xml", "MainForm", true);
    EXPECT_NE(en.Msg(4).find("already in the list"), std::string::npos);
}

// Text an input method commits reaches the login fields only as printable ASCII.
TEST(LoginFields, InputMethodTextIsFilteredLikeKeys) {
    // The dialog is shown so the fields can take focus and receive the input method events.
    TAddDev dialog(nullptr);
    dialog.show();
    for (CAsciiEdit* edit : {dialog.edtUser, dialog.edtPass}) {
        SCOPED_TRACE(edit->objectName().toStdString());
        edit->clear();
        edit->setFocus();
        // The commits go into the same field without clearing it, so the expected text builds up:
        // the first adds nothing, the second keeps "ab" and the third gives "abx1".
        const std::pair<QString, QString> commits[] = {
            {QString::fromUtf8("中文"), ""}, {QString::fromUtf8("a中b"), "ab"}, {"x1", "abx1"}};
        for (const auto& [commit, after] : commits) {
            // A composing event with preedit text comes before each commit, as an input method
            // sends it.
            QInputMethodEvent composing(QString::fromUtf8("zhong"), {});
            QApplication::sendEvent(edit, &composing);
            QInputMethodEvent event;
            event.setCommitString(commit);
            QApplication::sendEvent(edit, &event);
            EXPECT_EQ(edit->text(), after) << commit.toStdString();
        }
    }
}

int main(int argc, char** argv) {
    // With no X server set, Qt's offscreen platform is chosen before QApplication is made.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
