// One talk to one camera: the microphone's samples go through the echo
// canceller (with the camera's sound the client plays as the far end), noise
// suppression and gain control (CTalkDsp), are encoded in the format the
// camera granted (G.711 A-law or mu-law, or AAC-LC in ADTS framing) and leave
// as talk frames of the session, one per frame time.
//
// The microphone is SDL2's capture device of the given name ("" = the
// system's default), or for tests and demonstrations "file:PATH.wav": that
// file spoken in real time once, then silence.
//
// Threads: the talker runs its own thread between Start and Stop; Far and
// FarEncoded come from the stream's audio thread; the rest from the owner's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/session/TalkDsp.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The format a camera wants its talk frames in (its answer to the talk request).
struct tagTalkFormat {
    uint16_t codec = 0;  // frame-information audio code: 0x8A A-law, 0x89 mu-law, 0x88 AAC
    uint8_t flags = 0;   // frame-information flags: sample-rate index << 2, 16-bit, mono
    int frameMs = 20;
    // Samples per second the flags name (8000 for an unknown index).
    int Rate() const;
};

// A source of microphone samples at one rate, in real time.
class IMicrophone {
public:
    virtual ~IMicrophone() = default;
    // Waits for n samples; false when the device failed or was closed.
    virtual bool Read(int16_t* out, size_t n) = 0;
};
// Opens a microphone (see above) at `rate`; null with the reason.
std::unique_ptr<IMicrophone> OpenMicrophone(const std::string& name, int rate, std::string& error);
// Names of the capture devices SDL2 knows, for the settings.
std::vector<std::string> MicrophoneNames();

// Encodes mono 16-bit frames in a talk format.
class CTalkEncoder {
public:
    CTalkEncoder() = default;
    ~CTalkEncoder();
    CTalkEncoder(const CTalkEncoder&) = delete;
    CTalkEncoder& operator=(const CTalkEncoder&) = delete;
    bool Open(const tagTalkFormat& format, std::string& error);
    // Samples one Encode takes (the frame time's worth; AAC: its 1024).
    int FrameSamples() const { return m_frameSamples; }
    // One frame in; the encoded frame (empty while the encoder holds it back).
    bool Encode(const int16_t* pcm, std::vector<uint8_t>& out);

private:
    tagTalkFormat m_format;
    int m_frameSamples = 160;
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

class CTalker {
public:
    // send: hands one encoded frame with its 16-byte frame information to the
    // session (avSendAudioData); its result is only counted.
    using FSend = std::function<int(const uint8_t* data, size_t size, const uint8_t* info)>;

    CTalker(tagTalkFormat format, FSend send);
    ~CTalker();  // Stop()
    CTalker(const CTalker&) = delete;
    CTalker& operator=(const CTalker&) = delete;

    // Opens the microphone and the encoder and starts talking; false with the reason.
    bool Start(const std::string& microphone, std::string& error);
    // As Start, with a microphone of the caller's (at Format().Rate()).
    bool Start(std::unique_ptr<IMicrophone> microphone, std::string& error);
    // Samples one frame holds (the microphone is read a frame at a time).
    int FrameSamples() const { return m_encoder.FrameSamples(); }
    void Stop();

    // The camera's sound as the speakers play it: decoded PCM, or a frame in
    // the camera's codec (the reported code of the stream header: 0xF0002
    // A-law, 0xF0005 mu-law, 0xF0004 AAC, 0xF0000 PCM).
    void Far(const int16_t* pcm, size_t n, int rate);
    void FarEncoded(uint32_t codec, int rate, const uint8_t* data, size_t size);

    uint64_t FramesSent() const { return m_sent.load(); }
    uint64_t FramesDropped() const { return m_dropped.load(); }
    const tagTalkFormat& Format() const { return m_format; }

private:
    void Run();

    const tagTalkFormat m_format;
    const FSend m_send;
    std::unique_ptr<IMicrophone> m_mic;
    CTalkEncoder m_encoder;
    std::unique_ptr<CTalkDsp> m_dsp;
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_dropped{0};
    // Decoder of the camera's sound for the far end (the stream's audio thread).
    std::mutex m_farLock;
    uint32_t m_farCodec = 0;
    AVCodecContext* m_farDecoder = nullptr;
    AVFrame* m_farFrame = nullptr;
    AVPacket* m_farPacket = nullptr;
    std::vector<int16_t> m_farPcm;
};
