// Socket helpers; see Net.h.
#include "iotc/wire/Net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace iotc::net {

// addr is zeroed and its family and port (network order) are set before anything else. A
// dotted-quad text is taken as it is; only other text goes to the resolver.
bool ParseHost(const std::string& text, uint16_t port, sockaddr_in& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const std::string& host = text;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return true;
    // A host name: the resolver's first IPv4 address (blocks for as long as the resolver takes).
    if (host.empty() || host.size() > 253) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    // Because hints restrict results to AF_INET, ai_addr is a sockaddr_in, and only the first
    // result is used.
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// Splits at the last colon and requires one to five digits after it. "cam.local:8080" gives port
// 8080, while "host:" and "host:123456" are rejected. Five digits cannot overflow unsigned, and
// 99999 is caught by the 65535 check.
bool ParseHostPort(const std::string& text, sockaddr_in& addr) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size()) return false;
    unsigned port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + unsigned(text[i] - '0');
    }
    return port <= 65535 && ParseHost(text.substr(0, colon), uint16_t(port), addr);
}

// Gives the address alone in dotted-quad form, without the port.
std::string AddrText(const sockaddr_in& addr) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return text;
}

uint16_t Port(const sockaddr_in& addr) {
    return ntohs(addr.sin_port);
}

// A self-pipe with both ends non-blocking. If pipe2 fails, both fds are -1: poll ignores a
// negative fd, so Woken stays false.
CWaker::CWaker() {
    if (::pipe2(m_fd, O_NONBLOCK | O_CLOEXEC) != 0) m_fd[0] = m_fd[1] = -1;
}
CWaker::~CWaker() {
    CloseFd(m_fd[0]);
    CloseFd(m_fd[1]);
}
// When the pipe is full the write fails with EAGAIN, but the pipe is already readable, so no wake
// is lost.
void CWaker::Wake() {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd[1], &c, 1);
}
// Drains until read fails with EAGAIN on the empty non-blocking pipe. Woken stays true until this
// runs.
void CWaker::Reset() {
    char buf[64];
    while (::read(m_fd[0], buf, sizeof(buf)) > 0) {
    }
}
bool CWaker::Woken() const {
    pollfd p{m_fd[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Setting fd to -1 makes a second CloseFd on the same variable do nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Clamped to the range 0 to 1,000,000 ms for poll's int timeout. A deadline already past gives 0,
// so poll only checks readiness.
int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left > 1000000 ? 1000000 : left);
}

// Waits for events on fd or the waker; kOk, kTimeout or kWoken.
static EIo Wait(int fd, short events, Clock::time_point deadline, int wakeFd) {
    // On EINTR the timeout is recomputed. A wake takes priority over readiness of fd, and the wake
    // pipe is not drained here.
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(p, wakeFd >= 0 ? 2 : 1, MsUntil(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kBroken;
        if (wakeFd >= 0 && (p[1].revents & POLLIN)) return kWoken;
        if (n == 0) return kTimeout;
        return kOk;
    }
}

// Connects non-blocking so the deadline and waker apply, optionally from a bound local address.
// reason is set on every path. After connecting, the socket is switched back to blocking and
// TCP_NODELAY is set.
int ConnectTcp(const sockaddr_in& to, const sockaddr_in* from, Clock::time_point deadline, int wakeFd,
               EIo& reason) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = kBroken;
        return -1;
    }
    if (from && ::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof(*from)) != 0) {
        reason = kRefused;
        CloseFd(fd);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (rc != 0 && errno != EINPROGRESS) {
        reason = kRefused;
        CloseFd(fd);
        return -1;
    }
    if (rc != 0) {
        reason = Wait(fd, POLLOUT, deadline, wakeFd);
        int err = 0;
        socklen_t len = sizeof(err);
        // Once the socket is writable, SO_ERROR holds the result of the pending connect.
        if (reason == kOk && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
            reason = kRefused;
        if (reason != kOk) {
            CloseFd(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    reason = kOk;
    return fd;
}

// SO_REUSEADDR lets a new listener bind the port while old connections on it linger in TIME_WAIT.
int ListenTcp(const sockaddr_in& addr, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, backlog) != 0) {
        CloseFd(fd);
        return -1;
    }
    return fd;
}

int OpenUdp(const sockaddr_in& addr, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    if (reuse) {
        // Every camera of a process listens on the same lookup port; broadcasts
        // reach all sockets that share it.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    }
    // On bind failure CloseFd sets fd to -1, which is what is returned.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) CloseFd(fd);
    return fd;
}

// Useful after binding port 0, to learn the port the kernel chose. Returns 0 on failure.
uint16_t LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// With deadMs 30000: idle 15 s, probes every 5 s, 3 probes, so 15+3·5 = 30 s of silence ends the
// connection. TCP_USER_TIMEOUT also limits unacknowledged sent data to 30000 ms. Small values are
// raised to 1 s.
void LimitSilence(int fd, int deadMs) {
    const int one = 1;
    const int idle = std::max(1, deadMs / 2000);
    const int interval = std::max(1, deadMs / 6000);
    const int probes = 3;
    const unsigned timeout = unsigned(deadMs);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
}

// MSG_DONTWAIT makes each send non-blocking even on a blocking socket, so waiting happens only in
// Wait, under the deadline and waker. A partial send continues with the rest. A zero return or
// other error gives kClosed.
EIo SendAll(int fd, const void* data, size_t size, Clock::time_point deadline, int wakeFd) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const EIo w = Wait(fd, POLLOUT, deadline, wakeFd);
            if (w != kOk) return w;
            continue;
        }
        return kClosed;
    }
    return kOk;
}

EIo SendFrame(int fd, uint8_t type, uint8_t channel, const std::vector<uint8_t>& payload,
              Clock::time_point deadline, int wakeFd) {
    std::vector<uint8_t> frame;
    wire::AppendFrame(frame, type, channel, payload.data(), payload.size());
    return SendAll(fd, frame.data(), frame.size(), deadline, wakeFd);
}

// The decoder is asked first, so frames already buffered are returned without touching the socket.
// Any decoder result other than kFrame or kNeedMore gives kBroken. Each recv reads at most the
// room the decoder offers.
EIo RecvFrame(int fd, wire::CFrameDecoder& decoder, wire::tagFrameHeader& header, const uint8_t*& payload,
              Clock::time_point deadline, int wakeFd) {
    for (;;) {
        const auto r = decoder.Next(header, payload);
        if (r == wire::CFrameDecoder::kFrame) return kOk;
        if (r != wire::CFrameDecoder::kNeedMore) return kBroken;
        const EIo w = Wait(fd, POLLIN, deadline, wakeFd);
        if (w != kOk) return w;
        size_t room = 0;
        uint8_t* dst = decoder.WriteSpace(room);
        const ssize_t n = ::recv(fd, dst, room, MSG_DONTWAIT);
        // A zero-byte recv means the peer shut the connection down in order.
        if (n == 0) return kClosed;
        if (n < 0) {
            // These errors loop back to the decoder and Wait rather than failing.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return kClosed;
        }
        decoder.Commit(size_t(n));
    }
}

}  // namespace iotc::net
