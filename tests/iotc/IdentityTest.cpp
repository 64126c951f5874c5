// Device identity against impostors: a UID stays with the key it first
// registered with, whatever a stranger sends the server, and a client reaches
// only a device that proves the expected key in the handshake -- the key its
// application pinned, else the one the server vouches for.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

tagPin PinOf(const std::string& privateKey) {
    const auto key = wire::CDeviceKey::FromPem(privateKey);
    const wire::tagDigest d = wire::Fingerprint(key->Public());
    tagPin pin;
    std::copy(d.begin(), d.end(), pin.begin());
    return pin;
}

int ConnectPinned(const std::string& uid, const tagPin& pin) {
    const int sid = IOTC_Get_SessionID();
    if (sid < 0) return sid;
    EXPECT_EQ(0, IOTC_Session_Expect_Fingerprint(sid, pin.data(), int(pin.size())));
    return IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
}

tagPin SessionPin(int sid) {
    tagPin pin{};
    EXPECT_EQ(IOTC_FINGERPRINT_SIZE, IOTC_Session_Get_Fingerprint(sid, pin.data(), int(pin.size())));
    return pin;
}

// What a stranger sends the server to take a UID; the real camera's public
// key is known to everyone (clients see its fingerprint, the server its key).
struct tagImpostor {
    const char* name;
    bool cameraOnline;  // the real camera holds its registration meanwhile
    std::function<int32_t(int fd, wire::CFrameDecoder& d, const std::string& uid, const std::string& realKey)>
        take;
};

class ImpostorTest : public ::testing::TestWithParam<tagImpostor> {};

TEST_P(ImpostorTest, IsRefusedAndClientsStillReachTheRealCamera) {
    CServer server;
    auto cfg = DeviceConfig("PINNED-UID", 0, {server.Address()});
    auto camera = std::make_unique<iotc::CIotcDevice>(cfg, nullptr);
    ASSERT_EQ(0, camera->Start());
    ASSERT_TRUE(WaitFor([&] { return camera->RegisteredServers() == 1; }));
    if (!GetParam().cameraOnline) camera.reset();

    const int fd = Dial(server);
    wire::CFrameDecoder d;
    EXPECT_EQ(wire::kRegisterRefused, GetParam().take(fd, d, "PINNED-UID", cfg.privateKey));
    ::close(fd);

    if (!camera) {
        camera = std::make_unique<iotc::CIotcDevice>(cfg, nullptr);
        ASSERT_EQ(0, camera->Start());
    }
    ASSERT_TRUE(WaitFor([&] { return camera->RegisteredServers() == 1; }));
    CClient client({{server.Address()}, 0, true});
    const int sid = CClient::Connect("PINNED-UID");
    ASSERT_GE(sid, 0);
    EXPECT_EQ(PinOf(cfg.privateKey), SessionPin(sid));
    EXPECT_GE(CClient::Login(sid), 0);
}

int32_t WithOwnKey(int fd, wire::CFrameDecoder& d, const std::string& uid, const std::string&) {
    return RegisterByHand(fd, d, uid, *wire::CDeviceKey::Generate(), 1);
}

// Announces the real camera's public key but can only sign with its own.
int32_t WithRealPublicKey(int fd, wire::CFrameDecoder& d, const std::string& uid,
                          const std::string& realKey) {
    const auto real = wire::CDeviceKey::FromPem(realKey);
    const auto own = wire::CDeviceKey::Generate();
    return RegisterByHand(fd, d, uid, *real, 1,
                          [&](const std::string& m) { return own->Sign(m.data(), m.size()); });
}

// Replays a proof the real key made for another challenge (one a listener
// recorded from an earlier registration).
int32_t ReplayingAnOldProof(int fd, wire::CFrameDecoder& d, const std::string& uid,
                            const std::string& realKey) {
    const auto real = wire::CDeviceKey::FromPem(realKey);
    wire::tagChallenge old{};
    old.fill(0x42);
    const std::string m = wire::RegisterProofMessage(old.data(), old.size(), uid, real->Public(), 1);
    const wire::tagSignature recorded = real->Sign(m.data(), m.size());
    return RegisterByHand(fd, d, uid, *real, 1, [&](const std::string&) { return recorded; });
}

INSTANTIATE_TEST_SUITE_P(Registrations, ImpostorTest,
                         ::testing::Values(tagImpostor{"OwnKeyWhileCameraOnline", true, WithOwnKey},
                                           tagImpostor{"OwnKeyWhileCameraOffline", false, WithOwnKey},
                                           tagImpostor{"RealPublicKeyWithoutItsPrivateKey", false,
                                                       WithRealPublicKey},
                                           tagImpostor{"ReplayedProof", false, ReplayingAnOldProof}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, SessionReportsTheKeyItReachedAndAPinOfThatKeyConnects) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("ID-UID", lanPort);
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("ID-UID");
    ASSERT_GE(sid, 0);
    const tagPin pin = SessionPin(sid);
    EXPECT_EQ(PinOf(cfg.privateKey), pin);
    IOTC_Session_Close(sid);

    const int again = ConnectPinned("ID-UID", pin);
    ASSERT_GE(again, 0);
    EXPECT_GE(CClient::Login(again), 0);
    tagPin none{};
    EXPECT_EQ(IOTC_ER_INVALID_SID, IOTC_Session_Expect_Fingerprint(again, none.data(), int(none.size())))
        << "a pin is set on a reserved id, before its connect";
    EXPECT_EQ(IOTC_ER_INVALID_ARG, IOTC_Session_Get_Fingerprint(again, none.data(), 8));
}

TEST(Identity, CameraWhoseKeyChangedIsRefusedByAPinningClientOnEveryPath) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("REKEY-UID", lanPort);
    const tagPin before = PinOf(cfg.privateKey);
    cfg.privateKey = iotc::MakePrivateKey();  // the same UID, a new key
    // A fresh server pins the new key, so it vouches for it: the client's own pin still wins.
    CServer server;
    cfg.servers = {server.Address()};
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    for (bool forceRelay : {false, true}) {
        CClient client({{server.Address()}, lanPort, forceRelay});
        EXPECT_EQ(IOTC_ER_DEVICE_KEY_MISMATCH, ConnectPinned("REKEY-UID", before))
            << "relay only: " << forceRelay;
        const int sid = CClient::ConnectUnpinned("REKEY-UID");
        ASSERT_GE(sid, 0) << "without the pin the camera the server vouches for is reached";
        EXPECT_EQ(PinOf(cfg.privateKey), SessionPin(sid));
    }
}

// Devices on the LAN that answer a lookup for a UID the server knows, but are
// not the camera the server vouches for.
struct tagLanImpostor {
    const char* name;
    std::function<void(int fd, wire::CFrameDecoder& d, const wire::tagConnectAck& recorded)> answer;
};

class LanImpostorTest : public ::testing::TestWithParam<tagLanImpostor> {};

TEST_P(LanImpostorTest, IsPassedOverForTheCameraTheServerVouchesFor) {
    CServer server;
    CRecorder rec;
    auto cfg = DeviceConfig("LANFAKE-UID", 0, {server.Address()});
    iotc::CIotcDevice camera(cfg, &rec);
    ASSERT_EQ(0, camera.Start());
    ASSERT_TRUE(WaitFor([&] { return camera.RegisteredServers() == 1; }));

    // A real handshake with the camera, recorded by someone on the path.
    wire::tagConnectAck recorded;
    {
        const auto dial = DialTls(camera.SessionPort());
        ASSERT_TRUE(dial);
        const int fd = dial->fd;
        CFakeDevice::Send(fd, wire::kConnect, 0,
                          wire::EncodeConnect({"LANFAKE-UID", wire::RandomArray<wire::kChallengeSize>()}));
        wire::CFrameDecoder d;
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1));
        ASSERT_TRUE(wire::DecodeConnectAck(p, h.length, recorded));
    }

    const uint16_t lanPort = FreeUdpPort();
    std::atomic<int> answered{0};
    CFakeDevice* self = nullptr;
    CFakeDevice impostor("LANFAKE-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        ++answered;
        GetParam().answer(fd, d, recorded);
        self->Hold(fd);
    });
    self = &impostor;
    CClient client({{server.Address()}, lanPort});
    const int sid = CClient::Connect("LANFAKE-UID");
    ASSERT_GE(sid, 0);
    EXPECT_GE(answered.load(), 1) << "the impostor was asked first";
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    EXPECT_EQ(0, info.Mode) << "P2P to the camera, not LAN to the impostor";
    EXPECT_EQ(PinOf(cfg.privateKey), SessionPin(sid));
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    EXPECT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LanImpostorTest,
    ::testing::Values(
        tagLanImpostor{"ProvesItsOwnKey", [](int fd, wire::CFrameDecoder& d,
                                             const wire::tagConnectAck&) { CFakeDevice::Accept(fd, d); }},
        tagLanImpostor{"ReplaysTheCamerasRecordedProof",
                       [](int fd, wire::CFrameDecoder& d, const wire::tagConnectAck& recorded) {
                           if (CFakeDevice::ReadConnect(fd, d))
                               CFakeDevice::Send(fd, wire::kConnectAck, 0, wire::EncodeConnectAck(recorded));
                       }},
        tagLanImpostor{"ShowsTheCamerasKeyUnsigned",
                       [](int fd, wire::CFrameDecoder& d, const wire::tagConnectAck& recorded) {
                           wire::tagConnect c;
                           if (!CFakeDevice::ReadConnect(fd, d, &c)) return;
                           wire::tagConnectAck ack = CFakeDevice::ProvenAck(c);
                           ack.key = recorded.key;
                           CFakeDevice::Send(fd, wire::kConnectAck, 0, wire::EncodeConnectAck(ack));
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A device impostor on the LAN that a client without a pin reaches, and that
// relays the client's login to the real camera: it hands the camera's nonce
// to the client and the client's proof to the camera. The proof is bound to
// the client's TLS session with the impostor, so the camera refuses it.
TEST(Identity, LoginSplicedOntoAnotherSessionIsRefused) {
    CRecorder rec;
    auto cfg = DeviceConfig("SPLICE-UID", 0);
    iotc::CIotcDevice camera(cfg, &rec);
    ASSERT_EQ(0, camera.Start());

    const uint16_t lanPort = FreeUdpPort();
    std::atomic<int> cameraSaid{1};
    CFakeDevice* self = nullptr;
    CFakeDevice impostor("SPLICE-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
        wire::tagConnect fromClient;
        if (!CFakeDevice::ReadConnect(fd, d, &fromClient)) return;
        auto upstream = DialTls(camera.SessionPort());
        if (!upstream) return;
        wire::CFrameDecoder ud;
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagConnectAck cameraAck;
        CFakeDevice::Send(upstream->fd, wire::kConnect, 0, wire::EncodeConnect(fromClient));
        if (iotc::net::RecvFrame(upstream->fd, ud, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            !wire::DecodeConnectAck(p, h.length, cameraAck))
            return;
        CFakeDevice::Send(
            fd, wire::kConnectAck, 0,
            wire::EncodeConnectAck(CFakeDevice::ProvenAck(fromClient, CFakeDevice::Key(), cameraAck.nonce)));
        if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            h.type != wire::kLogin)
            return;
        CFakeDevice::Send(upstream->fd, wire::kLogin, h.channel, std::vector<uint8_t>(p, p + h.length));
        wire::tagLoginAck ack;
        if (iotc::net::RecvFrame(upstream->fd, ud, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
            wire::DecodeLoginAck(p, h.length, ack)) {
            cameraSaid = ack.result;
            CFakeDevice::Send(fd, wire::kLoginAck, h.channel, wire::EncodeLoginAck(ack));
        }
        self->Hold(fd);
    });
    self = &impostor;

    tagClientSetup setup{{}, lanPort};
    setup.lanFirstUse = true;
    CClient client(setup);
    const int sid = CClient::ConnectUnpinned("SPLICE-UID");
    ASSERT_GE(sid, 0)
        << "trusting the LAN on first use, without a pin or a server, the client takes the impostor";
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, CClient::Login(sid));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, cameraSaid.load()) << "the camera refused the spliced proof";
    EXPECT_EQ(0u, rec.Logins());
}

}  // namespace
