// Talk-back from a camera session to the camera program: speech fed as the
// microphone reaches ktcam's speaker file intact and in time; a camera whose
// speaker another client holds answers "busy", one whose speaker is off
// refuses, and one that switches its speaker off mid-talk ends the talk; the
// session shows each.
#include <thread>

#include "SessionFixture.h"
#include "camera/KtCamFixture.h"
#include "common/Speech.h"

using namespace linktest;

namespace {

void WriteWav(const std::string& path, const std::vector<int16_t>& pcm, int rate) {
    std::vector<uint8_t> h(44, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) h[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    std::memcpy(h.data(), "RIFF", 4);
    put(4, uint32_t(36 + pcm.size() * 2), 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 1, 2);
    put(24, uint32_t(rate), 4);
    put(28, uint32_t(rate * 2), 4);
    put(32, 2, 2);
    put(34, 16, 2);
    std::memcpy(h.data() + 36, "data", 4);
    put(40, uint32_t(pcm.size() * 2), 4);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(h.data(), 1, h.size(), f);
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    std::fclose(f);
}

class TalkSession : public SessionTest {
protected:
    void StartCam(const std::string& codec = "alaw") {
        cam = std::make_unique<camtest::CKtCam>(
            m_dir.Path() + "/cam",
            std::vector<std::string>{"--speaker-out", m_dir.Path() + "/spk.wav", "--talk-codec", codec});
        ASSERT_TRUE(cam->Start());
        ASSERT_TRUE(m_registry.Start(LoopbackSettings(cam->lanPort)));
        session = m_registry.Keep(Device(cam->uid, "Porch", "secret"));
        ASSERT_TRUE(WaitFor([&] { return session->Online(); }));
    }
    void TearDown() override {
        session.reset();
        SessionTest::TearDown();
        if (cam) EXPECT_EQ(0, cam->Stop());
    }
    std::unique_ptr<camtest::CKtCam> cam;
    std::shared_ptr<CCameraSession> session;
};

// Each codec a camera may ask for: the speech arrives, at the camera's rate.
class TalkCodec : public TalkSession, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(TalkCodec, SpeechFromTheMicrophoneReachesTheCamerasSpeaker) {
    const auto [codec, cameraRate] = GetParam();
    StartCam(codec);
    const std::string sentence = "Please step back from the door, the owner is coming.";
    // Two seconds of silence, then the sentence: the delay is read off where it starts.
    auto speech = testutil::Speech(sentence, 22050);
    ASSERT_GT(speech.size(), 22050u);
    speech.insert(speech.begin(), size_t(2 * 22050), int16_t(0));
    const std::string mic = m_dir.Path() + "/mic.wav";
    WriteWav(mic, speech, 22050);

    ASSERT_TRUE(session->StartTalk("file:" + mic));
    ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOn; }, 10s))
        << "refusal " << session->TalkRefusal() << " " << session->TalkError();
    std::string line;
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " start", line, 5s));
    const double seconds = double(speech.size()) / 22050 + 0.5;
    std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
    EXPECT_GT(session->TalkFramesSent(), uint64_t(seconds * 1000 / 40)) << "frames of 20 to 32 ms, most sent";
    session->StopTalk();
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 5s));

    // What the camera played, against the sentence at the camera's rate.
    const auto said = testutil::Speech(sentence, cameraRate);
    int rate = 0;
    const auto heard = testutil::ReadWav(m_dir.Path() + "/spk.wav", &rate);
    ASSERT_EQ(cameraRate, rate);
    const auto match = testutil::BestMatch(said, heard, 4 * cameraRate);
    // Noise suppression, gain control and the codec reshape the sound a little; the words stay.
    EXPECT_GT(match.correlation, 0.7) << codec;
    const double delayMs = match.lag * 1000.0 / cameraRate - 2000.0;
    EXPECT_GT(delayMs, -40.0);
    EXPECT_LT(delayMs, 1000.0) << "the speech starts where it was said, plus the path";
    std::printf("talk %s: correlation %.3f, the speaker heard it %.0f ms after it was said\n", codec,
                match.correlation, delayMs);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TalkCodec,
                         ::testing::Values(std::make_pair("alaw", 8000), std::make_pair("ulaw", 8000),
                                           std::make_pair("aac", 32000)),
                         [](const auto& info) { return std::string(info.param.first); });

TEST_F(TalkSession, BusyAndSpeakerOffAreShown) {
    StartCam();
    // Another client holds the talk: this one hears "busy".
    {
        camtest::CSession other(cam->uid);
        ASSERT_GE(other.av, 0);
        const auto granted = other.Ask(ioctrl::IOCTRL_TALK_START_REQ, ioctrl::STalkRequest{0}.Encode(),
                                       ioctrl::IOCTRL_TALK_START_RESP);
        ASSERT_EQ(ioctrl::STalkReply::kGranted,
                  ioctrl::STalkReply::Decode(granted.data(), granted.size()).result);
        ASSERT_TRUE(session->StartTalk("file:/nonexistent.wav"));
        ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOff; }, 10s));
        EXPECT_EQ(ioctrl::STalkReply::kBusy, session->TalkRefusal());
    }
    // The speaker switched off: refused with that reason.
    const auto off = ioctrl::SSound{1, 0}.Encode();
    ASSERT_TRUE(session->SendControl(ioctrl::IOCTRL_SOUND_SET_REQ, off.data(), int(off.size())));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(session->StartTalk("file:/nonexistent.wav"));
    ASSERT_TRUE(WaitFor([&] { return session->TalkRefusal() == ioctrl::STalkReply::kSpeakerOff; }, 10s));
    EXPECT_EQ(CCameraSession::kTalkOff, session->TalkState());

    // On again, talking, then switched off mid-talk: the talk ends with that reason.
    const auto on = ioctrl::SSound{1, 1}.Encode();
    ASSERT_TRUE(session->SendControl(ioctrl::IOCTRL_SOUND_SET_REQ, on.data(), int(on.size())));
    std::this_thread::sleep_for(300ms);
    const std::string mic = m_dir.Path() + "/quiet.wav";
    WriteWav(mic, std::vector<int16_t>(8000, 0), 8000);
    ASSERT_TRUE(session->StartTalk("file:" + mic));
    ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOn; }, 10s))
        << session->TalkRefusal() << " " << session->TalkError();
    ASSERT_TRUE(session->SendControl(ioctrl::IOCTRL_SOUND_SET_REQ, off.data(), int(off.size())));
    ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOff; }, 10s));
    EXPECT_EQ(ioctrl::STalkReply::kSpeakerOff, session->TalkRefusal());
}

TEST_F(TalkSession, AMicrophoneThatCannotOpenEndsTheTalkWithItsReason) {
    StartCam();
    ASSERT_TRUE(session->StartTalk("file:" + m_dir.Path() + "/missing.wav"));
    ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOff; }, 10s));
    EXPECT_EQ(0, session->TalkRefusal());
    EXPECT_NE(session->TalkError().find("missing.wav"), std::string::npos) << session->TalkError();
    std::string line;
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 5s)) << "the camera was told";
}

}  // namespace

namespace {

TEST_F(TalkSession, ATalkEndsWithTheSession) {
    StartCam();
    const std::string mic = m_dir.Path() + "/quiet.wav";
    WriteWav(mic, std::vector<int16_t>(8000, 0), 8000);
    ASSERT_TRUE(session->StartTalk("file:" + mic));
    ASSERT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOn; }, 10s));
    EXPECT_EQ(0, cam->Stop());
    cam.reset();
    EXPECT_TRUE(WaitFor([&] { return session->TalkState() == CCameraSession::kTalkOff; }, 20s))
        << "a camera that went away takes the talk with it";
}

}  // namespace
