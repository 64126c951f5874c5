// Frame header, stream decoder and payload codecs of our P2P network.
#include "iotc/wire/Wire.h"

#include <arpa/inet.h>

#include <cstring>

namespace iotc::wire {

size_t MaxPayload(uint8_t type) {
    switch (type) {
        case kConnect: return kUidSize + kChallengeSize;
        case kResolve:
        case kRelayReq: return kUidSize;
        case kConnectAck: return 4 + kNonceSize + kPublicKeySize + kSignatureSize;
        case kLogin: return kUserSize + kDigestSize;
        case kLoginAck: return 8;
        case kIoCtrl: return 4 + kMaxIoCtrl;
        case kVideo: return kVideoHead + kVideoChunk;
        case kAudio: return kAudioHead + kMaxAudioFrame;
        case kAvStop:
        case kPing:
        case kClose:
        case kRdtClose:
        case kRdtAbort: return 0;
        case kRdtOpen:
        case kRdtAck:
        case kRegisterAck:
        case kRelayReady: return 4;
        case kRdtData: return kMaxRdtData;
        case kRegister: return kUidSize + kPublicKeySize + 2;
        case kResolveAck: return 10 + kDigestSize;
        case kRelayInvite: return kTokenSize + 6;
        case kRelayJoin: return kUidSize + kTokenSize + kSignatureSize;
        case kRegisterChallenge: return kChallengeSize;
        case kRegisterProof: return kSignatureSize;
        case kIceReq: return kUidSize;
        case kIceServers: return 4 + kIceServersSize;
        case kIceOffer: return kMaxIceSdp;
        case kIceInvite: return 4 + kIceServersSize + kMaxIceSdp;
        case kIceAnswer:
        case kIceReply: return 4 + kMaxIceSdp;
        case kLanLookup: return kUidSize + 4;
        case kLanReply: return kUidSize + 6;
        default: return 0;
    }
}

static bool KnownType(uint8_t type) {
    return (type >= kConnect && type <= kRdtAbort) || (type >= kRegister && type <= kIceReply) ||
           type == kLanLookup || type == kLanReply;
}

void EncodeHeader(uint8_t* out, uint8_t type, uint8_t channel, uint32_t length) {
    PutU16(out, kMagic);
    out[2] = kVersion;
    out[3] = type;
    out[4] = channel;
    out[5] = 0;
    PutU16(out + 6, 0);
    PutU32(out + 8, length);
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t channel, const void* payload, size_t length) {
    const size_t at = out.size();
    out.resize(at + kHeaderSize + length);
    EncodeHeader(out.data() + at, type, channel, uint32_t(length));
    if (length) std::memcpy(out.data() + at + kHeaderSize, payload, length);
}

bool PutString(uint8_t* field, size_t size, const std::string& text) {
    if (text.size() >= size) return false;
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size());
    return true;
}

bool GetString(const uint8_t* field, size_t size, std::string& text) {
    const void* nul = std::memchr(field, 0, size);
    if (!nul) return false;
    text.assign(reinterpret_cast<const char*>(field), static_cast<const uint8_t*>(nul) - field);
    return true;
}

// ---- decoder ----

CFrameDecoder::CFrameDecoder(size_t readSize) : m_readSize(readSize) {}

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

void CFrameDecoder::Commit(size_t written) { m_end += written; }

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
    if (length > limit || length > m_limit) return m_error = kTooLong;
    if (have < kHeaderSize + length) return kNeedMore;
    header.type = type;
    header.channel = p[4];
    header.length = length;
    payload = p + kHeaderSize;
    m_begin += kHeaderSize + length;
    return kFrame;
}

void CFrameDecoder::Release() {
    if (m_begin != m_end) return;
    std::vector<uint8_t>().swap(m_buf);
    m_begin = m_end = 0;
}

std::vector<uint8_t> CFrameDecoder::TakeRest() {
    std::vector<uint8_t> rest(m_buf.begin() + long(m_begin), m_buf.begin() + long(m_end));
    m_begin = m_end = 0;
    return rest;
}

// ---- payloads ----

std::vector<uint8_t> EncodeUid(const std::string& uid) {
    std::vector<uint8_t> out(kUidSize);
    PutString(out.data(), kUidSize, uid.substr(0, kUidSize - 1));
    return out;
}
bool DecodeUid(const uint8_t* p, size_t n, std::string& uid) {
    return n == kUidSize && GetString(p, kUidSize, uid) && !uid.empty();
}

std::vector<uint8_t> EncodeConnect(const tagConnect& m) {
    std::vector<uint8_t> out(kUidSize + kChallengeSize);
    PutString(out.data(), kUidSize, m.uid.substr(0, kUidSize - 1));
    std::memcpy(out.data() + kUidSize, m.challenge.data(), kChallengeSize);
    return out;
}
bool DecodeConnect(const uint8_t* p, size_t n, tagConnect& m) {
    if (n != kUidSize + kChallengeSize || !GetString(p, kUidSize, m.uid) || m.uid.empty()) return false;
    std::memcpy(m.challenge.data(), p + kUidSize, kChallengeSize);
    return true;
}

std::vector<uint8_t> EncodeConnectAck(const tagConnectAck& m) {
    std::vector<uint8_t> out(4 + kNonceSize + kPublicKeySize + kSignatureSize);
    PutU32(out.data(), uint32_t(m.result));
    std::memcpy(out.data() + 4, m.nonce.data(), kNonceSize);
    std::memcpy(out.data() + 4 + kNonceSize, m.key.data(), kPublicKeySize);
    std::memcpy(out.data() + 4 + kNonceSize + kPublicKeySize, m.proof.data(), kSignatureSize);
    return out;
}
bool DecodeConnectAck(const uint8_t* p, size_t n, tagConnectAck& m) {
    if (n != 4 + kNonceSize + kPublicKeySize + kSignatureSize) return false;
    m.result = int32_t(GetU32(p));
    std::memcpy(m.nonce.data(), p + 4, kNonceSize);
    std::memcpy(m.key.data(), p + 4 + kNonceSize, kPublicKeySize);
    std::memcpy(m.proof.data(), p + 4 + kNonceSize + kPublicKeySize, kSignatureSize);
    return true;
}

std::vector<uint8_t> EncodeLogin(const tagLogin& m) {
    std::vector<uint8_t> out(kUserSize + kDigestSize);
    PutString(out.data(), kUserSize, m.user.substr(0, kUserSize - 1));
    std::memcpy(out.data() + kUserSize, m.proof.data(), kDigestSize);
    return out;
}
bool DecodeLogin(const uint8_t* p, size_t n, tagLogin& m) {
    if (n != kUserSize + kDigestSize || !GetString(p, kUserSize, m.user)) return false;
    std::memcpy(m.proof.data(), p + kUserSize, kDigestSize);
    return true;
}

std::vector<uint8_t> EncodeLoginAck(const tagLoginAck& m) {
    std::vector<uint8_t> out(8);
    PutU32(out.data(), uint32_t(m.result));
    PutU32(out.data() + 4, m.serviceType);
    return out;
}
bool DecodeLoginAck(const uint8_t* p, size_t n, tagLoginAck& m) {
    if (n != 8) return false;
    m.result = int32_t(GetU32(p));
    m.serviceType = GetU32(p + 4);
    return true;
}

std::vector<uint8_t> EncodeRegister(const tagRegister& m) {
    std::vector<uint8_t> out(kUidSize + kPublicKeySize + 2);
    PutString(out.data(), kUidSize, m.uid.substr(0, kUidSize - 1));
    std::memcpy(out.data() + kUidSize, m.key.data(), kPublicKeySize);
    PutU16(out.data() + kUidSize + kPublicKeySize, m.port);
    return out;
}
bool DecodeRegister(const uint8_t* p, size_t n, tagRegister& m) {
    if (n != kUidSize + kPublicKeySize + 2 || !GetString(p, kUidSize, m.uid) || m.uid.empty()) return false;
    std::memcpy(m.key.data(), p + kUidSize, kPublicKeySize);
    m.port = GetU16(p + kUidSize + kPublicKeySize);
    return true;
}

std::vector<uint8_t> EncodeResolveAck(const tagResolveAck& m) {
    std::vector<uint8_t> out(10 + kDigestSize);
    PutU32(out.data(), uint32_t(m.status));
    std::memcpy(out.data() + 4, m.ip.data(), 4);
    PutU16(out.data() + 8, m.port);
    std::memcpy(out.data() + 10, m.fingerprint.data(), kDigestSize);
    return out;
}
bool DecodeResolveAck(const uint8_t* p, size_t n, tagResolveAck& m) {
    if (n != 10 + kDigestSize) return false;
    m.status = int32_t(GetU32(p));
    std::memcpy(m.ip.data(), p + 4, 4);
    m.port = GetU16(p + 8);
    std::memcpy(m.fingerprint.data(), p + 10, kDigestSize);
    return true;
}

std::vector<uint8_t> EncodeRelayJoin(const tagRelayJoin& m) {
    std::vector<uint8_t> out(kUidSize + kTokenSize + kSignatureSize);
    PutString(out.data(), kUidSize, m.uid.substr(0, kUidSize - 1));
    std::memcpy(out.data() + kUidSize, m.token.data(), kTokenSize);
    std::memcpy(out.data() + kUidSize + kTokenSize, m.proof.data(), kSignatureSize);
    return out;
}
bool DecodeRelayJoin(const uint8_t* p, size_t n, tagRelayJoin& m) {
    if (n != kUidSize + kTokenSize + kSignatureSize || !GetString(p, kUidSize, m.uid) || m.uid.empty()) return false;
    std::memcpy(m.token.data(), p + kUidSize, kTokenSize);
    std::memcpy(m.proof.data(), p + kUidSize + kTokenSize, kSignatureSize);
    return true;
}

std::vector<uint8_t> EncodeRelayInvite(const tagToken& token) { return {token.begin(), token.end()}; }
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token) {
    if (n != kTokenSize) return false;
    std::memcpy(token.data(), p, kTokenSize);
    return true;
}
std::vector<uint8_t> EncodeRelayInviteAt(const tagToken& token, const sockaddr_in& joinAt) {
    std::vector<uint8_t> out(token.begin(), token.end());
    out.resize(kTokenSize + 6);
    std::memcpy(out.data() + kTokenSize, &joinAt.sin_addr, 4);
    PutU16(out.data() + kTokenSize + 4, ntohs(joinAt.sin_port));
    return out;
}
bool DecodeRelayInvite(const uint8_t* p, size_t n, tagToken& token, sockaddr_in& joinAt) {
    joinAt = sockaddr_in{};
    if (n == kTokenSize) return DecodeRelayInvite(p, n, token);
    if (n != kTokenSize + 6 || GetU16(p + kTokenSize + 4) == 0) return false;
    std::memcpy(token.data(), p, kTokenSize);
    joinAt.sin_family = AF_INET;
    std::memcpy(&joinAt.sin_addr, p + kTokenSize, 4);
    joinAt.sin_port = htons(GetU16(p + kTokenSize + 4));
    return true;
}

std::vector<uint8_t> EncodeChallenge(const tagChallenge& c) { return {c.begin(), c.end()}; }
bool DecodeChallenge(const uint8_t* p, size_t n, tagChallenge& c) {
    if (n != kChallengeSize) return false;
    std::memcpy(c.data(), p, kChallengeSize);
    return true;
}

std::vector<uint8_t> EncodeSignature(const tagSignature& s) { return {s.begin(), s.end()}; }
bool DecodeSignature(const uint8_t* p, size_t n, tagSignature& s) {
    if (n != kSignatureSize) return false;
    std::memcpy(s.data(), p, kSignatureSize);
    return true;
}

std::vector<uint8_t> EncodeLan(const tagLan& m, bool reply) {
    std::vector<uint8_t> payload(kUidSize + (reply ? 6 : 4));
    PutString(payload.data(), kUidSize, m.uid.substr(0, kUidSize - 1));
    PutU32(payload.data() + kUidSize, m.nonce);
    if (reply) PutU16(payload.data() + kUidSize + 4, m.port);
    std::vector<uint8_t> out;
    AppendFrame(out, reply ? kLanReply : kLanLookup, 0, payload.data(), payload.size());
    return out;
}
bool DecodeLan(const uint8_t* p, size_t n, bool reply, tagLan& m) {
    if (n != kUidSize + (reply ? 6u : 4u) || !GetString(p, kUidSize, m.uid) || m.uid.empty()) return false;
    m.nonce = GetU32(p + kUidSize);
    m.port = reply ? GetU16(p + kUidSize + 4) : 0;
    return true;
}

std::vector<uint8_t> EncodeI32(int32_t v) { return EncodeU32(uint32_t(v)); }
bool DecodeI32(const uint8_t* p, size_t n, int32_t& v) {
    uint32_t u = 0;
    if (!DecodeU32(p, n, u)) return false;
    v = int32_t(u);
    return true;
}
std::vector<uint8_t> EncodeU32(uint32_t v) {
    std::vector<uint8_t> out(4);
    PutU32(out.data(), v);
    return out;
}
bool DecodeU32(const uint8_t* p, size_t n, uint32_t& v) {
    if (n != 4) return false;
    v = GetU32(p);
    return true;
}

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
    if (n < kVideoHead || n - kVideoHead > kVideoChunk) return false;
    m.frameNo = GetU32(p);
    m.total = GetU32(p + 4);
    m.offset = GetU32(p + 8);
    m.info = p + 12;
    m.data = p + kVideoHead;
    m.size = n - kVideoHead;
    // 64-bit sum: offset near 2^32 must not wrap past the check.
    return m.total <= kMaxVideoFrame && uint64_t(m.offset) + m.size <= m.total;
}
bool DecodeAudio(const uint8_t* p, size_t n, tagMedia& m) {
    if (n < kAudioHead || n - kAudioHead > kMaxAudioFrame) return false;
    m.frameNo = GetU32(p);
    m.info = p + 4;
    m.data = p + kAudioHead;
    m.size = n - kAudioHead;
    m.total = uint32_t(m.size);
    m.offset = 0;
    return true;
}

bool DecodeIoCtrl(const uint8_t* p, size_t n, uint32_t& type, const uint8_t*& data, size_t& size) {
    if (n < 4 || n - 4 > kMaxIoCtrl) return false;
    type = GetU32(p);
    data = p + 4;
    size = n - 4;
    return true;
}

}  // namespace iotc::wire

namespace iotc::wire {

namespace {
void PutIceServers(uint8_t* p, const tagIceServers& s) {
    std::memcpy(p, s.stunIp.data(), 4);
    PutU16(p + 4, s.stunPort);
    std::memcpy(p + 6, s.turnIp.data(), 4);
    PutU16(p + 10, s.turnPort);
    p[12] = s.turnTransports;
    PutString(p + 13, kTurnUserSize, s.turnUser);
    PutString(p + 13 + kTurnUserSize, kTurnUserSize, s.turnPassword);
}
bool GetIceServers(const uint8_t* p, tagIceServers& s) {
    std::memcpy(s.stunIp.data(), p, 4);
    s.stunPort = GetU16(p + 4);
    std::memcpy(s.turnIp.data(), p + 6, 4);
    s.turnPort = GetU16(p + 10);
    s.turnTransports = p[12];
    return GetString(p + 13, kTurnUserSize, s.turnUser) &&
           GetString(p + 13 + kTurnUserSize, kTurnUserSize, s.turnPassword);
}
}  // namespace

std::vector<uint8_t> EncodeIceServers(int32_t status, const tagIceServers& s) {
    std::vector<uint8_t> out(4 + kIceServersSize, 0);
    PutU32(out.data(), uint32_t(status));
    PutIceServers(out.data() + 4, s);
    return out;
}

bool DecodeIceServers(const uint8_t* p, size_t n, int32_t& status, tagIceServers& s) {
    if (n != 4 + kIceServersSize) return false;
    status = int32_t(GetU32(p));
    return GetIceServers(p + 4, s);
}

std::vector<uint8_t> EncodeIceInvite(const tagIceInvite& m) {
    std::vector<uint8_t> out(4 + kIceServersSize, 0);
    PutU32(out.data(), m.id);
    PutIceServers(out.data() + 4, m.servers);
    out.insert(out.end(), m.sdp.begin(), m.sdp.end());
    return out;
}

bool DecodeIceInvite(const uint8_t* p, size_t n, tagIceInvite& m) {
    if (n < 4 + kIceServersSize || n > 4 + kIceServersSize + kMaxIceSdp) return false;
    m.id = GetU32(p);
    if (!GetIceServers(p + 4, m.servers)) return false;
    m.sdp.assign(reinterpret_cast<const char*>(p) + 4 + kIceServersSize, n - 4 - kIceServersSize);
    return IceSdpAcceptable(m.sdp);
}

std::vector<uint8_t> EncodeWordSdp(uint32_t word, const std::string& sdp) {
    std::vector<uint8_t> out(4, 0);
    PutU32(out.data(), word);
    out.insert(out.end(), sdp.begin(), sdp.end());
    return out;
}

bool DecodeWordSdp(const uint8_t* p, size_t n, uint32_t& word, std::string& sdp) {
    if (n < 4 || n > 4 + kMaxIceSdp) return false;
    word = GetU32(p);
    sdp.assign(reinterpret_cast<const char*>(p) + 4, n - 4);
    return IceSdpAcceptable(sdp);
}

bool IceSdpAcceptable(const std::string& sdp) {
    if (sdp.size() > kMaxIceSdp) return false;
    for (char c : sdp)
        if (!((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r')) return false;
    size_t candidates = 0;
    for (size_t at = sdp.find("a=candidate"); at != std::string::npos; at = sdp.find("a=candidate", at + 1))
        ++candidates;
    return candidates <= kMaxIceCandidates;
}

}  // namespace iotc::wire
