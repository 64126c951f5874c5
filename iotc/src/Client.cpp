// The client calls of iotc_api.h: global tables of session ids, AV indexes and
// RDT ids over client sessions (CClientSession), each session one CLink.
//
// One lock (g_state.lock) guards the tables; it is never held across a wait,
// a connect or a link join, so a call blocked in one session never holds up
// another. Blocking calls work on shared pointers taken from the tables, so a
// close or de-initialisation on another thread only ends them (with an error
// code), never frees what they use.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "iotc/iotc_api.h"
#include "iotc/src/AvReceiver.h"
#include "iotc/src/Connector.h"
#include "iotc/src/Link.h"
#include "iotc/src/Rdt.h"
#include "iotc/src/Trace.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {
namespace {

// Session ids are 0 to 127 and index g_state.slots directly.
constexpr int kMaxSessions = 128;
// Bytes a session may hold queued before talk frames are dropped: about a
// second of G.711, so a congested path never stores up seconds of speech.
constexpr size_t kTalkBacklog = 8192;
// The fingerprint calls copy IOTC_FINGERPRINT_SIZE bytes to and from a wire::tagDigest, so the two
// sizes must match.
static_assert(IOTC_FINGERPRINT_SIZE == wire::kDigestSize);
// Bound for RDT_Flush, which takes no time-out of its own.
constexpr int kFlushTimeoutMs = 10000;

// One connected session: it owns the link and its RDT channels, and routes incoming frames by
// channel to the AV receivers attached to them. The link thread calls OnLinkFrame and OnLinkDown.
class CClientSession : public CLink::IHandler {
public:
    // tickets: where a ticket the device hands out after a login is kept (null: nowhere).
    CClientSession(tagConnection&& c, const std::string& uid, int aliveMs, CTicketStore* tickets)
        : m_uid(uid),
          m_tickets(tickets),
          m_mode(c.mode),
          m_remote(c.remote),
          m_wan(c.wan),
          m_nonce(c.nonce),
          m_fingerprint(c.fingerprint),
          m_tunnel(std::move(c.tunnel)),
          m_binding(m_tunnel ? m_tunnel->Binding() : c.binding),
          m_pathNow(std::move(c.pathNow)) {
        // m_binding above reads m_tunnel during construction, which works only because m_tunnel is
        // declared before it. The descriptor now belongs to the link, and clearing it leaves the
        // moved-from connection without it.
        m_link = std::make_shared<CLink>(c.fd, std::move(c.decoder), aliveMs);
        c.fd = -1;
        m_rdt = std::make_unique<CSessionRdt>(m_link);
    }
    // The destructor closes without telling the peer.
    ~CClientSession() override { Close(false); }

    // Called only after construction through make_shared; from here on, link-thread callbacks may
    // arrive.
    void Start() { m_link->Start(this); }
    // sayClose goes to the link's Shutdown: IOTC_Session_Close and de-initialisation pass true, a
    // failed or aborted connect and the destructor pass false. Join waits for the link, so no
    // callback runs once Close returns.
    void Close(bool sayClose) {
        m_link->Shutdown(sayClose);
        m_link->Join();
    }

    // IOTC code of a session that went down, 0 while alive.
    int IotcEnd() const { return m_iotcEnd.load(); }
    CLink& Link() { return *m_link; }
    CSessionRdt& Rdt() { return *m_rdt; }
    const std::array<uint8_t, wire::kNonceSize>& Nonce() const { return m_nonce; }
    const wire::tagDigest& Fingerprint() const { return m_fingerprint; }
    const wire::tagDigest& Binding() const { return m_binding; }

    // Registers a receiver on an AV channel; false when the channel is taken.
    bool AttachAv(uint8_t channel, const std::shared_ptr<CAvReceiver>& av) {
        std::lock_guard<std::mutex> guard(m_avLock);
        if (m_av.count(channel)) return false;
        m_av[channel] = av;
        if (m_avEnd) av->SetEnd(m_avEnd);
        return true;
    }
    // Removes the entry only if it is still this receiver, so a late detach cannot drop a newer
    // receiver on the same channel.
    void DetachAv(uint8_t channel, const std::shared_ptr<CAvReceiver>& av) {
        std::lock_guard<std::mutex> guard(m_avLock);
        auto it = m_av.find(channel);
        if (it != m_av.end() && it->second == av) m_av.erase(it);
    }

    // Bit n is set by IOTC_Session_Channel_ON(n), and RDT_Create requires it. Bit 0 is never set
    // because channel 0 is refused.
    std::atomic<uint32_t> channelsOn{0};

    // For an ICE session, the mode and remote address come from the currently selected pair rather
    // than the one in use at connect time. Byte counters are truncated to whole KiB, and text
    // fields are cut to their buffers.
    void FillInfo(tagIOTCSessionInfo& info) const {
        std::memset(&info, 0, sizeof(info));
        info.Size = sizeof(info);
        EMode mode = m_mode;
        sockaddr_in remote = m_remote;
        if (m_pathNow) {
            std::lock_guard<std::mutex> guard(m_pathNow->lock);
            mode = ModeOfPath(m_pathNow->path);
            remote = m_pathNow->remote;
        }
        info.Mode = uint8_t(mode);
        info.RelayType = mode == kModeRelay ? 1 : 0;
        std::snprintf(info.RemoteIP, sizeof(info.RemoteIP), "%s", net::AddrText(remote).c_str());
        info.RemotePort = net::Port(remote);
        std::snprintf(info.WanIP, sizeof(info.WanIP), "%s", net::AddrText(m_wan).c_str());
        info.WanPort = net::Port(m_wan);
        info.IOTCVersion[0] = 1;
        info.IOTCVersion[1] = wire::kVersion;
        info.KBytesSent = uint32_t(m_link->BytesSent() / 1024);
        info.KBytesReceived = uint32_t(m_link->BytesReceived() / 1024);
        std::snprintf(info.UID, sizeof(info.UID), "%s", m_uid.c_str());
    }

private:
    // Returns a copy of the shared pointer, so the receiver stays alive for the caller even if it
    // is detached right after the lock is released.
    std::shared_ptr<CAvReceiver> Av(uint8_t channel) {
        std::lock_guard<std::mutex> guard(m_avLock);
        auto it = m_av.find(channel);
        return it == m_av.end() ? nullptr : it->second;
    }

    // Returns false for a frame that does not decode or that a client must never receive. A frame
    // for a channel with no receiver attached is dropped and accepted.
    bool OnLinkFrame(const wire::tagFrameHeader& h, const uint8_t* p) override {
        switch (h.type) {
            case wire::kLoginAck: {
                wire::tagLoginAck ack;
                if (!wire::DecodeLoginAck(p, h.length, ack)) return false;
                // The proof check is done by the receiver against what ExpectLoginProof stored.
                if (auto av = Av(h.channel)) av->OnLoginAck(ack.result, ack.serviceType, &ack.proof);
                return true;
            }
            case wire::kIoCtrl: {
                uint32_t type = 0;
                const uint8_t* data = nullptr;
                size_t size = 0;
                if (!wire::DecodeIoCtrl(p, h.length, type, data, size)) return false;
                if (auto av = Av(h.channel)) av->OnIoCtrl(type, data, size);
                return true;
            }
            case wire::kVideo:
            case wire::kAudio: {
                wire::tagMedia media;
                const bool ok = h.type == wire::kVideo ? wire::DecodeVideo(p, h.length, media)
                                                       : wire::DecodeAudio(p, h.length, media);
                if (!ok) return false;
                // Video arrives as pieces to reassemble; audio arrives as whole frames.
                if (auto av = Av(h.channel)) h.type == wire::kVideo ? av->OnVideo(media) : av->OnAudio(media);
                return true;
            }
            case wire::kRdtOpen:
            case wire::kRdtData:
            case wire::kRdtAck:
            case wire::kRdtClose:
            case wire::kRdtAbort: return m_rdt->Dispatch(h, p);
            case wire::kTicket: {
                wire::tagTicketGrant grant;
                if (!wire::DecodeTicketGrant(p, h.length, grant)) return false;
                // Kept only from a device that proved the password of the login on this channel.
                auto av = Av(h.channel);
                if (m_tickets && av && av->LoginProven()) m_tickets->Put(m_uid, grant);
                return true;
            }
            case wire::kConnect:
            case wire::kConnectAck:
            case wire::kAdmit:
            case wire::kLogin:
            case wire::kAvStop:
            case wire::kTalk: return false;           // never sent to a client
            default: return m_link->CountIgnored(h);  // newer message: ignored within a budget
        }
    }

    // A local close maps to invalid-index and invalid-sid codes because the application itself
    // ended the session. m_iotcEnd is set before the receivers are woken, so a send that fails
    // afterwards finds the code when it calls IotcEnd.
    void OnLinkDown(CLink::EDown reason) override {
        int av = AV_ER_SESSION_CLOSED, iotc = IOTC_ER_SESSION_CLOSED;
        if (reason == CLink::kAliveTimeout) {
            av = AV_ER_ALIVE_TIMEOUT;
            iotc = IOTC_ER_ALIVE_TIMEOUT;
        } else if (reason == CLink::kLocalClose) {
            av = AV_ER_INVALID_INDEX;
            iotc = IOTC_ER_INVALID_SID;
        }
        if (reason == CLink::kProtocolError) IOTC_ERR("session with %s broke the protocol", m_uid.c_str());
        m_iotcEnd = iotc;
        {
            std::lock_guard<std::mutex> guard(m_avLock);
            // Kept for receivers that AttachAv registers after this point.
            m_avEnd = av;
            for (auto& [ch, receiver] : m_av) receiver->SetEnd(av);
        }
        m_rdt->SessionDown();
    }

    const std::string m_uid;
    CTicketStore* const m_tickets;
    const EMode m_mode;
    const sockaddr_in m_remote;
    const sockaddr_in m_wan;
    const std::array<uint8_t, wire::kNonceSize> m_nonce;
    const wire::tagDigest m_fingerprint;
    const std::unique_ptr<CTlsTunnel> m_tunnel;  // outlives the link: closed after it in Close
    const wire::tagDigest m_binding;
    const std::shared_ptr<const tagIcePathNow> m_pathNow;  // an ICE link's selected pair
    std::shared_ptr<CLink> m_link;
    std::unique_ptr<CSessionRdt> m_rdt;
    std::atomic<int> m_iotcEnd{0};
    // Guards the AV channel map and the end code handed to late receivers.
    std::mutex m_avLock;
    std::map<uint8_t, std::shared_ptr<CAvReceiver>> m_av;
    int m_avEnd = 0;
};

// Slot life cycle: kFree, then kReserved (IOTC_Get_SessionID), then kOpen (successful connect).
// Close, de-initialisation or a failed connect reset the slot to kFree.
struct tagSlot {
    enum EState { kFree, kReserved, kOpen } state = kFree;
    std::shared_ptr<net::CWaker> abort;  // reserved: wakes the connect
    std::shared_ptr<CClientSession> session;
    bool pinned = false;  // reserved: the connect must reach the key of this fingerprint
    wire::tagDigest fingerprint{};
};

// Copied out of the table so that calls work on it outside the lock.
struct tagAv {
    std::shared_ptr<CClientSession> session;
    std::shared_ptr<CAvReceiver> receiver;
    uint8_t channel = 0;
};

struct tagRdtId {
    std::shared_ptr<CClientSession> session;
    std::shared_ptr<CRdtChannel> channel;
};

// Process-wide state of the client API; the maps hold AV indexes and RDT ids.
struct tagState {
    std::mutex lock;  // guards everything below
    tagClientSettings settings;
    CServerPins serverPins;  // server keys learned at first contact
    CTicketStore tickets;    // resumption tickets cameras gave
    bool iotcInit = false;
    bool avInit = false;
    bool rdtInit = false;
    // Number of AV indexes, 0 to avMax-1; avInitialize sets it.
    int avMax = 64;
    // Upper limit handed to OpenLocal on each RDT_Create; RDT_Set_Max_Channel_Number sets it.
    int rdtMaxPerSession = 4;
    tagSlot slots[kMaxSessions];
    int nextSid = 0;
    std::map<int, tagAv> av;
    int nextAv = 0;
    std::map<int, tagRdtId> rdt;
    int nextRdt = 0;
};

tagState g_state;

// Next free number from a rotating counter, so a closed handle is not reused at once.
template <typename Map>
int NextId(Map& map, int& next, int limit) {
    for (int i = 0; i < limit; ++i) {
        const int id = (next + i) % limit;
        if (!map.count(id)) {
            next = (id + 1) % limit;
            return id;
        }
    }
    return -1;
}

// A slot that is only reserved (connect still running) gives IOTC_ER_INVALID_SID here.
std::shared_ptr<CClientSession> OpenSession(int sid, int& error) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.iotcInit) {
        error = IOTC_ER_NOT_INITIALIZED;
        return nullptr;
    }
    if (sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kOpen) {
        error = IOTC_ER_INVALID_SID;
        return nullptr;
    }
    error = 0;
    return g_state.slots[sid].session;
}

bool GetAv(int index, tagAv& out, int& error) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.avInit) {
        error = AV_ER_NOT_INITIALIZED;
        return false;
    }
    auto it = g_state.av.find(index);
    if (it == g_state.av.end()) {
        error = AV_ER_INVALID_INDEX;
        return false;
    }
    out = it->second;
    return true;
}

bool GetRdt(int id, tagRdtId& out, int& error) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.rdtInit) {
        error = RDT_ER_NOT_INITIALIZED;
        return false;
    }
    auto it = g_state.rdt.find(id);
    if (it == g_state.rdt.end()) {
        error = RDT_ER_INVALID_RDT_ID;
        return false;
    }
    out = it->second;
    return true;
}

// Setup calls that use this succeed only before IOTC_Initialize2 or after IOTC_DeInitialize.
int SettingsLocked() {
    return g_state.iotcInit ? IOTC_ER_SETTINGS_LOCKED : 0;
}

}  // namespace
}  // namespace iotc

using namespace iotc;

extern "C" {

// All or nothing: one bad entry leaves the previous list in place. A count of 0 sets an empty
// list.
int IOTC_Setup_Servers(const char* const* hostPorts, int count) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    if (count < 0 || (count > 0 && !hostPorts)) return IOTC_ER_INVALID_ARG;
    std::vector<tagServerEntry> servers;
    for (int i = 0; i < count; ++i) {
        tagServerEntry entry;
        if (!hostPorts[i] || !ParseServerEntry(hostPorts[i], entry)) return IOTC_ER_INVALID_ARG;
        servers.push_back(entry);
    }
    g_state.settings.servers = servers;
    g_state.settings.serverPins = &g_state.serverPins;
    return 0;
}

int IOTC_Setup_Server_Pin_File(const char* path) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    // A null path is taken as an empty one.
    g_state.serverPins.SetFile(path ? path : "");
    return 0;
}

int IOTC_Setup_Ticket_File(const char* path) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    g_state.tickets.SetFile(path ? path : "");
    return 0;
}

// A null or empty address, or port 0, turns LAN lookup off instead of being an error.
int IOTC_Setup_LAN_Lookup(const char* broadcastAddr, unsigned short port) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    if (!broadcastAddr || !*broadcastAddr || port == 0) {
        g_state.settings.lanOn = false;
        return 0;
    }
    sockaddr_in addr{};
    if (!net::ParseHost(broadcastAddr, port, addr)) return IOTC_ER_INVALID_ARG;
    g_state.settings.lanBroadcast = addr;
    g_state.settings.lanOn = true;
    return 0;
}

int IOTC_Setup_Local_Addresses(const char* const* addrs, int count) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    if (count < 0 || (count > 0 && !addrs)) return IOTC_ER_INVALID_ARG;
    std::vector<sockaddr_in> list;
    for (int i = 0; i < count; ++i) {
        sockaddr_in addr{};
        // Local addresses are parsed with port 0.
        if (!addrs[i] || !net::ParseHost(addrs[i], 0, addr)) return IOTC_ER_INVALID_ARG;
        list.push_back(addr);
    }
    g_state.settings.localAddrs = list;
    return 0;
}

int IOTC_Setup_LAN_First_Use(int on) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    g_state.settings.lanFirstUse = on != 0;
    return 0;
}

int IOTC_Setup_Force_Relay(int on) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    g_state.settings.forceRelay = on != 0;
    return 0;
}

int IOTC_Setup_Session_Alive_Timeout_Ms(unsigned int ms) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (const int rc = SettingsLocked()) return rc;
    // Accepted range is 1 ms to one hour.
    if (ms == 0 || ms > 3600000) return IOTC_ER_INVALID_ARG;
    g_state.settings.aliveMs = int(ms);
    return 0;
}

int IOTC_Setup_Session_Alive_Timeout(unsigned int seconds) {
    // The seconds are checked before multiplying, so the unsigned product cannot wrap. 0 passes
    // here and is refused by the millisecond call.
    if (seconds > 3600) return IOTC_ER_INVALID_ARG;
    return IOTC_Setup_Session_Alive_Timeout_Ms(seconds * 1000);
}

int IOTC_Initialize2(unsigned short udpPort) {
    (void)udpPort;
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (g_state.iotcInit) return IOTC_ER_ALREADY_INITIALIZED;
    g_state.iotcInit = true;
    return 0;
}

void IOTC_Setup_P2PConnection_Timeout(unsigned int ms) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    // Not locked by initialisation: each connect copies the settings, so later connects use the
    // new value. 0 or anything above 600000 becomes 20000.
    g_state.settings.p2pTimeoutMs = ms == 0 || ms > 600000 ? 20000 : int(ms);
}

void IOTC_Setup_LANConnection_Timeout(unsigned int ms) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    // Only values above 600000 become 3000; 0 is kept as given.
    g_state.settings.lanTimeoutMs = ms > 600000 ? 3000 : int(ms);
}

int IOTC_Get_SessionID(void) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
    // The search starts after the last id handed out, so a freshly freed id is not reused at once.
    // Each reservation gets its own waker.
    for (int i = 0; i < kMaxSessions; ++i) {
        const int sid = (g_state.nextSid + i) % kMaxSessions;
        tagSlot& slot = g_state.slots[sid];
        if (slot.state != tagSlot::kFree) continue;
        slot.state = tagSlot::kReserved;
        slot.abort = std::make_shared<net::CWaker>();
        g_state.nextSid = (sid + 1) % kMaxSessions;
        return sid;
    }
    return IOTC_ER_NO_FREE_SID;
}

int IOTC_Connect_ByUID_Parallel(const char* uid, int sid) {
    std::shared_ptr<net::CWaker> abort;
    tagClientSettings settings;
    bool pinned = false;
    wire::tagDigest fingerprint{};
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
        if (sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kReserved)
            return IOTC_ER_INVALID_SID;
        if (!uid || !*uid || std::strlen(uid) >= wire::kUidSize) return IOTC_ER_INVALID_ARG;
        abort = g_state.slots[sid].abort;
        settings = g_state.settings;
        settings.tickets = &g_state.tickets;
        pinned = g_state.slots[sid].pinned;
        fingerprint = g_state.slots[sid].fingerprint;
    }
    tagConnection connection;
    // Waking the waker's descriptor interrupts ConnectByUid.
    int rc = ConnectByUid(uid, settings, pinned ? &fingerprint : nullptr, abort->Fd(), connection);
    std::shared_ptr<CClientSession> session;
    if (rc == 0) {
        // Over ICE a silent path is mended under the session (see IceLink.h).
        const int aliveMs =
            connection.pathNow ? std::max(settings.aliveMs, kIcePathHoldMs) : settings.aliveMs;
        // The session is started before the abort check; if the connect turns out to be aborted,
        // it is closed again below.
        session = std::make_shared<CClientSession>(std::move(connection), uid, aliveMs, &g_state.tickets);
        session->Start();
    }
    std::lock_guard<std::mutex> guard(g_state.lock);
    tagSlot& slot = g_state.slots[sid];
    // A stop, a close or a de-initialisation during the connect wins over its result.
    if (slot.state != tagSlot::kReserved || slot.abort != abort || abort->Woken())
        rc = IOTC_ER_CONNECT_ABORTED;
    // Only this connect's own reservation is reset. After a failure the slot is free again, and a
    // new id must be requested.
    if (slot.abort == abort) {
        slot = tagSlot{};
        if (rc == 0) {
            slot.state = tagSlot::kOpen;
            slot.session = session;
        }
    }
    if (rc != 0) {
        if (session) session->Close(false);
        if (rc != IOTC_ER_CONNECT_ABORTED) IOTC_ERR("connect to %s failed: %d", uid, rc);
        return rc;
    }
    return sid;
}

// Only wakes the connect, which then frees the slot itself and returns IOTC_ER_CONNECT_ABORTED.
int IOTC_Connect_Stop_BySID(int sid) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
    if (sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kReserved)
        return IOTC_ER_INVALID_SID;
    g_state.slots[sid].abort->Wake();
    return 0;
}

// Wakes every connect that is still running.
void IOTC_Connect_Stop(void) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    for (tagSlot& slot : g_state.slots)
        if (slot.state == tagSlot::kReserved) slot.abort->Wake();
}

// The pin is read when the connect starts, so it must be set while the slot is reserved and before
// IOTC_Connect_ByUID_Parallel.
int IOTC_Session_Expect_Fingerprint(int sid, const unsigned char* fingerprint, int size) {
    if (!fingerprint || size != IOTC_FINGERPRINT_SIZE) return IOTC_ER_INVALID_ARG;
    std::lock_guard<std::mutex> guard(g_state.lock);
    if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
    if (sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kReserved)
        return IOTC_ER_INVALID_SID;
    g_state.slots[sid].pinned = true;
    std::memcpy(g_state.slots[sid].fingerprint.data(), fingerprint, IOTC_FINGERPRINT_SIZE);
    return 0;
}

int IOTC_Session_Get_Fingerprint(int sid, unsigned char* fingerprint, int size) {
    if (!fingerprint || size < IOTC_FINGERPRINT_SIZE) return IOTC_ER_INVALID_ARG;
    int error = 0;
    auto session = OpenSession(sid, error);
    if (!session) return error;
    std::memcpy(fingerprint, session->Fingerprint().data(), IOTC_FINGERPRINT_SIZE);
    // On success the number of bytes written is returned, not 0.
    return IOTC_FINGERPRINT_SIZE;
}

int IOTC_Session_Check_Ex(int sid, tagIOTCSessionInfo* info) {
    // The caller must set info->Size to the size of the structure. A session whose link went down
    // returns its end code even though its slot is still open.
    if (!info || info->Size != sizeof(tagIOTCSessionInfo)) return IOTC_ER_INVALID_ARG;
    int error = 0;
    auto session = OpenSession(sid, error);
    if (!session) return error;
    if (const int end = session->IotcEnd()) return end;
    session->FillInfo(*info);
    return 0;
}

int IOTC_Session_Check(int sid, tagIOTCSessionInfo* info) {
    int error = 0;
    auto session = OpenSession(sid, error);
    if (!session) return error;
    if (const int end = session->IotcEnd()) return end;
    if (info) session->FillInfo(*info);
    return 0;
}

// Works on a reserved slot too: it wakes the connect, which finds its reservation gone. The slot
// is freed under the lock, but the session is joined outside it. AV indexes on the session stay
// until avClientStop; their waits end with AV_ER_INVALID_INDEX through OnLinkDown.
int IOTC_Session_Close(int sid) {
    std::shared_ptr<CClientSession> session;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
        if (sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state == tagSlot::kFree)
            return IOTC_ER_INVALID_SID;
        tagSlot& slot = g_state.slots[sid];
        if (slot.state == tagSlot::kReserved) slot.abort->Wake();
        session = slot.session;
        slot = tagSlot{};
    }
    if (session) session->Close(true);
    return 0;
}

int IOTC_Session_Channel_ON(int sid, unsigned char channel) {
    int error = 0;
    auto session = OpenSession(sid, error);
    if (!session) return error;
    if (channel == 0 || channel >= CSessionRdt::kMaxChannel) return IOTC_ER_INVALID_ARG;
    // Channels run from 1 to kMaxChannel-1, so the shift stays within the 32-bit mask. The atomic
    // OR needs no table lock.
    session->channelsOn |= 1u << channel;
    return 0;
}

int IOTC_Session_Channel_OFF(int sid, unsigned char channel) {
    int error = 0;
    auto session = OpenSession(sid, error);
    if (!session) return error;
    if (channel == 0 || channel >= CSessionRdt::kMaxChannel) return IOTC_ER_INVALID_ARG;
    session->channelsOn &= ~(1u << channel);
    return 0;
}

// Wakes every pending connect, frees every slot and closes every session, announcing the close.
// The AV and RDT tables are left as they are.
int IOTC_DeInitialize(void) {
    std::vector<std::shared_ptr<CClientSession>> sessions;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        if (!g_state.iotcInit) return IOTC_ER_NOT_INITIALIZED;
        for (tagSlot& slot : g_state.slots) {
            if (slot.state == tagSlot::kReserved) slot.abort->Wake();
            if (slot.session) sessions.push_back(slot.session);
            slot = tagSlot{};
        }
        g_state.iotcInit = false;
    }
    for (auto& session : sessions) session->Close(true);
    return 0;
}

// ---- AV ----

int avInitialize(int maxChannels) {
    // May be called again to change the index count; the count in effect is returned. A value of 0
    // or less means 64.
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.avMax = maxChannels > 0 ? maxChannels : 64;
    g_state.avInit = true;
    return g_state.avMax;
}

// The whole table is taken out under the lock; its receivers are detached and ended outside it.
// The device is not sent kAvStop.
int avDeInitialize(void) {
    std::map<int, tagAv> all;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        all.swap(g_state.av);
        g_state.avInit = false;
    }
    for (auto& [index, av] : all) {
        av.session->DetachAv(av.channel, av.receiver);
        av.receiver->SetEnd(AV_ER_INVALID_INDEX);
    }
    return 0;
}

int avClientStart2(int sid, const char* user, const char* password, unsigned int timeoutSecs,
                   unsigned int* serviceType, unsigned char channel, int* resend) {
    // The user name must leave room within wire::kUserSize.
    if (!user || !password || std::strlen(user) >= wire::kUserSize) return AV_ER_INVALID_ARG;
    std::shared_ptr<CClientSession> session;
    int index = -1;
    auto receiver = std::make_shared<CAvReceiver>();
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        if (!g_state.avInit) return AV_ER_NOT_INITIALIZED;
        if (!g_state.iotcInit || sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kOpen)
            return AV_ER_INVALID_INDEX;
        session = g_state.slots[sid].session;
        // Both a full index table and a channel that already has a receiver give
        // AV_ER_CHANNEL_IN_USE.
        index = NextId(g_state.av, g_state.nextAv, g_state.avMax);
        if (index < 0) return AV_ER_CHANNEL_IN_USE;
        if (!session->AttachAv(channel, receiver)) return AV_ER_CHANNEL_IN_USE;
        // The receiver is attached and the index registered before the login goes out, so the link
        // thread finds it when the answer arrives.
        g_state.av[index] = tagAv{session, receiver, channel};
    }
    wire::tagLogin login;
    login.user = user;
    const auto& nonce = session->Nonce();
    // The proof covers the session's nonce, TLS binding and user, so it is valid for this session
    // only.
    login.proof = wire::LoginProof(password, nonce.data(), nonce.size(), session->Binding(), user);
    // Set before sending; otherwise an answer arriving first would be judged without the proof.
    receiver->ExpectLoginProof(
        wire::LoginReplyProof(password, nonce.data(), nonce.size(), session->Binding(), user));
    const auto payload = wire::EncodeLogin(login);
    uint32_t service = 0;
    // A timeoutSecs of 0 waits 1 second.
    int rc = session->Link().Send(wire::kLogin, channel, payload.data(), payload.size())
                 ? receiver->WaitLogin(int(timeoutSecs ? timeoutSecs : 1) * 1000, service)
                 : AV_ER_INVALID_INDEX;
    if (rc != 0) {
        std::lock_guard<std::mutex> guard(g_state.lock);
        // The index is removed only if it still holds this receiver, since avDeInitialize may have
        // emptied the table and a later start may have reused the number.
        auto it = g_state.av.find(index);
        if (it != g_state.av.end() && it->second.receiver == receiver) g_state.av.erase(it);
        session->DetachAv(channel, receiver);
        return rc;
    }
    if (serviceType) *serviceType = service;
    // resend is always 0.
    if (resend) *resend = 0;
    return index;
}

// Ends local waits with AV_ER_INVALID_INDEX, then sends kAvStop so the device stops this client's
// live stream. The result of the send is not checked.
int avClientStop(int avIndex) {
    tagAv av;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        auto it = g_state.av.find(avIndex);
        if (it == g_state.av.end()) return AV_ER_INVALID_INDEX;
        av = it->second;
        g_state.av.erase(it);
    }
    av.session->DetachAv(av.channel, av.receiver);
    av.receiver->SetEnd(AV_ER_INVALID_INDEX);
    av.session->Link().Send(wire::kAvStop, av.channel, nullptr, 0);
    return 0;
}

int avSendIOCtrl(int avIndex, unsigned int type, const char* data, int size) {
    if (size < 0 || size_t(size) > wire::kMaxIoCtrl || (size > 0 && !data)) return AV_ER_INVALID_ARG;
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    uint8_t head[4];
    wire::PutU32(head, type);
    // The payload is a 4-byte type followed by the data.
    if (!av.session->Link().Send(wire::kIoCtrl, av.channel, head, 4, data, size_t(size))) {
        const int end = av.session->IotcEnd();
        // Any other state, including a session closed locally, gives AV_ER_INVALID_INDEX.
        return end == IOTC_ER_ALIVE_TIMEOUT    ? AV_ER_ALIVE_TIMEOUT
               : end == IOTC_ER_SESSION_CLOSED ? AV_ER_SESSION_CLOSED
                                               : AV_ER_INVALID_INDEX;
    }
    return 0;
}

int avSendAudioData(int avIndex, const char* data, int size, const char* frameInfo, int infoSize) {
    if (!data || size <= 0 || size_t(size) > wire::kMaxAudioFrame || !frameInfo ||
        infoSize < int(wire::kFrameInfoSize))
        return AV_ER_INVALID_ARG;
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    CLink& link = av.session->Link();
    // Talk is only worth hearing now: what the path cannot take at once is
    // dropped here, so a slow path costs frames, never delay.
    const uint32_t frameNo = av.receiver->NextTalkNo();
    if (link.Queued() + size_t(size) > kTalkBacklog) return AV_ER_LOSED_THIS_FRAME;
    uint8_t head[wire::kAudioHead];
    wire::EncodeAudioHead(head, frameNo, reinterpret_cast<const uint8_t*>(frameInfo));
    if (!link.Send(wire::kTalk, av.channel, head, sizeof(head), data, size_t(size))) {
        const int end = av.session->IotcEnd();
        return end == IOTC_ER_ALIVE_TIMEOUT    ? AV_ER_ALIVE_TIMEOUT
               : end == IOTC_ER_SESSION_CLOSED ? AV_ER_SESSION_CLOSED
                                               : AV_ER_INVALID_INDEX;
    }
    return 0;
}

int avRecvIOCtrl(int avIndex, unsigned int* type, char* buffer, int maxSize, unsigned int timeoutMs) {
    // A maxSize of 0 with a null buffer is allowed and reads only empty messages.
    if (!type || (maxSize > 0 && !buffer) || maxSize < 0) return AV_ER_INVALID_ARG;
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    uint32_t t = 0;
    const int rc =
        av.receiver->RecvIoCtrl(t, buffer, maxSize, int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
    *type = t;
    return rc;
}

int avRecvFrameData2(int avIndex, char* buffer, int maxSize, int* actualSize, int* expectedSize,
                     char* frameInfo, int infoMaxSize, int* actualInfoSize, unsigned int* frameIndex) {
    if (!buffer || maxSize < 0) return AV_ER_INVALID_ARG;
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    // Does not block; avWaitFrameData waits for a frame.
    return av.receiver->RecvVideo(buffer, maxSize, actualSize, expectedSize, frameInfo, infoMaxSize,
                                  actualInfoSize, frameIndex);
}

int avRecvAudioData(int avIndex, char* buffer, int maxSize, char* frameInfo, int infoMaxSize,
                    unsigned int* frameIndex) {
    if (!buffer || maxSize < 0) return AV_ER_INVALID_ARG;
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    return av.receiver->RecvAudio(buffer, maxSize, frameInfo, infoMaxSize, frameIndex);
}

int avWaitFrameData(int avIndex, unsigned int timeoutMs) {
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    return av.receiver->WaitVideo(int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
}

int avWaitAudioData(int avIndex, unsigned int timeoutMs) {
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    return av.receiver->WaitAudio(int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
}

int avClientCleanBuf(int avIndex) {
    tagAv av;
    int error = 0;
    if (!GetAv(avIndex, av, error)) return error;
    // Control messages are kept.
    av.receiver->CleanBuf();
    return 0;
}

// ---- RDT ----

int RDT_Set_Max_Channel_Number(int count) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    // Does not need RDT_Initialize, and applies to RDT_Create calls made afterwards.
    if (count <= 0 || count >= CSessionRdt::kMaxChannel) return RDT_ER_INVALID_ARG;
    g_state.rdtMaxPerSession = count;
    return 0;
}

int RDT_Initialize(void) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    g_state.rdtInit = true;
    return 0;
}

// The table is taken under the lock; every channel is destroyed and removed from its session
// outside it.
int RDT_DeInitialize(void) {
    std::map<int, tagRdtId> all;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        all.swap(g_state.rdt);
        g_state.rdtInit = false;
    }
    for (auto& [id, rdt] : all) {
        rdt.channel->Destroy();
        rdt.session->Rdt().Forget(rdt.channel);
    }
    return 0;
}

// Checks in order: initialisation, open session, channel range, channel turned on, and the
// per-session limit in OpenLocal. The id is registered before Open, which waits for the peer
// without holding the lock. Ids run from 0 to 65535.
int RDT_Create(int sid, unsigned int timeoutMs, unsigned char channel) {
    std::shared_ptr<CClientSession> session;
    std::shared_ptr<CRdtChannel> rdt;
    int id = -1;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        if (!g_state.rdtInit) return RDT_ER_NOT_INITIALIZED;
        if (!g_state.iotcInit || sid < 0 || sid >= kMaxSessions || g_state.slots[sid].state != tagSlot::kOpen)
            return RDT_ER_SESSION_GONE;
        session = g_state.slots[sid].session;
        if (channel == 0 || channel >= CSessionRdt::kMaxChannel) return RDT_ER_INVALID_ARG;
        if (!(session->channelsOn.load() & (1u << channel))) return RDT_ER_IOTC_CHANNEL_OFF;
        int error = 0;
        rdt = session->Rdt().OpenLocal(channel, g_state.rdtMaxPerSession, error);
        if (!rdt) return error;
        id = NextId(g_state.rdt, g_state.nextRdt, 1 << 16);
        g_state.rdt[id] = tagRdtId{session, rdt};
    }
    const int rc = rdt->Open(int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
    if (rc == 0) return id;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        auto it = g_state.rdt.find(id);
        // The id is removed only if it still holds this channel, since RDT_Destroy or
        // RDT_DeInitialize may have taken it during Open.
        if (it != g_state.rdt.end() && it->second.channel == rdt) g_state.rdt.erase(it);
    }
    // The channel is destroyed and removed even when its id was already taken out of the table.
    rdt->Destroy();
    session->Rdt().Forget(rdt);
    return rc;
}

int RDT_Write(int rdtId, const char* data, int size) {
    if (size <= 0) return RDT_ER_INVALID_ARG;
    tagRdtId rdt;
    int error = 0;
    if (!GetRdt(rdtId, rdt, error)) return error;
    return rdt.channel->Write(data, size_t(size));
}

int RDT_Wait_Writable(int rdtId, int size, unsigned int timeoutMs) {
    if (size <= 0) return RDT_ER_INVALID_ARG;
    tagRdtId rdt;
    int error = 0;
    if (!GetRdt(rdtId, rdt, error)) return error;
    return rdt.channel->WaitWritable(size_t(size), int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
}

int RDT_Read(int rdtId, char* buffer, int size, unsigned int timeoutMs) {
    if (size <= 0) return RDT_ER_INVALID_ARG;
    tagRdtId rdt;
    int error = 0;
    if (!GetRdt(rdtId, rdt, error)) return error;
    return rdt.channel->Read(buffer, size_t(size), int(timeoutMs > 3600000 ? 3600000 : timeoutMs));
}

int RDT_Flush(int rdtId) {
    tagRdtId rdt;
    int error = 0;
    if (!GetRdt(rdtId, rdt, error)) return error;
    // A flush that cannot complete within kFlushTimeoutMs ends with the channel's own result code.
    return rdt.channel->Flush(kFlushTimeoutMs);
}

int RDT_Abort(int rdtId) {
    tagRdtId rdt;
    int error = 0;
    if (!GetRdt(rdtId, rdt, error)) return error;
    return rdt.channel->Abort();
}

// The id is removed first, so concurrent calls get RDT_ER_INVALID_RDT_ID; the channel is then
// destroyed outside the lock.
int RDT_Destroy(int rdtId) {
    tagRdtId rdt;
    {
        std::lock_guard<std::mutex> guard(g_state.lock);
        auto it = g_state.rdt.find(rdtId);
        if (it == g_state.rdt.end()) return RDT_ER_INVALID_RDT_ID;
        rdt = it->second;
        g_state.rdt.erase(it);
    }
    rdt.channel->Destroy();
    rdt.session->Rdt().Forget(rdt.channel);
    return 0;
}

}  // extern "C"
