// Two real processes: the second hands its link to the first and exits 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <QFile>
#include "common/ProcessLines.h"

namespace {

const QString kProbe = QStringLiteral(INSTANCE_PROBE);

using testutil::WaitForLine;

int RunSecond(const QString& name, const QStringList& extra) {
    QProcess second;
    second.start(kProbe, QStringList{name} + extra);
    if (!second.waitForFinished(10000)) {
        second.kill();
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

}  // namespace

TEST(SingleInstance, SecondInstanceHandsItsLinkOverAndExits) {
    const QString name = QString("Global\\OvQuelixTest-%1").arg(::getpid());
    QProcess first;
    first.start(kProbe, {name, "p2p://FIRST/"});
    ASSERT_TRUE(WaitForLine(first, "READY p2p://FIRST/")) << "the first argument reaches the client";

    EXPECT_EQ(RunSecond(name, {"p2p://Q09ERQ==/"}), 0);
    QString seen;
    EXPECT_TRUE(WaitForLine(first, "LINK:p2p://Q09ERQ==", &seen))
        << "one trailing slash removed; got " << seen.toStdString();

    EXPECT_EQ(RunSecond(name, {}), 0);
    EXPECT_TRUE(WaitForLine(first, "LINK:")) << "no argument: only brought to the front";

    EXPECT_EQ(RunSecond(name, {"quit"}), 0);
    EXPECT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST(SingleInstance, AKilledFirstInstanceLeavesNoLockBehind) {
    const QString name = QString("OvQuelixStale-%1").arg(::getpid());
    QProcess crashed;
    crashed.start(kProbe, {name});
    ASSERT_TRUE(WaitForLine(crashed, "READY"));
    ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
    crashed.waitForFinished(5000);

    QProcess next;
    next.start(kProbe, {name});
    ASSERT_TRUE(WaitForLine(next, "READY")) << "the stale lock was taken over";
    EXPECT_EQ(RunSecond(name, {"quit"}), 0);
    EXPECT_TRUE(next.waitForFinished(10000));
}

TEST(SingleInstance, InstallAndUninstallFromTheCommandLine) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    auto run = [&](const QString& arg) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kProbe, {"OvQuelixInstall", arg});
        return p.waitForFinished(10000) ? p.exitCode() : -1;
    };
    const QString entry = home.path() + "/data/applications/quelix-p2p.desktop";
    const QString mime = home.path() + "/config/mimeapps.list";
    EXPECT_EQ(run("--install"), 0);
    ASSERT_TRUE(QFile::exists(entry));
    QFile list(mime);
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), "[Default Applications]\nx-scheme-handler/p2p=quelix-p2p.desktop\n");
    list.close();
    EXPECT_EQ(run("--uninstall"), 0);
    EXPECT_FALSE(QFile::exists(entry));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), "[Default Applications]\n");
}
