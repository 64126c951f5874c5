// The client program as a user starts it: a share link handed to the running
// client by a second start is stored and opened there, and the second start
// exits at once with 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>

#include "CppSQLite3.h"
#include "ShareCode.h"
#include "common/Loopback.h"
#include "common/TestDir.h"

namespace {

bool StoreHas(const std::string& store, const std::string& uid) {
    try {
        CppSQLite3DB db;
        db.open(store);
        return !db.execQuery("SELECT * FROM ov_device WHERE p2pid=?", {{uid}}).eof();
    } catch (const CppSQLite3Exception&) {
        return false;
    }
}

}  // namespace

TEST(ClientProcess, ASecondStartHandsItsLinkToTheRunningClient) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    TestDir dir;
    std::filesystem::create_directories(dir.Path() + "/config/Quelix");
    std::ofstream(dir.Path() + "/config/Quelix/sys.xml")
        << "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" << testutil::FreePort()
        << "</lan_port><local_addr>127.0.0.1</local_addr></root>";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(dir.Path()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.Path() + "/config"));
    env.insert("XDG_DATA_HOME", QString::fromStdString(dir.Path() + "/data"));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.Path()));  // its own instance lock
    const std::string store = dir.Path() + "/data/Quelix/dbfile.dat";

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(KTCLIENT_PATH, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(store); }, std::chrono::seconds(30)));

    const std::string link = "p2p://" + KtClient::MakeShareCode("admin", "pw", "HANDED-OVER-1", "Gate") + "/";
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(KTCLIENT_PATH, {QString::fromStdString(link)});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return StoreHas(store, "HANDED-OVER-1"); }, std::chrono::seconds(20)))
        << "the running client stored the camera of the link";
    EXPECT_EQ(first.state(), QProcess::Running) << "the running client goes on";
    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished(5000);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
