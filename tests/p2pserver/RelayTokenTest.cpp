// Relay invitations against a stranger on the server: a token is random,
// works once, only for the camera it was made for and only while the
// registration it went to lives. The camera here is hand-made so the test
// sees the tokens a real camera would receive.
#include <sys/socket.h>

#include <set>

#include "../iotc/IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// One framed connection to the server.
struct tagPeer {
    explicit tagPeer(const CServer& server) : fd(Dial(server)) {}
    ~tagPeer() { iotc::net::CloseFd(fd); }
    bool Recv(uint8_t type, std::vector<uint8_t>& payload, int ms = 5000) {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        if (RecvBesideBeats(fd, decoder, h, p, ms) != iotc::net::kOk || h.type != type) return false;
        payload.assign(p, p + h.length);
        return true;
    }
    // True when the server ends the connection without sending anything first.
    bool ClosedByServer() {
        char b;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, 0) == 0;
    }
    int fd;
    wire::CFrameDecoder decoder{4096};
};

struct tagRegistration : tagPeer {
    tagRegistration(const CServer& server, const std::string& uid, const std::string& pem = "")
        : tagPeer(server), key(pem.empty() ? wire::CDeviceKey::Generate() : wire::CDeviceKey::FromPem(pem)) {
        registered = RegisterByHand(fd, decoder, uid, *key, 1) == 0;
    }
    wire::tagToken Invite() {
        std::vector<uint8_t> payload;
        wire::tagToken token{};
        EXPECT_TRUE(Recv(wire::kRelayInvite, payload));
        EXPECT_TRUE(wire::DecodeRelayInvite(payload.data(), payload.size(), token));
        return token;
    }
    std::unique_ptr<wire::CDeviceKey> key;
    bool registered = false;
};

struct tagRelayClient : tagPeer {
    tagRelayClient(const CServer& server, const std::string& uid) : tagPeer(server) {
        CFakeDevice::Send(fd, wire::kRelayReq, 0, wire::EncodeUid(uid));
    }
    // Result of the relay as the server reports it; 1 when nothing came.
    int32_t Ready(int ms = 5000) {
        std::vector<uint8_t> payload;
        int32_t result = 1;
        if (Recv(wire::kRelayReady, payload, ms)) wire::DecodeI32(payload.data(), payload.size(), result);
        return result;
    }
};

// A join as a device sends it: token and UID signed with key.
std::vector<uint8_t> JoinBytes(const std::string& uid, const wire::tagToken& token,
                               const wire::CDeviceKey& key) {
    const std::string m = wire::RelayJoinMessage(token.data(), token.size(), uid);
    return wire::EncodeRelayJoin({uid, token, key.Sign(m.data(), m.size())});
}
void Join(int fd, const std::vector<uint8_t>& join) {
    CFakeDevice::Send(fd, wire::kRelayJoin, 0, join);
}

TEST(RelayToken, TokensDoNotRepeatOrCountUp) {
    CServer server;
    tagRegistration camera(server, "TOKEN-UID");
    ASSERT_TRUE(camera.registered);
    std::set<wire::tagToken> seen;
    for (int i = 0; i < 64; ++i) {
        tagRelayClient client(server, "TOKEN-UID");
        const wire::tagToken token = camera.Invite();
        EXPECT_TRUE(seen.insert(token).second) << "token repeated after " << i;
    }
    // Neighbouring tokens share no 8-byte half, as counters or a shared prefix would.
    std::set<uint64_t> halves;
    for (const auto& t : seen) {
        halves.insert(wire::GetU64(t.data()));
        halves.insert(wire::GetU64(t.data() + 8));
    }
    EXPECT_EQ(2 * seen.size(), halves.size());
}

// A stranger's join, made from what it could know: the camera's whole join
// message of an earlier relay (seen on the wire), the token the victim waits
// with (seen on the wire too), and a camera of its own registered with its
// own key.
struct tagStranger {
    std::vector<uint8_t> earlierJoin;
    wire::tagToken earlier{};
    wire::tagToken pending{};
    const wire::CDeviceKey* ownKey = nullptr;
};
struct tagForgedJoin {
    const char* name;
    std::function<std::vector<uint8_t>(const tagStranger&)> make;
};

wire::tagToken Next(wire::tagToken t) {
    wire::PutU64(t.data(), wire::GetU64(t.data()) + 1);
    return t;
}

class RelayJoinTest : public ::testing::TestWithParam<tagForgedJoin> {};

TEST_P(RelayJoinTest, StrangerIsRefusedAndTheCameraStillGetsItsClient) {
    CServer server;
    tagRegistration camera(server, "VICTIM-UID");
    tagRegistration own(server, "OWN-UID");
    ASSERT_TRUE(camera.registered && own.registered);

    tagStranger stranger;
    stranger.ownKey = own.key.get();
    tagRelayClient earlier(server, "VICTIM-UID");
    stranger.earlier = camera.Invite();
    stranger.earlierJoin = JoinBytes("VICTIM-UID", stranger.earlier, *camera.key);
    tagPeer cameraEnd(server);
    Join(cameraEnd.fd, stranger.earlierJoin);
    ASSERT_EQ(0, earlier.Ready());

    tagRelayClient victim(server, "VICTIM-UID");
    stranger.pending = camera.Invite();
    tagPeer forged(server);
    Join(forged.fd, GetParam().make(stranger));
    EXPECT_TRUE(forged.ClosedByServer());
    EXPECT_EQ(1, victim.Ready(200)) << "the victim was handed to the stranger";

    tagPeer genuine(server);
    Join(genuine.fd, JoinBytes("VICTIM-UID", stranger.pending, *camera.key));
    ASSERT_EQ(0, victim.Ready());
    const std::string hello = "from the camera";
    CFakeDevice::SendRaw(genuine.fd, {hello.begin(), hello.end()});
    const std::vector<uint8_t> rest = victim.decoder.TakeRest();
    std::string got(rest.begin(), rest.end());
    EXPECT_TRUE(WaitFor([&] {
        char b[64];
        const ssize_t n = ::recv(victim.fd, b, sizeof(b), MSG_DONTWAIT);
        if (n > 0) got.append(b, size_t(n));
        return got.size() >= hello.size();
    }));
    EXPECT_EQ(hello, got);
}

INSTANTIATE_TEST_SUITE_P(
    Forged, RelayJoinTest,
    ::testing::Values(
        tagForgedJoin{"ReplayedEarlierJoin", [](const tagStranger& s) { return s.earlierJoin; }},
        tagForgedJoin{
            "NextInSequence",
            [](const tagStranger& s) { return JoinBytes("VICTIM-UID", Next(s.earlier), *s.ownKey); }},
        tagForgedJoin{"StolenPendingToken",
                      [](const tagStranger& s) { return JoinBytes("VICTIM-UID", s.pending, *s.ownKey); }},
        tagForgedJoin{"StolenTokenUnsigned",
                      [](const tagStranger& s) {
                          return wire::EncodeRelayJoin({"VICTIM-UID", s.pending, {}});
                      }},
        tagForgedJoin{"StolenTokenForOwnCamera",
                      [](const tagStranger& s) { return JoinBytes("OWN-UID", s.pending, *s.ownKey); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayToken, InvitationDiesWithTheRegistrationItWentTo) {
    CServer server;
    auto camera = std::make_unique<tagRegistration>(server, "GONE-UID");
    ASSERT_TRUE(camera->registered);
    tagRelayClient client(server, "GONE-UID");
    const wire::tagToken token = camera->Invite();
    const std::string pem = camera->key->Pem();
    camera.reset();
    // The waiting client hears at once instead of waiting out its handshake.
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, client.Ready());

    tagRegistration again(server, "GONE-UID", pem);
    ASSERT_TRUE(again.registered);
    tagPeer late(server);
    Join(late.fd, JoinBytes("GONE-UID", token, *again.key));
    EXPECT_TRUE(late.ClosedByServer());
}

}  // namespace
