// TURN over TLS for libnice; see TurnTlsBridge.h.
#include "iotc/src/TurnTlsBridge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include "iotc/src/TlsTunnel.h"
#include "iotc/src/Trace.h"

namespace iotc {

// Lets libnice reach a TURN server over TLS: Start opens a loopback listener and a thread that
// takes up to kMaxConnections connections from it. Each one is joined to a new TCP connection to
// the server through a pinned TLS tunnel, whose plain end is the accepted socket. Tunnels stay in
// m_tunnels until the destructor wakes the thread through m_stop, joins it and drops them.
std::unique_ptr<CTurnTlsBridge> CTurnTlsBridge::Start(const sockaddr_in& server, const wire::tagDigest& pin,
                                                      int connectMs) {
    if (pin == wire::tagDigest{}) return nullptr;  // no key to hold the server to
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = net::ListenTcp(loopback, 4);
    if (listener < 0) return nullptr;
    std::unique_ptr<CTurnTlsBridge> b(new CTurnTlsBridge(listener, server, pin, connectMs));
    b->m_thread = std::thread(&CTurnTlsBridge::Main, b.get());
    return b;
}

CTurnTlsBridge::CTurnTlsBridge(int listener, const sockaddr_in& server, const wire::tagDigest& pin,
                               int connectMs)
    : m_listener(listener), m_server(server), m_pin(pin), m_connectMs(connectMs) {
    m_local.sin_family = AF_INET;
    m_local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Local() reports the port the listener actually holds, read back from the socket.
    m_local.sin_port = htons(net::LocalPort(listener));
}

CTurnTlsBridge::~CTurnTlsBridge() {
    m_stop.Wake();
    if (m_thread.joinable()) m_thread.join();
    net::CloseFd(m_listener);  // when the thread ended before its connection
    std::lock_guard<std::mutex> guard(m_lock);
    m_tunnels.clear();
}

void CTurnTlsBridge::Main() {
    pthread_setname_np(pthread_self(), "turn-tls");
    for (size_t made = 0; made < kMaxConnections;) {
        pollfd p[2] = {{m_listener, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        // A poll failure other than EINTR ends the thread with the listener still open; the
        // destructor closes it.
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Stop is checked before the listener, so a wake wins over a pending connection.
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        int plain = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (plain < 0) continue;
        // Counted at accept, so a failed server connection still uses up the limit and the
        // listener then closes.
        ++made;
        // One deadline covers both the TCP connect and the TLS handshake.
        const auto deadline = net::After(m_connectMs);
        net::EIo reason = net::kOk;
        const int tcp = net::ConnectTcp(m_server, nullptr, deadline, m_stop.Fd(), reason);
        if (tcp < 0) {
            IOTC_ERR("TURN over TLS: no connection to %s:%u", net::AddrText(m_server).c_str(),
                     unsigned(net::Port(m_server)));
            // Closing the plain end shows libnice its connection ended.
            net::CloseFd(plain);
            continue;
        }
        // ConnectPinned takes over tcp and plain even when it fails, so neither is closed here.
        auto tunnel = CTlsTunnel::ConnectPinned(tcp, m_pin, plain, deadline, m_stop.Fd(), reason);
        if (!tunnel) {
            // kWoken means the destructor is stopping the bridge, so it is not logged.
            if (reason != net::kWoken)
                IOTC_ERR("TURN over TLS: %s:%u %s", net::AddrText(m_server).c_str(),
                         unsigned(net::Port(m_server)),
                         reason == net::kTimeout ? "did not finish the handshake in time"
                                                 : "refused, or presented a key other than the one named");
            continue;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_tunnels.push_back(std::move(tunnel));
    }
    net::CloseFd(m_listener);
}

}  // namespace iotc
