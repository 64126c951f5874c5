// First contact on the LAN: anyone can answer a lookup, so a key that
// answers is trusted only when something ties it to the UID -- the
// application's pin, or a rendezvous server that knows the UID. Without
// either, nothing goes to what answered (no connection, no login proof to
// guess the password from, no ticket) unless the application allows trust
// on first use on its LAN.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// A hostile LAN peer: answers the lookup for uid with a key of its own and
// says "ok" to any login (it cannot prove the password); counts the session
// connections it got.
class CLanLiar {
public:
    CLanLiar(const std::string& uid, uint16_t lanPort)
        : m_fake(uid, lanPort, [this](int fd, wire::CFrameDecoder& d) {
              ++m_sessions;
              SayYes(fd, d);
              m_fake.Hold(fd);
          }) {}
    int Sessions() const { return m_sessions.load(); }

private:
    // Proves its own key for the connect (a ticket shown before it is passed
    // over) and says "ok" to the login without a proof.
    static void SayYes(int fd, wire::CFrameDecoder& d) {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagConnect connect;
        do {
            if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk) return;
        } while (h.type == wire::kAdmit);
        if (h.type != wire::kConnect || !wire::DecodeConnect(p, h.length, connect)) return;
        CFakeDevice::Send(fd, wire::kConnectAck, 0, wire::EncodeConnectAck(CFakeDevice::ProvenAck(connect)));
        if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            h.type != wire::kLogin)
            return;
        CFakeDevice::Send(fd, wire::kLoginAck, h.channel, wire::EncodeLoginAck({}));
    }

    std::atomic<int> m_sessions{0};
    CFakeDevice m_fake;
};

struct tagUnknownCase {
    const char* name;
    bool withServer;  // a rendezvous server that does not know the UID answers too
};

class LanTrustUnknown : public ::testing::TestWithParam<tagUnknownCase> {};

TEST_P(LanTrustUnknown, LookupAnswerForAUidNoServerKnowsGetsNoConnectionAndNoLogin) {
    const uint16_t lanPort = FreeUdpPort();
    std::unique_ptr<CServer> server;
    if (GetParam().withServer) server = std::make_unique<CServer>();
    CLanLiar liar("NOBODYS-UID", lanPort);
    tagClientSetup setup;
    if (server) setup.servers = {server->Address()};
    setup.lanPort = lanPort;
    CClient client(setup);
    EXPECT_EQ(IOTC_ER_DEVICE_NOT_TRUSTED, CClient::ConnectUnpinned("NOBODYS-UID"));
    EXPECT_EQ(0, liar.Sessions()) << "nothing reached the peer that answered the lookup";
}

INSTANTIATE_TEST_SUITE_P(Cases, LanTrustUnknown,
                         ::testing::Values(tagUnknownCase{"LanOnly", false},
                                           tagUnknownCase{"ServerDoesNotKnowTheUid", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real device met on the LAN: how the client came to trust it.
struct tagTrustCase {
    const char* name;
    bool pinned;       // the application's pin of the device's key
    bool lanFirstUse;  // the application allows trust on first use on its LAN
    int expect;        // connect result: 0 = a session (and a login)
};

class LanTrustReal : public ::testing::TestWithParam<tagTrustCase> {};

TEST_P(LanTrustReal, DeviceOnlyOnTheLanIsReachedWithAPinOrByChoiceOnly) {
    const tagTrustCase& c = GetParam();
    const uint16_t lanPort = FreeUdpPort();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("LANONLY-UID", lanPort), &rec);
    ASSERT_EQ(0, device.Start());
    tagClientSetup setup;
    setup.lanPort = lanPort;
    setup.lanFirstUse = c.lanFirstUse;
    CClient client(setup);
    const int sid = c.pinned ? CClient::Connect("LANONLY-UID") : CClient::ConnectUnpinned("LANONLY-UID");
    if (c.expect != 0) {
        EXPECT_EQ(c.expect, sid);
        EXPECT_EQ(0u, rec.Logins());
        return;
    }
    ASSERT_GE(sid, 0);
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    EXPECT_EQ(2, info.Mode) << "LAN";
    EXPECT_GE(CClient::Login(sid), 0);
    EXPECT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
    IOTC_Session_Close(sid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LanTrustReal,
    ::testing::Values(tagTrustCase{"Pinned", true, false, 0}, tagTrustCase{"FirstUseAllowed", false, true, 0},
                      tagTrustCase{"NeitherIsRefused", false, false, IOTC_ER_DEVICE_NOT_TRUSTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanTrust, ServerThatKnowsTheUidVouchesForItsKeyWhileTheDeviceIsAwayFromIt) {
    CServer server;
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("AWAY-UID", lanPort, {server.Address()});
    {
        iotc::CIotcDevice registered(cfg, nullptr);
        ASSERT_EQ(0, registered.Start());
        ASSERT_TRUE(WaitFor([&] { return registered.RegisteredServers() == 1; }));
    }
    // The same camera with its uplink down: on the LAN only, offline at the server.
    cfg.servers.clear();
    auto device = std::make_unique<iotc::CIotcDevice>(cfg, nullptr);
    ASSERT_EQ(0, device->Start());
    tagClientSetup setup;
    setup.servers = {server.Address()};
    setup.lanPort = lanPort;
    {
        CClient client(setup);
        const int sid = CClient::ConnectUnpinned("AWAY-UID");
        ASSERT_GE(sid, 0);
        EXPECT_GE(CClient::Login(sid), 0);
        IOTC_Session_Close(sid);
    }
    // Another key answering the lookup for that UID is not the camera the server knows.
    device.reset();
    CLanLiar liar("AWAY-UID", lanPort);
    CClient client(setup);
    EXPECT_EQ(IOTC_ER_DEVICE_KEY_MISMATCH, CClient::ConnectUnpinned("AWAY-UID"));
    EXPECT_EQ(1, liar.Sessions()) << "it was asked, and refused for its key";
}

TEST(LanTrust, FirstUseShowsNoTicketToTheKeyThatAnswers) {
    const uint16_t lanPort = FreeUdpPort();
    {
        // A login to the real camera leaves a ticket in the client's store.
        iotc::CIotcDevice device(DeviceConfig("TICKET-LAN-UID", lanPort), nullptr);
        ASSERT_EQ(0, device.Start());
        CClient client({{}, lanPort});
        const int sid = CClient::Connect("TICKET-LAN-UID");
        ASSERT_GE(sid, 0);
        ASSERT_GE(CClient::Login(sid), 0);
        IOTC_Session_Close(sid);
    }
    std::mutex lock;
    std::vector<uint8_t> firstTypes;
    CFakeDevice* self = nullptr;
    CFakeDevice other("TICKET-LAN-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        const bool got = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk;
        std::lock_guard<std::mutex> g(lock);
        firstTypes.push_back(got ? h.type : 0);
        self->Hold(fd);
    });
    self = &other;
    tagClientSetup setup;
    setup.lanPort = lanPort;
    setup.lanFirstUse = true;
    CClient client(setup);
    std::thread connect([] { CClient::ConnectUnpinned("TICKET-LAN-UID"); });
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(lock);
        return !firstTypes.empty();
    }));
    IOTC_Connect_Stop();
    connect.join();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(firstTypes.empty());
    EXPECT_EQ(wire::kConnect, firstTypes.front()) << "the connect request came first, no ticket before it";
}

}  // namespace
