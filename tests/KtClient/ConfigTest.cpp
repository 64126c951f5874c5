// The configuration dialog against the camera program on loopback, under the
// test's X server: settings that round-trip through the camera, the Wi-Fi list
// order, a memory-card format with its progress, the time zone, a password
// change that the next login needs, a firmware upload, and the update check
// against a small HTTP server of the test.
#include <QApplication>
#include <QPointer>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "KtClient/ui/Config.h"
#include "LinkFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ioctrl;

namespace {

// Runs the interface's events until cond holds; false after the limit.
inline bool Pump(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Forwards to the shared pump with a 20-second default. Upload tests pass 60s, and one test
    // passes a condition that is never true, only to run events for a fixed span.
    return testutil::Pump(cond, limit);
}

// Reads the whole file in binary. The firmware test compares it byte for byte, and the Wi-Fi test
// searches the camera's settings.json for the chosen network.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hands the link's replies to the dialog on the interface thread, as the main window does.
class CfgAdapter : public CBOnCfgMsg {
public:
    // Called by Open on the interface thread each time a dialog is made, so replies always go to
    // the newest dialog.
    void Attach(TConfig* dialog) { m_dialog = dialog; }
    // The payload is copied into a vector because the lambda runs later, after this call has
    // returned and the link's buffer is gone.
    void OnCfgMsg(const std::string&, int type, const uint8_t* data, int length) override {
        std::vector<uint8_t> copy(data, data + length);
        // Guarded pointer taken at queue time: if Open or TearDown destroys the dialog before the
        // lambda runs, the lambda sees null and drops the reply.
        QPointer<TConfig> dialog = m_dialog.data();
        // Queued on qApp so the reply is handled in the interface thread's event loop. Replies
        // therefore reach the dialog only while Pump or processEvents runs.
        QMetaObject::invokeMethod(
            qApp,
            [dialog, type, copy] {
                if (dialog) dialog->OnDevMsg(type, copy.data(), int(copy.size()));
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<TConfig> m_dialog;  // written on the interface thread before the sink is set
};

// One HTTP/1.1 answer per connection on 127.0.0.1, with the request line kept.
class CTinyHttp {
public:
    // Binds port 0 on loopback so the kernel picks a free port, then reads it back with
    // getsockname. The serving thread starts last, once m_fd and port are set.
    CTinyHttp() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_fd, 4);
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Serve rechecks m_stop after each 50 ms poll, so join returns quickly. The socket is closed
    // only after the thread has stopped using it.
    ~CTinyHttp() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    // Sets the answer for every later connection. It takes the same lock Serve holds while
    // building a reply, so a reply never mixes an old status with a new body.
    void Answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_status = status;
        m_body = body;
    }
    // Returns a copy, so the test can read it while Serve keeps appending.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }
    // The listening port, set by the constructor before the thread starts.
    uint16_t port = 0;

private:
    // Handles one connection at a time. It reads until the blank line that ends the headers, or
    // until 2 s pass without data, or until the peer closes. It keeps only the request line,
    // writes one reply and closes, so the client sees the end through Content-Length and the
    // closed connection.
    void Serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms poll lets the loop notice m_stop even when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buf[1024];
            // A request split over several reads is joined before the header end is looked for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Keeps the text up to the first CRLF, for example "GET
                // /u/api/v1/updatecheck?devid=… HTTP/1.1". A request with no CRLF is kept whole,
                // because find returns npos.
                m_requests.push_back(request.substr(0, request.find("\r\n")));
                // Built under the lock from the current status and body. Content-Length counts
                // body bytes; for a 500 case with a 41-byte body the reply starts "HTTP/1.1 500 X"
                // and carries "Content-Length: 41".
                reply = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Type: text/javascript\r\n" +
                        "Content-Length: " + std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n" +
                        m_body;
            }
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    // Guards m_status, m_body and m_requests, which are shared between the test thread and Serve.
    std::mutex m_lock;
    int m_status = 200;
    std::string m_body;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// One message the dialog passed to its Message hook, recorded in place of a message box.
struct Shown {
    QMessageBox::Icon icon;
    QString text;
};

// Each test gets a temporary home, a camera program serving from its own directory, and a link
// already logged in as admin with "secret". The dialog is made later, by Open.
class ConfigKtCam : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the link or any dialog looks up configuration or data paths, so sys.xml
        // written by Open lands in the test directory.
        setenv("XDG_CONFIG_HOME", (m_dir.Path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("HOME", m_dir.Path().c_str(), 1);
        fs::create_directories(m_dir.Path() + "/config/Quelix");
        // An identity whose model needs encoding in a URL.
        fs::create_directories(CamDir());
        // The model contains a space, '&', '=' and '/', so the update check must percent-encode
        // it. The update test expects "QX%201%26a%3Db%2Fc".
        std::ofstream(CamDir() + "/settings.json")
            << R"({"device":{"model":"QX 1&a=b/c","version":"20200101000000","vendor":"HNRW"}})";
        m_cam = std::make_unique<camtest::CKtCam>(CamDir());
        ASSERT_TRUE(m_cam->Start());
        // Fast timings must be set before init, which starts the link.
        Net()->setTimings(linktest::FastTimings());
        ASSERT_TRUE(Net()->init(linktest::LoopbackSettings(m_cam->lanPort)));
        Login("secret");
        // The sink is set after the login has finished, and all later configuration replies pass
        // through m_adapter.
        Net()->setCfgSink(&m_adapter);
    }
    // The sink is cleared first so no new replies are queued. The dialog is destroyed next, and
    // processEvents then runs any queued replies against a null pointer before the link shuts
    // down.
    void TearDown() override {
        Net()->setCfgSink(nullptr);
        m_dialog.reset();
        QApplication::processEvents();
        Net()->uninit();
    }
    CTutkNet* Net() { return &m_net; }
    std::string CamDir() const { return m_dir.Path() + "/cam"; }

    // Removing the device first makes a known UID log in again with the new password. The ASSERT
    // only leaves this helper, so callers keep running after a failed login.
    void Login(const std::string& password) {
        Net()->removeDevice(m_cam->uid);
        Net()->addDevice(m_cam->uid, "admin", password);
        ASSERT_TRUE(linktest::WaitFor(
            [&] {
                auto node = Net()->findDevice(m_cam->uid);
                return node && node->online() && node->devInfo().IsValid();
            },
            20s));
    }
    // A fresh dialog, shown as the main window shows it.
    TConfig* Open(const std::string& baseUrl = "") {
        // The old dialog goes first. sys.xml is rewritten before the new dialog is built:
        // Open(base) starts an update check, and Open("") must send no request.
        m_dialog.reset();
        std::ofstream(m_dir.Path() + "/config/Quelix/sys.xml")
            << "<root><update_url>" << baseUrl << "</update_url></root>";
        m_dialog = std::make_unique<TConfig>(nullptr, m_net);
        m_dialog->SetUid(m_cam->uid);
        // Records every message instead of showing a modal box, which would block the pumped event
        // loop.
        m_dialog->Message = [this](QMessageBox::Icon icon, const QString& text) {
            m_shown.push_back({icon, text});
        };
        // The adapter is pointed at the new dialog before show, so replies to requests the dialog
        // sends go to it.
        m_adapter.Attach(m_dialog.get());
        m_dialog->show();
        return m_dialog.get();
    }
    // Activates a page and waits for its reply to lift the busy overlay.
    void Page(QWidget* page) {
        // Switching the page sends that page's request and shows the pnlInfo overlay. The reply
        // hides it again, and the page's name is printed if that never happens.
        m_dialog->pgcConfig->setCurrentWidget(page);
        ASSERT_TRUE(Pump([&] { return !m_dialog->pnlInfo->isVisible(); }))
            << page->objectName().toStdString();
    }
    // Clears earlier messages, clicks, and waits for the next one. On timeout it returns NoIcon
    // with empty text, so callers' comparisons fail without reading past the end of m_shown.
    Shown Click(QPushButton* button) {
        m_shown.clear();
        button->click();
        EXPECT_TRUE(Pump([&] { return !m_shown.empty(); })) << button->objectName().toStdString();
        return m_shown.empty() ? Shown{QMessageBox::NoIcon, QString()} : m_shown.back();
    }

    TestDir m_dir;
    std::unique_ptr<camtest::CKtCam> m_cam;
    CTutkNet m_net;
    CfgAdapter m_adapter;
    std::unique_ptr<TConfig> m_dialog;
    std::vector<Shown> m_shown;
};

// The text the dialog shows with an Information icon after a successful apply, as the round-trip
// test checks.
const QString kDone = QString::fromUtf8("操作成功!");

}  // namespace

TEST_F(ConfigKtCam, OpensOnTheFirmwarePageWithTheCamerasIdentity) {
    TConfig* d = Open();
    EXPECT_EQ(d->pgcConfig->currentWidget(), d->tsFW);
    EXPECT_EQ(d->edtID->text().toStdString(), m_cam->uid);
    EXPECT_EQ(d->edtModel->text(), "QX 1&a=b/c");
    EXPECT_EQ(d->edtVer->text(), "20200101000000");
    EXPECT_EQ(d->edtUser->text(), "admin");
    // Thirty zones, including half-hour ones such as GMT -03:30.
    EXPECT_EQ(d->cbbTimeZone->count(), 30);
    EXPECT_EQ(d->cbbTimeZone->currentText(), "GMT +08:00");
    EXPECT_GE(d->cbbTimeZone->findText("GMT -03:30"), 0) << "a half-hour zone west of UTC";
    // Open() was given no update address, so no check runs and updating stays off.
    EXPECT_FALSE(d->btnUpdate->isEnabled()) << "no update server configured";
    EXPECT_FALSE(d->pnlInfo->isVisible());
}

TEST_F(ConfigKtCam, WifiListIsStrongestFirstAndTheChosenNetworkIsSent) {
    TConfig* d = Open();
    Page(d->tsWifi);
    // The camera program reports three networks. The dialog lists them by signal, 82% then 64%
    // then 47%, and selects the first.
    ASSERT_EQ(d->lvWiFi->topLevelItemCount(), 3);
    const std::vector<std::pair<QString, QString>> rows = {
        {"Quelix-Office", "82%"}, {"Warehouse-5G", "64%"}, {"Quelix-Guest", "47%"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->lvWiFi->topLevelItem(i)->text(0), rows[size_t(i)].first) << i;
        EXPECT_EQ(d->lvWiFi->topLevelItem(i)->text(1), rows[size_t(i)].second) << i;
    }
    EXPECT_EQ(d->lvWiFi->currentItem(), d->lvWiFi->topLevelItem(0));

    // With the first row selected but no password, apply stops with a Critical message and sends
    // nothing.
    const Shown empty = Click(d->btnWifiApply);
    EXPECT_EQ(empty.icon, QMessageBox::Critical);
    EXPECT_EQ(empty.text, QString::fromUtf8("输入不能为空!"));

    d->lvWiFi->setCurrentItem(d->lvWiFi->topLevelItem(1));
    d->edtWifiPass->setText("wpa-pass");
    EXPECT_EQ(Click(d->btnWifiApply).text, kDone);
    // The camera writes the chosen SSID into its settings.json, which shows the second row, not
    // the selected default, was sent.
    EXPECT_NE(ReadAll(CamDir() + "/settings.json").find("\"Warehouse-5G\""), std::string::npos);

    // Opening the page again starts from an empty list.
    d->pgcConfig->setCurrentWidget(d->tsFW);
    // Coming back to the page clears the list and raises the overlay at once. The list fills again
    // only after the camera's new reply.
    d->pgcConfig->setCurrentWidget(d->tsWifi);
    EXPECT_EQ(d->lvWiFi->topLevelItemCount(), 0);
    EXPECT_TRUE(d->pnlInfo->isVisible());
    ASSERT_TRUE(Pump([&] { return !d->pnlInfo->isVisible(); }));
    EXPECT_EQ(d->lvWiFi->topLevelItemCount(), 3);
}

TEST_F(ConfigKtCam, SettingsRoundTripThroughTheCamera) {
    struct Case {
        const char* name;
        // Pointers to members let one table name each page and apply button of any dialog built by
        // Open.
        QWidget* TConfig::*page;
        QPushButton* TConfig::*apply;
        std::function<void(TConfig*)> change;
        std::function<void(TConfig*)> expect;
    };
    const std::vector<Case> cases = {
        {"alarm", &TConfig::tsAlarm, &TConfig::btnAlarmApply,
         [](TConfig* d) {
             d->chkAlarm->setChecked(true);
             // The index read back must equal this one, which shows the level survives the trip
             // through the camera.
             d->cbbAlarmLevel->setCurrentIndex(4);
             d->chkTrigAudioOut->setChecked(true);
             d->chkTrigRec->setChecked(false);
             d->chkTrigPushMsg->setChecked(true);
             d->edtAlarmBeg->setTime(QTime(6, 30));
             d->edtAlarmEnd->setTime(QTime(22, 15));
         },
         [](TConfig* d) {
             EXPECT_TRUE(d->chkAlarm->isChecked());
             EXPECT_EQ(d->cbbAlarmLevel->currentIndex(), 4);
             EXPECT_TRUE(d->chkTrigAudioOut->isChecked());
             EXPECT_FALSE(d->chkTrigRec->isChecked());
             EXPECT_TRUE(d->chkTrigPushMsg->isChecked());
             // The edit's text shows the hour without a leading zero, so 06:30 reads "6:30" and
             // 01:05 reads "1:05".
             EXPECT_EQ(d->edtAlarmBeg->text(), "6:30");
             EXPECT_EQ(d->edtAlarmEnd->text(), "22:15");
         }},
        {"record", &TConfig::tsRecord, &TConfig::btnRecApply,
         [](TConfig* d) {
             d->chkRec->setChecked(true);
             d->edtRecBeg->setTime(QTime(1, 5));
             d->edtRecEnd->setTime(QTime(20, 40));
         },
         [](TConfig* d) {
             EXPECT_TRUE(d->chkRec->isChecked());
             EXPECT_EQ(d->edtRecBeg->text(), "1:05");
             EXPECT_EQ(d->edtRecEnd->text(), "20:40");
         }},
        {"sound", &TConfig::tsSound, &TConfig::btnSoundApply,
         [](TConfig* d) {
             d->chkSoundIn->setChecked(false);
             d->chkSoundOut->setChecked(true);
         },
         [](TConfig* d) {
             EXPECT_FALSE(d->chkSoundIn->isChecked());
             EXPECT_TRUE(d->chkSoundOut->isChecked());
         }},
        {"time zone", &TConfig::tsTime, &TConfig::btnTZApply,
         [](TConfig* d) { d->cbbTimeZone->setCurrentIndex(d->cbbTimeZone->findText("GMT -03:30")); },
         [](TConfig* d) { EXPECT_EQ(d->cbbTimeZone->currentText(), "GMT -03:30"); }},
    };
    // After each apply a new dialog is opened, so the expected values come from the camera's
    // reply, not from widgets the test set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConfig* d = Open();
        Page(d->*c.page);
        c.change(d);
        const Shown shown = Click(d->*c.apply);
        EXPECT_EQ(shown.icon, QMessageBox::Information);
        EXPECT_EQ(shown.text, kDone);
        d = Open();
        Page(d->*c.page);
        c.expect(d);
    }
}

TEST_F(ConfigKtCam, FormatShowsItsProgressAndEndsWithTheCardsState) {
    TConfig* d = Open();
    Page(d->tsTF);
    // The card starts in the normal state, and the total is shown in whole gigabytes.
    EXPECT_EQ(d->edtTFStat->text(), QString::fromUtf8("正常"));
    EXPECT_TRUE(d->edtTFTotal->text().endsWith("G"));
    ASSERT_TRUE(d->btnTFFormat->isEnabled());

    d->btnTFFormat->click();
    const QString formatting = QString::fromUtf8("正在格式化: ");
    // After the click, the status shows a progress prefix and a percentage, the button stays off,
    // the poll timer runs and the total is cleared.
    ASSERT_TRUE(Pump([&] { return d->edtTFStat->text().startsWith(formatting); }));
    EXPECT_TRUE(d->edtTFStat->text().endsWith("%"));
    EXPECT_FALSE(d->btnTFFormat->isEnabled());
    EXPECT_TRUE(d->tmrTF->isActive());
    EXPECT_TRUE(d->edtTFTotal->text().isEmpty());

    // Once the camera reports any state other than formatting, the timer stops, the button returns
    // and no message box is raised.
    ASSERT_TRUE(Pump([&] { return !d->edtTFStat->text().startsWith(formatting); }));
    EXPECT_EQ(d->edtTFStat->text(), QString::fromUtf8("正常"));
    EXPECT_FALSE(d->tmrTF->isActive()) << "the polling ends with the first other state";
    EXPECT_TRUE(d->btnTFFormat->isEnabled());
    EXPECT_TRUE(m_shown.empty());
}

TEST_F(ConfigKtCam, ANewPasswordIsTheOnlyOneTheNextLoginTakes) {
    TConfig* d = Open();
    d->pgcConfig->setCurrentWidget(d->tsPass);
    // This page sends no request, so the overlay never appears.
    EXPECT_FALSE(d->pnlInfo->isVisible()) << "the password page asks nothing";
    EXPECT_EQ(d->edtPass->echoMode(), QLineEdit::Password);
    d->chkShowPass->setChecked(true);
    EXPECT_EQ(d->edtPass->echoMode(), QLineEdit::Normal);
    d->chkShowPass->setChecked(false);
    EXPECT_EQ(d->edtPass->echoMode(), QLineEdit::Password);

    // A password of only spaces counts as blank and is refused with a Warning.
    d->edtPass->setText("   ");
    const Shown blank = Click(d->btnPassApply);
    EXPECT_EQ(blank.icon, QMessageBox::Warning);
    EXPECT_EQ(blank.text, QString::fromUtf8("密码不能为空!"));

    // Surrounding spaces are dropped: the next successful login uses "n3w-Pass".
    d->edtPass->setText(" n3w-Pass ");
    EXPECT_EQ(Click(d->btnPassApply).text, kDone);
    // The dialog is destroyed before re-adding the device, so no reply is queued to it.
    m_dialog.reset();

    Net()->removeDevice(m_cam->uid);
    Net()->addDevice(m_cam->uid, "admin", "secret");
    EXPECT_TRUE(linktest::WaitFor(
        [&] {
            auto node = Net()->findDevice(m_cam->uid);
            // The old password now ends in kStatusLoginRefused instead of coming online.
            return node && node->status() == kStatusLoginRefused;
        },
        20s))
        << "the old password is refused";
    Login("n3w-Pass");
}

TEST_F(ConfigKtCam, AFirmwareFileArrivesByteForByteAndTheDialogCloses) {
    const std::string path = m_dir.Path() + "/fw-upload.bin";
    // 300 KiB plus 17 bytes (307217) of random data. The fixed seed 7 makes the same content on
    // every run.
    std::string content(300 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = char(random());
    std::ofstream(path, std::ios::binary) << content;

    TConfig* d = Open();
    // The upload button is made visible so the click takes effect.
    d->btnFWUpload->setVisible(true);
    bool askedMusic = true;
    // Stands in for the file chooser. The upload passes false here, which tells it apart from a
    // music upload.
    d->ChooseFile = [&](bool music) {
        askedMusic = music;
        return QString::fromStdString(path);
    };
    d->btnFWUpload->click();
    EXPECT_FALSE(askedMusic);
    EXPECT_TRUE(d->pnlInfo->isVisible());
    ASSERT_TRUE(Pump([&] { return d->rzprgrsbrProgress->isVisible(); })) << "the transfer started";
    ASSERT_TRUE(Pump([&] { return !d->isVisible(); }, 60s)) << "the dialog closes at the end";
    const std::string stored = CamDir() + "/uploads/fw-upload.bin";
    // The size is waited for before the content is compared, since the camera may still be writing
    // when the dialog closes.
    ASSERT_TRUE(
        linktest::WaitFor([&] { return fs::exists(stored) && fs::file_size(stored) == content.size(); }));
    EXPECT_TRUE(ReadAll(stored) == content);
    EXPECT_TRUE(m_shown.empty());
}

TEST_F(ConfigKtCam, AnUploadTheCameraRefusesIsReportedAsFailed) {
    // Larger than the camera takes: it refuses at the header and never acknowledges.
    const std::string path = m_dir.Path() + "/too-big.bin";
    std::ofstream(path, std::ios::binary).close();
    // One byte over 64 MiB (67108865 bytes). The resize makes the size without writing the data.
    fs::resize_file(path, (64ull << 20) + 1);  // sparse: nothing is written to disk

    TConfig* d = Open();
    d->btnFWUpload->setVisible(true);
    d->ChooseFile = [&](bool) { return QString::fromStdString(path); };
    d->btnFWUpload->click();
    // The refusal reaches the user as one Critical failure text, with up to 60 s allowed.
    ASSERT_TRUE(Pump([&] { return !m_shown.empty(); }, 60s)) << "the user is told";
    EXPECT_EQ(m_shown.back().icon, QMessageBox::Critical);
    EXPECT_EQ(m_shown.back().text, QString::fromUtf8("操作失败!"));
    EXPECT_TRUE(d->isVisible()) << "the dialog stays for another try";
    EXPECT_FALSE(d->pnlInfo->isVisible());
    EXPECT_FALSE(fs::exists(CamDir() + "/uploads/too-big.bin"));
}

TEST_F(ConfigKtCam, UpdateCheckEnablesUpdateOnlyForANewerVersion) {
    CTinyHttp http;
    const std::string base = "http://127.0.0.1:" + std::to_string(http.port) + "/u";
    // Only a 200 answer with string result "0" and a newer string version enables updating.
    // Numbers instead of strings, a missing result, "1", non-JSON and status 500 all leave it off.
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"newer", 200, R"({"result":"0","ver":"20990101000000"})", true},
        {"older", 200, R"({"result":"0","ver":"20190101000000"})", false},
        {"not JSON", 200, "<html>update</html>", false},
        {"numbers instead of strings", 200, R"({"result":0,"ver":20990101000000})", false},
        {"no result", 200, R"({"ver":"20990101000000"})", false},
        {"refused", 200, R"({"result":"1","ver":"20990101000000"})", false},
        {"server error", 500, R"({"result":"0","ver":"20990101000000"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.Answer(c.status, c.body);
        // Each case gets a fresh dialog, whose opening sends one check to the same server.
        TConfig* d = Open(base);
        ASSERT_TRUE(Pump([&] { return d->UpdateCheckDone(); }));
        EXPECT_EQ(d->btnUpdate->isEnabled(), c.enabled);
    }
    ASSERT_FALSE(http.Requests().empty());
    // The last request line comes from the "server error" case; every case sends the same query.
    const std::string line = http.Requests().back();
    EXPECT_EQ(line.rfind("GET /u/api/v1/updatecheck?devid=", 0), 0u) << line;
    // cloudid carries the camera's UID, curver carries the version from settings.json, and the
    // model is percent-encoded.
    for (const std::string& part : {"&cloudid=" + m_cam->uid, std::string("&curver=20200101000000"),
                                    std::string("&model=QX%201%26a%3Db%2Fc&odm=")})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;

    const size_t asked = http.Requests().size();
    // An empty update address makes no request, so the server's count stays the same.
    Open("");
    EXPECT_EQ(http.Requests().size(), asked) << "no base address, no request";
}

// An update server that takes the connection and never answers: the dialog is
// up and working meanwhile, and a dialog closed before the answer is not touched.
TEST_F(ConfigKtCam, AnUpdateServerThatHoldsTheAnswerDoesNotHoldTheDialog) {
    // Listens but never accepts. The connection completes in the backlog, and no answer ever
    // comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    TConfig* d = Open("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/u");
    // Right after Open the check is still pending, so the dialog did not wait for it.
    EXPECT_FALSE(d->UpdateCheckDone()) << "the check runs beside the dialog, not before it";
    EXPECT_TRUE(d->isVisible());
    Page(d->tsTime);
    EXPECT_FALSE(d->btnUpdate->isEnabled());
    m_dialog.reset();                // closed while the server still holds the answer
    // The condition is never true; this only runs events for 6 s so the pending check can end
    // after the dialog is gone.
    Pump([] { return false; }, 6s);  // the answer (a time-out) comes back to no dialog
    ::close(silent);
}

TEST_F(ConfigKtCam, UpdateAndRebootCloseTheDialog) {
    TConfig* d = Open();
    // Enabled by hand because no update check ran.
    d->btnUpdate->setEnabled(true);
    EXPECT_EQ(Click(d->btnUpdate).text, kDone);
    EXPECT_TRUE(Pump([&] { return !d->isVisible(); }));
    d = Open();
    d->btnReboot->click();
    // Checked right after the click, with no events pumped.
    EXPECT_FALSE(d->isVisible()) << "at once, without waiting for the camera";
}

// Replies fed straight to the dialog, for values the camera does not produce by itself.
TEST(ConfigReplies, RepliesShowAsTheFormDefines) {
    // The link is never initialised; replies are fed straight to OnDevMsg.
    CTutkNet net;
    TConfig d(nullptr, net);
    d.show();
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> payload;
        std::function<void()> expect;
    };
    const std::vector<Case> cases = {
        {"capacity in whole GB", IOCTRL_TF_STATUS_RESP, STfStatus{1, 30436, 2047, 0}.Encode(),
         [&] {
             EXPECT_EQ(d.edtTFTotal->text(), "29G");
             EXPECT_EQ(d.edtTFFree->text(), "1G");
             EXPECT_TRUE(d.btnTFFormat->isEnabled());
         }},
        {"no card", IOCTRL_TF_STATUS_RESP, STfStatus{0, 0, 0, 0}.Encode(),
         [&] {
             EXPECT_EQ(d.edtTFStat->text(), QString::fromUtf8("卡不存在"));
             EXPECT_FALSE(d.btnTFFormat->isEnabled());
         }},
        {"formatting", IOCTRL_TF_STATUS_RESP, STfStatus{5, 30436, 0, 40}.Encode(),
         [&] {
             EXPECT_EQ(d.edtTFStat->text(), QString::fromUtf8("正在格式化: 40%"));
             EXPECT_TRUE(d.tmrTF->isActive());
         }},
        {"alarm ending at hour 24", IOCTRL_ALARM_GET_RESP, SAlarm{1, 3, 0, 0, 0, 7, 5, 24, 0}.Encode(),
         [&] {
             EXPECT_EQ(d.edtAlarmBeg->text(), "7:05");
             EXPECT_EQ(d.edtAlarmEnd->text(), "23:59");
             EXPECT_EQ(d.cbbAlarmLevel->currentIndex(), 3);
         }},
        {"alarm ending within the day", IOCTRL_ALARM_GET_RESP, SAlarm{1, 2, 0, 0, 0, 0, 0, 18, 45}.Encode(),
         [&] { EXPECT_EQ(d.edtAlarmEnd->text(), "18:45"); }},
        {"record ending at hour 24", IOCTRL_RECORD_GET_RESP, SRecordSchedule{0, 4, 0, 30, 24, 0}.Encode(),
         [&] {
             EXPECT_EQ(d.edtRecBeg->text(), "0:30");
             EXPECT_EQ(d.edtRecEnd->text(), "23:59");
         }},
        {"unknown time zone", IOCTRL_TIMEZONE_GET_RESP, STimeZone{330}.Encode(),
         [&] { EXPECT_EQ(d.cbbTimeZone->currentIndex(), -1); }},
        {"empty Wi-Fi list", IOCTRL_WIFI_LIST_RESP, SWifiList{}.Encode(),
         [&] { EXPECT_EQ(d.lvWiFi->topLevelItemCount(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.OnDevMsg(int(c.type), c.payload.data(), int(c.payload.size()));
        c.expect();
    }
    // The last case left the Wi-Fi list empty. Apply with a password but no network gives the
    // choose-a-network message, not the blank-input one.
    std::vector<QString> shown;
    d.Message = [&](QMessageBox::Icon, const QString& text) { shown.push_back(text); };
    d.edtWifiPass->setText("x");
    d.btnWifiApply->click();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], QString::fromUtf8("请选择一个SSID!")) << "no network to choose";
}

int main(int argc, char** argv) {
    // Without an X display, Qt draws offscreen so the tests still run.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
