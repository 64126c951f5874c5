// Wrong passwords against the device: an address that keeps failing waits
// longer and longer before its next password is even looked at, other
// addresses are not held up, and a session that floods logins is closed.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// A client's session opened by hand from a chosen local address.
struct tagRawClient {
    tagRawClient(uint16_t port, const char* from) : dial(DialTls(port, 0, from)) {
        if (!dial) return;
        CFakeDevice::Send(dial->fd, wire::kConnect, 0,
                          wire::EncodeConnect({"LIMIT-UID", wire::RandomArray<wire::kChallengeSize>()}));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        connected = iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
                    wire::DecodeConnectAck(p, h.length, ack) && ack.result == 0;
    }
    void SendLogin(const std::string& password) {
        const wire::tagLogin login{
            "admin", wire::LoginProof(password, ack.nonce.data(), ack.nonce.size(), dial->tunnel->Binding(), "admin")};
        CFakeDevice::Send(dial->fd, wire::kLogin, 0, wire::EncodeLogin(login));
    }
    // The device's answer to the next login; 1 when the session ended instead.
    int32_t Answer() {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagLoginAck a;
        if (iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            !wire::DecodeLoginAck(p, h.length, a))
            return 1;
        return a.result;
    }
    int32_t Login(const std::string& password) {
        SendLogin(password);
        return Answer();
    }
    std::unique_ptr<tagTlsDial> dial;
    wire::CFrameDecoder d;
    wire::tagConnectAck ack;
    bool connected = false;
};

TEST(LoginLimit, AnAddressThatKeepsFailingWaitsAndOthersDoNot) {
    auto cfg = DeviceConfig("LIMIT-UID", 0);
    cfg.loginFailuresPerMinute = 5;
    cfg.loginBackoffMs = 600000;  // longer than the test: the wait never ends here
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());

    tagRawClient guesser(device.SessionPort(), "127.0.0.1");
    ASSERT_TRUE(guesser.connected);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(AV_ER_LOGIN_REFUSED, guesser.Login("guess-" + std::to_string(i)));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, guesser.Login("secret")) << "the right password is not even looked at";
    tagRawClient again(device.SessionPort(), "127.0.0.1");
    ASSERT_TRUE(again.connected);
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, again.Login("secret")) << "a new session from the same address waits too";

    tagRawClient neighbour(device.SessionPort(), "127.0.0.2");
    ASSERT_TRUE(neighbour.connected);
    EXPECT_EQ(0, neighbour.Login("secret")) << "another address is not held up";
    EXPECT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
}

TEST(LoginLimit, TheRightPasswordIsTakenOnceTheWaitIsOver) {
    auto cfg = DeviceConfig("LIMIT-UID", 0);
    cfg.loginFailuresPerMinute = 3;
    cfg.loginBackoffMs = 300;
    cfg.maxClients = 64;  // room for the retries' sessions while the device ends the earlier ones
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    tagRawClient client(device.SessionPort(), "127.0.0.1");
    ASSERT_TRUE(client.connected);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AV_ER_LOGIN_REFUSED, client.Login("typo"));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, client.Login("secret"));
    // Retrying while waiting (a new session each time, as a client reconnects)
    // neither gets in early nor makes the wait longer.
    EXPECT_TRUE(WaitFor([&] {
        tagRawClient retry(device.SessionPort(), "127.0.0.1");
        return retry.connected && retry.Login("secret") == 0;
    }));
    EXPECT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
}

TEST(LoginLimit, ASessionFloodingLoginsIsClosed) {
    auto cfg = DeviceConfig("LIMIT-UID", 0);
    cfg.loginFailuresPerSession = 10;
    cfg.loginBackoffMs = 600000;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    tagRawClient flood(device.SessionPort(), "127.0.0.1");
    ASSERT_TRUE(flood.connected);
    for (int i = 0; i < 200; ++i) flood.SendLogin("guess-" + std::to_string(i));
    flood.SendLogin("secret");
    int answers = 0;
    while (flood.Answer() == AV_ER_LOGIN_REFUSED) ++answers;
    EXPECT_EQ(10, answers) << "answered until the session was closed";
    EXPECT_EQ(0u, rec.Logins());
}

}  // namespace
