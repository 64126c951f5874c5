// Echo cancelling, noise suppression and gain control of talk-back; see TalkDsp.h.
#include "KtClient/session/TalkDsp.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>

namespace {

// Far-end samples kept at most: more means the microphone stopped (no
// capture for a while); what is older than the echo path can use is dropped.
constexpr int kMaxFarMs = 1000;

}  // namespace

CTalkDsp::CTalkDsp(int rate, int frame) : m_rate(rate), m_frame(frame), m_farFrame(size_t(frame)) {
    m_echo = speex_echo_state_init(frame, rate * kTailMs / 1000);
    int r = rate;
    speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    m_pre = speex_preprocess_state_init(frame, rate);
    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
    SetCleanUp(true, true);
}

CTalkDsp::~CTalkDsp() {
    speex_preprocess_state_destroy(m_pre);
    speex_echo_state_destroy(m_echo);
    if (m_resampler) speex_resampler_destroy(m_resampler);
}

void CTalkDsp::SetCleanUp(bool denoise, bool gain) {
    int on = denoise ? 1 : 0;
    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    int agc = gain ? 1 : 0;
    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_AGC, &agc);
    if (gain) {
        float level = 12000.0f;  // of 32768: speech well above the codec's floor, never clipped
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
        // A quiet voice is lifted, within bounds: the gain also lifts whatever
        // echo is left (at 12 dB the echo loss of a room fell below 25 dB).
        int maxGain = 6;  // dB
        speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    }
    // The residual echo the linear filter leaves is suppressed hard: a camera
    // speaker that hears itself again is what users notice first.
    int suppress = -60, active = -40;
    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &active);
}

void CTalkDsp::Far(const int16_t* pcm, size_t n, int rate) {
    if (!pcm || n == 0 || rate <= 0) return;
    std::lock_guard<std::mutex> guard(m_farLock);
    const int16_t* in = pcm;
    size_t count = n;
    if (rate != m_rate) {
        if (!m_resampler || m_resamplerRate != rate) {
            if (m_resampler) speex_resampler_destroy(m_resampler);
            int err = 0;
            m_resampler = speex_resampler_init(1, spx_uint32_t(rate), spx_uint32_t(m_rate), 5, &err);
            m_resamplerRate = rate;
            if (!m_resampler) return;
        }
        m_resampled.resize(n * size_t(m_rate) / size_t(rate) + 16);
        spx_uint32_t inLen = spx_uint32_t(n), outLen = spx_uint32_t(m_resampled.size());
        speex_resampler_process_int(m_resampler, 0, pcm, &inLen, m_resampled.data(), &outLen);
        in = m_resampled.data();
        count = outLen;
    }
    m_far.insert(m_far.end(), in, in + count);
    const size_t most = size_t(m_rate) * kMaxFarMs / 1000;
    if (m_far.size() > most) m_far.erase(m_far.begin(), m_far.begin() + std::ptrdiff_t(m_far.size() - most));
}

void CTalkDsp::Process(const int16_t* mic, int16_t* out) {
    {
        std::lock_guard<std::mutex> guard(m_farLock);
        const size_t have = std::min(m_far.size(), size_t(m_frame));
        std::copy_n(m_far.begin(), have, m_farFrame.begin());
        std::fill(m_farFrame.begin() + std::ptrdiff_t(have), m_farFrame.end(), 0);
        m_far.erase(m_far.begin(), m_far.begin() + std::ptrdiff_t(have));
    }
    speex_echo_cancellation(m_echo, mic, m_farFrame.data(), out);
    speex_preprocess_run(m_pre, out);
}
