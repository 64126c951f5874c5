// ktcam's live media through the client SDK on loopback: both streams arrive
// paced at the frame rate and decode at their sizes, H.265 on request, the
// tone in G.711 A-law with the frame flags the client reads, and the virtual
// PTZ moves the picture and returns to a preset.
#include "KtCamMediaHelpers.h"

using namespace camtest;
using namespace ioctrl;

namespace {

class KtCamMedia : public CKtCamTest {
protected:
    void Begin(std::vector<std::string> extra = {}) { StartCam(dir.Path(), std::move(extra)); }

    TestDir dir;
};

TEST_F(KtCamMedia, BothStreamsArrivePacedAndDecodeAtTheirSizes) {
    Begin();
    struct tagCase {
        uint8_t stream;
        int width, height;
    };
    for (const tagCase c : {tagCase{0, 1280, 720}, tagCase{1, 640, 360}}) {
        CSession s(cam->uid);
        ASSERT_GE(s.av, 0);
        ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, StreamRequest(c.stream)));
        CDecoder decoder(AV_CODEC_ID_H264);
        std::vector<tagFrame> frames;
        for (int i = 0; i < 26; ++i) {
            tagFrame f;
            ASSERT_TRUE(NextVideo(s, f)) << "frame " << i << " of stream " << int(c.stream);
            EXPECT_EQ(78, f.info.codec_id);
            EXPECT_EQ(0, f.info.cam_index);
            EXPECT_TRUE(decoder.Decode(f.data)) << "frame " << i;
            frames.push_back(std::move(f));
        }
        EXPECT_EQ(1, frames.front().info.flags) << "a viewer starts on a key frame";
        EXPECT_EQ(c.width, decoder.Picture()->width);
        EXPECT_EQ(c.height, decoder.Picture()->height);
        // Paced by the camera's clock: 25 frames span about one second of capture time.
        const uint32_t spanMs = frames.back().info.msCounter - frames.front().info.msCounter;
        EXPECT_GE(spanMs, 850u);
        EXPECT_LE(spanMs, 1300u);
        const time_t now = time(nullptr);
        EXPECT_LE(std::labs(long(frames.back().info.timestamp) - long(now)), 5);
        EXPECT_EQ(frames.back().info.timestamp % 4000000 * 1000 + frames.back().info.msCounter % 1000,
                  frames.back().info.msCounter);
        // The tone: G.711 A-law, 8000 Hz mono 16-bit, 40 ms frames.
        char audio[4096];
        tagFrameInfo info{};
        unsigned index = 0;
        int n = -1;
        ASSERT_TRUE(WaitFor([&] {
            n = avRecvAudioData(s.av, audio, sizeof(audio), reinterpret_cast<char*>(&info), sizeof(info),
                                &index);
            return n > 0;
        }));
        EXPECT_EQ(0x8A, info.codec_id);
        EXPECT_EQ(0x02, info.flags);
        EXPECT_EQ(320, n);
        EXPECT_TRUE(s.Send(IOCTRL_LIVE_STOP, StreamRequest(c.stream)));
    }
}

TEST_F(KtCamMedia, H265OnRequest) {
    Begin({"--codec", "h265"});
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, StreamRequest(1)));
    CDecoder decoder(AV_CODEC_ID_HEVC);
    tagFrame f;
    ASSERT_TRUE(NextVideo(s, f));
    EXPECT_EQ(80, f.info.codec_id);
    EXPECT_EQ(1, f.info.flags);
    bool decoded = decoder.Decode(f.data);
    for (int i = 0; i < 5 && !decoded; ++i) decoded = NextVideo(s, f) && decoder.Decode(f.data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(640, decoder.Picture()->width);
}

// The bottom-left corner of the picture (clear of the text and the moving
// block) shows the colour bar under the left edge of the crop window.
TEST_F(KtCamMedia, PtzMovesThePictureAndPresetsReturnToIt) {
    Begin();
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, StreamRequest(1)));
    CDecoder decoder(AV_CODEC_ID_H264);
    auto corner = [&]() -> int {
        tagFrame f;
        if (!NextVideo(s, f) || !decoder.Decode(f.data)) return -1;
        AVFrame* p = decoder.Picture();
        return p->data[0][size_t(p->height - 4) * size_t(p->linesize[0]) + 4];
    };
    int start = -1;
    ASSERT_TRUE(WaitFor([&] { return (start = corner()) >= 0; }));
    auto ptz = [&](uint8_t control, uint8_t point) {
        ASSERT_TRUE(s.Send(IOCTRL_PTZ_COMMAND, SPtzCommand{control, 8, point, 0}.Encode()));
    };
    ptz(kPtzLeft, 0);
    int left = -1;
    EXPECT_TRUE(WaitFor([&] { return (left = corner()) > start + 20; }))
        << "panning left brings a brighter bar in";
    ptz(kPtzStop, 0);
    ptz(kPtzPresetSet, 3);
    ptz(kPtzRight, 0);
    EXPECT_TRUE(WaitFor([&] { return corner() < left - 20; })) << "panning right takes it out";
    ptz(kPtzStop, 0);
    ptz(kPtzPresetCall, 3);
    EXPECT_TRUE(WaitFor([&] { return std::abs(corner() - left) < 8; })) << "the preset brings the view back";
}

}  // namespace
