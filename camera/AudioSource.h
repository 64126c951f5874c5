// The camera's sound: a 1 kHz tone (or samples given by the caller) at 8 kHz mono, encoded as G.711 A-law
// (default), G.711 mu-law (40 ms frames) or AAC-LC in ADTS framing (1024
// samples a frame). The frame information codes and flags are those the
// client reads: 0x8A A-law, 0x89 mu-law, 0x88 AAC; flags 0x02 = 8000 Hz
// (rate index 0), 16-bit samples, one channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iotc/iotc_api.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ktcam {

uint8_t LinearToALaw(int16_t sample);
uint8_t LinearToMuLaw(int16_t sample);

class CAudioSource {
public:
    static constexpr int kSampleRate = 8000;
    static constexpr uint16_t kCodecALaw = IOTC_CODEC_AUDIO_G711A, kCodecMuLaw = IOTC_CODEC_AUDIO_G711U,
                              kCodecAac = IOTC_CODEC_AUDIO_AAC;
    static constexpr uint8_t kFlags = 0x02;

    CAudioSource() = default;
    ~CAudioSource();
    CAudioSource(const CAudioSource&) = delete;
    CAudioSource& operator=(const CAudioSource&) = delete;

    // "alaw", "ulaw" or "aac".
    bool Open(const std::string& codec, std::string& error);
    uint16_t Codec() const { return m_codec; }
    int FrameMs() const { return m_frameSamples * 1000 / kSampleRate; }
    int FrameSamples() const { return m_frameSamples; }
    // The next frame of the tone, encoded; false on an encoder error. An
    // encoder may hold the first frames back, then out is empty.
    bool Next(std::vector<uint8_t>& out);
    // As Next, for FrameSamples() samples of the caller's.
    bool Encode(const int16_t* pcm, std::vector<uint8_t>& out);

private:
    void Tone(int16_t* pcm, int n);

    uint16_t m_codec = kCodecALaw;
    int m_frameSamples = 320;
    uint64_t m_phase = 0;   // samples of the tone made
    int64_t m_encoded = 0;  // samples encoded
    AVCodecContext* m_aac = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

}  // namespace ktcam
