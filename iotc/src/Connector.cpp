// Path finding and session handshake of the client; see Connector.h.
#include "iotc/src/Connector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "iotc/iotc_api.h"
#include "iotc/src/IceLink.h"
#include "iotc/src/Link.h"
#include "iotc/src/Trace.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {

using net::Clock;

namespace {

constexpr int kResolveTimeoutMs = 2000;
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kDirectTimeoutMs = 3000;
// ICE: candidates gathered within kIceGatherMs (the STUN/TURN servers answer
// within a round trip), the device's answer and a working pair within
// kIceConnectMs; after that the relay is tried.
constexpr int kIceGatherMs = 2000;
constexpr int kIceConnectMs = 8000;
// How long a LAN answer may take, from the lookup, and still win over a
// server's answer: a device on the LAN answers within a few milliseconds, and
// a busy one should not end up reported (and routed) as a remote peer.
constexpr int kLanPreferMs = 250;

struct tagAbort {};

int SessionHandshake(int fd, wire::CFrameDecoder& decoder, const std::string& uid,
                     const wire::tagPublicKey& tlsKey, const wire::tagDigest& binding,
                     const wire::tagDigest* expect, Clock::time_point deadline, int abortFd,
                     tagConnection& out);

// TLS, then the session handshake inside it, on a connected socket (taken
// over): 0 with out's fd, tunnel and decoder set, IOTC_ER_DEVICE_BUSY,
// IOTC_ER_UNKNOWN_UID (another device answered), IOTC_ER_DEVICE_KEY_MISMATCH (a
// proven key other than expect), IOTC_ER_CONNECT_ABORTED, or
// IOTC_ER_DEVICE_OFFLINE for anything else, a device that cannot prove its key
// (in TLS and in the handshake, the same key) included.
int Handshake(int fd, const std::string& uid, const wire::tagDigest* expect, Clock::time_point deadline,
              int abortFd, tagConnection& out) {
    net::EIo tls = net::kOk;
    auto tunnel = CTlsTunnel::Connect(fd, deadline, abortFd, tls);
    if (!tunnel) {
        if (tls == net::kWoken) return IOTC_ER_CONNECT_ABORTED;
        IOTC_ERR("TLS with %s failed (io %d)", uid.c_str(), int(tls));
        return IOTC_ER_DEVICE_OFFLINE;
    }
    const int plain = tunnel->TakeLocalFd();
    auto decoder = std::make_unique<wire::CFrameDecoder>(CLink::kReadSize);
    const int rc = SessionHandshake(plain, *decoder, uid, tunnel->PeerKey(), tunnel->Binding(), expect,
                                    deadline, abortFd, out);
    if (rc != 0) {
        ::close(plain);
        return rc;
    }
    out.fd = plain;
    out.decoder = std::move(decoder);
    out.tunnel = std::move(tunnel);
    return 0;
}

// The frame handshake inside TLS; the device must prove the key of its TLS
// certificate. A ticket goes first: the device places the session by it. It
// is worth nothing to anyone else (sealed by the device, and the proof fits
// this binding only), so it may go out before the device proved its key.
int SessionHandshake(int fd, wire::CFrameDecoder& decoder, const std::string& uid,
                     const wire::tagPublicKey& tlsKey, const wire::tagDigest& binding,
                     const wire::tagDigest* expect, Clock::time_point deadline, int abortFd,
                     tagConnection& out) {
    wire::tagConnect connect;
    connect.uid = uid;
    connect.challenge = wire::RandomArray<wire::kChallengeSize>();
    net::EIo io = net::kOk;
    if (out.admit) {
        wire::tagAdmit admit;
        admit.ticket = out.grant.ticket;
        admit.proof = wire::AdmitProof(out.grant.secret, binding);
        io = net::SendFrame(fd, wire::kAdmit, 0, wire::EncodeAdmit(admit), deadline, abortFd);
    }
    if (io == net::kOk)
        io = net::SendFrame(fd, wire::kConnect, 0, wire::EncodeConnect(connect), deadline, abortFd);
    wire::tagFrameHeader header;
    const uint8_t* payload = nullptr;
    if (io == net::kOk) io = net::RecvFrame(fd, decoder, header, payload, deadline, abortFd);
    if (io == net::kWoken) return IOTC_ER_CONNECT_ABORTED;
    wire::tagConnectAck ack;
    if (io != net::kOk || header.type != wire::kConnectAck ||
        !wire::DecodeConnectAck(payload, header.length, ack)) {
        IOTC_ERR("session handshake with %s failed (io %d)", uid.c_str(), int(io));
        return IOTC_ER_DEVICE_OFFLINE;
    }
    if (ack.result != 0)
        return ack.result == IOTC_ER_DEVICE_BUSY || ack.result == IOTC_ER_UNKNOWN_UID
                   ? ack.result
                   : IOTC_ER_DEVICE_OFFLINE;
    const std::string proven = wire::SessionProofMessage(connect.challenge.data(), connect.challenge.size(),
                                                         ack.nonce.data(), ack.nonce.size(), uid);
    if (!wire::BytesEqual(ack.key.data(), tlsKey.data(), tlsKey.size()) ||
        !wire::VerifySignature(ack.key, proven.data(), proven.size(), ack.proof)) {
        IOTC_ERR("device answering for %s did not prove its key", uid.c_str());
        return IOTC_ER_DEVICE_OFFLINE;
    }
    const wire::tagDigest fingerprint = wire::Fingerprint(ack.key);
    if (expect && !wire::DigestEqual(*expect, fingerprint)) {
        IOTC_ERR("device answering for %s has another key than expected", uid.c_str());
        return IOTC_ER_DEVICE_KEY_MISMATCH;
    }
    out.nonce = ack.nonce;
    out.fingerprint = fingerprint;
    return 0;
}

// Connects and handshakes; 0 and out filled, or a code.
int Direct(const sockaddr_in& to, const std::string& uid, const wire::tagDigest* expect,
           Clock::time_point deadline, int abortFd, EMode mode, tagConnection& out) {
    net::EIo reason = net::kOk;
    int fd = net::ConnectTcp(to, nullptr, deadline, abortFd, reason);
    if (fd < 0) return reason == net::kWoken ? IOTC_ER_CONNECT_ABORTED : IOTC_ER_DEVICE_OFFLINE;
    const int rc = Handshake(fd, uid, expect, deadline, abortFd, out);
    if (rc != 0) return rc;
    out.mode = mode;
    out.remote = to;
    return 0;
}

// A TLS connection to a server, kept from the lookup for the ICE request
// that follows it: a handshake less on the way to the device.
struct tagServerConn {
    int fd = -1;  // the tunnel's plain end
    std::unique_ptr<CTlsTunnel> tunnel;
    ~tagServerConn() { net::CloseFd(fd); }  // before the tunnel, which then ends at once
};

struct tagResolved {
    int status = IOTC_ER_DEVICE_OFFLINE;  // 0 online, IOTC_ER_DEVICE_OFFLINE, IOTC_ER_UNKNOWN_UID
    bool answered = false;
    sockaddr_in device{};
    tagServerEntry server;
    wire::tagDigest fingerprint{};        // of the key the server holds for the UID (when online)
    std::shared_ptr<tagServerConn> conn;  // the lookup's connection when online, until taken
};

// Asks every server at once for uid, each on a TLS connection of its own
// (a thread each, as the handshakes wait), and returns when one knows the
// device online (*online is its index), or when all have answered or failed,
// or at the deadline. A server that is down or silent so costs nothing while
// another answers. Throws tagAbort.
std::vector<tagResolved> ResolveAll(const std::vector<tagServerEntry>& servers, CServerPins* pins,
                                    const std::string& uid, Clock::time_point deadline, int abortFd,
                                    int& online) {
    online = -1;
    std::vector<tagResolved> results(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) results[i].server = servers[i];
    std::mutex lock;  // guards results and finished
    size_t finished = 0;
    net::CWaker news, quit;
    auto ask = [&](size_t i) {
        tagResolved result;
        std::unique_ptr<CTlsTunnel> tunnel;
        net::EIo io = net::kOk;
        int fd = ConnectServer(servers[i], pins, deadline, quit.Fd(), tunnel, io);
        wire::CFrameDecoder decoder(256);
        wire::tagFrameHeader header;
        const uint8_t* payload = nullptr;
        if (fd >= 0) io = net::SendFrame(fd, wire::kResolve, 0, wire::EncodeUid(uid), deadline, quit.Fd());
        if (fd >= 0 && io == net::kOk) io = net::RecvFrame(fd, decoder, header, payload, deadline, quit.Fd());
        wire::tagResolveAck ack;
        if (fd >= 0 && io == net::kOk && header.type == wire::kResolveAck &&
            wire::DecodeResolveAck(payload, header.length, ack)) {
            result.answered = true;
            result.status =
                ack.status == 0 || ack.status == IOTC_ER_UNKNOWN_UID ? ack.status : IOTC_ER_DEVICE_OFFLINE;
            result.device.sin_family = AF_INET;
            std::memcpy(&result.device.sin_addr, ack.ip.data(), 4);
            result.device.sin_port = htons(ack.port);
            result.fingerprint = ack.fingerprint;
        }
        if (result.answered && result.status == 0) {
            result.conn = std::make_shared<tagServerConn>();
            result.conn->fd = std::exchange(fd, -1);
            result.conn->tunnel = std::move(tunnel);
        }
        net::CloseFd(fd);  // before the tunnel, which then ends at once
        tunnel.reset();
        std::lock_guard<std::mutex> guard(lock);
        result.server = servers[i];
        results[i] = result;
        ++finished;
        news.Wake();
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < servers.size(); ++i) threads.emplace_back(ask, i);
    bool aborted = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            for (size_t i = 0; i < results.size() && online < 0; ++i)
                if (results[i].answered && results[i].status == 0) online = int(i);
            if (online >= 0 || finished == servers.size()) break;
        }
        pollfd p[2] = {{news.Fd(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int n = ::poll(p, 2, net::MsUntil(deadline));
        if (n < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            aborted = true;
            break;
        }
        news.Reset();
        if (n == 0 && Clock::now() >= deadline) break;
    }
    quit.Wake();
    for (std::thread& t : threads) t.join();
    if (aborted) throw tagAbort{};
    std::lock_guard<std::mutex> guard(lock);
    if (online >= 0 && !(results[size_t(online)].answered && results[size_t(online)].status == 0))
        online = -1;
    return results;
}

int Relay(const tagResolved& via, CServerPins* pins, const std::string& uid, const wire::tagDigest* expect,
          Clock::time_point deadline, int abortFd, tagConnection& out) {
    net::EIo io = net::kOk;
    // TLS to the server, and the session's own TLS with the device inside it.
    std::unique_ptr<CTlsTunnel> outer;
    int fd = ConnectServer(via.server, pins, deadline, abortFd, outer, io);
    if (fd < 0) return io == net::kWoken ? IOTC_ER_CONNECT_ABORTED : IOTC_ER_DEVICE_OFFLINE;
    wire::CFrameDecoder decoder(4096);
    wire::tagFrameHeader header;
    const uint8_t* payload = nullptr;
    io = net::SendFrame(fd, wire::kRelayReq, 0, wire::EncodeUid(uid), deadline, abortFd);
    if (io == net::kOk) io = net::RecvFrame(fd, decoder, header, payload, deadline, abortFd);
    int32_t ready = IOTC_ER_DEVICE_OFFLINE;
    if (io == net::kOk &&
        (header.type != wire::kRelayReady || !wire::DecodeI32(payload, header.length, ready)))
        ready = IOTC_ER_DEVICE_OFFLINE;
    int rc = io == net::kWoken ? IOTC_ER_CONNECT_ABORTED : io != net::kOk ? IOTC_ER_DEVICE_OFFLINE : ready;
    // The device speaks only after our TLS hello, so nothing may follow the server's answer yet.
    if (rc == 0 && decoder.Buffered() != 0) rc = IOTC_ER_DEVICE_OFFLINE;
    if (rc != 0) {
        net::CloseFd(fd);
        return rc;
    }
    rc = Handshake(fd, uid, expect, deadline, abortFd, out);
    if (rc != 0) return rc;
    CTlsTunnel::Release(std::move(outer));  // lives as long as the session's TLS above it
    out.mode = kModeRelay;
    out.remote = via.server.addr;
    out.wan = via.device;
    return 0;
}

enum EIceOutcome { kIceNone, kIceTried };

// An ICE attempt from the server's answer on: its signalling connection
// (kept for the offer) and the agent, gathering from the start.
struct tagIceAttempt {
    int fd = -1;
    std::unique_ptr<CTlsTunnel> tunnel;  // under fd, to the server
    std::unique_ptr<wire::CFrameDecoder> decoder;
    std::shared_ptr<CIceLink> ice;
    ~tagIceAttempt() { net::CloseFd(fd); }
};

// Asks the server for the ICE servers and starts gathering at once; null
// when the server does no ICE or the device left (then nothing was asked of
// the device), throws tagAbort.
std::unique_ptr<tagIceAttempt> IceBegin(const tagResolved& via, const std::string& uid,
                                        const tagClientSettings& s, Clock::time_point deadline, int abortFd) {
    auto attempt = std::make_unique<tagIceAttempt>();
    const auto answerBy = std::min(deadline, net::After(kResolveTimeoutMs));
    net::EIo io = net::kOk;
    if (via.conn && via.conn->fd >= 0) {
        // The lookup's connection, once.
        attempt->fd = std::exchange(via.conn->fd, -1);
        attempt->tunnel = std::move(via.conn->tunnel);
    } else {
        attempt->fd = ConnectServer(via.server, s.serverPins, answerBy, abortFd, attempt->tunnel, io);
    }
    if (attempt->fd < 0) {
        if (io == net::kWoken) throw tagAbort{};
        return nullptr;
    }
    attempt->decoder = std::make_unique<wire::CFrameDecoder>(8192);
    wire::tagFrameHeader header;
    const uint8_t* payload = nullptr;
    io = net::SendFrame(attempt->fd, wire::kIceReq, wire::kIceListForm, wire::EncodeUid(uid), deadline,
                        abortFd);
    if (io == net::kOk)
        io = net::RecvFrame(attempt->fd, *attempt->decoder, header, payload, answerBy, abortFd);
    if (io == net::kWoken) throw tagAbort{};
    int32_t status = IOTC_ER_DEVICE_OFFLINE;
    tagIceOptions options;
    if (io != net::kOk || header.type != wire::kIceServers ||
        !wire::DecodeIceServers(payload, header.length, status, options.servers,
                                header.channel == wire::kIceListForm) ||
        status != 0)
        return nullptr;  // a server without ICE, or the device left meanwhile
    options.controlling = true;
    options.localAddrs = s.localAddrs;
    options.gatherMs = kIceGatherMs;
    options.connectMs = kIceConnectMs;
    attempt->ice = CIceLink::Start(options);
    if (!attempt->ice) return nullptr;
    return attempt;
}

// The rest of the ICE path: the offer once gathered, the device's answer,
// the checks, DTLS+SCTP and the session handshake. 0 and out filled, an IOTC code.
// tried tells whether the device took part (its answer came): then a direct
// TCP connection has nothing more to offer.
int IceFinish(tagIceAttempt& attempt, const tagResolved& via, const std::string& uid,
              const wire::tagDigest* expect, Clock::time_point deadline, int abortFd, tagConnection& out,
              EIceOutcome& outcome) {
    outcome = kIceNone;
    CIceLink& ice = *attempt.ice;
    bool aborted = false;
    const std::string offer =
        ice.LocalSdp(std::min(deadline, net::After(kIceGatherMs + 500)), abortFd, aborted);
    if (aborted) return IOTC_ER_CONNECT_ABORTED;
    if (offer.empty()) return IOTC_ER_DEVICE_OFFLINE;
    wire::tagFrameHeader header;
    const uint8_t* payload = nullptr;
    net::EIo io = net::SendFrame(attempt.fd, wire::kIceOffer, 0,
                                 std::vector<uint8_t>(offer.begin(), offer.end()), deadline, abortFd);
    if (io == net::kOk)
        io = net::RecvFrame(attempt.fd, *attempt.decoder, header, payload,
                            std::min(deadline, net::After(kIceConnectMs)), abortFd);
    if (io == net::kWoken) return IOTC_ER_CONNECT_ABORTED;
    uint32_t answered = 0;
    std::string answer;
    if (io != net::kOk || header.type != wire::kIceReply ||
        !wire::DecodeWordSdp(payload, header.length, answered, answer))
        return IOTC_ER_DEVICE_OFFLINE;
    if (int32_t(answered) == IOTC_ER_DEVICE_BUSY) return IOTC_ER_DEVICE_BUSY;
    if (answered != 0 || answer.empty()) return IOTC_ER_DEVICE_OFFLINE;
    net::CloseFd(attempt.fd);
    outcome = kIceTried;
    if (!ice.SetRemote(answer)) {
        IOTC_ERR("the ICE answer for %s does not read", uid.c_str());
        return IOTC_ER_DEVICE_OFFLINE;
    }
    EIcePath path = kIceHost;
    sockaddr_in remote{};
    const int stream = ice.WaitStream(std::min(deadline, net::After(kIceConnectMs)), abortFd, path, remote);
    if (stream == -2) return IOTC_ER_CONNECT_ABORTED;
    if (stream < 0) return IOTC_ER_DEVICE_OFFLINE;
    // The stream is plain: DTLS under it proved the device's key already.
    auto decoder = std::make_unique<wire::CFrameDecoder>(CLink::kReadSize);
    const int rc =
        SessionHandshake(stream, *decoder, uid, ice.PeerKey(), ice.Binding(), expect, deadline, abortFd, out);
    if (rc != 0) {
        ::close(stream);
        return rc;
    }
    out.fd = stream;
    out.decoder = std::move(decoder);
    out.binding = ice.Binding();
    out.mode = ModeOfPath(path);
    out.pathNow = ice.PathNow();
    out.remote = remote;
    out.wan = via.device;
    return 0;
}

// LAN lookup sockets: one per local address (or one on any address).
class CLanLookup {
public:
    CLanLookup(const tagClientSettings& s, const std::string& uid) : m_uid(uid) {
        m_nonce = wire::RandomU32();
        std::vector<sockaddr_in> from = s.localAddrs;
        if (from.empty()) {
            sockaddr_in any{};
            any.sin_family = AF_INET;
            from.push_back(any);
        }
        for (sockaddr_in addr : from) {
            addr.sin_port = 0;
            const int fd = net::OpenUdp(addr, false);
            if (fd >= 0) m_fds.push_back(fd);
        }
        m_to = s.lanBroadcast;
        Send();
    }
    ~CLanLookup() {
        for (int& fd : m_fds) net::CloseFd(fd);
    }
    void Send() {
        const auto datagram = wire::EncodeLan({m_uid, m_nonce, 0}, false);
        for (int fd : m_fds)
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_to),
                     sizeof(m_to));
    }
    // Waits for a reply until deadline, resending now and then; true with the
    // device address. When newsFd is readable, giveUp() tells whether the
    // device cannot be on this LAN after all (false then at once).
    bool Wait(Clock::time_point deadline, int abortFd, sockaddr_in& device, int newsFd = -1,
              const std::function<bool()>& giveUp = {}) {
        auto resend = net::After(250);
        for (;;) {
            std::vector<pollfd> p;
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            p.push_back({newsFd, POLLIN, 0});
            p.push_back({abortFd, POLLIN, 0});
            const auto until = resend < deadline ? resend : deadline;
            const int n = ::poll(p.data(), p.size(), net::MsUntil(until));
            if (p.back().revents & POLLIN) throw tagAbort{};
            if (newsFd >= 0 && (p[p.size() - 2].revents & POLLIN) && giveUp && giveUp()) return false;
            for (size_t i = 0; n > 0 && i < m_fds.size(); ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                uint8_t buf[256];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t got = ::recvfrom(m_fds[i], buf, sizeof(buf), MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&from), &len);
                if (got <= 0) continue;
                wire::CFrameDecoder decoder(256);
                decoder.Feed(buf, size_t(got));
                wire::tagFrameHeader header;
                const uint8_t* payload = nullptr;
                wire::tagLan reply;
                if (decoder.Next(header, payload) == wire::CFrameDecoder::kFrame &&
                    header.type == wire::kLanReply && wire::DecodeLan(payload, header.length, true, reply) &&
                    reply.nonce == m_nonce && reply.uid == m_uid && reply.port != 0) {
                    device = from;
                    device.sin_port = htons(reply.port);
                    return true;
                }
            }
            if (Clock::now() >= deadline) return false;
            if (Clock::now() >= resend) {
                Send();
                resend = net::After(250);
            }
        }
    }
    bool Usable() const { return !m_fds.empty(); }

private:
    std::string m_uid;
    uint32_t m_nonce = 0;
    sockaddr_in m_to{};
    std::vector<int> m_fds;
};

// The key the servers vouch for: the one whose server knows the device
// online, else the one any server pins the UID to while the device is away
// from it (a camera whose uplink is down is still met on the LAN). Null when
// no server knows the UID.
const wire::tagDigest* Vouched(const std::vector<tagResolved>& answers, const tagResolved* online) {
    if (online) return &online->fingerprint;
    static const wire::tagDigest kNone{};
    for (const tagResolved& a : answers)
        if (a.answered && a.status == IOTC_ER_DEVICE_OFFLINE && !wire::DigestEqual(a.fingerprint, kNone))
            return &a.fingerprint;
    return nullptr;
}

int ConnectSteps(const std::string& uid, const tagClientSettings& s, const wire::tagDigest* pinned,
                 int abortFd, tagConnection& out) {
    const auto start = Clock::now();
    const auto lanDeadline = start + std::chrono::milliseconds(s.lanTimeoutMs);
    const auto p2pDeadline = start + std::chrono::milliseconds(s.p2pTimeoutMs);
    std::unique_ptr<CLanLookup> lan;
    if (s.lanOn && !s.forceRelay) lan = std::make_unique<CLanLookup>(s, uid);

    // Ask every server at once; the first that knows the device online is used.
    int first = -1;
    const std::vector<tagResolved> answers = ResolveAll(
        s.servers, s.serverPins, uid, std::min(p2pDeadline, net::After(kResolveTimeoutMs)), abortFd, first);
    const tagResolved* online = first >= 0 ? &answers[size_t(first)] : nullptr;
    // The key every path must reach: the application's pin, else what a server vouches for.
    const wire::tagDigest* expect = pinned ? pinned : Vouched(answers, online);
    // A ticket goes only to a device whose key is known: under trust on first
    // use, the device that answers has not shown yet that it gave it.
    if (!expect) out.admit = false;

    // ICE gathering (a round trip to the STUN and TURN servers) runs while
    // the LAN lookup is awaited; nothing is asked of the device before the
    // LAN has had its chance.
    std::unique_ptr<tagIceAttempt> ice;
    if (online && !s.forceRelay) ice = IceBegin(*online, uid, s, p2pDeadline, abortFd);

    bool busy = false, mismatch = false;
    if (lan && lan->Usable()) {
        // With the device online at a server, a LAN answer wins when it comes
        // soon after the lookup; otherwise the lookup gets its whole time.
        // The wait ends early once a STUN server saw us at another public
        // address than the device (then it sits behind another router), or
        // when gathering found a relay but no reflexive address (UDP does not
        // leave this network). Were the device on this LAN after all, ICE
        // finds the host pair just the same, and the session is LAN.
        sockaddr_in device{};
        const auto until =
            online ? std::min(lanDeadline, start + std::chrono::milliseconds(kLanPreferMs)) : lanDeadline;
        auto elsewhere = [&] {
            if (!ice) return false;
            const CIceLink::tagGathering g = ice->ice->Gathering();
            if (g.reflexiveKnown) return g.reflexive.s_addr != online->device.sin_addr.s_addr;
            return g.done && g.relayed;
        };
        const bool found = lan->Wait(until, abortFd, device, ice ? ice->ice->ChangedFd() : -1, elsewhere);
        if (found && !expect && !s.lanFirstUse) {
            // Anyone on the LAN can answer a lookup: a key nothing ties to the
            // UID gets neither the login (its proof could be guessed against
            // offline) nor a ticket.
            IOTC_ERR(
                "device answering the LAN lookup for %s at %s is not trusted: no pin, no server knows "
                "the UID, and trust on first use on the LAN is off; nothing sent to it",
                uid.c_str(), net::AddrText(device).c_str());
            return IOTC_ER_DEVICE_NOT_TRUSTED;
        }
        if (found) {
            ice.reset();
            // A device that is silent for the alive time-out would count as lost anyway.
            const auto deadline = std::min(net::After(std::min(kHandshakeTimeoutMs, s.aliveMs)),
                                           std::max(p2pDeadline, lanDeadline));
            const int rc = Direct(device, uid, expect, deadline, abortFd, kModeLan, out);
            if (rc == 0) {
                out.wan = device;
                return 0;
            }
            if (rc == IOTC_ER_CONNECT_ABORTED) return rc;
            busy = busy || rc == IOTC_ER_DEVICE_BUSY;
            mismatch = mismatch || rc == IOTC_ER_DEVICE_KEY_MISMATCH;
            if (online && !s.forceRelay) ice = IceBegin(*online, uid, s, p2pDeadline, abortFd);
        }
    }
    bool iceTried = false;
    if (ice) {
        EIceOutcome outcome = kIceNone;
        const int rc = IceFinish(*ice, *online, uid, expect, p2pDeadline, abortFd, out, outcome);
        ice.reset();
        if (rc == 0 || rc == IOTC_ER_CONNECT_ABORTED || rc == IOTC_ER_DEVICE_BUSY) return rc;
        mismatch = mismatch || rc == IOTC_ER_DEVICE_KEY_MISMATCH;
        iceTried = outcome == kIceTried;
    }
    // A device that took part in ICE and still was not reached has no
    // address a direct connection would reach either.
    if (online && !s.forceRelay && !iceTried) {
        const int rc = Direct(online->device, uid, expect,
                              std::min(p2pDeadline, net::After(kDirectTimeoutMs)), abortFd, kModeP2P, out);
        if (rc == 0) {
            out.wan = online->device;
            return 0;
        }
        if (rc == IOTC_ER_CONNECT_ABORTED || rc == IOTC_ER_DEVICE_BUSY) return rc;
        mismatch = mismatch || rc == IOTC_ER_DEVICE_KEY_MISMATCH;
    }
    if (online) {
        const int rc = Relay(*online, s.serverPins, uid, expect, p2pDeadline, abortFd, out);
        if (rc == 0 || rc == IOTC_ER_CONNECT_ABORTED || rc == IOTC_ER_DEVICE_BUSY) return rc;
        mismatch = mismatch || rc == IOTC_ER_DEVICE_KEY_MISMATCH;
    }
    if (mismatch) return IOTC_ER_DEVICE_KEY_MISMATCH;
    if (busy) return IOTC_ER_DEVICE_BUSY;
    bool anyAnswer = false, allUnknown = true;
    for (const tagResolved& a : answers) {
        anyAnswer = anyAnswer || a.answered;
        allUnknown = allUnknown && a.answered && a.status == IOTC_ER_UNKNOWN_UID;
    }
    return anyAnswer && allUnknown ? IOTC_ER_UNKNOWN_UID : IOTC_ER_DEVICE_OFFLINE;
}

}  // namespace

int ConnectByUid(const std::string& uid, const tagClientSettings& settings, const wire::tagDigest* pinned,
                 int abortFd, tagConnection& out) {
    out.admit = settings.tickets && settings.tickets->Find(uid, out.grant);
    try {
        return ConnectSteps(uid, settings, pinned, abortFd, out);
    } catch (const tagAbort&) {
        return IOTC_ER_CONNECT_ABORTED;
    }
}

}  // namespace iotc
