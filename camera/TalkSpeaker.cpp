// The camera's speaker; see TalkSpeaker.h.
#include "camera/TalkSpeaker.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <utility>

#include "iotc/iotc_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace ktcam {

namespace {

constexpr size_t kWavHeader = 44;
constexpr int kMaxGapMs = 1000;  // silence put in for lost frames, at most

void PutLe(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

void WavHeader(uint8_t* h, int rate, uint64_t dataBytes) {
    const uint32_t data = uint32_t(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu - kWavHeader));
    std::copy_n("RIFF", 4, h);
    PutLe(h + 4, data + 36, 4);
    std::copy_n("WAVEfmt ", 8, h + 8);
    PutLe(h + 16, 16, 4);  // size of the format chunk
    PutLe(h + 20, 1, 2);   // PCM
    PutLe(h + 22, 1, 2);   // mono
    PutLe(h + 24, uint32_t(rate), 4);
    PutLe(h + 28, uint32_t(rate) * 2, 4);  // bytes per second
    PutLe(h + 32, 2, 2);                   // bytes per sample frame
    PutLe(h + 34, 16, 2);                  // bits per sample
    std::copy_n("data", 4, h + 36);
    PutLe(h + 40, data, 4);
}

}  // namespace

// Starts in A-law, so Codec(), Flags() and FrameMs() describe a usable format before the caller
// picks one.
CTalkSpeaker::CTalkSpeaker(std::string wavPath) : m_wavPath(std::move(wavPath)) {
    SetCodec("alaw");
}

// End releases the decoder and the sound card under its own lock. The file and the SDL audio
// subsystem, which End keeps, are released here afterwards.
CTalkSpeaker::~CTalkSpeaker() {
    End();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_wav) std::fclose(m_wav);
    if (m_sdlInit) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Codec, rate, flags and frame length change together under the lock; an unknown name leaves all
// four as they were.
bool CTalkSpeaker::SetCodec(const std::string& codec) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (codec == "alaw" || codec == "ulaw") {
        m_codec = codec == "alaw" ? IOTC_CODEC_AUDIO_G711A : IOTC_CODEC_AUDIO_G711U;
        m_rate = 8000;
        m_flags = 0x02;  // 8000 Hz, 16-bit, mono
        m_frameMs = 20;
        return true;
    }
    if (codec == "aac") {
        // 1024 samples a frame: at 32000 Hz a frame lasts 32 ms.
        m_codec = IOTC_CODEC_AUDIO_AAC;
        m_rate = 32000;
        // The sample-rate index goes in bits 2 and up, and 0x02 marks 16-bit samples; bit 0 stays
        // clear for mono.
        m_flags = uint8_t(6 << 2 | 0x02);
        m_frameMs = 32;
        return true;
    }
    return false;
}

bool CTalkSpeaker::Begin(std::string& error) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A second Begin during a talk succeeds and reopens nothing.
    if (m_talking) return true;
    if (!m_wavPath.empty()) {
        // The file is opened only once and kept across talks. It starts with a header for zero
        // data bytes, which Output rewrites after each write.
        if (!m_wav) {
            m_wav = std::fopen(m_wavPath.c_str(), "wb");
            if (!m_wav) {
                error = "cannot write " + m_wavPath;
                return false;
            }
            uint8_t h[kWavHeader];
            WavHeader(h, m_rate, 0);
            std::fwrite(h, 1, sizeof(h), m_wav);
            std::fflush(m_wav);
        }
    } else {
        if (!m_sdlInit) {
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
                error = std::string("no sound output: ") + SDL_GetError();
                return false;
            }
            m_sdlInit = true;
        }
        SDL_AudioSpec want{}, have{};
        want.freq = m_rate;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        // A 256-sample device buffer keeps output latency short: 32 ms at 8000 Hz, 8 ms at 32000
        // Hz.
        want.samples = 256;
        m_sdlDevice = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (m_sdlDevice == 0) {
            error = std::string("no sound output: ") + SDL_GetError();
            return false;
        }
        SDL_PauseAudioDevice(m_sdlDevice, 0);
    }
    const AVCodecID id = m_codec == IOTC_CODEC_AUDIO_G711A   ? AV_CODEC_ID_PCM_ALAW
                         : m_codec == IOTC_CODEC_AUDIO_G711U ? AV_CODEC_ID_PCM_MULAW
                                                             : AV_CODEC_ID_AAC;
    const AVCodec* c = avcodec_find_decoder(id);
    // Each talk gets a fresh decoder, so no decoder state carries over from the last talk.
    m_decoder = c ? avcodec_alloc_context3(c) : nullptr;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_decoder) {
        // Rate and mono layout are set before opening because raw G.711 bytes carry neither.
        m_decoder->sample_rate = m_rate;
        av_channel_layout_default(&m_decoder->ch_layout, 1);
    }
    // Any failure frees what was allocated and closes the device opened here; the file and the SDL
    // subsystem stay open for the next Begin.
    if (!m_decoder || !m_frame || !m_packet || avcodec_open2(m_decoder, c, nullptr) < 0) {
        CloseDecoder();
        if (m_sdlDevice) SDL_CloseAudioDevice(m_sdlDevice);
        m_sdlDevice = 0;
        error = "no decoder for the talk codec";
        return false;
    }
    // Cleared so the first frame of a talk is not measured against the last talk's numbers, which
    // would put silence ahead of it.
    m_haveNo = false;
    m_talking = true;
    return true;
}

void CTalkSpeaker::Play(uint16_t codec, uint32_t frameNo, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Frames outside a talk are ignored without counting. During a talk, a frame of another codec
    // or an empty frame counts as dropped.
    if (!m_talking || codec != m_codec || size == 0) {
        if (m_talking) ++m_dropped;
        return;
    }
    if (m_haveNo && frameNo != m_nextNo) {
        // The difference is unsigned. With m_nextNo 100, frame 105 gives 5 lost; frame 98 gives
        // 2^32 - 2, above half the range, so it counts as old.
        const uint32_t lost = frameNo - m_nextNo;
        // Frames from before the gap (reordered or repeated) are too late to play.
        if (lost > 0x80000000u) {
            ++m_dropped;
            return;
        }
        const uint64_t most = uint64_t(m_rate) * kMaxGapMs / 1000;
        // The silence equals the lost frames times the last decoded frame's length, capped. For
        // example, 3 lost G.711 frames of 160 samples give 480 zeros, while 100 lost give the
        // 8000-sample cap.
        const size_t fill = size_t(std::min<uint64_t>(uint64_t(lost) * m_lastFrameSamples, most));
        m_pcm.assign(fill, 0);
        Output(m_pcm.data(), fill);
    }
    m_haveNo = true;
    m_nextNo = frameNo + 1;
    // The packet points at the caller's buffer rather than owning it, so it is only used within
    // this call.
    m_packet->data = const_cast<uint8_t*>(data);
    m_packet->size = int(size);
    if (avcodec_send_packet(m_decoder, m_packet) < 0) {
        ++m_dropped;
        return;
    }
    size_t decoded = 0;
    // One packet may decode to no frames or to several; each one is output in order.
    while (avcodec_receive_frame(m_decoder, m_frame) == 0) {
        const int n = m_frame->nb_samples;
        m_pcm.resize(size_t(n));
        if (m_frame->format == AV_SAMPLE_FMT_S16) {
            std::copy_n(reinterpret_cast<const int16_t*>(m_frame->data[0]), n, m_pcm.begin());
        } else if (m_frame->format == AV_SAMPLE_FMT_FLTP || m_frame->format == AV_SAMPLE_FMT_FLT) {
            const float* f = reinterpret_cast<const float*>(m_frame->data[0]);
            // Float samples are scaled to 16 bits and clamped, so 1.0 becomes 32767 rather than
            // wrapping. Only plane 0 is read, the single mono channel.
            for (int i = 0; i < n; ++i)
                m_pcm[size_t(i)] = int16_t(std::clamp(f[i] * 32768.0f, -32768.0f, 32767.0f));
        } else {
            ++m_dropped;
            // A frame in any other sample format is counted as dropped, and the loop keeps
            // receiving.
            continue;
        }
        Output(m_pcm.data(), m_pcm.size());
        decoded += m_pcm.size();
    }
    // Only a packet that produced samples updates the gap estimate. The initial 160 is one 20 ms
    // frame at 8000 Hz.
    if (decoded) m_lastFrameSamples = decoded;
}

void CTalkSpeaker::Output(const int16_t* pcm, size_t n) {
    if (n == 0) return;
    // The count includes the silence put in for gaps.
    m_samples += n;
    if (m_wav) {
        std::fwrite(pcm, sizeof(int16_t), n, m_wav);
        uint8_t h[kWavHeader];
        // Each write updates the header in place (seek to the start, rewrite, seek back to the
        // end), so the file stays a valid WAV as it grows.
        WavHeader(h, m_rate, m_samples * 2);
        std::fseek(m_wav, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof(h), m_wav);
        std::fseek(m_wav, 0, SEEK_END);
        std::fflush(m_wav);
    } else if (m_sdlDevice) {
        // A card that fell behind (or a sender ahead of it) never stores up
        // more than half a second: talk is only worth hearing now.
        if (SDL_GetQueuedAudioSize(m_sdlDevice) > uint32_t(m_rate)) SDL_ClearQueuedAudio(m_sdlDevice);
        // The threshold m_rate counts bytes at 2 per sample, so at 8000 Hz more than 8000 queued
        // bytes (half a second) empties the queue before this block is added.
        SDL_QueueAudio(m_sdlDevice, pcm, uint32_t(n * sizeof(int16_t)));
    }
}

void CTalkSpeaker::CloseDecoder() {
    // Each free call nulls its pointer, so a second CloseDecoder finds nothing to free.
    avcodec_free_context(&m_decoder);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

void CTalkSpeaker::End() {
    std::lock_guard<std::mutex> guard(m_lock);
    // End without a talk in progress does nothing.
    if (!m_talking) return;
    m_talking = false;
    CloseDecoder();
    if (m_sdlDevice) SDL_CloseAudioDevice(m_sdlDevice);
    m_sdlDevice = 0;
}

uint64_t CTalkSpeaker::Samples() const {
    // The lock is needed because Play updates the counters on another thread.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_samples;
}

uint64_t CTalkSpeaker::Dropped() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dropped;
}

}  // namespace ktcam
