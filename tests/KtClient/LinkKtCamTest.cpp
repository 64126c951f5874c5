// The device link against the camera program on loopback: login, the live
// stream of real H.264 with audio, the LAN search, a recording downloaded, and
// a camera that goes away and comes back.
#include <filesystem>
#include <fstream>

#include "KtClient/link/MyNetFunc.h"
#include "KtClient/link/RDTChannel.h"
#include "LinkFixture.h"
#include "Pubinc/BasePlaySDK.h"
#include "camera/KtCamFixture.h"

using namespace linktest;
namespace fs = std::filesystem;

namespace {

// Keeps each reported format as a five-number vector and the header copied from the front of every
// block; Video counts the blocks whose type is not audio.
class Media : public CBOnAVData {
public:
    void OnAVFormat(uint32_t v, uint32_t a, uint32_t rate, uint32_t ch, uint32_t bits) override {
        std::lock_guard<std::mutex> guard(lock);
        formats.push_back({v, a, rate, ch, bits});
    }
    void OnAVData(const uint8_t* block, int, uint32_t type) override {
        std::lock_guard<std::mutex> guard(lock);
        FrameHeader h;
        std::memcpy(&h, block, sizeof(h));
        headers.push_back(h);
        (void)type;
    }
    size_t Video() {
        std::lock_guard<std::mutex> guard(lock);
        return size_t(std::count_if(headers.begin(), headers.end(),
                                    [](auto& h) { return h.frameType != FourCC::A_FR; }));
    }
    std::mutex lock;
    std::vector<std::vector<uint32_t>> formats;
    std::vector<FrameHeader> headers;
};

// Holds replies until a test takes them. Take removes the first reply of a type, so the same reply
// vector can be waited on again for the next request.
class CfgSink : public CBOnCfgMsg {
public:
    void OnCfgMsg(const std::string&, int type, const uint8_t* data, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        replies.push_back({uint32_t(type), std::vector<uint8_t>(data, data + length)});
    }
    bool Take(uint32_t type, std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = replies.begin(); it != replies.end(); ++it) {
            if (it->type == type) {
                out = it->data;
                replies.erase(it);
                return true;
            }
        }
        return false;
    }
    std::mutex lock;
    std::vector<Received> replies;
};

// Starts the camera program in its own folder under m_dir and points the link at the camera's LAN
// port. It then waits for the login, so every test begins with the node online.
class LinkKtCam : public ::testing::Test {
protected:
    void SetUp() override {
        m_cam = std::make_unique<camtest::CKtCam>(m_dir.Path() + "/cam");
        ASSERT_TRUE(m_cam->Start());
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(m_cam->lanPort)));
        m_net.setMessageSink(&m_sink);
        m_net.addDevice(m_cam->uid, "admin", "secret");
        ASSERT_TRUE(WaitFor([&] {
            auto node = m_net.findDevice(m_cam->uid);
            return node && node->online();
        }));
    }
    void TearDown() override {
        // Both sinks are cleared before uninit so the link no longer reports into them.
        m_net.setCfgSink(nullptr);
        m_net.setMessageSink(nullptr);
        m_net.uninit();
    }
    TestDir m_dir;
    std::unique_ptr<camtest::CKtCam> m_cam;
    CTutkNet m_net;
    Sink m_sink;
};

}  // namespace

TEST_F(LinkKtCam, LiveStreamDeliversAKeyFrameFirstThenPacedVideoAndAudio) {
    auto node = m_net.findDevice(m_cam->uid);
    // The vendor code comes from the camera program's login reply.
    EXPECT_EQ(node->devInfo().vendor, ioctrl::tagDevInfo::VendorCode("HNRW"));
    Media media;
    ASSERT_TRUE(m_net.openAVStream(m_cam->uid, 1, &media, nullptr));
    // Waits for 25 video frames before inspecting; the lock is then held while the vectors are
    // read.
    ASSERT_TRUE(WaitFor([&] { return media.Video() >= 25; }));
    {
        std::lock_guard<std::mutex> guard(media.lock);
        const auto first = std::find_if(media.headers.begin(), media.headers.end(),
                                        [](auto& h) { return h.frameType != FourCC::A_FR; });
        EXPECT_EQ(first->frameType, FourCC::I_FR);
        EXPECT_EQ(first->frameCount, first->keyFrameCount);
        const bool h264 = std::any_of(media.formats.begin(), media.formats.end(), [](auto& f) {
            return f == std::vector<uint32_t>{kVideoH264b, 0, 0, 0, 0};
        });
        EXPECT_TRUE(h264) << "video and audio report their formats on their own threads, in either order";
        const bool audio = std::any_of(media.formats.begin(), media.formats.end(), [](auto& f) {
            return f == std::vector<uint32_t>{0, kAudioG711A, 8000, 1, 16};
        });
        EXPECT_TRUE(audio) << "the camera's A-law tone";
    }
    EXPECT_GT(m_net.getBitRate(m_cam->uid), 0.0);
    ASSERT_TRUE(m_net.closeAVStream(m_cam->uid));
    // Waits until the node's live stream stops running before sampling the count, then waits 300
    // ms to see that the count stays the same.
    ASSERT_TRUE(WaitFor([&] { return !node->liveStream()->running(); }));
    const size_t after = media.Video();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(media.Video(), after) << "no frames after the stream stopped";
}

TEST_F(LinkKtCam, ARecordingIsListedAndDownloadedByteForByte) {
    CfgSink cfg;
    m_net.setCfgSink(&cfg);
    // Asks for the dates that have recordings over a range wide enough to take in any the camera
    // program made.
    const auto dateQuery =
        ioctrl::SRecordQuery{0, {1970, 1, 1, 0, 0, 0, 0}, {2030, 12, 31, 0, 23, 59, 59}}.Encode();
    ASSERT_TRUE(
        m_net.postIOMsg(m_cam->uid, ioctrl::IOCTRL_RECORD_DATE_REQ, dateQuery.data(), int(dateQuery.size())));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(WaitFor([&] { return cfg.Take(ioctrl::IOCTRL_RECORD_DATE_RESP, reply); }));
    const auto dates = ioctrl::SDateList::Decode(reply.data(), reply.size());
    ASSERT_FALSE(dates.dates.empty());
    // Lists the files of the first date returned.
    const auto day = dates.dates[0];
    const auto fileQuery = ioctrl::SRecordQuery{
        0,
        {day.year, day.month, day.day, 0, 0, 0, 0},
        {day.year, day.month, day.day, 0, 23, 59,
         1}}.Encode();
    ASSERT_TRUE(
        m_net.postIOMsg(m_cam->uid, ioctrl::IOCTRL_RECORD_FILE_REQ, fileQuery.data(), int(fileQuery.size())));
    ASSERT_TRUE(WaitFor([&] { return cfg.Take(ioctrl::IOCTRL_RECORD_FILE_RESP, reply); }));
    const auto files = ioctrl::SFileList::Decode(reply.data(), reply.size());
    ASSERT_FALSE(files.names.empty());
    // The listed name goes through SafeBaseName, and that result names both the download request
    // and the local file.
    const std::string name = RDTChannel::SafeBaseName(files.names[0]);
    ASSERT_FALSE(name.empty());

    const auto request = ioctrl::SDownloadRequest{name}.Encode();
    ASSERT_TRUE(
        m_net.postIOMsg(m_cam->uid, ioctrl::IOCTRL_DOWNLOAD_REQ, request.data(), int(request.size())));
    ASSERT_TRUE(WaitFor([&] { return cfg.Take(ioctrl::IOCTRL_DOWNLOAD_RESP, reply); }));
    // The download reply names the channel, and the RDT channel is opened on it against the node
    // found by UID.
    const auto transfer = ioctrl::STransferReply::Decode(reply.data(), reply.size());
    std::unique_ptr<RDTChannel> channel(
        RDTChannel::newRDTChannel(m_net.findDevice(m_cam->uid).get(), int(transfer.channel)));
    ASSERT_TRUE(channel);
    const std::string local = m_dir.Path() + "/down/" + name;
    ASSERT_TRUE(channel->startDownload(name, local));
    ASSERT_TRUE(WaitFor([&] { return channel->finished(); }));
    EXPECT_TRUE(channel->done());
    // The source is the file in the camera program's recordings folder. An empty source would make
    // the equality meaningless, hence the check on want.
    std::ifstream a(local, std::ios::binary), b(m_dir.Path() + "/cam/recordings/" + name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(a)), {}),
        want((std::istreambuf_iterator<char>(b)), {});
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

TEST_F(LinkKtCam, TheLanSearchFindsTheCameraOnce) {
    tagLanSearchSettings settings;
    settings.broadcast = "127.255.255.255";
    // Port 0 lets the system choose the local port.
    settings.localPort = 0;
    settings.cameraPort = m_cam->searchPort;
    settings.windowMs = 1200;
    settings.silenceMs = 400;
    CLanSearchResult result;
    RunLanSearch({"127.0.0.1", "127.0.0.1"}, &result, settings);  // two threads, two answers, one entry
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_TRUE(result.devices.count(m_cam->uid));
}

TEST_F(LinkKtCam, ACameraThatStopsIsReportedOfflineAndComesBackOnline) {
    // States()[0] is the online report from SetUp, so the offline report is the second entry.
    EXPECT_EQ(m_cam->Stop(), 0);
    ASSERT_TRUE(WaitFor([&] { return m_sink.States().size() >= 2; }));
    EXPECT_EQ(m_sink.States()[1], m_cam->uid + ":0");
    ASSERT_TRUE(m_cam->Start());
    // The reconnect is given 30 s.
    EXPECT_TRUE(WaitFor([&] { return m_sink.States().size() >= 3; }, 30s));
    EXPECT_EQ(m_sink.States().back(), m_cam->uid + ":1");
}
