// The screen saver inhibition against a session bus of the test's own
// (a private dbus-daemon) with a stand-in for the desktop's ScreenSaver service.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <mutex>
#include <vector>

#include "KtClient/ui/ScreenSaver.h"

namespace {

// Answers Inhibit with a cookie and records every call, on a thread of its own
// (the client's calls block the thread they are made on).
class CFakeScreenSaver : public QDBusVirtualObject {
public:
    struct tagCall {
        QString method;
        QList<QVariant> args;
    };
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back({message.member(), message.arguments()});
        }
        if (message.member() == "Inhibit") {
            connection.send(message.createReply(QVariant::fromValue(uint(4711))));
        } else {
            connection.send(message.createReply());
        }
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

TEST(ScreenSaver, InhibitsWhileRunningAndOnlyWhenTheServiceIsThere) {
    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

    // A desktop without the service: nothing to inhibit, and nothing to lift.
    {
        CScreenSaverInhibit inhibit;
        EXPECT_FALSE(inhibit.Inhibit());
        EXPECT_FALSE(inhibit.Active());
    }

    QThread serviceThread;
    serviceThread.start();
    CFakeScreenSaver service;
    service.moveToThread(&serviceThread);
    QDBusConnection serviceBus = QDBusConnection::connectToBus(address, "screensaver-service");
    ASSERT_TRUE(serviceBus.isConnected());
    ASSERT_TRUE(serviceBus.registerVirtualObject("/org/freedesktop/ScreenSaver", &service));
    ASSERT_TRUE(serviceBus.registerService("org.freedesktop.ScreenSaver"));

    {
        CScreenSaverInhibit inhibit;
        ASSERT_TRUE(inhibit.Inhibit());
        EXPECT_TRUE(inhibit.Inhibit());  // a second call keeps the first inhibition
        ASSERT_EQ(1u, service.Calls().size());
        EXPECT_EQ("Inhibit", service.Calls()[0].method);
        ASSERT_EQ(2, service.Calls()[0].args.size());
        EXPECT_EQ("Quelix Explorer", service.Calls()[0].args[0].toString());
        inhibit.Release();
        EXPECT_FALSE(inhibit.Active());
        inhibit.Release();
    }
    const auto calls = service.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("UnInhibit", calls[1].method);
    ASSERT_EQ(1, calls[1].args.size());
    EXPECT_EQ(4711u, calls[1].args[0].toUInt());

    serviceBus.unregisterObject("/org/freedesktop/ScreenSaver");
    QDBusConnection::disconnectFromBus("screensaver-service");
    serviceThread.quit();
    serviceThread.wait();
    daemon.terminate();
    daemon.waitForFinished(5000);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
