// TLS 1.3 under a session's frames: everything a session says, on every path
// (LAN, P2P, through the relay), crosses the network encrypted.
//
// The session code keeps talking plain frames on a local socket (one end of
// a socket pair); a tunnel thread moves the bytes between that socket and the
// network socket through one OpenSSL connection, so the session's reader and
// writer threads never share an SSL object.
//
// Identity: the device's TLS certificate is self-signed with the device's
// Ed25519 key; the client takes the key out of the certificate and the
// caller compares its fingerprint with the one it expects. Binding(): a value
// exported from the TLS session (RFC 8446 7.5) that both ends mix into the
// login proof, so a proof made inside one TLS session is worthless in any
// other -- a relay in the middle cannot splice a login onto its own session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {

// The device's side of TLS: its self-signed certificate and key, shared by
// all sessions of one device.
class CTlsServerContext {
public:
    // Null when the certificate cannot be made.
    static std::shared_ptr<CTlsServerContext> Make(const wire::CDeviceKey& key);
    ~CTlsServerContext();
    void* Native() const { return m_ctx; }       // SSL_CTX for TLS
    void* NativeDtls() const { return m_dtls; }  // SSL_CTX for DTLS, the same certificate

private:
    CTlsServerContext(void* ctx, void* dtls) : m_ctx(ctx), m_dtls(dtls) {}
    void* m_ctx;
    void* m_dtls;
};

// The client's DTLS context (SSL_CTX): any certificate, its key judged by the caller.
void* DtlsClientContext();
// The label both ends export the login binding under.
extern const char kLoginBindingLabel[];

class CTlsTunnel {
public:
    // Client side: handshakes on the connected socket (taken over in any
    // case) until deadline or until wakeFd is readable, then starts pumping.
    // Null on failure with reason kTimeout, kWoken or kBroken.
    static std::unique_ptr<CTlsTunnel> Connect(int tcpFd, net::Clock::time_point deadline, int wakeFd,
                                               net::EIo& reason);
    // Client side towards a server that is no device (the TURN server over
    // TLS, 1.2 or later): its certificate's key must have pin (wire::KeyPin). The tunnel's
    // plain end is plainFd (taken over in any case) instead of a socket pair.
    static std::unique_ptr<CTlsTunnel> ConnectPinned(int tcpFd, const wire::tagDigest& pin, int plainFd,
                                                     net::Clock::time_point deadline, int wakeFd,
                                                     net::EIo& reason);
    // Device side: the handshake runs on the tunnel's thread within handshakeMs,
    // so the caller never waits on a stranger; the local socket just stays
    // silent until the client finished it (and is closed when it fails).
    static std::unique_ptr<CTlsTunnel> Accept(int tcpFd, std::shared_ptr<CTlsServerContext> context,
                                              int handshakeMs);
    // Gives the thread a moment to pass on what the session wrote before it
    // closed its end (a last reply, the close frame), then ends the tunnel.
    ~CTlsTunnel();
    CTlsTunnel(const CTlsTunnel&) = delete;
    CTlsTunnel& operator=(const CTlsTunnel&) = delete;

    // The plain end for the session; the caller owns it from then on. -1 the second time.
    int TakeLocalFd();
    // Client side: the public key in the device's certificate.
    const wire::tagPublicKey& PeerKey() const { return m_peerKey; }
    // Client side: the pin (wire::KeyPin) of the key in the peer's certificate.
    const wire::tagDigest& PeerPin() const { return m_peerPin; }
    // The session's binding value; all zero until the handshake is done.
    wire::tagDigest Binding() const;
    // Hands a tunnel past its handshake over to its own thread: it lives on
    // until either end closes (the holder of its plain end closing it, or the
    // peer), then frees itself. For a connection whose plain end is all its
    // holder keeps.
    static void Release(std::unique_ptr<CTlsTunnel> tunnel);

private:
    CTlsTunnel(int tcpFd, void* ssl);
    bool Handshake(bool client, net::Clock::time_point deadline, int wakeFd, net::EIo& reason);
    void Main(bool handshakeFirst, net::Clock::time_point deadline);
    void Pump();

    int m_tcp;
    int m_local = -1;    // the tunnel's end of the pair
    int m_offered = -1;  // the session's end until taken
    void* m_ssl;         // SSL, used by the tunnel thread only once it runs
    wire::tagPublicKey m_peerKey{};
    wire::tagDigest m_peerPin{};
    mutable std::mutex m_bindingLock;  // guards m_binding
    wire::tagDigest m_binding{};
    net::CWaker m_stop;
    std::mutex m_doneLock;  // guards m_pumping and m_done
    std::condition_variable m_doneCv;
    bool m_pumping = false;   // past the handshake
    bool m_done = false;      // the thread has finished
    bool m_released = false;  // the thread frees the tunnel when it finishes
    std::thread m_thread;
};

}  // namespace iotc
