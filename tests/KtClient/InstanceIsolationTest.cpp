// Clients with different runtime folders are separate instances: each keeps its own
// lock and socket, and a hand-over reaches only the client of its own folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "KtClient/core/AppHelper.h"
#include "common/ProcessLines.h"

namespace {

// The probe runs with a name as a first instance that prints READY and a LINK: line for each
// hand-over; with a name and a link or "quit", it hands that over and its exit code reports the
// result.
const QString kProbe = QStringLiteral(INSTANCE_PROBE);

using testutil::WaitForLine;

// The parent's environment with only XDG_RUNTIME_DIR replaced.
QProcessEnvironment WithRuntime(const QString& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir);
    return env;
}

// Gives the probe 10 s; a probe that hangs is killed and, like one that crashes, yields -1,
// otherwise its exit code.
int RunSecond(const QProcessEnvironment& env, const QString& name, const QString& link) {
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(kProbe, {name, link});
    if (!second.waitForFinished(10000)) {
        second.kill();
        second.waitForFinished(5000);
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

}  // namespace

TEST(InstanceIsolation, EachRuntimeFolderHasItsOwnInstanceAndHandOversStayInIt) {
    QTemporaryDir runA, runB;
    ASSERT_TRUE(runA.isValid() && runB.isValid());
    // The pid in the name keeps test runs that happen at the same time from sharing an instance.
    const QString name = QString("OvQuelixIsolation-%1").arg(::getpid());
    const QProcessEnvironment envA = WithRuntime(runA.path()), envB = WithRuntime(runB.path());

    QProcess a, b;
    QString seenA, seenB;
    a.setProcessEnvironment(envA);
    a.start(kProbe, {name});
    ASSERT_TRUE(WaitForLine(a, "READY", &seenA)) << seenA.toStdString();
    b.setProcessEnvironment(envB);
    b.start(kProbe, {name});
    ASSERT_TRUE(WaitForLine(b, "READY", &seenB))
        << "a client of another runtime folder is a first instance too";

    // Lock and socket side by side in each folder.
    for (const QString& dir : {runA.path(), runB.path()}) {
        // Set in this process too, so the helper computes the lock and socket paths of that
        // folder.
        qputenv("XDG_RUNTIME_DIR", dir.toUtf8());
        EXPECT_TRUE(QFileInfo(CAppHelper::ServerName(name.toStdString())).path() == dir);
        EXPECT_TRUE(QFileInfo::exists(CAppHelper::ServerName(name.toStdString()))) << dir.toStdString();
        EXPECT_TRUE(QFileInfo::exists(CAppHelper::LockPath(name.toStdString()))) << dir.toStdString();
    }

    EXPECT_EQ(RunSecond(envA, name, "p2p://FOR-A/"), 0);
    EXPECT_TRUE(WaitForLine(a, "LINK:p2p://FOR-A", &seenA)) << seenA.toStdString();
    EXPECT_EQ(RunSecond(envB, name, "p2p://FOR-B/"), 0);
    EXPECT_TRUE(WaitForLine(b, "LINK:p2p://FOR-B", &seenB)) << seenB.toStdString();

    // Quitting both makes them finish, so whatever they printed afterwards can be read in full for
    // the cross-check below.
    EXPECT_EQ(RunSecond(envA, name, "quit"), 0);
    EXPECT_EQ(RunSecond(envB, name, "quit"), 0);
    EXPECT_TRUE(a.waitForFinished(10000));
    EXPECT_TRUE(b.waitForFinished(10000));
    seenA += QString::fromUtf8(a.readAll());
    seenB += QString::fromUtf8(b.readAll());
    EXPECT_FALSE(seenA.contains("FOR-B")) << seenA.toStdString();
    EXPECT_FALSE(seenB.contains("FOR-A")) << seenB.toStdString();
}

// A socket that still answers is never taken over, even when its lock file is gone.
TEST(InstanceIsolation, ALiveInstancesSocketIsNeverDeleted) {
    QTemporaryDir run;
    const QString name = QString("OvQuelixLive-%1").arg(::getpid());
    const QProcessEnvironment env = WithRuntime(run.path());
    QProcess first;
    QString seen;
    first.setProcessEnvironment(env);
    first.start(kProbe, {name});
    ASSERT_TRUE(WaitForLine(first, "READY", &seen));
    qputenv("XDG_RUNTIME_DIR", run.path().toUtf8());
    // With the lock file gone while the first instance still runs, the next probe must hand over
    // to it rather than start afresh.
    ASSERT_TRUE(QFile::remove(CAppHelper::LockPath(name.toStdString())));

    EXPECT_EQ(RunSecond(env, name, "p2p://STILL-FIRST/"), 0);
    EXPECT_TRUE(WaitForLine(first, "LINK:p2p://STILL-FIRST", &seen)) << seen.toStdString();
    EXPECT_EQ(RunSecond(env, name, "quit"), 0);
    EXPECT_TRUE(first.waitForFinished(10000));
}

// A runtime folder too deep for a socket path still gets a socket of its own.
TEST(InstanceIsolation, ADeepRuntimeFolderStillHasItsOwnSocket) {
    QTemporaryDir base;
    // Each path is over 100 characters below the temporary folder, past the 108 bytes a Unix
    // socket path may hold.
    const QString deepA = base.path() + "/" + QString(60, 'a') + "/" + QString(40, 'r');
    const QString deepB = base.path() + "/" + QString(60, 'a') + "/" + QString(40, 's');
    for (const QString& dir : {deepA, deepB}) {
        ASSERT_TRUE(QDir().mkpath(dir));
        // Owner-only access to each folder, as for a runtime folder.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const std::string name = "OvQuelixDeep";
    qputenv("XDG_RUNTIME_DIR", deepA.toUtf8());
    const QString a = CAppHelper::ServerName(name);
    qputenv("XDG_RUNTIME_DIR", deepB.toUtf8());
    const QString b = CAppHelper::ServerName(name);
    // The name must still fit a socket path and must differ between the two folders.
    EXPECT_LT(a.toUtf8().size(), 108);
    EXPECT_NE(a, b);
}

int main(int argc, char** argv) {
    // The Qt classes used by the tests need an application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
