// A session's frames over a datagram path (an ICE pair in libnice's
// non-reliable mode): DTLS 1.2 (OpenSSL on memory buffers) and SCTP on top
// (usrsctp over AF_CONN, its packets carried in DTLS records).
//
// The session keeps talking plain frames on its end of a local socket pair,
// as it does over the TLS tunnel; a bridge thread splits what it writes into
// whole frames and sends each as one SCTP message: live video and audio on
// an ordered stream that gives up on a message older than kAvLifetimeMs
// (partial reliability: a stalled path drops old pictures instead of holding
// back the next key frame; the receiver reports the lost frames by their
// numbers), everything else on a reliable ordered stream. Messages from the
// peer go to the local socket whole, so the session's decoder never sees a
// frame cut by a dropped one.
//
// Identity as over TLS: the device's certificate is self-signed with its
// Ed25519 key, the client reads the key out of it (the caller compares its
// fingerprint); Binding() is exported from the DTLS session for the login.
//
// Threads: Input() is called by the path's reader (one thread); the SCTP
// timer thread (one per process) and the bridge thread call back in; the SSL object is used
// under one lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"

namespace iotc {

class CTlsServerContext;

class CSctpTransport {
public:
    // Sends one datagram to the peer; called from any of the threads above.
    using Output = std::function<void(const uint8_t* data, size_t size)>;
    static constexpr int kAvLifetimeMs = 300;

    // Client side (DTLS client; the peer's key is read, not judged), or the
    // device side with its certificate. Null when OpenSSL or usrsctp refuse.
    static std::unique_ptr<CSctpTransport> Client(Output output);
    static std::unique_ptr<CSctpTransport> Server(Output output,
                                                  const std::shared_ptr<CTlsServerContext>& context);
    // Ends the association at once (an abort to the peer) and frees it.
    ~CSctpTransport();
    CSctpTransport(const CSctpTransport&) = delete;
    CSctpTransport& operator=(const CSctpTransport&) = delete;

    // A datagram from the peer. What it completes for the session goes to
    // the session at once, or with deferDelivery at the next Deliver(): a
    // reader that takes several datagrams per wake-up writes them to the
    // session in one go, and the session wakes once for them.
    void Input(const uint8_t* data, size_t size, bool deferDelivery = false);
    void Deliver();
    // Asks the peer for an answer now (an SCTP heartbeat, inside DTLS): a
    // quiet session shows whether its path still carries anything. Called on
    // the thread that calls Input().
    void Probe();
    // The association's patience with a silent path (see Begin).
    static constexpr uint32_t kRtoMinMs = 300;  // above the peer's delayed acknowledgement (200 ms)
    static constexpr uint32_t kRtoMaxMs = 600;
    static constexpr uint16_t kMaxRetransmits = 120;
    // Once the handshake and the association are up: the session's end of
    // the pair (the caller owns it), -1 on failure or deadline, -2 when
    // abortFd became readable.
    int WaitUp(net::Clock::time_point deadline, int abortFd);
    // Without waiting: the session's end once up (then, and on failure, -1
    // afterwards), -1 with failed set when the link failed or ended.
    int TakeIfUp(bool& failed);
    // Called from any thread, possibly under the transport's locks, when the
    // link came up, failed, or ended after the session closed its end: it
    // must only hand the news on (never call back in). Set before the first
    // datagram comes in.
    void SetNotify(std::function<void()> notify);
    // Client side: the key in the device's certificate (valid after WaitUp).
    const wire::tagPublicKey& PeerKey() const { return m_peerKey; }
    wire::tagDigest Binding() const;

    struct tagImpl;

private:
    CSctpTransport() = default;
    bool Begin(bool client, void* ctx, Output output);
    void Main();

    std::unique_ptr<tagImpl> m_impl;
    wire::tagPublicKey m_peerKey{};
    std::thread m_thread;
};

// Live transports in this process (tests of the lifetime).
size_t LiveSctpTransports();

}  // namespace iotc
