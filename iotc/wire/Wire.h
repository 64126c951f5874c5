// The byte format of our P2P network, shared by the SDK (client and device
// sides) and p2pserver.
//
// Every TCP stream and every LAN lookup datagram is a sequence of frames: a
// 12-byte header (magic "QX", version, type, channel, payload length) and a
// payload whose layout depends on the type. All integers are little-endian and
// are read and written byte by byte here, never by casting a buffer. Every
// payload length is bounded per type, so a peer can never make us buffer more
// than one bounded frame; anything malformed is a protocol error that ends the
// connection.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"

namespace iotc::wire {

inline constexpr uint16_t kMagic = 0x5851;  // bytes 'Q' 'X'
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 12;

inline constexpr size_t kUidSize = 64;        // NUL-padded UID field; at most 63 bytes of UID
inline constexpr size_t kUserSize = 64;       // NUL-padded user name field
inline constexpr size_t kNonceSize = 16;      // login challenge
inline constexpr size_t kDigestSize = 32;     // SHA-256
inline constexpr size_t kTokenSize = 16;      // relay invitation, random
inline constexpr size_t kChallengeSize = 32;  // fresh nonce a device signs (server's or client's)
inline constexpr size_t kFrameInfoSize = 16;  // frame information record carried with each media frame
inline constexpr size_t kMaxIoCtrl = 16384;   // largest control message payload
inline constexpr size_t kVideoChunk = 65536;  // video frames travel in pieces of at most this size
inline constexpr size_t kMaxVideoFrame = 2097152;
inline constexpr size_t kMaxAudioFrame = 65536;
inline constexpr size_t kMaxRdtData = 65536;
inline constexpr size_t kMaxIceSdp = 1536;       // ICE credentials and candidates of one side, as SDP text
inline constexpr size_t kMaxIceCandidates = 16;  // candidates one side may announce
inline constexpr size_t kTurnUserSize = 64;      // NUL-padded TURN user name / password fields
inline constexpr size_t kTurnPinSize = 32;       // SHA-256 of the TURN server's TLS public key
inline constexpr size_t kIceServersSize = 4 + 2 + 4 + 2 + 1 + 2 * kTurnUserSize + 2 + kTurnPinSize;
// Further TURN servers of an attempt (list form, below): u8 count, then per
// server ipv4[4], u16 port, u8 transports (UDP/TCP bits).
inline constexpr size_t kMaxMoreTurn = 3;
inline constexpr size_t kMoreTurnSize = 4 + 2 + 1;
inline constexpr size_t kIceServersListSize = kIceServersSize + 1 + kMaxMoreTurn * kMoreTurnSize;
inline constexpr size_t kVideoHead = 12 + kFrameInfoSize;  // frame number, total, offset, info
inline constexpr size_t kAudioHead = 4 + kFrameInfoSize;   // frame number, info
// The largest payload of any type: a video chunk behind its piece header.
inline constexpr size_t kMaxPayload = kVideoHead + kVideoChunk;

// Payload lengths of the fixed layouts, written once: MaxPayload bounds each
// type by them, an encoder fills exactly them and a decoder takes nothing else.
inline constexpr size_t kWordSize = 4;  // one 32-bit result, status or id
inline constexpr size_t kConnectSize = kUidSize + kChallengeSize;
inline constexpr size_t kConnectAckSize = kWordSize + kNonceSize + kPublicKeySize + kSignatureSize;
inline constexpr size_t kLoginSize = kUserSize + kDigestSize;
inline constexpr size_t kLoginAckSize = kWordSize + 4 + kDigestSize;
inline constexpr size_t kRegisterSize = kUidSize + kPublicKeySize + 2;
inline constexpr size_t kResolveAckSize =
    kWordSize + 4 + 2 + kDigestSize;  // status, IPv4, port, key fingerprint
inline constexpr size_t kRelayJoinSize = kUidSize + kTokenSize + kSignatureSize;
inline constexpr size_t kRelayInviteAtSize = kTokenSize + 4 + 2;  // token, IPv4 and port to join at
inline constexpr size_t kLanLookupSize = kUidSize + 4;
inline constexpr size_t kLanReplySize = kLanLookupSize + 2;
// A resumption ticket is opaque to clients: a device's sealed record of a
// login it took, of this fixed size (see iotc/src/Ticket.h).
inline constexpr size_t kTicketSize = 69;
inline constexpr size_t kTicketGrantSize = kTicketSize + kDigestSize;  // ticket, its secret
inline constexpr size_t kAdmitSize = kTicketSize + kDigestSize;        // ticket, proof of its secret

enum EType : uint8_t {
    // session (client <-> device, directly or through the relay); channel = AV or RDT channel
    kConnect = 1,     // c->d  uid[64], challenge[32]
    kConnectAck = 2,  // d->c  i32 result, nonce[16], public key[32], signature[64] (session proof)
    kLogin = 3,       // c->d  user[64], proof[32]            (channel = AV channel)
    kLoginAck = 4,    // d->c  i32 result, u32 service type    (channel = AV channel)
    kIoCtrl = 5,      // both  u32 type, data
    kVideo = 6,       // d->c  u32 frame number, u32 total size, u32 offset, info[16], data
    kAudio = 7,       // d->c  u32 frame number, info[16], data
    kAvStop = 8,      // c->d  the client left this AV channel
    kPing = 9,        // both  empty; keeps the alive time-out from firing (registration: see kServerBeatMs)
    kClose = 10,      // both  empty; orderly end of the session
    kRdtOpen = 11,    // both  u32 receive window in bytes
    kRdtData = 12,    // both  data
    kRdtAck = 13,     // both  u32 bytes consumed by the reader since the last ack
    kRdtClose = 14,   // both  the writer destroyed its end; data sent before stays readable
    kRdtAbort = 15,   // both  the channel is dead at once, pending data is dropped
    kTalk = 16,       // c->d  u32 frame number, info[16], data: the client's voice for the camera's speaker
    // Resumption tickets: with a login it takes, a device hands the client a
    // ticket and its secret (right after the kLoginAck); in a later session the client shows the ticket
    // before its
    // connect request, with an HMAC of the secret over the session's binding,
    // and is admitted ahead of strangers. A client sends kAdmit only to a
    // device that gave it a ticket; a client that does not know kTicket skips it.
    kTicket = 17,  // d->c  ticket[69], secret[32]         (channel = AV channel of the login)
    kAdmit = 18,   // c->d  ticket[69], proof[32]
    // rendezvous server
    kRegister = 32,           // d->s  uid[64], public key[32], u16 session port
    kRegisterAck = 33,        // s->d  i32 result
    kResolve = 34,            // c->s  uid[64]
    kResolveAck = 35,         // s->c  i32 status, ipv4[4], u16 port, key fingerprint[32]
    kRelayReq = 36,           // c->s  uid[64]
    kRelayInvite = 37,        // s->d  token[16] [, ipv4[4], u16 port: the server to join at]
    kRelayJoin = 38,          // d->s  uid[64], token[16], signature[64] (relay join proof)
    kRelayReady = 39,         // s->c  i32 result; raw session bytes follow on success
    kRegisterChallenge = 40,  // s->d  challenge[32]
    kRegisterProof = 41,      // d->s  signature[64] (registration proof)
    // ICE signalling through the rendezvous server: the client asks for the
    // STUN/TURN servers, sends its offer (credentials and candidates, SDP text);
    // the server hands it to the device's registration connection with an id,
    // the device answers on that connection, the server passes the answer to
    // the client that asked and to no one else.
    // Several TURN servers: a client that reads them sends kIceReq, a device
    // kRegister, with channel kIceListForm; a server then sends kIceServers
    // and kIceInvite with that channel and the servers in list form (the
    // first TURN server as before, then the others). Older peers never set
    // the channel and get the first TURN server only.
    kIceReq = 42,      // c->s  uid[64]
    kIceServers = 43,  // s->c  i32 status, ICE servers
    kIceOffer = 44,    // c->s  sdp
    kIceInvite = 45,   // s->d  u32 id, ICE servers, sdp
    kIceAnswer = 46,   // d->s  u32 id, sdp
    kIceReply = 47,    // s->c  i32 status, sdp (empty unless the status is 0)
    // LAN lookup datagrams (UDP), same header
    kLanLookup = 48,  // uid[64], u32 nonce
    kLanReply = 49,   // uid[64], u32 nonce, u16 session port
};
// The types a session connection carries (kConnect .. kAdmit).
inline constexpr bool IsSessionType(uint8_t type) {
    return type >= kConnect && type <= kAdmit;
}
// Media that may be lost rather than late (partial reliability where the path has it).
inline constexpr bool IsMediaType(uint8_t type) {
    return type == kVideo || type == kAudio || type == kTalk;
}

// Heartbeat of a registration connection. A server that beats sends a ping
// (empty, as every ping) right after accepting a registration and then at
// least every kServerBeatMs; its channel byte says how many seconds the
// server waits for the device's next frame before it drops the registration.
// A device that heard such a ping takes the server's silence for
// kServerSilentMs as a dead node and registers elsewhere, and pings only as
// often as that wait asks (a third of it, at most every kDevicePingMaxMs).
// Devices that never read the channel ignore these pings, and a device that
// never heard one pings every second, as servers without heartbeats expect.
inline constexpr int kServerBeatMs = 3000;
inline constexpr int kServerSilentMs = 8000;
inline constexpr int kDevicePingMaxMs = 20000;

// Result of a registration of a UID that the server holds pinned to another key,
// or whose proof does not verify.
inline constexpr int32_t kRegisterRefused = -1;
// Result of a registration when the server's table is full.
inline constexpr int32_t kRegisterFull = -2;
// Result of a registration of a new UID when its source address claimed too
// many new UIDs lately.
inline constexpr int32_t kRegisterLimited = -3;
// Status of a lookup or relay request refused because its source address
// asked too often lately; a client takes it as "not reachable now".
inline constexpr int32_t kLookupLimited = -1000;
// Answer to a relay request of a server that relays no media itself (TURN does).
inline constexpr int32_t kRelayNotOffered = -1001;
// Status of an ICE request to a server that does no ICE signalling.
inline constexpr int32_t kIceUnavailable = -4;

// Largest payload accepted for a type; 0 for a type this version does not know.
size_t MaxPayload(uint8_t type);

struct tagFrameHeader {
    uint8_t type = 0;
    uint8_t channel = 0;
    uint32_t length = 0;
};

// ---- little-endian primitives ----
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
    return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32);
}

void EncodeHeader(uint8_t* out, uint8_t type, uint8_t channel, uint32_t length);

// Appends one whole frame (header and payload) to out.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t channel, const void* payload,
                 size_t length);

// Writes a string into a NUL-padded field of size bytes; false when it does not fit
// (size - 1 bytes at most).
bool PutString(uint8_t* field, size_t size, const std::string& text);
// Reads a NUL-padded field; false when the field has no NUL (malformed).
bool GetString(const uint8_t* field, size_t size, std::string& text);

// Incremental decoder of a byte stream into frames. Bytes are written straight
// into its buffer (WriteSpace/Commit) so the receive path copies once; the
// buffer never holds more than one header and one bounded payload plus the
// unparsed rest of the last read.
class CFrameDecoder {
public:
    enum EResult {
        kNeedMore = 0,
        kFrame = 1,
        kBadMagic = -1,
        kBadVersion = -2,
        kTooLong = -3,
        kBadHeader = -4
    };

    explicit CFrameDecoder(size_t readSize = 65536);

    // Room for at least readSize more bytes; valid until the next call.
    uint8_t* WriteSpace(size_t& room);
    void Commit(size_t written);
    // Copies bytes in (the fuzz target and the datagram path use this).
    void Feed(const uint8_t* data, size_t size);

    // Takes the next complete frame. The payload pointer is valid until the next
    // call of any method. After a negative result the stream is unusable.
    EResult Next(tagFrameHeader& header, const uint8_t*& payload);

    size_t Buffered() const { return m_end - m_begin; }
    // Lowers the payload bound below the per-type bound (a server that only
    // speaks small messages never buffers a large one).
    void SetLimit(size_t maxPayload) { m_limit = maxPayload; }
    // Hands out the bytes not parsed yet and forgets them (a connection that
    // turns into a raw byte pipe).
    std::vector<uint8_t> TakeRest();
    size_t Capacity() const { return m_buf.size(); }
    // Gives the buffer back when nothing unparsed is in it, so a connection
    // that is idle most of the time (a registration) holds memory only while
    // a frame is on its way.
    void Release();

private:
    std::vector<uint8_t> m_buf;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_readSize;
    size_t m_limit = kMaxPayload;
    EResult m_error = kNeedMore;
};

// ---- payloads (decoders return false on wrong length or malformed fields) ----
using tagChallenge = std::array<uint8_t, kChallengeSize>;
struct tagConnect {
    std::string uid;
    tagChallenge challenge{};
};
struct tagConnectAck {
    int32_t result = 0;
    std::array<uint8_t, kNonceSize> nonce{};
    tagPublicKey key{};
    tagSignature proof{};  // over SessionProofMessage(challenge, nonce, uid)
};
struct tagLogin {
    std::string user;
    std::array<uint8_t, kDigestSize> proof{};
};
struct tagLoginAck {
    int32_t result = 0;
    uint32_t serviceType = 0;
    // The device's proof that it knows the password (LoginReplyProof) when
    // it took the login; zeros otherwise.
    std::array<uint8_t, kDigestSize> proof{};
};
using tagTicket = std::array<uint8_t, kTicketSize>;
struct tagTicketGrant {
    tagTicket ticket{};
    tagDigest secret{};
};
struct tagAdmit {
    tagTicket ticket{};
    tagDigest proof{};  // AdmitProof(secret, binding)
};
struct tagRegister {
    std::string uid;
    tagPublicKey key{};
    uint16_t port = 0;
};
struct tagResolveAck {
    int32_t status = 0;
    std::array<uint8_t, 4> ip{};
    uint16_t port = 0;
    tagDigest fingerprint{};  // of the key pinned to the UID
};
using tagToken = std::array<uint8_t, kTokenSize>;
struct tagRelayJoin {
    std::string uid;
    tagToken token{};
    tagSignature proof{};  // over RelayJoinMessage(token, uid)
};
// STUN and TURN servers for one ICE attempt, with TURN credentials made for it.
struct tagIceServers {
    std::array<uint8_t, 4> stunIp{};
    uint16_t stunPort = 0;  // 0 = no STUN server
    std::array<uint8_t, 4> turnIp{};
    uint16_t turnPort = 0;       // 0 = no TURN server
    uint8_t turnTransports = 0;  // bit 0 UDP, bit 1 TCP, bit 2 TLS
    std::string turnUser;
    std::string turnPassword;
    uint16_t turnTlsPort = 0;  // the TURN server's TLS port (same address)
    // SHA-256 of the public key (SubjectPublicKeyInfo, DER) in its TLS
    // certificate: a TLS connection to any other key is refused.
    std::array<uint8_t, kTurnPinSize> turnTlsPin{};
    // Further TURN servers (list form only), reached with the same
    // credentials: the TURN servers of one service share their secret.
    struct tagMoreTurn {
        std::array<uint8_t, 4> ip{};
        uint16_t port = 0;
        uint8_t transports = 0;  // kTurnUdp, kTurnTcp
    };
    std::vector<tagMoreTurn> moreTurn;  // at most kMaxMoreTurn
};
inline constexpr uint8_t kIceListForm = 1;
inline constexpr uint8_t kTurnUdp = 1;
inline constexpr uint8_t kTurnTcp = 2;
inline constexpr uint8_t kTurnTls = 4;
struct tagIceInvite {
    uint32_t id = 0;
    tagIceServers servers;
    std::string sdp;
};
struct tagLan {
    std::string uid;
    uint32_t nonce = 0;
    uint16_t port = 0;  // reply only
};
// Piece of a video frame, or a whole audio frame (offset 0, total = data size).
struct tagMedia {
    uint32_t frameNo = 0;
    uint32_t total = 0;
    uint32_t offset = 0;
    const uint8_t* info = nullptr;  // kFrameInfoSize bytes
    const uint8_t* data = nullptr;
    size_t size = 0;
};

std::vector<uint8_t> EncodeUid(const std::string& uid);  // payload of kResolve, kRelayReq
bool DecodeUid(const uint8_t* p, size_t n, std::string& uid);
std::vector<uint8_t> EncodeConnect(const tagConnect& m);
bool DecodeConnect(const uint8_t* p, size_t n, tagConnect& m);
std::vector<uint8_t> EncodeConnectAck(const tagConnectAck& m);
bool DecodeConnectAck(const uint8_t* p, size_t n, tagConnectAck& m);
std::vector<uint8_t> EncodeLogin(const tagLogin& m);
bool DecodeLogin(const uint8_t* p, size_t n, tagLogin& m);
std::vector<uint8_t> EncodeLoginAck(const tagLoginAck& m);
bool DecodeLoginAck(const uint8_t* p, size_t n, tagLoginAck& m);
std::vector<uint8_t> EncodeTicketGrant(const tagTicketGrant& m);
bool DecodeTicketGrant(const uint8_t* p, size_t n, tagTicketGrant& m);
std::vector<uint8_t> EncodeAdmit(const tagAdmit& m);
bool DecodeAdmit(const uint8_t* p, size_t n, tagAdmit& m);
std::vector<uint8_t> EncodeRegister(const tagRegister& m);
bool DecodeRegister(const uint8_t* p, size_t n, tagRegister& m);
std::vector<uint8_t> EncodeResolveAck(const tagResolveAck& m);
bool DecodeResolveAck(const uint8_t* p, size_t n, tagResolveAck& m);
std::vector<uint8_t> EncodeRelayJoin(const tagRelayJoin& m);
bool DecodeRelayJoin(const uint8_t* p, size_t n, tagRelayJoin& m);
std::vector<uint8_t> EncodeLan(const tagLan& m, bool reply);
bool DecodeLan(const uint8_t* p, size_t n, bool reply, tagLan& m);
std::vector<uint8_t> EncodeI32(int32_t v);  // kRegisterAck, kRelayReady
bool DecodeI32(const uint8_t* p, size_t n, int32_t& v);
std::vector<uint8_t> EncodeU32(uint32_t v);  // kRdtOpen, kRdtAck
bool DecodeU32(const uint8_t* p, size_t n, uint32_t& v);
std::vector<uint8_t> EncodeRelayInvite(const tagToken& token);
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token);
// An invitation to join at another server than the one it came from (a
// server of the same network that holds the waiting client): token, ipv4[4],
// u16 port. joinAt gets port 0 when the invitation names no server.
std::vector<uint8_t> EncodeRelayInviteAt(const tagToken& token, const sockaddr_in& joinAt);
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token, sockaddr_in& joinAt);
std::vector<uint8_t> EncodeChallenge(const tagChallenge& c);  // kRegisterChallenge
bool DecodeChallenge(const uint8_t* p, size_t n, tagChallenge& c);
std::vector<uint8_t> EncodeSignature(const tagSignature& s);  // kRegisterProof
bool DecodeSignature(const uint8_t* p, size_t n, tagSignature& s);
// list: the list form (frame channel kIceListForm); without it moreTurn is
// neither written nor read.
std::vector<uint8_t> EncodeIceServers(int32_t status, const tagIceServers& s,
                                      bool list = false);  // kIceServers
bool DecodeIceServers(const uint8_t* p, size_t n, int32_t& status, tagIceServers& s, bool list = false);
std::vector<uint8_t> EncodeIceInvite(const tagIceInvite& m, bool list = false);
bool DecodeIceInvite(const uint8_t* p, size_t n, tagIceInvite& m, bool list = false);
// kIceAnswer (id) and kIceReply (status as u32): a word then the SDP text.
std::vector<uint8_t> EncodeWordSdp(uint32_t word, const std::string& sdp);
bool DecodeWordSdp(const uint8_t* p, size_t n, uint32_t& word, std::string& sdp);
// SDP text as it may cross the network: printable ASCII and line breaks only,
// at most kMaxIceSdp bytes and kMaxIceCandidates candidate lines.
bool IceSdpAcceptable(const std::string& sdp);
// Video piece header (kVideoHead bytes) or audio head (kAudioHead bytes) into out.
void EncodeVideoHead(uint8_t* out, uint32_t frameNo, uint32_t total, uint32_t offset, const uint8_t* info);
void EncodeAudioHead(uint8_t* out, uint32_t frameNo, const uint8_t* info);
// Checks the piece against its own bounds: offset + size within total, total at
// most kMaxVideoFrame.
bool DecodeVideo(const uint8_t* p, size_t n, tagMedia& m);
bool DecodeAudio(const uint8_t* p, size_t n, tagMedia& m);
// Control message: u32 type then data.
bool DecodeIoCtrl(const uint8_t* p, size_t n, uint32_t& type, const uint8_t*& data, size_t& size);

}  // namespace iotc::wire
