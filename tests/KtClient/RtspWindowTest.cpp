// An RTSP camera in the main window, under the test's X server: added through
// the add-camera dialog by its address (credentials written into it), listed
// by the camera's host, stored without the password in the address, playing
// moving pictures in a pane; when the camera goes away the pane says it is
// being reached again, and it plays again when the camera returns.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "KtClient/link/Onvif.h"
#include "KtClient/link/RtspCamera.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/DeviceDialogs.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/LanSearch.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"
#include "common/RtspServer.h"

// The pane's pixels (Xlib) last: its macros clash with Qt's headers.
#include "PanePixels.h"

using namespace std::chrono_literals;

namespace {

class RtspWindow : public CMainWindowTest {
protected:
    int Image(const std::string& uid) {
        QTreeWidgetItem* node = m_window->FindDeviceNode(uid);
        return node ? node->data(0, Qt::UserRole + 2).toInt() : -1;
    }
    TDisWindow* Pane(int i) { return m_window->Panes().GetPane(i); }
};

TEST_F(RtspWindow, AnRtspCameraAddedByItsAddressPlaysAndComesBackAfterTheCameraDoes) {
    testutil::CRtspServer camera(m_dir.Path(), "viewer", "s3cret");
    ASSERT_TRUE(camera.Made());
    ASSERT_TRUE(camera.Start()) << camera.Log();
    tagLinkTimings timings = linktest::FastTimings();
    timings.retryMs = 2000;
    m_net.setTimings(timings);
    OpenWindow("<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
               std::to_string(testutil::FreeUdpPort()) +
               "</lan_port><local_addr>127.0.0.1</local_addr></root>");

    const std::string withLogin = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(camera.Port()) + "/live";
    QTimer::singleShot(0, [&] {
        TAddDev* dialog = nullptr;
        testutil::Pump(
            [&] { return (dialog = dynamic_cast<TAddDev*>(QApplication::activeModalWidget())) != nullptr; },
            10s);
        if (!dialog) return;
        dialog->edtID->setText(QString::fromStdString(withLogin));
        dialog->edtUser->clear();
        dialog->edtPass->clear();
        dialog->btnOk->click();
        if (dialog->isVisible()) dialog->reject();
    });
    m_window->mniAdd->trigger();

    const std::string uid = KtClient::RtspCameraId(camera.Address());
    QTreeWidgetItem* node = m_window->FindDeviceNode(uid);
    ASSERT_NE(node, nullptr) << "listed under the address's identity";
    EXPECT_EQ(node->text(0).toStdString(), "127.0.0.1") << "named by the camera's host";
    dbfile::tagCameraSource source;
    ASSERT_TRUE(dbfile::GetCameraSource(uid.c_str(), source));
    EXPECT_EQ(source.main, camera.Address()) << "the stored address holds no password";
    std::unique_ptr<tbDevice> stored(dbfile::GetDevice(uid.c_str()));
    ASSERT_TRUE(stored);
    EXPECT_STREQ(stored->user, "viewer");
    EXPECT_STREQ(stored->pass, "s3cret");
    ASSERT_TRUE(testutil::Pump([&] { return Image(uid) == 2; }, 20s)) << "online";

    m_window->Tree()->setCurrentItem(node);
    m_window->OpenInPane(Pane(0));
    ASSERT_TRUE(testutil::Pump([&] { return ShowsPicture(Pane(0)); }, 20s))
        << "the camera's picture in the pane";
    const auto before = Grab(Pane(0));
    ASSERT_TRUE(testutil::Pump([&] { return Grab(Pane(0)) != before; }, 5s)) << "the picture moves";

    // Recorded like any camera: pictures and its AAC sound into an MP4.
    Pane(0)->btnRecClick();
    auto* channel = static_cast<CChannelP2p*>(Pane(0)->Channel());
    ASSERT_TRUE(testutil::Pump(
        [&] {
            return channel->Recorder() && channel->Recorder()->VideoFrames() > 25 &&
                   channel->Recorder()->AudioPackets() > 10;
        },
        20s))
        << "frames and sound recorded";
    const std::string recorded = channel->Recorder()->Path();
    Pane(0)->btnRecClick();
    EXPECT_GT(std::filesystem::file_size(recorded), 10000u) << recorded;

    camera.Kill();
    ASSERT_TRUE(testutil::Pump([&] { return Image(uid) == 0; }, 20s)) << "offline";
    const QString reconnecting = QString::fromStdString(m_window->Texts().Other(kOtherReconnecting));
    EXPECT_TRUE(testutil::Pump([&] { return Pane(0)->StallText().startsWith(reconnecting); }, 10s))
        << "the pane says the camera is being reached again: " << Pane(0)->StallText().toStdString();
    ASSERT_TRUE(camera.Start()) << camera.Log();
    ASSERT_TRUE(testutil::Pump([&] { return Image(uid) == 2; }, 30s)) << "online again";
    const auto again = Grab(Pane(0));
    EXPECT_TRUE(testutil::Pump([&] { return Grab(Pane(0)) != again; }, 10s)) << "the pane plays again";
}

TEST_F(RtspWindow, TheLanSearchFindsAnOnvifCameraAndItPlaysThroughRtsp) {
    const uint16_t rtspPort = testutil::FreeTcpPort(), onvifPort = testutil::FreeTcpPort();
    camtest::CKtCam cam(m_dir.Path() + "/cam",
                        {"--rtsp-port", std::to_string(rtspPort), "--onvif-port", std::to_string(onvifPort),
                         "--main", "640x360", "--sub", "320x180"});
    cam.uid = "KTONVIFW01";
    ASSERT_TRUE(cam.Start());
    m_net.setTimings(linktest::FastTimings());
    OpenWindow("<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
               std::to_string(cam.lanPort) + "</lan_port><local_addr>127.0.0.1</local_addr><search_port>" +
               std::to_string(cam.searchPort) + "</search_port></root>");

    QString listed;
    QTimer::singleShot(0, [&] {
        TLanSearch* dialog = nullptr;
        testutil::Pump(
            [&] {
                return (dialog = dynamic_cast<TLanSearch*>(QApplication::activeModalWidget())) != nullptr;
            },
            10s);
        if (!dialog) return;
        QTreeWidgetItem* onvif = nullptr;
        testutil::Pump(
            [&] {
                if (dialog->Searching()) return false;
                for (int i = 0; i < dialog->lvDev->topLevelItemCount(); ++i) {
                    if (dialog->lvDev->topLevelItem(i)->text(1).startsWith("ONVIF: "))
                        onvif = dialog->lvDev->topLevelItem(i);
                }
                return onvif != nullptr;
            },
            15s);
        if (!onvif) {
            dialog->reject();
            return;
        }
        listed = onvif->text(1);
        dialog->btnNoSel->click();
        onvif->setCheckState(0, Qt::Checked);
        dialog->edtUser->setText("admin");
        dialog->edtPass->setText("secret");
        dialog->btnOk->click();
        if (dialog->isVisible()) dialog->reject();
    });
    m_window->btnSrchAdd->click();
    EXPECT_EQ(listed.toStdString(), "ONVIF: KTONVIFW01") << "listed beside our cameras by its name";

    const std::string uid =
        KtClient::RtspCameraId("rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/KTONVIFW01/main");
    QTreeWidgetItem* node = m_window->FindDeviceNode(uid);
    ASSERT_NE(node, nullptr) << "kept as an RTSP camera of its main stream";
    EXPECT_EQ(m_window->FindDeviceNode("KTONVIFW01"), nullptr) << "only the row that was checked";
    dbfile::tagCameraSource source;
    ASSERT_TRUE(dbfile::GetCameraSource(uid.c_str(), source));
    EXPECT_EQ(source.sub, "rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/KTONVIFW01/sub");
    ASSERT_TRUE(testutil::Pump([&] { return Image(uid) == 2; }, 20s)) << "online";
    m_window->Tree()->setCurrentItem(node);
    m_window->OpenInPane(Pane(0));
    ASSERT_TRUE(testutil::Pump([&] { return ShowsPicture(Pane(0)); }, 20s))
        << "the camera's picture in the pane";
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
