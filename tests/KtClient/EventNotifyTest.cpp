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
#include <QSystemTrayIcon>
#include <QThread>
#include <QTime>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <mutex>

#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/EventList.h"
#include "KtClient/ui/MediaDownload.h"
#include "LinkFixture.h"
#include "MainWindowFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"
#include "common/XScreen.h"

// Xlib last: its macros (None, Status ...) clash with Qt's and our headers.
#include <X11/Xlib.h>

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

// A tray on the X display: a window that owns the system tray selection and
// says so, as a panel's tray does (it ignores the icons' docking requests).
class CFakeTray {
public:
    CFakeTray() {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) return;
        const Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(m_display, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = long(selection);
        manager.xclient.data.l[2] = long(m_window);
        XSendEvent(m_display, root, False, StructureNotifyMask, &manager);
        XFlush(m_display);
    }
    ~CFakeTray() {
        if (!m_display) return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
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
                   std::to_string(m_cam->lanPort) +
                   "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr></root>");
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

    // The camera in the list (not playing): its session is open, as for every listed camera.
    bool ListCamera() {
        m_window->OpenShareCode(
            "p2p://" + KtClient::MakeShareCode("admin", "secret", m_cam->uid, "Front door"), false);
        return testutil::Pump([&] {
            auto s = m_window->Sessions().Find(m_cam->uid);
            return s && s->Online();
        });
    }
    // The alarm on with push (and recording when asked), set as the settings dialog sets it.
    bool SetAlarm(bool record) {
        ioctrl::SAlarm alarm;
        alarm.enabled = 1;
        alarm.sensitivity = 4;
        alarm.push = 1;
        alarm.record = record ? 1 : 0;
        const auto bytes = alarm.Encode();
        return m_window->Sessions()
            .Find(m_cam->uid)
            ->SendControl(ioctrl::IOCTRL_ALARM_SET_REQ, bytes.data(), int(bytes.size()));
    }
    // The user clicks the notification the service numbered `id`: the service says so.
    bool ClickNotification(uint id) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
        signal << id << QString("default");
        return QDBusConnection(QString("notifications")).send(signal);
    }

    QProcess m_daemon;
    QString m_address;
    QThread m_thread;
    CFakeNotifications m_service;
    std::unique_ptr<camtest::CKtCam> m_cam;
};

}  // namespace

TEST_F(EventNotify, AMotionEventIsShownWithItsPictureAndOpensTheCamera) {
    ASSERT_TRUE(ListCamera());
    ASSERT_TRUE(SetAlarm(true));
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

    // The store keeps the event; the event list shows it with its picture,
    // and a double click on it lists the camera's recordings of that moment.
    std::vector<dbfile::tagStoredEvent> kept;
    ASSERT_TRUE(m_window->Devices().Events("", 10, kept));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(m_cam->uid, kept.back().uid);
    EXPECT_EQ(picture.toStdString(), kept.back().picture);
    const int64_t eventMs = kept.back().timeMs;
    TEventList* list = m_window->ShowEvents("");
    ASSERT_TRUE(testutil::Pump([&] { return list->isVisible() && list->lvEvents->topLevelItemCount() > 0; }));
    QTreeWidgetItem* row = list->lvEvents->topLevelItem(list->lvEvents->topLevelItemCount() - 1);
    EXPECT_EQ("Front door", row->text(1));
    list->lvEvents->scrollToItem(row);
    const QRect cell = list->lvEvents->visualItemRect(row);
    const QPoint at = list->lvEvents->viewport()->mapTo(list, cell.topLeft());
    xscreen::Shot thumb;
    ASSERT_TRUE(testutil::Pump([&] {
        thumb = xscreen::GrabOver(list->winId(), at.x() + 4, at.y() + 2, 150, cell.height() - 4, 2);
        return !thumb.Empty() && !xscreen::Uniform(thumb, 24);
    })) << "the event's picture is on screen in the list";

    // The dialog is modal: it is read from a timer of its own loop, and closed in any case.
    bool listed = false, opened = false;
    int dayShown = 0;
    QTime from;
    QStringList files;
    QTimer poll;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        TMediaDownload* dialog = m_window->DownloadDialog();
        if (!dialog) return;
        opened = true;
        listed = !dialog->Busy() && dialog->lvFile->topLevelItemCount() > 0;
        if (!listed && std::chrono::steady_clock::now() < deadline) return;
        dayShown = dialog->cbbDate->currentData().toInt();
        from = dialog->edtBeg->time();
        for (int i = 0; i < dialog->lvFile->topLevelItemCount(); ++i)
            files << dialog->lvFile->topLevelItem(i)->text(1);
        poll.stop();
        dialog->ForceClose();
    });
    poll.start(20);
    const QPoint middle = list->lvEvents->viewport()->mapTo(list, cell.center());
    ASSERT_TRUE(xscreen::ClickAt(list->winId(), middle.x(), middle.y(), 1, 2));
    ASSERT_TRUE(testutil::Pump([&] { return opened && !poll.isActive(); }, 60s))
        << "the download dialog opened";
    EXPECT_TRUE(listed) << "the recordings of the event's moment are listed";
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(eventMs).toUTC();
    EXPECT_EQ(utc.date().year() * 10000 + utc.date().month() * 100 + utc.date().day(), dayShown);
    EXPECT_EQ(std::max(utc.time().hour() * 60 + utc.time().minute() - 1, 0),
              from.hour() * 60 + from.minute());
    // The camera's recording of the event (it starts a few seconds before the motion) is among them.
    const QString eventFile = utc.addSecs(-5).toString("yyyyMMdd_HHmm");
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const QString& f) {
        return f.startsWith(eventFile.left(11));
    })) << files.join(' ').toStdString();
    list->close();

    // The user clicks the notification: the camera opens.
    ASSERT_TRUE(ClickNotification(101));
    ASSERT_TRUE(testutil::Pump([&] {
        auto* channel = dynamic_cast<CChannelP2p*>(m_window->Panes().GetCurPane()->Channel());
        return channel && channel->Uid() == m_cam->uid && channel->IsOpen();
    })) << "the camera plays in a pane";
}

TEST_F(EventNotify, AChatteringCameraIsListedInFullButShownAndKeptOnlyWithinItsShare) {
    ASSERT_TRUE(ListCamera());
    // Notices as a camera sends them, at once: 20 events, one of them told twice.
    const std::string uid = m_cam->uid;
    const uint64_t base = uint64_t(QDateTime::currentMSecsSinceEpoch());
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
    for (int i = 0; i < 20; ++i) {
        ioctrl::SEventNotice notice;
        notice.timeMs = base + uint64_t(i) * 1000;
        notice.jpeg = jpeg;
        const auto bytes = notice.Encode();
        m_window->OnCameraEvent(uid, bytes.data(), int(bytes.size()));
        if (i == 0) m_window->OnCameraEvent(uid, bytes.data(), int(bytes.size()));
    }
    // Hostile or empty notices are ignored.
    const uint8_t shortNotice[3] = {1, 2, 3};
    m_window->OnCameraEvent(uid, shortNotice, 3);
    m_window->OnCameraEvent(uid, nullptr, 0);

    ASSERT_TRUE(testutil::Pump([&] { return int(m_service.Calls().size()) >= CEventGate::kBurst; }));
    testutil::Pump([] { return false; }, 1s);  // nothing more comes
    EXPECT_EQ(CEventGate::kBurst, int(m_service.Calls().size()));
    std::vector<dbfile::tagStoredEvent> kept;
    ASSERT_TRUE(m_window->Devices().Events(uid, 100, kept));
    ASSERT_EQ(20u, kept.size()) << "every event listed once";
    EXPECT_EQ(int64_t(base + 19000), kept.front().timeMs) << "newest first";
    int pictures = 0;
    for (const auto& e : kept)
        pictures += !e.picture.empty() && QFile::exists(QString::fromStdString(e.picture));
    EXPECT_EQ(CEventGate::kBurst, pictures);
    // Another camera has a share of its own; its events are not in this camera's list.
    ioctrl::SEventNotice other;
    other.timeMs = base;
    const auto bytes = other.Encode();
    m_window->OnCameraEvent("QLXOTHER00001", bytes.data(), int(bytes.size()));
    ASSERT_TRUE(testutil::Pump([&] { return int(m_service.Calls().size()) == CEventGate::kBurst + 1; }));
    ASSERT_TRUE(m_window->Devices().Events(uid, 100, kept));
    EXPECT_EQ(20u, kept.size());
    ASSERT_TRUE(m_window->Devices().Events("", 100, kept));
    EXPECT_EQ(21u, kept.size());
    // The list shows a camera's events, or all.
    TEventList* list = m_window->ShowEvents(uid);
    EXPECT_EQ(20, list->lvEvents->topLevelItemCount());
    EXPECT_EQ("Front door", list->lvEvents->topLevelItem(0)->text(1));
    list->ShowCamera("");
    EXPECT_EQ(21, list->lvEvents->topLevelItemCount());
    list->close();
}

// With the tray choice on, closing the window leaves the client in the tray:
// the window is off the screen, the camera's session goes on and its event is
// told; the notification brings the window back with the camera; the tray's
// quit ends the client for good.
TEST_F(EventNotify, WithTheTrayChoiceClosingTheWindowKeepsTheAlertsComing) {
    CFakeTray tray;
    ASSERT_TRUE(testutil::Pump([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5s));
    ASSERT_TRUE(ListCamera());
    m_window->mniTray->trigger();
    int stored = 0;
    ASSERT_TRUE(m_window->Devices().GetSetting("tray_resident", stored, "reading"));
    EXPECT_EQ(1, stored);

    EXPECT_FALSE(m_window->close()) << "the window goes to the tray";
    ASSERT_TRUE(m_window->TrayIcon());
    EXPECT_TRUE(m_window->TrayIcon()->isVisible());
    ASSERT_TRUE(testutil::Pump([&] { return xscreen::GrabOver(m_window->winId()).Empty(); }))
        << "the window is off the screen";
    EXPECT_TRUE(m_window->Devices().IsOpen());

    ASSERT_TRUE(SetAlarm(false));
    ASSERT_TRUE(testutil::Pump([&] { return !m_service.Calls().empty(); }, 60s)) << "told while in the tray";
    ASSERT_TRUE(ClickNotification(101));
    ASSERT_TRUE(testutil::Pump([&] {
        auto* channel = dynamic_cast<CChannelP2p*>(m_window->Panes().GetCurPane()->Channel());
        return m_window->isVisible() && channel && channel->IsOpen();
    })) << "the window is back with the camera";
    xscreen::Shot shown;
    ASSERT_TRUE(testutil::Pump([&] { return !(shown = xscreen::GrabOver(m_window->winId())).Empty(); }));
    EXPECT_FALSE(xscreen::Uniform(shown));

    m_window->QuitFromTray();
    EXPECT_FALSE(m_window->Devices().IsOpen()) << "the tray's quit ends the client";
    EXPECT_FALSE(m_window->TrayIcon()->isVisible());
    m_window.reset();
}

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
