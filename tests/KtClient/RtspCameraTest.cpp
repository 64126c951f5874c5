// Cameras read by their RTSP address, on the link: GStreamer's RTSP server on
// loopback is the camera. What a pane needs arrives (the formats, a key frame
// with its parameter sets first, pictures at the camera's rate, sound in ADTS
// form); a wrong password is told as a refused login and the right one gets in;
// a camera that goes away is told offline and its stream comes back into the
// same sink when the camera does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KtClient/link/RtspCamera.h"
#include "KtClient/link/tutk_net.h"
#include "LinkFixture.h"
#include "Pubinc/BasePlaySDK.h"
#include "common/RtspServer.h"
#include "common/TestDir.h"

namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// Collects what the link delivers for the tests to check: the callbacks run on the link's threads
// and update the counters under m_lock, and the test reads them through Video() and Audio() or by
// taking m_lock itself.
class FrameSink : public CBOnAVData {
public:
    // A zero codec means that kind is absent from this report, so an earlier value is kept; for
    // example, a report with only video leaves the audio codec, rate and channels from before.
    // `formats` counts every report.
    void OnAVFormat(uint32_t video, uint32_t audio, uint32_t rate, uint32_t channels, uint32_t) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (video) videoCodec = video;
        if (audio) {
            audioCodec = audio;
            audioRate = rate;
            audioChannels = channels;
        }
        ++formats;
    }
    void OnAVData(const uint8_t* block, int length, uint32_t type) override {
        // Inside a void callback a failed ASSERT only returns from this call, so a short block is
        // dropped rather than read past its end.
        ASSERT_GE(length, int(sizeof(FrameHeader)));
        FrameHeader h;
        std::memcpy(&h, block, sizeof(h));
        EXPECT_EQ(h.payloadLen, uint32_t(length) - sizeof(FrameHeader));
        const uint8_t* p = block + sizeof(FrameHeader);
        std::lock_guard<std::mutex> guard(m_lock);
        if (type == FourCC::A_FR) {
            ++audio;
            // An ADTS block starts with the 12-bit sync word 0xFFF, and its 13-bit frame length
            // (low 2 bits of byte 3, byte 4, top 3 bits of byte 5) must equal the whole payload.
            // For 200 bytes: byte 4 is 25 and the others add 0, so 25 << 3 = 200.
            if (h.payloadLen >= 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0 &&
                (((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5)) == int(h.payloadLen))
                ++adts;
            return;
        }
        // Only the first video block is examined. A four-byte start code 00 00 00 01 is found one
        // byte later as 00 00 01.
        if (video == 0) {
            firstIsKey = type == FourCC::I_FR;
            // Annex B, the sequence parameter set before the picture.
            bool sps = false;
            for (uint32_t i = 0; i + 3 < h.payloadLen; ++i) {
                if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
                const int nal = p[i + 3] & 0x1F;
                if (nal == 7) sps = true;
                // The scan stops at the first IDR slice (type 5), so a parameter set that only
                // follows the picture does not count.
                if (nal == 5) break;
            }
            // The first two bytes must also be zero, so the payload has to open with a start code
            // and not with stray data.
            firstHasSps = sps && p[0] == 0 && p[1] == 0;
        }
        ++video;
        if (type == FourCC::I_FR) ++keys;
    }
    int Video() {
        std::lock_guard<std::mutex> guard(m_lock);
        return video;
    }
    int Audio() {
        std::lock_guard<std::mutex> guard(m_lock);
        return audio;
    }

    std::mutex m_lock;
    uint32_t videoCodec = 0, audioCodec = 0, audioRate = 0, audioChannels = 0;
    int formats = 0, video = 0, audio = 0, adts = 0, keys = 0;
    bool firstIsKey = false, firstHasSps = false;
};

class RtspCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_net.setMessageSink(&m_sink);
        tagLinkTimings timings = linktest::FastTimings();
        // Login retries come every 2000 ms on top of the fast timings, so the later tests can tell
        // a retry from an immediate reconnect.
        timings.retryMs = 2000;
        m_net.setTimings(timings);
        ASSERT_TRUE(m_net.init(linktest::LoopbackSettings(testutil::FreeUdpPort())));
    }
    void TearDown() override { m_net.uninit(); }
    bool Says(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

    TestDir m_dir;
    linktest::Sink m_sink;
    // Members are destroyed in reverse order of declaration, so m_net goes before frames.
    FrameSink frames;  // outlives the link's threads (TearDown ends them)
    CTutkNet m_net;
};

// User and password are cut out of the address and percent-decoded. The password runs from the
// first colon, so "se%40cret:x" gives "se@cret:x". An '@' in the path is not taken as a login. The
// scheme is matched in any case and kept as written.
TEST(RtspAddress, CredentialsLeaveTheAddressAndTheIdentityIgnoresThem) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"rtsp://cam.local:554/Streaming/101", true, "rtsp://cam.local:554/Streaming/101", "", ""},
        {"RTSP://admin:se%40cret:x@10.0.0.9/live?ch=1", true, "RTSP://10.0.0.9/live?ch=1", "admin",
         "se@cret:x"},
        {"rtsp://user@[::1]:8554/a@b", true, "rtsp://[::1]:8554/a@b", "user", ""},
        {"rtsp://", false, "", "", ""},
        {"http://10.0.0.9/live", false, "", "", ""},
        {"AAAA-000001-BCDEF", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address, user, password;
        ASSERT_EQ(KtClient::SplitRtspAddress(c.text, address, &user, &password), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
    // The identity depends only on the address: the same text gives the same 20 characters
    // starting "RTSP", and another path gives a different one.
    const std::string id = KtClient::RtspCameraId("rtsp://10.0.0.9/live");
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.rfind("RTSP", 0), 0u);
    EXPECT_EQ(id, KtClient::RtspCameraId("rtsp://10.0.0.9/live"));
    EXPECT_NE(id, KtClient::RtspCameraId("rtsp://10.0.0.9/live2"));
}

TEST_F(RtspCameraTest, PlaysRefusesAWrongPasswordAndComesBackAfterTheCameraDoes) {
    testutil::CRtspServer camera(m_dir.Path(), "viewer", "s3cret pass");
    ASSERT_TRUE(camera.Made());
    ASSERT_TRUE(camera.Start()) << camera.Log();
    const std::string uid = KtClient::RtspCameraId(camera.Address());

    // A wrong password: a refused login, never online.
    ASSERT_TRUE(m_net.addRtspDevice(uid, camera.Address(), "", "viewer", "wrong"));
    // Errors and states reach the message sink as "uid:status" strings.
    ASSERT_TRUE(
        WaitFor([&] { return Says(m_sink.Errors(), uid + ":" + std::to_string(kStatusLoginRefused)); }));
    EXPECT_FALSE(m_net.deviceOnline(uid));
    EXPECT_EQ(m_net.deviceStatus(uid), kStatusLoginRefused);
    EXPECT_TRUE(m_net.isRtspDevice(uid));
    // A refused device is known to the link as an RTSP device but has no node to look up.
    EXPECT_EQ(m_net.findDevice(uid), nullptr);

    // The right one gets in at once, without waiting out the refusal.
    ASSERT_TRUE(m_net.addRtspDevice(uid, camera.Address(), "", "viewer", "s3cret pass"));
    ASSERT_TRUE(WaitFor([&] { return m_net.deviceOnline(uid); }, 10s));
    EXPECT_EQ(m_net.deviceStatus(uid), 0);

    ASSERT_TRUE(m_net.openAVStream(uid, 1, &frames, nullptr));
    ASSERT_TRUE(WaitFor([&] { return frames.Video() >= 50 && frames.Audio() >= 20; }));
    {
        std::lock_guard<std::mutex> guard(frames.m_lock);
        EXPECT_EQ(frames.videoCodec, uint32_t(kVideoH264b));
        EXPECT_EQ(frames.audioCodec, uint32_t(kAudioAAC));
        EXPECT_EQ(frames.audioRate, 16000u);
        EXPECT_EQ(frames.audioChannels, 1u);
        EXPECT_TRUE(frames.firstIsKey);
        EXPECT_TRUE(frames.firstHasSps);
        EXPECT_GE(frames.keys, 2);  // one a second
        EXPECT_EQ(frames.adts, frames.audio);
    }
    // Pictures at the camera's rate: about 25 a second once playing.
    const int before = frames.Video();
    std::this_thread::sleep_for(2s);
    // Pictures over the two seconds are halved to get a rate: 50 new pictures give 25 a second,
    // inside the 18 to 32 allowed.
    const int rate = (frames.Video() - before) / 2;
    EXPECT_GE(rate, 18);
    EXPECT_LE(rate, 32);
    EXPECT_GT(m_net.getBitRate(uid), 0.0);

    // The camera goes away: offline; it comes back on the same port: the same sink plays again.
    camera.Kill();
    ASSERT_TRUE(WaitFor([&] { return !m_net.deviceOnline(uid); }, 10s));
    // Going offline is reported as status 0 for the uid.
    EXPECT_TRUE(Says(m_sink.States(), uid + ":0"));
    const int atLoss = frames.Video();
    ASSERT_TRUE(camera.Start()) << camera.Log();
    // At least 25 more pictures, about a second, must come into the same FrameSink with no new
    // openAVStream call.
    ASSERT_TRUE(WaitFor([&] { return m_net.deviceOnline(uid) && frames.Video() >= atLoss + 25; }));

    // Closed: nothing more arrives.
    ASSERT_TRUE(m_net.closeAVStream(uid));
    // The first wait lets blocks already on their way arrive; after it the count must not move.
    std::this_thread::sleep_for(300ms);
    const int closed = frames.Video();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(frames.Video(), closed);

    m_net.removeDevice(uid);
    EXPECT_FALSE(m_net.isRtspDevice(uid));
}

TEST_F(RtspCameraTest, ACameraThatAsksForNoLoginPlaysWithoutOne) {
    testutil::CRtspServer camera(m_dir.Path());
    ASSERT_TRUE(camera.Made());
    ASSERT_TRUE(camera.Start()) << camera.Log();
    const std::string uid = KtClient::RtspCameraId(camera.Address());
    ASSERT_TRUE(m_net.addRtspDevice(uid, camera.Address(), "", "", ""));
    ASSERT_TRUE(WaitFor([&] { return m_net.deviceOnline(uid); }, 10s));
    ASSERT_TRUE(m_net.openAVStream(uid, 0, &frames, nullptr));
    ASSERT_TRUE(WaitFor([&] { return frames.Video() >= 25 && frames.Audio() >= 10; }));
    EXPECT_TRUE(m_sink.Errors().empty());
    ASSERT_TRUE(m_net.closeAVStream(uid));
}

// Nothing listens on a freshly picked free TCP port, so the link reports offline rather than a
// refused login.
TEST_F(RtspCameraTest, ACameraThatIsNotThereIsOfflineAndNothingElse) {
    const std::string address = "rtsp://127.0.0.1:" + std::to_string(testutil::FreeTcpPort()) + "/live";
    const std::string uid = KtClient::RtspCameraId(address);
    ASSERT_TRUE(m_net.addRtspDevice(uid, address, "", "", ""));
    ASSERT_TRUE(WaitFor([&] { return Says(m_sink.Errors(), uid + ":" + std::to_string(kStatusOffline)); }));
    EXPECT_FALSE(m_net.deviceOnline(uid));
}

}  // namespace
