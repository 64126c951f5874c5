// The device link against a camera on loopback: sessions, status reports,
// command queue, control messages, live streams and relogin of a silent camera.
#include <algorithm>
#include <cstring>

#include "LinkFixture.h"
#include "Pubinc/BasePlaySDK.h"
#include "iotc/iotc_api.h"
#include "iotc/wire/Net.h"
#include "p2pserver/P2PServer.h"

using namespace linktest;

namespace {

// Each test gets a fresh UDP port, shared by the link's LAN settings and the fake cameras it
// creates; the link reports into m_sink.
class Link : public ::testing::Test {
protected:
    void SetUp() override {
        m_lanPort = FreeUdpPort();
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(m_lanPort)));
        m_net.setMessageSink(&m_sink);
    }
    void TearDown() override {
        m_net.setMessageSink(nullptr);
        m_net.uninit();
    }
    // Polls until the node exists and reports online; returns false if WaitFor gives up.
    bool Online(const std::string& uid) {
        return WaitFor([&] {
            auto node = m_net.findDevice(uid);
            return node && node->online();
        });
    }

    uint16_t m_lanPort = 0;
    CTutkNet m_net;
    Sink m_sink;
};

// Records the media the link delivers.
class MediaSink : public CBOnAVData {
public:
    void OnAVFormat(uint32_t v, uint32_t a, uint32_t rate, uint32_t ch, uint32_t bits) override {
        std::lock_guard<std::mutex> guard(m_lock);
        formats.push_back({v, a, rate, ch, bits});
    }
    void OnAVData(const uint8_t* block, int length, uint32_t type) override {
        std::lock_guard<std::mutex> guard(m_lock);
        FrameHeader h;
        std::memcpy(&h, block, sizeof(h));
        EXPECT_EQ(h.frameType, type);
        EXPECT_EQ(int(h.payloadLen) + 36, length);
        headers.push_back(h);
        // The payload starts 36 bytes into the block, so an 8-byte frame arrives as a 44-byte
        // block.
        payloads.emplace_back(block + 36, block + length);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return headers.size();
    }
    std::mutex m_lock;
    std::vector<std::vector<uint32_t>> formats;
    std::vector<FrameHeader> headers;
    std::vector<std::vector<uint8_t>> payloads;
};

}  // namespace

TEST_F(Link, ConnectsLogsInAndKeepsTheLoginReply) {
    FakeCamera camera("CAM-1", "pw", m_lanPort);
    ASSERT_EQ(camera.Start(), 0);
    EXPECT_TRUE(m_net.addDevice("CAM-1", "admin", "pw"));
    ASSERT_TRUE(Online("CAM-1"));
    // Only one state report: the connect and login were reported online once.
    EXPECT_EQ(m_sink.States(), std::vector<std::string>{"CAM-1:1"});
    auto node = m_net.findDevice("CAM-1");
    EXPECT_EQ(node->devInfo().model, "QX-1");
    EXPECT_EQ(node->devInfo().StreamFlag(), 1);
    tagIOTCSessionInfo info{};
    ASSERT_TRUE(node->getSessionInfo(&info));
    EXPECT_EQ(info.Mode, 2) << "found on the LAN";

    // The same credentials again change nothing; a new password logs in again.
    m_net.addDevice("CAM-1", "admin", "pw");
    // Gives the link time to act on the repeated addDevice before the login count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(camera.logins, 1);
    // The camera's account changes first so that the relogin with pw2 is accepted.
    camera.Device().SetAccount("admin", "pw2");
    m_net.addDevice("CAM-1", "admin", "pw2");
    ASSERT_TRUE(WaitFor([&] { return camera.logins == 2 && node->online(); }));
}

TEST_F(Link, ARefusedLoginIsReportedOnceAndWaitsForNewCredentials) {
    FakeCamera camera("CAM-2", "right", m_lanPort);
    ASSERT_EQ(camera.Start(), 0);
    m_net.addDevice("CAM-2", "admin", "wrong");
    // Waits for the refusal to be reported before the rounds are counted.
    ASSERT_TRUE(WaitFor([&] { return !m_sink.Errors().empty(); }));
    // Rounds of the supervisor in which three retries would have come due.
    const tagLinkTimings timings = FastTimings();
    // With FastTimings each retry takes 300 / 20 + 1 = 16 rounds, so due lies 48 rounds past the
    // current count.
    const uint64_t due = m_net.supervisorRounds() + 3 * uint64_t(timings.retryMs / timings.supervisorMs + 1);
    ASSERT_TRUE(WaitFor([&] { return m_net.supervisorRounds() >= due; }));
    EXPECT_EQ(m_sink.Errors(), std::vector<std::string>{"CAM-2:-4"})
        << "no retry while the password is wrong";
    m_net.addDevice("CAM-2", "admin", "right");
    EXPECT_TRUE(Online("CAM-2"));
}

TEST_F(Link, AnUnreachableCameraIsOfflineAndRemovingItAbortsTheConnect) {
    // No camera is started and no server is configured, so the connect cannot succeed.
    m_net.addDevice("NOBODY", "admin", "pw");
    ASSERT_TRUE(WaitFor([&] { return !m_sink.Errors().empty(); }));
    EXPECT_EQ(m_sink.Errors()[0], "NOBODY:-5") << "no server and no LAN answer";
    // A connect in flight (the LAN lookup waits seconds) is aborted by the removal.
    const auto node = m_net.findDevice("NOBODY");
    // Waits for the next connect attempt to be in flight before removing the node.
    ASSERT_TRUE(WaitFor([&] { return node->connecting(); })) << "the next attempt";
    m_net.removeDevice("NOBODY");
    // Read right after removeDevice with no wait, so the abort must already be recorded when the
    // removal returns.
    EXPECT_EQ(node->lastConnectResult(), IOTC_ER_CONNECT_ABORTED);
    EXPECT_EQ(m_net.findDevice("NOBODY"), nullptr);
}

// A camera lost for a moment is reached again after a short wait that grows
// with each failed attempt, not after the full retry period; the period stays
// the longest wait.
TEST(LinkRetry, ALostCameraIsTriedAgainSoonThenLessOften) {
    // A link and port of its own, so the longer retryMs affects no other test.
    const uint16_t port = FreeUdpPort();
    tagLinkTimings timings = FastTimings();
    timings.retryMs = 8000;  // the old rule: a retry only every 8 s here
    CTutkNet net;
    net.setTimings(timings);
    ASSERT_TRUE(net.init(LoopbackSettings(port)));
    Sink sink;
    net.setMessageSink(&sink);
    auto camera = std::make_unique<FakeCamera>("CAM-BACK", "pw", port);
    ASSERT_EQ(camera->Start(), 0);
    net.addDevice("CAM-BACK", "admin", "pw");
    auto node = net.findDevice("CAM-BACK");
    ASSERT_TRUE(WaitFor([&] { return node->online(); }));

    // Destroying the camera stops its device.
    camera.reset();  // gone: the session ends and the next attempt finds nobody
    ASSERT_TRUE(WaitFor([&] { return !node->online(); }));
    ASSERT_TRUE(WaitFor([&] { return node->connecting(); }));
    // The camera returns only after an attempt has failed, so the test measures the wait that
    // follows a failure.
    ASSERT_TRUE(WaitFor([&] { return !node->connecting(); }, 30s)) << "the first attempt fails";
    camera = std::make_unique<FakeCamera>("CAM-BACK", "pw", port);
    ASSERT_EQ(camera->Start(), 0);
    // Rounds are counted from the moment the camera returns.
    const uint64_t back = net.supervisorRounds();
    ASSERT_TRUE(WaitFor([&] { return node->online(); }, 30s));
    const uint64_t rounds = net.supervisorRounds() - back;
    // 8000 / 20 = 400 rounds per retry period, so the camera must be back online in under 200
    // rounds.
    EXPECT_LT(rounds, uint64_t(timings.retryMs / timings.supervisorMs) / 2)
        << "back within half the retry period's rounds, not after it";
    net.setMessageSink(nullptr);
    net.uninit();
}

TEST(LinkStatus, AUidTheServerDoesNotKnowIsAnUnknownDevice) {
    p2pserver::tagServerConfig config;
    // Port 0 lets the server bind any free port, which Port() reads back.
    iotc::net::ParseHostPort("127.0.0.1:0", config.listen);
    p2pserver::CP2PServer server(config);
    ASSERT_EQ(server.Start(), 0);
    tagLinkSettings settings = LoopbackSettings(FreeUdpPort());
    settings.servers = {"127.0.0.1:" + std::to_string(server.Port())};
    CTutkNet net;
    net.setTimings(FastTimings());
    ASSERT_TRUE(net.init(settings));
    Sink sink;
    net.setMessageSink(&sink);
    // The UID was never registered with this server, and the link is expected to report -3.
    net.addDevice("NEVER-REGISTERED", "admin", "pw");
    ASSERT_TRUE(WaitFor([&] { return !sink.Errors().empty(); }));
    EXPECT_EQ(sink.Errors()[0], "NEVER-REGISTERED:-3");
    net.setMessageSink(nullptr);
    net.uninit();
}

TEST(LinkQueue, SameKindAndParamReplacesAndAHeartbeatWithWorkBehindItIsDropped) {
    CTutkNet net;
    // A node built without init; only its command queue is exercised.
    CDevNode node(&net, "Q", "u", "p");
    // pushCmd returns false while the node is offline.
    EXPECT_FALSE(node.pushCmd(DNCmd{DN_CMD_IOCTRL, 0x882, {}})) << "not online: not queued";
    node.setOnline(true);
    EXPECT_TRUE(node.pushCmd(DNCmd{DN_CMD_IOCTRL, 0x882, {1}}));
    EXPECT_TRUE(node.pushCmd(DNCmd{DN_CMD_IOCTRL, 0x886, {}}));
    EXPECT_TRUE(node.pushCmd(DNCmd{DN_CMD_IOCTRL, 0x882, {2}}));
    EXPECT_EQ(node.queuedCommands(), 2u) << "the second 0x882 replaced the first";
    // Two dealCmd calls drain the two queued commands.
    node.dealCmd();
    node.dealCmd();
    EXPECT_EQ(node.queuedCommands(), 0u);

    // A heartbeat queued ahead of other work is dropped when dealCmd takes that work, leaving
    // nothing queued.
    node.pushCmd(DNCmd{DN_CMD_HEART, 0, {}});
    node.pushCmd(DNCmd{DN_CMD_IOCTRL, 0x882, {}});
    node.dealCmd();  // takes the control message, drops the heartbeat
    EXPECT_EQ(node.queuedCommands(), 0u);
    // Set back offline before the node and the link are destroyed.
    node.setOnline(false);
}

TEST_F(Link, ControlMessagesGoOutAndRepliesReachOnlyAnOpenDialog) {
    FakeCamera camera("CAM-3", "pw", m_lanPort);
    // Answers alarm requests with a fixed SAlarm whose endMinute, 30, is checked later.
    camera.onMessage = [&](int client, uint32_t type, const std::vector<uint8_t>&) {
        if (type == ioctrl::IOCTRL_ALARM_GET_REQ) {
            const auto reply = ioctrl::SAlarm{1, 3, 0, 1, 0, 8, 0, 18, 30}.Encode();
            camera.Device().SendIOCtrl(client, ioctrl::IOCTRL_ALARM_GET_RESP, reply.data(), reply.size());
        }
    };
    ASSERT_EQ(camera.Start(), 0);
    EXPECT_FALSE(m_net.postIOMsg("CAM-3", ioctrl::IOCTRL_ALARM_GET_REQ, nullptr, 0)) << "not online yet";
    m_net.addDevice("CAM-3", "admin", "pw");
    ASSERT_TRUE(Online("CAM-3"));

    ASSERT_TRUE(m_net.postIOMsg("CAM-3", ioctrl::IOCTRL_ALARM_GET_REQ, nullptr, 0));
    ASSERT_TRUE(WaitFor([&] { return camera.Got(ioctrl::IOCTRL_ALARM_GET_REQ); }));
    // Gives a reply time to arrive while no cfg sink is set.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(m_sink.Cfg().empty()) << "no dialog open: dropped";

    // With the sink set, replies reach m_sink.Cfg().
    m_net.setCfgSink(&m_sink);
    ASSERT_TRUE(m_net.postIOMsg("CAM-3", ioctrl::IOCTRL_ALARM_GET_REQ, nullptr, 0));
    ASSERT_TRUE(WaitFor([&] { return !m_sink.Cfg().empty(); }));
    const auto reply = m_sink.Cfg()[0];
    EXPECT_EQ(reply.type, ioctrl::IOCTRL_ALARM_GET_RESP);
    EXPECT_EQ(ioctrl::SAlarm::Decode(reply.data.data(), reply.data.size()).endMinute, 30);
    m_net.setCfgSink(nullptr);

    // Command 35 maps to control code 12 with a point (see the LinkPtz table), so point 9 lands in
    // the third byte: {12, 0, 9, 0, ...}.
    EXPECT_TRUE(m_net.sendPTZCtrl("CAM-3", 35, 9, 0));
    ASSERT_TRUE(WaitFor([&] { return camera.Got(ioctrl::IOCTRL_PTZ_COMMAND); }));
    for (auto& m : camera.Messages()) {
        if (m.type == ioctrl::IOCTRL_PTZ_COMMAND) {
            EXPECT_EQ(m.data, (std::vector<uint8_t>{12, 0, 9, 0, 0, 0, 0, 0})) << "preset call, point 9";
        }
    }
    EXPECT_FALSE(m_net.sendPTZCtrl("CAM-3", 99, 1, 0)) << "a command number outside the table sends nothing";
}

TEST_F(Link, LiveStreamStartsOnAKeyFrameReportsFormatsAndStops) {
    FakeCamera camera("CAM-4", "pw", m_lanPort);
    ASSERT_EQ(camera.Start(), 0);
    m_net.addDevice("CAM-4", "admin", "pw");
    ASSERT_TRUE(Online("CAM-4"));
    MediaSink media;
    ASSERT_TRUE(m_net.openAVStream("CAM-4", 1, &media, nullptr));
    // Waits until the device has the link's client on live channel 1 before it sends frames.
    ASSERT_TRUE(WaitFor([&] { return camera.Device().LiveStream(camera.Device().Clients()[0]) == 1; }));

    const uint8_t payload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    iotc::tagDeviceFrame key{78, 1, 0, 1700000000, 123456};
    iotc::tagDeviceFrame delta{78, 0, 0, 0, 0};
    // The device starts every client on a key frame; the link too skips anything before one.
    ASSERT_TRUE(WaitFor([&] {
        camera.Device().SendVideoFrame(1, key, payload, sizeof(payload));
        std::this_thread::sleep_for(20ms);
        return media.Count() > 0;
    }));
    // One delta frame and one audio frame follow the delivered key frame.
    camera.Device().SendVideoFrame(1, delta, payload, sizeof(payload));
    iotc::tagDeviceFrame audio{0x8A, 0x0E, 0, 0, 0};
    camera.Device().SendAudioFrame(audio, payload, 4);
    // Waits for both format reports and an audio frame.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(media.m_lock);
        return media.formats.size() == 2 &&
               std::any_of(media.headers.begin(), media.headers.end(),
                           [](const FrameHeader& h) { return h.frameType == FourCC::A_FR; });
    }));
    {
        std::lock_guard<std::mutex> guard(media.m_lock);
        EXPECT_EQ(media.formats[0], (std::vector<uint32_t>{28, 0, 0, 0, 0}));
        EXPECT_EQ(media.formats[1], (std::vector<uint32_t>{0, kAudioG711A, 16000, 1, 16}));
        const FrameHeader& first = media.headers[0];
        EXPECT_EQ(first.frameType, FourCC::I_FR);
        EXPECT_EQ(first.frameCount, 1u);
        EXPECT_EQ(first.keyFrameCount, 1u);
        // The key frame's time fields 1700000000 and 123456 come back as seconds 1700000000 and
        // millis 456.
        EXPECT_EQ(first.seconds, 1700000000u);
        EXPECT_EQ(first.millis, 456u);
        EXPECT_EQ(media.payloads[0], std::vector<uint8_t>(payload, payload + sizeof(payload)));
        for (const FrameHeader& h : media.headers) {
            if (h.frameType == FourCC::A_FR) {
                // The audio frame was sent with zero time fields.
                EXPECT_GT(h.seconds, 1700000000u) << "no camera time: the local clock";
            }
        }
    }
    EXPECT_GT(m_net.getBitRate("CAM-4"), 0.0);

    ASSERT_TRUE(m_net.closeAVStream("CAM-4"));
    ASSERT_TRUE(WaitFor([&] { return camera.Got(ioctrl::IOCTRL_LIVE_STOP); }));
    std::vector<uint8_t> start, stop;
    for (auto& m : camera.Messages()) {
        // Keeps the last start and stop messages logged.
        if (m.type == ioctrl::IOCTRL_LIVE_START) start = m.data;
        if (m.type == ioctrl::IOCTRL_LIVE_STOP) stop = m.data;
    }
    EXPECT_EQ(start, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 0}))
        << "sub stream, stream flag from the login reply";
    // The stop message repeats the start message's bytes.
    EXPECT_EQ(stop, start);
}

TEST_F(Link, ASilentCameraIsLoggedInAgain) {
    FakeCamera camera("CAM-5", "pw", m_lanPort);
    // With heartbeats unanswered, the link gives up on the session and logs in again.
    camera.answerHeart = false;
    ASSERT_EQ(camera.Start(), 0);
    m_net.addDevice("CAM-5", "admin", "pw");
    ASSERT_TRUE(WaitFor([&] { return camera.logins >= 2; })) << "two heartbeat checks without an answer";
    EXPECT_TRUE(camera.Got(ioctrl::IOCTRL_HEART_REQ));
    const auto states = m_sink.States();
    ASSERT_GE(states.size(), 2u);
    // states[0] is the first online report, and the second entry is the camera going offline.
    EXPECT_EQ(states[1], "CAM-5:0");
}

TEST_F(Link, ACameraThatGoesAwayIsReportedOfflineAndFoundAgain) {
    // Held by pointer so it can be replaced by a new camera on the same port and UID; KeyOf gives
    // the new one the same key.
    auto camera = std::make_unique<FakeCamera>("CAM-6", "pw", m_lanPort);
    ASSERT_EQ(camera->Start(), 0);
    m_net.addDevice("CAM-6", "admin", "pw");
    ASSERT_TRUE(Online("CAM-6"));
    camera->Stop();
    ASSERT_TRUE(WaitFor([&] { return m_sink.States().size() >= 2; }));
    EXPECT_EQ(m_sink.States()[1], "CAM-6:0");
    camera = std::make_unique<FakeCamera>("CAM-6", "pw", m_lanPort);
    ASSERT_EQ(camera->Start(), 0);
    EXPECT_TRUE(WaitFor([&] { return m_sink.States().size() >= 3; }));
    EXPECT_EQ(m_sink.States()[2], "CAM-6:1");
}

// Each entry holds a command number, the expected control code and whether it carries a point.
// Command 9 has no entry and is refused.
TEST(LinkPtz, CommandNumbersMapToControlCodes) {
    const std::tuple<int, int, bool> table[] = {
        {0, 0, false},   {1, 1, false},   {3, 6, false},   {5, 2, false},  {7, 3, false}, {14, 23, false},
        {15, 24, false}, {16, 26, false}, {17, 25, false}, {33, 10, true}, {35, 12, true}};
    for (auto [cmd, code, point] : table) {
        uint8_t c = 0;
        bool isPoint = false;
        ASSERT_TRUE(PtzControlCode(cmd, c, isPoint)) << cmd;
        EXPECT_EQ(c, code);
        EXPECT_EQ(isPoint, point);
    }
    uint8_t c;
    bool p;
    EXPECT_FALSE(PtzControlCode(9, c, p));
}

TEST_F(Link, ACodecChangeIsReportedAndWaitsForTheNextKeyFrame) {
    FakeCamera camera("CAM-7", "pw", m_lanPort);
    ASSERT_EQ(camera.Start(), 0);
    m_net.addDevice("CAM-7", "admin", "pw");
    ASSERT_TRUE(Online("CAM-7"));
    MediaSink media;
    // Stream 0 this time.
    ASSERT_TRUE(m_net.openAVStream("CAM-7", 0, &media, nullptr));
    const uint8_t payload[] = {1, 2, 3, 4};
    ASSERT_TRUE(WaitFor([&] {
        camera.Device().SendVideoFrame(0, iotc::tagDeviceFrame{78, 1, 0, 0, 0}, payload, sizeof(payload));
        std::this_thread::sleep_for(20ms);
        return media.Count() > 0;
    }));
    // The count after the first key frame; exactly one more block may arrive.
    const size_t before = media.Count();
    // A delta frame of the new type comes first and must be dropped; only the key frame of that
    // type is delivered.
    camera.Device().SendVideoFrame(0, iotc::tagDeviceFrame{80, 0, 0, 0, 0}, payload, sizeof(payload));
    camera.Device().SendVideoFrame(0, iotc::tagDeviceFrame{80, 1, 0, 0, 0}, payload, sizeof(payload));
    ASSERT_TRUE(WaitFor([&] { return media.Count() == before + 1; }));
    std::lock_guard<std::mutex> guard(media.m_lock);
    // The last format report is the new codec's.
    EXPECT_EQ(media.formats.back(), (std::vector<uint32_t>{29, 0, 0, 0, 0}));
    EXPECT_EQ(media.headers.back().frameType, FourCC::I_FR) << "the delta frame after the change was dropped";
}

TEST(LinkLifecycle, UninitTwiceIsHarmlessAndLeavesNoSession) {
    CTutkNet net;
    net.setTimings(FastTimings());
    ASSERT_TRUE(net.init(LoopbackSettings(FreeUdpPort())));
    // A second init while running returns true.
    EXPECT_TRUE(net.init(LoopbackSettings(FreeUdpPort()))) << "idempotent while running";
    net.addDevice("X", "admin", "pw");
    net.uninit();
    net.uninit();
    // After uninit the device added before it is gone and the link is not running.
    EXPECT_EQ(net.findDevice("X"), nullptr);
    EXPECT_FALSE(net.running());
}
