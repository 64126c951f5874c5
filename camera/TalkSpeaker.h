// The camera's speaker: plays the voice of the client that talks. Talk frames
// come in the codec the camera granted (G.711 A-law or mu-law at 8000 Hz, or
// AAC-LC in ADTS framing), are decoded with FFmpeg to 16-bit mono samples and go
// to a WAV file (--speaker-out: a record of what was said, for tests) or to
// the sound card through SDL2.
//
// Timing is kept: a gap in the client's frame numbers (frames lost on the
// way) is filled with as much silence as the lost frames held, up to a second,
// so what plays keeps the pace it was spoken at.
//
// The WAV file holds every talk one after another; its header is brought up to
// date after each frame, so the file is a valid WAV while it grows.
//
// Threads: every method is thread-safe (talk frames come from the talking
// client's session thread, Begin and End from whichever client asks).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ktcam {

class CTalkSpeaker {
public:
    // wavPath: the file to write; empty: the sound card.
    explicit CTalkSpeaker(std::string wavPath);
    ~CTalkSpeaker();
    CTalkSpeaker(const CTalkSpeaker&) = delete;
    CTalkSpeaker& operator=(const CTalkSpeaker&) = delete;

    // The talk format this speaker takes: "alaw", "ulaw" or "aac"; false for another.
    bool SetCodec(const std::string& codec);
    uint16_t Codec() const { return m_codec; }
    uint8_t Flags() const { return m_flags; }
    int FrameMs() const { return m_frameMs; }

    // Starts a talk: opens the output (the file once, the sound card per
    // talk) and a fresh decoder; false with the reason.
    bool Begin(std::string& error);
    // One talk frame of the granted codec (others are dropped).
    void Play(uint16_t codec, uint32_t frameNo, const uint8_t* data, size_t size);
    // Ends the talk: the sound card is let go; the file stays open.
    void End();

    // Samples played or written since the start, and frames dropped as not decodable.
    uint64_t Samples() const;
    uint64_t Dropped() const;

private:
    void Output(const int16_t* pcm, size_t n);  // m_lock held
    void CloseDecoder();                        // m_lock held

    const std::string m_wavPath;
    uint16_t m_codec;
    uint8_t m_flags;
    int m_rate = 8000;
    int m_frameMs = 20;
    mutable std::mutex m_lock;
    bool m_talking = false;
    std::FILE* m_wav = nullptr;
    uint32_t m_sdlDevice = 0;
    bool m_sdlInit = false;
    AVCodecContext* m_decoder = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    bool m_haveNo = false;
    uint32_t m_nextNo = 0;
    size_t m_lastFrameSamples = 160;
    uint64_t m_samples = 0;
    uint64_t m_dropped = 0;
    std::vector<int16_t> m_pcm;
};

}  // namespace ktcam
