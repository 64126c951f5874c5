// Helpers every test and benchmark shares: a polling wait with one generous
// deadline, and free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace testutil {

// How long a test waits for something that should happen at once: far beyond
// what a loaded CI machine needs, so a miss means it did not happen.
inline constexpr std::chrono::milliseconds kWaitLimit{20000};

// Polls cond every 5 ms until it holds (true) or limit passes (false).
template <typename Cond>
bool WaitFor(Cond&& cond, std::chrono::milliseconds limit = kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback port of the given socket type nobody uses right now (bound to 0
// and released; a TCP port is listened on first so it is a real listener's).
inline uint16_t FreePort(int type = SOCK_DGRAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (type == SOCK_STREAM) ::listen(fd, 1);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline uint16_t FreeTcpPort() {
    return FreePort(SOCK_STREAM);
}
inline uint16_t FreeUdpPort() {
    return FreePort(SOCK_DGRAM);
}

}  // namespace testutil
