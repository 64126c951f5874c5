// Control messages and live media between a device and the client: what the
// client's receive calls return, and how flow control drops whole frames.
#include <algorithm>
#include <cstring>

#include "IotcFixture.h"
#include "iotc/wire/Crypto.h"

using namespace iotctest;

namespace {

// A logged-in client session on a LAN device.
class AvSession : public ::testing::Test {
protected:
    void SetUp() override {
        lanPort = FreeUdpPort();
        device = std::make_unique<iotc::CIotcDevice>(DeviceConfig("AV-UID", lanPort), &rec);
        ASSERT_EQ(0, device->Start());
        client = std::make_unique<CClient>(tagClientSetup{{}, lanPort});
        sid = CClient::Connect("AV-UID");
        av = CClient::Login(sid);
        ASSERT_GE(av, 0);
        ASSERT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
        id = rec.LastLogin();
    }
    void StartLive(int stream = 0) {
        char request[8] = {};
        request[4] = char(stream);
        ASSERT_EQ(0, avSendIOCtrl(av, iotc::kIoCtrlLiveStart, request, 8));
        ASSERT_TRUE(WaitFor([&] { return device->LiveStream(id) == stream; }));
    }
    int Video(uint8_t key, uint32_t sec, size_t size, char fill = 'v', int stream = 0) {
        std::vector<char> data(size, fill);
        return device->SendVideoFrame(stream, {78, key, 0, sec, 1234}, data.data(), data.size());
    }
    struct tagGot {
        int rc;
        unsigned index;
        tagFrameInfo info;
        int actual, expected;
    };
    tagGot Recv() {
        tagGot g{};
        int infoSize = 0;
        g.rc = avRecvFrameData2(av, buffer.data(), int(buffer.size()), &g.actual, &g.expected,
                                reinterpret_cast<char*>(&g.info), 16, &infoSize, &g.index);
        return g;
    }
    tagGot RecvWait() {
        tagGot g{};
        WaitFor([&] { return (g = Recv()).rc != AV_ER_NO_FRAME; });
        return g;
    }

    uint16_t lanPort = 0;
    CRecorder rec;
    std::unique_ptr<iotc::CIotcDevice> device;
    std::unique_ptr<CClient> client;
    int sid = -1, av = -1, id = -1;
    std::vector<char> buffer = std::vector<char>(2097152);
};

TEST_F(AvSession, ControlMessagesTravelBothWaysAndReceiveTimesOut) {
    ASSERT_EQ(0, avSendIOCtrl(av, 0x890, "heartbeat", 9));
    ASSERT_TRUE(WaitFor([&] { return rec.Msgs() == 1; }));
    EXPECT_EQ(0x890u, rec.msgs[0].type);
    EXPECT_EQ(9u, rec.msgs[0].data.size());

    unsigned type = 0;
    char buf[2048];
    EXPECT_EQ(AV_ER_TIMEOUT, avRecvIOCtrl(av, &type, buf, sizeof(buf), 30));
    std::vector<uint8_t> reply(156, 7);
    ASSERT_EQ(0, device->SendIOCtrl(id, 0x881, reply.data(), reply.size()));
    EXPECT_EQ(156, avRecvIOCtrl(av, &type, buf, sizeof(buf), 5000));
    EXPECT_EQ(0x881u, type);
    EXPECT_EQ(7, buf[155]);
    ASSERT_EQ(0, device->SendIOCtrl(id, 0x891, nullptr, 0));
    EXPECT_EQ(0, avRecvIOCtrl(av, &type, buf, sizeof(buf), 5000));
    EXPECT_EQ(AV_ER_INVALID_ARG, avSendIOCtrl(av, 1, buf, 16385));
}

TEST_F(AvSession, LiveVideoStartsOnAKeyFrameAndCarriesItsFrameInformation) {
    EXPECT_EQ(AV_ER_NO_FRAME, Recv().rc);
    EXPECT_EQ(0, Video(1, 5, 100)) << "nobody watches before the live start";
    StartLive();
    EXPECT_EQ(0, Video(0, 5, 100)) << "frames before the first key frame are skipped";
    EXPECT_EQ(1, Video(1, 1700000000, 300000));  // spans several pieces
    EXPECT_EQ(1, Video(0, 0, 10));
    tagGot g = RecvWait();
    ASSERT_EQ(300000, g.rc);
    EXPECT_EQ(300000, g.expected);
    EXPECT_EQ(78, g.info.codec_id);
    EXPECT_EQ(1, g.info.flags);
    EXPECT_EQ(1700000000u, g.info.timestamp);
    EXPECT_EQ(1234u, g.info.msCounter);
    EXPECT_EQ(1, g.info.onlineNum);
    g = RecvWait();
    EXPECT_EQ(10, g.rc);
    EXPECT_EQ(0, g.info.flags);
    EXPECT_EQ(AV_ER_NO_FRAME, Recv().rc);
    // The other stream index reaches nobody here.
    EXPECT_EQ(0, Video(1, 0, 10, 'x', 1));
}

TEST_F(AvSession, AudioFramesArriveInOrderWithTheirFormat) {
    StartLive();
    for (int i = 0; i < 3; ++i) {
        std::vector<char> pcm(320, char(i));
        ASSERT_EQ(1, device->SendAudioFrame({0x8A, 0x0E, 0, 0, 0}, pcm.data(), pcm.size()));
    }
    char info[16];
    unsigned index = 0;
    for (int i = 0; i < 3; ++i) {
        int rc = AV_ER_NO_FRAME;
        ASSERT_TRUE(WaitFor([&] {
            return (rc = avRecvAudioData(av, buffer.data(), 20480, info, 16, &index)) != AV_ER_NO_FRAME;
        }));
        EXPECT_EQ(320, rc);
        EXPECT_EQ(char(i), buffer[0]);
        EXPECT_EQ(0x0E, info[2]);
        EXPECT_EQ(0x8A, uint8_t(info[0]));
    }
}

TEST_F(AvSession, ClientFallingBehindLosesWholeFramesUpToTheNextKeyFrame) {
    StartLive();
    // Never read while 12 MiB arrive: more than the client keeps for one index.
    // Key frames are retried until the device's own backlog lets them through.
    for (int i = 0; i < 12; ++i)
        while (Video(1, 0, 1 << 20) == 0) std::this_thread::sleep_for(1ms);
    // The client has taken in all of it (and lost its tail) before the next
    // frames leave, whatever the transport holds on the way.
    ASSERT_TRUE(WaitFor([&] {
        tagIOTCSessionInfo info{};
        info.Size = sizeof(info);
        return IOTC_Session_Check_Ex(sid, &info) == 0 && info.KBytesReceived >= 12 * 1024;
    }));
    for (int i = 0; i < 3; ++i)
        Video(0, 0, 10, 'p');  // dropped here or at the device: no key frame before them
    while (Video(1, 0, 100, 'k') == 0) std::this_thread::sleep_for(1ms);
    // Frames still on their way would find room once reading starts. A control
    // message sent now travels behind them on the same link, so once it is
    // read the client has queued or dropped every frame above.
    constexpr unsigned kMarker = 0x8FF;
    ASSERT_EQ(0, device->SendIOCtrl(id, kMarker, nullptr, 0));
    unsigned type = 0;
    char message[64];
    while (type != kMarker) ASSERT_LE(0, avRecvIOCtrl(av, &type, message, sizeof(message), 10000));
    std::vector<int> results;
    tagGot g{};
    int polls = 0;
    ASSERT_TRUE(WaitFor([&] {
        g = Recv();
        if (g.rc != AV_ER_NO_FRAME) results.push_back(g.rc);
        // A key frame that met a full client queue is dropped there too: send
        // another now and then, as a camera does every few seconds.
        if (++polls % 100 == 0) Video(1, 0, 100, 'k');
        return g.rc == 100;
    }));
    EXPECT_EQ(1 << 20, results.front());
    EXPECT_NE(results.end(), std::find(results.begin(), results.end(), AV_ER_LOSED_THIS_FRAME));
    EXPECT_EQ(results.end(), std::find(results.begin(), results.end(), 10))
        << "no frame without its key frame";
    EXPECT_EQ(1, g.info.flags);
}

TEST_F(AvSession, SlowClientIsSkippedWhileOthersGetEveryFrame) {
    // A second client that logs in, starts live video and then never reads its socket.
    const auto dial = DialTls(device->SessionPort(), 4096);
    ASSERT_TRUE(dial);
    const int fd = dial->fd;
    iotc::wire::CFrameDecoder d;
    CFakeDevice::Send(fd, iotc::wire::kConnect, 0, iotc::wire::EncodeConnect({"AV-UID", {}}));
    iotc::wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1));
    iotc::wire::tagConnectAck ack;
    ASSERT_TRUE(iotc::wire::DecodeConnectAck(p, h.length, ack));
    iotc::wire::tagLogin login{
        "admin", iotc::wire::LoginProof("secret", ack.nonce.data(), 16, dial->tunnel->Binding(), "admin")};
    CFakeDevice::Send(fd, iotc::wire::kLogin, 0, iotc::wire::EncodeLogin(login));
    CFakeDevice::Send(fd, iotc::wire::kIoCtrl, 0, {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(WaitFor([&] { return rec.Logins() == 2 && device->LiveStream(rec.LastLogin()) == 0; }));
    StartLive();

    // Paced like a camera; the fast client reads as it goes.
    constexpr int kFrames = 200;
    int skippedForSlow = 0, frames = 0, losses = 0;
    unsigned last = 0;
    auto drain = [&] {
        for (tagGot g = Recv(); g.rc != AV_ER_NO_FRAME; g = Recv()) {
            if (g.rc == AV_ER_LOSED_THIS_FRAME) ++losses;
            if (g.rc >= 0) last = g.index, ++frames;
        }
    };
    for (int i = 0; i < kFrames; ++i) {
        const int sent = Video(i % 20 == 0, 0, 64 * 1024);
        skippedForSlow += sent < 2 ? 1 : 0;
        ASSERT_GE(sent, 1) << "the fast client is never skipped";
        drain();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitFor([&] {
        drain();
        return frames == kFrames;
    }));
    EXPECT_GT(skippedForSlow, 0);
    EXPECT_EQ(0, losses);
    EXPECT_EQ(unsigned(kFrames - 1), last);
}

TEST_F(AvSession, CleanBufDropsQueuedFrames) {
    StartLive();
    ASSERT_EQ(1, Video(1, 0, 100));
    ASSERT_TRUE(WaitFor([&] { return IOTC_Session_Check(sid, nullptr) == 0; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, avClientCleanBuf(av));
    EXPECT_EQ(AV_ER_NO_FRAME, Recv().rc);
}

TEST_F(AvSession, MediaWaitsWakeOnTheFrameAndTimeOutWithoutOne) {
    StartLive();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(AV_ER_TIMEOUT, avWaitFrameData(av, 30));
    EXPECT_EQ(AV_ER_TIMEOUT, avWaitAudioData(av, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
    struct tagCase {
        bool video;
    };
    for (const tagCase c : {tagCase{true}, tagCase{false}}) {
        std::atomic<int> woke{1};
        std::thread waiter([&] { woke = c.video ? avWaitFrameData(av, 60000) : avWaitAudioData(av, 60000); });
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(1, woke.load()) << "video " << c.video;
        std::vector<char> pcm(320, 'a');
        if (c.video) {
            ASSERT_EQ(1, Video(1, 0, 100));
        } else {
            ASSERT_EQ(1, device->SendAudioFrame({0x8A, 0x0E, 0, 0, 0}, pcm.data(), pcm.size()));
        }
        EXPECT_TRUE(WaitFor([&] { return woke != 1; })) << "video " << c.video;
        waiter.join();
        EXPECT_EQ(0, woke.load()) << "video " << c.video;
        // Nothing was taken by the wait, and a ready frame answers at once.
        EXPECT_EQ(0, c.video ? avWaitFrameData(av, 0) : avWaitAudioData(av, 0));
        if (c.video) {
            EXPECT_EQ(100, Recv().rc);
        } else {
            unsigned index = 0;
            EXPECT_EQ(320, avRecvAudioData(av, buffer.data(), 20480, nullptr, 0, &index));
        }
    }
}

TEST_F(AvSession, StoppedIndexWakesItsWaitersAndRefusesCalls) {
    std::atomic<int> blocked{1}, video{1}, audio{1};
    std::thread waiter([&] {
        unsigned type = 0;
        char buf[16];
        blocked = avRecvIOCtrl(av, &type, buf, sizeof(buf), 60000);
    });
    std::thread videoWaiter([&] { video = avWaitFrameData(av, 60000); });
    std::thread audioWaiter([&] { audio = avWaitAudioData(av, 60000); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, avClientStop(av));
    EXPECT_TRUE(WaitFor([&] { return blocked != 1 && video != 1 && audio != 1; }));
    waiter.join();
    videoWaiter.join();
    audioWaiter.join();
    EXPECT_EQ(AV_ER_INVALID_INDEX, blocked.load());
    EXPECT_EQ(AV_ER_INVALID_INDEX, video.load());
    EXPECT_EQ(AV_ER_INVALID_INDEX, audio.load());
    EXPECT_EQ(AV_ER_INVALID_INDEX, avWaitFrameData(av, 0));
    EXPECT_EQ(AV_ER_INVALID_INDEX, avSendIOCtrl(av, 1, nullptr, 0));
    EXPECT_EQ(AV_ER_INVALID_INDEX, Recv().rc);
    EXPECT_EQ(AV_ER_INVALID_INDEX, avClientCleanBuf(av));
    // The channel is free for a new login.
    EXPECT_GE(CClient::Login(sid), 0);
}

}  // namespace
