// Speech for the talk tests: espeak-ng says a sentence, ffmpeg brings it to the
// rate the test needs, as 16-bit mono samples; and the measures the tests judge
// talk by (the best normalised cross-correlation of two signals and its lag).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Shell.h"

namespace testutil {

// The text spoken at `rate` samples per second; empty when espeak-ng or ffmpeg failed.
inline std::vector<int16_t> Speech(const std::string& text, int rate, const std::string& voice = "en") {
    const std::string cmd = "espeak-ng -v " + voice + " --stdout '" + text +
                            "' 2>/dev/null | ffmpeg -v error -i - -ac 1 -ar " + std::to_string(rate) +
                            " -f s16le -";
    const std::string raw = Shell(cmd);
    std::vector<int16_t> pcm(raw.size() / 2);
    if (!pcm.empty()) std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

// The samples of a 16-bit mono PCM WAV file (its data chunk); empty when it is none.
inline std::vector<int16_t> ReadWav(const std::string& path, int* rate = nullptr) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (rate) *rate = int(u32(24));
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = u32(at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<int16_t> pcm(n);
            std::memcpy(pcm.data(), bytes.data() + at + 8, n * 2);
            return pcm;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

struct tagMatch {
    double correlation = 0;  // normalised, -1..1
    int lag = 0;             // samples by which `heard` is behind `said`
};

// Normalised cross-correlation of `said` with `heard` shifted by `lag`.
inline double CorrelationAt(const std::vector<int16_t>& said, const std::vector<int16_t>& heard, int lag,
                            double saidEnergy) {
    if (lag < 0 || size_t(lag) >= heard.size()) return 0;
    const size_t n = std::min(said.size(), heard.size() - size_t(lag));
    double dot = 0, heardEnergy = 0;
    for (size_t i = 0; i < n; ++i) {
        dot += double(said[i]) * heard[i + size_t(lag)];
        heardEnergy += double(heard[i + size_t(lag)]) * heard[i + size_t(lag)];
    }
    return heardEnergy > 0 && saidEnergy > 0 ? dot / std::sqrt(saidEnergy * heardEnergy) : 0;
}

// Where `said` sits best in `heard`, for lags 0..maxLag: every 4th lag, then
// the best of those to the sample.
inline tagMatch BestMatch(const std::vector<int16_t>& said, const std::vector<int16_t>& heard, int maxLag) {
    double saidEnergy = 0;
    for (int16_t s : said) saidEnergy += double(s) * s;
    tagMatch best;
    for (int lag = 0; lag <= maxLag; lag += 4) {
        const double c = CorrelationAt(said, heard, lag, saidEnergy);
        if (c > best.correlation) best = {c, lag};
    }
    const int coarse = best.lag;
    for (int lag = std::max(0, coarse - 4); lag <= coarse + 4 && lag <= maxLag; ++lag) {
        const double c = CorrelationAt(said, heard, lag, saidEnergy);
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

}  // namespace testutil
