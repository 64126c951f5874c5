// The LAN search and media download dialogs against cameras on loopback: the
// camera program (ktcam) for the search and for recordings, and a camera made
// of the SDK's device side for a camera that lists hostile file names.
#include <QApplication>
#include <QPointer>

#include <filesystem>
#include <fstream>
#include <set>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/LanSearch.h"
#include "KtClient/ui/MediaDownload.h"
#include "LinkFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;
using namespace linktest;

namespace {

// Runs the interface's events until cond holds; false after the limit.
inline bool Pump(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // The 30 second default covers searches and listings; DownloadChecked passes 90s because a run
    // moves several files.
    return testutil::Pump(cond, limit);
}

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty string, so a
// missing download fails the comparison instead of throwing.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a card file under cam/recordings can be written before the
// camera starts; binary mode keeps every byte of Pattern output unchanged.
void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Byte i is (13·i + 101·seed + i/5120) mod 256. The 13·i part repeats every 256 bytes and so every
// 5120 bytes; the i/5120 term shifts each 5120-byte block by one, so a block that arrives twice or
// out of order changes the bytes. For seed 1: i=0 gives 101, i=1 gives 114, i=5120 gives
// (66560+101+1) mod 256 = 102.
std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + size_t(seed) * 101 + i / 5120) & 0xFF);
    return s;
}

// Hands the link's replies to the dialog on the interface thread, as the main window does.
class DialogRouter : public CBOnCfgMsg {
public:
    // Keeps a plain pointer it does not own; the fixture detaches the router from the link before
    // the dialog is destroyed.
    explicit DialogRouter(TMediaDownload* dialog) : m_dialog(dialog) {}
    // Copies the reply into the lambda, so the queued call keeps its own bytes after this returns.
    // OnDevMsg is queued with the dialog as context: it runs only when events are processed, which
    // in these tests means inside Pump, and Qt drops it if the dialog is already gone.
    void OnCfgMsg(const std::string&, int type, const uint8_t* data, int length) override {
        std::vector<uint8_t> bytes(data, data + length);
        QMetaObject::invokeMethod(
            m_dialog, [d = m_dialog, type, bytes] { d->OnDevMsg(type, bytes.data(), int(bytes.size())); },
            Qt::QueuedConnection);
    }

private:
    TMediaDownload* m_dialog;
};

// What the media download dialog asked of the user and the desktop.
struct Prompts {
    // Replaces every user-facing hook with a recorder: the folder choice always answers the given
    // folder, and messages and opened folders are appended in call order. The lambdas capture
    // this, so the Prompts object must stay where it is while the dialog can call them; resetting
    // it by assignment keeps the address.
    void Attach(TMediaDownload& d, const std::string& folder) {
        d.ChooseFolder = [folder](const QString&) { return QString::fromStdString(folder); };
        d.ShowError = [this](const QString& text) { errors.push_back(text.toStdString()); };
        d.ShowInfo = [this](const QString& text) { infos.push_back(text.toStdString()); };
        // The answer is read when the question is asked, so a test sets stopAnswer just before
        // closing.
        d.AskStop = [this](const QString& text) {
            questions.push_back(text.toStdString());
            return stopAnswer;
        };
        d.OpenFolder = [this](const QString& f) { opened.push_back(f.toStdString()); };
    }
    std::vector<std::string> errors, infos, questions, opened;
    bool stopAnswer = false;
};

class Dialogs : public ::testing::Test {
protected:
    // Points the data, config and home folders into the test directory before the device store is
    // opened, so the store is created there; the hostile-name test skips data and config for this
    // reason.
    void SetUp() override {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        ASSERT_TRUE(dbfile::OpenDeviceStore());
    }
    // The link stops routing replies first, because the router holds a raw pointer to the dialog;
    // the link is then shut down before the dialog is destroyed, and the store is closed last.
    void TearDown() override {
        m_net.setCfgSink(nullptr);
        m_net.uninit();
        m_download.reset();
        dbfile::CloseDeviceStore();
    }
    // The camera program is given <test dir>/cam, where the tests lay out cam/recordings; extra
    // passes options such as --count 2.
    void StartKtCam(std::vector<std::string> extra = {}) {
        m_cam = std::make_unique<camtest::CKtCam>(m_dir.Path() + "/cam", std::move(extra));
        ASSERT_TRUE(m_cam->Start());
    }
    // The link logged in to one camera, its replies routed to a download dialog for it.
    void OpenDownload(const std::string& uid, uint16_t lanPort, const std::string& password) {
        // The dialog is made only once the camera shows online, and the prompts are attached
        // before show, so every prompt from the dialog's first request on is recorded.
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(lanPort)));
        m_net.addDevice(uid, "admin", password);
        ASSERT_TRUE(WaitFor([&] {
            auto node = m_net.findDevice(uid);
            return node && node->online();
        }));
        m_download = std::make_unique<TMediaDownload>(nullptr, uid, m_net);
        m_router = std::make_unique<DialogRouter>(m_download.get());
        m_net.setCfgSink(m_router.get());
        m_prompts.Attach(*m_download, Folder());
        m_download->show();
    }
    std::string Folder() const { return m_dir.Path() + "/down"; }
    // The search goes to loopback's broadcast address and the running camera's search port; the
    // 1500 ms window and 500 ms silence keep each search short.
    tagLanSearchSettings SearchSettings() const {
        tagLanSearchSettings s;
        s.broadcast = "127.255.255.255";
        s.localPort = 0;
        s.cameraPort = m_cam->searchPort;
        s.windowMs = 1500;
        s.silenceMs = 500;
        return s;
    }
    // Saves a device record holding only the uid, which is what makes the search show that camera
    // as already added.
    static void Store(const std::string& uid) {
        tbDevice d;
        KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
        dbfile::SaveDevices(&d, 1);
    }
    // Ticks the box in column 0 of every listed row.
    static void Check(QTreeWidget* list) {
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            list->topLevelItem(i)->setCheckState(0, Qt::Checked);
    }
    // Clicks download and waits for the run to end; the "%d/%d" texts seen on the way.
    std::vector<std::string> DownloadChecked() {
        // A sample of the label is kept only when it differs from the last one kept, so "1/3" seen
        // across many pumps is recorded once. The run counts as over at the first info or error
        // prompt; on a 90 s timeout the test fails but the counts seen so far are still returned.
        std::vector<std::string> counts;
        m_download->btnDownload->click();
        EXPECT_TRUE(Pump(
            [&] {
                const std::string text = m_download->lblFile->text().toStdString();
                if (!text.empty() && (counts.empty() || counts.back() != text)) counts.push_back(text);
                return !m_prompts.infos.empty() || !m_prompts.errors.empty();
            },
            90s));
        return counts;
    }

    // Members are destroyed in reverse order, so the camera program stops before the test
    // directory goes.
    TestDir m_dir;
    std::unique_ptr<camtest::CKtCam> m_cam;
    CTutkNet m_net;
    std::unique_ptr<TMediaDownload> m_download;
    std::unique_ptr<DialogRouter> m_router;
    Prompts m_prompts;
};

// A camera that lists the file names it is given on one day and serves the
// same bytes under any requested name; with stall it announces more than it
// sends and holds the transfer open until released.
class CListingCamera {
public:
    // lanPort is declared before m_camera, so it is set first and the fake camera is built on that
    // port; the message handler is installed before Start, so no request arrives unhandled.
    CListingCamera(std::vector<std::string> names, std::string bytes, bool stall)
        : lanPort(FreeUdpPort()),
          m_camera("CAM-H", "pw", lanPort),
          m_names(std::move(names)),
          m_bytes(std::move(bytes)),
          m_stall(stall) {
        m_camera.onMessage = [this](int client, uint32_t type, const std::vector<uint8_t>& data) {
            OnMessage(client, type, data);
        };
    }
    // Release comes first so a stalled Serve stops waiting; the camera is stopped before joining,
    // because m_serving only stops growing once no more messages arrive.
    ~CListingCamera() {
        m_release = true;
        m_camera.Stop();
        for (auto& t : m_serving) t.join();
    }
    bool Start() { return m_camera.Start() == 0; }
    const uint16_t lanPort;

private:
    // Answers only three requests: one date, the given names verbatim as that day's files, and a
    // download; other types are ignored. For a download the serving thread is started before the
    // reply is sent.
    void OnMessage(int client, uint32_t type, const std::vector<uint8_t>& data) {
        auto& device = m_camera.Device();
        auto reply = [&](uint32_t t, const std::vector<uint8_t>& p) {
            device.SendIOCtrl(client, t, p.data(), p.size());
        };
        if (type == ioctrl::IOCTRL_RECORD_DATE_REQ) {
            reply(ioctrl::IOCTRL_RECORD_DATE_RESP, ioctrl::SDateList{1, {{2025, 6, 1}}}.Encode());
        } else if (type == ioctrl::IOCTRL_RECORD_FILE_REQ) {
            reply(ioctrl::IOCTRL_RECORD_FILE_RESP, ioctrl::SFileList{1, m_names}.Encode());
        } else if (type == ioctrl::IOCTRL_DOWNLOAD_REQ) {
            const std::string name = ioctrl::SDownloadRequest::Decode(data.data(), data.size()).fileName;
            m_serving.emplace_back([this, client, name] { Serve(client, name); });
            reply(ioctrl::IOCTRL_DOWNLOAD_RESP, ioctrl::STransferReply{0, 2}.Encode());
        }
    }
    // Sends a file head announcing a size, then the bytes, in writes of at most 1280 bytes of head
    // and data together. With stall the announced size is 1 MiB larger than what is sent: for
    // 3·5120 bytes, 15360 are sent and 1063936 announced, so the client never sees the end and the
    // transfer stays open.
    void Serve(int client, const std::string& name) {
        auto& device = m_camera.Device();
        const int rdt = device.RdtCreate(client, 2, 5000);
        if (rdt < 0) return;
        const uint64_t announced = m_bytes.size() + (m_stall ? 1u << 20 : 0u);
        const auto head = ioctrl::tagFileHead{name, announced, 0}.Encode();
        const std::string all = std::string(head.begin(), head.end()) + m_bytes;
        for (size_t at = 0; at < all.size();) {
            const int n = device.RdtWrite(rdt, all.data() + at, std::min<size_t>(1280, all.size() - at));
            // Only this result is retried, after 2 ms, without moving on; any other negative
            // result ends the sending.
            if (n == -10017) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (n < 0) break;
            at += size_t(n);
        }
        device.RdtFlush(rdt);
        // A stalled transfer waits for the destructor's release, at most 60 s; a normal one reads
        // until the 152-byte buffer is full or a read returns nothing or fails, with 5000 as each
        // read's limit, before the channel is destroyed.
        if (m_stall) WaitFor([this] { return m_release.load(); }, 60s);
        char ack[152];
        for (size_t got = 0; !m_stall && got < sizeof(ack);) {
            const int n = device.RdtRead(rdt, ack + got, sizeof(ack) - got, 5000);
            if (n <= 0) break;
            got += size_t(n);
        }
        device.RdtDestroy(rdt);
    }

    FakeCamera m_camera;
    std::vector<std::string> m_names;
    std::string m_bytes;
    bool m_stall;
    std::atomic<bool> m_release{false};
    std::vector<std::thread> m_serving;  // written on the camera's thread, joined after it stopped
};

// Finds the first row whose column 1 holds the uid; null when no row does.
QTreeWidgetItem* RowOf(QTreeWidget* list, const std::string& uid) {
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(1).toStdString() == uid) return list->topLevelItem(i);
    return nullptr;
}

}  // namespace

TEST_F(Dialogs, LanSearchListsEachCameraOnceAndMarksTheStoredOneWhichSelectAllLeavesOut) {
    StartKtCam({"--count", "2"});
    // The test expects the second camera to answer as KTCAMTEST0002, and stores that uid so it
    // counts as added.
    const std::string fresh = m_cam->uid, stored = "KTCAMTEST0002";
    Store(stored);
    // Two searches from the same address: each camera answers both, and is listed once.
    TLanSearch dialog(nullptr, SearchSettings(), {"127.0.0.1", "127.0.0.1"});
    dialog.show();
    // The search counts as over once Searching is false and a row is listed; Panel1 is expected
    // hidden then.
    ASSERT_TRUE(Pump([&] { return !dialog.Searching() && dialog.lvDev->topLevelItemCount() > 0; }));
    EXPECT_TRUE(dialog.Panel1->isHidden());
    ASSERT_EQ(dialog.lvDev->topLevelItemCount(), 2);
    QTreeWidgetItem* freshRow = RowOf(dialog.lvDev, fresh);
    QTreeWidgetItem* storedRow = RowOf(dialog.lvDev, stored);
    ASSERT_TRUE(freshRow && storedRow);
    EXPECT_EQ(freshRow->text(2).toStdString(), "127.0.0.1");
    EXPECT_EQ(freshRow->checkState(0), Qt::Checked);
    // A stored camera is marked by the suffix after its address and starts unchecked.
    EXPECT_EQ(storedRow->text(2).toStdString(), "127.0.0.1(已添加)");
    EXPECT_EQ(storedRow->checkState(0), Qt::Unchecked);

    // Select none clears the fresh row; Select all checks it again but leaves the stored row
    // unchecked.
    dialog.btnNoSel->click();
    EXPECT_EQ(freshRow->checkState(0), Qt::Unchecked);
    dialog.btnSelAll->click();
    EXPECT_EQ(freshRow->checkState(0), Qt::Checked);
    EXPECT_EQ(storedRow->checkState(0), Qt::Unchecked);

    // A refresh searches again and lists the same cameras anew.
    dialog.btnRefresh->click();
    // Counted straight after the click, with no events run in between.
    EXPECT_EQ(dialog.lvDev->topLevelItemCount(), 2);
}

TEST_F(Dialogs, LanSearchOkWarnsUntilALoginAndANewCameraAreGivenThenReturnsThem) {
    StartKtCam({"--count", "2"});
    Store("KTCAMTEST0002");
    TLanSearch dialog(nullptr, SearchSettings(), {"127.0.0.1"});
    std::vector<std::string> warnings;
    dialog.Warn = [&](const QString& text) { warnings.push_back(text.toStdString()); };
    dialog.show();
    ASSERT_TRUE(Pump([&] { return !dialog.Searching() && dialog.lvDev->topLevelItemCount() == 2; }));

    struct Case {
        const char* user;
        const char* pass;
        bool checkNew;
        const char* warning;
    };
    // Each case fails one check: a password of only spaces is rejected like an empty user, so
    // values are trimmed before the check; in the third only the stored row is checked, which does
    // not count as choosing a camera.
    const Case cases[] = {
        {"admin", "  ", true, "输入不能为空"},
        {"", "pw", true, "输入不能为空"},
        {"admin", "pw", false, "请选择一个摄像机"},  // only the stored camera could be checked
    };
    for (const Case& c : cases) {
        dialog.edtUser->setText(c.user);
        dialog.edtPass->setText(c.pass);
        dialog.btnNoSel->click();
        if (c.checkNew) dialog.btnSelAll->click();
        // Ticked by hand each time, since Select all leaves it unchecked.
        RowOf(dialog.lvDev, "KTCAMTEST0002")->setCheckState(0, Qt::Checked);
        warnings.clear();
        dialog.btnOk->click();
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.user << "/" << c.pass;
        // A warning keeps the dialog open.
        EXPECT_TRUE(dialog.isVisible());
    }

    // The spaces around user and password are trimmed away in User and Password, and
    // CheckedNewUids lists only the fresh camera.
    dialog.edtUser->setText(" admin ");
    dialog.edtPass->setText(" pw ");
    dialog.btnSelAll->click();
    warnings.clear();
    dialog.btnOk->click();
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.CheckedNewUids(), std::vector<std::string>{m_cam->uid});
    EXPECT_EQ(dialog.User(), "admin");
    EXPECT_EQ(dialog.Password(), "pw");
}

TEST_F(Dialogs, MediaDownloadListsDaysNewestFirstAndFetchesTheCheckedFilesOfAWindowByteForByte) {
    // The camera's memory card: three days, four recordings on the newest one.
    const fs::path card = m_dir.Path() + "/cam/recordings";
    const std::vector<std::string> day = {"20250601_075900.h264", "20250601_080000.h264",
                                          "20250601_093000.h264", "20250601_120000.h264"};
    std::map<std::string, std::string> files;
    // Sizes are 20480, 20813, 21146 and 21479 bytes, each with its own seed, so no two recordings
    // match.
    for (size_t i = 0; i < day.size(); ++i) files[day[i]] = Pattern(4 * 5120 + 333 * i, int(i));
    // Two older days with one-byte files, there only to be listed as dates.
    files["20250531_100000.h264"] = "x";
    files["20241225_100000.h264"] = "y";
    for (auto& [name, bytes] : files) Write(card / name, bytes);
    StartKtCam();
    OpenDownload(m_cam->uid, m_cam->lanPort, "secret");
    TMediaDownload& d = *m_download;

    ASSERT_TRUE(Pump([&] { return d.cbbDate->count() > 0 && !d.Busy(); }));
    std::vector<int> days;
    for (int i = 0; i < d.cbbDate->count(); ++i) days.push_back(d.cbbDate->itemData(i).toInt());
    // Dates come as yyyymmdd numbers in the item data, newest first, with the newest selected.
    EXPECT_EQ(days, (std::vector<int>{20250601, 20250531, 20241225}));
    EXPECT_EQ(d.cbbDate->currentIndex(), 0);
    EXPECT_TRUE(d.btnSearch->isEnabled());

    // With the start at 08:00, 07:59:00 falls out and 08:00:00 is kept, so the start of the window
    // is inclusive; the end left as the dialog set it still takes 12:00:00.
    d.edtBeg->setTime(QTime(8, 0));
    d.btnSearch->click();
    ASSERT_TRUE(Pump([&] { return !d.Busy(); }));
    std::vector<std::string> listed;
    for (int i = 0; i < d.lvFile->topLevelItemCount(); ++i)
        listed.push_back(d.lvFile->topLevelItem(i)->text(1).toStdString());
    EXPECT_EQ(listed, (std::vector<std::string>{day[1], day[2], day[3]})) << "07:59 lies before the window";

    Check(d.lvFile);
    // One label per file, in list order, counted out of the three checked.
    EXPECT_EQ(DownloadChecked(), (std::vector<std::string>{"1/3", "2/3", "3/3"}));
    EXPECT_TRUE(m_prompts.errors.empty());
    EXPECT_EQ(m_prompts.infos, std::vector<std::string>{"下载完成!"});
    // The folder is opened once, with a trailing slash.
    EXPECT_EQ(m_prompts.opened, std::vector<std::string>{Folder() + "/"});
    for (size_t i = 1; i < day.size(); ++i) EXPECT_EQ(Read(Folder() + "/" + day[i]), files[day[i]]) << day[i];
    // The recording outside the window was never fetched.
    EXPECT_FALSE(fs::exists(Folder() + "/" + day[0]));
}

TEST_F(Dialogs, MediaDownloadAsksBeforeStoppingATransferButACameraGoingOfflineClosesIt) {
    // One 15360-byte file announced 1 MiB larger, so the transfer never completes.
    CListingCamera camera({"20250601_080000.h264"}, Pattern(3 * 5120, 1), true);
    ASSERT_TRUE(camera.Start());
    OpenDownload("CAM-H", camera.lanPort, "pw");
    TMediaDownload& d = *m_download;
    ASSERT_TRUE(Pump([&] { return d.cbbDate->count() == 1 && !d.Busy(); }));
    d.btnSearch->click();
    ASSERT_TRUE(Pump([&] { return !d.Busy() && d.lvFile->topLevelItemCount() == 1; }));
    Check(d.lvFile);
    d.btnDownload->click();
    // 1/1 on the label means the only file is being transferred.
    ASSERT_TRUE(Pump([&] { return d.lblFile->text() == "1/1"; }));

    m_prompts.stopAnswer = false;
    d.close();
    EXPECT_EQ(m_prompts.questions, std::vector<std::string>{"正在下载, 确认终止吗?"});
    EXPECT_TRUE(d.isVisible()) << "No keeps the transfer running";

    // Going offline closes the dialog without AskStop; the local camera is destroyed at the end of
    // the body, before TearDown, which releases its stalled thread.
    d.OnDeviceState(false);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(m_prompts.questions.size(), 1u) << "a camera that is gone closes the dialog unasked";
}

TEST_F(Dialogs, MediaDownloadKeepsHostileCameraFileNamesInsideTheChosenFolder) {
    // From Folder() = <dir>/down, ../../escape.h264 resolves to exactly this path, one level above
    // the test directory.
    const fs::path outside = fs::path(m_dir.Path()).parent_path() / "escape.h264";
    ASSERT_FALSE(fs::exists(outside));
    // Relative climbs out of the folder and an absolute name into the test's own directory.
    const std::vector<std::string> hostile = {"../x.h264", "../../escape.h264", m_dir.Path() + "/abs.h264",
                                              "a/../../z.h264"};
    // 10249 bytes served under every requested name.
    const std::string bytes = Pattern(2 * 5120 + 9, 7);
    CListingCamera camera(hostile, bytes, false);
    ASSERT_TRUE(camera.Start());
    OpenDownload("CAM-H", camera.lanPort, "pw");
    TMediaDownload& d = *m_download;
    ASSERT_TRUE(Pump([&] { return d.cbbDate->count() == 1 && !d.Busy(); }));
    d.btnSearch->click();
    // All four names must be listed as given before any download.
    ASSERT_TRUE(Pump([&] { return !d.Busy() && d.lvFile->topLevelItemCount() == int(hostile.size()); }));
    Check(d.lvFile);
    DownloadChecked();
    EXPECT_TRUE(m_prompts.errors.empty());
    EXPECT_EQ(m_prompts.infos, std::vector<std::string>{"下载完成!"});

    EXPECT_FALSE(fs::exists(outside));
    // Every regular file under the test directory apart from the device store must sit directly in
    // the chosen folder and hold the served bytes; several hostile names may reduce to the same
    // file, so only at least one is required.
    size_t inside = 0;
    for (const auto& e : fs::recursive_directory_iterator(m_dir.Path())) {
        if (!e.is_regular_file()) continue;
        const std::string top = fs::relative(e.path(), m_dir.Path()).begin()->string();
        if (top == "data" || top == "config") continue;  // the device store
        EXPECT_EQ(e.path().parent_path(), fs::path(Folder())) << "written outside the folder: " << e.path();
        EXPECT_EQ(Read(e.path()), bytes);
        ++inside;
    }
    EXPECT_GE(inside, 1u);
}

// A file that cannot be written where the user asked is named as failed; the
// completion message is only for a run where every file arrived.
TEST_F(Dialogs, MediaDownloadNamesTheFilesThatFailedInsteadOfSayingDone) {
    // Two recordings, at 08:00 and 09:00, so a window from 00:00 lists both.
    const fs::path card = m_dir.Path() + "/cam/recordings";
    const std::string good = "20250601_080000.h264", blocked = "20250601_090000.h264";
    Write(card / good, Pattern(2 * 5120 + 5, 1));
    Write(card / blocked, Pattern(5120 + 9, 2));
    StartKtCam();
    OpenDownload(m_cam->uid, m_cam->lanPort, "secret");
    TMediaDownload& d = *m_download;
    ASSERT_TRUE(Pump([&] { return d.cbbDate->count() > 0 && !d.Busy(); }));

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> failed;
        bool folderOpened;
    } cases[] = {
        {"a folder of the file's name is in the way",
         [&] { fs::create_directories(Folder() + "/" + blocked); },
         {blocked},
         true},
        {"the chosen folder is a file",
         [&] {
             fs::remove_all(Folder());
             Write(Folder(), "not a folder");
         },
         {good, blocked},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh recorders per case; assignment keeps the address the hooks captured, and Attach
        // installs them again.
        m_prompts = Prompts();
        m_prompts.Attach(d, Folder());
        c.prepare();
        d.edtBeg->setTime(QTime(0, 0));
        d.btnSearch->click();
        ASSERT_TRUE(Pump([&] { return !d.Busy() && d.lvFile->topLevelItemCount() == 2; }));
        Check(d.lvFile);
        DownloadChecked();
        EXPECT_TRUE(m_prompts.infos.empty()) << "no 下载完成! for a run with a failed file";
        // Exactly one error, naming each failed file and no file that arrived.
        ASSERT_EQ(m_prompts.errors.size(), 1u);
        for (const std::string& name : {good, blocked}) {
            const bool failed = std::find(c.failed.begin(), c.failed.end(), name) != c.failed.end();
            EXPECT_EQ(m_prompts.errors[0].find(name) != std::string::npos, failed)
                << name << ": " << m_prompts.errors[0];
        }
        EXPECT_EQ(m_prompts.opened.empty(), !c.folderOpened);
    }
}

int main(int argc, char** argv) {
    // Without an X server (listing the tests, say) the windows are made off screen.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The application must exist before any widget and live through all tests; InitGoogleTest is
    // then given the same arguments.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
