// Talk through ktcam's speaker, driven by the client side of the SDK on
// loopback: speech sent as G.711 frames arrives in the --speaker-out file as
// it was said; one client talks at a time (the others hear "busy"); a speaker
// switched off refuses talk and silences whoever talks; a talker that leaves
// frees the speaker; frames of a client that holds no talk are never played.
#include <thread>

#include "KtCamFixture.h"
#include "camera/AudioSource.h"
#include "camera/TalkSpeaker.h"
#include "common/Speech.h"

using namespace camtest;
using namespace ioctrl;

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 160;  // 20 ms

class KtCamTalk : public CKtCamTest {
protected:
    void SetUp() override {
        wav = dir.Path() + "/speaker.wav";
        StartCam(dir.Path() + "/state", {"--speaker-out", wav});
    }
    static STalkReply Ask(CSession& s, uint32_t type) {
        const Bytes reply =
            s.Ask(type, STalkRequest{0}.Encode(),
                  type == IOCTRL_TALK_START_REQ ? IOCTRL_TALK_START_RESP : IOCTRL_TALK_STOP_RESP);
        return STalkReply::Decode(reply.data(), reply.size());
    }
    // Sends pcm as A-law talk frames, at the pace it would be spoken or at once; the frames taken.
    static int Say(CSession& s, const std::vector<int16_t>& pcm, bool paced = true) {
        int sent = 0;
        uint8_t info[16] = {};
        info[0] = uint8_t(IOTC_CODEC_AUDIO_G711A);
        info[1] = uint8_t(IOTC_CODEC_AUDIO_G711A >> 8);
        info[2] = 0x02;
        std::vector<char> frame(kFrame);
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at + kFrame <= pcm.size(); at += kFrame) {
            for (int i = 0; i < kFrame; ++i)
                frame[size_t(i)] = char(ktcam::LinearToALaw(pcm[at + size_t(i)]));
            if (avSendAudioData(s.av, frame.data(), kFrame, reinterpret_cast<const char*>(info), 16) == 0)
                ++sent;
            if (paced) {
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        }
        return sent;
    }
    TestDir dir;
    std::string wav;
};

TEST_F(KtCamTalk, SpeechArrivesInTheSpeakerAsItWasSaid) {
    const std::vector<int16_t> speech =
        testutil::Speech("Hello from the client, this is a talk test.", kRate);
    ASSERT_GT(speech.size(), size_t(kRate)) << "espeak-ng and ffmpeg make the speech";
    CSession s(cam->uid);
    ASSERT_GE(s.av, 0);
    const STalkReply granted = Ask(s, IOCTRL_TALK_START_REQ);
    ASSERT_EQ(STalkReply::kGranted, granted.result);
    EXPECT_EQ(IOTC_CODEC_AUDIO_G711A, granted.codec);
    EXPECT_EQ(0x02, granted.flags) << "8000 Hz, 16-bit, mono";
    EXPECT_EQ(20, granted.frameMs);
    std::string line;
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " start", line, 5s));

    EXPECT_EQ(int(speech.size()) / kFrame, Say(s, speech));
    EXPECT_EQ(STalkReply::kGranted, Ask(s, IOCTRL_TALK_STOP_REQ).result);
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 5s));

    int rate = 0;
    const std::vector<int16_t> heard = testutil::ReadWav(wav, &rate);
    EXPECT_EQ(kRate, rate);
    ASSERT_GE(heard.size(), speech.size() / kFrame * kFrame) << "every frame reached the speaker";
    const auto match = testutil::BestMatch(speech, heard, kRate / 2);
    EXPECT_GT(match.correlation, 0.98) << "G.711 keeps speech nearly intact";
    EXPECT_EQ(0, match.lag) << "the file holds the talk from its first sample";
    std::printf("talk: correlation %.4f, lag %d samples\n", match.correlation, match.lag);
}

TEST_F(KtCamTalk, OneTalkerAtATimeAndTheSpeakerSettingIsHonoured) {
    CSession a(cam->uid), b(cam->uid);
    ASSERT_GE(a.av, 0);
    ASSERT_GE(b.av, 0);
    std::string line;
    ASSERT_EQ(STalkReply::kGranted, Ask(a, IOCTRL_TALK_START_REQ).result);
    EXPECT_EQ(STalkReply::kGranted, Ask(a, IOCTRL_TALK_START_REQ).result) << "asking again keeps it";
    EXPECT_EQ(STalkReply::kBusy, Ask(b, IOCTRL_TALK_START_REQ).result);

    // b's frames are never played while a holds the talk.
    const std::vector<int16_t> tone(kRate / 2, 8000);
    Say(b, tone, false);
    EXPECT_EQ(STalkReply::kGranted, Ask(a, IOCTRL_TALK_STOP_REQ).result);
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 5s));
    EXPECT_TRUE(testutil::ReadWav(wav).empty());

    // A short or long request is not understood; b then gets the free speaker.
    Bytes reply = b.Ask(IOCTRL_TALK_START_REQ, Bytes(3, 0), IOCTRL_TALK_START_RESP);
    EXPECT_EQ(STalkReply::kBadRequest, STalkReply::Decode(reply.data(), reply.size()).result);
    ASSERT_EQ(STalkReply::kGranted, Ask(b, IOCTRL_TALK_START_REQ).result);

    // The speaker switched off (by a): b is told its talk ended, and nobody gets it.
    const Bytes off = a.Ask(IOCTRL_SOUND_SET_REQ, SSound{1, 0}.Encode(), IOCTRL_SOUND_SET_RESP);
    EXPECT_EQ(0u, SResult::Decode(off.data(), off.size()).result);
    ASSERT_TRUE(b.Recv(IOCTRL_TALK_STOP_RESP, reply));
    EXPECT_EQ(STalkReply::kSpeakerOff, STalkReply::Decode(reply.data(), reply.size()).result);
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 5s));
    EXPECT_EQ(STalkReply::kSpeakerOff, Ask(a, IOCTRL_TALK_START_REQ).result);
    EXPECT_EQ(STalkReply::kSpeakerOff, Ask(b, IOCTRL_TALK_START_REQ).result);

    // Back on: a talker that leaves without a word frees the speaker for the next.
    a.Ask(IOCTRL_SOUND_SET_REQ, SSound{1, 1}.Encode(), IOCTRL_SOUND_SET_RESP);
    ASSERT_EQ(STalkReply::kGranted, Ask(a, IOCTRL_TALK_START_REQ).result);
    EXPECT_EQ(STalkReply::kBusy, Ask(b, IOCTRL_TALK_START_REQ).result);
    avClientStop(a.av);
    IOTC_Session_Close(a.sid);
    a.av = a.sid = -1;
    ASSERT_TRUE(cam->WaitLine("ktcam: talk " + cam->uid + " end", line, 10s));
    EXPECT_EQ(STalkReply::kGranted, Ask(b, IOCTRL_TALK_START_REQ).result);
}

// The speaker alone: a gap in the frame numbers becomes silence as long as
// the frames lost; late or repeated frames and frames of another codec are
// dropped; a hostile jump in the numbers costs at most a second of silence.
TEST(TalkSpeaker, GapsBecomeSilenceAndStrayFramesAreDropped) {
    TestDir dir;
    const std::string wav = dir.Path() + "/out.wav";
    ktcam::CTalkSpeaker speaker(wav);
    std::string error;
    ASSERT_TRUE(speaker.Begin(error)) << error;
    const std::vector<uint8_t> loud(kFrame, ktcam::LinearToALaw(8000));
    const uint16_t alaw = IOTC_CODEC_AUDIO_G711A;
    speaker.Play(alaw, 0, loud.data(), loud.size());
    speaker.Play(alaw, 1, loud.data(), loud.size());
    speaker.Play(alaw, 3, loud.data(), loud.size());                    // 2 was lost
    speaker.Play(alaw, 1, loud.data(), loud.size());                    // late: dropped
    speaker.Play(IOTC_CODEC_AUDIO_G711U, 4, loud.data(), loud.size());  // not the granted codec
    speaker.Play(alaw, 4, loud.data(), loud.size());
    speaker.Play(alaw, 1000000, loud.data(), loud.size());  // a jump: one second at most
    speaker.End();
    EXPECT_EQ(2u, speaker.Dropped());
    const auto pcm = testutil::ReadWav(wav);
    ASSERT_EQ(size_t(5 * kFrame + kRate + kFrame), pcm.size());
    auto level = [&](int frame) {
        int peak = 0;
        for (int i = 0; i < kFrame; ++i)
            peak = std::max(peak, std::abs(int(pcm[size_t(frame * kFrame + i)])));
        return peak;
    };
    EXPECT_GT(level(1), 7000);
    EXPECT_EQ(0, level(2)) << "the lost frame is silence";
    EXPECT_GT(level(3), 7000);
    EXPECT_GT(level(4), 7000);
    EXPECT_EQ(0, level(5)) << "the jump is silence";
}

}  // namespace
