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

#include "KtClient/core/ShareCode.h"
#include "KtClient/store/CppSQLite3.h"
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

// A client of its own: settings for loopback only, the XDG folders, HOME and
// the instance lock in `dir`.
QProcessEnvironment ClientEnvironment(const TestDir& dir) {
    std::filesystem::create_directories(dir.Path() + "/config/Quelix");
    std::ofstream(dir.Path() + "/config/Quelix/sys.xml")
        << "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" << testutil::FreePort()
        << "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr></root>";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(dir.Path()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.Path() + "/config"));
    env.insert("XDG_DATA_HOME", QString::fromStdString(dir.Path() + "/data"));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.Path()));  // its own instance lock
    return env;
}

}  // namespace

TEST(ClientProcess, ASecondStartHandsItsLinkToTheRunningClient) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    TestDir dir;
    QProcessEnvironment env = ClientEnvironment(dir);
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

namespace {

// Widths of the client's windows that are on screen now (xwininfo of x11-utils).
std::vector<int> ViewableClientWidths() {
    QProcess tree;
    tree.start("xwininfo", {"-root", "-tree"});
    tree.waitForFinished(10000);
    std::vector<int> widths;
    for (const QString& line : QString::fromUtf8(tree.readAllStandardOutput()).split('\n')) {
        if (!line.contains("(\"KtClient\"")) continue;
        const QString id = line.trimmed().section(' ', 0, 0);
        QProcess info;
        info.start("xwininfo", {"-id", id});
        info.waitForFinished(10000);
        const QString text = QString::fromUtf8(info.readAllStandardOutput());
        if (!text.contains("IsViewable")) continue;
        const int at = text.indexOf("Width:");
        if (at >= 0) widths.push_back(text.mid(at + 6).section('\n', 0, 0).trimmed().toInt());
    }
    return widths;
}

}  // namespace

// A store file that is no database: the client shows an error box and waits for the
// user instead of aborting, shows no main window, and leaves the file as it was.
TEST(ClientProcess, AnUnreadableStoreShowsAnErrorBoxAndKeepsTheFile) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    TestDir dir;
    QProcessEnvironment env = ClientEnvironment(dir);
    std::filesystem::create_directories(dir.Path() + "/data/Quelix");
    const std::string store = dir.Path() + "/data/Quelix/dbfile.dat";
    std::string bytes(8192, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + 7) ^ (i >> 3));
    std::ofstream(store, std::ios::binary) << bytes;

    QProcess client;
    client.setProcessEnvironment(env);
    client.start(KTCLIENT_PATH, {});
    ASSERT_TRUE(client.waitForStarted(10000));
    std::vector<int> widths;
    const bool shown = testutil::WaitFor(
        [&] {
            widths = ViewableClientWidths();
            return !widths.empty() || client.state() != QProcess::Running;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(shown);
    EXPECT_EQ(client.state(), QProcess::Running) << "ended with " << client.exitCode();
    ASSERT_EQ(widths.size(), 1u) << "one window: the error box";
    EXPECT_LT(widths[0], 1000) << "a message box, not the main window";
    ::kill(pid_t(client.processId()), SIGKILL);
    client.waitForFinished(5000);
    std::ifstream in(store, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes) << "the store was not touched";
}

TEST(ClientProcess, HelpPrintsTheUsageAndOpensNothing) {
    TestDir dir;
    const QProcessEnvironment env = ClientEnvironment(dir);
    for (const char* flag : {"--help", "-h"}) {
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(KTCLIENT_PATH, {flag});
        ASSERT_TRUE(client.waitForFinished(20000)) << flag;
        EXPECT_EQ(client.exitCode(), 0) << flag;
        EXPECT_TRUE(client.readAllStandardOutput().startsWith("Usage: KtClient")) << flag;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/data/Quelix/dbfile.dat")) << "no window, no store";
}

// On a Wayland desktop with Qt's platform left to choose, the client runs on
// xcb through Xwayland (its video output draws into X windows) and says why.
TEST(ClientProcess, OnAWaylandDesktopTheClientRunsOnXcbAndSaysWhy) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    TestDir dir;
    QProcessEnvironment env = ClientEnvironment(dir);
    env.insert("WAYLAND_DISPLAY", "wayland-quelix-test");  // no such compositor: Qt's wayland would fail
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.remove("QT_QPA_PLATFORM");
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(KTCLIENT_PATH, {});
    ASSERT_TRUE(client.waitForStarted(10000));
    EXPECT_TRUE(testutil::WaitFor([&] { return !ViewableClientWidths().empty(); }, std::chrono::seconds(30)))
        << "the window is on the X server";
    client.waitForReadyRead(1000);
    const QByteArray err = client.readAllStandardError();
    EXPECT_TRUE(err.contains("running on xcb")) << err.toStdString();
    ::kill(pid_t(client.processId()), SIGKILL);
    client.waitForFinished(5000);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
