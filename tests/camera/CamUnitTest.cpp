// ktcam's parts in-process: the command line, the state file, plain names
// and recording names, G.711 against FFmpeg's decoders, and the sharing of
// encoders among cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "camera/AudioSource.h"
#include "camera/CamOptions.h"
#include "camera/CamState.h"
#include "camera/MediaHub.h"
#include "camera/Recordings.h"
#include "common/Loopback.h"
#include "common/TestDir.h"
#include "iotc/iotc_device.h"

using namespace ktcam;
namespace fs = std::filesystem;

namespace {

// Puts "ktcam" in front as the program name, so the vector reads like a real argv. The vector is
// taken by value, so the caller's list is untouched. The pointers refer to string literals or to
// strings the caller still holds.
bool Parse(std::vector<const char*> args, tagCamOptions& o, std::string& error) {
    args.insert(args.begin(), "ktcam");
    return ParseCamOptions(int(args.size()), args.data(), o, error);
}

// The second --server adds to the list instead of replacing the first, which gives two servers.
// --main is never given, so mainWidth 1280 is the value the parser fills in by itself.
// "--registration one" is what sets oneRegistration.
TEST(KtCamOptions, GoodCommandLines) {
    tagCamOptions o;
    std::string error;
    ASSERT_TRUE(Parse(
        {"--uid",         "CAM1",      "--pass",         "pw",          "--count",         "3",
         "--search-port", "4000",      "--server",       "127.0.0.1:9", "--server",        "127.0.0.1:10",
         "--local-addr",  "127.0.0.1", "--codec",        "h265",        "--sub",           "320x180",
         "--gop",         "1.5",       "--registration", "one",         "--card-quota-mb", "64"},
        o, error))
        << error;
    EXPECT_EQ(3, o.count);
    EXPECT_EQ(4000, o.searchPort);
    EXPECT_EQ(2u, o.servers.size());
    EXPECT_TRUE(o.oneRegistration);
    EXPECT_EQ("h265", o.videoCodec);
    EXPECT_EQ(320, o.subWidth);
    EXPECT_EQ(1280, o.mainWidth);
    EXPECT_DOUBLE_EQ(1.5, o.gopSeconds);
    EXPECT_EQ(64u, o.cardQuotaMB);
}

TEST(KtCamOptions, BadCommandLinesSayWhy) {
    // Each command line must fail with exactly this text. For example, --pass as the last word
    // gives "missing value after --pass" rather than a uid or password error. A port of 70000 and
    // counts or quotas of 0 are out of range.
    const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
        {{"--pass", "pw"}, "--uid is required"},
        {{"--uid", "A"}, "--pass, --pass-file or KTCAM_PASS is required"},
        {{"--uid", "A", "--pass-file", "/nonexistent/pass"}, "bad value for --pass-file: /nonexistent/pass"},
        {{"--uid", "A", "--pass", "pw", "--count", "0"}, "bad value for --count: 0"},
        {{"--uid", "A", "--pass", "pw", "--search-port", "70000"}, "bad value for --search-port: 70000"},
        {{"--uid", "A", "--pass", "pw", "--codec", "vp9"}, "bad value for --codec: vp9"},
        {{"--uid", "A", "--pass", "pw", "--main", "1280x721"}, "bad value for --main: 1280x721"},
        {{"--uid", "A", "--pass", "pw", "--frobnicate", "1"}, "unknown option --frobnicate"},
        {{"--uid", "A", "--pass", "pw", "--registration", "some"}, "bad value for --registration: some"},
        {{"--uid", "A", "--pass"}, "missing value after --pass"},
        {{"--uid", "A", "--pass", "pw", "--card-quota-mb", "0"}, "bad value for --card-quota-mb: 0"},
    };
    // Fresh options and error text for every case, so nothing parsed in one case can satisfy the
    // next.
    for (const auto& [args, want] : cases) {
        tagCamOptions o;
        std::string error;
        EXPECT_FALSE(Parse(args, o, error));
        EXPECT_EQ(want, error);
    }
}

TEST(KtCamOptions, PasswordFromAFileOrTheEnvironmentKeepsItOffTheCommandLine) {
    TestDir dir;
    const std::string file = dir.Path() + "/pass";
    // The file holds a CRLF-ended first line and then another line. Only "from-file" may become
    // the password, without the \r and without the second line.
    std::ofstream(file) << "from-file\r\nsecond line\n";
    tagCamOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--uid", "A", "--pass-file", file.c_str()}, o, error)) << error;
    EXPECT_EQ("from-file", o.password);

    ::setenv("KTCAM_PASS", "from-env", 1);
    tagCamOptions e;
    ASSERT_TRUE(Parse({"--uid", "A"}, e, error)) << error;
    EXPECT_EQ("from-env", e.password);
    tagCamOptions both;
    // With both --pass and KTCAM_PASS present, the option is the one used.
    ASSERT_TRUE(Parse({"--uid", "A", "--pass", "given"}, both, error)) << error;
    EXPECT_EQ("given", both.password) << "the command line wins over the environment";
    ::unsetenv("KTCAM_PASS");
}

// Index 0 is the uid itself. A trailing number is counted up with its zero padding kept (0009+1
// gives 0010), and it may grow wider (99+1 gives 100). A uid with no trailing digits gets "-" and
// the index added.
TEST(KtCamOptions, DerivedUidsCountUpTheTrailingNumber) {
    EXPECT_EQ("KTCAM0009", DerivedUid("KTCAM0009", 0));
    EXPECT_EQ("KTCAM0010", DerivedUid("KTCAM0009", 1));
    EXPECT_EQ("KT100", DerivedUid("KT99", 1));
    EXPECT_EQ("CAM-2", DerivedUid("CAM", 2));
}

// The first state lives in its own block, so it is gone before the same folder is opened again.
TEST(KtCamState, SettingsSurviveARoundTripAndABrokenFileGivesDefaults) {
    TestDir dir;
    {
        CCamState state(dir.Path());
        std::string error;
        ASSERT_TRUE(state.Open("admin", "pw", error)) << error;
        state.Settings().alarm = {1, 4, 1, 1, 0, 6, 5, 22, 10};
        state.Settings().presets[7] = {0.3, 0.6, 3.0};
        state.Settings().model = "X-1";
        ASSERT_TRUE(state.Save());
    }
    CCamState again(dir.Path());
    std::string error;
    // A different password is passed to Open, but "pw" was saved, so the saved one must come back.
    ASSERT_TRUE(again.Open("admin", "other", error));
    EXPECT_EQ(ioctrl::SAlarm({1, 4, 1, 1, 0, 6, 5, 22, 10}).Encode(), again.Settings().alarm.Encode());
    EXPECT_DOUBLE_EQ(3.0, again.Settings().presets.at(7).zoom);
    EXPECT_EQ("pw", again.Settings().password) << "the stored password wins over the command line";
    EXPECT_EQ("X-1", again.Settings().DevInfo("U").model);
    // Saving must leave no ".tmp" file beside the settings file.
    EXPECT_FALSE(fs::exists(again.SettingsPath() + ".tmp"));

    // The settings file now holds JSON cut off in the middle. Open must still succeed, fall back
    // to defaults (the password given to Open), and create the recordings and uploads folders.
    std::ofstream(again.SettingsPath()) << "{ \"alarm\": ";
    CCamState broken(dir.Path());
    ASSERT_TRUE(broken.Open("admin", "fresh", error));
    EXPECT_EQ("fresh", broken.Settings().password);
    EXPECT_TRUE(fs::is_directory(broken.RecordingsDir()));
    EXPECT_TRUE(fs::is_directory(broken.UploadsDir()));
}

TEST(KtCamState, KeyIsMadeOnceKeptPrivateAndNeverOverwritten) {
    TestDir dir;
    CCamState state(dir.Path());
    std::string error, first, again;
    ASSERT_TRUE(state.Open("admin", "pw", error)) << error;
    // The first call makes the key. The second call must give the same bytes.
    ASSERT_TRUE(state.PrivateKey(first, error)) << error;
    EXPECT_FALSE(iotc::KeyFingerprintHex(first).empty());
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(state.KeyPath()).permissions() & fs::perms::all);
    ASSERT_TRUE(state.PrivateKey(again, error)) << error;
    EXPECT_EQ(first, again) << "a restart keeps the identity";

    // Group and others are given read access by hand. The next PrivateKey call must take them away
    // again.
    fs::permissions(state.KeyPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    ASSERT_TRUE(state.PrivateKey(again, error)) << error;
    EXPECT_EQ(fs::perms::none,
              fs::status(state.KeyPath()).permissions() & (fs::perms::group_all | fs::perms::others_all));

    // Garbage in the key file makes PrivateKey fail with an error that mentions "damaged". The
    // file is left with exactly its old bytes, not replaced by a new key.
    std::ofstream(state.KeyPath(), std::ios::trunc) << "not a key";
    std::string damaged;
    EXPECT_FALSE(state.PrivateKey(damaged, error));
    EXPECT_NE(std::string::npos, error.find("damaged")) << error;
    std::ifstream in(state.KeyPath());
    EXPECT_EQ("not a key", std::string(std::istreambuf_iterator<char>(in), {}))
        << "a damaged key is left alone";
}

TEST(KtCamState, PlainNames) {
    // The limit is 127 characters, so a name of 128 'a's fails. Spaces pass, but a tab, any slash
    // or backslash, and ".." even inside a name ("x..y") are refused.
    for (const char* good : {"a", "fw.bin", "20240105_101500.h264", "song name.mp3"})
        EXPECT_TRUE(CCamState::IsPlainName(good, 127)) << good;
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x..y", "/abs", "tab\there"})
        EXPECT_FALSE(CCamState::IsPlainName(bad, 127)) << bad;
    EXPECT_FALSE(CCamState::IsPlainName(std::string(128, 'a'), 127));
}

TEST(KtCamRecordings, OnlyDateAndTimeNamesAreRecordings) {
    tagRecording r;
    // The name must be eight date digits, "_", six time digits and a short extension. Month 13,
    // hour 24, minute 60, a "-" separator, a second suffix, a '/' in the extension and a long
    // extension are all refused.
    ASSERT_TRUE(CRecordings::ParseName("20240105_235959.h264", r));
    EXPECT_EQ(2024, r.year);
    EXPECT_EQ(59, r.second);
    for (const char* bad : {"20240105_235959", "20240105-101500.h264", "20241305_101500.h264",
                            "20240105_246000.h264", "20240105_101500.h264.tmp", "notes.txt",
                            "20240105_101500.x/y", "20240105_101500.averyveryverylongextension"})
        EXPECT_FALSE(CRecordings::ParseName(bad, r)) << bad;
}

TEST(KtCamRecordings, SeededClipsAreRealVideo) {
    TestDir dir;
    CRecordings rec(dir.Path());
    std::string error;
    // SeedIfEmpty returns how many clips it wrote. The second call writes none because the folder
    // already holds recordings.
    ASSERT_EQ(2, rec.SeedIfEmpty("h264", 2, error)) << error;
    EXPECT_EQ(0, rec.SeedIfEmpty("h264", 2, error)) << "only an empty card is seeded";
    const auto list = rec.List();
    ASSERT_EQ(2u, list.size());
    std::ifstream in(rec.PathOf(list[0].name), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int pictures = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) ++pictures;
    };
    // The loop runs once more with at equal to the size, that is with zero input bytes, so the
    // parser lets go of the last picture it still buffers. Only then does the loop break.
    for (size_t at = 0; at <= bytes.size();) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, ctx, &out, &outSize, bytes.data() + at,
                                          int(bytes.size() - at), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0) {
            av_new_packet(pkt, outSize);
            std::copy(out, out + outSize, pkt->data);
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            drain();
        }
        if (at == bytes.size()) break;
        at += size_t(used);
    }
    // A null packet puts the decoder in drain mode, so the pictures it holds back are returned by
    // the last drain.
    avcodec_send_packet(ctx, nullptr);
    drain();
    // The seeded clip must decode to 25 pictures that are 640 wide.
    EXPECT_EQ(25, pictures);
    EXPECT_EQ(640, ctx->width);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
}

// Our G.711 encoders decoded by FFmpeg give back the tone within the law's step size.
TEST(KtCamAudio, G711DecodesBackToTheSignal) {
    for (const auto& [id, encode] :
         {std::pair<AVCodecID, uint8_t (*)(int16_t)>{AV_CODEC_ID_PCM_ALAW, LinearToALaw},
          std::pair<AVCodecID, uint8_t (*)(int16_t)>{AV_CODEC_ID_PCM_MULAW, LinearToMuLaw}}) {
        std::vector<int16_t> pcm;
        // This is a ramp over the whole int16 range in steps of 37, which makes 1772 samples. The
        // allowed error below is max(16, |x|/14). For example, at x = 14000 the decoded value may
        // be up to 1000 away.
        for (int i = -32768; i <= 32767; i += 37) pcm.push_back(int16_t(i));
        const AVCodec* codec = avcodec_find_decoder(id);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->sample_rate = 8000;
        // The PCM decoders need the sample rate and a mono layout set before avcodec_open2.
        av_channel_layout_default(&ctx->ch_layout, 1);
        ASSERT_EQ(0, avcodec_open2(ctx, codec, nullptr));
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, int(pcm.size()));
        for (size_t i = 0; i < pcm.size(); ++i) pkt->data[i] = encode(pcm[i]);
        ASSERT_EQ(0, avcodec_send_packet(ctx, pkt));
        AVFrame* frame = av_frame_alloc();
        // One packet holding every sample gives back one frame with all of them.
        ASSERT_EQ(0, avcodec_receive_frame(ctx, frame));
        ASSERT_EQ(int(pcm.size()), frame->nb_samples);
        const int16_t* out = reinterpret_cast<const int16_t*>(frame->data[0]);
        for (size_t i = 0; i < pcm.size(); ++i)
            ASSERT_LE(std::abs(int(out[i]) - int(pcm[i])), std::max(16, std::abs(int(pcm[i])) / 14))
                << "sample " << pcm[i] << " codec " << id;
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
}

// Counts the video frames it receives and records whether the first one had flags == 1. Audio is
// ignored. The fields are atomics so the test thread can poll them while frames are being
// delivered.
class CCountingSink : public IMediaSink {
public:
    void OnVideoFrame(int, const iotc::tagDeviceFrame& info, const uint8_t*, size_t) override {
        // The post-increment makes only the very first frame decide firstKey.
        if (frames++ == 0) firstKey = info.flags == 1;
    }
    void OnAudioFrame(const iotc::tagDeviceFrame&, const uint8_t*, size_t) override {}
    std::atomic<int> frames{0};
    std::atomic<bool> firstKey{false};
};

using testutil::WaitFor;

// VideoFeeds is the number of encoders in use. a and b watch stream 1 at the default view and
// share one (1). c on stream 0 adds another (2). b moving away gets its own (3), and moving again
// keeps that count (3). b back at the default view shares again (2). Leaving them all gives 0.
TEST(KtCamHub, CamerasAtOneViewShareOneEncoder) {
    tagMediaConfig config;
    config.streams[0] = {"h264", 320, 180, 25, 50};
    config.streams[1] = {"h264", 160, 90, 25, 50};
    config.audioCodec = "none";
    CMediaHub hub(config);
    CCountingSink a, b, c;
    hub.Watch(&a, 1, tagPtzView{});
    hub.Watch(&b, 1, tagPtzView{});
    EXPECT_EQ(1u, hub.VideoFeeds());
    hub.Watch(&c, 0, tagPtzView{});
    EXPECT_EQ(2u, hub.VideoFeeds()) << "another stream is another encoder";
    // Every sink must get frames, and each must start on a key frame.
    ASSERT_TRUE(WaitFor([&] { return a.frames > 3 && b.frames > 3 && c.frames > 3; }));
    EXPECT_TRUE(a.firstKey && b.firstKey && c.firstKey);
    hub.MoveView(&b, tagPtzView{0.4, 0.5, 2.0});
    EXPECT_EQ(3u, hub.VideoFeeds()) << "a camera leaving the shared view gets its own";
    hub.MoveView(&b, tagPtzView{0.35, 0.5, 2.0});
    EXPECT_EQ(3u, hub.VideoFeeds()) << "alone, its crop follows in place";
    hub.MoveView(&b, tagPtzView{});
    EXPECT_EQ(2u, hub.VideoFeeds()) << "back at the shared view it shares again";
    const int before = b.frames;
    // After b rejoins the shared encoder, it must keep receiving frames.
    ASSERT_TRUE(WaitFor([&] { return b.frames > before + 3; }));
    hub.Leave(&a, 1);
    hub.Leave(&b, 1);
    hub.Leave(&c, 0);
    EXPECT_EQ(0u, hub.VideoFeeds());
    hub.Stop();
}

}  // namespace
