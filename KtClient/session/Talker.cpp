// Talk-back from the microphone to a camera's speaker; see Talker.h.
#include "KtClient/session/Talker.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "iotc/iotc_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <speex/speex_resampler.h>

namespace {

using Clock = std::chrono::steady_clock;

// ---- microphones ----

// SDL2's capture device: its callback fills a queue the talker reads.
class CSdlMicrophone : public IMicrophone {
public:
    // The device is closed before the audio subsystem it depends on is quit; m_init is set only
    // after a successful init, so the quit matches it.
    ~CSdlMicrophone() override {
        if (m_device) SDL_CloseAudioDevice(m_device);
        if (m_init) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    bool Open(const std::string& name, int rate, std::string& error) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            error = std::string("no sound input: ") + SDL_GetError();
            return false;
        }
        m_init = true;
        SDL_AudioSpec want{}, have{};
        want.freq = rate;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 256;
        want.callback = &CSdlMicrophone::Callback;
        want.userdata = this;
        // Mode 1 opens a capture device, and a null name asks SDL for the default one. With no
        // allowed changes, SDL converts to the requested mono 16-bit rate.
        m_device = SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), 1, &want, &have, 0);
        if (m_device == 0) {
            error = std::string("cannot open the microphone: ") + SDL_GetError();
            return false;
        }
        // SDL opens devices paused; unpausing starts the callbacks.
        SDL_PauseAudioDevice(m_device, 0);
        return true;
    }
    bool Read(int16_t* out, size_t n) override {
        std::unique_lock<std::mutex> lock(m_lock);
        // Waits up to two seconds for a full frame; on timeout nothing is consumed and the caller
        // counts a dropped frame.
        if (!m_cv.wait_for(lock, std::chrono::seconds(2), [&] { return m_queue.size() >= n; })) return false;
        std::copy_n(m_queue.begin(), n, out);
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(n));
        return true;
    }

private:
    // Runs on SDL's audio thread. `len` is in bytes, so len / 2 is the number of 16-bit samples.
    static void Callback(void* self, Uint8* stream, int len) {
        auto* mic = static_cast<CSdlMicrophone*>(self);
        const auto* pcm = reinterpret_cast<const int16_t*>(stream);
        {
            std::lock_guard<std::mutex> guard(mic->m_lock);
            mic->m_queue.insert(mic->m_queue.end(), pcm, pcm + len / 2);
            // A reader that fell behind loses the oldest: talk is only worth hearing now.
            const size_t most = 16000;
            // The queue is capped at 16000 samples, which is two seconds at 8 kHz; beyond that the
            // front is trimmed.
            if (mic->m_queue.size() > most)
                mic->m_queue.erase(mic->m_queue.begin(),
                                   mic->m_queue.begin() + std::ptrdiff_t(mic->m_queue.size() - most));
        }
        // The reader is woken after the lock is released, so it can take the lock at once.
        mic->m_cv.notify_one();
    }

    bool m_init = false;
    SDL_AudioDeviceID m_device = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<int16_t> m_queue;
};

// A WAV file (16-bit PCM, mono or the first channel) spoken in real time, then silence.
class CFileMicrophone : public IMicrophone {
public:
    bool Open(const std::string& path, int rate, std::string& error) {
        // The whole file is read into memory; a missing file yields an empty string and fails the
        // size check below.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Little-endian readers: bytes 0x40 0x1F give 8000.
        auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
        auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
        if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
            error = path + " is not a WAV file";
            return false;
        }
        int channels = 1, fileRate = rate, bits = 16;
        size_t at = 12;
        std::vector<int16_t> pcm;
        // Chunks are walked from offset 12. Each has a 4-byte id and a 4-byte size, and odd sizes
        // are padded to even, so a 5-byte chunk advances 14 bytes.
        while (at + 8 <= bytes.size()) {
            const uint32_t size = u32(at + 4);
            const size_t body = at + 8;
            if (bytes.compare(at, 4, "fmt ") == 0 && body + 16 <= bytes.size()) {
                // Without a fmt chunk the defaults hold: mono, the requested rate, 16 bits.
                channels = std::max<int>(1, u16(body + 2));
                fileRate = int(u32(body + 4));
                bits = u16(body + 14);
            } else if (bytes.compare(at, 4, "data") == 0) {
                // Counts whole frames within the bytes actually present. Stereo with 4000 data
                // bytes gives 1000 frames, taking the sample at every 4th byte, which is the first
                // channel.
                const size_t n = std::min<size_t>(size, bytes.size() - body) / 2 / size_t(channels);
                pcm.resize(n);
                for (size_t i = 0; i < n; ++i) pcm[i] = int16_t(u16(body + i * 2 * size_t(channels)));
                // Chunks after the data chunk are never read.
                break;
            }
            at = body + size + (size & 1);
        }
        // Checked after parsing, since a fmt chunk may change the defaults; rates outside 1 to
        // 192000 Hz are refused together with non-16-bit files.
        if (bits != 16 || fileRate <= 0 || fileRate > 192000) {
            error = path + ": only 16-bit PCM is read";
            return false;
        }
        if (fileRate != rate && !pcm.empty()) {
            int err = 0;
            SpeexResamplerState* r =
                speex_resampler_init(1, spx_uint32_t(fileRate), spx_uint32_t(rate), 5, &err);
            // The output is sized by the rate ratio plus slack: 1000 samples from 16000 to 8000 Hz
            // give room for 564, and outLen then gives the count written.
            std::vector<int16_t> out(pcm.size() * size_t(rate) / size_t(fileRate) + 64);
            spx_uint32_t inLen = spx_uint32_t(pcm.size()), outLen = spx_uint32_t(out.size());
            if (r) speex_resampler_process_int(r, 0, pcm.data(), &inLen, out.data(), &outLen);
            if (r) speex_resampler_destroy(r);
            // If the resampler could not be made, the samples are dropped and the file plays as
            // silence.
            out.resize(r ? outLen : 0);
            pcm.swap(out);
        }
        m_pcm = std::move(pcm);
        m_rate = rate;
        return true;
    }
    bool Read(int16_t* out, size_t n) override {
        // The clock starts at the first read, so pacing counts from when talk begins, not from
        // Open.
        if (m_read == 0) m_start = Clock::now();
        for (size_t i = 0; i < n; ++i) out[i] = m_at < m_pcm.size() ? m_pcm[m_at++] : 0;
        m_read += n;
        // Sleeps until the samples handed out would have been captured live. At 8000 Hz, after
        // three reads of 160 samples m_read is 480, so the call returns at start + 60 ms.
        std::this_thread::sleep_until(m_start +
                                      std::chrono::microseconds(m_read * 1000000 / uint64_t(m_rate)));
        return true;
    }

private:
    std::vector<int16_t> m_pcm;
    size_t m_at = 0;
    int m_rate = 8000;
    uint64_t m_read = 0;
    Clock::time_point m_start;
};

// ADTS header of one AAC-LC frame of `size` bytes, mono.
void AdtsHeader(uint8_t* h, size_t size, int rateIndex) {
    // The 13-bit frame length counts the 7 header bytes. A 200-byte packet gives 207, stored as 0
    // in the low bits of h[3], 25 in h[4] and 7 in the top bits of h[5].
    const size_t len = size + 7;
    h[0] = 0xFF;
    h[1] = 0xF1;                                      // MPEG-4, no CRC
    h[2] = uint8_t((1 << 6) | (rateIndex << 2));      // AAC LC
    h[3] = uint8_t((1 << 6) | ((len >> 11) & 0x03));  // one channel
    h[4] = uint8_t((len >> 3) & 0xFF);
    h[5] = uint8_t(((len & 0x07) << 5) | 0x1F);
    h[6] = 0xFC;
}

// The position in this table is the ADTS rate index: 16000 gives 8. A rate not listed falls back
// to the 8000 entry.
int AacRateIndex(int rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
        if (rates[i] == rate) return i;
    return 11;
}

}  // namespace

// The link's reading of frame flags (tutk_net.h, whose AVChannel would clash with FFmpeg's here).
uint32_t AudioSampleRate(uint8_t flags);

// The rate is read from the format's flags using the link's own decoding.
int tagTalkFormat::Rate() const {
    return int(AudioSampleRate(flags));
}

std::unique_ptr<IMicrophone> OpenMicrophone(const std::string& name, int rate, std::string& error) {
    // "file:talk.wav" opens talk.wav as a paced file; any other name is an SDL capture device, and
    // an empty name is the default device.
    if (name.rfind("file:", 0) == 0) {
        auto mic = std::make_unique<CFileMicrophone>();
        if (!mic->Open(name.substr(5), rate, error)) return nullptr;
        return mic;
    }
    auto mic = std::make_unique<CSdlMicrophone>();
    if (!mic->Open(name, rate, error)) return nullptr;
    return mic;
}

std::vector<std::string> MicrophoneNames() {
    std::vector<std::string> names;
    // The audio subsystem is brought up only for the enumeration and shut again; a failed init
    // gives an empty list.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return names;
    const int n = SDL_GetNumAudioDevices(1);
    for (int i = 0; i < n; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 1)) names.emplace_back(name);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return names;
}

// ---- encoder ----

CTalkEncoder::~CTalkEncoder() {
    // Also runs after a failed Open, so each of the three may be only partly set.
    avcodec_free_context(&m_codec);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

bool CTalkEncoder::Open(const tagTalkFormat& format, std::string& error) {
    m_format = format;
    const int rate = format.Rate();
    AVCodecID id = AV_CODEC_ID_NONE;
    if (format.codec == IOTC_CODEC_AUDIO_G711A) id = AV_CODEC_ID_PCM_ALAW;
    if (format.codec == IOTC_CODEC_AUDIO_G711U) id = AV_CODEC_ID_PCM_MULAW;
    if (format.codec == IOTC_CODEC_AUDIO_AAC) id = AV_CODEC_ID_AAC;
    // Only the three camera codecs mapped above are tried; any other value, or an FFmpeg build
    // without the encoder, fails here.
    const AVCodec* c = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!c) {
        error = "the camera asks for a talk codec this client cannot encode";
        return false;
    }
    m_codec = avcodec_alloc_context3(c);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_codec || !m_frame || !m_packet) {
        error = "out of memory";
        return false;
    }
    m_codec->sample_rate = rate;
    // AAC takes planar float input; the G.711 encoders take 16-bit samples as captured.
    m_codec->sample_fmt = id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&m_codec->ch_layout, 1);
    m_codec->time_base = AVRational{1, rate};
    if (id == AV_CODEC_ID_AAC) m_codec->bit_rate = 32000;
    if (avcodec_open2(m_codec, c, nullptr) < 0) {
        error = "cannot open the talk encoder";
        return false;
    }
    const int frameMs = std::clamp(format.frameMs, 10, 100);
    // A codec with a fixed frame size imposes it; otherwise the camera's frame length is used,
    // clamped to 10 to 100 ms. At 8000 Hz and 20 ms that gives 160 samples.
    m_frameSamples = m_codec->frame_size > 0 ? m_codec->frame_size : rate * frameMs / 1000;
    m_frame->format = m_codec->sample_fmt;
    m_frame->nb_samples = m_frameSamples;
    m_frame->sample_rate = rate;
    av_channel_layout_default(&m_frame->ch_layout, 1);
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        error = "out of memory";
        return false;
    }
    return true;
}

bool CTalkEncoder::Encode(const int16_t* pcm, std::vector<uint8_t>& out) {
    out.clear();
    // Before a successful Open, Encode returns false with `out` empty.
    if (!m_codec || av_frame_make_writable(m_frame) < 0) return false;
    if (m_codec->sample_fmt == AV_SAMPLE_FMT_S16) {
        std::memcpy(m_frame->data[0], pcm, size_t(m_frameSamples) * 2);
    } else {
        float* f = reinterpret_cast<float*>(m_frame->data[0]);
        // Scaled into the range -1 to 1: -32768 becomes -1.0.
        for (int i = 0; i < m_frameSamples; ++i) f[i] = float(pcm[i]) / 32768.0f;
    }
    if (avcodec_send_frame(m_codec, m_frame) < 0) return false;
    // One frame in may yield zero or more packets, so `out` may be empty; Run skips empty output.
    while (avcodec_receive_packet(m_codec, m_packet) == 0) {
        const bool aac = m_codec->codec_id == AV_CODEC_ID_AAC;
        const size_t at = out.size();
        // Each AAC packet gets its own 7-byte header ahead of its payload, and the payload is
        // copied to the end of the grown buffer.
        out.resize(at + (aac ? 7 : 0) + size_t(m_packet->size));
        if (aac) AdtsHeader(out.data() + at, size_t(m_packet->size), AacRateIndex(m_codec->sample_rate));
        std::memcpy(out.data() + out.size() - size_t(m_packet->size), m_packet->data, size_t(m_packet->size));
        av_packet_unref(m_packet);
    }
    return true;
}

// ---- talker ----

CTalker::CTalker(tagTalkFormat format, FSend send) : m_format(format), m_send(std::move(send)) {}

CTalker::~CTalker() {
    Stop();
    // The decoder is freed under m_farLock so a FarEncoded call still running on another thread
    // finishes first.
    std::lock_guard<std::mutex> guard(m_farLock);
    avcodec_free_context(&m_farDecoder);
    av_frame_free(&m_farFrame);
    av_packet_free(&m_farPacket);
}

bool CTalker::Start(const std::string& microphone, std::string& error) {
    if (m_running) return true;
    auto mic = OpenMicrophone(microphone, m_format.Rate(), error);
    return mic && Start(std::move(mic), error);
}

bool CTalker::Start(std::unique_ptr<IMicrophone> microphone, std::string& error) {
    if (m_running) return true;
    // The encoder must be open first, because its frame size sets the DSP frame, and Run reads and
    // encodes exactly that many samples.
    if (!microphone || !m_encoder.Open(m_format, error)) return false;
    m_mic = std::move(microphone);
    {
        std::lock_guard<std::mutex> guard(m_farLock);
        // Built under m_farLock because Far and FarEncoded read m_dsp from other threads.
        m_dsp = std::make_unique<CTalkDsp>(m_format.Rate(), m_encoder.FrameSamples());
    }
    // Set before the thread starts, so Run's loop does not exit at once.
    m_running = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CTalker::Stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
    // The microphone is released only after the thread has joined, since Run reads from it. With
    // SDL a pending Read can hold up the join for up to two seconds.
    m_mic.reset();
}

void CTalker::Run() {
    const size_t n = size_t(m_encoder.FrameSamples());
    std::vector<int16_t> mic(n), clean(n);
    std::vector<uint8_t> encoded;
    // Header sent with each frame: bytes 0 to 1 hold the codec's low 16 bits, byte 2 the flags,
    // bytes 8 to 15 the time stamp written below.
    uint8_t info[16] = {};
    info[0] = uint8_t(m_format.codec);
    info[1] = uint8_t(m_format.codec >> 8);
    info[2] = m_format.flags;
    // Stamps follow the samples encoded, not the wall clock, so frames stay evenly spaced even if
    // reads arrive late.
    const auto start = std::chrono::system_clock::now();
    uint64_t samples = 0;
    while (m_running) {
        if (!m_mic->Read(mic.data(), n)) {
            ++m_dropped;
            continue;
        }
        m_dsp->Process(mic.data(), clean.data());
        // Frames the encoder holds back advance neither the sample count nor the stamp.
        if (!m_encoder.Encode(clean.data(), encoded) || encoded.empty()) continue;
        // Capture time of the frame: seconds and a millisecond counter, as the camera stamps its own.
        const auto at = start + std::chrono::milliseconds(samples * 1000 / uint64_t(m_format.Rate()));
        // Incremented after the stamp, so the first frame carries the start time.
        samples += n;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        // Seconds and milliseconds since the clock's epoch, each cut to 32 bits; the millisecond
        // counter wraps.
        const uint32_t sec = uint32_t(ms / 1000), counter = uint32_t(ms);
        std::memcpy(info + 8, &sec, 4);
        std::memcpy(info + 12, &counter, 4);
        // The send function reports success with 0; anything else counts as dropped.
        if (m_send(encoded.data(), encoded.size(), info) == 0)
            ++m_sent;
        else
            ++m_dropped;
    }
}

void CTalker::Far(const int16_t* pcm, size_t n, int rate) {
    std::lock_guard<std::mutex> guard(m_farLock);
    // Before Start, and after a failed Start, m_dsp is null and far-end sound is ignored.
    if (m_dsp) m_dsp->Far(pcm, n, rate);
}

void CTalker::FarEncoded(uint32_t codec, int rate, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(m_farLock);
    if (!m_dsp || !data || size == 0) return;
    // The decoder is rebuilt only when the codec value changes. An unknown value or a failed open
    // leaves it null, and later packets of that codec are ignored without a retry.
    if (codec != m_farCodec) {
        avcodec_free_context(&m_farDecoder);
        m_farCodec = codec;
        AVCodecID id = AV_CODEC_ID_NONE;
        if (codec == 0xF0002) id = AV_CODEC_ID_PCM_ALAW;
        if (codec == 0xF0005) id = AV_CODEC_ID_PCM_MULAW;
        if (codec == 0xF0004) id = AV_CODEC_ID_AAC;
        if (codec == 0xF0000) id = AV_CODEC_ID_PCM_S16LE;
        const AVCodec* c = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
        if (c && (m_farDecoder = avcodec_alloc_context3(c))) {
            m_farDecoder->sample_rate = rate;
            av_channel_layout_default(&m_farDecoder->ch_layout, 1);
            if (avcodec_open2(m_farDecoder, c, nullptr) < 0) avcodec_free_context(&m_farDecoder);
        }
        if (!m_farFrame) m_farFrame = av_frame_alloc();
        if (!m_farPacket) m_farPacket = av_packet_alloc();
    }
    if (!m_farDecoder || !m_farFrame || !m_farPacket) return;
    // The packet borrows the caller's bytes for this call only; no copy is made.
    m_farPacket->data = const_cast<uint8_t*>(data);
    m_farPacket->size = int(size);
    if (avcodec_send_packet(m_farDecoder, m_farPacket) < 0) return;
    // A packet may decode to several frames, and each is passed to the DSP in turn.
    while (avcodec_receive_frame(m_farDecoder, m_farFrame) == 0) {
        const int n = m_farFrame->nb_samples;
        m_farPcm.resize(size_t(n));
        // Only the first plane is read, so multichannel audio contributes its first channel.
        if (m_farFrame->format == AV_SAMPLE_FMT_S16) {
            std::copy_n(reinterpret_cast<const int16_t*>(m_farFrame->data[0]), n, m_farPcm.begin());
        } else if (m_farFrame->format == AV_SAMPLE_FMT_FLTP) {
            const float* f = reinterpret_cast<const float*>(m_farFrame->data[0]);
            for (int i = 0; i < n; ++i)
                m_farPcm[size_t(i)] = int16_t(std::clamp(f[i] * 32768.0f, -32768.0f, 32767.0f));
        } else {
            // Sample formats other than 16-bit and planar float are skipped.
            continue;
        }
        // The rate the decoder reports is preferred; the rate passed in is used only when the
        // decoder reports none.
        m_dsp->Far(m_farPcm.data(), m_farPcm.size(),
                   m_farFrame->sample_rate > 0 ? m_farFrame->sample_rate : rate);
    }
}
