// Device side of our P2P SDK: what a camera program links to be reachable by
// the client calls of iotc_api.h.
//
// One CIotcDevice is one camera (one UID). A process may run many of them at
// once (ktcam runs up to 16); they share nothing but the LAN lookup port,
// which every device of a process may listen on together.
//
//  - Identity: the device's Ed25519 key pair (privateKey, made once by
//    MakePrivateKey and kept secret by the camera). The device proves it to
//    rendezvous servers by signing their fresh challenge (a server keeps a
//    UID for the key it first registered with) and to every client in the
//    session handshake by signing the client's fresh nonce.
//  - Reachability: Start() opens the session listener on the configured local
//    addresses, answers LAN lookups for its UID on lanPort, and keeps a
//    registration (UID, public key, session port) with every configured
//    rendezvous server (or, with oneRegistration, with the first of the list
//    that takes it), renewing it when a server connection drops. Through
//    that registration the server can ask the device to join a relayed
//    session; the join is signed too.
//  - Sessions: each client connection is a client id (> 0, never reused by
//    this object). A connection beyond maxClients is refused (the client sees
//    IOTC_ER_DEVICE_BUSY). Login is a challenge-response: the device sends a
//    fresh nonce, the client proves HMAC-SHA-256(password, nonce || TLS
//    binding || user); a wrong proof is answered AV_ER_LOGIN_REFUSED and the
//    session stays open for another try, a right one with the device's own
//    proof that it knows the password (wire::LoginReplyProof over the same
//    nonce, binding and user), without which a client takes no login. Wrong passwords are rate-limited:
//    after loginFailuresPerMinute failures within a minute from one address,
//    that address may try again only after loginBackoffMs, doubling with every
//    further failure (up to 64 times); an attempt before then is refused
//    unchecked, with the same code. A session is closed after
//    loginFailuresPerSession failures. Sessions relayed by a server or over
//    ICE also count against one budget of the camera with the same rule, which
//    those without an address of their own (relayed by a server, or by the
//    camera's own TURN allocation) share; an ICE path is judged by the
//    camera's end of its selected pair, never by the candidate type the
//    client wrote. Nothing but a login is accepted before a login succeeds.
//  - Owners first: a login taken is answered with a resumption ticket (sealed
//    under ticketKey, bound to the UID and the account, void after a password
//    change, valid ticketLifetimeSec). A client that shows a valid ticket
//    before its connect request (with a proof tied to its session) is an
//    owner: it gets in ahead of every stranger, pushing out one who never
//    logged in when the camera is full, and ownerSlots places beyond
//    maxClients are kept for owners alone. The password login still follows.
//  - Strangers are let in at a rate per source address inside a rate for
//    all (admit*), weighed before their TLS handshake; when the camera is
//    full a stranger of the source holding the most gives way. A connection
//    that has not finished TLS and its connect request within 3 s is dropped.
//  - Control messages: every message of a logged-in client reaches
//    IDeviceListener::OnIOCtrl; SendIOCtrl answers it.
//  - Live media: the device tracks which clients started a live stream: a
//    control message kIoCtrlLiveStart (u32 channel at 0, u8 stream index at 4)
//    starts stream index s for that client, kIoCtrlLiveStop or the client's
//    avClientStop ends it (the messages are still handed to OnIOCtrl).
//    SendVideoFrame(s, ...) goes to every client watching stream s,
//    SendAudioFrame to every client watching any stream. Each client starts on
//    a key frame. A client whose connection backlog passes videoBacklogLimit
//    misses whole frames up to the next key frame (it sees
//    AV_ER_LOSED_THIS_FRAME), so one slow client never holds up or grows the
//    others.
//  - Talk: a logged-in client sends audio frames (wire type kTalk) that reach
//    OnTalkAudio while that client holds the camera's talk (ClaimTalk); the
//    application decides who gets it (control messages of its own).
//  - RDT: RdtCreate(client, channel) opens a reliable channel on an IOTC
//    channel of the client's session; the client opens the same channel with
//    IOTC_Session_Channel_ON + RDT_Create. Rdt* calls return the RDT_* codes
//    of iotc_api.h with the same meanings as the client's calls.
//
// Threads: the listener and every session run their own threads; listener
// callbacks come from session threads, several at once for different clients,
// one at a time for one client. Callbacks may call any method of the device
// except Stop(), and must not block for long (they hold up that client's
// traffic). Every method is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace iotc {

inline constexpr uint32_t kIoCtrlLiveStart = 0x1FF;
inline constexpr uint32_t kIoCtrlLiveStop = 0x2FF;

struct tagDeviceConfig {
    std::string uid;         // at most 63 bytes
    std::string privateKey;  // identity, PEM of MakePrivateKey(); empty = a new key for this
                             // object only (a server then knows the UID only until the end)
    std::string user;        // account clients log in with (SetAccount changes it)
    std::string password;
    int maxClients = 4;                // sessions at once; more are refused (strangers who never logged
                                       // in give way to newcomers, logged-in users never do)
    std::vector<std::string> servers;  // rendezvous servers "HOST:PORT"; empty = LAN only
    bool oneRegistration = false;      // servers are nodes of one cluster: one registration, at the first
                                       // of the list that takes it, moved down the list when its node is lost
    // With oneRegistration, a registration away from the first server looks
    // for that one again after homeReturnMs plus up to as much again (fixed
    // by the UID's hash), then every homeReturnMs, and moves back once it
    // takes connections: a node that returns gets its cameras back, spread.
    int homeReturnMs = 60000;
    uint16_t lanPort = 0;                 // LAN lookup port to answer on; 0 = no LAN answers
    std::vector<std::string> localAddrs;  // IPv4 addresses to accept sessions on; empty = all
    uint16_t sessionPort = 0;             // session port; 0 = any free port (see SessionPort)
    int aliveTimeoutMs = 10000;           // a client silent this long is dropped
    size_t videoBacklogLimit = 1u << 20;  // bytes queued to a client above which live video skips frames
    uint32_t serviceType = 0;             // word handed to the client by avClientStart2
    int loginFailuresPerMinute = 5;       // wrong logins from one address before the delays start
    int loginBackoffMs = 1000;            // first delay; doubles per further failure
    int loginFailuresPerSession = 10;     // wrong logins that end a session
    int loginDeadlineMs = 10000;          // a connected client that has not logged in this long is dropped
    // A server in servers may carry the SHA-256 pin of its key in hex after "#"
    // ("HOST:PORT#PIN"; HOST an IPv4 address or a host name). Every connection to a
    // server runs TLS 1.3; a server without a pin is pinned at first contact, and the
    // keys so learned are kept in this file (empty = in memory only).
    std::string serverPinFile;
    // Key that seals resumption tickets, 64 hex digits (MakeTicketKey), kept
    // secret beside privateKey; empty = a new key for this object only (its
    // tickets are worth nothing after it).
    std::string ticketKey;
    uint32_t ticketLifetimeSec = 30 * 86400;
    int ownerSlots = 2;  // sessions beyond maxClients that only clients with a valid ticket take
    // New connections taken per second from one source address (sessions
    // without an address of their own count as one source) and its burst, and
    // for all sources together; a source with its whole burst unspent is let
    // in even when the rate for all is spent (see iotc/wire/Admission.h).
    double admitPerSource = 8;
    double admitSourceBurst = 16;
    double admitPerSecond = 32;
    double admitBurst = 64;
};

// Media frame description; becomes the client's 16-byte frame information.
struct tagDeviceFrame {
    uint16_t codec = 0;       // video 78 H.264, 80 H.265; audio codes of the media layer
    uint8_t flags = 0;        // video: 1 = key frame; audio: format bits
    uint8_t channel = 0;      // stream channel the frame belongs to
    uint32_t captureSec = 0;  // capture time, seconds since 1970; 0 = none
    uint32_t msCounter = 0;   // millisecond counter
};

enum EClientGone {
    kGoneClosed = 1,         // the client closed the session or its connection ended
    kGoneAliveTimeout = 2,   // the client was silent for the alive time-out
    kGoneProtocolError = 3,  // the client broke the protocol
    kGoneLocal = 4,          // Disconnect() or Stop()
};

class IDeviceListener {
public:
    virtual ~IDeviceListener() = default;
    // A client logged in on an AV channel with this user name.
    virtual void OnClientLogin(int client, const std::string& user) {
        (void)client;
        (void)user;
    }
    // A client's session ended; it is gone from every list.
    virtual void OnClientGone(int client, EClientGone reason) {
        (void)client;
        (void)reason;
    }
    // A control message from a logged-in client; data is valid during the call only.
    virtual void OnIOCtrl(int client, uint32_t type, const uint8_t* data, size_t size) {
        (void)client;
        (void)type;
        (void)data;
        (void)size;
    }
    // A client started (stream >= 0) or stopped (stream = -1) live media; a good
    // moment to make the encoder produce a key frame.
    virtual void OnLiveChanged(int client, int stream) {
        (void)client;
        (void)stream;
    }
    // A frame of the talking client's voice (avSendAudioData); only the client
    // that holds the talk (ClaimTalk) gets here. frameNo: the client's numbering,
    // gaps are frames lost on the way. data is valid during the call only.
    virtual void OnTalkAudio(int client, const tagDeviceFrame& frame, uint32_t frameNo, const uint8_t* data,
                             size_t size) {
        (void)client;
        (void)frame;
        (void)frameNo;
        (void)data;
        (void)size;
    }
};

// A new device private key (Ed25519, PEM). Whoever holds it is the device:
// keep it readable by the camera alone.
std::string MakePrivateKey();
// Fingerprint of a private key's public half, as clients see and pin it
// (64 hex digits); empty for text that is no device key.
std::string KeyFingerprintHex(const std::string& privateKey);

// A new key for resumption tickets (64 hex digits).
std::string MakeTicketKey();

class CIotcDevice {
public:
    // The listener may be null and must outlive the device.
    CIotcDevice(tagDeviceConfig config, IDeviceListener* listener);
    ~CIotcDevice();  // Stop()
    CIotcDevice(const CIotcDevice&) = delete;
    CIotcDevice& operator=(const CIotcDevice&) = delete;

    // Opens listeners and starts registering; 0, or IOTC_ER_INVALID_ARG for a
    // bad setting (a private key that does not read included), or -1 when a
    // socket cannot be bound.
    int Start();
    // Ends every session (clients see AV_ER_SESSION_CLOSED), the listeners and
    // the registrations. Not from a listener callback.
    void Stop();

    uint16_t SessionPort() const;
    // Rendezvous servers that currently hold our registration.
    int RegisteredServers() const;
    // Last answer of a server to our registration: 0 accepted, negative refused, 1 none yet.
    int RegistrationResult(size_t server) const;
    std::vector<int> Clients() const;
    // A change of the account ends every session that logged in, except
    // keepClient's (the client that asked for the change, 0 = none).
    void SetAccount(const std::string& user, const std::string& password, int keepClient = 0);
    void Disconnect(int client);

    // AV channel 0 of the client; 0 or an AV_* code.
    int SendIOCtrl(int client, uint32_t type, const void* data, size_t size);
    // Live media to every client watching the stream; returns the number of
    // clients the frame was queued to (frames skipped by flow control or while
    // a client waits for a key frame do not count). Video up to 2 MiB, audio
    // up to 64 KiB; larger frames give AV_ER_INVALID_ARG.
    int SendVideoFrame(int stream, const tagDeviceFrame& frame, const void* data, size_t size);
    int SendAudioFrame(const tagDeviceFrame& frame, const void* data, size_t size);
    // Live stream index a client watches, -1 for none, AV_ER_INVALID_INDEX for an unknown client.
    int LiveStream(int client) const;

    // Talk: one client at a time sends its voice to the camera's speaker.
    // ClaimTalk gives the talk to a logged-in client when nobody holds it
    // (true; also when that client holds it already); ReleaseTalk takes it
    // back from that client; the end of its session or of its login does too.
    // Talk frames of every other client are dropped unseen.
    bool ClaimTalk(int client);
    void ReleaseTalk(int client);
    int TalkClient() const;  // 0: nobody talks

    int RdtCreate(int client, uint8_t channel, int timeoutMs);
    int RdtWrite(int rdtId, const void* data, size_t size);
    // Sleeps until a write of size bytes fits the client's receive window
    // (0), or RDT_ER_TIMEOUT, RDT_ER_REMOTE_CLOSED or an end code; for a writer
    // that got RDT_ER_SEND_WINDOW_FULL.
    int RdtWaitWritable(int rdtId, size_t size, int timeoutMs);
    int RdtRead(int rdtId, void* buffer, size_t size, int timeoutMs);
    int RdtFlush(int rdtId);
    int RdtAbort(int rdtId);
    int RdtDestroy(int rdtId);

    class CImpl;

private:
    std::unique_ptr<CImpl> m_impl;
};

}  // namespace iotc
