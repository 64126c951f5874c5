// Frames of a type this end does not know, on both sides of a session: a
// newer peer's few are skipped, a flood of them ends the session.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// The cases: a flood keeps the connection busy, and the alive time-out is set
// far beyond the test, so only the bound on unknown frames can end it.
struct tagUnknownFrames {
    const char* name;
    int count;
    size_t size;
    bool ends;
};
const std::vector<tagUnknownFrames> kUnknownFrames = {
    {"NewerPeersFewMessages", 8, 1000, false},
    {"FloodOfLargeFrames", 1024, wire::kMaxPayload, true},
    {"FloodOfEmptyFrames", 200000, 0, true},
};
constexpr uint8_t kUnknownType = 0x7E;

// Sends the case's frames; stops early once the peer is gone.
void SendUnknown(int fd, const tagUnknownFrames& c) {
    const std::vector<uint8_t> junk(c.size, 0x77);
    std::vector<uint8_t> batch;
    for (int i = 0; i < c.count; ++i) {
        wire::AppendFrame(batch, kUnknownType, 0, junk.data(), junk.size());
        if (batch.size() < (256u << 10) && i + 1 < c.count) continue;
        if (iotc::net::SendAll(fd, batch.data(), batch.size(), iotc::net::After(5000), -1) != iotc::net::kOk)
            return;
        batch.clear();
    }
}

TEST(HostileDevice, UnknownFramesAreSkippedWithinABoundAndAFloodEndsTheSession) {
    for (const auto& c : kUnknownFrames) {
        const uint16_t lanPort = FreeUdpPort();
        CFakeDevice* self = nullptr;
        CFakeDevice fake("FLOOD-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
            CFakeDevice::Accept(fd, d);
            SendUnknown(fd, c);
            // Heard only if the session is still read.
            std::vector<uint8_t> ioctrl(4 + 3, 1);
            wire::PutU32(ioctrl.data(), 0x1234);
            CFakeDevice::Send(fd, wire::kIoCtrl, 0, ioctrl);
            self->Hold(fd);
        });
        self = &fake;
        tagClientSetup setup{{}, lanPort};
        setup.aliveMs = 120000;
        CClient client(setup);
        const int sid = CClient::Connect("FLOOD-UID");
        ASSERT_GE(sid, 0) << c.name;
        const int av = CClient::Login(sid);
        ASSERT_GE(av, 0) << c.name;
        unsigned type = 0;
        std::vector<char> buf(2048);
        int rc = 0;
        EXPECT_TRUE(WaitFor([&] {
            rc = avRecvIOCtrl(av, &type, buf.data(), int(buf.size()), 20);
            return rc != AV_ER_TIMEOUT;
        })) << c.name;
        if (c.ends) {
            EXPECT_EQ(AV_ER_SESSION_CLOSED, rc) << c.name;
            EXPECT_LT(IOTC_Session_Check(sid, nullptr), 0) << c.name;
        } else {
            EXPECT_EQ(3, rc) << c.name;
            EXPECT_EQ(0x1234u, type) << c.name;
            EXPECT_EQ(IOTC_ER_NoERROR, IOTC_Session_Check(sid, nullptr)) << c.name;
        }
        avClientStop(av);
        IOTC_Session_Close(sid);
    }
}

TEST(HostileClients, UnknownFramesAreSkippedWithinABoundAndAFloodEndsTheSession) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("FLOODED-UID", lanPort);
    cfg.aliveTimeoutMs = 120000;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    for (const auto& c : kUnknownFrames) {
        // A stranger past the handshake, before any login: a login attempt
        // after the frames is answered only if the session is still read.
        auto dial = DialTls(device.SessionPort());
        ASSERT_TRUE(dial) << c.name;
        CFakeDevice::Send(dial->fd, wire::kConnect, 0, wire::EncodeConnect({"FLOODED-UID", {}}));
        wire::CFrameDecoder d;
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(5000), -1))
            << c.name;
        ASSERT_EQ(wire::kConnectAck, h.type) << c.name;
        SendUnknown(dial->fd, c);
        CFakeDevice::Send(dial->fd, wire::kLogin, 0, wire::EncodeLogin({"admin", {}}));
        const auto got = iotc::net::RecvFrame(dial->fd, d, h, p, iotc::net::After(15000), -1);
        if (c.ends) {
            EXPECT_NE(iotc::net::kOk, got) << c.name << ": the device ended the session";
        } else {
            ASSERT_EQ(iotc::net::kOk, got) << c.name;
            EXPECT_EQ(wire::kLoginAck, h.type) << c.name;
        }
    }
    // The device still serves a real client.
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("FLOODED-UID");
    ASSERT_GE(sid, 0);
    EXPECT_GE(CClient::Login(sid), 0);
}

}  // namespace
