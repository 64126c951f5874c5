// p2pserver under an open-file limit: more connections than descriptors must
// neither keep the server busy nor stop it from serving once others leave.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "../iotc/IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// CPU time of a process from /proc/PID/stat, opened up front so that it
// still reads when the process has no descriptor left to open it.
class CCpuClock {
public:
    explicit CCpuClock(const std::string& pid)
        : m_fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~CCpuClock() { iotc::net::CloseFd(m_fd); }
    // utime + stime in seconds; -1 when unreadable.
    double Seconds() const {
        char buf[1024];
        const ssize_t n = ::pread(m_fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0) return -1;
        const std::string text(buf, size_t(n));
        const size_t close = text.rfind(')');  // the command name may hold spaces
        if (close == std::string::npos) return -1;
        // Fields after the name start at 3 (state); utime and stime are 14 and 15. Parsed
        // without streams: they are read while the descriptor table may be full, where
        // the sanitizers' checks of stream objects misfire.
        const char* p = text.c_str() + close + 2;
        for (int i = 3; i <= 13; ++i) {
            p = std::strchr(p, ' ');
            if (!p) return -1;
            ++p;
        }
        char* end = nullptr;
        const unsigned long long utime = std::strtoull(p, &end, 10);
        if (end == p) return -1;
        const char* next = end;
        const unsigned long long stime = std::strtoull(next, &end, 10);
        if (end == next) return -1;
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    // Share of one core used over about two seconds of wall time.
    double Share() const {
        const double cpu0 = Seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        const double cpu1 = Seconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(cpu0, 0) << "CPU time readable";
        return (cpu1 - cpu0) / wall;
    }

private:
    int m_fd;
};

int DialPort(uint16_t port) {
    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    iotc::net::EIo io;
    return iotc::net::ConnectTcp(to, nullptr, iotc::net::After(5000), -1, io);
}

// The server's answer to a lookup of a UID nobody registered, on a TLS
// connection of its own; 1 when it never answered.
int32_t ResolveStatus(uint16_t port) {
    return Resolve("127.0.0.1:" + std::to_string(port), "NOBODY").status;
}

// True once the server ended the connection (end of stream or reset).
bool Refused(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// The real p2pserver program, started with the given open-file limits.
class CServerProcess {
public:
    CServerProcess(rlim_t soft, rlim_t hard) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            const rlimit lim{soft, hard};
            ::setrlimit(RLIMIT_NOFILE, &lim);
            // Every client here dials from 127.0.0.1: the per-address cap is lifted
            // so that the descriptor limit is what this measures.
            ::execl(P2PSERVER_PATH, P2PSERVER_PATH, "--listen", "127.0.0.1:0", "--handshake-ms", "60000",
                    "--max-per-address", "1000000", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[128];
            const ssize_t n = ::read(out[0], buf, sizeof(buf));
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        ::close(out[0]);
        const size_t colon = text.rfind(':');
        if (text.rfind("listening ", 0) == 0 && colon != std::string::npos)
            port = uint16_t(std::stoi(text.substr(colon + 1)));
    }
    ~CServerProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string Pid() const { return std::to_string(m_pid); }
    uint16_t port = 0;

private:
    pid_t m_pid = -1;
};

TEST(FdLimit, ServerBeyondItsOpenFileLimitStaysIdleAndServesAgainOnceClientsLeave) {
    // The soft limit alone would leave room for only a few connections; the
    // server raises it to the hard limit and caps its connections below that.
    constexpr rlim_t kSoft = 40, kHard = 72;
    CServerProcess server(kSoft, kHard);
    ASSERT_NE(0, server.port);

    constexpr size_t kClients = 150;
    std::vector<int> clients;
    for (size_t i = 0; i < kClients; ++i) {
        const int fd = DialPort(server.port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    const double share = CCpuClock(server.Pid()).Share();
    EXPECT_LT(share, 0.05) << "a server without descriptors left must not spin";

    // The connections beyond the cap are refused, the rest are kept.
    auto held = [&] {
        size_t n = 0;
        for (int fd : clients) n += !Refused(fd);
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return held() < kHard; }));
    const size_t kept = held();
    EXPECT_GT(kept, size_t(kSoft) / 4) << "the soft limit was raised to the hard one";
    EXPECT_LT(kept, size_t(kHard) - 8) << "room stays for the server's own descriptors";
    EXPECT_NE(0, ResolveStatus(server.port)) << "full: a further client is refused";

    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return ResolveStatus(server.port) == IOTC_ER_UNKNOWN_UID; }))
        << "served again once the others left";
}

TEST(FdLimit, ConnectionCapFollowsTheOpenFileLimitByDefault) {
    // More than a fixed cap of a few thousand: a node with a large limit
    // takes what the limit allows without being told.
    constexpr rlim_t kLimit = 4700;
    constexpr size_t kWanted = 4500;
    CServerProcess server(kLimit, kLimit);
    ASSERT_NE(0, server.port);
    std::vector<int> clients;
    for (size_t i = 0; i < kWanted; ++i) {
        const int fd = DialPort(server.port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    // A lookup on a further connection is answered once the server took the others.
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, ResolveStatus(server.port));
    size_t refused = 0;
    for (int fd : clients) refused += Refused(fd);
    EXPECT_EQ(0u, refused) << "every connection within the limit is kept";
    // Beyond the limit, less what the server keeps for itself, connections are refused.
    for (size_t i = 0; i < 300; ++i) {
        const int fd = DialPort(server.port);
        if (fd >= 0) clients.push_back(fd);
    }
    auto held = [&] {
        size_t n = 0;
        for (int fd : clients) n += !Refused(fd);
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return held() < size_t(kLimit); }));
    EXPECT_GT(held(), size_t(kLimit) - 64);
    for (int fd : clients) ::close(fd);
}

// Restores the process's open-file limit when the test ends.
struct tagLimitGuard {
    rlimit saved{};
    tagLimitGuard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~tagLimitGuard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

int HighestFd() {
    int highest = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = d ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
    if (d) ::closedir(d);
    return highest;
}

TEST(FdLimit, FullDescriptorTableRefusesWaitingClientsWithoutSpinning) {
    // The server's process runs out of descriptors because of something else
    // than its connections: its cap cannot help, accept fails with EMFILE.
    CServer server(60000);
    const uint16_t port = server.server->Port();
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    std::vector<int> fillers;
    const CCpuClock cpu(std::to_string(::getpid()));
    {
        tagLimitGuard guard;
        const rlimit low{rlim_t(HighestFd() + 1), guard.saved.rlim_max};
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
        ASSERT_EQ(EMFILE, errno);

        sockaddr_in to{};
        iotc::net::ParseHost("127.0.0.1", port, to);
        for (int fd : waiting) ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        const double share = cpu.Share();
        EXPECT_LT(share, 0.05) << "accept failing with EMFILE must not keep the loop busy";
        for (int fd : waiting)
            EXPECT_TRUE(WaitFor([&] { return Refused(fd); })) << "a waiting client hears a refusal";
        for (int fd : fillers) ::close(fd);
    }
    for (int fd : waiting) ::close(fd);
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, ResolveStatus(port)) << "served once descriptors are free again";
}

}  // namespace
