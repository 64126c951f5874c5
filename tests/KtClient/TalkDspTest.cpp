// Talk-back's echo canceller against a simulated room: the camera's sound the
// client plays (speech) comes back into the microphone delayed 50 to 200 ms,
// attenuated and smeared, together with the user's own speech at times. What
// is sent must lose the echo (echo return loss enhancement of at least 25 dB
// once the filter has converged) and keep the user's speech.
#include <gtest/gtest.h>

#include <cmath>

#include "KtClient/session/TalkDsp.h"
#include "common/Speech.h"

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = 160;

double Energy(const std::vector<double>& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) e += v[i] * v[i];
    return e;
}

std::vector<int16_t> Repeat(const std::vector<int16_t>& pcm, size_t n) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n && !pcm.empty(); ++i) out[i] = pcm[i % pcm.size()];
    return out;
}

struct tagRoom {
    int delayMs;
    double gain;  // of the strongest echo path
};

TEST(TalkDsp, EchoIsRemovedAndTheUsersSpeechKept) {
    const auto farSpeech = testutil::Speech(
        "Someone is at the front door. Please leave the parcel beside the garage, thank you very much.",
        kRate);
    const auto nearSpeech =
        testutil::Speech("Hello, I am coming down right now, wait a moment please.", kRate, "en+f3");
    ASSERT_GT(farSpeech.size(), size_t(2 * kRate));
    ASSERT_GT(nearSpeech.size(), size_t(kRate));

    const size_t total = size_t(16 * kRate);
    const auto far = Repeat(farSpeech, total);
    // The user speaks from 10 s on; before that only the echo reaches the microphone.
    const size_t nearFrom = size_t(10 * kRate);
    const size_t nearTo = std::min(total, nearFrom + nearSpeech.size());

    for (const tagRoom room : {tagRoom{50, 0.5}, tagRoom{120, 0.3}, tagRoom{200, 0.6}}) {
        CTalkDsp dsp(kRate, kFrame);
        const size_t d = size_t(room.delayMs * kRate / 1000);
        std::vector<double> echo(total, 0.0), out(total, 0.0), near(total, 0.0);
        std::vector<int16_t> mic(total);
        for (size_t i = 0; i < total; ++i) {
            // Direct path and two reflections.
            auto at = [&](size_t lag) { return i >= lag ? double(far[i - lag]) : 0.0; };
            echo[i] = room.gain * (at(d) + 0.35 * at(d + 17) - 0.2 * at(d + 61));
            if (i >= nearFrom && i < nearTo) near[i] = 0.8 * nearSpeech[i - nearFrom];
            mic[i] = int16_t(std::clamp(echo[i] + near[i], -32768.0, 32767.0));
        }
        std::vector<int16_t> frame(kFrame);
        for (size_t at = 0; at + kFrame <= total; at += kFrame) {
            dsp.Far(far.data() + at, kFrame, kRate);
            dsp.Process(mic.data() + at, frame.data());
            for (int i = 0; i < kFrame; ++i) out[at + size_t(i)] = frame[size_t(i)];
        }
        // Echo alone, after 5 s to converge.
        const size_t from = size_t(5 * kRate);
        const double erle =
            10.0 * std::log10(Energy(echo, from, nearFrom) / (Energy(out, from, nearFrom) + 1.0));
        EXPECT_GE(erle, 25.0) << "delay " << room.delayMs << " ms";

        // While the user speaks over the echo, what goes out is the user's speech.
        std::vector<int16_t> saidNear(near.begin() + std::ptrdiff_t(nearFrom),
                                      near.begin() + std::ptrdiff_t(nearTo));
        std::vector<int16_t> sent(out.begin() + std::ptrdiff_t(nearFrom),
                                  out.begin() + std::ptrdiff_t(nearTo));
        const auto match = testutil::BestMatch(saidNear, sent, kFrame);
        EXPECT_GT(match.correlation, 0.7) << "delay " << room.delayMs << " ms";
        std::printf("talk dsp: delay %d ms, ERLE %.1f dB, near speech correlation %.3f\n", room.delayMs, erle,
                    match.correlation);
    }
}

}  // namespace
