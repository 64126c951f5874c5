// Start-up and shut-down of the client SDK: repeated cycles in one process,
// calls outside a cycle, and shut-down while other threads are blocked.
#include "IotcFixture.h"

using namespace iotctest;

namespace {

// Each round initialises the SDK, leaves a logged-in session open, and lets the client object tear
// it all down; the device is then expected to have no clients left.
TEST(Lifecycle, RepeatedCyclesWithSessionsLeftOpenStartClean) {
    const uint16_t lanPort = FreeUdpPort();
    iotc::CIotcDevice device(DeviceConfig("CYCLE-UID", lanPort), nullptr);
    ASSERT_EQ(0, device.Start());
    for (int round = 0; round < 3; ++round) {
        CClient client({{}, lanPort});
        const int sid = CClient::Connect("CYCLE-UID");
        ASSERT_GE(sid, 0) << round;
        ASSERT_GE(CClient::Login(sid), 0) << round;
        // The client object de-initialises without closing anything first.
    }
    EXPECT_TRUE(WaitFor([&] { return device.Clients().empty(); }));
}

TEST(Lifecycle, CallsOutsideACycleReportNotInitialised) {
    // Before any CClient exists, each layer (IOTC, RDT, AV) reports its own not-initialised code.
    EXPECT_EQ(IOTC_ER_NOT_INITIALIZED, IOTC_Get_SessionID());
    EXPECT_EQ(IOTC_ER_NOT_INITIALIZED, IOTC_Session_Check(0, nullptr));
    EXPECT_EQ(IOTC_ER_NOT_INITIALIZED, IOTC_DeInitialize());
    EXPECT_EQ(RDT_ER_NOT_INITIALIZED, RDT_Write(0, "x", 1));
    EXPECT_EQ(AV_ER_NOT_INITIALIZED, avSendIOCtrl(0, 1, nullptr, 0));
    {
        CClient client;
        // Inside a cycle, a second initialise is refused and settings can no longer be changed.
        EXPECT_EQ(IOTC_ER_ALREADY_INITIALIZED, IOTC_Initialize2(0));
        EXPECT_EQ(IOTC_ER_SETTINGS_LOCKED, IOTC_Setup_Force_Relay(1));
        EXPECT_EQ(IOTC_ER_INVALID_SID, IOTC_Connect_ByUID_Parallel("X", 5));
    }
}

TEST(Lifecycle, ShutDownWakesEveryBlockedCall) {
    const uint16_t lanPort = FreeUdpPort();
    iotc::CIotcDevice device(DeviceConfig("WAKE-UID", lanPort), nullptr);
    ASSERT_EQ(0, device.Start());
    auto client = std::make_unique<CClient>(tagClientSetup{{}, lanPort, false, 10000, 60000});
    const int sid = CClient::Connect("WAKE-UID");
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    // Channel 2 is opened so RDT_Create on it waits for a peer that never answers.
    ASSERT_EQ(0, IOTC_Session_Channel_ON(sid, 2));
    // Each result starts at 1, a value none of these calls returns, so "!= 1" means the call has
    // returned.
    std::atomic<int> rdtCreate{1}, ioctrl{1}, connect{1};
    std::vector<std::thread> blocked;
    blocked.emplace_back([&] { rdtCreate = RDT_Create(sid, 60000, 2); });
    blocked.emplace_back([&] {
        unsigned type = 0;
        char buf[16];
        ioctrl = avRecvIOCtrl(av, &type, buf, sizeof(buf), 60000);
    });
    blocked.emplace_back([&] { connect = CClient::Connect("NOBODY-UID"); });
    // The pause gives the three threads time to enter their calls before shut-down starts.
    std::this_thread::sleep_for(50ms);
    // Destroying the client de-initialises the SDK while the calls still have up to 60 s of
    // timeout left, so they return only if shut-down wakes them.
    client.reset();
    EXPECT_TRUE(WaitFor([&] { return rdtCreate != 1 && ioctrl != 1 && connect != 1; }));
    for (auto& t : blocked) t.join();
    EXPECT_LT(rdtCreate.load(), 0);
    EXPECT_LT(ioctrl.load(), 0);
    EXPECT_EQ(IOTC_ER_CONNECT_ABORTED, connect.load());
}

}  // namespace
