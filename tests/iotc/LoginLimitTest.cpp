// Wrong passwords against the device: an address that keeps failing waits
// longer and longer before its next password is even looked at, other
// addresses are not held up, and a session that floods logins is closed.
// Strangers who hold connections without logging in never keep a real user
// out, and never push out one who logged in.
#include <cstdio>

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
        const wire::tagLogin login{"admin", wire::LoginProof(password, ack.nonce.data(), ack.nonce.size(),
                                                             dial->tunnel->Binding(), "admin")};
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
    // The device closes the session with the rest of the flood unread, so the
    // kernel resets the connection, and a reset that arrives before this client
    // read the refusals discards them (seen under load): at most the limit.
    EXPECT_LE(answers, 10) << "answered until the session was closed";
    EXPECT_EQ(0u, rec.Logins());
}

// Strangers as a camera meets them: each case opens its connections, lets
// them grow older than the device's grace time, and then a real client must
// get in at its first attempt.
struct tagStrangers {
    const char* name;
    int count;
    const char* firstAddress;  // 127.0.0.N, counted up per connection; null = all from the client's own
    enum { kSilentTcp, kTlsOnly, kConnected } stage;
};
const std::vector<tagStrangers> kStrangers = {
    {"ConnectedFromManyAddresses", 8, "127.0.0.10", tagStrangers::kConnected},
    {"ConnectedFromTheClientsOwnAddress", 8, nullptr, tagStrangers::kConnected},
    {"SilentTcpFromManyAddresses", 24, "127.0.0.30", tagStrangers::kSilentTcp},
    {"TlsWithoutConnectFromManyAddresses", 24, "127.0.0.60", tagStrangers::kTlsOnly},
};

TEST(Strangers, ConnectionsThatNeverLogInDoNotKeepARealClientOut) {
    for (const auto& c : kStrangers) {
        SCOPED_TRACE(c.name);
        const uint16_t lanPort = FreeUdpPort();
        iotc::CIotcDevice device(DeviceConfig("LIMIT-UID", lanPort), nullptr);  // 4 clients at once
        ASSERT_EQ(0, device.Start());
        std::vector<std::unique_ptr<tagRawClient>> connected;
        std::vector<std::unique_ptr<tagTlsDial>> dials;
        std::vector<int> fds;
        for (int i = 0; i < c.count; ++i) {
            const std::string from =
                c.firstAddress
                    ? "127.0.0." + std::to_string(std::stoi(std::string(c.firstAddress).substr(8)) + i)
                    : "127.0.0.1";
            if (c.stage == tagStrangers::kConnected) {
                connected.push_back(std::make_unique<tagRawClient>(device.SessionPort(), from.c_str()));
            } else if (c.stage == tagStrangers::kTlsOnly) {
                dials.push_back(DialTls(device.SessionPort(), 0, from.c_str()));
            } else {
                sockaddr_in to{}, local{};
                iotc::net::ParseHost("127.0.0.1", device.SessionPort(), to);
                iotc::net::ParseHost(from, 0, local);
                iotc::net::EIo io;
                fds.push_back(iotc::net::ConnectTcp(to, &local, iotc::net::After(5000), -1, io));
            }
        }
        // Older than the grace a newcomer's stranger has; younger than every deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        CClient client({{}, lanPort});
        const auto start = std::chrono::steady_clock::now();
        const int sid = CClient::Connect("LIMIT-UID");
        ASSERT_GE(sid, 0);
        EXPECT_GE(CClient::Login(sid), 0);
        // Shown, not asserted (wall time): the figure the bound is about.
        std::printf("%s: connect and login in %lld ms\n", c.name,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
        IOTC_Session_Close(sid);
        for (int fd : fds) iotc::net::CloseFd(fd);
    }
}

TEST(Strangers, AUserWhoLoggedInIsNeverPushedOutAndAStrangerMeetsTheLoginDeadline) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("LIMIT-UID", lanPort);
    cfg.maxClients = 1;
    cfg.loginDeadlineMs = 2000;
    cfg.aliveTimeoutMs = 60000;  // only the login deadline can end a silent stranger here
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("LIMIT-UID");
    ASSERT_GE(sid, 0);
    ASSERT_GE(CClient::Login(sid), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the strangers' grace
    for (int i = 0; i < 6; ++i) {
        tagRawClient stranger(device.SessionPort(), ("127.0.0." + std::to_string(100 + i)).c_str());
        EXPECT_FALSE(stranger.connected) << "stranger " << i << " got the user's place";
    }
    EXPECT_EQ(IOTC_ER_NoERROR, IOTC_Session_Check(sid, nullptr));
    IOTC_Session_Close(sid);

    // With the place free, a stranger connects, but is dropped when it does not log in.
    ASSERT_TRUE(WaitFor([&] { return device.Clients().empty(); }));
    tagRawClient stranger(device.SessionPort(), "127.0.0.120");
    ASSERT_TRUE(stranger.connected);
    iotc::net::EIo io = iotc::net::kTimeout;
    EXPECT_TRUE(WaitFor([&] {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        io = iotc::net::RecvFrame(stranger.dial->fd, stranger.d, h, p, iotc::net::After(100), -1);
        return io != iotc::net::kOk && io != iotc::net::kTimeout;
    })) << "the device ends the session";
    EXPECT_TRUE(WaitFor([&] { return device.Clients().empty(); }));
}

}  // namespace
