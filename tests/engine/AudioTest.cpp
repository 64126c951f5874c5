// Audio decode and output on SDL's disk driver: the noise-suppression frame
// rule (1000 bytes: 640 played, 360 kept), volume 0 writing nothing, a decoded
// tone arriving in the device file at its own rate, and mono-only suppression.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "AudioDecoder.h"
#include "EngineFixture.h"
#include "common/TestDir.h"

using namespace enginetest;

namespace {

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        deviceFile = dir.Path() + "/device.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", deviceFile.c_str(), 1);
    }
    std::vector<int16_t> DeviceSamples() {
        std::ifstream in(deviceFile, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    TestDir dir;
    std::string deviceFile;
};

TEST_F(AudioTest, NoiseFramesPlayWholeFramesAndKeepTheRest) {
    CAudioDecoder decoder(0);
    ASSERT_EQ(decoder.Init(0, AV_CODEC_ID_PCM_ALAW, nullptr, 8000, 16, 1, true), 0);
    EXPECT_FALSE(decoder.Output().HasDevice()) << "muted: no device held";
    ASSERT_TRUE(decoder.NoiseSuppression());
    EXPECT_EQ(decoder.NoiseFrameSize(), 320u);  // 40 ms
    ASSERT_EQ(decoder.SetVolume(100), 1);
    ASSERT_TRUE(decoder.Output().HasDevice());
    const std::vector<uint8_t> alaw(500, 0xD5);  // 500 samples: 1000 bytes of PCM
    EXPECT_EQ(decoder.Input(alaw.data(), int(alaw.size())), 1);
    EXPECT_EQ(decoder.Output().BytesWritten(), 640u);
    EXPECT_EQ(decoder.Leftover(), 360u);
    EXPECT_EQ(decoder.Input(alaw.data(), 140), 1);  // 360 + 280 bytes: one more whole frame
    EXPECT_EQ(decoder.Output().BytesWritten(), 1280u);
    EXPECT_EQ(decoder.Leftover(), 0u);
}

TEST_F(AudioTest, OnlyAnOutputWithVolumeHoldsTheDevice) {
    // The test drivers allow one device at a time, as some real ones do.
    CAudioDecoder a(0), b(0);
    ASSERT_EQ(a.Init(0, AV_CODEC_ID_PCM_ALAW, nullptr, 8000, 16, 1, false), 0);
    ASSERT_EQ(b.Init(0, AV_CODEC_ID_PCM_ALAW, nullptr, 8000, 16, 1, false), 0);
    ASSERT_EQ(a.SetVolume(100), 1);
    EXPECT_EQ(a.SetVolume(0), 1);
    EXPECT_FALSE(a.Output().HasDevice());
    EXPECT_EQ(b.SetVolume(100), 1) << "the device a gave back";
    EXPECT_TRUE(b.Output().HasDevice());
}

TEST_F(AudioTest, StereoNeverGetsNoiseSuppression) {
    CAudioDecoder decoder(0);
    ASSERT_EQ(decoder.Init(0, AV_CODEC_ID_PCM_ALAW, nullptr, 8000, 16, 2, true), 0);
    EXPECT_FALSE(decoder.NoiseSuppression());
}

TEST_F(AudioTest, VolumeZeroWritesNothing) {
    CAudioDecoder decoder(0);
    ASSERT_EQ(decoder.Init(0, AV_CODEC_ID_PCM_MULAW, nullptr, 8000, 16, 1, false), 0);
    ASSERT_EQ(decoder.SetVolume(0), 1);
    const std::vector<uint8_t> loud(800, 0x80);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(decoder.Input(loud.data(), int(loud.size())), 1);
    EXPECT_EQ(decoder.Output().BytesWritten(), 0u);
    decoder.Uninit();
    for (int16_t s : DeviceSamples()) ASSERT_EQ(s, 0);
}

TEST_F(AudioTest, NotInitialisedKeepsTheBlock) {
    CAudioDecoder decoder(0);
    const uint8_t data[4] = {};
    EXPECT_EQ(decoder.Input(data, 4), 0);
    EXPECT_EQ(decoder.SetVolume(100), 0);
}

// A 1 kHz tone in G.711 A-law at 8000 Hz: the device file holds it at 8000
// samples a second, so a cycle spans 8 samples; the tone keeps its level at full volume.
TEST_F(AudioTest, DiskDeviceHoldsTheDecodedToneAtItsRate) {
    const std::string tone = dir.Path() + "/tone.alaw";
    ASSERT_EQ(enginetest::Run(
                  "ffmpeg -y -nostdin -f lavfi -i sine=frequency=1000:sample_rate=8000 -t 0.4 -f alaw '" +
                  tone + "'"),
              0);
    std::ifstream in(tone, std::ios::binary);
    std::vector<uint8_t> alaw((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(alaw.size(), 3200u);
    {
        CAudioDecoder decoder(0);
        ASSERT_EQ(decoder.Init(0, AV_CODEC_ID_PCM_ALAW, nullptr, 8000, 16, 1, false), 0);
        ASSERT_EQ(decoder.SetVolume(100), 1);
        for (size_t at = 0; at < alaw.size(); at += 320) decoder.Input(alaw.data() + at, 320);
        EXPECT_EQ(decoder.Output().BytesWritten(), 6400u);
        // The disk driver writes in real time: wait until the tone has gone out.
        ASSERT_TRUE(WaitFor([&] {
            const auto samples = DeviceSamples();
            int loud = 0;
            for (int16_t s : samples) loud += std::abs(s) > 1000;
            return loud > 1500;
        }));
    }
    const auto samples = DeviceSamples();
    size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 1000) ++first;
    ASSERT_LT(first + 3000, samples.size());
    int crossings = 0;
    int peak = 0;
    for (size_t i = first + 1; i < first + 3000; ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        peak = std::max(peak, std::abs(int(samples[i])));
    }
    // 3000 samples at 8000 Hz are 375 ms: 375 cycles, two crossings each.
    EXPECT_NEAR(crossings, 750, 20);
    EXPECT_GT(peak, 3000);
}

}  // namespace
