// A camera's motion event told to the user: ktcam (the alarm's push on, the
// test pattern's moving block) tells the client over its session; the client
// keeps the event's picture beside the day's snapshots and shows a desktop
// notification through the notification service of a session bus of the
// test's own (a private dbus-daemon with a stand-in service that records what
// it receives); the notification's default action opens the camera in a pane.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <mutex>

#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/DisWindow.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"

using namespace std::chrono_literals;

namespace {

// The desktop's notification service: records Notify calls and answers each with an id.
class CFakeNotifications : public QDBusVirtualObject {
public:
    struct tagCall {
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == "Notify" && message.arguments().size() == 8) {
            const auto a = message.arguments();
            tagCall call{a[3].toString(), a[4].toString(), a[5].toStringList(), {}};
            const QDBusArgument hints = a[6].value<QDBusArgument>();
            hints >> call.hints;
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(call);
            connection.send(message.createReply(QVariant::fromValue(uint(100 + calls.size()))));
            return true;
        }
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
    std::vector<tagCall> Calls() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }

private:
    std::mutex lock;
    std::vector<tagCall> calls;
};

class EventNotify : public CMainWindowTest {
protected:
    void SetUp() override {
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        ASSERT_TRUE(m_daemon.waitForStarted(5000));
        ASSERT_TRUE(m_daemon.waitForReadyRead(5000));
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        ASSERT_FALSE(m_address.isEmpty());
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
        // The service answers on a thread of its own.
        m_thread.start();
        m_service.moveToThread(&m_thread);
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, "notifications");
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/Notifications", &m_service));
        ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));

        m_cam = std::make_unique<camtest::CKtCam>(
            m_dir.Path() + "/cam",
            std::vector<std::string>{"--main", "640x360", "--sub", "320x180", "--audio", "none"});
        m_cam->uid = "KTCAMEVENT001";
        ASSERT_TRUE(m_cam->Start());
        m_net.setTimings(linktest::FastTimings());
        OpenWindow("<root><share>1</share><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" +
                   std::to_string(m_cam->lanPort) + "</lan_port><local_addr>127.0.0.1</local_addr></root>");
    }
    void TearDown() override {
        CMainWindowTest::TearDown();
        if (m_cam) EXPECT_EQ(0, m_cam->Stop());
        QDBusConnection::disconnectFromBus("notifications");
        m_thread.quit();
        m_thread.wait();
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }

    QProcess m_daemon;
    QString m_address;
    QThread m_thread;
    CFakeNotifications m_service;
    std::unique_ptr<camtest::CKtCam> m_cam;
};

}  // namespace

TEST_F(EventNotify, AMotionEventIsShownWithItsPictureAndOpensTheCamera) {
    // The camera is in the list (not playing): its session is open, as for every listed camera.
    m_window->OpenShareCode("p2p://" + KtClient::MakeShareCode("admin", "secret", m_cam->uid, "Front door"),
                            false);
    ASSERT_TRUE(testutil::Pump([&] {
        auto s = m_window->Sessions().Find(m_cam->uid);
        return s && s->Online();
    }));
    // The alarm with push (and recording) on, set as the settings dialog sets it.
    ioctrl::SAlarm alarm;
    alarm.enabled = 1;
    alarm.sensitivity = 4;
    alarm.record = alarm.push = 1;
    const auto bytes = alarm.Encode();
    ASSERT_TRUE(m_window->Sessions()
                    .Find(m_cam->uid)
                    ->SendControl(ioctrl::IOCTRL_ALARM_SET_REQ, bytes.data(), int(bytes.size())));
    ASSERT_TRUE(testutil::Pump([&] { return !m_service.Calls().empty(); }, 60s)) << "a notification";
    const auto call = m_service.Calls().front();
    EXPECT_EQ("Front door", call.summary);
    EXPECT_TRUE(call.actions.contains("default"));
    const QString picture = QUrl(call.hints.value("image-path").toString()).toLocalFile();
    ASSERT_FALSE(picture.isEmpty());
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.read(2) == QByteArray("\xFF\xD8", 2))
        << "the event's JPEG, kept at " << picture.toStdString();
    EXPECT_NE(picture.indexOf("/events/Front door_"), -1) << picture.toStdString();
    EXPECT_EQ(nullptr, m_window->Panes().GetPane(0)->Channel());

    // The user clicks the notification: the service says so, the camera opens.
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "ActionInvoked");
    signal << uint(101) << QString("default");
    ASSERT_TRUE(QDBusConnection(QString("notifications")).send(signal));
    ASSERT_TRUE(testutil::Pump([&] {
        auto* channel = dynamic_cast<CChannelP2p*>(m_window->Panes().GetCurPane()->Channel());
        return channel && channel->Uid() == m_cam->uid && channel->IsOpen();
    })) << "the camera plays in a pane";
}

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
