// The rendezvous server against strangers: one address cannot claim the UID
// table or keep the server answering it alone, and UIDs of cameras gone for
// longer than their lifetime make room for new ones.
#include "../iotc/IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// Registers uid from a connection of its own (a registration owns its
// connection); the fd stays open while the registration stands.
struct tagRegistration {
    tagRegistration(const CServer& server, const std::string& uid, const char* from)
        : fd(Dial(server, from)) {
        wire::CFrameDecoder d;
        result = fd < 0 ? 1 : RegisterByHand(fd, d, uid, CFakeDevice::Key(), 4000);
    }
    ~tagRegistration() { iotc::net::CloseFd(fd); }
    int fd;
    int32_t result;
};

TEST(Limits, OneAddressClaimsOnlyAFewNewUidsAndOthersStillRegister) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) { c.newUidBurst = 20; });
    std::vector<std::unique_ptr<tagRegistration>> taken;
    int accepted = 0, limited = 0;
    for (int i = 0; i < 200; ++i) {
        auto r = std::make_unique<tagRegistration>(server, "GRAB-" + std::to_string(i), "127.0.0.1");
        accepted += r->result == 0;
        limited += r->result == wire::kRegisterLimited;
        if (r->result == 0) taken.push_back(std::move(r));
    }
    EXPECT_EQ(20, accepted);
    EXPECT_EQ(180, limited);
    tagRegistration neighbour(server, "NEIGHBOUR", "127.0.0.2");
    EXPECT_EQ(0, neighbour.result);
    // A UID the address already holds is no new claim: its camera re-registers.
    taken.front().reset();
    EXPECT_TRUE(WaitFor([&] { return tagRegistration(server, "GRAB-0", "127.0.0.1").result == 0; }));
}

TEST(Limits, UidsOfflinePastTheirLifetimeMakeRoom) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) {
        c.maxDevices = 3;
        c.forgetOfflineMs = 300;
    });
    {
        tagRegistration a(server, "OLD-A", "127.0.0.11"), b(server, "OLD-B", "127.0.0.12"),
            c(server, "OLD-C", "127.0.0.13");
        ASSERT_EQ(0, a.result + b.result + c.result);
        EXPECT_EQ(wire::kRegisterFull, tagRegistration(server, "NEW-D", "127.0.0.14").result);
    }
    EXPECT_TRUE(WaitFor([&] { return tagRegistration(server, "NEW-D", "127.0.0.14").result == 0; }));
}

TEST(Limits, LookupsOfOneAddressAreBoundedAndOthersAreStillAnswered) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) {
        c.lookupsPerSecond = 1;
        c.lookupBurst = 50;
    });
    const int fd = Dial(server, "127.0.0.1");
    std::vector<uint8_t> batch;
    const auto ask = wire::EncodeUid("ANY-UID");
    for (int i = 0; i < 500; ++i) wire::AppendFrame(batch, wire::kResolve, 0, ask.data(), ask.size());
    iotc::net::SendAll(fd, batch.data(), batch.size(), iotc::net::After(5000), -1);
    wire::CFrameDecoder d;
    int answered = 0, limited = 0;
    for (int i = 0; i < 500; ++i) {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagResolveAck ack{};
        ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1));
        ASSERT_TRUE(wire::DecodeResolveAck(p, h.length, ack));
        answered += ack.status == IOTC_ER_UNKNOWN_UID;
        limited += ack.status == wire::kLookupLimited;
    }
    ::close(fd);
    EXPECT_GE(answered, 50);
    EXPECT_LE(answered, 60);  // the burst, and what a second of refill adds
    EXPECT_EQ(500, answered + limited);

    const int other = Dial(server, "127.0.0.2");
    CFakeDevice::Send(other, wire::kResolve, 0, ask);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagResolveAck ack{};
    wire::CFrameDecoder otherDecoder;
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(other, otherDecoder, h, p, iotc::net::After(5000), -1));
    ASSERT_TRUE(wire::DecodeResolveAck(p, h.length, ack));
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, ack.status);
    ::close(other);
}

}  // namespace
