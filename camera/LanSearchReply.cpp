// LAN search replies; see LanSearchReply.h.
#include "camera/LanSearchReply.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace ktcam {

// Binds m_port on any address and starts the serving thread. The waker is reset first so a wake
// left over from an earlier Stop cannot end the new thread at once.
bool CLanSearchReply::Start(std::string& error) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_port);
    m_fd = iotc::net::OpenUdp(any, true);
    if (m_fd < 0) {
        error = "cannot bind the LAN search port " + std::to_string(m_port) + ": " + std::strerror(errno);
        return false;
    }
    m_stop.Reset();
    m_thread = std::thread([this] { Main(); });
    return true;
}

// The thread is woken and joined before the socket is closed, so it never polls a closed
// descriptor.
void CLanSearchReply::Stop() {
    if (m_thread.joinable()) {
        m_stop.Wake();
        m_thread.join();
    }
    iotc::net::CloseFd(m_fd);
}

void CLanSearchReply::Main() {
    uint8_t buf[1500];
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        // No timeout; EINTR is retried, and any other poll error ends the thread.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Stop is checked before the socket, so it wins even while requests are waiting.
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A datagram larger than the buffer arrives cut short and fails the size test.
        if (n != ssize_t(ioctrl::SLanSearchRequest::kSize) ||
            !ioctrl::SLanSearchRequest::Matches(buf, size_t(n)))
            continue;
        // Limited per source address, before any reply is built.
        if (!m_rate.Allow(from.sin_addr.s_addr, CSourceRate::Clock::now())) continue;
        // The records are fetched on each request, so they reflect the cameras as they are now;
        // one datagram goes to the sender per record.
        for (const ioctrl::SLanSearchReply& r : m_records()) {
            const std::vector<uint8_t> reply = r.Encode();
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

}  // namespace ktcam
