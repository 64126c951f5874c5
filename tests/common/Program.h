// One program a test runs (p2pserver, ktcam, iotc-probe): started with its
// arguments and extra environment, standard output and error into a file of
// the test's, ended by its pid (and killed with the test process if that dies
// first).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/Loopback.h"

namespace testutil {

class CProgram {
public:
    // env: "NAME=value" entries set for the program on top of the test's environment.
    CProgram(std::vector<std::string> args, std::string logPath, std::vector<std::string> env = {})
        : m_log(std::move(logPath)) {
        m_pid = ::fork();
        if (m_pid != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (std::string& e : env) ::putenv(e.data());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ~CProgram() { End(SIGKILL); }
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    // Sends sig and waits for the end: the exit status, -1 when a signal ended it.
    int End(int sig = SIGTERM) {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, sig);
        Reap(0);
        return m_status;
    }
    // Waits up to a generous limit for the program to end on its own; its
    // exit status, -2 when it still runs.
    int Exited() {
        if (m_pid > 0) WaitFor([&] { return Reap(WNOHANG); });
        return m_pid > 0 ? -2 : m_status;
    }
    std::string Output() const {
        std::ifstream in(m_log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool WaitOutput(const std::string& text) const {
        return WaitFor([&] { return Output().find(text) != std::string::npos; });
    }

private:
    bool Reap(int flags) {
        int status = 0;
        if (::waitpid(m_pid, &status, flags) != m_pid) return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return true;
    }

    std::string m_log;
    pid_t m_pid = -1;
    int m_status = -1;
};

}  // namespace testutil
