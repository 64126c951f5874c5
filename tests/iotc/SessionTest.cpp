// Finding devices and keeping sessions: the three modes, the connect refusals,
// aborting a connect, and sessions ending by close, by silence and by a
// killed device process.
#include <signal.h>
#include <sys/wait.h>

#include "IotcFixture.h"

using namespace iotctest;

namespace {

// One path to the device: whether a LAN lookup is used, whether the client forces the relay, which
// address the device takes sessions on, and the Mode the session must report (2 with LAN, 0 with
// P2P and 1 with the relay in the cases below).
struct tagModeCase {
    const char* name;
    bool lan;  // device answers lookups and the client sends them
    bool forceRelay;
    const char* listenOn;  // device's session address
    int mode;
};

class ModeTest : public ::testing::TestWithParam<tagModeCase> {};

// The device registers with the server, the client connects by UID, and the session info must show
// the expected Mode; a login and one control frame then cross whatever the path is.
TEST_P(ModeTest, SessionReachesDeviceInTheExpectedMode) {
    const tagModeCase& c = GetParam();
    CServer server;
    const uint16_t lanPort = FreeUdpPort();
    CRecorder rec;
    // A LAN port of 0 means the device answers no lookups, so only the server can lead the client
    // to it.
    auto cfg = DeviceConfig("MODE-UID-1", c.lan ? lanPort : 0, {server.Address()});
    // 127.0.0.2 is still loopback but not the address the server sees the
    // device register from, so a direct connection to that address is refused.
    cfg.localAddrs = {c.listenOn};
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    // The client connects only after the server knows the device, or the lookup could fail before
    // the path is tried at all.
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    // The setup is the server list, the LAN port (0: send no lookups) and whether to force the
    // relay.
    CClient client({{server.Address()}, c.lan ? lanPort : uint16_t(0), c.forceRelay});
    const int sid = CClient::Connect("MODE-UID-1");
    ASSERT_GE(sid, 0);
    // Session_Check_Ex reads Size first; a value too small for the struct is refused, as the end
    // of this test checks.
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    EXPECT_EQ(c.mode, info.Mode);
    EXPECT_STREQ("MODE-UID-1", info.UID);
    // The session carries a login and control messages whatever the path.
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    // A control frame with no payload; the recorder counts it on the device side, so exactly one
    // message must show up.
    EXPECT_EQ(0, avSendIOCtrl(av, 0x880, nullptr, 0));
    EXPECT_TRUE(WaitFor([&] { return rec.Msgs() == 1; }));
    info.Size = 3;
    EXPECT_EQ(IOTC_ER_INVALID_ARG, IOTC_Session_Check_Ex(sid, &info));
}

INSTANTIATE_TEST_SUITE_P(Paths, ModeTest,
                         ::testing::Values(tagModeCase{"Lan", true, false, "127.0.0.1", 2},
                                           tagModeCase{"P2P", false, false, "127.0.0.1", 0},
                                           tagModeCase{"ForcedRelay", true, true, "127.0.0.1", 1},
                                           tagModeCase{"RelayWhenDirectRefused", false, false, "127.0.0.2",
                                                       1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that registered and then went away is told apart from a UID the server never saw.
TEST(ConnectRefusal, UnknownUidIsMinus10AndOfflineDeviceIsMinus90) {
    CServer server;
    {
        // The device is destroyed at the end of this block, after it registered once.
        iotc::CIotcDevice device(DeviceConfig("GONE-UID", 0, {server.Address()}), nullptr);
        ASSERT_EQ(0, device.Start());
        ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    }
    // Until the server counts no device online, GONE-UID could still be found and the connect
    // would not give the offline result.
    ASSERT_TRUE(WaitFor([&] { return server.server->Stats().devicesOnline == 0; }));
    tagClientSetup setup{{server.Address()}, FreeUdpPort()};
    // Nobody answers on this free port, so a short LAN wait keeps each connect from stalling
    // before it asks the server.
    setup.lanTimeoutMs = 200;
    CClient client(setup);
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, CClient::Connect("NEVER-SEEN"));
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, CClient::Connect("GONE-UID"));
}

TEST(ConnectRefusal, DeviceAtItsClientLimitGivesMinus48UntilASessionEnds) {
    const uint16_t lanPort = FreeUdpPort();
    auto cfg = DeviceConfig("LIMIT-UID", lanPort);
    cfg.maxClients = 2;
    // With no owner places, two logged-in sessions fill the device completely.
    cfg.ownerSlots = 0;  // this client holds tickets after its logins: no places beyond the limit
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    // No servers: the device is found only by the LAN lookup.
    CClient client({{}, lanPort});
    const int a = CClient::Connect("LIMIT-UID");
    const int b = CClient::Connect("LIMIT-UID");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Users who logged in keep their places (strangers would give way).
    ASSERT_GE(CClient::Login(a), 0);
    ASSERT_GE(CClient::Login(b), 0);
    EXPECT_EQ(IOTC_ER_DEVICE_BUSY, CClient::Connect("LIMIT-UID"));
    EXPECT_EQ(0, IOTC_Session_Close(a));
    // The close reaches the device asynchronously; a connect before it frees the place could still
    // be refused.
    ASSERT_TRUE(WaitFor([&] { return device.Clients().size() == 1; }));
    EXPECT_GE(CClient::Connect("LIMIT-UID"), 0);
}

TEST(Login, WrongPasswordIsRefusedAndTheRightOneThenWorks) {
    const uint16_t lanPort = FreeUdpPort();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("LOGIN-UID", lanPort), &rec);
    ASSERT_EQ(0, device.Start());
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("LOGIN-UID");
    ASSERT_GE(sid, 0);
    // Both a wrong password and a wrong user are refused, and the recorder sees no login from
    // either.
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, CClient::Login(sid, "admin", "wrong"));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, CClient::Login(sid, "other", "secret"));
    EXPECT_EQ(0u, rec.Logins());
    // The default account of the fixture logs in.
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    EXPECT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
    // A second login on the same AV channel is refused locally.
    EXPECT_EQ(AV_ER_CHANNEL_IN_USE, CClient::Login(sid));
}

// One way of stopping a connect that is still waiting.
struct tagStopCase {
    const char* name;
    std::function<void(int sid)> stop;
};

class ConnectStopTest : public ::testing::TestWithParam<tagStopCase> {};

// The result starts at 1 so the wait can see the connect thread store anything else.
TEST_P(ConnectStopTest, PendingConnectReturnsAtOnce) {
    // Nobody answers the lookup and the lookup waits a minute: only the stop ends it.
    tagClientSetup setup{{}, FreeUdpPort()};
    setup.lanTimeoutMs = 60000;
    CClient client(setup);
    // The sid is reserved first so that the stop by sid has something to name.
    const int sid = IOTC_Get_SessionID();
    ASSERT_GE(sid, 0);
    std::atomic<int> result{1};
    std::thread connect([&] { result = IOTC_Connect_ByUID_Parallel("NOBODY", sid); });
    std::this_thread::sleep_for(50ms);  // let the connect get under way; the stop works either way
    GetParam().stop(sid);
    EXPECT_TRUE(WaitFor([&] { return result != 1; }, 5s));
    connect.join();
    EXPECT_EQ(IOTC_ER_CONNECT_ABORTED, result.load());
    // An aborted connect gives its sid back, so the sid is invalid afterwards, not merely closed.
    EXPECT_EQ(IOTC_ER_INVALID_SID, IOTC_Session_Check(sid, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Stops, ConnectStopTest,
                         ::testing::Values(tagStopCase{"BySid",
                                                       [](int sid) { IOTC_Connect_Stop_BySID(sid); }},
                                           tagStopCase{"All", [](int) { IOTC_Connect_Stop(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionEnd, DeviceClosingTheSessionGivesMinus20015) {
    const uint16_t lanPort = FreeUdpPort();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("CLOSE-UID", lanPort), &rec);
    ASSERT_EQ(0, device.Start());
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("CLOSE-UID");
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    ASSERT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
    // The device ends the session of the last recorded login.
    device.Disconnect(rec.LastLogin());
    unsigned type = 0;
    char buf[64];
    EXPECT_TRUE(
        WaitFor([&] { return avRecvIOCtrl(av, &type, buf, sizeof(buf), 50) == AV_ER_SESSION_CLOSED; }));
    EXPECT_EQ(IOTC_ER_SESSION_CLOSED, IOTC_Session_Check(sid, nullptr));
    // A session the device ended still has to be closed; only then is its sid invalid.
    EXPECT_EQ(0, IOTC_Session_Close(sid));
    EXPECT_EQ(IOTC_ER_INVALID_SID, IOTC_Session_Check(sid, nullptr));
}

TEST(SessionEnd, ClosingTheSessionTellsTheDevice) {
    const uint16_t lanPort = FreeUdpPort();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("BYE-UID", lanPort), &rec);
    ASSERT_EQ(0, device.Start());
    CClient client({{}, lanPort});
    const int sid = CClient::Connect("BYE-UID");
    ASSERT_GE(CClient::Login(sid), 0);
    EXPECT_EQ(0, IOTC_Session_Close(sid));
    ASSERT_TRUE(WaitFor([&] {
        // The recorder is filled from the device's threads, so its list is read under its lock.
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.gone.size() == 1;
    }));
    // The device records kGoneClosed as the reason, not a timeout.
    EXPECT_EQ(iotc::kGoneClosed, rec.gone[0].second);
}

TEST(SessionEnd, SilentDeviceGivesMinus20016WithinTheAliveTimeout) {
    const uint16_t lanPort = FreeUdpPort();
    CFakeDevice* self = nullptr;
    // The fake device accepts the session and then stops answering; self is set below, before any
    // client connects, because the callback runs only then.
    CFakeDevice fake("SILENT-UID", lanPort, [&](int fd, iotc::wire::CFrameDecoder& d) {
        CFakeDevice::Accept(fd, d);
        self->Silent();
    });
    self = &fake;
    tagClientSetup setup{{}, lanPort};
    // A short alive timeout of 300 ms lets the silence end the session within the wait.
    setup.aliveMs = 300;
    CClient client(setup);
    const int sid = CClient::Connect("SILENT-UID");
    ASSERT_GE(sid, 0);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    unsigned type = 0;
    char buf[16];
    EXPECT_TRUE(
        WaitFor([&] { return avRecvIOCtrl(av, &type, buf, sizeof(buf), 50) == AV_ER_ALIVE_TIMEOUT; }));
    EXPECT_EQ(IOTC_ER_ALIVE_TIMEOUT, IOTC_Session_Check(sid, nullptr));
}

// The device runs in a child process that is killed in mid-session.
TEST(SessionEnd, KilledDeviceProcessEndsEveryReceiveLoop) {
    const uint16_t lanPort = FreeUdpPort();
    // The config is built before the fork, so parent and child share it and the parent keeps the
    // device's key.
    const auto config = DeviceConfig("KILL-UID", lanPort);  // the parent's key book holds its key
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends a small video frame every 20 ms until it is killed; it never leaves this
    // loop.
    if (child == 0) {
        iotc::CIotcDevice device(config, nullptr);
        const char ok = device.Start() == 0 ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &ok, 1);
        for (;;) {
            const iotc::tagDeviceFrame key{78, 1, 0, 0, 0};
            device.SendVideoFrame(0, key, "frame", 5);
            ::usleep(20000);
        }
    }
    char ok = 0;
    // The parent waits for the child's start result before connecting.
    ASSERT_EQ(1, ::read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);
    {
        tagClientSetup setup{{}, lanPort};
        setup.aliveMs = 5000;
        CClient client(setup);
        const int sid = CClient::Connect("KILL-UID");
        const int av = CClient::Login(sid);
        ASSERT_GE(av, 0);
        const char start[8] = {};
        ASSERT_EQ(0, avSendIOCtrl(av, iotc::kIoCtrlLiveStart, start, 8));
        std::vector<char> frame(64);
        char info[16];
        int actual = 0, expected = 0, infoSize = 0;
        unsigned index = 0;
        // The wait ends when a 5-byte frame ("frame") arrives, showing that live video is flowing
        // before the kill.
        ASSERT_TRUE(WaitFor([&] {
            return avRecvFrameData2(av, frame.data(), 64, &actual, &expected, info, 16, &infoSize, &index) ==
                   5;
        }));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // With the 5-second alive timeout either ending is accepted: a closed socket or the
        // silence.
        auto ended = [](int rc) { return rc == AV_ER_SESSION_CLOSED || rc == AV_ER_ALIVE_TIMEOUT; };
        EXPECT_TRUE(WaitFor([&] {
            return ended(
                avRecvFrameData2(av, frame.data(), 64, &actual, &expected, info, 16, &infoSize, &index));
        }));
        unsigned type = 0;
        // The control and audio receives must end too, not just the video one.
        EXPECT_TRUE(ended(avRecvIOCtrl(av, &type, frame.data(), 64, 10)));
        EXPECT_TRUE(ended(avRecvAudioData(av, frame.data(), 64, info, 16, &index)));
        EXPECT_LT(IOTC_Session_Check(sid, nullptr), 0);
    }
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
