// A private redis-server for the tests of p2pserver's cluster.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../iotc/IotcFixture.h"

namespace iotctest {

// A private redis-server in the foreground: loopback only, its own port and
// folder, nothing saved unless extra settings say otherwise ("--appendonly",
// "yes"; "--requirepass", ...; later ones win). Ended by its pid (also when
// the test process dies).
class CRedis {
public:
    explicit CRedis(std::vector<std::string> extra = {}) : m_port(FreeTcpPort()), m_extra(std::move(extra)) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-redis-XXXXXX";
        if (::mkdtemp(pattern.data())) m_dir = pattern;
        Start();
    }
    ~CRedis() {
        Stop();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    void Start() {
        ASSERT_FALSE(m_dir.empty());
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir(m_dir.c_str()) != 0) ::_exit(127);
            std::vector<const char*> argv = {"redis-server",
                                             "--port",
                                             port.c_str(),
                                             "--bind",
                                             "127.0.0.1",
                                             "--save",
                                             "",
                                             "--appendonly",
                                             "no",
                                             "--dir",
                                             m_dir.c_str(),
                                             "--daemonize",
                                             "no",
                                             "--loglevel",
                                             "warning",
                                             "--logfile",
                                             "redis.log"};
            for (const std::string& e : m_extra) argv.push_back(e.c_str());
            argv.push_back(nullptr);
            ::execvp(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ASSERT_GT(m_pid, 0);
        ASSERT_TRUE(WaitFor([&] { return Listening(); })) << "redis-server did not listen on port " << m_port;
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::kill(m_pid, SIGCONT);  // a paused one ends too
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    uint16_t Port() const { return m_port; }
    // SIGSTOP and SIGCONT: a Redis that stalls (its kernel still accepts
    // connections and takes what is sent) and then carries on.
    void Pause(bool paused) {
        if (m_pid > 0) ::kill(m_pid, paused ? SIGSTOP : SIGCONT);
    }
    // PUBLISH over a connection of its own, as anyone who reaches Redis could: the
    // number of subscribers that got it, -1 without an answer.
    int Publish(const std::string& channel, const std::string& message) const {
        sockaddr_in to{};
        iotc::net::ParseHost("127.0.0.1", m_port, to);
        iotc::net::EIo io;
        int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(2000), -1, io);
        if (fd < 0) return -1;
        std::string cmd = "*3\r\n$7\r\nPUBLISH\r\n";
        for (const std::string* arg : {&channel, &message})
            cmd += "$" + std::to_string(arg->size()) + "\r\n" + *arg + "\r\n";
        char buf[64] = {};
        const bool ok =
            iotc::net::SendAll(fd, cmd.data(), cmd.size(), iotc::net::After(2000), -1) == iotc::net::kOk &&
            ::recv(fd, buf, sizeof(buf) - 1, 0) > 0 && buf[0] == ':';
        iotc::net::CloseFd(fd);
        return ok ? std::atoi(buf + 1) : -1;
    }

private:
    // PING answers +PONG, or -NOAUTH on a Redis that wants a password: either way it is up.
    bool Listening() const {
        sockaddr_in to{};
        iotc::net::ParseHost("127.0.0.1", m_port, to);
        iotc::net::EIo io;
        int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(500), -1, io);
        if (fd < 0) return false;
        const char ping[] = "PING\r\n";
        char buf[16] = {};
        const bool ok =
            iotc::net::SendAll(fd, ping, sizeof(ping) - 1, iotc::net::After(500), -1) == iotc::net::kOk &&
            ::recv(fd, buf, sizeof(buf) - 1, 0) > 0 &&
            (std::string(buf).rfind("+PONG", 0) == 0 || std::string(buf).rfind("-NOAUTH", 0) == 0);
        iotc::net::CloseFd(fd);
        return ok;
    }

    uint16_t m_port;
    std::vector<std::string> m_extra;
    std::string m_dir;
    pid_t m_pid = -1;
};

}  // namespace iotctest
