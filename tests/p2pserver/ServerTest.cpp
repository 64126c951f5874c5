// p2pserver: registrations, answers to clients, relays under back-pressure,
// and peers that send garbage, stall or vanish.
#include <fcntl.h>

#include "../iotc/IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// Reports success only when RecvBesideBeats gives kOk, so a timeout, a closed socket or a bad
// frame all read as false; the tests below use it where a reply must arrive.
bool Recv(int fd, wire::CFrameDecoder& d, wire::tagFrameHeader& h, const uint8_t*& p) {
    return RecvBesideBeats(fd, d, h, p) == iotc::net::kOk;
}

// A second device with the same UID but a fresh private key is refused while the first still holds
// the registration; a device started again with the original config, and so the original key, gets
// result 0 and takes the UID over.
TEST(Registration, LiveUidIsOnlyTakenOverWithTheSameKey) {
    CServer server;
    auto cfg = DeviceConfig("REG-UID", 0, {server.Address()});
    iotc::CIotcDevice first(cfg, nullptr);
    ASSERT_EQ(0, first.Start());
    ASSERT_TRUE(WaitFor([&] { return first.RegisteredServers() == 1; }));

    // The copy differs from cfg only in privateKey, so the refusal can only come from the key.
    auto thief = cfg;
    thief.privateKey = iotc::MakePrivateKey();
    iotc::CIotcDevice impostor(thief, nullptr);
    ASSERT_EQ(0, impostor.Start());
    // Index 0 is the only server listed in cfg.
    ASSERT_TRUE(WaitFor([&] { return impostor.RegistrationResult(0) == wire::kRegisterRefused; }));
    impostor.Stop();

    iotc::CIotcDevice restarted(cfg, nullptr);
    ASSERT_EQ(0, restarted.Start());
    ASSERT_TRUE(WaitFor([&] { return restarted.RegistrationResult(0) == 0; }));
    first.Stop();
    // Comparing ports shows that lookups now lead to the restarted device, not just that the UID
    // is still online.
    EXPECT_TRUE(WaitFor([&] { return Resolve(server, "REG-UID").port == restarted.SessionPort(); }));
}

// With aliveMs at 2000 the server sends its own beats, and a device that sends pings but never
// reads must neither be dropped nor make the server stall on its full socket.
TEST(Registration, ADeviceThatOnlyPingsAndNeverReadsKeepsItsRegistrationAndGetsOnlyBeats) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) { c.aliveMs = 2000; });
    const int fd = Dial(server);
    wire::CFrameDecoder d;
    // A result of 0 means registered; the session port given is 1.
    ASSERT_EQ(0, RegisterByHand(fd, d, "OLDPING-UID", CFakeDevice::Key(), 1));
    // As a device that knows no heartbeat: a ping every second, nothing read.
    for (int i = 0; i < 8; ++i) {
        CFakeDevice::Send(fd, wire::kPing, 0, {});
        std::this_thread::sleep_for(1s);
    }
    // About 8 seconds have passed without the device reading a byte, and it is still counted
    // online.
    EXPECT_EQ(1u, server.server->Stats().devicesOnline);
    // What waited for it: empty pings naming the server's alive time in seconds.
    int beats = 0;
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    // Drains what queued up on the socket, stopping at the first 200 ms with no frame.
    while (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(200), -1) == iotc::net::kOk) {
        EXPECT_EQ(wire::kPing, h.type);
        // The channel holds the alive time in seconds: 2000 ms gives 2.
        EXPECT_EQ(2, h.channel);
        EXPECT_EQ(0u, h.length);
        ++beats;
    }
    // About 8 seconds at one beat per 2 seconds gives about 4; the range 3 to 6 leaves room for
    // timing.
    EXPECT_GE(beats, 3);
    EXPECT_LE(beats, 6);
    ::close(fd);
}

// With relayMedia off, a relay request for a registered UID is answered kRelayReady carrying
// kRelayNotOffered, no relay is counted, and a client limited to relaying cannot reach the device.
TEST(Relay, AServerThatLeavesRelayingToTurnRefusesRelayRequests) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) { c.relayMedia = false; });
    auto cfg = DeviceConfig("NORELAY-UID", 0, {server.Address()});
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    const int fd = Dial(server);
    CFakeDevice::Send(fd, wire::kRelayReq, 0, wire::EncodeUid("NORELAY-UID"));
    wire::CFrameDecoder d;
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    int32_t ready = 0;
    ASSERT_TRUE(Recv(fd, d, h, p));
    ASSERT_EQ(wire::kRelayReady, h.type);
    ASSERT_TRUE(wire::DecodeI32(p, h.length, ready));
    EXPECT_EQ(wire::kRelayNotOffered, ready);
    ::close(fd);
    EXPECT_EQ(0u, server.server->Stats().relays);
    CClient client({{server.Address()}, 0, true});
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, CClient::Connect("NORELAY-UID")) << "relay only, and no relay offered";
}

// Offline is a status distinct from unknown, so the server still knows the UID after the device
// leaves at the end of the block.
TEST(Resolve, AnswersUnknownOnlineAndOffline) {
    CServer server;
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, Resolve(server, "WHO").status);
    {
        iotc::CIotcDevice device(DeviceConfig("RES-UID", 0, {server.Address()}), nullptr);
        ASSERT_EQ(0, device.Start());
        ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
        const auto ack = Resolve(server, "RES-UID");
        EXPECT_EQ(0, ack.status);
        EXPECT_EQ(device.SessionPort(), ack.port);
        EXPECT_EQ(127, ack.ip[0]);
    }
    // The device's leaving is noticed asynchronously, so the offline status is polled for.
    EXPECT_TRUE(WaitFor([&] { return Resolve(server, "RES-UID").status == IOTC_ER_DEVICE_OFFLINE; }));
}

// Five hostile connections: 5000 zero bytes, a register header claiming 0x10000000 payload bytes
// that never come, two stray bytes, nothing at all, and a well-formed relay request whose sender
// then vanishes.
TEST(Hostile, GarbageStallsAndVanishingPeersAreDroppedAndTheRelayStillWorks) {
    CServer server(300);
    iotc::CIotcDevice device(DeviceConfig("HARD-UID", 0, {server.Address()}), nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    const size_t baseline = server.server->Stats().connections;

    // Only the header is sent; its length field promises 256 MiB.
    std::vector<uint8_t> huge(wire::kHeaderSize);
    wire::EncodeHeader(huge.data(), wire::kRegister, 0, 0x10000000);
    std::vector<uint8_t> relayThenGone;
    wire::AppendFrame(relayThenGone, wire::kRelayReq, 0, wire::EncodeUid("HARD-UID").data(), wire::kUidSize);
    const std::vector<std::vector<uint8_t>> hostile = {
        std::vector<uint8_t>(5000, 0x00), huge, {0x51, 0x58}, {}, relayThenGone,
    };
    std::vector<int> fds;
    for (const auto& bytes : hostile) {
        const int fd = Dial(server);
        ASSERT_GE(fd, 0);
        CFakeDevice::SendRaw(fd, bytes);
        fds.push_back(fd);
    }
    // At least two of the hostile connections are still held open on the server when this returns.
    ASSERT_TRUE(
        WaitFor([&] { return server.server->Stats().connections >= baseline + 2; }));  // the stalled ones
    ::close(fds.back());  // asked for a relay and vanished
    fds.pop_back();
    // The other test-side sockets are still open here, so getting back to the baseline means the
    // server dropped them itself.
    EXPECT_TRUE(WaitFor([&] { return server.server->Stats().connections <= baseline; }));
    for (int fd : fds) ::close(fd);

    // A real client still connects through the relay; the count of 1 shows the abandoned relay
    // request left no relay behind.
    CClient client({{server.Address()}, 0, true});
    const int sid = CClient::Connect("HARD-UID");
    ASSERT_GE(sid, 0);
    EXPECT_GE(CClient::Login(sid), 0);
    EXPECT_EQ(1u, server.server->Stats().relays);
}

// A hand-made device accepts a relay and never reads, while the client writes as fast as it can;
// the server's largest buffer must stay bounded, with the writer held back instead.
TEST(Relay, SlowReaderHoldsBackItsWriterInsteadOfGrowingTheServer) {
    CServer server;
    // A hand-made device: registers, accepts the relay and then never reads.
    const int reg = Dial(server);
    wire::CFrameDecoder d;
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_EQ(0, RegisterByHand(reg, d, "SLOW-UID", CFakeDevice::Key(), 1));

    const int client = Dial(server);
    CFakeDevice::Send(client, wire::kRelayReq, 0, wire::EncodeUid("SLOW-UID"));
    // The server passes the client's request on to the registered device as an invite carrying a
    // token.
    ASSERT_TRUE(Recv(reg, d, h, p));
    wire::tagToken token{};
    ASSERT_TRUE(wire::DecodeRelayInvite(p, h.length, token));
    const int join = Dial(server);
    // A 4096-byte receive buffer on the device's relay socket fills quickly, so back-pressure
    // reaches the server early.
    const int small = 4096;
    ::setsockopt(join, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // The join is signed with the device's key over the token and UID, letting the server check it
    // against the registered key.
    const std::string m = wire::RelayJoinMessage(token.data(), token.size(), "SLOW-UID");
    CFakeDevice::Send(
        join, wire::kRelayJoin, 0,
        wire::EncodeRelayJoin({"SLOW-UID", token, CFakeDevice::Key().Sign(m.data(), m.size())}));
    wire::CFrameDecoder cd;
    // The client's kRelayReady arrives only once the device has joined.
    ASSERT_TRUE(Recv(client, cd, h, p));
    ASSERT_EQ(wire::kRelayReady, h.type);

    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::vector<char> chunk(65536, 'x');
    size_t pushed = 0;
    for (int i = 0; i < 400; ++i) {
        const ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0)
            pushed += size_t(n);
        else
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(pushed, 0u);
    // The bound is 256 KiB plus one 64 KiB chunk, 327680 bytes.
    EXPECT_LE(server.server->Stats().largestBuffer, 256u * 1024 + 65536);
    EXPECT_LT(pushed, 64u << 20) << "the writer was held back";
    for (int fd : {reg, client, join}) ::close(fd);
}

}  // namespace
