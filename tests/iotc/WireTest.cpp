// The frame decoder and payload codecs: what a peer's bytes can and cannot make us do.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"

using namespace iotc::wire;

namespace {

std::vector<uint8_t> Frame(uint8_t type, uint8_t ch, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    AppendFrame(out, type, ch, payload.data(), payload.size());
    return out;
}

TEST(FrameDecoder, FramesSurviveArrivingOneByteAtATime) {
    std::vector<uint8_t> stream = Frame(kIoCtrl, 3, {1, 2, 3, 4, 5});
    const auto second = Frame(kPing, 0, {});
    stream.insert(stream.end(), second.begin(), second.end());
    CFrameDecoder d(16);
    std::vector<std::pair<uint8_t, size_t>> got;
    for (uint8_t b : stream) {
        d.Feed(&b, 1);
        tagFrameHeader h;
        const uint8_t* p = nullptr;
        while (d.Next(h, p) == CFrameDecoder::kFrame) got.push_back({h.type, h.length});
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(std::make_pair(uint8_t(kIoCtrl), size_t(5)), got[0]);
    EXPECT_EQ(std::make_pair(uint8_t(kPing), size_t(0)), got[1]);
    EXPECT_EQ(0u, d.Buffered());
}

struct tagBadCase {
    const char* name;
    size_t offset;  // byte of a valid kIoCtrl header to change
    std::vector<uint8_t> bytes;
    CFrameDecoder::EResult expect;
};

class BadHeaderTest : public ::testing::TestWithParam<tagBadCase> {};

TEST_P(BadHeaderTest, IsRejectedBeforeAnyPayloadIsBuffered) {
    const tagBadCase& c = GetParam();
    auto frame = Frame(kIoCtrl, 0, {0, 0, 0, 0});
    std::memcpy(frame.data() + c.offset, c.bytes.data(), c.bytes.size());
    frame.resize(kHeaderSize);  // the payload never needs to arrive
    CFrameDecoder d;
    d.Feed(frame.data(), frame.size());
    tagFrameHeader h;
    const uint8_t* p = nullptr;
    EXPECT_EQ(c.expect, d.Next(h, p));
    EXPECT_EQ(c.expect, d.Next(h, p)) << "a broken stream stays broken";
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, BadHeaderTest,
    ::testing::Values(tagBadCase{"Magic", 0, {'G', 'E'}, CFrameDecoder::kBadMagic},
                      tagBadCase{"Version", 2, {9}, CFrameDecoder::kBadVersion},
                      tagBadCase{"Reserved", 6, {1}, CFrameDecoder::kBadHeader},
                      tagBadCase{"HugeLength", 8, {0xff, 0xff, 0xff, 0xff}, CFrameDecoder::kTooLong},
                      tagBadCase{"ControlPastItsBound", 8, {0x06, 0x40, 0, 0}, CFrameDecoder::kTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoder, UnknownTypeOfBoundedSizeIsHandedOn) {
    const auto frame = Frame(200, 0, {7, 7});
    CFrameDecoder d;
    d.Feed(frame.data(), frame.size());
    tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_EQ(CFrameDecoder::kFrame, d.Next(h, p));
    EXPECT_EQ(200, h.type);
}

TEST(FrameDecoder, TruncatedFrameWaitsWithoutGrowingPastOneFrame) {
    auto frame = Frame(kVideo, 0, std::vector<uint8_t>(kVideoHead + kVideoChunk, 1));
    frame.pop_back();
    CFrameDecoder d;
    d.Feed(frame.data(), frame.size());
    tagFrameHeader h;
    const uint8_t* p = nullptr;
    EXPECT_EQ(CFrameDecoder::kNeedMore, d.Next(h, p));
    EXPECT_LE(d.Capacity(), kHeaderSize + kMaxPayload + 65536);
}

TEST(FrameDecoder, ReleaseGivesTheBufferBackOnlyWhenNothingIsPending) {
    const auto frame = Frame(kRelayReady, 0, EncodeI32(7));
    CFrameDecoder d(4096);
    tagFrameHeader h;
    const uint8_t* p = nullptr;
    int32_t v = 0;
    d.Feed(frame.data(), 5);
    d.Release();  // half a frame waits: kept
    d.Feed(frame.data() + 5, frame.size() - 5);
    ASSERT_EQ(CFrameDecoder::kFrame, d.Next(h, p));
    ASSERT_TRUE(DecodeI32(p, h.length, v));
    EXPECT_EQ(7, v);
    EXPECT_EQ(CFrameDecoder::kNeedMore, d.Next(h, p));
    d.Release();
    EXPECT_EQ(0u, d.Capacity());
    d.Feed(frame.data(), frame.size());
    EXPECT_EQ(CFrameDecoder::kFrame, d.Next(h, p));
}

struct tagVideoCase {
    const char* name;
    uint32_t total;
    uint32_t offset;
    size_t size;
    bool ok;
};

class VideoPieceTest : public ::testing::TestWithParam<tagVideoCase> {};

TEST_P(VideoPieceTest, PieceMustLieInsideItsFrame) {
    const tagVideoCase& c = GetParam();
    std::vector<uint8_t> payload(kVideoHead + c.size);
    uint8_t info[kFrameInfoSize] = {};
    EncodeVideoHead(payload.data(), 1, c.total, c.offset, info);
    tagMedia m;
    EXPECT_EQ(c.ok, DecodeVideo(payload.data(), payload.size(), m));
}

INSTANTIATE_TEST_SUITE_P(Bounds, VideoPieceTest,
                         ::testing::Values(tagVideoCase{"Whole", 100, 0, 100, true},
                                           tagVideoCase{"Tail", 100, 60, 40, true},
                                           tagVideoCase{"PastEnd", 100, 61, 40, false},
                                           tagVideoCase{"OffsetWraps", 100, 0xffffffffu, 2, false},
                                           tagVideoCase{"FrameOver2MiB", 2097153, 0, 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Payloads, StringFieldWithoutNulIsMalformed) {
    std::vector<uint8_t> uid(kUidSize, 'A');
    std::string out;
    EXPECT_FALSE(DecodeUid(uid.data(), uid.size(), out));
    uid[5] = 0;
    EXPECT_TRUE(DecodeUid(uid.data(), uid.size(), out));
    EXPECT_EQ("AAAAA", out);
}

TEST(Payloads, RelayInvitationNamesTheServerToJoinAtOrNone) {
    const tagToken token = RandomArray<kTokenSize>();
    sockaddr_in at{}, got{};
    ASSERT_TRUE(iotc::net::ParseHostPort("127.0.0.3:4567", at));
    tagToken back{};
    const auto named = EncodeRelayInviteAt(token, at);
    ASSERT_TRUE(DecodeRelayInvite(named.data(), named.size(), back, got));
    EXPECT_EQ(token, back);
    EXPECT_EQ("127.0.0.3", iotc::net::AddrText(got));
    EXPECT_EQ(4567, iotc::net::Port(got));
    const auto plain = EncodeRelayInvite(token);
    ASSERT_TRUE(DecodeRelayInvite(plain.data(), plain.size(), back, got));
    EXPECT_EQ(0, got.sin_port) << "no server named: join where the invitation came from";
    // Port 0 and lengths between or beyond the two forms are malformed.
    auto portZero = named;
    portZero[kTokenSize + 4] = portZero[kTokenSize + 5] = 0;
    EXPECT_FALSE(DecodeRelayInvite(portZero.data(), portZero.size(), back, got));
    auto longer = named;
    longer.resize(kTokenSize + 8, 1);
    for (size_t n : {kTokenSize - 1, kTokenSize + 1, kTokenSize + 5, kTokenSize + 7})
        EXPECT_FALSE(DecodeRelayInvite(longer.data(), n, back, got)) << n;
}

std::string Hex(const tagDigest& d) {
    std::string s;
    char b[3];
    for (uint8_t x : d) {
        std::snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

TEST(Digest, MatchesPublishedVectors) {
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(Sha256("abc", 3)));
    const std::string longer = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
              Hex(Sha256(longer.data(), longer.size())));
    const std::string key = "Jefe", msg = "what do ya want for nothing?";
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              Hex(HmacSha256(key.data(), key.size(), msg.data(), msg.size())));
}

}  // namespace

namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// PEM (PKCS#8) of a raw Ed25519 seed, as a key file would hold it.
std::string SeedPem(const std::vector<uint8_t>& seed) {
    std::vector<uint8_t> der = FromHex("302e020100300506032b657004220420");
    der.insert(der.end(), seed.begin(), seed.end());
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(
        size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), int(der.size()))));
    return "-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n";
}

TEST(DeviceKey, SignsAsPublishedEd25519) {
    // First test vector of RFC 8032 (empty message).
    const auto key = CDeviceKey::FromPem(
        SeedPem(FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
    ASSERT_TRUE(key);
    const auto pub = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key->Public().begin()));
    const auto sig = key->Sign("", 0);
    EXPECT_EQ(FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
                      "701cf9b46bd25bf5f0595bbe24655141438e7a100b"),
              std::vector<uint8_t>(sig.begin(), sig.end()));
}

TEST(DeviceKey, KeepsItsIdentityThroughPemAndRefusesWhatItDidNotSign) {
    const auto key = CDeviceKey::Generate();
    const auto again = CDeviceKey::FromPem(key->Pem());
    ASSERT_TRUE(again);
    EXPECT_EQ(key->Public(), again->Public());
    const std::string msg = RelayJoinMessage(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, "UID");
    const tagSignature sig = again->Sign(msg.data(), msg.size());
    EXPECT_TRUE(VerifySignature(key->Public(), msg.data(), msg.size(), sig));
    std::string other = msg;
    other.back() ^= 1;
    EXPECT_FALSE(VerifySignature(key->Public(), other.data(), other.size(), sig));
    EXPECT_FALSE(VerifySignature(CDeviceKey::Generate()->Public(), msg.data(), msg.size(), sig));
    // Signatures of one purpose never pass for another: the labels differ.
    const std::string session = SessionProofMessage(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16,
                                                    reinterpret_cast<const uint8_t*>(""), 0, "UID");
    EXPECT_FALSE(VerifySignature(key->Public(), session.data(), session.size(), sig));
    for (const char* bad :
         {"", "not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})
        EXPECT_FALSE(CDeviceKey::FromPem(bad)) << bad;
}

}  // namespace

namespace {

// One fixed layout: its type, an encoding with every field set, and a decoder
// that reports whether the bytes read and the fields came back.
struct LayoutCase {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> bytes;
    std::function<bool(const uint8_t*, size_t)> decodesBack;
};

template <size_t N>
std::array<uint8_t, N> Filled(uint8_t seed) {
    std::array<uint8_t, N> a{};
    for (size_t i = 0; i < N; ++i) a[i] = uint8_t(seed + i);
    return a;
}

std::vector<LayoutCase> Layouts() {
    std::vector<LayoutCase> cases;
    tagConnect connect{"UID-1", Filled<kChallengeSize>(1)};
    cases.push_back({"connect", kConnect, EncodeConnect(connect), [=](const uint8_t* p, size_t n) {
                         tagConnect m;
                         return DecodeConnect(p, n, m) && m.uid == connect.uid &&
                                m.challenge == connect.challenge;
                     }});
    tagConnectAck ack;
    ack.result = -7, ack.nonce = Filled<kNonceSize>(2), ack.key = Filled<kPublicKeySize>(3),
    ack.proof = Filled<kSignatureSize>(4);
    cases.push_back({"connect ack", kConnectAck, EncodeConnectAck(ack), [=](const uint8_t* p, size_t n) {
                         tagConnectAck m;
                         return DecodeConnectAck(p, n, m) && m.result == -7 && m.nonce == ack.nonce &&
                                m.key == ack.key && m.proof == ack.proof;
                     }});
    tagLogin login{"admin", Filled<kDigestSize>(5)};
    cases.push_back({"login", kLogin, EncodeLogin(login), [=](const uint8_t* p, size_t n) {
                         tagLogin m;
                         return DecodeLogin(p, n, m) && m.user == "admin" && m.proof == login.proof;
                     }});
    tagLoginAck loginAck{-4, 9, Filled<kDigestSize>(8)};
    cases.push_back({"login ack", kLoginAck, EncodeLoginAck(loginAck), [=](const uint8_t* p, size_t n) {
                         tagLoginAck m;
                         return DecodeLoginAck(p, n, m) && m.result == -4 && m.serviceType == 9 &&
                                m.proof == loginAck.proof;
                     }});
    tagRegister reg;
    reg.uid = "UID-2", reg.key = Filled<kPublicKeySize>(6), reg.port = 4321;
    cases.push_back({"register", kRegister, EncodeRegister(reg), [=](const uint8_t* p, size_t n) {
                         tagRegister m;
                         return DecodeRegister(p, n, m) && m.uid == "UID-2" && m.key == reg.key &&
                                m.port == 4321;
                     }});
    tagResolveAck resolved;
    resolved.status = 1, resolved.ip = {203, 0, 113, 7}, resolved.port = 6000,
    resolved.fingerprint = Filled<kDigestSize>(7);
    cases.push_back({"resolve ack", kResolveAck, EncodeResolveAck(resolved), [=](const uint8_t* p, size_t n) {
                         tagResolveAck m;
                         return DecodeResolveAck(p, n, m) && m.status == 1 && m.ip == resolved.ip &&
                                m.port == 6000 && m.fingerprint == resolved.fingerprint;
                     }});
    tagRelayJoin join;
    join.uid = "UID-3", join.token = Filled<kTokenSize>(8), join.proof = Filled<kSignatureSize>(9);
    cases.push_back({"relay join", kRelayJoin, EncodeRelayJoin(join), [=](const uint8_t* p, size_t n) {
                         tagRelayJoin m;
                         return DecodeRelayJoin(p, n, m) && m.uid == "UID-3" && m.token == join.token &&
                                m.proof == join.proof;
                     }});
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(7000);
    at.sin_addr.s_addr = htonl(0xC6336401);
    const tagToken token = Filled<kTokenSize>(10);
    cases.push_back(
        {"relay invite", kRelayInvite, EncodeRelayInviteAt(token, at), [=](const uint8_t* p, size_t n) {
             tagToken t{};
             sockaddr_in a{};
             return DecodeRelayInvite(p, n, t, a) && t == token && a.sin_port == at.sin_port &&
                    a.sin_addr.s_addr == at.sin_addr.s_addr;
         }});
    const tagChallenge challenge = Filled<kChallengeSize>(11);
    cases.push_back(
        {"challenge", kRegisterChallenge, EncodeChallenge(challenge), [=](const uint8_t* p, size_t n) {
             tagChallenge c{};
             return DecodeChallenge(p, n, c) && c == challenge;
         }});
    const tagSignature signature = Filled<kSignatureSize>(12);
    cases.push_back({"proof", kRegisterProof, EncodeSignature(signature), [=](const uint8_t* p, size_t n) {
                         tagSignature s{};
                         return DecodeSignature(p, n, s) && s == signature;
                     }});
    cases.push_back({"uid", kResolve, EncodeUid("UID-4"), [](const uint8_t* p, size_t n) {
                         std::string uid;
                         return DecodeUid(p, n, uid) && uid == "UID-4";
                     }});
    cases.push_back({"word", kRdtAck, EncodeU32(0xA1B2C3D4), [](const uint8_t* p, size_t n) {
                         uint32_t v = 0;
                         return DecodeU32(p, n, v) && v == 0xA1B2C3D4;
                     }});
    tagIceServers servers;
    servers.stunIp = {203, 0, 113, 1}, servers.stunPort = 3478, servers.turnIp = {203, 0, 113, 2},
    servers.turnPort = 3479, servers.turnTransports = 3, servers.turnUser = "1700000000:dev",
    servers.turnPassword = "secret", servers.turnTlsPort = 5349, servers.turnTlsPin[0] = 0xAB,
    servers.turnTlsPin[31] = 0xCD;
    servers.moreTurn = {{{203, 0, 113, 3}, 3478, kTurnUdp}, {{203, 0, 113, 4}, 443, kTurnTcp}};
    cases.push_back({"ice servers (list form)", kIceServers, EncodeIceServers(-4, servers, true),
                     [=](const uint8_t* p, size_t n) {
                         int32_t status = 0;
                         tagIceServers s;
                         return DecodeIceServers(p, n, status, s, true) && status == -4 &&
                                s.stunIp == servers.stunIp && s.stunPort == 3478 &&
                                s.turnIp == servers.turnIp && s.turnPort == 3479 && s.turnTransports == 3 &&
                                s.turnUser == servers.turnUser && s.turnPassword == "secret" &&
                                s.turnTlsPort == 5349 && s.turnTlsPin == servers.turnTlsPin &&
                                s.moreTurn.size() == 2 && s.moreTurn[1].ip == servers.moreTurn[1].ip &&
                                s.moreTurn[1].port == 443 && s.moreTurn[1].transports == kTurnTcp;
                     }});
    for (bool reply : {false, true}) {
        tagLan lan{"UID-5", 77, uint16_t(reply ? 5000 : 0)};
        std::vector<uint8_t> frame = EncodeLan(lan, reply);
        frame.erase(frame.begin(), frame.begin() + long(kHeaderSize));
        cases.push_back({reply ? "lan reply" : "lan lookup", reply ? kLanReply : kLanLookup, frame,
                         [=](const uint8_t* p, size_t n) {
                             tagLan m;
                             return DecodeLan(p, n, reply, m) && m.uid == "UID-5" && m.nonce == 77 &&
                                    m.port == lan.port;
                         }});
    }
    return cases;
}

}  // namespace

// Each layout's length is written once: what an encoder makes is exactly the
// largest payload the frame decoder lets through for its type, it decodes back
// field for field, and one byte short or one byte more is refused.
TEST(PayloadLayouts, EncodeToTheirBoundDecodeBackAndRefuseAnyOtherLength) {
    for (const LayoutCase& c : Layouts()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes.size(), MaxPayload(c.type));
        EXPECT_TRUE(c.decodesBack(c.bytes.data(), c.bytes.size()));
        EXPECT_FALSE(c.decodesBack(c.bytes.data(), c.bytes.size() - 1));
        std::vector<uint8_t> longer = c.bytes;
        longer.push_back(0);
        EXPECT_FALSE(c.decodesBack(longer.data(), longer.size()));
    }
}

// A peer that never asked for the list form gets and reads the first TURN
// server only, in the layout it has always had; the list form says how many
// further servers it holds, never more than it has room for.
TEST(PayloadLayouts, IceServersPlainFormHasNoFurtherTurnAndListFormIsBounded) {
    tagIceServers servers;
    servers.turnPort = 3478;
    servers.turnUser = "u";
    servers.moreTurn = {{{203, 0, 113, 3}, 3478, kTurnUdp | kTurnTcp | kTurnTls}};
    const auto plain = EncodeIceServers(0, servers);
    EXPECT_EQ(kWordSize + kIceServersSize, plain.size());
    int32_t status = 1;
    tagIceServers back;
    ASSERT_TRUE(DecodeIceServers(plain.data(), plain.size(), status, back));
    EXPECT_TRUE(back.moreTurn.empty());
    EXPECT_FALSE(DecodeIceServers(plain.data(), plain.size(), status, back, true)) << "not in list form";

    auto list = EncodeIceServers(0, servers, true);
    ASSERT_TRUE(DecodeIceServers(list.data(), list.size(), status, back, true));
    ASSERT_EQ(1u, back.moreTurn.size());
    EXPECT_EQ(kTurnUdp | kTurnTcp, back.moreTurn[0].transports) << "TLS is the first server's only";
    list[kWordSize + kIceServersSize] = uint8_t(kMaxMoreTurn + 1);
    EXPECT_FALSE(DecodeIceServers(list.data(), list.size(), status, back, true)) << "count beyond the room";

    tagIceInvite invite;
    invite.servers = servers;
    invite.sdp = "a=ice-ufrag:x\n";
    const auto bytes = EncodeIceInvite(invite, true);
    tagIceInvite got;
    ASSERT_TRUE(DecodeIceInvite(bytes.data(), bytes.size(), got, true));
    EXPECT_EQ(1u, got.servers.moreTurn.size());
    EXPECT_EQ(invite.sdp, got.sdp);
}

TEST(PayloadLayouts, SignallingCarriesItsTextAfterTheFixedFields) {
    tagIceInvite invite;
    invite.id = 42;
    invite.servers.turnUser = "u";
    invite.sdp = "a=ice-ufrag:x\na=candidate:1 1 UDP 1 203.0.113.5 5000 typ host\n";
    const auto bytes = EncodeIceInvite(invite);
    EXPECT_EQ(bytes.size(), kWordSize + kIceServersSize + invite.sdp.size());
    tagIceInvite back;
    ASSERT_TRUE(DecodeIceInvite(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.id, 42u);
    EXPECT_EQ(back.servers.turnUser, "u");
    EXPECT_EQ(back.sdp, invite.sdp);
    EXPECT_FALSE(DecodeIceInvite(bytes.data(), kWordSize + kIceServersSize - 1, back)) << "fixed part cut";

    const auto answer = EncodeWordSdp(7, invite.sdp);
    uint32_t word = 0;
    std::string sdp;
    ASSERT_TRUE(DecodeWordSdp(answer.data(), answer.size(), word, sdp));
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(sdp, invite.sdp);
    std::string tooLong(kMaxIceSdp + 1, 'a');
    const auto big = EncodeWordSdp(7, tooLong);
    EXPECT_FALSE(DecodeWordSdp(big.data(), big.size(), word, sdp));
}
