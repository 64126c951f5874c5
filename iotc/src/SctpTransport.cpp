// DTLS and SCTP under a session's frames; see SctpTransport.h.
#include "iotc/src/SctpTransport.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <cstring>
#include <set>

#include "iotc/src/TlsTunnel.h"
#include "iotc/src/Trace.h"

namespace iotc {

using net::Clock;

namespace {

// Both ends use this port inside their own association (AF_CONN ports only
// tell associations of one address apart).
constexpr uint16_t kSctpPort = 5000;
// SCTP packets, DTLS records and the datagrams under them stay below what
// every path carries, TURN's headers included.
constexpr int kSctpMtu = 1152;
constexpr int kDtlsMtu = 1200;
constexpr int kBuffer = 4 << 20;      // SCTP send and receive buffers
constexpr size_t kChunk = 256 << 10;  // read from the session at once
constexpr uint16_t kReliableStream = 0;
constexpr uint16_t kAvStream = 1;
// Messages for the session not yet taken by its socket; a session reads
// continuously, so only a stuck one gets near this, and then the link ends.
constexpr size_t kMaxToSession = 16u << 20;

std::atomic<size_t> g_live{0};
// The timer thread sleeps through times without associations; a new one
// wakes it. Never destroyed: the thread is still waiting on them while the
// process exits, and destroying a condition variable with a waiter blocks.
struct tagTimerRest {
    std::mutex lock;
    std::condition_variable cv;
};
tagTimerRest& TimerRest() {
    static auto* rest = new tagTimerRest();
    return *rest;
}
// The transport whose Input() runs on this thread with its delivery deferred.
thread_local const void* t_deferring = nullptr;

// The datagrams a DTLS write produced, one BIO write each.
struct tagDatagrams {
    std::vector<std::string> out;
};

int DgramWrite(BIO* bio, const char* data, int size) {
    auto* sink = static_cast<tagDatagrams*>(BIO_get_data(bio));
    if (sink && size > 0) sink->out.emplace_back(data, size_t(size));
    return size;
}

long DgramCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
    }
}

int DgramCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* DgramMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelix datagrams");
        if (m) {
            BIO_meth_set_write(m, DgramWrite);
            BIO_meth_set_ctrl(m, DgramCtrl);
            BIO_meth_set_create(m, DgramCreate);
        }
        return m;
    }();
    return method;
}

int ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t);
void SctpDebug(const char*, ...) {}

// usrsctp: one initialisation for the process. Without usrsctp's own
// threads: those would also open raw SCTP sockets on the host's interfaces
// (when run as root) and take packets from the network outside any DTLS;
// SCTP's timers run on one thread of ours instead, kept for the process; it
// ticks while associations exist and for a while after the last one (its
// teardown runs on timers), then waits for the next.
constexpr int kTimerTickMs = 10;
constexpr auto kTimerIdleAfter = std::chrono::seconds(3);

void InitOnce() {
    static const bool done = [] {
        usrsctp_init_nothreads(0, ConnOutput, SctpDebug);
        std::thread([] {
            pthread_setname_np(pthread_self(), "sctp-timer");
            auto next = Clock::now();
            auto busy = next;
            for (;;) {
                next += std::chrono::milliseconds(kTimerTickMs);
                std::this_thread::sleep_until(next);
                usrsctp_handle_timers(kTimerTickMs);
                if (g_live.load() > 0) {
                    busy = next;
                } else if (next - busy > kTimerIdleAfter) {
                    std::unique_lock<std::mutex> lock(TimerRest().lock);
                    TimerRest().cv.wait(lock, [] { return g_live.load() > 0; });
                    next = busy = Clock::now();
                }
            }
        }).detach();
        // The SCTP packets travel inside DTLS, which guards them better than
        // a CRC32c; both ends of every association here are this code.
        usrsctp_enable_crc32c_offload();
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        usrsctp_sysctl_set_sctp_blackhole(2);
        // Acknowledgements: one SACK for every fourth packet (or after the
        // standard 200 ms): live media runs to a few packets a frame, and each
        // SACK costs a datagram each way through DTLS. Slow start still grows
        // the window by what each SACK acknowledges (up to four packets).
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(200);
        usrsctp_sysctl_set_sctp_sack_freq_default(4);
        usrsctp_sysctl_set_sctp_L2_abc_variable(4);
        return true;
    }();
    (void)done;
}

}  // namespace

struct CSctpTransport::tagImpl {
    CSctpTransport* owner = nullptr;
    Output output;
    bool client = false;

    std::mutex sslLock;  // guards ssl, the BIOs, handshakeDone
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    tagDatagrams sink;
    bool handshakeDone = false;
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(65536);

    struct socket* sock = nullptr;
    bool counted = false;
    int local = -1;       // the bridge's end of the pair
    int offered = -1;     // the session's end until taken
    net::CWaker wake;     // the bridge thread has news
    net::CWaker upWaker;  // WaitUp has news
    std::function<void()> notify;
    std::atomic<bool> finished{false};

    std::mutex stateLock;  // guards what follows
    bool up = false;
    bool failed = false;
    bool stopping = false;
    bool sctpStarted = false;
    bool sendRoom = true;
    // Messages for the session: the first may be partly written (toSessionDone
    // bytes of it). Whoever adds one writes what the socket takes at once;
    // the bridge thread waits for room only when the session falls behind.
    std::deque<std::string> toSession;
    size_t toSessionBytes = 0;
    size_t toSessionDone = 0;
    bool sessionGone = false;  // the session's end of the pair is closed
    std::string partial[2];    // a message of each stream delivered in pieces so far
    wire::tagDigest binding{};

    // Writes queued messages to the session while its socket takes them;
    // stateLock held. True when all went.
    bool FlushToSession() {
        while (!toSession.empty() && !sessionGone) {
            const std::string& head = toSession.front();
            const ssize_t n = ::send(local, head.data() + toSessionDone, head.size() - toSessionDone,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                toSessionDone += size_t(n);
                if (toSessionDone == head.size()) {
                    toSessionBytes -= head.size();
                    toSession.pop_front();
                    toSessionDone = 0;
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sessionGone = true;
            return false;
        }
        return toSession.empty();
    }
    void Send(std::vector<std::string>& datagrams) {
        for (const std::string& d : datagrams) output(reinterpret_cast<const uint8_t*>(d.data()), d.size());
        datagrams.clear();
    }
    void Fail(const char* why) {
        {
            std::lock_guard<std::mutex> guard(stateLock);
            if (failed) return;
            failed = true;
        }
        if (why) IOTC_ERR("DTLS/SCTP link ends: %s", why);
        wake.Wake();
        upWaker.Wake();
        if (notify) notify();
    }
    // DTLS handshake step; sslLock held. False when it failed.
    bool HandshakeStep() {
        const int rc = SSL_do_handshake(ssl);
        if (rc == 1) {
            handshakeDone = true;
            return true;
        }
        const int err = SSL_get_error(ssl, rc);
        ERR_clear_error();
        return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
    bool Finished();
};

namespace {

std::mutex& LiveLock() {
    static auto* m = new std::mutex();
    return *m;
}
std::set<CSctpTransport::tagImpl*>& Live() {
    static auto* s = new std::set<CSctpTransport::tagImpl*>();
    return *s;
}

// An SCTP packet to the peer: sealed in a DTLS record. usrsctp may call this
// from its timer thread after the transport is gone: only live ones count.
int ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    std::vector<std::string> datagrams;
    CSctpTransport::tagImpl* impl = nullptr;
    {
        std::lock_guard<std::mutex> live(LiveLock());
        impl = static_cast<CSctpTransport::tagImpl*>(addr);
        if (!Live().count(impl)) return 0;
        std::lock_guard<std::mutex> guard(impl->sslLock);
        if (!impl->handshakeDone) return 0;
        if (SSL_write(impl->ssl, buffer, int(length)) <= 0) ERR_clear_error();
        datagrams.swap(impl->sink.out);
        // Sent while still listed, so the output function outlives no call.
        for (const std::string& d : datagrams)
            impl->output(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    }
    return 0;
}

int OnSendRoom(struct socket*, uint32_t, void* ulp) {
    auto* impl = static_cast<CSctpTransport::tagImpl*>(ulp);
    std::lock_guard<std::mutex> live(LiveLock());
    if (!Live().count(impl)) return 0;
    {
        std::lock_guard<std::mutex> guard(impl->stateLock);
        impl->sendRoom = true;
    }
    impl->wake.Wake();
    return 0;
}

int OnReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
              int flags, void* ulp) {
    auto* impl = static_cast<CSctpTransport::tagImpl*>(ulp);
    std::lock_guard<std::mutex> live(LiveLock());
    if (!Live().count(impl)) {
        std::free(data);
        return 1;
    }
    if (!data) {
        impl->Fail(nullptr);  // the association is gone
        return 1;
    }
    if (flags & MSG_NOTIFICATION) {
        const auto* n = static_cast<const union sctp_notification*>(data);
        if (length >= sizeof(n->sn_header)) {
            if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && length >= sizeof(n->sn_assoc_change)) {
                const uint16_t state = n->sn_assoc_change.sac_state;
                if (state == SCTP_COMM_UP) {
                    {
                        std::lock_guard<std::mutex> guard(impl->stateLock);
                        impl->up = true;
                    }
                    impl->upWaker.Wake();
                    impl->wake.Wake();
                    if (impl->notify) impl->notify();
                } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP ||
                           state == SCTP_CANT_STR_ASSOC) {
                    impl->Fail(state == SCTP_COMM_LOST ? "the peer is lost" : nullptr);
                }
            } else if (n->sn_header.sn_type == SCTP_PARTIAL_DELIVERY_EVENT &&
                       length >= sizeof(n->sn_pdapi_event) &&
                       n->sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
                // An AV message given up on half way: its pieces go.
                std::lock_guard<std::mutex> guard(impl->stateLock);
                const uint32_t stream = n->sn_pdapi_event.pdapi_stream;
                if (stream < 2) impl->partial[stream].clear();
            }
        }
        std::free(data);
        return 1;
    }
    bool overflow = false, behind = false;
    {
        std::lock_guard<std::mutex> guard(impl->stateLock);
        const uint16_t stream = info.rcv_sid;
        if (stream < 2) {
            std::string& piece = impl->partial[stream];
            piece.append(static_cast<const char*>(data), length);
            if (flags & MSG_EOR) {
                impl->toSessionBytes += piece.size();
                impl->toSession.push_back(std::move(piece));
                piece.clear();
                // Straight to the session (or at the caller's Deliver()); the
                // bridge thread is woken only when its socket is full (or gone).
                if (t_deferring != impl) behind = !impl->FlushToSession();
                overflow = impl->toSessionBytes > kMaxToSession;
            } else if (piece.size() > wire::kHeaderSize + wire::kMaxPayload) {
                overflow = true;  // no frame is that long
            }
        }
    }
    std::free(data);
    if (overflow)
        impl->Fail("the session stopped reading");
    else if (behind)
        impl->wake.Wake();
    return 1;
}

void SetNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// After the DTLS handshake (sslLock held): the client reads the device's key,
// both export the binding. False when the peer did not present an Ed25519 key.
bool CSctpTransport::tagImpl::Finished() {
    wire::tagDigest b{};
    if (SSL_export_keying_material(ssl, b.data(), b.size(), kLoginBindingLabel,
                                   std::strlen(kLoginBindingLabel), nullptr, 0, 0) != 1) {
        ERR_clear_error();
        return false;
    }
    if (client) {
        // The DTLS certificate must be certified by a device key that came
        // along in the chain; that key is the peer's identity.
        X509* leaf = SSL_get0_peer_certificate(ssl);
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
        bool found = false;
        for (int i = 0; leaf && chain && i < sk_X509_num(chain) && !found; ++i) {
            X509* issuer = sk_X509_value(chain, i);
            EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
            size_t len = owner->m_peerKey.size();
            found = key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 && X509_verify(leaf, key) == 1 &&
                    EVP_PKEY_get_raw_public_key(key, owner->m_peerKey.data(), &len) == 1 &&
                    len == owner->m_peerKey.size();
        }
        ERR_clear_error();
        if (!found) return false;
    }
    std::lock_guard<std::mutex> guard(stateLock);
    binding = b;
    return true;
}

std::unique_ptr<CSctpTransport> CSctpTransport::Client(Output output) {
    std::unique_ptr<CSctpTransport> t(new CSctpTransport());
    if (!t->Begin(true, DtlsClientContext(), std::move(output))) return nullptr;
    return t;
}

std::unique_ptr<CSctpTransport> CSctpTransport::Server(Output output,
                                                       const std::shared_ptr<CTlsServerContext>& context) {
    if (!context) return nullptr;
    std::unique_ptr<CSctpTransport> t(new CSctpTransport());
    if (!t->Begin(false, context->NativeDtls(), std::move(output))) return nullptr;
    return t;
}

bool CSctpTransport::Begin(bool client, void* ctx, Output output) {
    InitOnce();
    m_impl = std::make_unique<tagImpl>();
    tagImpl& s = *m_impl;
    s.owner = this;
    s.client = client;
    s.output = std::move(output);
    int pair[2];
    if (!ctx || !DgramMethod() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    s.local = pair[0];
    s.offered = pair[1];
    SetNonBlocking(s.local);
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
    s.in = BIO_new(BIO_s_mem());
    BIO* outBio = BIO_new(DgramMethod());
    if (!s.ssl || !s.in || !outBio) {
        BIO_free(s.in);
        BIO_free(outBio);
        s.in = nullptr;
        return false;
    }
    BIO_set_mem_eof_return(s.in, -1);
    BIO_set_data(outBio, &s.sink);
    SSL_set_bio(s.ssl, s.in, outBio);
    SSL_set_mtu(s.ssl, kDtlsMtu);
    DTLS_set_link_mtu(s.ssl, kDtlsMtu);
    if (client)
        SSL_set_connect_state(s.ssl);
    else
        SSL_set_accept_state(s.ssl);

    s.sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, OnReceive, OnSendRoom, kBuffer / 2, &s);
    if (!s.sock) return false;
    usrsctp_set_non_blocking(s.sock, 1);
    struct linger abortOnClose {
        1, 0
    };
    usrsctp_setsockopt(s.sock, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof(abortOnClose));
    const int one = 1, buffer = kBuffer;
    usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_NODELAY, &one, sizeof(one));
    usrsctp_setsockopt(s.sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    usrsctp_setsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    for (uint16_t type : {uint16_t(SCTP_ASSOC_CHANGE), uint16_t(SCTP_PARTIAL_DELIVERY_EVENT)}) {
        struct sctp_event e {};
        e.se_assoc_id = SCTP_ALL_ASSOC;
        e.se_type = type;
        e.se_on = 1;
        usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_EVENT, &e, sizeof(e));
    }
    struct sctp_initmsg init {};
    init.sinit_num_ostreams = 2;
    init.sinit_max_instreams = 2;
    usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
    // A path that goes silent (a pair that died, an outage of the whole
    // path) is the ICE link's to mend: the association waits for it. Its
    // retransmissions back off to kRtoMaxMs at most, so a path that returns
    // or a new pair carries data within that, and it gives up only after
    // kMaxRetransmits of them in a row; a peer truly gone is ended before
    // that by the session's own alive time-out.
    // (The first retransmission, before any round trip was measured, comes
    // within the same bound: usrsctp takes the three only together.)
    struct sctp_rtoinfo rto {};
    rto.srto_initial = kRtoMaxMs;
    rto.srto_min = kRtoMinMs;
    rto.srto_max = kRtoMaxMs;
    if (usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto)) != 0)
        IOTC_ERR("SCTP refused its retransmission times");
    struct sctp_assocparams assoc {};
    assoc.sasoc_asocmaxrxt = kMaxRetransmits;
    usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, sizeof(assoc));
    struct sctp_paddrparams params {};
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;
    params.spp_pathmaxrxt = kMaxRetransmits;
    usrsctp_setsockopt(s.sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params));
    {
        std::lock_guard<std::mutex> live(LiveLock());
        Live().insert(&s);
    }
    usrsctp_register_address(&s);
    struct sockaddr_conn self {};
    self.sconn_family = AF_CONN;
    self.sconn_port = htons(kSctpPort);
    self.sconn_addr = &s;
    if (usrsctp_bind(s.sock, reinterpret_cast<sockaddr*>(&self), sizeof(self)) != 0) return false;
    {
        std::lock_guard<std::mutex> guard(TimerRest().lock);
        ++g_live;
    }
    TimerRest().cv.notify_one();
    s.counted = true;
    // The client speaks first.
    if (client) {
        std::lock_guard<std::mutex> guard(s.sslLock);
        s.HandshakeStep();
        std::vector<std::string> first;
        first.swap(s.sink.out);
        s.Send(first);
    }
    m_thread = std::thread(&CSctpTransport::Main, this);
    return true;
}

void CSctpTransport::Probe() {
    if (!m_impl || !m_impl->sock) return;
    struct sctp_paddrparams params {};
    auto* peer = reinterpret_cast<sockaddr_conn*>(&params.spp_address);
    peer->sconn_family = AF_CONN;
    peer->sconn_port = htons(kSctpPort);
    peer->sconn_addr = m_impl.get();
    params.spp_flags = SPP_HB_DEMAND;
    usrsctp_setsockopt(m_impl->sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof(params));
}

CSctpTransport::~CSctpTransport() {
    if (!m_impl) return;
    tagImpl& s = *m_impl;
    {
        std::lock_guard<std::mutex> guard(s.stateLock);
        s.stopping = true;
    }
    s.wake.Wake();
    if (m_thread.joinable()) m_thread.join();
    if (s.sock) {
        usrsctp_close(s.sock);  // an abort to the peer (linger 0)
        usrsctp_deregister_address(&s);
        if (s.counted) --g_live;
    }
    {
        std::lock_guard<std::mutex> live(LiveLock());
        Live().erase(&s);
    }
    SSL_free(s.ssl);
    net::CloseFd(s.local);
    net::CloseFd(s.offered);
}

void CSctpTransport::Input(const uint8_t* data, size_t size, bool deferDelivery) {
    tagImpl& s = *m_impl;
    std::vector<std::string> reply;
    std::vector<std::string> records;
    bool justDone = false, refused = false;
    {
        std::lock_guard<std::mutex> guard(s.sslLock);
        BIO_write(s.in, data, int(size));
        if (!s.handshakeDone) {
            if (!s.HandshakeStep())
                refused = true;
            else if (s.handshakeDone) {
                justDone = true;
                if (!s.Finished()) refused = true;
            }
        }
        if (s.handshakeDone && !refused) {
            std::vector<uint8_t>& buf = s.readBuffer;
            for (;;) {
                const int n = SSL_read(s.ssl, buf.data(), int(buf.size()));
                if (n > 0) {
                    records.emplace_back(reinterpret_cast<const char*>(buf.data()), size_t(n));
                    continue;
                }
                const int err = SSL_get_error(s.ssl, n);
                ERR_clear_error();
                if (err == SSL_ERROR_ZERO_RETURN) refused = true;  // the peer closed DTLS
                break;
            }
        }
        // What remains of a datagram that did not read is dropped with it.
        (void)BIO_reset(s.in);
        reply.swap(s.sink.out);
    }
    s.Send(reply);
    if (refused) {
        s.Fail(justDone ? "the peer's certificate holds no device key" : "DTLS handshake failed");
        return;
    }
    if (deferDelivery) t_deferring = &s;
    for (const std::string& r : records) usrsctp_conninput(&s, r.data(), r.size(), 0);
    t_deferring = nullptr;
    if (justDone) s.wake.Wake();
}

void CSctpTransport::Deliver() {
    tagImpl& s = *m_impl;
    bool behind = false;
    {
        std::lock_guard<std::mutex> guard(s.stateLock);
        behind = !s.toSession.empty() && !s.FlushToSession();
    }
    if (behind) s.wake.Wake();
}

int CSctpTransport::WaitUp(Clock::time_point deadline, int abortFd) {
    tagImpl& s = *m_impl;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(s.stateLock);
            if (s.failed) return -1;
            if (s.up) {
                const int fd = s.offered;
                s.offered = -1;
                return fd;
            }
            s.upWaker.Reset();
        }
        pollfd p[2] = {{s.upWaker.Fd(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int ms = net::MsUntil(deadline);
        if (ms <= 0) return -1;
        ::poll(p, abortFd >= 0 ? 2 : 1, ms);
        if (abortFd >= 0 && (p[1].revents & POLLIN)) return -2;
    }
}

int CSctpTransport::TakeIfUp(bool& failed) {
    tagImpl& s = *m_impl;
    std::lock_guard<std::mutex> guard(s.stateLock);
    failed = s.failed || s.finished;
    if (failed || !s.up) return -1;
    const int fd = s.offered;
    s.offered = -1;
    return fd;
}

void CSctpTransport::SetNotify(std::function<void()> notify) {
    m_impl->notify = std::move(notify);
}

wire::tagDigest CSctpTransport::Binding() const {
    std::lock_guard<std::mutex> guard(m_impl->stateLock);
    return m_impl->binding;
}

void CSctpTransport::Main() {
    pthread_setname_np(pthread_self(), "dtls-sctp");
    tagImpl& s = *m_impl;
    wire::CFrameDecoder decoder(kChunk);
    std::string pending;  // one whole frame SCTP had no room for
    uint16_t pendingStream = kReliableStream;
    std::vector<uint8_t> chunk(kChunk);
    bool sessionEnded = false;
    for (;;) {
        bool up = false, room = false, started = false, behind = false, moved = false;
        {
            std::lock_guard<std::mutex> guard(s.stateLock);
            if (s.stopping) break;
            s.wake.Reset();
            // Peer -> session: what the receive side could not write at once.
            const size_t before = s.toSessionBytes - s.toSessionDone;
            behind = !s.FlushToSession();
            moved = s.toSessionBytes - s.toSessionDone != before;
            if (s.sessionGone) sessionEnded = true;
            // The peer ended the association: what it delivered still goes
            // to the session before the session sees its end.
            if (s.failed && (!behind || s.sessionGone)) break;
            up = s.up;
            room = s.sendRoom;
            started = s.sctpStarted;
        }
        // DTLS done: the association starts (both ends connect; SCTP sorts
        // out the crossing INITs).
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(s.sslLock);
            done = s.handshakeDone;
        }
        if (done && !started) {
            {
                std::lock_guard<std::mutex> guard(s.stateLock);
                s.sctpStarted = true;
            }
            struct sockaddr_conn peer {};
            peer.sconn_family = AF_CONN;
            peer.sconn_port = htons(kSctpPort);
            peer.sconn_addr = &s;
            if (usrsctp_connect(s.sock, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 &&
                errno != EINPROGRESS) {
                s.Fail("SCTP refused to connect");
                break;
            }
        }
        // Session -> peer, frame by frame.
        auto sendFrame = [&](const std::string& frame, uint16_t stream) {
            struct sctp_sendv_spa spa {};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = stream;
            if (stream == kAvStream) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
                spa.sendv_prinfo.pr_value = kAvLifetimeMs;
            }
            return usrsctp_sendv(s.sock, frame.data(), frame.size(), nullptr, 0, &spa, sizeof(spa),
                                 SCTP_SENDV_SPA, 0) >= 0;
        };
        bool peerGone = false;
        {
            std::lock_guard<std::mutex> guard(s.stateLock);
            peerGone = s.failed;
        }
        if (peerGone) {
            if (moved) continue;
            pollfd p{s.local, POLLOUT, 0};
            if (::poll(&p, 1, 1000) != 1) break;  // a session that does not read is not waited for
            continue;
        }
        if (up && !pending.empty() && room) {
            if (sendFrame(pending, pendingStream)) {
                pending.clear();
                moved = true;
            } else if (errno == EWOULDBLOCK || errno == EAGAIN) {
                std::lock_guard<std::mutex> guard(s.stateLock);
                s.sendRoom = false;
            } else {
                s.Fail("SCTP refused a message");
                break;
            }
        }
        if (up && pending.empty() && !sessionEnded) {
            const ssize_t n = ::recv(s.local, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0) {
                decoder.Feed(chunk.data(), size_t(n));
                moved = true;
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                sessionEnded = true;
            }
            wire::tagFrameHeader h;
            const uint8_t* payload = nullptr;
            while (pending.empty()) {
                const auto r = decoder.Next(h, payload);
                if (r != wire::CFrameDecoder::kFrame) {
                    if (r != wire::CFrameDecoder::kNeedMore) sessionEnded = true;
                    break;
                }
                std::string frame(wire::kHeaderSize + h.length, '\0');
                wire::EncodeHeader(reinterpret_cast<uint8_t*>(frame.data()), h.type, h.channel, h.length);
                if (h.length) std::memcpy(frame.data() + wire::kHeaderSize, payload, h.length);
                const uint16_t stream = wire::IsMediaType(h.type) ? kAvStream : kReliableStream;
                if (!sendFrame(frame, stream)) {
                    if (errno != EWOULDBLOCK && errno != EAGAIN) {
                        sessionEnded = true;
                        break;
                    }
                    pending = std::move(frame);
                    pendingStream = stream;
                    std::lock_guard<std::mutex> guard(s.stateLock);
                    s.sendRoom = false;
                }
            }
        }
        if (sessionEnded && pending.empty()) {
            // The session closed its end: what it wrote is queued in SCTP,
            // which delivers it before the orderly shutdown.
            usrsctp_shutdown(s.sock, SHUT_WR);
            std::lock_guard<std::mutex> guard(s.stateLock);
            while (!s.stopping && !s.failed) {
                s.wake.Reset();
                s.stateLock.unlock();
                pollfd p{s.wake.Fd(), POLLIN, 0};
                ::poll(&p, 1, 1000);
                s.stateLock.lock();
            }
            break;
        }
        if (moved) continue;
        // DTLS retransmits its handshake on its own timer.
        int timeoutMs = -1;
        if (!done) {
            timeval tv{};
            std::lock_guard<std::mutex> guard(s.sslLock);
            if (DTLSv1_get_timeout(s.ssl, &tv) == 1) timeoutMs = int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        }
        short localEvents = 0;
        if (behind) localEvents |= POLLOUT;
        if (up && pending.empty() && !sessionEnded) localEvents |= POLLIN;
        pollfd p[2] = {{s.wake.Fd(), POLLIN, 0}, {s.local, localEvents, 0}};
        const int n = ::poll(p, 2, timeoutMs);
        if (n == 0 && !done) {
            std::vector<std::string> again;
            {
                std::lock_guard<std::mutex> guard(s.sslLock);
                if (DTLSv1_handle_timeout(s.ssl) < 0) ERR_clear_error();
                again.swap(s.sink.out);
            }
            s.Send(again);
        }
    }
    ::shutdown(s.local, SHUT_RDWR);
    s.finished = true;
    if (s.notify) s.notify();
}

size_t LiveSctpTransports() {
    return g_live.load();
}

}  // namespace iotc
