// TURN over TLS, which libnice does not speak (its "TLS" relay type is plain
// TCP outside Google's and Microsoft's dialects): libnice talks TURN over
// TCP to a listener of ours on loopback, and every connection it makes there
// goes on through TLS to the TURN server's TLS port. The server must present
// the key whose pin the rendezvous server named; any other key ends the
// connection before a byte of TURN crosses it.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {

class CTlsTunnel;

class CTurnTlsBridge {
public:
    // Null when no loopback listener can be made.
    static std::unique_ptr<CTurnTlsBridge> Start(const sockaddr_in& server, const wire::tagDigest& pin,
                                                 int connectMs);
    // Ends the waiting for connections and every connection.
    ~CTurnTlsBridge();
    CTurnTlsBridge(const CTurnTlsBridge&) = delete;
    CTurnTlsBridge& operator=(const CTurnTlsBridge&) = delete;

    // Where libnice is to find "the TURN server" (127.0.0.1).
    const sockaddr_in& Local() const { return m_local; }

    // libnice makes one connection per TURN server and component, and none
    // again: the waiting ends (and the listener closes) after it.
    static constexpr size_t kMaxConnections = 1;

private:
    CTurnTlsBridge(int listener, const sockaddr_in& server, const wire::tagDigest& pin, int connectMs);
    void Main();

    int m_listener;
    sockaddr_in m_local{};
    const sockaddr_in m_server;
    const wire::tagDigest m_pin;
    const int m_connectMs;
    net::CWaker m_stop;
    std::mutex m_lock;  // guards m_tunnels
    std::vector<std::unique_ptr<CTlsTunnel>> m_tunnels;
    std::thread m_thread;
};

}  // namespace iotc
