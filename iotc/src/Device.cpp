// Device side of the SDK; the contract is in iotc_device.h.
//
// Threads: one service thread per device (accepts sessions, answers LAN
// lookups, ends sessions that never finish the handshake, joins ended
// sessions), one registrar thread per rendezvous server, and the two link
// threads and the TLS tunnel thread of every session. Locks: m_sessionLock guards the session map, the
// graveyard and the RDT id table; m_accountLock the account; each session's
// m_mediaLock its media counters. A listener callback is never called with
// one of them held.
#include "iotc/iotc_device.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "iotc/iotc_api.h"
#include "iotc/src/IceLink.h"
#include "iotc/src/Link.h"
#include "iotc/src/Rdt.h"
#include "iotc/src/ServerLink.h"
#include "iotc/src/Ticket.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/src/Trace.h"
#include "iotc/wire/Admission.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {

using net::Clock;

namespace {
// A connection has this long for TLS and its connect request: a silent one
// holds no place for longer (a real client needs two or three round trips).
constexpr int kHandshakeMs = 3000;
// Strangers (sessions that never logged in) are let in at a rate per source
// address inside a rate for all (CAdmissionRate), and bounded per source and
// in all. Past its source's bound a newcomer pushes out that source's oldest
// stranger, so one address only churns its own; past the bound of all, a
// stranger of the source that holds the most gives way to a newcomer whose
// source holds fewer, else the oldest stranger older than the grace time. A
// real client logs in right after its connect, so the grace protects it from
// strangers elsewhere, and users who logged in and owners are never pushed out.
constexpr int kHandshakingPerSource = 4;  // accepted, connect not yet answered
constexpr int kHandshakingMax = 16;
constexpr int kStrangersPerSource = 2;  // connected, never logged in
constexpr int kStrangerGraceMs = 1000;
// A registration's TCP connection ends once what it sent went unacknowledged
// this long (a cut path); a server that beats is watched more closely still.
constexpr int kRegistrationDeadMs = 10000;
constexpr int kRetryMs = 500;
// ICE offers being worked on at once (gathering or checking); more are answered "no".
constexpr int kMaxIcePending = 8;
constexpr int kIceGatherMs = 2000;
constexpr int kIceConnectMs = 10000;
// The wrong-password record of sessions without a source address of their own
// (relayed by a server or by our TURN allocation), which every ICE and relayed
// session counts against too: the camera's budget. No client has address 0.
constexpr uint32_t kCameraBudget = 0;

// A registration connection as the ICE answers see it: they are sent from
// the ICE loop thread while the registrar reads, and must never reach a
// descriptor number that was closed and reused meanwhile.
struct tagRegChannel {
    std::mutex lock;  // guards fd; held across a send so frames never interleave
    int fd = -1;
    int stopFd = -1;
    bool Send(uint8_t type, const std::vector<uint8_t>& payload) {
        std::lock_guard<std::mutex> guard(lock);
        return fd >= 0 && net::SendFrame(fd, type, 0, payload, net::After(2000), stopFd) == net::kOk;
    }
    void Close() {
        std::lock_guard<std::mutex> guard(lock);
        net::CloseFd(fd);
    }
};

// The device's half of a registration's heartbeat (see wire::kServerBeatMs):
// when to ping next and when the server counts as silent. A server that never
// beats is pinged every second and never judged silent here.
class CServerWatch {
public:
    Clock::time_point Until() const { return m_beating ? std::min(m_nextPing, SilentAt()) : m_nextPing; }
    bool Silent() const { return m_beating && Clock::now() >= SilentAt(); }
    // True once the next ping is due; the one after is then scheduled.
    bool PingDue() {
        if (Clock::now() < m_nextPing) return false;
        m_nextPing = net::After(m_pingMs);
        return true;
    }
    void Heard(const wire::tagFrameHeader& h) {
        m_heard = Clock::now();
        if (h.type != wire::kPing || h.channel == 0) return;
        // A third of the server's wait for our next frame, so a ping may be late twice.
        m_pingMs = std::clamp(int(h.channel) * 1000 / 3, kLegacyPingMs, wire::kDevicePingMaxMs);
        if (!m_beating) m_nextPing = net::After(m_pingMs);
        m_beating = true;
    }

private:
    static constexpr int kLegacyPingMs = 1000;
    Clock::time_point SilentAt() const { return m_heard + std::chrono::milliseconds(wire::kServerSilentMs); }
    bool m_beating = false;
    int m_pingMs = kLegacyPingMs;
    Clock::time_point m_heard = Clock::now();
    Clock::time_point m_nextPing = net::After(kLegacyPingMs);
};

// FNV-1a of a UID: the same on every run and every machine.
uint64_t UidHash(const std::string& uid) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : uid) h = (h ^ ch) * 1099511628211ull;
    return h;
}

}  // namespace

class CDevSession : public CLink::IHandler {
public:
    // fd is the plain end of tunnel, which carries the session over TLS, or
    // (tunnel null) of an ICE link's DTLS+SCTP with the login binding
    // exported from it; peer the client's IPv4 address (network order), 0
    // for a relayed session; shared: its wrong passwords count against the
    // camera's budget (besides its address's, when it has one).
    CDevSession(CIotcDevice::CImpl& owner, int id, std::unique_ptr<CTlsTunnel> tunnel, int fd, int aliveMs,
                uint32_t peer, bool shared, const wire::tagDigest& binding = {})
        : m_owner(owner),
          m_id(id),
          m_peer(peer),
          m_shared(shared),
          m_nonce(wire::RandomArray<wire::kNonceSize>()),
          m_started(Clock::now()),
          m_tunnel(std::move(tunnel)),
          m_binding(binding) {
        m_link = std::make_shared<CLink>(fd, nullptr, aliveMs);
        m_rdt = std::make_unique<CSessionRdt>(m_link);
    }
    ~CDevSession() override { End(false); }

    void Start() { m_link->Start(this); }
    void End(bool sayClose) {
        m_link->Shutdown(sayClose);
        m_link->Join();
    }
    int Id() const { return m_id; }
    bool Connected() const { return m_connected.load(); }
    // Under the owner's session lock, like every reader of Since().
    void MarkConnected() {
        m_since = Clock::now();
        m_connected = true;
    }
    bool LoggedIn() const { return m_loggedIn.load(); }
    // Showed a valid resumption ticket: admitted ahead of strangers, never pushed out by them.
    bool Admitted() const { return m_admitted.load(); }
    bool EverLoggedIn() const { return m_everLoggedIn.load(); }
    uint32_t Peer() const { return m_peer; }
    // When the session entered its current stage (accepted, connected).
    Clock::time_point Since() const { return m_since; }
    // Dropped to make room or past a deadline; no longer counted anywhere.
    bool Evicted() const { return m_evicted; }
    void Evict() {
        m_evicted = true;
        m_link->Shutdown(false);
    }
    int Live() const { return m_live.load(); }
    // The session's path was silent and carries again: its live viewer gets
    // the next key frame on (the listener is told again, to make one now).
    void PathResumed();
    Clock::time_point Started() const { return m_started; }
    CLink& Link() { return *m_link; }
    CSessionRdt& Rdt() { return *m_rdt; }
    uint8_t AvChannel() const { return m_avChannel.load(); }

    // Queues a live video frame; false when skipped.
    bool SendVideo(const uint8_t* info, bool key, const uint8_t* data, size_t size, size_t backlog);
    bool SendAudio(const uint8_t* info, const uint8_t* data, size_t size, size_t backlog);

private:
    bool OnLinkFrame(const wire::tagFrameHeader& h, const uint8_t* p) override;
    void OnLinkDown(CLink::EDown reason) override;
    bool OnConnect(const wire::tagFrameHeader& h, const uint8_t* p);
    bool OnLogin(const wire::tagFrameHeader& h, const uint8_t* p);
    bool OnAdmit(const wire::tagFrameHeader& h, const uint8_t* p);
    wire::tagDigest Binding() const { return m_tunnel ? m_tunnel->Binding() : m_binding; }
    void SetLive(int stream);

    CIotcDevice::CImpl& m_owner;
    const int m_id;
    const uint32_t m_peer;
    const bool m_shared;
    int m_failedLogins = 0;  // reader thread only
    const std::array<uint8_t, wire::kNonceSize> m_nonce;
    const Clock::time_point m_started;
    const std::unique_ptr<CTlsTunnel> m_tunnel;  // ends after the link (End joins the link first)
    const wire::tagDigest m_binding;             // without a tunnel
    std::shared_ptr<CLink> m_link;
    std::unique_ptr<CSessionRdt> m_rdt;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_everLoggedIn{false};
    std::atomic<bool> m_admitted{false};
    bool m_admitSeen = false;               // reader thread only: one ticket per session is looked at
    Clock::time_point m_since = m_started;  // owner's session lock
    bool m_evicted = false;                 // owner's session lock
    std::atomic<int> m_live{-1};
    std::atomic<uint8_t> m_avChannel{0};
    // Guards the media counters: frames of one client are numbered and cut into
    // pieces one at a time, so pieces of two frames never interleave.
    std::mutex m_mediaLock;
    uint32_t m_videoNo = 0;
    uint32_t m_audioNo = 0;
    bool m_needKey = true;
};

class CIotcDevice::CImpl {
public:
    CImpl(tagDeviceConfig config, IDeviceListener* listener)
        : m_config(std::move(config)), m_listener(listener ? listener : &m_noListener) {
        m_user = m_config.user;
        m_password = m_config.password;
    }

    int Start();
    void Stop();

    // Session side.
    // relayed: fd comes from a rendezvous server, not from the client itself.
    // icePeer: fd is an ICE stream and this is the client's address on it;
    // iceBinding: that stream is the plain end of DTLS+SCTP (no TLS on it).
    // The new session's client number, -1 when it was refused.
    int Adopt(int fd, bool relayed, const sockaddr_in* icePeer = nullptr,
              const wire::tagDigest* iceBinding = nullptr);
    // Works on an ICE offer the server passed on; the answer goes back over channel.
    void AnswerIce(const std::shared_ptr<tagRegChannel>& channel, const wire::tagIceInvite& invite);
    // Wrong-login bookkeeping: per source address (peer 0: none) and, for
    // shared sessions, the camera's budget; an attempt waits for both.
    bool LoginAllowed(uint32_t peer, bool shared);
    void LoginFailed(uint32_t peer, bool shared);
    // Result of a connect request; a session given 0 counts as connected from then on.
    int ConnectResult(CDevSession& session, const std::string& uid);
    // Under m_sessionLock: true when the newcomer fits among the sessions in
    // its stage (connected or not; of its own source only, or all) below
    // limit, pushing out a stranger when needed (see kStrangersPerSource).
    bool MakeRoom(const CDevSession& newcomer, bool connected, bool sameSource, int limit, int graceMs);
    // generation: the account's, which a change of the account moves on;
    // reply: for a login taken, the proof the answer carries; grant: the
    // resumption ticket it comes with, made for the account that was checked.
    bool CheckLogin(const std::array<uint8_t, wire::kNonceSize>& nonce, const wire::tagDigest& binding,
                    const wire::tagLogin& login, uint64_t& generation, wire::tagDigest& reply,
                    wire::tagTicketGrant& grant) {
        std::lock_guard<std::mutex> guard(m_accountLock);
        generation = m_accountGeneration;
        const auto expect = wire::LoginProof(m_password, nonce.data(), nonce.size(), binding, login.user);
        if (login.user != m_user || !wire::DigestEqual(expect, login.proof)) return false;
        reply = wire::LoginReplyProof(m_password, nonce.data(), nonce.size(), binding, login.user);
        grant.secret = wire::RandomArray<wire::kDigestSize>();
        grant.ticket = m_sealer->Seal(m_config.uid, m_user, m_password, grant.secret,
                                      uint64_t(std::time(nullptr)) + m_config.ticketLifetimeSec);
        return true;
    }
    // Whether a ticket shown in a session of this binding admits its client.
    bool TicketAdmits(const wire::tagAdmit& admit, const wire::tagDigest& binding) {
        wire::tagDigest secret{};
        {
            std::lock_guard<std::mutex> guard(m_accountLock);
            if (!m_sealer->Open(admit.ticket, m_config.uid, m_user, m_password, uint64_t(std::time(nullptr)),
                                secret))
                return false;
        }
        return wire::DigestEqual(wire::AdmitProof(secret, binding), admit.proof);
    }
    uint64_t AccountGeneration() const {
        std::lock_guard<std::mutex> guard(m_accountLock);
        return m_accountGeneration;
    }
    void Gone(CDevSession& session, EClientGone reason);
    void ReleaseTalk(int client) {
        int held = client;
        m_talker.compare_exchange_strong(held, 0);
    }
    std::shared_ptr<CDevSession> Find(int client) const {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        auto it = m_sessions.find(client);
        return it == m_sessions.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<CDevSession>> All() const {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        std::vector<std::shared_ptr<CDevSession>> all;
        for (auto& [id, s] : m_sessions) all.push_back(s);
        return all;
    }

    void ServiceMain();
    // One registration at server index, served until its connection ends.
    // kRegHome: ended to move back to the first server of the list (one registration).
    enum ERegOutcome { kRegEnded, kRegFailed, kRegRefused, kRegHome };
    ERegOutcome RegisterAt(size_t index);
    // One registration, away from the first server: whether that one takes
    // connections again (TLS to its pinned key within 2 s).
    bool FirstServerBack();
    bool Pause(int ms);  // false: stopped meanwhile
    void RegistrarMain(size_t index);
    void FailoverMain();
    void AnswerLookup(int fd);

    tagDeviceConfig m_config;
    std::unique_ptr<wire::CDeviceKey> m_key;   // set by Start, kept until destruction
    std::shared_ptr<CTlsServerContext> m_tls;  // certificate of m_key, made with it
    IDeviceListener m_noListener;
    IDeviceListener* m_listener;
    uint16_t m_port = 0;
    std::vector<tagServerEntry> m_servers;
    CServerPins m_serverPins;                     // server keys learned at first contact
    std::unique_ptr<CTicketSealer> m_sealer;      // set by Start, kept until destruction
    std::unique_ptr<CAdmissionRate> m_admission;  // new connections, per source and in all; set by Start

    mutable std::mutex m_accountLock;  // guards the account
    std::string m_user;
    std::string m_password;
    uint64_t m_accountGeneration = 0;

    struct tagFailures {
        std::vector<Clock::time_point> recent;  // failures within the last minute
        Clock::time_point notBefore{};          // no attempt is checked before this
    };
    std::mutex m_failureLock;  // guards m_failures
    std::map<uint32_t, tagFailures> m_failures;

    std::atomic<int> m_talker{0};  // client that holds the talk, 0: nobody

    mutable std::mutex m_sessionLock;  // guards sessions, graveyard, RDT ids
    std::map<int, std::shared_ptr<CDevSession>> m_sessions;
    std::vector<std::shared_ptr<CDevSession>> m_graveyard;
    int m_nextClient = 1;
    struct tagRdt {
        std::shared_ptr<CDevSession> session;
        std::shared_ptr<CRdtChannel> channel;
    };
    std::map<int, tagRdt> m_rdt;
    int m_nextRdt = 1;

    std::vector<int> m_listenFds;
    int m_udpFd = -1;
    net::CWaker m_stop;
    bool m_running = false;
    std::thread m_service;
    std::vector<std::thread> m_registrars;
    std::unique_ptr<std::atomic<int>[]> m_registration;  // per server: 0 ok, <0 refused, 1 none

    // What ICE callbacks (on the ICE loop thread) may reach: cleared by Stop.
    struct tagIceGuard {
        std::mutex lock;  // guards owner and pending
        CImpl* owner = nullptr;
        int pending = 0;
    };
    std::shared_ptr<tagIceGuard> m_iceGuard = std::make_shared<tagIceGuard>();
    std::vector<sockaddr_in> m_iceLocals;  // host candidates from these only (empty = every interface)
};

// ---------------- session ----------------

bool CDevSession::OnLinkFrame(const wire::tagFrameHeader& h, const uint8_t* p) {
    if (!m_connected) {
        if (h.type == wire::kAdmit) return OnAdmit(h, p);
        return h.type == wire::kConnect && OnConnect(h, p);
    }
    switch (h.type) {
        case wire::kLogin: return OnLogin(h, p);
        case wire::kConnect: return false;
        default: break;
    }
    // A newer client's messages are skipped, within a budget, logged in or not.
    if (!wire::IsSessionType(h.type)) return m_link->CountIgnored(h);
    if (!m_loggedIn) return true;  // nothing but a login counts before a login
    switch (h.type) {
        case wire::kIoCtrl: {
            uint32_t type = 0;
            const uint8_t* data = nullptr;
            size_t size = 0;
            if (!wire::DecodeIoCtrl(p, h.length, type, data, size)) return false;
            if (type == kIoCtrlLiveStart && size >= 5) SetLive(data[4]);
            if (type == kIoCtrlLiveStop) SetLive(-1);
            m_owner.m_listener->OnIOCtrl(m_id, type, data, size);
            return true;
        }
        case wire::kAvStop:
            SetLive(-1);
            m_loggedIn = false;
            m_owner.ReleaseTalk(m_id);
            return true;
        case wire::kTalk: {
            wire::tagMedia media;
            if (!wire::DecodeAudio(p, h.length, media)) return false;
            if (m_owner.m_talker.load() != m_id) return true;  // not granted: dropped unseen
            tagDeviceFrame frame;
            frame.codec = wire::GetU16(media.info);
            frame.flags = media.info[2];
            frame.channel = media.info[3];
            frame.captureSec = wire::GetU32(media.info + 8);
            frame.msCounter = wire::GetU32(media.info + 12);
            m_owner.m_listener->OnTalkAudio(m_id, frame, media.frameNo, media.data, media.size);
            return true;
        }
        case wire::kRdtOpen:
        case wire::kRdtData:
        case wire::kRdtAck:
        case wire::kRdtClose:
        case wire::kRdtAbort: return m_rdt->Dispatch(h, p);
        case wire::kVideo:
        case wire::kAudio:
        case wire::kConnectAck:
        case wire::kLoginAck: return false;  // never sent to a device
        default: return true;
    }
}

bool CDevSession::OnConnect(const wire::tagFrameHeader& h, const uint8_t* p) {
    wire::tagConnect connect;
    if (!wire::DecodeConnect(p, h.length, connect)) return false;
    wire::tagConnectAck ack;
    ack.result = m_owner.ConnectResult(*this, connect.uid);
    ack.nonce = m_nonce;
    if (ack.result == 0) {
        // The client's fresh challenge and our login nonce: this proof fits this handshake only.
        const std::string proven = wire::SessionProofMessage(
            connect.challenge.data(), connect.challenge.size(), m_nonce.data(), m_nonce.size(), connect.uid);
        ack.key = m_owner.m_key->Public();
        ack.proof = m_owner.m_key->Sign(proven.data(), proven.size());
    }
    const auto payload = wire::EncodeConnectAck(ack);
    m_link->Send(wire::kConnectAck, 0, payload.data(), payload.size());
    if (ack.result != 0) m_link->Shutdown(true);
    return true;
}

bool CDevSession::OnAdmit(const wire::tagFrameHeader& h, const uint8_t* p) {
    wire::tagAdmit admit;
    if (!wire::DecodeAdmit(p, h.length, admit)) return false;
    // A ticket that does not admit leaves a stranger, who may still log in.
    if (!m_admitSeen) m_admitted = m_owner.TicketAdmits(admit, Binding());
    m_admitSeen = true;
    return true;
}

bool CDevSession::OnLogin(const wire::tagFrameHeader& h, const uint8_t* p) {
    wire::tagLogin login;
    if (!wire::DecodeLogin(p, h.length, login)) return false;
    if (m_failedLogins >= m_owner.m_config.loginFailuresPerSession)
        return true;  // closing: nothing more counts
    // The proof counts only inside the TLS session it was made for, and is
    // not even looked at while its address has to wait.
    const bool checked = m_owner.LoginAllowed(m_peer, m_shared);
    uint64_t generation = 0;
    wire::tagLoginAck ack;
    wire::tagTicketGrant grant;
    const bool ok = checked && m_owner.CheckLogin(m_nonce, Binding(), login, generation, ack.proof, grant);
    ack.result = ok ? 0 : AV_ER_LOGIN_REFUSED;
    ack.serviceType = ok ? m_owner.m_config.serviceType : 0;
    // A wrong password is counted before its refusal goes out: a guess on
    // another session sent the moment this one hears "no" already waits.
    // Only a password that was looked at counts against its address, so a
    // user who retries while waiting does not wait longer for it.
    if (!ok && checked) m_owner.LoginFailed(m_peer, m_shared);
    const auto payload = wire::EncodeLoginAck(ack);
    m_link->Send(wire::kLoginAck, h.channel, payload.data(), payload.size());
    if (!ok) {
        if (++m_failedLogins >= m_owner.m_config.loginFailuresPerSession) m_link->Shutdown(true);
    }
    if (ok) {
        m_avChannel = h.channel;
        m_everLoggedIn = true;
        // A password change between the check and here missed this session
        // (SetAccount ends those it finds logged in): it ends itself.
        if (m_owner.AccountGeneration() != generation) {
            m_link->Shutdown(true);
            return true;
        }
        m_loggedIn = true;
        // After the answer: a client that reads the answer as the next frame still finds it there.
        const auto granted = wire::EncodeTicketGrant(grant);
        m_link->Send(wire::kTicket, h.channel, granted.data(), granted.size());
        m_owner.m_listener->OnClientLogin(m_id, login.user);
    }
    return true;
}

void CDevSession::PathResumed() {
    const int stream = m_live.load();
    if (stream < 0) return;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        m_needKey = true;
    }
    m_owner.m_listener->OnLiveChanged(m_id, stream);
}

void CDevSession::SetLive(int stream) {
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        m_needKey = true;
    }
    if (m_live.exchange(stream) != stream) m_owner.m_listener->OnLiveChanged(m_id, stream);
}

bool CDevSession::SendVideo(const uint8_t* info, bool key, const uint8_t* data, size_t size, size_t backlog) {
    std::lock_guard<std::mutex> guard(m_mediaLock);
    const uint32_t no = m_videoNo++;
    if (m_needKey && !key) return false;
    if (m_link->Queued() + size > backlog) {
        m_needKey = true;
        return false;
    }
    uint8_t head[wire::kVideoHead];
    const uint8_t ch = m_avChannel.load();
    size_t offset = 0;
    do {
        const size_t n = size - offset < wire::kVideoChunk ? size - offset : wire::kVideoChunk;
        wire::EncodeVideoHead(head, no, uint32_t(size), uint32_t(offset), info);
        if (!m_link->Send(wire::kVideo, ch, head, sizeof(head), data + offset, n)) {
            m_needKey = true;  // the client sees the frame incomplete
            return false;
        }
        offset += n;
    } while (offset < size);
    m_needKey = false;
    return true;
}

bool CDevSession::SendAudio(const uint8_t* info, const uint8_t* data, size_t size, size_t backlog) {
    std::lock_guard<std::mutex> guard(m_mediaLock);
    const uint32_t no = m_audioNo++;
    if (m_link->Queued() + size > backlog) return false;
    uint8_t head[wire::kAudioHead];
    wire::EncodeAudioHead(head, no, info);
    return m_link->Send(wire::kAudio, m_avChannel.load(), head, sizeof(head), data, size);
}

void CDevSession::OnLinkDown(CLink::EDown reason) {
    m_rdt->SessionDown();
    EClientGone gone = kGoneClosed;
    if (reason == CLink::kAliveTimeout) gone = kGoneAliveTimeout;
    if (reason == CLink::kProtocolError) gone = kGoneProtocolError;
    if (reason == CLink::kLocalClose) gone = kGoneLocal;
    m_owner.Gone(*this, gone);
}

// ---------------- device ----------------

bool CIotcDevice::CImpl::MakeRoom(const CDevSession& newcomer, bool connected, bool sameSource, int limit,
                                  int graceMs) {
    const auto now = Clock::now();
    int count = 0;
    std::map<uint32_t, int> strangers;  // per source, in this stage
    std::vector<CDevSession*> candidates;
    for (auto& [id, s] : m_sessions) {
        if (s.get() == &newcomer || s->Evicted() || s->Connected() != connected) continue;
        const bool user = s->Admitted() || (connected && s->EverLoggedIn());
        if (sameSource && (s->Peer() != newcomer.Peer() || user)) continue;  // a source's strangers only
        ++count;
        if (user) continue;  // never pushed out
        ++strangers[s->Peer()];
        candidates.push_back(s.get());
    }
    if (count < limit) return true;
    // The stranger to give way: of the source holding the most, its oldest.
    CDevSession* victim = nullptr;
    int victimShare = 0;
    for (CDevSession* s : candidates) {
        const int share = strangers[s->Peer()];
        if (!victim || share > victimShare || (share == victimShare && s->Since() < victim->Since())) {
            victim = s;
            victimShare = share;
        }
    }
    if (!victim) return false;
    // A source holding no more than the newcomer's keeps its strangers for the grace time.
    const int mine = strangers.count(newcomer.Peer()) ? strangers[newcomer.Peer()] : 0;
    if (!sameSource && victimShare <= mine && now - victim->Since() < std::chrono::milliseconds(graceMs)) {
        victim = nullptr;
        for (CDevSession* s : candidates)  // the oldest past the grace time, whatever its source
            if (now - s->Since() >= std::chrono::milliseconds(graceMs) &&
                (!victim || s->Since() < victim->Since()))
                victim = s;
        if (!victim) return false;
    }
    victim->Evict();
    return true;
}

int CIotcDevice::CImpl::ConnectResult(CDevSession& session, const std::string& uid) {
    if (uid != m_config.uid) return IOTC_ER_UNKNOWN_UID;
    std::lock_guard<std::mutex> guard(m_sessionLock);
    if (session.Evicted()) return IOTC_ER_DEVICE_BUSY;
    if (session.Admitted()) {
        // An owner takes a free place, one kept for owners, or a stranger's.
        if (!MakeRoom(session, true, false, m_config.maxClients + m_config.ownerSlots, 0))
            return IOTC_ER_DEVICE_BUSY;
        session.MarkConnected();
        return 0;
    }
    // Relayed sessions have no source address of their own to count by.
    if (session.Peer() != 0) MakeRoom(session, true, true, kStrangersPerSource, 0);
    if (!MakeRoom(session, true, false, m_config.maxClients, kStrangerGraceMs)) return IOTC_ER_DEVICE_BUSY;
    // Marked under the lock, so two clients racing for the last place cannot both get it.
    session.MarkConnected();
    return 0;
}

void CIotcDevice::CImpl::Gone(CDevSession& session, EClientGone reason) {
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        auto it = m_sessions.find(session.Id());
        if (it != m_sessions.end()) {
            m_graveyard.push_back(it->second);
            m_sessions.erase(it);
            known = true;
        }
    }
    ReleaseTalk(session.Id());
    if (known && session.Connected()) m_listener->OnClientGone(session.Id(), reason);
}

bool CIotcDevice::CImpl::LoginAllowed(uint32_t peer, bool shared) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(m_failureLock);
    auto waits = [&](uint32_t key) {
        auto it = m_failures.find(key);
        return it != m_failures.end() && now < it->second.notBefore;
    };
    return !(peer != kCameraBudget && waits(peer)) && !(shared && waits(kCameraBudget));
}

void CIotcDevice::CImpl::LoginFailed(uint32_t peer, bool shared) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(m_failureLock);
    // Addresses quiet for a minute are forgotten, which also bounds the table
    // by what strangers can fail in a minute.
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        auto& r = it->second.recent;
        r.erase(r.begin(),
                std::find_if(r.begin(), r.end(), [&](auto t) { return now - t < std::chrono::minutes(1); }));
        it = r.empty() && now >= it->second.notBefore ? m_failures.erase(it) : std::next(it);
    }
    auto count = [&](uint32_t key) {
        tagFailures& f = m_failures[key];
        f.recent.push_back(now);
        const int over = int(f.recent.size()) - m_config.loginFailuresPerMinute;
        if (over >= 0)
            f.notBefore =
                now + std::chrono::milliseconds(int64_t(m_config.loginBackoffMs) << std::min(over, 6));
    };
    if (peer != kCameraBudget) count(peer);
    if (shared) count(kCameraBudget);
}

int CIotcDevice::CImpl::Adopt(int fd, bool relayed, const sockaddr_in* icePeer,
                              const wire::tagDigest* iceBinding) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const uint32_t peer =
        relayed   ? 0
        : icePeer ? icePeer->sin_addr.s_addr
        : ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &fromLen) == 0 && from.sin_family == AF_INET
            ? from.sin_addr.s_addr
            : 0;
    // Every path but a direct TCP connection spends the camera's budget: a
    // relay hides the address, and one stranger may reach us over many ICE pairs.
    const bool shared = relayed || icePeer || peer == 0;
    // Weighed before the TLS handshake, the costly part; an owner's address
    // is one that does not knock often, so its bucket is full when it comes.
    if (!m_admission->Admit(peer, Clock::now())) {
        net::CloseFd(fd);
        return -1;
    }
    std::shared_ptr<CDevSession> session;
    int id = -1;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        if (!m_running) {
            net::CloseFd(fd);
            return -1;
        }
        id = m_nextClient++;
        if (iceBinding) {
            // Over ICE a silent path is mended under the session (see IceLink.h).
            session = std::make_shared<CDevSession>(*this, id, nullptr, fd,
                                                    std::max(m_config.aliveTimeoutMs, kIcePathHoldMs), peer,
                                                    shared, *iceBinding);
        } else {
            // TLS runs on the tunnel's own thread, bounded like the session handshake after it.
            auto tunnel = CTlsTunnel::Accept(fd, m_tls, std::min(kHandshakeMs, m_config.aliveTimeoutMs));
            if (!tunnel) return -1;  // it took the socket along
            const int plain = tunnel->TakeLocalFd();
            session = std::make_shared<CDevSession>(*this, id, std::move(tunnel), plain,
                                                    m_config.aliveTimeoutMs, peer, shared);
        }
        // Connections that have not finished the handshake are bounded too,
        // per source and in all; a silent one gives way after the grace time.
        if (peer != 0) MakeRoom(*session, false, true, kHandshakingPerSource, 0);
        if (!MakeRoom(*session, false, false, kHandshakingMax, kStrangerGraceMs)) {
            session.reset();  // closes the connection
            return -1;
        }
        m_sessions[id] = session;
    }
    session->Start();
    return id;
}

void CIotcDevice::CImpl::AnswerIce(const std::shared_ptr<tagRegChannel>& channel,
                                   const wire::tagIceInvite& invite) {
    const uint32_t id = invite.id;
    auto guard = m_iceGuard;
    {
        std::lock_guard<std::mutex> g(guard->lock);
        if (guard->pending >= kMaxIcePending) {
            channel->Send(wire::kIceAnswer, wire::EncodeWordSdp(id, ""));
            return;
        }
        ++guard->pending;
    }
    tagIceOptions options;
    options.controlling = false;
    options.servers = invite.servers;
    options.localAddrs = m_iceLocals;
    options.gatherMs = kIceGatherMs;
    options.connectMs = kIceConnectMs;
    options.dtlsServer = m_tls;
    auto ice = CIceLink::Start(options);
    if (!ice || !ice->SetRemote(invite.sdp)) {
        {
            std::lock_guard<std::mutex> g(guard->lock);
            --guard->pending;
        }
        channel->Send(wire::kIceAnswer, wire::EncodeWordSdp(id, ""));
        return;
    }
    ice->OnGathered([channel, id](const std::string& sdp) {
        channel->Send(wire::kIceAnswer, wire::EncodeWordSdp(id, sdp));
    });
    // Judged by our own end of the selected pair: the far candidate's type is
    // the client's word. Only our own relay hides the client's address.
    // Pictures lost while the path was silent: the viewer goes on from a
    // fresh key frame as soon as the path carries again.
    auto client = std::make_shared<std::atomic<int>>(-1);
    ice->OnResumed([guard, client] {
        std::lock_guard<std::mutex> g(guard->lock);
        if (!guard->owner || client->load() < 0) return;
        if (auto session = guard->owner->Find(client->load())) session->PathResumed();
    });
    ice->OnStream([guard, client](int fd, EIcePath, const sockaddr_in& remote, const wire::tagDigest& binding,
                                  bool ownRelayed) {
        std::lock_guard<std::mutex> g(guard->lock);
        --guard->pending;
        if (fd < 0) return;
        if (!guard->owner) {
            ::close(fd);
            return;
        }
        client->store(guard->owner->Adopt(fd, ownRelayed, &remote, &binding));
    });
}

void CIotcDevice::CImpl::AnswerLookup(int fd) {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t got =
        ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) return;
    wire::CFrameDecoder decoder(512);
    decoder.Feed(buf, size_t(got));
    wire::tagFrameHeader header;
    const uint8_t* payload = nullptr;
    wire::tagLan lookup;
    if (decoder.Next(header, payload) != wire::CFrameDecoder::kFrame || header.type != wire::kLanLookup ||
        !wire::DecodeLan(payload, header.length, false, lookup) || lookup.uid != m_config.uid)
        return;
    const auto reply = wire::EncodeLan({m_config.uid, lookup.nonce, m_port}, true);
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
}

void CIotcDevice::CImpl::ServiceMain() {
    const int handshakeMs = std::min(kHandshakeMs, m_config.aliveTimeoutMs);
    for (;;) {
        std::vector<pollfd> p;
        for (int fd : m_listenFds) p.push_back({fd, POLLIN, 0});
        if (m_udpFd >= 0) p.push_back({m_udpFd, POLLIN, 0});
        p.push_back({m_stop.Fd(), POLLIN, 0});
        const int n = ::poll(p.data(), p.size(), 100);
        if (p.back().revents & POLLIN) break;
        for (size_t i = 0; n > 0 && i < m_listenFds.size(); ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            const int fd = ::accept4(m_listenFds[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            Adopt(fd, false);
        }
        if (m_udpFd >= 0 && (p[m_listenFds.size()].revents & POLLIN)) AnswerLookup(m_udpFd);
        std::vector<std::shared_ptr<CDevSession>> dead;
        {
            std::lock_guard<std::mutex> guard(m_sessionLock);
            dead.swap(m_graveyard);
            const auto now = Clock::now();
            for (auto& [id, s] : m_sessions) {
                if (s->Evicted()) continue;
                if (!s->Connected() && now - s->Started() > std::chrono::milliseconds(handshakeMs))
                    s->Evict();  // a handshake that stopped half way
                else if (s->Connected() && !s->EverLoggedIn() &&
                         now - s->Since() > std::chrono::milliseconds(m_config.loginDeadlineMs))
                    s->Evict();  // connected and never logged in
            }
        }
        for (auto& s : dead) s->End(false);
    }
}

bool CIotcDevice::CImpl::Pause(int ms) {
    pollfd p{m_stop.Fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
}

void CIotcDevice::CImpl::RegistrarMain(size_t index) {
    do {
        if (RegisterAt(index) == kRegRefused && !Pause(4 * kRetryMs)) break;
    } while (Pause(kRetryMs));
    m_registration[index] = 1;
}

// Servers that are nodes of one cluster: one registration, at the first of
// the list that takes it. When it ends (reset, or the node went silent) the
// list is tried again from the node after it, the lost node last: a silent
// node may still take connections and only time out the registration. So a
// device whose node died is registered at the next within a round of
// connection attempts; a round that finds no node backs off up to 4 s.
//
// A registration away from the first node moves back once that node takes
// connections again (see RegisterAt), so the cameras of a node that returns
// come back to it, each at a time of its own.
void CIotcDevice::CImpl::FailoverMain() {
    int idleRounds = 0;
    size_t first = 0;
    for (;;) {
        bool served = false;
        for (size_t k = 0; k < m_servers.size() && !served && !m_stop.Woken(); ++k) {
            const size_t i = (first + k) % m_servers.size();
            const ERegOutcome outcome = RegisterAt(i);
            served = outcome == kRegEnded || outcome == kRegHome;
            if (served) first = outcome == kRegHome ? 0 : (i + 1) % m_servers.size();
        }
        idleRounds = served ? 0 : std::min(idleRounds + 1, 3);
        if (!Pause(served ? kRetryMs / 5 : kRetryMs << idleRounds)) break;
    }
}

CIotcDevice::CImpl::ERegOutcome CIotcDevice::CImpl::RegisterAt(size_t index) {
    const tagServerEntry& entry = m_servers[index];
    const sockaddr_in server = entry.addr;
    wire::tagRegister reg;
    reg.uid = m_config.uid;
    reg.key = m_key->Public();
    reg.port = m_port;
    const auto regPayload = wire::EncodeRegister(reg);
    net::EIo io = net::kOk;
    std::unique_ptr<CTlsTunnel> tunnel;  // under fd, to the server; ends with this registration
    int fd =
        ConnectServer(entry, &m_serverPins, net::After(2000), m_stop.Fd(), tunnel, io, kRegistrationDeadMs);
    if (fd < 0) return io == net::kRefused ? kRegRefused : kRegFailed;
    wire::CFrameDecoder decoder(4096);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    io = net::SendFrame(fd, wire::kRegister, wire::kIceListForm, regPayload, net::After(2000), m_stop.Fd());
    if (io == net::kOk) io = net::RecvFrame(fd, decoder, h, p, net::After(5000), m_stop.Fd());
    wire::tagChallenge challenge{};
    if (io == net::kOk && h.type == wire::kRegisterChallenge &&
        wire::DecodeChallenge(p, h.length, challenge)) {
        const std::string proven =
            wire::RegisterProofMessage(challenge.data(), challenge.size(), reg.uid, reg.key, reg.port);
        io = net::SendFrame(fd, wire::kRegisterProof, 0,
                            wire::EncodeSignature(m_key->Sign(proven.data(), proven.size())),
                            net::After(2000), m_stop.Fd());
        if (io == net::kOk) io = net::RecvFrame(fd, decoder, h, p, net::After(5000), m_stop.Fd());
    }
    int32_t result = -1;
    if (io != net::kOk || h.type != wire::kRegisterAck || !wire::DecodeI32(p, h.length, result)) {
        net::CloseFd(fd);
        return kRegFailed;
    }
    m_registration[index] = result;
    if (result != 0) {
        IOTC_ERR("server %s refused the registration of %s: %d", net::AddrText(server).c_str(),
                 m_config.uid.c_str(), result);
        net::CloseFd(fd);
        return kRegRefused;
    }
    auto channel = std::make_shared<tagRegChannel>();
    channel->fd = fd;
    channel->stopFd = m_stop.Fd();
    CServerWatch watch;
    // One registration away from the first server looks for that one again
    // after homeReturnMs plus a share of it fixed by the UID's hash, then
    // every homeReturnMs: cameras that fled one node together return to it
    // spread over that time, not in one burst.
    const bool away = m_config.oneRegistration && index != 0;
    const auto period = std::chrono::milliseconds(m_config.homeReturnMs);
    Clock::time_point lookHome =
        Clock::now() + period + period * int64_t(UidHash(m_config.uid) % 1000) / 1000;
    for (;;) {
        io = net::RecvFrame(fd, decoder, h, p, away ? std::min(watch.Until(), lookHome) : watch.Until(),
                            m_stop.Fd());
        if (io == net::kTimeout && away && Clock::now() >= lookHome) {
            if (FirstServerBack()) {
                IOTC_INFO("server %s is back; %s registers there again", m_servers[0].name.c_str(),
                          m_config.uid.c_str());
                m_registration[index] = 1;
                channel->Close();
                return kRegHome;
            }
            lookHome = Clock::now() + period;
            continue;
        }
        if (io == net::kTimeout) {
            if (watch.Silent()) {
                IOTC_ERR("server %s went silent; %s registers elsewhere", net::AddrText(server).c_str(),
                         m_config.uid.c_str());
                break;
            }
            if (watch.PingDue() && !channel->Send(wire::kPing, {})) break;
            continue;
        }
        if (io != net::kOk) break;
        watch.Heard(h);
        wire::tagIceInvite invite;
        if (h.type == wire::kIceInvite &&
            wire::DecodeIceInvite(p, h.length, invite, h.channel == wire::kIceListForm)) {
            AnswerIce(channel, invite);
            continue;
        }
        wire::tagToken token{};
        sockaddr_in joinAt{};
        if (h.type == wire::kRelayInvite && wire::DecodeRelayInvite(p, h.length, token, joinAt)) {
            // A server of a cluster sends us to the node that holds the waiting client.
            // The join is worth something only with our signature, and what
            // follows is the session's own TLS: a node of the cluster is
            // taken with whatever key it has (nodes need not share one).
            net::EIo rio = net::kOk;
            tagServerEntry node = entry;
            if (joinAt.sin_port) node.addr = joinAt;
            std::unique_ptr<CTlsTunnel> relayTunnel;
            int relay = ConnectServer(node, joinAt.sin_port ? nullptr : &m_serverPins, net::After(2000),
                                      m_stop.Fd(), relayTunnel, rio);
            wire::tagRelayJoin join;
            join.uid = m_config.uid;
            join.token = token;
            const std::string proven = wire::RelayJoinMessage(token.data(), token.size(), join.uid);
            join.proof = m_key->Sign(proven.data(), proven.size());
            if (relay >= 0 && net::SendFrame(relay, wire::kRelayJoin, 0, wire::EncodeRelayJoin(join),
                                             net::After(2000), m_stop.Fd()) == net::kOk) {
                Adopt(relay, true);
                CTlsTunnel::Release(std::move(relayTunnel));  // lives as long as the session over it
            } else {
                net::CloseFd(relay);
            }
        }
    }
    m_registration[index] = 1;
    channel->Close();
    return kRegEnded;
}

bool CIotcDevice::CImpl::FirstServerBack() {
    std::unique_ptr<CTlsTunnel> tunnel;
    net::EIo io = net::kOk;
    int fd = ConnectServer(m_servers[0], &m_serverPins, net::After(2000), m_stop.Fd(), tunnel, io);
    const bool back = fd >= 0;
    net::CloseFd(fd);
    return back;
}

int CIotcDevice::CImpl::Start() {
    if (m_running) return 0;
    if (m_config.loginFailuresPerMinute < 1 || m_config.loginBackoffMs < 0 ||
        m_config.loginFailuresPerSession < 1 || m_config.loginDeadlineMs <= 0 || m_config.ownerSlots < 0 ||
        m_config.ticketLifetimeSec == 0 || !(m_config.admitPerSource > 0) ||
        !(m_config.admitSourceBurst >= 1) || !(m_config.admitPerSecond > 0) || !(m_config.admitBurst >= 1))
        return IOTC_ER_INVALID_ARG;
    if (m_config.uid.empty() || m_config.uid.size() >= wire::kUidSize || m_config.maxClients <= 0 ||
        m_config.aliveTimeoutMs <= 0 || m_config.homeReturnMs <= 0)
        return IOTC_ER_INVALID_ARG;
    if (!m_key)
        m_key = m_config.privateKey.empty() ? wire::CDeviceKey::Generate()
                                            : wire::CDeviceKey::FromPem(m_config.privateKey);
    if (!m_key) return IOTC_ER_INVALID_ARG;
    if (!m_tls) m_tls = CTlsServerContext::Make(*m_key);
    if (!m_tls) return -1;
    if (!m_admission) {
        CAdmissionRate::tagRates rates;
        rates.sourcePerSecond = m_config.admitPerSource;
        rates.sourceBurst = m_config.admitSourceBurst;
        rates.globalPerSecond = m_config.admitPerSecond;
        rates.globalBurst = m_config.admitBurst;
        m_admission = std::make_unique<CAdmissionRate>(rates);
    }
    if (!m_sealer) {
        tagTicketKey ticketKey{};
        if (m_config.ticketKey.empty())
            wire::RandomBytes(ticketKey.data(), ticketKey.size());
        else if (!TicketKeyOfHex(m_config.ticketKey, ticketKey))
            return IOTC_ER_INVALID_ARG;
        m_sealer = std::make_unique<CTicketSealer>(ticketKey);
    }
    m_servers.clear();
    for (const std::string& s : m_config.servers) {
        tagServerEntry entry;
        if (!ParseServerEntry(s, entry)) return IOTC_ER_INVALID_ARG;
        m_servers.push_back(entry);
    }
    m_serverPins.SetFile(m_config.serverPinFile);
    std::vector<sockaddr_in> locals;
    for (const std::string& a : m_config.localAddrs) {
        sockaddr_in addr{};
        if (!net::ParseHost(a, 0, addr)) return IOTC_ER_INVALID_ARG;
        locals.push_back(addr);
    }
    m_iceLocals = locals;
    if (locals.empty()) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        locals.push_back(any);
    }
    // Every local address listens on the same port, the one clients are told.
    uint16_t port = m_config.sessionPort;
    for (sockaddr_in addr : locals) {
        addr.sin_port = htons(port);
        const int fd = net::ListenTcp(addr);
        if (fd < 0) {
            for (int& f : m_listenFds) net::CloseFd(f);
            m_listenFds.clear();
            return -1;
        }
        port = net::LocalPort(fd);
        m_listenFds.push_back(fd);
    }
    m_port = port;
    if (m_config.lanPort) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(m_config.lanPort);
        m_udpFd = net::OpenUdp(any, true);
        if (m_udpFd < 0) {
            for (int& f : m_listenFds) net::CloseFd(f);
            m_listenFds.clear();
            return -1;
        }
    }
    m_stop.Reset();
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_running = true;
    }
    m_registration.reset(new std::atomic<int>[m_servers.size() ? m_servers.size() : 1]);
    for (size_t i = 0; i < m_servers.size(); ++i) m_registration[i] = 1;
    {
        std::lock_guard<std::mutex> g(m_iceGuard->lock);
        m_iceGuard->owner = this;
    }
    m_service = std::thread(&CImpl::ServiceMain, this);
    if (m_config.oneRegistration && !m_servers.empty())
        m_registrars.emplace_back(&CImpl::FailoverMain, this);
    else
        for (size_t i = 0; i < m_servers.size(); ++i)
            m_registrars.emplace_back(&CImpl::RegistrarMain, this, i);
    return 0;
}

void CIotcDevice::CImpl::Stop() {
    if (!m_service.joinable()) return;
    m_stop.Wake();
    m_service.join();
    for (auto& t : m_registrars) t.join();
    m_registrars.clear();
    {
        // ICE streams that connect from now on are closed, not adopted.
        std::lock_guard<std::mutex> g(m_iceGuard->lock);
        m_iceGuard->owner = nullptr;
    }
    std::vector<std::shared_ptr<CDevSession>> all;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_running = false;
        for (auto& [id, s] : m_sessions) all.push_back(s);
    }
    for (auto& s : all) s->End(true);
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        all.insert(all.end(), m_graveyard.begin(), m_graveyard.end());
        m_graveyard.clear();
        m_sessions.clear();
        m_rdt.clear();
    }
    for (auto& s : all) s->End(false);
    all.clear();
    for (int& fd : m_listenFds) net::CloseFd(fd);
    m_listenFds.clear();
    net::CloseFd(m_udpFd);
}

// ---------------- public ----------------

std::string MakeTicketKey() {
    tagTicketKey key{};
    wire::RandomBytes(key.data(), key.size());
    return TicketKeyHex(key);
}

std::string MakePrivateKey() {
    return wire::CDeviceKey::Generate()->Pem();
}

std::string KeyFingerprintHex(const std::string& privateKey) {
    const auto key = wire::CDeviceKey::FromPem(privateKey);
    if (!key) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : wire::Fingerprint(key->Public())) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

CIotcDevice::CIotcDevice(tagDeviceConfig config, IDeviceListener* listener)
    : m_impl(std::make_unique<CImpl>(std::move(config), listener)) {}

CIotcDevice::~CIotcDevice() {
    Stop();
}

int CIotcDevice::Start() {
    return m_impl->Start();
}
void CIotcDevice::Stop() {
    m_impl->Stop();
}
uint16_t CIotcDevice::SessionPort() const {
    return m_impl->m_port;
}

int CIotcDevice::RegisteredServers() const {
    int n = 0;
    for (size_t i = 0; i < m_impl->m_servers.size() && m_impl->m_registration; ++i)
        n += m_impl->m_registration[i].load() == 0 ? 1 : 0;
    return n;
}

int CIotcDevice::RegistrationResult(size_t server) const {
    if (server >= m_impl->m_servers.size() || !m_impl->m_registration) return 1;
    return m_impl->m_registration[server].load();
}

std::vector<int> CIotcDevice::Clients() const {
    std::vector<int> ids;
    for (auto& s : m_impl->All())
        if (s->Connected()) ids.push_back(s->Id());
    return ids;
}

void CIotcDevice::SetAccount(const std::string& user, const std::string& password, int keepClient) {
    {
        std::lock_guard<std::mutex> guard(m_impl->m_accountLock);
        if (m_impl->m_user == user && m_impl->m_password == password) return;
        m_impl->m_user = user;
        m_impl->m_password = password;
        ++m_impl->m_accountGeneration;
    }
    // Whoever got in with the old password is out; a login racing this ends itself.
    for (auto& s : m_impl->All())
        if (s->Id() != keepClient && s->EverLoggedIn()) s->Link().Shutdown(true);
}

void CIotcDevice::Disconnect(int client) {
    if (auto s = m_impl->Find(client)) s->Link().Shutdown(true);
}

int CIotcDevice::SendIOCtrl(int client, uint32_t type, const void* data, size_t size) {
    if (size > wire::kMaxIoCtrl || (size && !data)) return AV_ER_INVALID_ARG;
    auto s = m_impl->Find(client);
    if (!s || !s->LoggedIn()) return AV_ER_INVALID_INDEX;
    uint8_t head[4];
    wire::PutU32(head, type);
    return s->Link().Send(wire::kIoCtrl, s->AvChannel(), head, 4, data, size) ? 0 : AV_ER_SESSION_CLOSED;
}

bool CIotcDevice::ClaimTalk(int client) {
    auto s = m_impl->Find(client);
    if (!s || !s->LoggedIn()) return false;
    int nobody = 0;
    if (!m_impl->m_talker.compare_exchange_strong(nobody, client) && nobody != client) return false;
    // The session may have ended between the look-up and the claim: its end
    // released the talk before we took it, so give it back now.
    if (!m_impl->Find(client)) {
        m_impl->ReleaseTalk(client);
        return false;
    }
    return true;
}

void CIotcDevice::ReleaseTalk(int client) {
    m_impl->ReleaseTalk(client);
}

int CIotcDevice::TalkClient() const {
    return m_impl->m_talker.load();
}

static void EncodeInfo(uint8_t* info, const tagDeviceFrame& f, int watching) {
    std::memset(info, 0, wire::kFrameInfoSize);
    wire::PutU16(info, f.codec);
    info[2] = f.flags;
    info[3] = f.channel;
    info[4] = uint8_t(watching > 255 ? 255 : watching);
    wire::PutU32(info + 8, f.captureSec);
    wire::PutU32(info + 12, f.msCounter);
}

int CIotcDevice::SendVideoFrame(int stream, const tagDeviceFrame& frame, const void* data, size_t size) {
    if (size > wire::kMaxVideoFrame || (size && !data)) return AV_ER_INVALID_ARG;
    std::vector<std::shared_ptr<CDevSession>> watchers;
    for (auto& s : m_impl->All())
        if (s->LoggedIn() && s->Live() == stream) watchers.push_back(s);
    uint8_t info[wire::kFrameInfoSize];
    EncodeInfo(info, frame, int(watchers.size()));
    int sent = 0;
    for (auto& s : watchers)
        sent += s->SendVideo(info, frame.flags & 1, static_cast<const uint8_t*>(data), size,
                             m_impl->m_config.videoBacklogLimit)
                    ? 1
                    : 0;
    return sent;
}

int CIotcDevice::SendAudioFrame(const tagDeviceFrame& frame, const void* data, size_t size) {
    if (size > wire::kMaxAudioFrame || (size && !data)) return AV_ER_INVALID_ARG;
    std::vector<std::shared_ptr<CDevSession>> watchers;
    for (auto& s : m_impl->All())
        if (s->LoggedIn() && s->Live() >= 0) watchers.push_back(s);
    uint8_t info[wire::kFrameInfoSize];
    EncodeInfo(info, frame, int(watchers.size()));
    int sent = 0;
    for (auto& s : watchers)
        sent +=
            s->SendAudio(info, static_cast<const uint8_t*>(data), size, m_impl->m_config.videoBacklogLimit)
                ? 1
                : 0;
    return sent;
}

int CIotcDevice::LiveStream(int client) const {
    auto s = m_impl->Find(client);
    return s ? s->Live() : AV_ER_INVALID_INDEX;
}

int CIotcDevice::RdtCreate(int client, uint8_t channel, int timeoutMs) {
    auto s = m_impl->Find(client);
    if (!s || !s->LoggedIn()) return RDT_ER_SESSION_GONE;
    if (channel == 0 || channel >= CSessionRdt::kMaxChannel) return RDT_ER_INVALID_ARG;
    int error = 0;
    auto rdt = s->Rdt().OpenLocal(channel, 0, error);
    if (!rdt) return error;
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(m_impl->m_sessionLock);
        id = m_impl->m_nextRdt++;
        m_impl->m_rdt[id] = {s, rdt};
    }
    const int rc = rdt->Open(timeoutMs);
    if (rc == 0) return id;
    RdtDestroy(id);
    return rc;
}

#define IOTC_DEVICE_RDT(id, call)                                    \
    std::shared_ptr<CRdtChannel> channel;                            \
    {                                                                \
        std::lock_guard<std::mutex> guard(m_impl->m_sessionLock);    \
        auto it = m_impl->m_rdt.find(id);                            \
        if (it == m_impl->m_rdt.end()) return RDT_ER_INVALID_RDT_ID; \
        channel = it->second.channel;                                \
    }                                                                \
    return channel->call

int CIotcDevice::RdtWrite(int rdtId, const void* data, size_t size) {
    IOTC_DEVICE_RDT(rdtId, Write(data, size));
}
int CIotcDevice::RdtWaitWritable(int rdtId, size_t size, int timeoutMs) {
    IOTC_DEVICE_RDT(rdtId, WaitWritable(size, timeoutMs));
}
int CIotcDevice::RdtRead(int rdtId, void* buffer, size_t size, int timeoutMs) {
    IOTC_DEVICE_RDT(rdtId, Read(buffer, size, timeoutMs));
}
int CIotcDevice::RdtFlush(int rdtId) {
    IOTC_DEVICE_RDT(rdtId, Flush(10000));
}
int CIotcDevice::RdtAbort(int rdtId) {
    IOTC_DEVICE_RDT(rdtId, Abort());
}

#undef IOTC_DEVICE_RDT

int CIotcDevice::RdtDestroy(int rdtId) {
    CImpl::tagRdt rdt;
    {
        std::lock_guard<std::mutex> guard(m_impl->m_sessionLock);
        auto it = m_impl->m_rdt.find(rdtId);
        if (it == m_impl->m_rdt.end()) return RDT_ER_INVALID_RDT_ID;
        rdt = it->second;
        m_impl->m_rdt.erase(it);
    }
    rdt.channel->Destroy();
    rdt.session->Rdt().Forget(rdt.channel);
    return 0;
}

}  // namespace iotc
