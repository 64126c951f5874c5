// CAudioDecoder: turns the audio payloads of one decode object into signed
// 16-bit interleaved PCM with FFmpeg (resampled to the stream's own rate and
// channel count whatever the decoder delivers, planar or not), optionally
// cleans mono sound with speexdsp's noise suppression on 40 ms frames, and
// plays it through its CAudioRenderer. Without a sound device decoding goes
// on and nothing is heard. All calls run under the decode object's decoder lock.
#pragma once

#include <cstdint>
#include <vector>

#include "AudioRenderer.h"
#include "Pubinc/BasePlaySDK.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SpeexPreprocessState_;

class CAudioDecoder {
public:
    // Optional per-byte converter that replaces FFmpeg (one input byte, one sample).
    using SampleConverter = int16_t (*)(uint8_t);
    static constexpr uint32_t kPcmCapacity = 192000;

    explicit CAudioDecoder(int batchCount = 0);
    virtual ~CAudioDecoder();
    CAudioDecoder(const CAudioDecoder&) = delete;
    CAudioDecoder& operator=(const CAudioDecoder&) = delete;

    // 0, or -1 no decoder for the codec, -2 no context, -3 the codec does not
    // open, -4 no frame. Noise suppression is used only for mono streams.
    int Init(HWND hWnd, int codecId, SampleConverter converter, int sampleRate, int bitsPerSample,
             int channels, bool noise);
    // 0 when not initialised (the caller keeps the block); else decodes, plays and gives 1.
    int Input(const void* data, int len);
    // 0 when not initialised or without a device; else the output's answer.
    int SetVolume(int volume);
    void SetMaxQueuedMs(int ms) { m_output.SetMaxQueuedMs(ms); }
    void Uninit();

    bool NoiseSuppression() const { return m_bNoise; }
    uint32_t Leftover() const { return m_uiLeftover; }
    uint32_t NoiseFrameSize() const { return m_uiFrameSize; }
    const CAudioRenderer& Output() const { return m_output; }

private:
    // Decoded PCM bytes now at m_pcm[m_uiLeftover], or 0.
    uint32_t DecodeInto(const void* data, int len);
    bool EnsureResampler(const AVFrame* frame);

    uint32_t m_uiFrameSize = 0;
    SpeexPreprocessState_* m_pNoise = nullptr;
    uint32_t m_uiLeftover = 0;
    std::vector<uint8_t> m_pcm;
    int m_iBatchCount;
    const AVCodec* m_pCodec = nullptr;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pFrame = nullptr;
    AVPacket* m_pPacket = nullptr;
    int m_iSampleRate = 0;
    int m_iChannels = 0;
    SwrContext* m_pResampler = nullptr;
    int m_iResampleFormat = -1, m_iResampleRate = 0, m_iResampleChannels = 0;  // its input
    bool m_bOpened = false;
    bool m_bNoise = false;
    CAudioRenderer m_output;
    SampleConverter m_pfnConverter = nullptr;
};
