// ktcam bridging an RTSP camera under its UID: GStreamer's RTSP server (the
// test camera of tests/common/RtspServer.h) serving an H.264 + AAC file, the
// real ktcam reading it, and clients on loopback (iotc-probe and the client
// SDK in this process). The reference is the file itself read with
// libavformat, the video in Annex-B form: a frame must hold the same NAL
// units as the file's access unit (the start codes' length may differ, the
// RTP depacketiser writes four-byte ones), and the sound the same AAC frames.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "KtCamMediaHelpers.h"
#include "RbUtility/AnnexB.h"
#include "camera/CamOptions.h"
#include "camera/EventRecorder.h"
#include "camera/Recordings.h"
#include "camera/RtspSource.h"
#include "common/Program.h"
#include "common/RtspServer.h"

using namespace camtest;
using namespace ioctrl;
using testutil::CProgram;

namespace {

std::string Md5(const uint8_t* data, size_t size) {
    uint8_t sum[16];
    av_md5_sum(sum, data, size);
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
    return text;
}

// The NAL units of an Annex-B access unit without their start codes and
// trailing zero bytes (a NAL unit never ends in one; the zero may be the first
// of the next unit's four-byte start code, which a parser splitting access
// units leaves behind).
std::vector<Bytes> Nals(const Bytes& unit) {
    std::vector<std::pair<size_t, size_t>> starts;  // start code at, payload at
    for (size_t i = 0; i + 3 <= unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            starts.push_back({i > 0 && unit[i - 1] == 0 ? i - 1 : i, i + 3});
            i += 2;
        }
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1].first : unit.size();
        while (end > starts[k].second && unit[end - 1] == 0) --end;
        out.emplace_back(unit.begin() + long(starts[k].second), unit.begin() + long(end));
    }
    return out;
}

// One digest for the NAL units of an access unit, whatever their start codes.
// H.265's SEI messages are left out: x265 keeps one in the file's sample
// description, which the file's Annex-B form puts before key frames and RTSP
// never carries.
std::string UnitDigest(const Bytes& unit, bool h265 = false) {
    Bytes joined;
    for (const Bytes& nal : Nals(unit)) {
        const int type = nal.empty() || !h265 ? -1 : (nal[0] >> 1) & 0x3F;
        if (type == 39 || type == 40) continue;
        const uint32_t n = uint32_t(nal.size());
        joined.insert(joined.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        joined.insert(joined.end(), nal.begin(), nal.end());
    }
    return Md5(joined.data(), joined.size());
}

// "type:size" of each NAL unit, for a failure's message.
std::string Describe(const Bytes& unit, bool h265 = false) {
    std::string out;
    for (const Bytes& nal : Nals(unit))
        if (!nal.empty())
            out += std::to_string(h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F) + ":" +
                   std::to_string(nal.size()) + " ";
    return out;
}

// The file's video access units (Annex B, as digests, with their key flags)
// and its sound packets (digests, and all their bytes in one), in file order.
struct tagReference {
    std::vector<std::string> video;
    std::vector<bool> key;
    std::vector<std::string> audio;
    Bytes sound;
};

bool ReadReference(const std::string& path, tagReference& ref) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    const int video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVBSFContext* bsf = nullptr;
    const bool h265 = video >= 0 && fmt->streams[video]->codecpar->codec_id == AV_CODEC_ID_HEVC;
    ok = ok && video >= 0 && audio >= 0 &&
         av_bsf_alloc(av_bsf_get_by_name(h265 ? "hevc_mp4toannexb" : "h264_mp4toannexb"), &bsf) == 0 &&
         avcodec_parameters_copy(bsf->par_in, fmt->streams[video]->codecpar) >= 0 && av_bsf_init(bsf) == 0;
    AVPacket* packet = av_packet_alloc();
    while (ok && av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == audio) {
            ref.audio.push_back(Md5(packet->data, size_t(packet->size)));
            ref.sound.insert(ref.sound.end(), packet->data, packet->data + packet->size);
        } else if (packet->stream_index == video && av_bsf_send_packet(bsf, packet) == 0) {
            while (av_bsf_receive_packet(bsf, packet) == 0) {
                ref.video.push_back(UnitDigest(Bytes(packet->data, packet->data + packet->size), h265));
                ref.key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
                av_packet_unref(packet);
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_bsf_free(&bsf);
    avformat_close_input(&fmt);
    return ok && !ref.video.empty() && !ref.audio.empty();
}

// A key frame carries its parameter sets (H.265: VPS, SPS, PPS) ahead of its first key slice.
bool ParameterSetsBeforeIdr(const Bytes& unit, bool h265 = false) {
    int seen = 0;
    for (const Bytes& nal : Nals(unit)) {
        if (nal.empty()) continue;
        const int type = h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        if (h265 ? type >= 32 && type <= 34 : type == 7 || type == 8)
            seen |= 1 << (h265 ? type - 32 : type - 7);
        if (h265 ? type >= 16 && type <= 21 : type == 5) return seen == (h265 ? 7 : 3);
    }
    return false;
}

long Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(name + "=");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 1);
}

double FieldDouble(const std::string& line, const std::string& name) {
    const size_t at = line.find(name + "=");
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + name.size() + 1);
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// An RTSP camera and ktcam bridging it (standard output and error in one
// log, so the tests see every line it prints).
class KtCamBridgeBase : public ::testing::Test {
protected:
    static constexpr const char* kUser = "viewer";
    static constexpr const char* kPassword = "s3cr:t@pa/ss";

    void SetUp() override { lanPort = FreePort(SOCK_DGRAM); }
    void Serve(const std::string& user, const std::string& password, testutil::tagRtspMedia media = {}) {
        server = std::make_unique<testutil::CRtspServer>(dir.Path(), user, password, std::move(media));
        ASSERT_TRUE(server->Made()) << "cannot make the camera's file with ffmpeg";
        ASSERT_TRUE(server->Start()) << server->Log();
    }
    void TearDown() override {
        sdk.reset();
        if (cam) {
            EXPECT_EQ(0, cam->End(SIGTERM)) << Log();
        }
        EXPECT_EQ(std::string::npos, Log().find("s3cr")) << "the source password was printed:\n" << Log();
    }
    void StartCam(std::vector<std::string> extra) {
        std::vector<std::string> args = {KTCAM_PATH,
                                         "--uid",
                                         uid,
                                         "--pass",
                                         "secret",
                                         "--state",
                                         dir.Path() + "/state",
                                         "--lan-port",
                                         std::to_string(lanPort),
                                         "--local-addr",
                                         "127.0.0.1",
                                         "--search-port",
                                         "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        cam = std::make_unique<CProgram>(args, dir.Path() + "/ktcam.log");
        ASSERT_TRUE(cam->WaitOutput("ktcam: ready " + uid)) << Log();
        // Clients reach it on the LAN alone: they hold its key, as from a share link.
        ASSERT_TRUE(CKeyBook::KeepFromState(uid, dir.Path() + "/state"));
        sdk = std::make_unique<CClientSdk>(lanPort);
    }
    std::string CredentialsFile(const std::string& line) {
        const std::string path = dir.Path() + "/source-login";
        std::ofstream(path) << line << "\n";
        return path;
    }
    std::string Log() const { return cam ? cam->Output() : std::string(); }
    std::string Connected() const { return "source: connected " + server->Address() + "\n"; }

    TestDir dir;
    std::unique_ptr<testutil::CRtspServer> server;
    std::unique_ptr<CProgram> cam;
    std::unique_ptr<CClientSdk> sdk;
    std::string uid = "KTBRIDGE0001";
    uint16_t lanPort = 0;
};

// The camera of most tests: H.264 and AAC, with a login.
class KtCamBridge : public KtCamBridgeBase {
protected:
    void SetUp() override {
        KtCamBridgeBase::SetUp();
        Serve(kUser, kPassword);
    }
};

using KtCamBridgeCodecs = KtCamBridgeBase;

TEST_F(KtCamBridge, ViewersGetTheCamerasOwnFramesAndSoundAtItsRate) {
    tagReference ref;
    ASSERT_TRUE(ReadReference(server->File(), ref));
    StartCam({"--source", server->Address(), "--source-credentials",
              CredentialsFile(std::string(kUser) + ":" + kPassword)});
    ASSERT_TRUE(cam->WaitOutput(Connected())) << Log();

    // A client of its own, as a user's: the camera's 25 frames a second, none lost.
    tagPin pin{};
    ASSERT_TRUE(CKeyBook::Find(uid, pin));
    CProgram probe(
        {IOTC_PROBE_PATH, uid, "admin", "secret", "--seconds", "6", "--lan-broadcast", "127.255.255.255",
         "--lan-port", std::to_string(lanPort), "--local-addr", "127.0.0.1", "--pin", CKeyBook::Hex(pin)},
        dir.Path() + "/probe.log");
    ASSERT_EQ(0, probe.Exited()) << probe.Output();
    const std::string report = probe.Output();
    EXPECT_EQ(0, Field(report, "lost")) << report;
    // The rate from the first key frame on (a viewer waits for one, up to a second here).
    const double firstKey = double(Field(report, "first_key_ms")) / 1000;
    ASSERT_GE(firstKey, 0) << report;
    const double fps = FieldDouble(report, "fps") * 6 / (6 - firstKey);
    EXPECT_GE(fps, 22) << report;
    EXPECT_LE(fps, 28) << report;

    CSession s(uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, SStreamRequest{0, 0, 0}.Encode()));
    std::vector<tagFrame> frames(60);
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(NextVideo(s, frames[i])) << "frame " << i;
    const tagFrame& first = frames.front();
    EXPECT_EQ(78, first.info.codec_id);
    ASSERT_EQ(1, first.info.flags) << "a viewer starts on a key frame";
    ASSERT_GE(first.data.size(), 4u);
    EXPECT_EQ((Bytes{0, 0, 0, 1}), Bytes(first.data.begin(), first.data.begin() + 4));
    EXPECT_TRUE(ParameterSetsBeforeIdr(first.data));
    // The picture is the camera's own size, not one of ktcam's encoders (1280x720 unless told).
    CDecoder decoder(AV_CODEC_ID_H264);
    bool decoded = false;
    for (size_t i = 0; i < 5 && !decoded; ++i) decoded = decoder.Decode(frames[i].data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(320, decoder.Picture()->width);
    EXPECT_EQ(240, decoder.Picture()->height);
    const auto at = std::find(ref.video.begin(), ref.video.end(), UnitDigest(first.data));
    ASSERT_NE(ref.video.end(), at) << "the first frame is none of the file's access units";
    const size_t start = size_t(at - ref.video.begin());
    ASSERT_LE(start + frames.size(), ref.video.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(ref.video[start + i], UnitDigest(frames[i].data))
            << "frame " << i << ", unit " << start + i;
        EXPECT_EQ(ref.key[start + i] ? 1 : 0, frames[i].info.flags) << "frame " << i;
        if (ref.key[start + i]) {
            EXPECT_TRUE(ParameterSetsBeforeIdr(frames[i].data)) << "frame " << i;
        }
    }
    // Frame times follow the camera's timestamps: 40 ms a frame.
    const uint32_t spanMs = frames.back().info.msCounter - frames.front().info.msCounter;
    EXPECT_GE(spanMs, 59u * 40 - 20);
    EXPECT_LE(spanMs, 59u * 40 + 20);

    // The sound: the file's AAC frames in order, each behind an ADTS header, said to be 16 kHz mono.
    std::vector<std::string> sound;
    ASSERT_TRUE(WaitFor([&] {
        uint8_t audio[4096];
        tagFrameInfo info{};
        unsigned index = 0;
        const int n = avRecvAudioData(s.av, reinterpret_cast<char*>(audio), sizeof(audio),
                                      reinterpret_cast<char*>(&info), sizeof(info), &index);
        if (n <= 7) return false;
        EXPECT_EQ(0x88, info.codec_id);
        EXPECT_EQ((3 << 2) | 0x02, info.flags);
        EXPECT_EQ(0xFF, audio[0]);
        EXPECT_EQ(0xF0, audio[1] & 0xF6) << "ADTS sync word, layer 0";
        const int length = ((audio[3] & 3) << 11) | (audio[4] << 3) | (audio[5] >> 5);
        EXPECT_EQ(n, length);
        EXPECT_EQ(8, (audio[2] >> 2) & 0xF) << "sampling frequency index of 16000 Hz";
        sound.push_back(Md5(audio + 7, size_t(n - 7)));
        return sound.size() == 20;
    }));
    const auto soundAt = std::find(ref.audio.begin(), ref.audio.end(), sound.front());
    ASSERT_NE(ref.audio.end(), soundAt) << "the first sound frame is none of the file's";
    const size_t soundStart = size_t(soundAt - ref.audio.begin());
    ASSERT_LE(soundStart + sound.size(), ref.audio.size());
    for (size_t i = 0; i < sound.size(); ++i) EXPECT_EQ(ref.audio[soundStart + i], sound[i]) << "sound " << i;
}

TEST_F(KtCamBridge, ACameraThatRestartsComesBackToTheViewerStillLoggedIn) {
    tagReference ref;
    ASSERT_TRUE(ReadReference(server->File(), ref));
    ::setenv("KTCAM_SOURCE_USER", kUser, 1);
    ::setenv("KTCAM_SOURCE_PASS", kPassword, 1);
    StartCam({"--source", server->Address()});
    ::unsetenv("KTCAM_SOURCE_USER");
    ::unsetenv("KTCAM_SOURCE_PASS");
    ASSERT_TRUE(cam->WaitOutput(Connected())) << Log();

    CSession s(uid);
    ASSERT_GE(s.av, 0);
    ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, SStreamRequest{0, 0, 0}.Encode()));
    tagFrame f;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(NextVideo(s, f)) << "frame " << i;

    server->Kill();
    ASSERT_TRUE(cam->WaitOutput("source: lost (")) << Log();
    const std::string log = Log();
    const std::string lost = log.substr(log.find("source: lost ("));
    EXPECT_NE(std::string::npos, lost.find("), retrying in ")) << lost;
    ASSERT_TRUE(server->Start()) << server->Log();
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), Connected()) == 2; }, std::chrono::seconds(60))) << Log();

    // The restarted camera serves its file from the start: the same session gets its first access unit.
    ASSERT_TRUE(WaitFor([&] { return NextVideo(s, f) && UnitDigest(f.data) == ref.video.front(); })) << Log();
    EXPECT_EQ(1, f.info.flags);
    for (int i = 1; i < 25; ++i) {
        ASSERT_TRUE(NextVideo(s, f)) << "frame " << i;
        EXPECT_EQ(ref.video[size_t(i)], UnitDigest(f.data)) << "frame " << i;
    }
    EXPECT_EQ(1u, Count(Log(), "logged in as admin")) << "one login for the whole test";
}

// The sub stream: the main stream's packets, or those of its own address
// (here the same server, a connection of its own that starts the file anew).
TEST_F(KtCamBridge, TheSubStreamIsTheMainStreamsPacketsUnlessItHasItsOwnAddress) {
    tagReference ref;
    ASSERT_TRUE(ReadReference(server->File(), ref));
    const std::string login = CredentialsFile(std::string(kUser) + ":" + kPassword);
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "--source-sub" : "no --source-sub");
        std::vector<std::string> args = {"--source", server->Address(), "--source-credentials", login};
        if (own) args.insert(args.end(), {"--source-sub", server->Address()});
        StartCam(args);
        ASSERT_TRUE(WaitFor([&] { return Count(Log(), Connected()) == (own ? 2u : 1u); })) << Log();
        {
            CSession s(uid);
            ASSERT_GE(s.av, 0);
            ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, SStreamRequest{0, 1, 0}.Encode()));
            std::vector<tagFrame> frames(30);
            for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(NextVideo(s, frames[i])) << "frame " << i;
            EXPECT_EQ(1, frames.front().info.flags);
            const auto at = std::find(ref.video.begin(), ref.video.end(), UnitDigest(frames.front().data));
            ASSERT_NE(ref.video.end(), at) << "the first frame is none of the file's access units";
            const size_t start = size_t(at - ref.video.begin());
            ASSERT_LE(start + frames.size(), ref.video.size());
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_EQ(ref.video[start + i], UnitDigest(frames[i].data)) << "frame " << i;
        }
        sdk.reset();
        EXPECT_EQ(0, cam->End(SIGTERM)) << Log();
        cam.reset();
    }
}

TEST_F(KtCamBridge, AWrongSourcePasswordIsSaidPlainlyAndTheCameraStaysUp) {
    StartCam({"--source", "rtsp://" + std::string(kUser) +
                              ":s3cr-wrong@127.0.0.1:" + std::to_string(server->Port()) + "/live"});
    ASSERT_TRUE(cam->WaitOutput("source: refused: wrong user or password\n")) << Log();
    EXPECT_EQ(std::string::npos, Log().find("source: connected")) << Log();
    // Still a camera: a client logs in to it.
    CSession s(uid);
    EXPECT_GE(s.av, 0);
}

// H.265 and G.711 pass through as well, and a camera that gives its video's
// parameter sets only in the session description gets them in front of every
// key frame from there.
TEST_F(KtCamBridgeCodecs, H265AndG711PassThroughAndKeyFramesGetTheirParameterSets) {
    struct tagCase {
        testutil::tagRtspMedia media;
        uint16_t video, audio;
    };
    const tagCase cases[] = {{{"h265", "alaw", false, 20}, 80, 0x8A},
                             {{"h264", "mulaw", false, 20}, 78, 0x89}};
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.media.video + " + " + c.media.audio);
        Serve("", "", c.media);
        tagReference ref;
        ASSERT_TRUE(ReadReference(server->File(), ref));
        StartCam({"--source", server->Address()});
        ASSERT_TRUE(cam->WaitOutput(Connected())) << Log();
        {
            CSession s(uid);
            ASSERT_GE(s.av, 0);
            ASSERT_TRUE(s.Send(IOCTRL_LIVE_START, SStreamRequest{0, 0, 0}.Encode()));
            std::vector<tagFrame> frames(30);
            for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(NextVideo(s, frames[i])) << "frame " << i;
            const bool h265 = c.video == 80;
            const auto at =
                std::find(ref.video.begin(), ref.video.end(), UnitDigest(frames.front().data, h265));
            ASSERT_NE(ref.video.end(), at) << "the first frame is none of the file's access units: "
                                           << Describe(frames.front().data, h265);
            const size_t start = size_t(at - ref.video.begin());
            ASSERT_LE(start + frames.size(), ref.video.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(c.video, frames[i].info.codec_id);
                EXPECT_EQ(ref.video[start + i], UnitDigest(frames[i].data, h265)) << "frame " << i;
                EXPECT_EQ(ref.key[start + i] ? 1 : 0, frames[i].info.flags) << "frame " << i;
                if (ref.key[start + i]) {
                    EXPECT_TRUE(ParameterSetsBeforeIdr(frames[i].data, c.video == 80)) << "frame " << i;
                }
            }
            // G.711 as it came: one run of the file's bytes, said to be 8 kHz mono.
            Bytes sound;
            int soundFrames = 0;
            ASSERT_TRUE(WaitFor([&] {
                uint8_t audio[4096];
                tagFrameInfo info{};
                unsigned index = 0;
                const int n = avRecvAudioData(s.av, reinterpret_cast<char*>(audio), sizeof(audio),
                                              reinterpret_cast<char*>(&info), sizeof(info), &index);
                if (n <= 0) return false;
                EXPECT_EQ(c.audio, info.codec_id);
                EXPECT_EQ(0x02, info.flags);
                sound.insert(sound.end(), audio, audio + n);
                return ++soundFrames == 10;
            }));
            EXPECT_NE(ref.sound.end(),
                      std::search(ref.sound.begin(), ref.sound.end(), sound.begin(), sound.end()))
                << "the sound is not the file's";
        }
        sdk.reset();
        EXPECT_EQ(0, cam->End(SIGTERM)) << Log();
        cam.reset();
    }
}

// The parts of the bridge that need no camera.
TEST(KtCamBridgeParts, AddressesNeverShowCredentialsAndTakeThemEncoded) {
    const std::vector<std::pair<std::string, std::string>> redacted = {
        {"rtsp://u:p@10.0.0.2:554/live", "rtsp://10.0.0.2:554/live"},
        {"rtsp://u:p@q@host/a@b", "rtsp://host/a@b"},
        {"rtsp://host:554/live?user=x", "rtsp://host:554/live?user=x"},
        {"open rtsp://a:b@h/x failed, tcp://h:554", "open rtsp://h/x failed, tcp://h:554"},
    };
    for (const auto& [in, want] : redacted) EXPECT_EQ(want, ktcam::RedactedUrl(in)) << in;
    EXPECT_EQ("rtsp://us%20er:p%3Aw%40d%2F@h:554/x",
              ktcam::UrlWithCredentials("rtsp://old:pw@h:554/x", "us er", "p:w@d/"));
    EXPECT_EQ("rtsp://a:b@h/x", ktcam::UrlWithCredentials("rtsp://a:b@h/x", "", ""));
    EXPECT_TRUE(ktcam::IsRtspUrl("RTSP://h/x"));
    EXPECT_FALSE(ktcam::IsRtspUrl("/dev/video0"));
}

TEST(KtCamBridgeParts, RetriesDoubleToThirtySecondsWithJitterAndARefusalWaitsLongest) {
    double draw = 0;
    ktcam::CRetryDelay delay([&] { return draw; });
    const double steps[] = {1, 2, 4, 8, 16, 30, 30};
    for (double step : steps) {
        draw = 0;
        const double low = delay.Next(false);
        EXPECT_DOUBLE_EQ(step * 0.8, low);
    }
    delay.Reset();
    draw = 0.999;
    EXPECT_NEAR(1.0, delay.Next(false), 0.001);
    EXPECT_NEAR(30.0, delay.Next(true), 0.01);
    EXPECT_NEAR(2.0, delay.Next(false), 0.01) << "a refusal does not move the doubling on";
}

TEST(KtCamBridgeParts, SoundIsDescribedAsItIs) {
    // AAC-LC, 44100 Hz (index 4), two channels: 0x12 0x10.
    const uint8_t asc[] = {0x12, 0x10};
    uint8_t head[7];
    ASSERT_TRUE(RbUtility::AdtsHeader(asc, sizeof(asc), 300, head));
    EXPECT_EQ((Bytes{0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC}), Bytes(head, head + 7));
    const uint8_t explicitRate[] = {0x17, 0x80};  // frequency index 15: a rate ADTS cannot name
    EXPECT_FALSE(RbUtility::AdtsHeader(explicitRate, sizeof(explicitRate), 300, head));
    EXPECT_FALSE(RbUtility::AdtsHeader(asc, 1, 300, head));
    EXPECT_FALSE(RbUtility::AdtsHeader(asc, sizeof(asc), 0x2000, head)) << "longer than ADTS can say";

    const std::vector<std::tuple<int, int, int>> flags = {
        {8000, 1, 0x02}, {16000, 1, 0x0E}, {44100, 2, 0x1F}, {48000, 1, 0x22}, {96000, 1, 0x02}};
    for (const auto& [rate, channels, want] : flags)
        EXPECT_EQ(want, ktcam::AudioFlags(rate, channels)) << rate << " Hz, " << channels;
}

// A bridged camera's recordings take the codec its frames say (ktcam's own
// --codec is h264 here); a camera that changes codec starts a new file.
TEST(KtCamBridgeParts, RecordingsAreNamedByTheCodecOfTheirFrames) {
    TestDir dir;
    ktcam::CRecordings recordings(dir.Path());
    ktcam::CEventRecorder recorder(ktcam::tagEventConfig{}, recordings);
    recorder.SetAlarm(SAlarm{}, 0);
    recorder.SetSchedule(SRecordSchedule{0, 4, 0, 0, 23, 59});  // all day
    int64_t ms = 1700000000000LL;                               // 22:13:20 UTC
    for (int i = 0; i < 100; ++i, ms += 40) {
        iotc::tagDeviceFrame info;
        info.codec = i < 50 ? 80 : 78;
        info.flags = i % 25 == 0 ? 1 : 0;
        info.captureSec = uint32_t(ms / 1000);
        info.msCounter = uint32_t(ms % 1000);
        const Bytes data(100, uint8_t(i));
        recorder.OnVideoFrame(0, info, data.data(), data.size());
    }
    recorder.Stop();
    const auto files = recordings.List();
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ("20231114_221320.h265", files[0].name);
    EXPECT_EQ("20231114_221322.h264", files[1].name);
    for (const auto& f : files)
        EXPECT_EQ(50u * 100, std::filesystem::file_size(dir.Path() + "/" + f.name)) << f.name;
}

TEST(KtCamBridgeParts, SourceOptions) {
    TestDir dir;
    const std::string login = dir.Path() + "/login";
    std::ofstream(login) << "cam:pa:ss\n";
    auto parse = [](std::vector<std::string> args, ktcam::tagCamOptions& o, std::string& error) {
        args.insert(args.begin(), {"ktcam", "--uid", "A", "--pass", "pw"});
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        return ktcam::ParseCamOptions(int(argv.size()), argv.data(), o, error);
    };
    ktcam::tagCamOptions o;
    std::string error;
    ASSERT_TRUE(
        parse({"--source", "rtsp://h/main", "--source-sub", "rtsp://h/sub", "--source-credentials", login}, o,
              error))
        << error;
    EXPECT_EQ("rtsp://h/sub", o.sourceSub);
    EXPECT_EQ("cam", o.sourceUser);
    EXPECT_EQ("pa:ss", o.sourcePassword);

    ::setenv("KTCAM_SOURCE_USER", "envuser", 1);
    ::setenv("KTCAM_SOURCE_PASS", "envpass", 1);
    ktcam::tagCamOptions e;
    ASSERT_TRUE(parse({"--source", "rtsp://h/main"}, e, error)) << error;
    EXPECT_EQ("envuser", e.sourceUser);
    EXPECT_EQ("envpass", e.sourcePassword);
    ktcam::tagCamOptions f;
    ASSERT_TRUE(parse({"--source", "rtsp://h/main", "--source-credentials", login}, f, error)) << error;
    EXPECT_EQ("cam", f.sourceUser) << "the file wins over the environment";
    ::unsetenv("KTCAM_SOURCE_USER");
    ::unsetenv("KTCAM_SOURCE_PASS");

    const std::string noColon = dir.Path() + "/bad";
    std::ofstream(noColon) << "justauser\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--source-sub", "rtsp://h/sub"}, "--source-sub and --source-credentials need an rtsp:// --source"},
        {{"--source", "rtsp://h/m", "--source-sub", "http://u:pw@h/sub"},
         "bad value for --source-sub: http://h/sub"},
        {{"--source", "rtsp://h/m", "--source-credentials", noColon},
         "bad value for --source-credentials: " + noColon},
    };
    for (const auto& [args, want] : bad) {
        ktcam::tagCamOptions b;
        EXPECT_FALSE(parse(args, b, error));
        EXPECT_EQ(want, error);
    }
}

}  // namespace
