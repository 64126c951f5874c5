// Hostile bytes: a device that sends garbage, lies about lengths, stops half
// way or never finishes the handshake ends the client's session (or connect)
// with an error code; clients doing the same to a device leave it serving.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// afterLogin runs on the fake device's session socket once the client has connected and logged in.
// d is that socket's frame decoder.
struct tagHostileCase {
    const char* name;
    std::function<void(int fd, wire::CFrameDecoder& d)> afterLogin;
};

class HostileDeviceTest : public ::testing::TestWithParam<tagHostileCase> {};

TEST_P(HostileDeviceTest, SessionEndsWithAnErrorCode) {
    const uint16_t lanPort = FreeUdpPort();
    CFakeDevice* self = nullptr;
    // The device's script. After the hostile bytes it holds the socket open, so the session can
    // only end from what the client made of those bytes. self is set before Connect is called, so
    // the lambda sees it.
    CFakeDevice fake("EVIL-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        CFakeDevice::Accept(fd, d);
        GetParam().afterLogin(fd, d);
        self->Hold(fd);
    });
    self = &fake;
    tagClientSetup setup{{}, lanPort};
    // A short alive time makes the cases that fall silent end with AV_ER_ALIVE_TIMEOUT about a
    // second after traffic stops.
    setup.aliveMs = 1000;
    CClient client(setup);
    const int sid = CClient::Connect("EVIL-UID");
    ASSERT_GE(sid, 0);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    unsigned type = 0;
    std::vector<char> buf(2048);
    int rc = 0;
    // Either code passes: the cases that close end with SESSION_CLOSED, and the silent ones end
    // with ALIVE_TIMEOUT.
    EXPECT_TRUE(WaitFor([&] {
        rc = avRecvIOCtrl(av, &type, buf.data(), int(buf.size()), 20);
        return rc == AV_ER_SESSION_CLOSED || rc == AV_ER_ALIVE_TIMEOUT;
    }));
    // The session itself must also be reported as gone, not only the AV channel.
    EXPECT_LT(IOTC_Session_Check(sid, nullptr), 0);
}

// A bare header on channel 0 that declares length bytes of payload without sending any.
std::vector<uint8_t> Header(uint8_t type, uint32_t length) {
    std::vector<uint8_t> h(wire::kHeaderSize);
    wire::EncodeHeader(h.data(), type, 0, length);
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, HostileDeviceTest,
    ::testing::Values(tagHostileCase{"Garbage",
                                     [](int fd, wire::CFrameDecoder&) {
                                         CFakeDevice::SendRaw(fd, std::vector<uint8_t>(4096, 0xA5));
                                     }},
                      tagHostileCase{"HugeLength",
                                     [](int fd, wire::CFrameDecoder&) {
                                         // Declares a payload of about 2 GiB. The session must end
                                         // rather than wait for it or make room for it.
                                         CFakeDevice::SendRaw(fd, Header(wire::kIoCtrl, 0x7fffffff));
                                     }},
                      tagHostileCase{"TruncatedFrameThenClose",
                                     [](int fd, wire::CFrameDecoder&) {
                                         // The header promises 100 bytes, only 40 follow, and then
                                         // both directions are shut.
                                         auto h = Header(wire::kIoCtrl, 100);
                                         h.resize(h.size() + 40, 1);
                                         CFakeDevice::SendRaw(fd, h);
                                         ::shutdown(fd, SHUT_RDWR);
                                     }},
                      tagHostileCase{"TruncatedFrameThenSilence",
                                     [](int fd, wire::CFrameDecoder&) {
                                         CFakeDevice::SendRaw(fd, Header(wire::kIoCtrl, 100));
                                     }},
                      tagHostileCase{"MalformedPayload",
                                     [](int fd, wire::CFrameDecoder&) {
                                         // A login ack arriving after login has finished, with a
                                         // three-byte body.
                                         CFakeDevice::Send(fd, wire::kLoginAck, 0, {1, 2, 3});
                                     }},
                      tagHostileCase{"VideoPiecePastItsFrame",
                                     [](int fd, wire::CFrameDecoder&) {
                                         // The piece carries 50 bytes of data while its head says
                                         // the whole frame is 40.
                                         std::vector<uint8_t> piece(wire::kVideoHead + 50);
                                         uint8_t info[16] = {};
                                         wire::EncodeVideoHead(piece.data(), 0, 40, 0, info);
                                         CFakeDevice::Send(fd, wire::kVideo, 0, piece);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// The device reads the client's connect request and never replies, so Connect must give up with
// IOTC_ER_DEVICE_OFFLINE instead of hanging.
TEST(HostileDevice, HandshakeThatStopsHalfWayFailsTheConnect) {
    const uint16_t lanPort = FreeUdpPort();
    CFakeDevice* self = nullptr;
    CFakeDevice fake("HALF-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        CFakeDevice::ReadConnect(fd, d);
        self->Hold(fd);  // never answers
    });
    self = &fake;
    tagClientSetup setup{{}, lanPort};
    setup.aliveMs = 300;
    CClient client(setup);
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, CClient::Connect("HALF-UID"));
}

// Trace: frame 0 sends 100 of its announced 300 bytes and is abandoned when frame 1 arrives whole
// with 100 bytes. The first read reports frame 0 as incomplete (actual 100, expected 300), and the
// second read returns frame 1's 100 bytes with index 1.
TEST(HostileDevice, AbandonedFrameIsReportedIncompleteAndTheNextOneStillArrives) {
    const uint16_t lanPort = FreeUdpPort();
    CFakeDevice* self = nullptr;
    CFakeDevice fake("CUT-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        CFakeDevice::Accept(fd, d);
        uint8_t info[16] = {};
        // Marks the frame as a key frame.
        info[2] = 1;
        std::vector<uint8_t> piece(wire::kVideoHead + 100, 'a');
        wire::EncodeVideoHead(piece.data(), 0, 300, 0, info);  // first third of frame 0
        CFakeDevice::Send(fd, wire::kVideo, 0, piece);
        // Reuses the same 100 data bytes; only the head is rewritten for frame 1.
        wire::EncodeVideoHead(piece.data(), 1, 100, 0, info);  // frame 1, whole
        CFakeDevice::Send(fd, wire::kVideo, 0, piece);
        self->Hold(fd);
    });
    self = &fake;
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("CUT-UID");
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    std::vector<char> buf(1000);
    char info[16];
    int actual = 0, expected = 0, infoSize = 0, rc = AV_ER_NO_FRAME;
    unsigned index = 0;
    auto recv = [&] {
        return WaitFor([&] {
            return (rc = avRecvFrameData2(av, buf.data(), 1000, &actual, &expected, info, 16, &infoSize,
                                          &index)) != AV_ER_NO_FRAME;
        });
    };
    ASSERT_TRUE(recv());
    EXPECT_EQ(AV_ER_INCOMPLETE_FRAME, rc);
    EXPECT_EQ(100, actual);
    EXPECT_EQ(300, expected);
    ASSERT_TRUE(recv());
    EXPECT_EQ(100, rc);
    EXPECT_EQ(1u, index);
}

struct tagHostileClient {
    const char* name;
    std::vector<uint8_t> bytes;
};

TEST(HostileClients, DeviceKeepsServingAfterGarbageHugeLengthsAndHalfHandshakes) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("TOUGH-UID", lanPort);
    cfg.aliveTimeoutMs = 500;  // also bounds the handshake wait
    // With a single client place, any hostile connection the device kept would shut out the real
    // client at the end.
    cfg.maxClients = 1;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    std::vector<uint8_t> truncatedLogin;
    // A complete connect frame followed by a login header that promises 96 bytes, none of which
    // are sent.
    const auto connect = wire::EncodeConnect({"TOUGH-UID", {}});
    wire::AppendFrame(truncatedLogin, wire::kConnect, 0, connect.data(), connect.size());
    const auto login = Header(wire::kLogin, 96);
    truncatedLogin.insert(truncatedLogin.end(), login.begin(), login.end());
    const std::vector<tagHostileClient> cases = {
        {"Garbage", std::vector<uint8_t>(10000, 0x5A)},
        {"HugeLength", Header(wire::kConnect, 0xffffffffu)},
        {"HalfHandshake", {0x51, 0x58, 1}},
        {"ConnectThenTruncatedLogin", truncatedLogin},
        {"Nothing", {}},
    };
    // Each case inside TLS, as a stranger who finished it would send it, and
    // also straight on the socket, where the device expects TLS.
    std::vector<std::unique_ptr<tagTlsDial>> dials;
    std::vector<int> fds;
    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", device.SessionPort(), to);
    for (const auto& c : cases) {
        // Each case goes out twice: inside a finished TLS session, and as plain bytes on a raw TCP
        // connection where the device expects a TLS handshake.
        auto dial = DialTls(device.SessionPort());
        ASSERT_TRUE(dial) << c.name;
        CFakeDevice::SendRaw(dial->fd, c.bytes);
        dials.push_back(std::move(dial));
        iotc::net::EIo io;
        const int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(5000), -1, io);
        ASSERT_GE(fd, 0) << c.name;
        CFakeDevice::SendRaw(fd, c.bytes);
        fds.push_back(fd);
    }
    // Every hostile connection is dropped in time, even those that took the only client place.
    CClient client({{}, lanPort});
    int sid = -1;
    // Retried until the device has dropped the hostile connections and freed its one client place.
    ASSERT_TRUE(WaitFor([&] { return (sid = CClient::Connect("TOUGH-UID")) >= 0; }));
    EXPECT_GE(CClient::Login(sid), 0);
    // The raw sockets stay open until here, so the device must drop them on its own for the
    // connect above to succeed.
    for (int fd : fds) ::close(fd);
}

}  // namespace
