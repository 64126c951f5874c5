// The sound path of talk-back before it is encoded: the microphone's samples
// lose the echo of what the speakers play from the camera (speexdsp's
// acoustic echo canceller, with that sound as the far end), then noise
// (speexdsp's noise suppression, with its residual-echo suppression tied to
// the canceller) and find a steady level (its automatic gain control).
//
// All at one rate (the talk codec's), one frame at a time. The far end is
// handed over as it is played, at any rate (it is resampled here); each
// microphone frame is matched with the oldest far-end frame not yet used, so
// both must run on the same clock, as a sound card's playback and capture do.
// The echo path may be up to kTailMs long.
//
// Threads: Far and Process may be called from different threads.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct SpeexEchoState_;
struct SpeexPreprocessState_;
struct SpeexResamplerState_;

class CTalkDsp {
public:
    static constexpr int kTailMs = 320;

    // rate: samples per second of the microphone and of the output; frame: samples per frame.
    CTalkDsp(int rate, int frame);
    ~CTalkDsp();
    CTalkDsp(const CTalkDsp&) = delete;
    CTalkDsp& operator=(const CTalkDsp&) = delete;

    int Rate() const { return m_rate; }
    int Frame() const { return m_frame; }

    // Samples the speakers play now (mono, `rate` per second).
    void Far(const int16_t* pcm, size_t n, int rate);
    // One microphone frame in, the frame to send out (both Frame() samples).
    void Process(const int16_t* mic, int16_t* out);
    // Switches the noise suppression and gain control (the echo canceller always runs).
    void SetCleanUp(bool denoise, bool gain);

private:
    const int m_rate;
    const int m_frame;
    SpeexEchoState_* m_echo = nullptr;
    SpeexPreprocessState_* m_pre = nullptr;
    std::mutex m_farLock;  // guards what follows
    std::deque<int16_t> m_far;
    SpeexResamplerState_* m_resampler = nullptr;
    int m_resamplerRate = 0;
    std::vector<int16_t> m_farFrame;
    std::vector<int16_t> m_resampled;
};
