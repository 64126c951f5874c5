// The camera proves the login: a device that says "ok" to a password it
// cannot check (an impostor on the LAN, a fake at an address the client was
// pointed to) gets no login, and the client says why. Only an answer made
// with the password over this session's binding counts.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

struct tagFakeCase {
    const char* name;
    CFakeDevice::Script script;
    int expect;  // avClientStart2's result: 1 = an AV index (a login)
};

void PrintTo(const tagFakeCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginProof : public ::testing::TestWithParam<tagFakeCase> {};

TEST_P(LoginProof, OnlyADeviceThatKnowsThePasswordGetsTheLogin) {
    const tagFakeCase& c = GetParam();
    const uint16_t lanPort = FreeUdpPort();
    CFakeDevice* self = nullptr;
    CFakeDevice fake("PROOF-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        c.script(fd, d);
        self->Hold(fd);
    });
    self = &fake;
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("PROOF-UID");
    ASSERT_GE(sid, 0) << "a client pinned to the fake's key reaches it";
    const int av = CClient::Login(sid);
    if (c.expect == 1)
        EXPECT_GE(av, 0);
    else
        EXPECT_EQ(c.expect, av);
    if (av >= 0) avClientStop(av);
    IOTC_Session_Close(sid);
}

// Says yes with the client's own proof where its answer's proof belongs.
void EchoesTheClientsProof(int fd, wire::CFrameDecoder& d) {
    wire::tagConnect connect;
    if (!CFakeDevice::ReadConnect(fd, d, &connect)) return;
    CFakeDevice::Send(fd, wire::kConnectAck, 0, wire::EncodeConnectAck(CFakeDevice::ProvenAck(connect)));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagLogin login;
    if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
        !wire::DecodeLogin(p, h.length, login))
        return;
    wire::tagLoginAck yes;
    yes.proof = login.proof;
    CFakeDevice::Send(fd, wire::kLoginAck, h.channel, wire::EncodeLoginAck(yes));
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, LoginProof,
    ::testing::Values(
        tagFakeCase{"says_ok_without_a_proof",
                    [](int fd, wire::CFrameDecoder& d) { CFakeDevice::Accept(fd, d, "secret", true); },
                    AV_ER_LOGIN_UNPROVEN},
        tagFakeCase{"proves_another_password",
                    [](int fd, wire::CFrameDecoder& d) { CFakeDevice::Accept(fd, d, "not-the-password"); },
                    AV_ER_LOGIN_UNPROVEN},
        tagFakeCase{"echoes_the_clients_proof", EchoesTheClientsProof, AV_ER_LOGIN_UNPROVEN},
        tagFakeCase{"knows_the_password", [](int fd, wire::CFrameDecoder& d) { CFakeDevice::Accept(fd, d); },
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// The real device's answer carries its proof, and the proof fits only the
// session it was made in: the same answer moved to another session fails.
TEST(LoginProofWire, RealDeviceAnswersWithAProofOfThisSession) {
    iotc::CIotcDevice device(DeviceConfig("PROOF-REAL", 0), nullptr);
    ASSERT_EQ(0, device.Start());
    auto dial = DialTls(device.SessionPort());
    ASSERT_TRUE(dial);
    wire::CFrameDecoder d;
    CFakeDevice::Send(dial->fd, wire::kConnect, 0,
                      wire::EncodeConnect({"PROOF-REAL", wire::RandomArray<wire::kChallengeSize>()}));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagConnectAck ack;
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1));
    ASSERT_TRUE(wire::DecodeConnectAck(p, h.length, ack));
    const auto binding = dial->tunnel->Binding();
    CFakeDevice::Send(dial->fd, wire::kLogin, 0,
                      wire::EncodeLogin({"admin", wire::LoginProof("secret", ack.nonce.data(),
                                                                   ack.nonce.size(), binding, "admin")}));
    wire::tagLoginAck yes;
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1));
    ASSERT_TRUE(wire::DecodeLoginAck(p, h.length, yes));
    EXPECT_EQ(0, yes.result);
    EXPECT_TRUE(wire::DigestEqual(
        yes.proof, wire::LoginReplyProof("secret", ack.nonce.data(), ack.nonce.size(), binding, "admin")));
    wire::tagDigest otherBinding = binding;
    otherBinding[0] ^= 1;
    EXPECT_FALSE(wire::DigestEqual(
        yes.proof,
        wire::LoginReplyProof("secret", ack.nonce.data(), ack.nonce.size(), otherBinding, "admin")));
}

}  // namespace
