// TLS under the session frames; see TlsTunnel.h.
#include "iotc/src/TlsTunnel.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace iotc {

using net::Clock;

const char kLoginBindingLabel[] = "EXPORTER-quelix-login";

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPending = 256 * 1024;  // plain bytes held on their way to the session
// What a closing tunnel may spend passing on the last bytes of its session.
// Short: a device ends sessions on its service thread.
constexpr int kDrainMs = 100;

SSL* NewSsl(SSL_CTX* ctx, int fd) {
    // The SDK never raises SIGPIPE in its host program: writes go out with MSG_NOSIGNAL.
    BIO* bio = static_cast<BIO*>(wire::NoSignalSocketBio(fd));
    SSL* ssl = bio ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        BIO_free(bio);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ssl;
}

void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Every SSL_CTX speaks TLS 1.3 only, without tickets or resumption: each
// session is a full handshake that proves the device key again.
void Common(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

// Forward-secret AEAD suites only, for what speaks TLS 1.2 or DTLS 1.2
// (TLS 1.3 has nothing else): no static RSA, no CBC with SHA-1.
constexpr char kAeadSuites[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

// DTLS 1.2 (OpenSSL has no DTLS 1.3), no tickets or resumption either;
// the extended master secret that the exporter relies on is OpenSSL's default.
void CommonDtls(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kAeadSuites);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_QUERY_MTU);
}

// Accepts any certificate: it is self-signed by design, and what counts is
// its key, which the caller compares with the fingerprint it expects.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
    return 1;
}

// A client context with settings that takes any certificate (the caller
// judges the key in it); made once per kind and kept for the process.
SSL_CTX* AnyCertificateClient(const SSL_METHOD* method, void (*settings)(SSL_CTX*)) {
    SSL_CTX* c = SSL_CTX_new(method);
    if (c) {
        settings(c);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAnyCertificate);
    }
    return c;
}

SSL_CTX* ClientContext() {
    static SSL_CTX* ctx = AnyCertificateClient(TLS_client_method(), Common);
    return ctx;
}

// Towards a TURN server: TLS 1.2 as well (coturn speaks no 1.3), forward
// secret AEAD suites only; the key is judged by its pin after the handshake.
void TurnSettings(SSL_CTX* c) {
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, kAeadSuites);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
}

SSL_CTX* PinnedClientContext() {
    static SSL_CTX* ctx = AnyCertificateClient(TLS_client_method(), TurnSettings);
    return ctx;
}

}  // namespace

std::shared_ptr<CTlsServerContext> CTlsServerContext::Make(const wire::CDeviceKey& key) {
    auto* pkey = static_cast<EVP_PKEY*>(key.Native());
    X509* cert = static_cast<X509*>(wire::SelfSignedCertificate(key, "quelix-device"));
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* dtls = SSL_CTX_new(DTLS_server_method());
    bool ok = cert && ctx && dtls;
    if (ok) {
        Common(ctx);
        ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
    }
    // OpenSSL's DTLS 1.2 finds no cipher suite for an Ed25519 certificate,
    // so DTLS presents a P-256 key of this process's, certified by the device
    // key: the chain is that certificate and the device's own.
    EVP_PKEY* leafKey = ok ? EVP_EC_gen("P-256") : nullptr;
    X509* leaf = leafKey ? X509_new() : nullptr;
    ok = ok && leaf;
    if (ok) {
        X509_set_version(leaf, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(leaf), 2);
        X509_gmtime_adj(X509_getm_notBefore(leaf), -24 * 3600);
        X509_gmtime_adj(X509_getm_notAfter(leaf), 20L * 365 * 24 * 3600);
        X509_set_subject_name(leaf, X509_get_subject_name(cert));
        X509_set_issuer_name(leaf, X509_get_subject_name(cert));
        ok = X509_set_pubkey(leaf, leafKey) == 1 && X509_sign(leaf, pkey, nullptr) > 0;
    }
    if (ok) {
        CommonDtls(dtls);
        ok = SSL_CTX_use_certificate(dtls, leaf) == 1 && SSL_CTX_use_PrivateKey(dtls, leafKey) == 1 &&
             SSL_CTX_add1_chain_cert(dtls, cert) == 1;
    }
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
    X509_free(cert);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        SSL_CTX_free(dtls);
        return nullptr;
    }
    return std::shared_ptr<CTlsServerContext>(new CTlsServerContext(ctx, dtls));
}

CTlsServerContext::~CTlsServerContext() {
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
    SSL_CTX_free(static_cast<SSL_CTX*>(m_dtls));
}

void* DtlsClientContext() {
    static SSL_CTX* ctx = AnyCertificateClient(DTLS_client_method(), CommonDtls);
    return ctx;
}

CTlsTunnel::CTlsTunnel(int tcpFd, void* ssl) : m_tcp(tcpFd), m_ssl(ssl) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        m_local = pair[0];
        m_offered = pair[1];
        SetNonBlocking(m_local);
    }
    SetNonBlocking(m_tcp);
}

CTlsTunnel::~CTlsTunnel() {
    if (m_thread.joinable()) {
        // Only a tunnel past its handshake can have anything to pass on.
        std::unique_lock<std::mutex> lock(m_doneLock);
        if (m_pumping)
            m_doneCv.wait_for(lock, std::chrono::milliseconds(kDrainMs), [this] { return m_done; });
    }
    m_stop.Wake();
    if (m_thread.joinable()) m_thread.join();
    SSL_free(static_cast<SSL*>(m_ssl));
    net::CloseFd(m_tcp);
    net::CloseFd(m_local);
    net::CloseFd(m_offered);
}

std::unique_ptr<CTlsTunnel> CTlsTunnel::Connect(int tcpFd, Clock::time_point deadline, int wakeFd,
                                                net::EIo& reason) {
    SSL_CTX* ctx = ClientContext();
    SSL* ssl = ctx ? NewSsl(ctx, tcpFd) : nullptr;
    std::unique_ptr<CTlsTunnel> t(new CTlsTunnel(tcpFd, ssl));
    reason = net::kBroken;
    if (!ssl || t->m_local < 0 || !t->Handshake(true, deadline, wakeFd, reason)) return nullptr;
    X509* cert = SSL_get0_peer_certificate(ssl);
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
    size_t len = t->m_peerKey.size();
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key, t->m_peerKey.data(), &len) != 1 || len != t->m_peerKey.size()) {
        ERR_clear_error();
        reason = net::kBroken;
        return nullptr;
    }
    t->m_peerPin = wire::KeyPin(key);
    t->m_thread = std::thread(&CTlsTunnel::Main, t.get(), false, deadline);
    return t;
}

std::unique_ptr<CTlsTunnel> CTlsTunnel::ConnectPinned(int tcpFd, const wire::tagDigest& pin, int plainFd,
                                                      Clock::time_point deadline, int wakeFd,
                                                      net::EIo& reason) {
    SSL_CTX* ctx = PinnedClientContext();
    SSL* ssl = ctx ? NewSsl(ctx, tcpFd) : nullptr;
    std::unique_ptr<CTlsTunnel> t(new CTlsTunnel(tcpFd, ssl));
    net::CloseFd(t->m_local);
    net::CloseFd(t->m_offered);
    t->m_local = plainFd;
    if (plainFd >= 0) SetNonBlocking(plainFd);
    reason = net::kBroken;
    if (!ssl || plainFd < 0 || !t->Handshake(true, deadline, wakeFd, reason)) return nullptr;
    X509* cert = SSL_get0_peer_certificate(ssl);
    const bool match =
        cert && pin != wire::tagDigest{} && wire::DigestEqual(wire::KeyPin(X509_get0_pubkey(cert)), pin);
    ERR_clear_error();
    if (!match) {
        reason = net::kBroken;
        return nullptr;
    }
    t->m_thread = std::thread(&CTlsTunnel::Main, t.get(), false, deadline);
    return t;
}

std::unique_ptr<CTlsTunnel> CTlsTunnel::Accept(int tcpFd, std::shared_ptr<CTlsServerContext> context,
                                               int handshakeMs) {
    SSL* ssl = context ? NewSsl(static_cast<SSL_CTX*>(context->Native()), tcpFd) : nullptr;
    std::unique_ptr<CTlsTunnel> t(new CTlsTunnel(tcpFd, ssl));
    if (!ssl || t->m_local < 0) return nullptr;
    t->m_thread = std::thread(&CTlsTunnel::Main, t.get(), true, net::After(handshakeMs));
    return t;
}

void CTlsTunnel::Release(std::unique_ptr<CTlsTunnel> tunnel) {
    if (!tunnel || !tunnel->m_thread.joinable()) return;  // no thread: freed here
    CTlsTunnel* t = tunnel.release();
    t->m_thread.detach();
    std::unique_lock<std::mutex> lock(t->m_doneLock);
    if (!t->m_done) {
        t->m_released = true;
        return;
    }
    lock.unlock();
    delete t;  // the thread has left every member behind
}

int CTlsTunnel::TakeLocalFd() {
    const int fd = m_offered;
    m_offered = -1;
    return fd;
}

wire::tagDigest CTlsTunnel::Binding() const {
    std::lock_guard<std::mutex> guard(m_bindingLock);
    return m_binding;
}

bool CTlsTunnel::Handshake(bool client, Clock::time_point deadline, int wakeFd, net::EIo& reason) {
    SSL* ssl = static_cast<SSL*>(m_ssl);
    for (;;) {
        const int rc = client ? SSL_connect(ssl) : SSL_accept(ssl);
        if (rc == 1) break;
        const int err = SSL_get_error(ssl, rc);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            reason = net::kBroken;
            return false;
        }
        // The session end closing (a handshake the session gave up on) ends it too.
        pollfd p[3] = {{m_tcp, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                       {m_stop.Fd(), POLLIN, 0},
                       {wakeFd, POLLIN, 0}};
        const int n = ::poll(p, wakeFd >= 0 ? 3 : 2, net::MsUntil(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p[1].revents & POLLIN) || (wakeFd >= 0 && (p[2].revents & POLLIN))) {
            reason = net::kWoken;
            return false;
        }
        if (n == 0) {
            reason = net::kTimeout;
            return false;
        }
    }
    wire::tagDigest binding{};
    if (SSL_export_keying_material(ssl, binding.data(), binding.size(), kLoginBindingLabel,
                                   sizeof(kLoginBindingLabel) - 1, nullptr, 0, 0) != 1) {
        ERR_clear_error();
        reason = net::kBroken;
        return false;
    }
    std::lock_guard<std::mutex> guard(m_bindingLock);
    m_binding = binding;
    reason = net::kOk;
    return true;
}

void CTlsTunnel::Main(bool handshakeFirst, Clock::time_point deadline) {
    pthread_setname_np(pthread_self(), "tls");
    net::EIo reason = net::kOk;
    if (!handshakeFirst || Handshake(false, deadline, -1, reason)) Pump();
    // Either side gone: the session sees its socket end, the peer a TLS close.
    if (m_local >= 0) ::shutdown(m_local, SHUT_RDWR);
    SSL_shutdown(static_cast<SSL*>(m_ssl));
    ERR_clear_error();
    ::shutdown(m_tcp, SHUT_RDWR);
    bool released = false;
    {
        std::lock_guard<std::mutex> guard(m_doneLock);
        m_done = true;
        released = m_released;
        m_doneCv.notify_all();
    }
    if (released) delete this;  // detached: nobody else holds the tunnel
}

void CTlsTunnel::Pump() {
    {
        std::lock_guard<std::mutex> guard(m_doneLock);
        m_pumping = true;
    }
    SSL* ssl = static_cast<SSL*>(m_ssl);
    std::vector<uint8_t> toSession;  // decrypted, not yet taken by the session's socket
    std::vector<uint8_t> toPeer;     // from the session, not yet taken by SSL_write
    std::vector<uint8_t> chunk(kChunk);
    bool peerEnded = false, sessionEnded = false;
    // The session stopped reading (its end shut down): what the peer still
    // sends is dropped, but what the session wrote before -- its last reply,
    // its close -- still goes out.
    bool sessionDeaf = false;
    // Whether a socket may have bytes for us: set by poll, cleared by a read
    // that found none, so an idle side costs no system call per round.
    bool tcpIn = true, localIn = true;
    for (;;) {
        bool moved = false;
        short tcpEvents = 0;
        // Network -> session, while the session keeps up.
        while (!peerEnded && toSession.size() < kPending && (tcpIn || SSL_has_pending(ssl))) {
            const int n = SSL_read(ssl, chunk.data(), int(chunk.size()));
            if (n > 0) {
                toSession.insert(toSession.end(), chunk.data(), chunk.data() + n);
                moved = true;
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_READ) {
                tcpIn = false;
            } else if (err == SSL_ERROR_WANT_WRITE) {
                tcpIn = false;
                tcpEvents |= POLLOUT;
            } else {
                peerEnded = true;
            }
            break;
        }
        if (sessionDeaf) toSession.clear();
        while (!toSession.empty()) {
            const ssize_t n =
                ::send(m_local, toSession.data(), toSession.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                toSession.erase(toSession.begin(), toSession.begin() + n);
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                sessionDeaf = true;
                toSession.clear();
            }
            break;
        }
        if (peerEnded && toSession.empty()) return;
        // Session -> network.
        if (toPeer.empty() && !sessionEnded && localIn) {
            const ssize_t n = ::recv(m_local, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                toPeer.assign(chunk.data(), chunk.data() + n);
                moved = true;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                localIn = false;
            } else {
                sessionEnded = true;
            }
        }
        while (!toPeer.empty()) {
            const int n = SSL_write(ssl, toPeer.data(), int(toPeer.size()));
            if (n > 0) {
                toPeer.erase(toPeer.begin(), toPeer.begin() + n);
                moved = true;
                continue;
            }
            const int err = SSL_get_error(ssl, n);
            ERR_clear_error();
            if (err == SSL_ERROR_WANT_WRITE)
                tcpEvents |= POLLOUT;
            else if (err == SSL_ERROR_WANT_READ)
                tcpIn = false;
            else
                return;
            break;
        }
        if (sessionEnded && toPeer.empty()) return;
        if (moved) continue;
        // Nothing moved: sleep until a socket can take or give bytes.
        if (!peerEnded && toSession.size() < kPending && !tcpIn) tcpEvents |= POLLIN;
        short localEvents = 0;
        if (!toSession.empty()) localEvents |= POLLOUT;
        if (toPeer.empty() && !sessionEnded && !localIn) localEvents |= POLLIN;
        pollfd p[3] = {{m_tcp, tcpEvents, 0}, {m_local, localEvents, 0}, {m_stop.Fd(), POLLIN, 0}};
        const int n = ::poll(p, 3, -1);
        if (n < 0 && errno != EINTR) return;
        if (p[2].revents & POLLIN) return;
        if ((p[0].revents & POLLNVAL) || (p[1].revents & POLLNVAL)) return;
        // Errors and hang-ups show in the next read or write.
        if (p[0].revents) tcpIn = true;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) localIn = true;
    }
}

}  // namespace iotc
