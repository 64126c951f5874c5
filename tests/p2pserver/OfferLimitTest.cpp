// ICE offers are limited per client address and per camera at the server: an
// address sending offers at full speed has most of them answered "limited"
// before they cost the camera an ICE agent, and an address that did not
// flood still gets its offer to the camera.
#include "../iotc/IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr char kUid[] = "OFFER-UID";

// One ICE request and offer from address from; the status of the server's reply.
int32_t Offer(const CServer& server, const char* from) {
    int fd = Dial(server, from);
    wire::CFrameDecoder d(8192);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    int32_t status = 1;
    wire::tagIceServers servers;
    const std::string sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n";
    uint32_t answered = 1;
    std::string answer;
    if (fd >= 0 &&
        iotc::net::SendFrame(fd, wire::kIceReq, 0, wire::EncodeUid(kUid), iotc::net::After(5000), -1) ==
            iotc::net::kOk &&
        iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
        h.type == wire::kIceServers && wire::DecodeIceServers(p, h.length, status, servers) && status == 0 &&
        iotc::net::SendFrame(fd, wire::kIceOffer, 0, std::vector<uint8_t>(sdp.begin(), sdp.end()),
                             iotc::net::After(5000), -1) == iotc::net::kOk &&
        iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(10000), -1) == iotc::net::kOk &&
        h.type == wire::kIceReply && wire::DecodeWordSdp(p, h.length, answered, answer))
        status = int32_t(answered);
    iotc::net::CloseFd(fd);
    return status;
}

TEST(OfferLimit, AFloodingAddressIsLimitedAndAnotherStillReachesTheCamera) {
    CServer server(10000, [](p2pserver::tagServerConfig& s) {
        s.ice = true;
        s.lookupsPerSecond = 100000;  // the ICE requests themselves are not what is limited here
        s.lookupBurst = 100000;
    });
    auto cfg = DeviceConfig(kUid, 0, {server.Address()});
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    int limited = 0;
    for (int i = 0; i < 12; ++i) limited += Offer(server, "127.0.0.2") == wire::kLookupLimited ? 1 : 0;
    // Its burst reaches the camera (and the rate over the flood's own time), the rest does not.
    EXPECT_GE(limited, 12 - 4 - 2);
    const int32_t other = Offer(server, "127.0.0.3");
    EXPECT_NE(wire::kLookupLimited, other) << "an address that did not flood reaches the camera";
    EXPECT_NE(1, other);
}

}  // namespace
