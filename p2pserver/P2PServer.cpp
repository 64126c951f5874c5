// Rendezvous and relay server; see P2PServer.h.
#include "p2pserver/P2PServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "iotc/iotc_api.h"

namespace p2pserver {

using iotc::net::Clock;
namespace wire = iotc::wire;

namespace {
constexpr size_t kMaxControlOut = 64 * 1024;  // output of a connection that is not a pipe
// Largest frame a server connection may send: an ICE offer or answer.
constexpr size_t kControlPayload = 4 + wire::kMaxIceSdp;
// Descriptors the server keeps for itself besides its connections: listener,
// waker, the reserve, standard streams and whatever the process opens around it.
constexpr size_t kOwnFds = 32;
// The cap when the open-file limit is unlimited.
constexpr size_t kUnlimitedConnections = size_t(1) << 20;
constexpr int kAcceptPauseMs = 100;  // no accepting this long after the descriptor table ran full
constexpr auto kWalkEvery = std::chrono::milliseconds(100);  // deadlines and stats: see Run()
constexpr size_t kSmallTable = 1024;  // connections up to which the stats are renewed every round
constexpr int kAcceptBatch = 64;      // connections taken per poll round, so a flood cannot starve the rest
// A peer that leaves what we sent unacknowledged this long, or answers no
// keepalive probe, is gone: a registration of a dead host, a relay end whose
// path was cut, a client that vanished mid-request.
constexpr int kPeerDeadMs = 30000;

int OpenReserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// TURN REST credentials: user "expiry:name", password base64(HMAC-SHA1(secret, user)).
void MintTurnCredentials(const std::string& secret, int ttlSec, wire::tagIceServers& s) {
    const auto name = wire::RandomArray<8>();
    static const char kHex[] = "0123456789abcdef";
    std::string user = std::to_string(static_cast<long long>(::time(nullptr)) + ttlSec) + ":";
    for (uint8_t b : name) {
        user.push_back(kHex[b >> 4]);
        user.push_back(kHex[b & 15]);
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha1(), secret.data(), int(secret.size()),
              reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &macLen))
        return;
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int len = EVP_EncodeBlock(b64, mac, int(macLen));
    s.turnUser = user;
    s.turnPassword.assign(reinterpret_cast<const char*>(b64), size_t(len));
}
}  // namespace

CP2PServer::CP2PServer(const tagServerConfig& config) : m_config(config) {}

CP2PServer::~CP2PServer() {
    Stop();
    if (m_thread.joinable()) m_thread.join();
    for (auto& [fd, c] : m_conns) ::close(fd);
    m_conns.clear();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
    iotc::net::CloseFd(m_listenFd);
    iotc::net::CloseFd(m_reserveFd);
    iotc::net::CloseFd(m_epoll);
}

void CP2PServer::tagSslFree::operator()(void* ssl) const {
    SSL_free(static_cast<SSL*>(ssl));
}

// The key file is the server's identity: read when there, else made once
// (owner-only, created exclusively, so two starts never write two keys).
bool CP2PServer::LoadKey() {
    m_keyPath = !m_config.keyFile.empty()    ? m_config.keyFile
                : !m_config.stateDir.empty() ? m_config.stateDir + "/server.key"
                                             : "";
    if (m_config.keyFile.empty() && !m_config.stateDir.empty())
        ::mkdir(m_config.stateDir.c_str(), 0700);  // a first start: the pin store opens it just the same
    if (m_keyPath.empty()) {
        m_key = wire::CDeviceKey::Generate();
    } else {
        std::ifstream in(m_keyPath);
        if (in) {
            const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            m_key = wire::CDeviceKey::FromPem(pem);
            if (!m_key) {
                m_openError = "the key file " + m_keyPath + " holds no Ed25519 private key";
                return false;
            }
        } else {
            m_key = wire::CDeviceKey::Generate();
            const std::string pem = m_key ? m_key->Pem() : "";
            const int fd = ::open(m_keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const bool written =
                fd >= 0 && ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size()) && ::fsync(fd) == 0;
            if (fd >= 0) ::close(fd);
            if (!written) {
                m_openError = "cannot write the key file " + m_keyPath + ": " + std::strerror(errno);
                return false;
            }
        }
    }
    X509* cert =
        m_key ? static_cast<X509*>(wire::SelfSignedCertificate(*m_key, "quelix-p2pserver")) : nullptr;
    SSL_CTX* ctx = cert ? SSL_CTX_new(TLS_server_method()) : nullptr;
    bool ok = ctx != nullptr;
    if (ok) {
        // TLS 1.3 only, no tickets or resumption: each connection is a full handshake.
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        ok = SSL_CTX_use_certificate(ctx, cert) == 1 &&
             SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(m_key->Native())) == 1;
    }
    X509_free(cert);
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        m_openError = "cannot set up TLS with the server key";
        return false;
    }
    m_tls = ctx;
    m_keyPin = wire::KeyPin(m_key->Native());
    return true;
}

std::string CP2PServer::LoadKeyPin() {
    return m_tls || LoadKey() ? wire::HexOf(m_keyPin) : std::string();
}

int CP2PServer::Open() {
    if (!m_tls && !LoadKey()) return -1;
    if (!m_config.stateDir.empty() && !m_config.redisPort && !LoadPins()) return -1;
    m_listenFd = iotc::net::ListenTcp(m_config.listen, 256);
    if (m_listenFd < 0) return -1;
    ::fcntl(m_listenFd, F_SETFL, ::fcntl(m_listenFd, F_GETFL) | O_NONBLOCK);
    m_port = iotc::net::LocalPort(m_listenFd);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return -1;
    // Connections beyond what the descriptor limit allows would only end in
    // failed accepts; refuse them at the cap instead. Without a cap of its
    // own the server takes what the limit allows, so raising the limit is
    // all an operator does for a bigger node.
    rlimit lim{};
    size_t usable = kUnlimitedConnections;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        usable = lim.rlim_cur > kOwnFds ? size_t(lim.rlim_cur) - kOwnFds : 1;
    m_config.maxConnections = m_config.maxConnections ? std::min(m_config.maxConnections, usable) : usable;
    m_reserveFd = OpenReserve();
    if (m_config.metrics) {
        m_metricsEndpoint = std::make_unique<CMetricsEndpoint>(m_metrics, [this] {
            const tagServerStats s = Stats();
            std::string g;
            auto gauge = [&](const char* name, const char* help, size_t v) {
                g += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name +
                     " " + std::to_string(v) + "\n";
            };
            gauge("quelix_p2pserver_connections", "Connections open.", s.connections);
            gauge("quelix_p2pserver_devices_online", "Devices registered here.", s.devicesOnline);
            gauge("quelix_p2pserver_relays", "Relay pipes open.", s.relays);
            gauge("quelix_p2pserver_store_up", "1 while the cluster's store answers.", s.storeUp ? 1 : 0);
            return g;
        });
        if (m_metricsEndpoint->Start(m_config.metricsAt) != 0) return -1;
    }
    if (m_config.redisPort) {
        if (!m_config.advertise.sin_port) {
            m_config.advertise = m_config.listen;
            m_config.advertise.sin_port = htons(m_port);
        }
        if (m_config.nodeId.empty()) {
            const auto id = wire::RandomArray<8>();
            m_config.nodeId = HexText(id.data(), id.size());
        }
        m_store = std::make_unique<CClusterStore>(m_config.redisHost, m_config.redisPort, m_config.nodeId,
                                                  m_config.forgetOfflineMs, m_config.aliveMs);
        m_store->SetAuth(m_config.redisPassword);
        m_store->RequirePersistence(!m_config.allowVolatileRedis);
        m_store->SetMaxWaiting(m_config.redisMaxWaiting);
        m_store->OnMessage([this](const std::string& m) { OnClusterMessage(m); });
        m_store->OnTiming([this](Clock::duration d) { m_metrics.RedisTook(d); });
        if (!m_store->ConnectNow() && m_store->Refused()) {
            m_openError = m_store->LastError();
            return -1;
        }
    }
    return 0;
}

int CP2PServer::Start() {
    if (Open() != 0) return -1;
    m_thread = std::thread(&CP2PServer::Run, this);
    return 0;
}

tagServerStats CP2PServer::Stats() const {
    std::lock_guard<std::mutex> guard(m_statsLock);
    return m_stats;
}

// What a connection waits for: its input unless it is a pipe end whose
// peer's output is full (back-pressure) or it only flushes before closing;
// the socket's room while output is queued or OpenSSL needs to write.
uint32_t CP2PServer::Interest(const tagConn& c) const {
    uint32_t events = 0;
    if (c.state != kPiped) {
        events |= EPOLLIN;
    } else {
        auto peer = m_conns.find(c.peer);
        if (peer != m_conns.end() && peer->second->out.size() < m_config.pipeBuffer) events |= EPOLLIN;
    }
    if (c.out.size() > c.outOffset || c.tlsWantsWrite) events |= EPOLLOUT;
    if (c.closeWhenFlushed || c.waiting) events &= ~uint32_t(EPOLLIN);
    if (!c.tlsUp) events |= EPOLLIN;
    return events;
}

// Brings the connection's epoll interest up to date, and notes it when
// OpenSSL holds input for it that the socket no longer shows.
void CP2PServer::Arm(int fd, tagConn& c) {
    const uint32_t events = Interest(c);
    if (events != c.armed) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        c.armed = events;
    }
    if ((events & EPOLLIN) && c.tlsUp && SSL_has_pending(static_cast<SSL*>(c.ssl.get())))
        m_held.push_back(fd);
}

void CP2PServer::Touch(int fd) {
    if (fd < 0) return;
    auto it = m_conns.find(fd);
    if (it != m_conns.end() && !it->second->touched) {
        it->second->touched = true;
        m_touched.push_back(fd);
    }
}

// One thread, one epoll set of the connections: a round costs what its
// events cost, however many connections sit idle. The listener, the stop
// pipe and the cluster store's two connections (whose descriptors change
// when Redis reconnects) are polled beside the epoll descriptor; what the
// round asked of the store leaves at its end, in one write.
void CP2PServer::Run() {
    std::vector<epoll_event> events(256);
    std::vector<int> ready;
    while (!m_stop.Woken()) {
        const bool acceptPaused = Clock::now() < m_acceptPausedUntil;
        pollfd fixed[5] = {{m_listenFd, short(acceptPaused ? 0 : POLLIN), 0},
                           {m_stop.Fd(), POLLIN, 0},
                           {-1, 0, 0},  // the store's two connections (poll skips -1)
                           {-1, 0, 0},
                           {m_epoll, POLLIN, 0}};
        if (m_store) m_store->PollFds(&fixed[2]);
        const bool busy = !m_held.empty() || (m_store && m_store->HasReady());
        const int n = ::poll(fixed, 5, busy ? 0 : acceptPaused ? kAcceptPauseMs / 2 : 100);
        if (n < 0 && errno != EINTR) break;
        if (fixed[0].revents & POLLIN) Accept();
        if (m_store) m_store->OnPoll(&fixed[2]);
        // Connections with events, and those OpenSSL holds input for.
        ready.clear();
        std::vector<uint32_t> what;
        for (int fd : m_held) {
            ready.push_back(fd);
            what.push_back(EPOLLIN);
        }
        m_held.clear();
        const int got =
            (fixed[4].revents & POLLIN) ? ::epoll_wait(m_epoll, events.data(), int(events.size()), 0) : 0;
        for (int i = 0; i < got; ++i) {
            ready.push_back(events[size_t(i)].data.fd);
            what.push_back(events[size_t(i)].events);
        }
        for (size_t i = 0; i < ready.size(); ++i) {
            const int fd = ready[i];
            auto it = m_conns.find(fd);
            if (it == m_conns.end()) continue;
            tagConn& c = *it->second;
            bool alive = true;
            // One waiting for the store reads nothing until it is answered; a hang-up ends it.
            if (c.waiting && (what[i] & (EPOLLHUP | EPOLLERR)))
                alive = false;
            else if (what[i] & (EPOLLIN | EPOLLHUP | EPOLLERR))
                alive = Read(c);
            if (alive && (what[i] & EPOLLOUT)) alive = Write(c);
            const int peer = c.peer;
            if (!alive) {
                Close(fd);
            } else {
                Touch(fd);
            }
            Touch(peer);  // its back-pressure follows this one's output
        }
        // Deadlines (handshakes, relay pairing, silent devices) and the
        // stats walk every connection: on a big node every kWalkEvery, not
        // every round (its stats lag by that much at most).
        const auto now = Clock::now();
        if (m_conns.size() < kSmallTable && now - m_walked < kWalkEvery) UpdateStats();
        if (now - m_walked >= kWalkEvery) {
            m_walked = now;
            std::vector<int> expired;
            for (auto& [fd, c] : m_conns)
                if (c->state != kPiped && c->deadline != Clock::time_point{} && now > c->deadline)
                    expired.push_back(fd);
            for (int fd : expired) Close(fd);
            if (now - m_swept > std::chrono::seconds(1)) {
                Sweep();
                BeatDue();
                // Whatever changed a connection without touching it is armed here at the latest.
                for (auto& [fd, c] : m_conns) Touch(fd);
            }
            UpdateStats();
        }
        if (m_store) m_store->Flush();
        std::vector<int> touched;
        touched.swap(m_touched);
        for (int fd : touched) {
            auto it = m_conns.find(fd);
            if (it == m_conns.end()) continue;
            it->second->touched = false;
            Arm(fd, *it->second);
        }
    }
    TouchPins(true);
}

void CP2PServer::Accept() {
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) RefuseWithoutDescriptors();
            return;
        }
        size_t& fromThere = m_perAddress[addr.sin_addr.s_addr];
        if (m_conns.size() >= m_config.maxConnections || fromThere >= m_config.maxPerAddress) {
            if (fromThere == 0) m_perAddress.erase(addr.sin_addr.s_addr);
            ++m_metrics.connectionsRefused;
            ::close(fd);
            continue;
        }
        ++fromThere;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        iotc::net::LimitSilence(fd, kPeerDeadMs);
        auto c = std::make_unique<tagConn>();
        c->fd = fd;
        c->id = ++m_lastConnId;
        BIO* bio = static_cast<BIO*>(wire::NoSignalSocketBio(fd));
        SSL* ssl = bio ? SSL_new(static_cast<SSL_CTX*>(m_tls)) : nullptr;
        if (!ssl) {
            BIO_free(bio);
            ERR_clear_error();
            --fromThere;
            if (fromThere == 0) m_perAddress.erase(addr.sin_addr.s_addr);
            ::close(fd);
            continue;
        }
        SSL_set_bio(ssl, bio, bio);
        // Registrations are many and idle nearly always: an SSL that keeps its
        // record buffers costs some 32 KB a connection, one that gives them
        // back between reads and writes a few.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
        SSL_set_accept_state(ssl);
        c->ssl.reset(ssl);
        c->addr = addr;
        c->decoder.SetLimit(kControlPayload);
        c->deadline = iotc::net::After(m_config.handshakeMs);
        c->armed = EPOLLIN;  // the client speaks first
        epoll_event ev{};
        ev.events = c->armed;
        ev.data.fd = fd;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            --fromThere;
            if (fromThere == 0) m_perAddress.erase(addr.sin_addr.s_addr);
            ::close(fd);
            continue;
        }
        m_conns[fd] = std::move(c);
    }
}

// The descriptor table is full, yet the listener stays readable while
// connections wait in the backlog: poll would report it again at once. The
// reserve descriptor makes room to take one waiting connection and close it,
// so its peer hears a refusal instead of hanging; then the listener rests a
// while so that a full table cannot keep the loop busy.
void CP2PServer::RefuseWithoutDescriptors() {
    ++m_metrics.connectionsRefused;
    if (m_reserveFd >= 0) {
        ::close(m_reserveFd);
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        m_reserveFd = OpenReserve();
    }
    m_acceptPausedUntil = iotc::net::After(kAcceptPauseMs);
}

bool CP2PServer::TlsRetry(tagConn& c, int n) {
    const int err = SSL_get_error(static_cast<SSL*>(c.ssl.get()), n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE) c.tlsWantsWrite = true;
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

bool CP2PServer::TlsHandshake(tagConn& c) {
    c.tlsWantsWrite = false;
    const int rc = SSL_do_handshake(static_cast<SSL*>(c.ssl.get()));
    if (rc == 1) {
        c.tlsUp = true;
        return true;
    }
    return TlsRetry(c, rc);  // a stranger's garbage, or a TLS below 1.3, ends here
}

bool CP2PServer::Read(tagConn& c) {
    if (!c.tlsUp) {
        if (!TlsHandshake(c)) return false;
        if (!c.tlsUp) return true;
        if (c.out.size() > c.outOffset && !Write(c)) return false;
    }
    SSL* ssl = static_cast<SSL*>(c.ssl.get());
    c.tlsWantsWrite = false;
    if (c.state == kPiped) {
        auto peer = m_conns.find(c.peer);
        if (peer == m_conns.end()) return false;
        std::vector<uint8_t>& out = peer->second->out;
        for (;;) {
            const size_t room = m_config.pipeBuffer > out.size() ? m_config.pipeBuffer - out.size() : 0;
            if (room == 0) return true;  // read again once the peer took some (poll sees what OpenSSL holds)
            const size_t at = out.size();
            out.resize(at + room);
            const int got = SSL_read(ssl, out.data() + at, int(std::min<size_t>(room, 1 << 20)));
            out.resize(at + (got > 0 ? size_t(got) : 0));
            if (got <= 0) return TlsRetry(c, got);
            m_metrics.relayBytes += uint64_t(got);
            // The peer's output goes out when poll finds it writable.
        }
    }
    // A few records a round: one busy connection never holds up the rest
    // (what OpenSSL still holds is read in the next round).
    for (int round = 0; round < 16 && !c.waiting; ++round) {
        size_t room = 0;
        uint8_t* dst = c.decoder.WriteSpace(room);
        const int got = room ? SSL_read(ssl, dst, int(std::min<size_t>(room, 1 << 20))) : 0;
        if (got <= 0) {
            // A full decoder holds no frame the limit allows: the peer sends garbage.
            if (c.state == kDevice) c.decoder.Release();  // registrations are many and mostly idle
            return room && TlsRetry(c, got);
        }
        c.decoder.Commit(size_t(got));
        if (c.state == kDevice) c.deadline = iotc::net::After(m_config.aliveMs);
        if (!Frames(c)) return false;
        if (c.state == kPiped || c.closeWhenFlushed) return true;
    }
    return true;
}

bool CP2PServer::Frames(tagConn& c) {
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    for (;;) {
        const auto r = c.decoder.Next(h, p);
        if (r == wire::CFrameDecoder::kNeedMore) return true;
        if (r != wire::CFrameDecoder::kFrame) return false;
        if (!OnFrame(c, h, p)) return false;
        if (c.state == kPiped || c.closeWhenFlushed || c.waiting) return true;
    }
}

CP2PServer::tagConn* CP2PServer::Live(int fd, uint64_t id) {
    auto it = m_conns.find(fd);
    return it != m_conns.end() && it->second->id == id ? it->second.get() : nullptr;
}

void CP2PServer::Resume(tagConn& c, bool alive) {
    c.waiting = false;
    if (!alive || !Frames(c)) {
        Close(c.fd);
        return;
    }
    // Read on at once: what came meanwhile, or (nothing there) OpenSSL and the
    // decoder give their buffers back, as after every read of an idle registration.
    if (!c.closeWhenFlushed && !c.waiting) m_held.push_back(c.fd);
    Touch(c.fd);
}

bool CP2PServer::Write(tagConn& c) {
    if (!c.tlsUp) return Read(c);  // the handshake first; what was queued goes out after it
    c.tlsWantsWrite = false;
    SSL* ssl = static_cast<SSL*>(c.ssl.get());
    while (c.out.size() > c.outOffset) {
        const int n = SSL_write(ssl, c.out.data() + c.outOffset,
                                int(std::min<size_t>(c.out.size() - c.outOffset, 1 << 20)));
        if (n <= 0) return TlsRetry(c, n);
        c.outOffset += size_t(n);
    }
    c.out.clear();
    c.outOffset = 0;
    if (c.state == kDevice) std::vector<uint8_t>().swap(c.out);  // idle most of the time, like its input
    return !c.closeWhenFlushed;
}

void CP2PServer::Queue(tagConn& c, uint8_t type, const std::vector<uint8_t>& payload, uint8_t channel) {
    if (c.out.size() > kMaxControlOut) {
        c.closeWhenFlushed = true;  // a peer that asks without reading the answers
        Touch(c.fd);
        return;
    }
    wire::AppendFrame(c.out, type, channel, payload.data(), payload.size());
    Touch(c.fd);
}

// A registration's heartbeat: a ping naming the seconds we wait for the
// device's next frame (see wire::kServerBeatMs). Due again a second early, as
// the beats go out from the once-a-second sweep.
void CP2PServer::Beat(tagConn& c) {
    Queue(c, wire::kPing, {}, uint8_t(std::clamp(m_config.aliveMs / 1000, 1, 255)));
    c.beatDue = iotc::net::After(wire::kServerBeatMs - 1000);
}

// Beats go out in one pass, written at once, so a registration costs no poll
// round of its own between the device's rare pings.
void CP2PServer::BeatDue() {
    const auto now = Clock::now();
    std::vector<int> broken;
    for (auto& [fd, c] : m_conns) {
        if (c->state != kDevice || now < c->beatDue || c->closeWhenFlushed) continue;
        Beat(*c);
        if (!Write(*c)) broken.push_back(fd);
    }
    for (int fd : broken) Close(fd);
}

bool CP2PServer::OnFrame(tagConn& c, const wire::tagFrameHeader& h, const uint8_t* p) {
    if (h.type == wire::kPing) return true;
    if (c.state == kDevice && h.type == wire::kIceAnswer) return IceAnswer(c, p, h.length);
    if (c.state == kIceAsked && h.type == wire::kIceOffer) return IceOffer(c, p, h.length);
    if (c.state != kNew) return false;  // the others only ping
    switch (h.type) {
        case wire::kIceReq: return IceRequest(c, p, h.length, h.channel);
        case wire::kRegister: {
            if (c.challenged) return false;
            if (!wire::DecodeRegister(p, h.length, c.reg)) return false;
            c.iceList = h.channel == wire::kIceListForm;
            c.challenged = true;
            c.challenge = wire::RandomArray<wire::kChallengeSize>();
            Queue(c, wire::kRegisterChallenge, wire::EncodeChallenge(c.challenge));
            return true;
        }
        case wire::kRegisterProof: {
            wire::tagSignature proof{};
            if (!c.challenged || !wire::DecodeSignature(p, h.length, proof)) return false;
            return Register(c, proof);
        }
        case wire::kResolve: {
            std::string uid;
            if (!wire::DecodeUid(p, h.length, uid)) return false;
            wire::tagResolveAck ack;
            if (!Take(m_lookups, c.addr.sin_addr.s_addr, m_config.lookupsPerSecond, m_config.lookupBurst)) {
                ++m_metrics.lookupsLimited;
                ack.status = wire::kLookupLimited;
                Queue(c, wire::kResolveAck, wire::EncodeResolveAck(ack));
                return true;
            }
            ++m_metrics.lookups;
            if (Clustered() && m_store->Up()) {
                // Answered when the store is; the connection reads nothing more meanwhile.
                c.waiting = true;
                m_store->Lookup(uid, [this, fd = c.fd, id = c.id, uid](const CClusterStore::tagLookup& l) {
                    tagConn* conn = Live(fd, id);
                    if (!conn) return;
                    Resolved(*conn, uid, l);
                    Resume(*conn);
                });
                return true;
            }
            Resolved(c, uid, {});
            return true;
        }
        case wire::kRelayReq: {
            std::string uid;
            if (!wire::DecodeUid(p, h.length, uid)) return false;
            if (!Take(m_lookups, c.addr.sin_addr.s_addr, m_config.lookupsPerSecond, m_config.lookupBurst)) {
                ++m_metrics.lookupsLimited;
                Queue(c, wire::kRelayReady, wire::EncodeI32(wire::kLookupLimited));
                c.closeWhenFlushed = true;
                return true;
            }
            if (!m_config.relayMedia) {
                Queue(c, wire::kRelayReady, wire::EncodeI32(wire::kRelayNotOffered));
                c.closeWhenFlushed = true;
                return true;
            }
            return Locate(
                c, uid,
                [this, uid](tagConn& c, int32_t status, bool local, const CClusterStore::tagLookup& remote) {
                    tagInvite invite;
                    invite.token = wire::RandomArray<wire::kTokenSize>();
                    if (status == 0 && !local) {
                        // The device's node passes the invitation on with our address; the device joins here.
                        invite.key = remote.key;
                        const std::string message = "relay " + HexText(uid.data(), uid.size()) + " " +
                                                    remote.regId + " " +
                                                    HexText(invite.token.data(), invite.token.size()) + " " +
                                                    iotc::net::AddrText(m_config.advertise) + " " +
                                                    std::to_string(iotc::net::Port(m_config.advertise));
                        // A message Redis did not take reaches nobody: the client hears so if it still waits.
                        m_store->Publish(remote.node, message, [this, fd = c.fd, id = c.id](bool sent) {
                            tagConn* conn = Live(fd, id);
                            if (sent || !conn || conn->state != kRelayWait) return;
                            m_pending.erase(fd);
                            Queue(*conn, wire::kRelayReady, wire::EncodeI32(IOTC_ER_DEVICE_OFFLINE));
                            conn->closeWhenFlushed = true;
                        });
                    }
                    if (status != 0) {
                        Queue(c, wire::kRelayReady, wire::EncodeI32(status));
                        c.closeWhenFlushed = true;
                        return true;
                    }
                    if (local) {
                        auto dev = m_conns.find(m_devices[uid].fd);
                        if (dev == m_conns.end()) return false;
                        invite.deviceFd = dev->first;
                        Queue(*dev->second, wire::kRelayInvite, wire::EncodeRelayInvite(invite.token));
                    }
                    c.uid = uid;
                    c.state = kRelayWait;
                    c.deadline = iotc::net::After(m_config.handshakeMs);
                    m_pending[c.fd] = invite;
                    return true;
                });
        }
        case wire::kRelayJoin: {
            wire::tagRelayJoin join;
            if (!wire::DecodeRelayJoin(p, h.length, join)) return false;
            return Join(c, join);
        }
        default: return false;
    }
}

// The answer to a lookup: the store's when it answered (l.found >= 0), else
// this node's own registrations; a store too busy to ask says limited.
void CP2PServer::Resolved(tagConn& c, const std::string& uid, const CClusterStore::tagLookup& l) {
    wire::tagResolveAck ack;
    if (l.found == CClusterStore::kBusy) {
        ++m_metrics.lookupsLimited;
        ack.status = wire::kLookupLimited;
        Queue(c, wire::kResolveAck, wire::EncodeResolveAck(ack));
        return;
    }
    if (l.found >= 0) {
        ack.status = !l.found ? IOTC_ER_UNKNOWN_UID : l.online ? 0 : IOTC_ER_DEVICE_OFFLINE;
        if (l.online) {
            std::memcpy(ack.ip.data(), &l.addr.sin_addr, 4);
            ack.port = ntohs(l.addr.sin_port);
        }
        if (l.found) ack.fingerprint = wire::Fingerprint(l.key);
        Queue(c, wire::kResolveAck, wire::EncodeResolveAck(ack));
        return;
    }
    // Without the store this node answers for its own registrations.
    auto it = m_devices.find(uid);
    ack.status = it == m_devices.end() ? IOTC_ER_UNKNOWN_UID : it->second.fd < 0 ? IOTC_ER_DEVICE_OFFLINE : 0;
    if (ack.status == 0) {
        std::memcpy(ack.ip.data(), &it->second.addr.sin_addr, 4);
        ack.port = ntohs(it->second.addr.sin_port);
    }
    if (it != m_devices.end()) ack.fingerprint = wire::Fingerprint(it->second.key);
    Queue(c, wire::kResolveAck, wire::EncodeResolveAck(ack));
}

bool CP2PServer::Register(tagConn& c, const wire::tagSignature& proof) {
    const wire::tagRegister& reg = c.reg;
    const std::string signedText =
        wire::RegisterProofMessage(c.challenge.data(), c.challenge.size(), reg.uid, reg.key, reg.port);
    auto it = m_devices.find(reg.uid);
    int32_t result = 0;
    if (!wire::VerifySignature(reg.key, signedText.data(), signedText.size(), proof)) {
        result = wire::kRegisterRefused;
    } else if (Clustered()) {
        // The pin is the cluster's: checked and taken in the store, never from
        // this node's memory. The answer waits for both steps.
        m_store->Reconnect();
        c.waiting = true;
        m_store->PinnedKey(reg.uid, [this, fd = c.fd, id = c.id](int pin, const wire::tagPublicKey& pinned) {
            if (tagConn* conn = Live(fd, id)) Pinned(*conn, pin, pinned);
        });
        return true;
    } else if (it != m_devices.end() &&
               !wire::BytesEqual(it->second.key.data(), reg.key.data(), reg.key.size()))
        result = wire::kRegisterRefused;  // pinned to another key, online or not
    else if (it == m_devices.end() &&
             !Take(m_newUids, c.addr.sin_addr.s_addr, m_config.newUidsPerMinute / 60.0, m_config.newUidBurst))
        result = wire::kRegisterLimited;
    else if (it == m_devices.end() && m_devices.size() >= m_config.maxDevices && (Sweep(), true) &&
             m_devices.size() >= m_config.maxDevices)
        result = wire::kRegisterFull;
    else if (it == m_devices.end() && m_pins && !m_pins->Pin(reg.uid, reg.key, ::time(nullptr)))
        result = kRegisterUnavailable;  // never "ok" before the new pin is on disk
    Registered(c, result, "", "");
    return true;
}

// Cluster: the store said what is pinned to the UID; a registration it allows is claimed there.
void CP2PServer::Pinned(tagConn& c, int pin, const wire::tagPublicKey& pinned) {
    const wire::tagRegister& reg = c.reg;
    // Counted only near the cap (live <= size): a walk per registration
    // made registering slow with the square of the table.
    size_t live = 0;
    if (m_devices.size() >= m_config.maxDevices)
        for (auto& [uid, d] : m_devices) live += d.fd >= 0 ? 1 : 0;
    int32_t result = 0;
    if (pin == CClusterStore::kBusy)
        result = wire::kRegisterLimited;
    else if (pin < 0)
        result = kRegisterUnavailable;
    else if (pin == 1 && !wire::BytesEqual(pinned.data(), reg.key.data(), reg.key.size()))
        result = wire::kRegisterRefused;
    else if (pin == 0 &&
             !Take(m_newUids, c.addr.sin_addr.s_addr, m_config.newUidsPerMinute / 60.0, m_config.newUidBurst))
        result = wire::kRegisterLimited;
    else if (!m_devices.count(reg.uid) && live >= m_config.maxDevices)
        result = wire::kRegisterFull;
    if (result != 0) {
        Registered(c, result, "", "");
        Resume(c);
        return;
    }
    sockaddr_in devAddr = c.addr;
    devAddr.sin_port = htons(reg.port);
    const auto regId = wire::RandomArray<8>();
    const std::string record =
        CClusterStore::Record(m_store->Node(), HexText(regId.data(), regId.size()), devAddr);
    m_store->Claim(reg.uid, reg.key, record,
                   [this, fd = c.fd, id = c.id, uid = reg.uid, record](CClusterStore::EPin claim,
                                                                       const std::string& previous) {
                       tagConn* conn = Live(fd, id);
                       if (!conn) {
                           // Gone while the store took it: nobody would refresh the record.
                           if (claim == CClusterStore::kPinned) m_store->Release(uid, record);
                           return;
                       }
                       Registered(*conn,
                                  claim == CClusterStore::kPinned       ? 0
                                  : claim == CClusterStore::kPinRefused ? wire::kRegisterRefused
                                  : claim == CClusterStore::kPinBusy    ? wire::kRegisterLimited
                                                                        : kRegisterUnavailable,
                                  record, previous);
                       Resume(*conn);
                   });
}

// Answers a registration; one that succeeded becomes the UID's live registration here.
void CP2PServer::Registered(tagConn& c, int32_t result, const std::string& record,
                            const std::string& previous) {
    const wire::tagRegister& reg = c.reg;
    Queue(c, wire::kRegisterAck, wire::EncodeI32(result));
    ++(result == 0 ? m_metrics.registrations : m_metrics.registrationsRefused);
    if (result != 0) {
        c.closeWhenFlushed = true;
        return;
    }
    // A registration this one replaced at another node ends there at once.
    std::string prevNode, prevId;
    sockaddr_in prevAddr{};
    if (Clustered() && CClusterStore::ParseRecord(previous, prevNode, prevId, prevAddr) &&
        prevNode != m_store->Node())
        m_store->Publish(prevNode, "drop " + HexText(reg.uid.data(), reg.uid.size()) + " " + prevId);
    // The same key proves the same device: the newer registration wins.
    auto it = m_devices.find(reg.uid);
    if (it != m_devices.end() && it->second.fd >= 0 && it->second.fd != c.fd) {
        const int old = it->second.fd;
        it->second.fd = -1;
        Close(old);
    }
    sockaddr_in devAddr = c.addr;
    devAddr.sin_port = htons(reg.port);
    tagDevice& dev = m_devices[reg.uid];
    dev.key = reg.key;
    dev.fd = c.fd;
    dev.addr = devAddr;
    dev.seen = Clock::now();
    c.state = kDevice;
    c.uid = reg.uid;
    c.record = record;
    c.refreshed = Clock::now();
    c.deadline = iotc::net::After(m_config.aliveMs);
    Beat(c);
}

bool CP2PServer::Join(tagConn& c, const wire::tagRelayJoin& join) {
    // Every waiting invitation is compared in full, so the time taken tells
    // nothing about how close a guess came.
    int clientFd = -1;
    for (auto& [fd, invite] : m_pending)
        if (wire::BytesEqual(invite.token.data(), join.token.data(), wire::kTokenSize) && clientFd < 0)
            clientFd = fd;
    if (clientFd < 0) return false;
    const tagInvite invite = m_pending[clientFd];
    auto client = m_conns.find(clientFd);
    auto dev = m_devices.find(join.uid);
    // The token holds only for the UID it was made for and only while the
    // registration it went to is still that UID's live registration; one sent
    // through another node holds for the key the store had pinned.
    if (client == m_conns.end() || client->second->uid != join.uid) return false;
    wire::tagPublicKey key = invite.key;
    if (invite.deviceFd >= 0) {
        if (dev == m_devices.end() || dev->second.fd != invite.deviceFd) return false;
        key = dev->second.key;
    }
    const std::string signedText = wire::RelayJoinMessage(join.token.data(), join.token.size(), join.uid);
    if (!wire::VerifySignature(key, signedText.data(), signedText.size(), join.proof)) return false;
    m_pending.erase(clientFd);
    ++m_metrics.relaySessions;
    tagConn& cl = *client->second;
    Queue(cl, wire::kRelayReady, wire::EncodeI32(0));
    // Bytes either side sent behind its last frame belong to the session.
    for (uint8_t b : cl.decoder.TakeRest()) c.out.push_back(b);
    for (uint8_t b : c.decoder.TakeRest()) cl.out.push_back(b);
    cl.state = c.state = kPiped;
    cl.peer = c.fd;
    c.peer = cl.fd;
    cl.deadline = c.deadline = Clock::time_point{};
    return true;
}

wire::tagIceServers CP2PServer::IceServers(bool list) const {
    wire::tagIceServers s;
    if (m_config.stun.sin_port) {
        std::memcpy(s.stunIp.data(), &m_config.stun.sin_addr, 4);
        s.stunPort = ntohs(m_config.stun.sin_port);
    }
    if (m_config.turn.sin_port && !m_config.turnSecret.empty()) {
        std::memcpy(s.turnIp.data(), &m_config.turn.sin_addr, 4);
        s.turnPort = ntohs(m_config.turn.sin_port);
        s.turnTransports = m_config.turnTransports;
        if (m_config.turnTlsPort) {
            s.turnTransports |= wire::kTurnTls;
            s.turnTlsPort = m_config.turnTlsPort;
            s.turnTlsPin = m_config.turnTlsPin;
        }
        MintTurnCredentials(m_config.turnSecret, m_config.turnTtlSec, s);
        if (s.turnUser.empty()) s.turnPort = 0;
        for (size_t i = 0; list && s.turnPort && i < m_config.moreTurn.size() && i < wire::kMaxMoreTurn;
             ++i) {
            wire::tagIceServers::tagMoreTurn t;
            std::memcpy(t.ip.data(), &m_config.moreTurn[i].sin_addr, 4);
            t.port = ntohs(m_config.moreTurn[i].sin_port);
            t.transports = m_config.turnTransports & (wire::kTurnUdp | wire::kTurnTcp);
            s.moreTurn.push_back(t);
        }
    }
    return s;
}

void CP2PServer::QueueInvite(tagConn& device, const wire::tagIceInvite& invite) {
    wire::tagIceInvite sent = invite;
    sent.servers = IceServers(device.iceList);
    Queue(device, wire::kIceInvite, wire::EncodeIceInvite(sent, device.iceList),
          device.iceList ? wire::kIceListForm : 0);
}

bool CP2PServer::IceRequest(tagConn& c, const uint8_t* p, size_t n, uint8_t channel) {
    std::string uid;
    if (!wire::DecodeUid(p, n, uid)) return false;
    // An ICE request costs the device an agent and mints TURN credentials:
    // it counts like a lookup against its source address.
    const bool limited = m_config.ice && !Take(m_lookups, c.addr.sin_addr.s_addr, m_config.lookupsPerSecond,
                                               m_config.lookupBurst);
    if (limited) ++m_metrics.lookupsLimited;
    auto answer = [this, uid, channel](tagConn& c, int32_t status, bool, const CClusterStore::tagLookup&) {
        if (status != 0) {
            Queue(c, wire::kIceServers, wire::EncodeIceServers(status, {}));
            c.closeWhenFlushed = true;
            return true;
        }
        const bool list = channel == wire::kIceListForm;
        Queue(c, wire::kIceServers, wire::EncodeIceServers(0, IceServers(list), list),
              list ? wire::kIceListForm : 0);
        c.uid = uid;
        c.state = kIceAsked;
        c.deadline = iotc::net::After(m_config.handshakeMs);
        return true;
    };
    if (!m_config.ice || limited)
        return answer(c, !m_config.ice ? wire::kIceUnavailable : wire::kLookupLimited, false, {});
    return Locate(c, uid, answer);
}

bool CP2PServer::IceOffer(tagConn& c, const uint8_t* p, size_t n) {
    const std::string sdp(reinterpret_cast<const char*>(p), n);
    if (!wire::IceSdpAcceptable(sdp)) return false;
    if (!Clustered()) return IceOfferHere(c, sdp);
    return Locate(
        c, c.uid,
        [this, sdp](tagConn& c, int32_t status, bool local, const CClusterStore::tagLookup& remote) {
            if (status != 0 || local) return IceOfferHere(c, sdp);
            uint32_t id = 0;
            do id = wire::RandomU32();
            while (id == 0 || m_iceOffers.count(id));
            const std::string message = "ice " + HexText(c.uid.data(), c.uid.size()) + " " + remote.regId +
                                        " " + std::to_string(id) + " " + m_store->Node() + " " +
                                        HexText(sdp.data(), sdp.size());
            // An offer Redis did not take reaches nobody: the client hears so if it still waits.
            m_store->Publish(remote.node, message, [this, id, fd = c.fd, cid = c.id](bool sent) {
                auto offer = m_iceOffers.find(id);
                tagConn* client = Live(fd, cid);
                if (sent || offer == m_iceOffers.end() || offer->second.clientFd != fd || !client) return;
                m_iceOffers.erase(offer);
                Queue(*client, wire::kIceReply, wire::EncodeWordSdp(uint32_t(IOTC_ER_DEVICE_OFFLINE), ""));
                client->closeWhenFlushed = true;
            });
            m_iceOffers[id] = {c.fd, -1, ""};
            c.state = kIceOffered;
            c.deadline = iotc::net::After(m_config.handshakeMs);
            return true;
        });
}

// An offer for a device registered at this node (or for none: the client hears it is offline).
bool CP2PServer::IceOfferHere(tagConn& c, const std::string& sdp) {
    auto it = m_devices.find(c.uid);
    auto dev = it == m_devices.end() || it->second.fd < 0 ? m_conns.end() : m_conns.find(it->second.fd);
    if (dev != m_conns.end()) {
        if (!it->second.offers) {
            iotc::CAdmissionRate::tagRates rates;
            rates.sourcePerSecond = m_config.offersPerAddress;
            rates.sourceBurst = m_config.offerAddressBurst;
            rates.globalPerSecond = m_config.offersPerCamera;
            rates.globalBurst = m_config.offerCameraBurst;
            rates.maxSources = 256;
            it->second.offers = std::make_shared<iotc::CAdmissionRate>(rates);
        }
        if (!it->second.offers->Admit(c.addr.sin_addr.s_addr, iotc::net::Clock::now())) {
            ++m_metrics.lookupsLimited;
            Queue(c, wire::kIceReply, wire::EncodeWordSdp(uint32_t(wire::kLookupLimited), ""));
            c.closeWhenFlushed = true;
            return true;
        }
    }
    size_t waiting = 0;
    for (auto& [id, offer] : m_iceOffers)
        waiting += dev != m_conns.end() && offer.deviceFd == dev->first ? 1 : 0;
    if (dev == m_conns.end() || waiting >= m_config.maxIcePerDevice) {
        Queue(c, wire::kIceReply,
              wire::EncodeWordSdp(
                  uint32_t(dev == m_conns.end() ? IOTC_ER_DEVICE_OFFLINE : IOTC_ER_DEVICE_BUSY), ""));
        c.closeWhenFlushed = true;
        return true;
    }
    wire::tagIceInvite invite;
    do invite.id = wire::RandomU32();
    while (invite.id == 0 || m_iceOffers.count(invite.id));
    invite.sdp = sdp;
    m_iceOffers[invite.id] = {c.fd, dev->first, ""};
    c.state = kIceOffered;
    c.deadline = iotc::net::After(m_config.handshakeMs);
    QueueInvite(*dev->second, invite);
    return true;
}

bool CP2PServer::IceAnswer(tagConn& c, const uint8_t* p, size_t n) {
    uint32_t id = 0;
    std::string sdp;
    if (!wire::DecodeWordSdp(p, n, id, sdp)) return false;
    auto it = m_iceOffers.find(id);
    // An answer to an offer that is gone (its client left) is normal; one for
    // an offer sent to another registration is not this device's to give.
    if (it == m_iceOffers.end() || it->second.deviceFd != c.fd) return true;
    if (it->second.clientFd < 0) {
        if (Clustered())
            m_store->Publish(it->second.origin, "iceans " + std::to_string(id) + " " +
                                                    std::to_string(sdp.empty() ? IOTC_ER_DEVICE_OFFLINE : 0) +
                                                    " " +
                                                    (sdp.empty() ? "-" : HexText(sdp.data(), sdp.size())));
        m_iceOffers.erase(it);
        return true;
    }
    auto client = m_conns.find(it->second.clientFd);
    m_iceOffers.erase(it);
    if (client == m_conns.end()) return true;
    if (!sdp.empty()) ++m_metrics.iceSessions;
    Queue(*client->second, wire::kIceReply,
          wire::EncodeWordSdp(uint32_t(sdp.empty() ? IOTC_ER_DEVICE_OFFLINE : 0), sdp));
    client->second->closeWhenFlushed = true;
    return true;
}

void CP2PServer::Close(int fd) {
    auto it = m_conns.find(fd);
    if (it == m_conns.end()) return;
    std::unique_ptr<tagConn> c = std::move(it->second);
    m_conns.erase(it);
    auto from = m_perAddress.find(c->addr.sin_addr.s_addr);
    if (from != m_perAddress.end() && --from->second == 0) m_perAddress.erase(from);
    if (c->state == kDevice) {
        auto dev = m_devices.find(c->uid);
        if (dev != m_devices.end() && dev->second.fd == fd) {
            dev->second.fd = -1;
            dev->second.seen = Clock::now();
            // In a cluster the store keeps what outlives a registration.
            if (Clustered()) {
                m_store->Release(c->uid, c->record);
                m_devices.erase(dev);
            }
        }
        // Invitations sent over this registration die with it; their clients hear at once.
        for (auto inv = m_pending.begin(); inv != m_pending.end();) {
            if (inv->second.deviceFd != fd) {
                ++inv;
                continue;
            }
            auto client = m_conns.find(inv->first);
            if (client != m_conns.end()) {
                Queue(*client->second, wire::kRelayReady, wire::EncodeI32(IOTC_ER_DEVICE_OFFLINE));
                client->second->closeWhenFlushed = true;
            }
            inv = m_pending.erase(inv);
        }
    }
    if (c->state == kRelayWait) m_pending.erase(fd);
    // Offers die with either end; a client whose device went away hears at once.
    for (auto off = m_iceOffers.begin(); off != m_iceOffers.end();) {
        if (off->second.clientFd != fd && off->second.deviceFd != fd) {
            ++off;
            continue;
        }
        if (off->second.deviceFd == fd && off->second.clientFd < 0 && Clustered()) {
            m_store->Publish(off->second.origin, "iceans " + std::to_string(off->first) + " " +
                                                     std::to_string(IOTC_ER_DEVICE_OFFLINE) + " -");
        } else if (off->second.deviceFd == fd) {
            auto client = m_conns.find(off->second.clientFd);
            if (client != m_conns.end()) {
                Queue(*client->second, wire::kIceReply,
                      wire::EncodeWordSdp(uint32_t(IOTC_ER_DEVICE_OFFLINE), ""));
                client->second->closeWhenFlushed = true;
            }
        }
        off = m_iceOffers.erase(off);
    }
    if (c->state == kPiped) {
        // The other end gets what is already buffered for it, then its close.
        auto peer = m_conns.find(c->peer);
        if (peer != m_conns.end()) {
            peer->second->closeWhenFlushed = true;
            peer->second->peer = -1;
            if (peer->second->out.size() == peer->second->outOffset) {
                const int other = peer->first;
                Close(other);
            }
        }
    }
    ::close(fd);
}

void CP2PServer::UpdateStats() {
    tagServerStats s;
    s.connections = m_conns.size();
    for (auto& [uid, d] : m_devices) s.devicesOnline += d.fd >= 0 ? 1 : 0;
    for (auto& [fd, c] : m_conns) {
        s.relays += c->state == kPiped ? 1 : 0;
        s.bufferedBytes += c->out.size();
        s.largestBuffer = std::max(s.largestBuffer, c->out.size());
    }
    s.relays /= 2;
    s.storeUp = !m_store || m_store->Up();
    std::lock_guard<std::mutex> guard(m_statsLock);
    m_stats = s;
}

bool CP2PServer::Take(Buckets& buckets, uint32_t source, double perSecond, double burst) {
    const auto now = Clock::now();
    auto [it, fresh] = buckets.try_emplace(source);
    tagBucket& b = it->second;
    if (fresh) {
        b.tokens = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - b.filled).count();
        b.tokens = std::min(burst, b.tokens + elapsed * perSecond);
    }
    b.filled = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

void CP2PServer::Sweep() {
    const auto now = Clock::now();
    m_swept = now;
    if (Clustered()) ClusterTick();
    const auto lifetime = std::chrono::milliseconds(m_config.forgetOfflineMs);
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if (it->second.fd >= 0 || now - it->second.seen <= lifetime) {
            ++it;
            continue;
        }
        if (m_pins) m_forgotten.push_back(it->first);
        it = m_devices.erase(it);
    }
    TouchPins(false);
    // A bucket that has refilled is the same as no bucket.
    auto idle = [&](Buckets& buckets, double perSecond, double burst) {
        for (auto it = buckets.begin(); it != buckets.end();) {
            const double elapsed = std::chrono::duration<double>(now - it->second.filled).count();
            it = it->second.tokens + elapsed * perSecond >= burst ? buckets.erase(it) : std::next(it);
        }
    };
    idle(m_newUids, m_config.newUidsPerMinute / 60.0, m_config.newUidBurst);
    idle(m_lookups, m_config.lookupsPerSecond, m_config.lookupBurst);
}

}  // namespace p2pserver

namespace p2pserver {

bool CP2PServer::Locate(tagConn& c, const std::string& uid, Located then) {
    auto it = m_devices.find(uid);
    const bool local = it != m_devices.end() && it->second.fd >= 0;
    if (local) return then(c, 0, true, {});
    if (!Clustered())
        return then(c, it == m_devices.end() ? IOTC_ER_UNKNOWN_UID : IOTC_ER_DEVICE_OFFLINE, false, {});
    c.waiting = true;
    m_store->Lookup(
        uid, [this, fd = c.fd, id = c.id, then = std::move(then)](const CClusterStore::tagLookup& l) {
            tagConn* conn = Live(fd, id);
            if (!conn) return;
            conn->waiting = false;
            const int32_t status =
                l.found == CClusterStore::kBusy ? wire::kLookupLimited
                : l.found < 0 ? IOTC_ER_DEVICE_OFFLINE  // cannot tell without the store: not reachable now
                : !l.found    ? IOTC_ER_UNKNOWN_UID
                // A record naming this node without a live connection here is one that has not lapsed yet.
                : !l.online || l.node == m_store->Node() ? IOTC_ER_DEVICE_OFFLINE
                                                         : 0;
            if (l.found == CClusterStore::kBusy) ++m_metrics.lookupsLimited;
            Resume(*conn, then(*conn, status, false, l));
        });
    return true;
}

CP2PServer::tagConn* CP2PServer::LocalRegistration(const std::string& uid, const std::string& regId) {
    auto dev = m_devices.find(uid);
    if (dev == m_devices.end() || dev->second.fd < 0) return nullptr;
    auto conn = m_conns.find(dev->second.fd);
    if (conn == m_conns.end() || conn->second->state != kDevice) return nullptr;
    std::string node, id;
    sockaddr_in addr{};
    if (!CClusterStore::ParseRecord(conn->second->record, node, id, addr) || id != regId) return nullptr;
    return conn->second.get();
}

// Once a second: reconnects a lost store, extends live registrations well
// within their lifetime, and writes them all back when the store returns
// (it may have lost them). A registration another node has taken over ends.
// The refreshes of a tick go out in one batch (pipelined), as many as the
// store takes; the rest are due again at the next tick.
void CP2PServer::ClusterTick() {
    m_store->Reconnect();
    if (!m_store->Up()) return;
    const bool back = m_store->TakeCameBack();
    const auto now = Clock::now();
    const auto every = std::chrono::milliseconds(std::max(1, m_config.aliveMs / 3));
    size_t room = m_store->Room();
    for (auto& [fd, c] : m_conns) {
        if (c->state != kDevice) continue;
        if (back) c->refreshed = Clock::time_point{};
        if (now - c->refreshed < every || room == 0) continue;
        auto dev = m_devices.find(c->uid);
        if (dev == m_devices.end() || dev->second.fd != fd) continue;
        --room;
        c->refreshed = now;
        m_store->Refresh(c->uid, dev->second.key, c->record,
                         [this, fd = fd, id = c->id, record = c->record](int r) {
                             tagConn* conn = Live(fd, id);
                             if (!conn || conn->record != record) return;
                             if (r == 0) Close(fd);  // another registration took the UID over
                             if (r < 0) conn->refreshed = Clock::time_point{};  // again at the next tick
                         });
    }
}

// Messages from other nodes. Anything malformed, or naming a registration
// that is no longer here, is dropped: the asking node's deadline answers for it.
void CP2PServer::OnClusterMessage(const std::string& message) {
    std::istringstream in(message);
    std::string kind, uidHex, uid, regId;
    in >> kind;
    if (kind == "relay" || kind == "drop" || kind == "ice") {
        if (!(in >> uidHex >> regId) || !FromHex(uidHex, uid)) return;
    }
    if (kind == "drop") {
        if (tagConn* conn = LocalRegistration(uid, regId)) Close(conn->fd);
    } else if (kind == "relay") {
        std::string tokenHex, token, ip;
        unsigned port = 0;
        sockaddr_in joinAt{};
        if (!(in >> tokenHex >> ip >> port) || !FromHex(tokenHex, token) ||
            token.size() != wire::kTokenSize || port == 0 || port > 65535 ||
            !iotc::net::ParseHost(ip, uint16_t(port), joinAt))
            return;
        tagConn* conn = LocalRegistration(uid, regId);
        if (!conn) return;
        wire::tagToken t{};
        std::memcpy(t.data(), token.data(), t.size());
        Queue(*conn, wire::kRelayInvite, wire::EncodeRelayInviteAt(t, joinAt));
    } else if (kind == "ice") {
        uint32_t id = 0;
        std::string origin, sdpHex, sdp;
        if (!(in >> id >> origin >> sdpHex) || id == 0 || !FromHex(sdpHex, sdp) ||
            !wire::IceSdpAcceptable(sdp))
            return;
        tagConn* conn = LocalRegistration(uid, regId);
        size_t waiting = 0;
        for (auto& [oid, offer] : m_iceOffers) waiting += conn && offer.deviceFd == conn->fd ? 1 : 0;
        const int32_t status = !m_config.ice || !conn ? IOTC_ER_DEVICE_OFFLINE
                               : waiting >= m_config.maxIcePerDevice || m_iceOffers.count(id)
                                   ? IOTC_ER_DEVICE_BUSY
                                   : 0;
        if (status != 0) {
            m_store->Publish(origin, "iceans " + std::to_string(id) + " " + std::to_string(status) + " -");
            return;
        }
        wire::tagIceInvite invite;
        invite.id = id;
        invite.sdp = sdp;
        m_iceOffers[id] = {-1, conn->fd, origin};
        QueueInvite(*conn, invite);
    } else if (kind == "iceans") {
        uint32_t id = 0;
        int32_t status = 0;
        std::string sdpHex, sdp;
        if (!(in >> id >> status >> sdpHex) || (sdpHex != "-" && !FromHex(sdpHex, sdp))) return;
        if (status == 0 && (sdp.empty() || !wire::IceSdpAcceptable(sdp))) return;
        auto it = m_iceOffers.find(id);
        if (it == m_iceOffers.end() || it->second.deviceFd >= 0) return;
        auto client = m_conns.find(it->second.clientFd);
        m_iceOffers.erase(it);
        if (client == m_conns.end()) return;
        if (status == 0) ++m_metrics.iceSessions;
        Queue(*client->second, wire::kIceReply,
              wire::EncodeWordSdp(uint32_t(status), status == 0 ? sdp : ""));
        client->second->closeWhenFlushed = true;
    }
}

}  // namespace p2pserver

namespace p2pserver {

namespace {
// How often the pin store learns which UIDs are online: an offline UID is
// forgotten at most this much earlier than its lifetime says after a restart.
constexpr int kPinTouchMs = 5 * 60 * 1000;
}  // namespace

bool CP2PServer::LoadPins() {
    m_pins = CPinStore::Open(m_config.stateDir, m_openError);
    std::vector<CPinStore::tagPin> pins;
    if (!m_pins || !m_pins->Load(pins)) {
        if (m_openError.empty()) m_openError = m_config.stateDir + ": cannot read the pins";
        m_pins.reset();
        return false;
    }
    // Seen times are wall-clock seconds on disk and steady-clock points here.
    const auto now = Clock::now();
    const int64_t wallNow = ::time(nullptr);
    for (const CPinStore::tagPin& pin : pins) {
        tagDevice& dev = m_devices[pin.uid];
        dev.key = pin.key;
        dev.seen = now - std::chrono::seconds(std::max<int64_t>(0, wallNow - pin.seenSec));
    }
    m_pinsTouched = now;
    return true;
}

void CP2PServer::TouchPins(bool all) {
    if (!m_pins) return;
    const auto now = Clock::now();
    std::vector<std::string> online;
    if (all || now - m_pinsTouched > std::chrono::milliseconds(kPinTouchMs)) {
        for (auto& [uid, d] : m_devices)
            if (d.fd >= 0) online.push_back(uid);
        m_pinsTouched = now;
    }
    // A failed write is logged by the store; the forgotten are tried again next time.
    if (m_pins->Touch(online, m_forgotten, ::time(nullptr))) m_forgotten.clear();
}

}  // namespace p2pserver
