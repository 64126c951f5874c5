// Frame header, stream decoder and payload codecs of our P2P network.
#include "iotc/wire/Wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace iotc::wire {

// Gives each known type the exact payload length its encoder writes, or the largest its decoder
// takes when the payload has a variable tail. Examples: kIceInvite is a word, the list form of the
// servers and up to kMaxIceSdp bytes of SDP, so either server form fits. kRelayInvite takes the
// longer form that names a server to join at. Empty control types return 0, so any payload on them
// fails the length check in Next.
size_t MaxPayload(uint8_t type) {
    switch (type) {
        case kConnect: return kConnectSize;
        case kResolve:
        case kRelayReq: return kUidSize;
        case kConnectAck: return kConnectAckSize;
        case kLogin: return kLoginSize;
        case kLoginAck: return kLoginAckSize;
        case kTicket: return kTicketGrantSize;
        case kAdmit: return kAdmitSize;
        case kIoCtrl: return kWordSize + kMaxIoCtrl;
        case kVideo: return kVideoHead + kVideoChunk;
        case kAudio:
        case kTalk: return kAudioHead + kMaxAudioFrame;
        case kAvStop:
        case kPing:
        case kClose:
        case kRdtClose:
        case kRdtAbort: return 0;
        case kRdtOpen:
        case kRdtAck:
        case kRegisterAck:
        case kRelayReady: return kWordSize;
        case kRdtData: return kMaxRdtData;
        case kRegister: return kRegisterSize;
        case kResolveAck: return kResolveAckSize;
        case kRelayInvite: return kRelayInviteAtSize;
        case kRelayJoin: return kRelayJoinSize;
        case kRegisterChallenge: return kChallengeSize;
        case kRegisterProof: return kSignatureSize;
        case kIceReq: return kUidSize;
        case kIceServers: return kWordSize + kIceServersListSize;
        case kIceOffer: return kMaxIceSdp;
        case kIceInvite: return kWordSize + kIceServersListSize + kMaxIceSdp;
        case kIceAnswer:
        case kIceReply: return kWordSize + kMaxIceSdp;
        case kLanLookup: return kLanLookupSize;
        case kLanReply: return kLanReplySize;
        default: return 0;
    }
}

// Must cover the same types as the switch in MaxPayload: 1..18, 32..47, 48 and 49. A type in a
// gap, such as 20 or 60, is treated as unknown and is bounded by kMaxPayload instead of 0.
static bool KnownType(uint8_t type) {
    return (type >= kConnect && type <= kAdmit) || (type >= kRegister && type <= kIceReply) ||
           type == kLanLookup || type == kLanReply;
}

// Writes the 12-byte header: magic, version, type, channel, then bytes 5..7 set to zero, then the
// length at offset 8. Next rejects a header whose bytes 5..7 are not zero, so they must stay zero
// here.
void EncodeHeader(uint8_t* out, uint8_t type, uint8_t channel, uint32_t length) {
    PutU16(out, kMagic);
    out[2] = kVersion;
    out[3] = type;
    out[4] = channel;
    out[5] = 0;
    PutU16(out + 6, 0);
    PutU32(out + 8, length);
}

// Grows out in place, so several frames can be batched into one buffer. The memcpy is skipped for
// an empty payload, which lets callers pass a null payload with length 0.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t channel, const void* payload,
                 size_t length) {
    const size_t at = out.size();
    out.resize(at + kHeaderSize + length);
    EncodeHeader(out.data() + at, type, channel, uint32_t(length));
    if (length) std::memcpy(out.data() + at + kHeaderSize, payload, length);
}

// Keeps one byte for the terminating NUL. With size 64, a 63-byte text fits and a 64-byte text
// returns false. The field is zeroed first, so no bytes from earlier contents remain after the
// text.
bool PutString(uint8_t* field, size_t size, const std::string& text) {
    if (text.size() >= size) return false;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
    return true;
}

// Takes the text up to the first NUL and ignores whatever follows it. A field with no NUL at all
// is malformed.
bool GetString(const uint8_t* field, size_t size, std::string& text) {
    const void* nul = std::memchr(field, 0, size);
    if (!nul) return false;
    text.assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(nul) - field);
    return true;
}

// ---- decoder ----

CFrameDecoder::CFrameDecoder(size_t readSize) : m_readSize(readSize) {}

// Compacts when everything has been parsed (m_begin == m_end, a zero-byte move) or when the free
// tail is shorter than one read. Example with readSize 65536: size 70000, begin 60000, end 69000.
// The 9000 unparsed bytes move to the front, then the buffer grows to 9000 + 65536. Any pointer
// from an earlier Next is invalid after this call.
uint8_t* CFrameDecoder::WriteSpace(size_t& room) {
    // Move the unparsed rest to the front before growing, so the buffer stays
    // within one frame plus one read.
    if (m_begin > 0 && (m_begin == m_end || m_buf.size() - m_end < m_readSize)) {
        std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_buf.size() - m_end < m_readSize) m_buf.resize(m_end + m_readSize);
    room = m_buf.size() - m_end;
    return m_buf.data() + m_end;
}

void CFrameDecoder::Commit(size_t written) {
    m_end += written;
}

// Reuses WriteSpace and Commit in a loop, so input of any length is copied in chunks of at most
// the room offered.
void CFrameDecoder::Feed(const uint8_t* data, size_t size) {
    while (size > 0) {
        size_t room = 0;
        uint8_t* dst = WriteSpace(room);
        const size_t n = size < room ? size : room;
        std::memcpy(dst, data, n);
        Commit(n);
        data += n;
        size -= n;
    }
}

// A negative result is stored in m_error, so every later call returns that same error without
// looking at the buffer again.
CFrameDecoder::EResult CFrameDecoder::Next(tagFrameHeader& header, const uint8_t*& payload) {
    if (m_error != kNeedMore) return m_error;
    const size_t have = m_end - m_begin;
    if (have < kHeaderSize) return kNeedMore;
    const uint8_t* p = m_buf.data() + m_begin;
    if (GetU16(p) != kMagic) return m_error = kBadMagic;
    if (p[2] != kVersion) return m_error = kBadVersion;
    if (p[5] != 0 || GetU16(p + 6) != 0) return m_error = kBadHeader;
    const uint8_t type = p[3];
    const uint32_t length = GetU32(p + 8);
    // Unknown types of a bounded size are skipped, so a newer peer can add
    // messages; their bound is the largest payload of any type.
    const size_t limit = KnownType(type) ? MaxPayload(type) : kMaxPayload;
    // Checked before waiting for the payload, so a huge length field fails at once instead of
    // making the buffer grow toward it. m_limit can only tighten the per-type bound.
    if (length > limit || length > m_limit) return m_error = kTooLong;
    // Example: 20 bytes buffered and a length of 10 need 22, so the call returns kNeedMore and
    // keeps m_begin where it is. The same header is read again on the next call.
    if (have < kHeaderSize + length) return kNeedMore;
    header.type = type;
    header.channel = p[4];
    header.length = length;
    // Points into m_buf and is not copied. m_begin moves past the frame, so the next call starts
    // at the following header. Unknown types are handed out like any other frame.
    payload = p + kHeaderSize;
    m_begin += kHeaderSize + length;
    return kFrame;
}

// Swapping with an empty vector frees the capacity itself, which clear() would keep. It does
// nothing while unparsed bytes remain.
void CFrameDecoder::Release() {
    if (m_begin != m_end) return;
    std::vector<uint8_t>().swap(m_buf);
    m_begin = m_end = 0;
}

// Resets both indices but keeps the buffer's capacity, and copies only the unparsed range.
std::vector<uint8_t> CFrameDecoder::TakeRest() {
    std::vector<uint8_t> rest(m_buf.begin() + long(m_begin), m_buf.begin() + long(m_end));
    m_begin = m_end = 0;
    return rest;
}

// ---- payloads ----
//
// Every layout below is a list of fields read or written in order by a cursor,
// so no field has a hand-computed offset. A reader never reads past the bytes
// it was given (a short payload fails the read); a writer fills a buffer of the
// layout's length, and a field list that does not fill it exactly is a bug the
// round-trip tests catch.

namespace {

// Starts with a zero-filled buffer of the fixed layout length. A write that would not fit is
// skipped, but m_at still advances, so Take sees whether the field list matched the layout length.
class CFieldWriter {
public:
    explicit CFieldWriter(size_t size) : m_out(size, 0) {}
    CFieldWriter& U16(uint16_t v) {
        if (Room(2)) PutU16(m_out.data() + m_at, v);
        m_at += 2;
        return *this;
    }
    CFieldWriter& U32(uint32_t v) {
        if (Room(4)) PutU32(m_out.data() + m_at, v);
        m_at += 4;
        return *this;
    }
    CFieldWriter& U8(uint8_t v) {
        if (Room(1)) m_out[m_at] = v;
        ++m_at;
        return *this;
    }
    CFieldWriter& Bytes(const void* data, size_t n) {
        if (Room(n)) std::memcpy(m_out.data() + m_at, data, n);
        m_at += n;
        return *this;
    }
    template <size_t N>
    CFieldWriter& Bytes(const std::array<uint8_t, N>& a) {
        return Bytes(a.data(), N);
    }
    // A NUL-padded text field of `field` bytes; longer text is cut to field - 1.
    CFieldWriter& Text(const std::string& text, size_t field) {
        // The text is cut to field - 1 bytes first, so PutString cannot fail here. Example: a
        // 70-byte UID in a 64-byte field keeps its first 63 bytes.
        if (Room(field)) PutString(m_out.data() + m_at, field, text.substr(0, field - 1));
        m_at += field;
        return *this;
    }
    // Appends variable bytes after the fixed fields.
    CFieldWriter& Tail(const std::string& text) {
        // Inserts rather than overwrites, so the vector grows by the tail's length. m_at grows by
        // the same amount, which keeps the check in Take satisfied.
        m_out.insert(m_out.begin() + long(std::min(m_at, m_out.size())), text.begin(), text.end());
        m_at += text.size();
        return *this;
    }
    std::vector<uint8_t> Take() {
        assert(m_at == m_out.size() && "the field list does not fill the layout");
        return std::move(m_out);
    }

private:
    bool Room(size_t n) const { return m_at + n <= m_out.size(); }
    std::vector<uint8_t> m_out;
    size_t m_at = 0;
};

class CFieldReader {
public:
    // A null pointer is treated as an empty payload, so every read then fails without
    // dereferencing it.
    CFieldReader(const uint8_t* p, size_t n) : m_p(p), m_n(p ? n : 0) {}
    // After a failed Take, every read returns 0 and leaves outputs untouched. Decoders can
    // therefore read all fields unconditionally and check Done only once at the end.
    uint16_t U16() { return Take(2) ? GetU16(m_p + m_at - 2) : 0; }
    uint32_t U32() { return Take(4) ? GetU32(m_p + m_at - 4) : 0; }
    int32_t I32() { return int32_t(U32()); }
    uint8_t U8() { return Take(1) ? m_p[m_at - 1] : 0; }
    void Bytes(void* out, size_t n) {
        if (Take(n)) std::memcpy(out, m_p + m_at - n, n);
    }
    template <size_t N>
    void Bytes(std::array<uint8_t, N>& a) {
        Bytes(a.data(), N);
    }
    // A NUL-padded text field of `field` bytes; false when it holds no NUL.
    bool Text(size_t field, std::string& text) {
        if (!Take(field)) return false;
        if (GetString(m_p + m_at - field, field, text)) return true;
        m_ok = false;
        return false;
    }
    // The bytes after the fixed fields.
    std::string Tail() {
        // Clamping m_at to m_n keeps the start and length valid even after an earlier failed read.
        // The reader then stands at the end of the payload.
        std::string rest(reinterpret_cast<const char*>(m_p) + std::min(m_at, m_n), m_n - std::min(m_at, m_n));
        m_at = m_n;
        return rest;
    }
    // Every field read within the payload and the payload read to its end.
    bool Done() const { return m_ok && m_at == m_n; }

private:
    bool Take(size_t n) {
        // Writing n > m_n - m_at instead of m_at + n > m_n cannot overflow, because m_at never
        // exceeds m_n. Once it fails, m_ok stays false for the rest of the reader's life.
        if (!m_ok || n > m_n - m_at) return m_ok = false;
        m_at += n;
        return true;
    }
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
    bool m_ok = true;
};

}  // namespace

std::vector<uint8_t> EncodeUid(const std::string& uid) {
    return CFieldWriter(kUidSize).Text(uid, kUidSize).Take();
}
bool DecodeUid(const uint8_t* p, size_t n, std::string& uid) {
    CFieldReader r(p, n);
    // An empty UID, meaning a field that starts with NUL, is rejected even though the field itself
    // is well formed.
    return r.Text(kUidSize, uid) && r.Done() && !uid.empty();
}

std::vector<uint8_t> EncodeConnect(const tagConnect& m) {
    return CFieldWriter(kConnectSize).Text(m.uid, kUidSize).Bytes(m.challenge).Take();
}
bool DecodeConnect(const uint8_t* p, size_t n, tagConnect& m) {
    CFieldReader r(p, n);
    // The Text result need not be checked here: a missing NUL clears m_ok, so Done returns false.
    r.Text(kUidSize, m.uid);
    r.Bytes(m.challenge);
    return r.Done() && !m.uid.empty();
}

std::vector<uint8_t> EncodeConnectAck(const tagConnectAck& m) {
    return CFieldWriter(kConnectAckSize)
        .U32(uint32_t(m.result))
        .Bytes(m.nonce)
        .Bytes(m.key)
        .Bytes(m.proof)
        .Take();
}
bool DecodeConnectAck(const uint8_t* p, size_t n, tagConnectAck& m) {
    CFieldReader r(p, n);
    // The word is read unsigned and reinterpreted, so 0xFFFFFFFF becomes -1.
    m.result = r.I32();
    r.Bytes(m.nonce);
    r.Bytes(m.key);
    r.Bytes(m.proof);
    return r.Done();
}

std::vector<uint8_t> EncodeLogin(const tagLogin& m) {
    return CFieldWriter(kLoginSize).Text(m.user, kUserSize).Bytes(m.proof).Take();
}
bool DecodeLogin(const uint8_t* p, size_t n, tagLogin& m) {
    CFieldReader r(p, n);
    r.Text(kUserSize, m.user);
    r.Bytes(m.proof);
    return r.Done();
}

std::vector<uint8_t> EncodeLoginAck(const tagLoginAck& m) {
    return CFieldWriter(kLoginAckSize).U32(uint32_t(m.result)).U32(m.serviceType).Bytes(m.proof).Take();
}
bool DecodeLoginAck(const uint8_t* p, size_t n, tagLoginAck& m) {
    CFieldReader r(p, n);
    m.result = r.I32();
    m.serviceType = r.U32();
    r.Bytes(m.proof);
    return r.Done();
}

// A ticket and a digest beside it: the grant (its secret) and the admission (the proof).
static std::vector<uint8_t> EncodeTicketWith(const tagTicket& ticket, const tagDigest& digest) {
    // Grant and admission share one layout of 69 + 32 = 101 bytes. Only the meaning of the digest
    // differs: the secret in a grant, the proof in an admission.
    return CFieldWriter(kTicketSize + kDigestSize).Bytes(ticket).Bytes(digest).Take();
}
static bool DecodeTicketWith(const uint8_t* p, size_t n, tagTicket& ticket, tagDigest& digest) {
    CFieldReader r(p, n);
    r.Bytes(ticket);
    r.Bytes(digest);
    return r.Done();
}
std::vector<uint8_t> EncodeTicketGrant(const tagTicketGrant& m) {
    return EncodeTicketWith(m.ticket, m.secret);
}
bool DecodeTicketGrant(const uint8_t* p, size_t n, tagTicketGrant& m) {
    return DecodeTicketWith(p, n, m.ticket, m.secret);
}
std::vector<uint8_t> EncodeAdmit(const tagAdmit& m) {
    return EncodeTicketWith(m.ticket, m.proof);
}
bool DecodeAdmit(const uint8_t* p, size_t n, tagAdmit& m) {
    return DecodeTicketWith(p, n, m.ticket, m.proof);
}

std::vector<uint8_t> EncodeRegister(const tagRegister& m) {
    return CFieldWriter(kRegisterSize).Text(m.uid, kUidSize).Bytes(m.key).U16(m.port).Take();
}
bool DecodeRegister(const uint8_t* p, size_t n, tagRegister& m) {
    CFieldReader r(p, n);
    r.Text(kUidSize, m.uid);
    r.Bytes(m.key);
    m.port = r.U16();
    return r.Done() && !m.uid.empty();
}

std::vector<uint8_t> EncodeResolveAck(const tagResolveAck& m) {
    return CFieldWriter(kResolveAckSize)
        .U32(uint32_t(m.status))
        .Bytes(m.ip)
        .U16(m.port)
        .Bytes(m.fingerprint)
        .Take();
}
bool DecodeResolveAck(const uint8_t* p, size_t n, tagResolveAck& m) {
    CFieldReader r(p, n);
    m.status = r.I32();
    r.Bytes(m.ip);
    m.port = r.U16();
    r.Bytes(m.fingerprint);
    return r.Done();
}

std::vector<uint8_t> EncodeRelayJoin(const tagRelayJoin& m) {
    return CFieldWriter(kRelayJoinSize).Text(m.uid, kUidSize).Bytes(m.token).Bytes(m.proof).Take();
}
bool DecodeRelayJoin(const uint8_t* p, size_t n, tagRelayJoin& m) {
    CFieldReader r(p, n);
    r.Text(kUidSize, m.uid);
    r.Bytes(m.token);
    r.Bytes(m.proof);
    return r.Done() && !m.uid.empty();
}

std::vector<uint8_t> EncodeRelayInvite(const tagToken& token) {
    return CFieldWriter(kTokenSize).Bytes(token).Take();
}
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token) {
    CFieldReader r(p, n);
    r.Bytes(token);
    return r.Done();
}
// sin_addr is copied as its four bytes in network order. The port is converted to host order and
// then written little-endian like every other integer.
std::vector<uint8_t> EncodeRelayInviteAt(const tagToken& token, const sockaddr_in& joinAt) {
    return CFieldWriter(kRelayInviteAtSize)
        .Bytes(token)
        .Bytes(&joinAt.sin_addr, 4)
        .U16(ntohs(joinAt.sin_port))
        .Take();
}
// A token-only payload is accepted and leaves joinAt zeroed, so its port is 0. Any other length
// must match the longer form exactly and name a non-zero port. The output is assigned only after
// all checks pass.
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token, sockaddr_in& joinAt) {
    joinAt = sockaddr_in{};
    if (n == kTokenSize) return DecodeRelayInvite(p, n, token);
    CFieldReader r(p, n);
    sockaddr_in at{};
    r.Bytes(token);
    r.Bytes(&at.sin_addr, 4);
    const uint16_t port = r.U16();
    if (!r.Done() || port == 0) return false;
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    joinAt = at;
    return true;
}

std::vector<uint8_t> EncodeChallenge(const tagChallenge& c) {
    return CFieldWriter(kChallengeSize).Bytes(c).Take();
}
bool DecodeChallenge(const uint8_t* p, size_t n, tagChallenge& c) {
    CFieldReader r(p, n);
    r.Bytes(c);
    return r.Done();
}

std::vector<uint8_t> EncodeSignature(const tagSignature& s) {
    return CFieldWriter(kSignatureSize).Bytes(s).Take();
}
bool DecodeSignature(const uint8_t* p, size_t n, tagSignature& s) {
    CFieldReader r(p, n);
    r.Bytes(s);
    return r.Done();
}

// Returns a whole frame, header included, ready to send as one datagram. The other encoders return
// only the payload.
std::vector<uint8_t> EncodeLan(const tagLan& m, bool reply) {
    CFieldWriter w(reply ? kLanReplySize : kLanLookupSize);
    w.Text(m.uid, kUidSize).U32(m.nonce);
    if (reply) w.U16(m.port);
    const std::vector<uint8_t> payload = w.Take();
    std::vector<uint8_t> out;
    AppendFrame(out, reply ? kLanReply : kLanLookup, 0, payload.data(), payload.size());
    return out;
}
// The reply flag selects the layout: a lookup is 68 bytes, a reply 70. A 68-byte lookup decoded
// with reply set fails in U16, and a reply decoded without it fails Done.
bool DecodeLan(const uint8_t* p, size_t n, bool reply, tagLan& m) {
    CFieldReader r(p, n);
    r.Text(kUidSize, m.uid);
    m.nonce = r.U32();
    m.port = reply ? r.U16() : 0;
    return r.Done() && !m.uid.empty();
}

std::vector<uint8_t> EncodeI32(int32_t v) {
    return EncodeU32(uint32_t(v));
}
bool DecodeI32(const uint8_t* p, size_t n, int32_t& v) {
    uint32_t u = 0;
    if (!DecodeU32(p, n, u)) return false;
    v = int32_t(u);
    return true;
}
std::vector<uint8_t> EncodeU32(uint32_t v) {
    return CFieldWriter(kWordSize).U32(v).Take();
}
bool DecodeU32(const uint8_t* p, size_t n, uint32_t& v) {
    CFieldReader r(p, n);
    v = r.U32();
    return r.Done();
}

// The media heads are written into the caller's frame buffer (no copy of the
// media itself), so they keep their own small writers.
void EncodeVideoHead(uint8_t* out, uint32_t frameNo, uint32_t total, uint32_t offset, const uint8_t* info) {
    PutU32(out, frameNo);
    PutU32(out + 4, total);
    PutU32(out + 8, offset);
    std::memcpy(out + 12, info, kFrameInfoSize);
}
void EncodeAudioHead(uint8_t* out, uint32_t frameNo, const uint8_t* info) {
    PutU32(out, frameNo);
    std::memcpy(out + 4, info, kFrameInfoSize);
}

bool DecodeVideo(const uint8_t* p, size_t n, tagMedia& m) {
    // n is checked against kVideoHead first, so the subtraction cannot wrap. The reader is given
    // only the head, so the media bytes are never parsed as fields.
    if (n < kVideoHead || n - kVideoHead > kVideoChunk) return false;
    CFieldReader r(p, kVideoHead);
    m.frameNo = r.U32();
    m.total = r.U32();
    m.offset = r.U32();
    m.info = p + 12;
    m.data = p + kVideoHead;
    m.size = n - kVideoHead;
    // 64-bit sum: offset near 2^32 must not wrap past the check.
    return m.total <= kMaxVideoFrame && uint64_t(m.offset) + m.size <= m.total;
}
bool DecodeAudio(const uint8_t* p, size_t n, tagMedia& m) {
    if (n < kAudioHead || n - kAudioHead > kMaxAudioFrame) return false;
    CFieldReader r(p, kAudioHead);
    m.frameNo = r.U32();
    m.info = p + 4;
    m.data = p + kAudioHead;
    m.size = n - kAudioHead;
    // Audio is always whole, so the frame looks like one piece that starts at 0 and covers the
    // entire data.
    m.total = uint32_t(m.size);
    m.offset = 0;
    return true;
}

// data points into p and stays valid only as long as p does. The bound is checked against what
// follows the type word.
bool DecodeIoCtrl(const uint8_t* p, size_t n, uint32_t& type, const uint8_t*& data, size_t& size) {
    if (n < kWordSize || n - kWordSize > kMaxIoCtrl) return false;
    type = CFieldReader(p, kWordSize).U32();
    data = p + kWordSize;
    size = n - kWordSize;
    return true;
}

namespace {
// The list form always carries kMaxMoreTurn entries (unused ones zero), so
// its length is fixed like the plain form's.
size_t IceServersSize(bool list) {
    // The plain form is 175 bytes. The list form adds a count byte and three entries of 7 bytes
    // each, 197 bytes in all.
    return list ? kIceServersListSize : kIceServersSize;
}
void PutIceServers(CFieldWriter& w, const tagIceServers& s, bool list) {
    w.Bytes(s.stunIp).U16(s.stunPort).Bytes(s.turnIp).U16(s.turnPort).U8(s.turnTransports);
    w.Text(s.turnUser, kTurnUserSize).Text(s.turnPassword, kTurnUserSize);
    w.U16(s.turnTlsPort).Bytes(s.turnTlsPin);
    if (!list) return;
    // Entries beyond kMaxMoreTurn are dropped. The remaining slots are written as zero entries, so
    // the length stays fixed.
    const size_t count = std::min(s.moreTurn.size(), kMaxMoreTurn);
    w.U8(uint8_t(count));
    for (size_t i = 0; i < kMaxMoreTurn; ++i) {
        const tagIceServers::tagMoreTurn t = i < count ? s.moreTurn[i] : tagIceServers::tagMoreTurn{};
        w.Bytes(t.ip).U16(t.port).U8(t.transports);
    }
}
bool GetIceServers(CFieldReader& r, tagIceServers& s, bool list) {
    r.Bytes(s.stunIp);
    s.stunPort = r.U16();
    r.Bytes(s.turnIp);
    s.turnPort = r.U16();
    s.turnTransports = r.U8();
    const bool user = r.Text(kTurnUserSize, s.turnUser);
    const bool password = r.Text(kTurnUserSize, s.turnPassword);
    s.turnTlsPort = r.U16();
    r.Bytes(s.turnTlsPin);
    s.moreTurn.clear();
    // Both text fields are read even if the first one fails, so the reader stays aligned. Either
    // failure also clears the reader's m_ok.
    if (!list) return user && password;
    const size_t count = r.U8();
    for (size_t i = 0; i < kMaxMoreTurn; ++i) {
        tagIceServers::tagMoreTurn t;
        r.Bytes(t.ip);
        t.port = r.U16();
        // Bits other than UDP and TCP are cleared. Slots at or past the count, and entries with
        // port 0, are read but not kept.
        t.transports = uint8_t(r.U8() & (kTurnUdp | kTurnTcp));
        if (i < count && t.port) s.moreTurn.push_back(t);
    }
    // A count above kMaxMoreTurn fails the decode. Entries kept before that check are still left
    // in s.moreTurn.
    return user && password && count <= kMaxMoreTurn;
}
}  // namespace

std::vector<uint8_t> EncodeIceServers(int32_t status, const tagIceServers& s, bool list) {
    CFieldWriter w(kWordSize + IceServersSize(list));
    w.U32(uint32_t(status));
    PutIceServers(w, s, list);
    return w.Take();
}

bool DecodeIceServers(const uint8_t* p, size_t n, int32_t& status, tagIceServers& s, bool list) {
    CFieldReader r(p, n);
    status = r.I32();
    return GetIceServers(r, s, list) && r.Done();
}

// The writer is sized without the SDP, and Tail grows it by the SDP's length. This encoder does
// not check the text against IceSdpAcceptable.
std::vector<uint8_t> EncodeIceInvite(const tagIceInvite& m, bool list) {
    CFieldWriter w(kWordSize + IceServersSize(list));
    w.U32(m.id);
    PutIceServers(w, m.servers, list);
    return w.Tail(m.sdp).Take();
}

bool DecodeIceInvite(const uint8_t* p, size_t n, tagIceInvite& m, bool list) {
    // Rejects an oversized payload before any field is parsed. The list flag changes the bound by
    // 22 bytes.
    if (n > kWordSize + IceServersSize(list) + kMaxIceSdp) return false;
    CFieldReader r(p, n);
    m.id = r.U32();
    if (!GetIceServers(r, m.servers, list)) return false;
    m.sdp = r.Tail();
    return r.Done() && IceSdpAcceptable(m.sdp);
}

std::vector<uint8_t> EncodeWordSdp(uint32_t word, const std::string& sdp) {
    return CFieldWriter(kWordSize).U32(word).Tail(sdp).Take();
}

// Shared by kIceAnswer, where the word is an id, and kIceReply, where it is a status. An empty SDP
// passes.
bool DecodeWordSdp(const uint8_t* p, size_t n, uint32_t& word, std::string& sdp) {
    if (n > kWordSize + kMaxIceSdp) return false;
    CFieldReader r(p, n);
    word = r.U32();
    sdp = r.Tail();
    return r.Done() && IceSdpAcceptable(sdp);
}

bool IceSdpAcceptable(const std::string& sdp) {
    if (sdp.size() > kMaxIceSdp) return false;
    // Tab, DEL and every byte of 0x80 and above fail. Whether char is signed or not, such bytes
    // fall outside 0x20..0x7e.
    for (char c : sdp)
        if (!((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r')) return false;
    size_t candidates = 0;
    // Counts every occurrence of the text anywhere, not only at line starts. Example: 17
    // occurrences give 17 > 16 and the SDP is refused.
    for (size_t at = sdp.find("a=candidate"); at != std::string::npos; at = sdp.find("a=candidate", at + 1))
        ++candidates;
    return candidates <= kMaxIceCandidates;
}

}  // namespace iotc::wire
