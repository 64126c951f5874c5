// ktcam with a media file or a V4L2 device as its source, through the client
// SDK on loopback. The fixture is a 2 s H.264 MP4 (320x240, 25 fps, a key
// frame a second) with a 500 Hz sine in AAC, made with the ffmpeg program;
// the reference for the main stream is the ffmpeg program's own Annex-B
// conversion of the file's packets, one MD5 per packet.
#include <cstdio>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include "KtCamMediaHelpers.h"

using namespace camtest;
using namespace ioctrl;

namespace {

std::string Shell(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string Md5(const Bytes& data) {
    uint8_t sum[16];
    av_md5_sum(sum, data.data(), data.size());
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
    return text;
}

class KtCamSource : public CKtCamTest {
protected:
    void SetUp() override {
        movie = media.Path() + "/clip.mp4";
        int status = -1;
        Shell(
            "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=500:sample_rate=8000 -t 2 -c:v libx264 -g 25 -c:a aac " +
                movie + " 2>&1",
            status);
        ASSERT_EQ(0, status) << "cannot make the fixture with ffmpeg";
        // framemd5 lines: stream, dts, pts, duration, size, md5.
        const std::string table = Shell("ffmpeg -nostdin -loglevel error -i " + movie +
                                            " -map 0:v -c copy -bsf:v h264_mp4toannexb -f framemd5 -",
                                        status);
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') reference.push_back(line.substr(line.rfind(' ') + 1));
        ASSERT_EQ(0, status);
        ASSERT_EQ(50u, reference.size());
    }
    void Begin(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--source", movie});
        StartCam(state.Path(), std::move(extra));
    }

    TestDir media, state;
    std::string movie;
    std::vector<std::string> reference;  // MD5 of each Annex-B packet of the file, in file order
};

TEST_F(KtCamSource, MainStreamIsTheFilesOwnPacketsPacedAndLooped) {
    Begin({});
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, StreamRequest(0)));
    // 80 frames: past the file's end (50 packets) wherever the viewer started.
    std::vector<tagFrame> frames(80);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(NextVideo(s, frames[i])) << "frame " << i;

    const tagFrame& first = frames.front();
    EXPECT_EQ(78, first.info.codec_id);
    EXPECT_EQ(1, first.info.flags) << "a viewer starts on a key frame";
    ASSERT_GE(first.data.size(), 4u);
    EXPECT_EQ((Bytes{0, 0, 0, 1}), Bytes(first.data.begin(), first.data.begin() + 4));
    // The file has B-frames: the decoder gives its first picture a few frames later.
    CDecoder decoder(AV_CODEC_ID_H264);
    bool decoded = false;
    for (size_t i = 0; i < 5 && !decoded; ++i) decoded = decoder.Decode(frames[i].data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(320, decoder.Picture()->width);
    EXPECT_EQ(240, decoder.Picture()->height);

    const auto at = std::find(reference.begin(), reference.end(), Md5(first.data));
    ASSERT_NE(reference.end(), at) << "the first frame is none of the file's packets";
    const size_t start = size_t(at - reference.begin());
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t packet = (start + i) % reference.size();
        EXPECT_EQ(reference[packet], Md5(frames[i].data)) << "frame " << i << ", packet " << packet;
        EXPECT_EQ(packet % 25 == 0 ? 1 : 0, frames[i].info.flags) << "frame " << i;
    }
    // Paced by the file's timestamps, across the loop too: 40 ms of capture time a frame.
    const uint32_t spanMs = frames.back().info.msCounter - frames.front().info.msCounter;
    EXPECT_GE(spanMs, 79u * 40 * 9 / 10);
    EXPECT_LE(spanMs, 79u * 40 * 13 / 10);
}

// The sub stream is decoded and encoded again at its own size; the sound is
// the file's (500 Hz: about 40 sign changes in a 40 ms frame, the tone has
// 80) in the configured codec.
TEST_F(KtCamSource, SubStreamIsReencodedAndTheSoundIsTheFiles) {
    Begin({"--audio", "ulaw"});
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, StreamRequest(1)));
    CDecoder decoder(AV_CODEC_ID_H264);
    tagFrame f;
    ASSERT_TRUE(WaitFor([&] { return NextVideo(s, f) && decoder.Decode(f.data); }));
    EXPECT_EQ(78, f.info.codec_id);
    EXPECT_EQ(640, decoder.Picture()->width);
    EXPECT_EQ(360, decoder.Picture()->height);

    int changes = 0, frames = 0;
    ASSERT_TRUE(WaitFor([&] {
        char audio[4096];
        tagFrameInfo info{};
        unsigned index = 0;
        const int n =
            avRecvAudioData(s.av, audio, sizeof(audio), reinterpret_cast<char*>(&info), sizeof(info), &index);
        if (n <= 0) return false;
        EXPECT_EQ(0x89, info.codec_id);
        EXPECT_EQ(0x02, info.flags);
        EXPECT_EQ(320, n);
        for (int i = 1; i < n; ++i) changes += ((audio[i] ^ audio[i - 1]) & 0x80) != 0;
        return ++frames == 10;
    }));
    EXPECT_GE(changes, 10 * 30);
    EXPECT_LE(changes, 10 * 50);
}

TEST_F(KtCamSource, UnopenableSourceStopsWithItsNameAndAReason) {
    for (const std::string& source : {media.Path() + "/missing.mp4", std::string("/dev/video97")}) {
        int status = -1;
        const std::string err =
            Shell(std::string(KTCAM_PATH) + " --uid KTCAMSRC1 --pass secret --state " + state.Path() +
                      " --search-port 0 --lan-port 0 --source " + source + " 2>&1 >/dev/null",
                  status);
        EXPECT_EQ(1, status) << source;
        EXPECT_NE(std::string::npos, err.find("ktcam: cannot open " + source + ": ")) << err;
    }
}

}  // namespace
