// The audio decoder of a decode object (see AudioDecoder.h).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include <speex/speex_preprocess.h>

#include <cstring>
#include <string>

#include "AudioDecoder.h"
#include "EngineTrace.h"

namespace {
// The buffer starts zero-filled, so the returned text is always terminated even if av_strerror
// leaves it untouched.
std::string ErrorText(int code) {
    char text[1024] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}
}  // namespace

CAudioDecoder::CAudioDecoder(int batchCount) : m_iBatchCount(batchCount) {}

CAudioDecoder::~CAudioDecoder() {
    Uninit();
}

// Only the first call after construction or Uninit builds the codec state and fixes the noise
// flag; later calls only reset the PCM buffer, the output and the noise state. With a converter no
// FFmpeg objects are made, and DecodeInto maps bytes through it instead.
int CAudioDecoder::Init(HWND hWnd, int codecId, SampleConverter converter, int sampleRate, int bitsPerSample,
                        int channels, bool noise) {
    (void)hWnd;
    if (!m_bOpened) {
        m_bNoise = noise && channels == 1;
        if (converter) {
            m_pfnConverter = converter;
        } else {
            // Zero or negative values fall back to 1 channel and 8000 Hz; these are the shape
            // every decoded frame is resampled to.
            m_iChannels = channels > 0 ? channels : 1;
            m_iSampleRate = sampleRate > 0 ? sampleRate : 8000;
            m_pCodec = avcodec_find_decoder(AVCodecID(codecId));
            if (!m_pCodec) return -1;
            m_pContext = avcodec_alloc_context3(m_pCodec);
            if (!m_pContext) return -2;
            m_pContext->sample_fmt = AV_SAMPLE_FMT_S16;
            m_pContext->bit_rate = int64_t(m_iSampleRate) * 8;
            m_pContext->sample_rate = m_iSampleRate;
            // The context's default layout is released before the default layout for m_iChannels
            // replaces it.
            av_channel_layout_uninit(&m_pContext->ch_layout);
            av_channel_layout_default(&m_pContext->ch_layout, m_iChannels);
            m_pContext->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            // On failure the context is freed and m_bOpened stays false, so a later Init can try
            // again.
            if (avcodec_open2(m_pContext, m_pCodec, nullptr) < 0) {
                avcodec_free_context(&m_pContext);
                return -3;
            }
            m_pFrame = av_frame_alloc();
            m_pPacket = av_packet_alloc();
            // Any failed allocation frees all three objects; the free calls take pointers that are
            // already null.
            if (!m_pFrame || !m_pPacket) {
                av_frame_free(&m_pFrame);
                av_packet_free(&m_pPacket);
                avcodec_free_context(&m_pContext);
                return -4;
            }
            ENGINE_DEBUG("avcodec_open2(), format[%d----conv--%d]", int(m_pContext->sample_fmt),
                         int(AV_SAMPLE_FMT_S16));
            ENGINE_DEBUG(
                " CAudioDecoder::Init(id=%x, nChannels=%d, nSamplePerSes=%d, nBitsPerSample=%d, bNoise=%d)",
                codecId, channels, sampleRate, bitsPerSample, int(noise));
        }
        m_bOpened = true;
    }
    // Every Init refills the buffer with kPcmCapacity zero bytes and drops the leftover, so noise
    // frames never mix an old stream with a new one.
    m_pcm.assign(kPcmCapacity, 0);
    m_uiLeftover = 0;
    m_output.Open(sampleRate, bitsPerSample, channels);
    if (m_pNoise) speex_preprocess_state_destroy(m_pNoise);
    const int rate = sampleRate ? sampleRate : 8000;
    // Noise frames are 1/25 s: at 8000 Hz that is 320 samples, or 640 bytes. The state is built
    // even when noise suppression is off; Input uses it only when m_bNoise is set.
    m_uiFrameSize = uint32_t(rate / 25);
    m_pNoise = speex_preprocess_state_init(int(m_uiFrameSize), rate);
    if (m_pNoise) {
        int on = 1;
        int attenuation = 120;  // taken as -120 dB
        speex_preprocess_ctl(m_pNoise, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_pNoise, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &attenuation);
    }
    return 0;
}

// The current resampler is reused while the frame's format, rate and channel count match the
// cached input; any change rebuilds it. Its output is always interleaved S16 at m_iSampleRate and
// m_iChannels.
bool CAudioDecoder::EnsureResampler(const AVFrame* frame) {
    const int channels = frame->ch_layout.nb_channels;
    if (m_pResampler && m_iResampleFormat == frame->format && m_iResampleRate == frame->sample_rate &&
        m_iResampleChannels == channels) {
        return true;
    }
    swr_free(&m_pResampler);
    AVChannelLayout out{};
    av_channel_layout_default(&out, m_iChannels);
    AVChannelLayout in{};
    // A layout that cannot be copied, or has no known order, is replaced by the default layout for
    // its channel count (at least 1).
    if (av_channel_layout_copy(&in, &frame->ch_layout) < 0 || in.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_uninit(&in);
        av_channel_layout_default(&in, channels > 0 ? channels : 1);
    }
    int result = swr_alloc_set_opts2(&m_pResampler, &out, AV_SAMPLE_FMT_S16, m_iSampleRate, &in,
                                     AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (result >= 0) result = swr_init(m_pResampler);
    // On failure the cache is not updated and the resampler is null, so the next frame tries
    // again; meanwhile DecodeInto falls back to a plain copy.
    if (result < 0) {
        ENGINE_DEBUG("swr_init() fail, msg: %s", ErrorText(result).c_str());
        swr_free(&m_pResampler);
        return false;
    }
    m_iResampleFormat = frame->format;
    m_iResampleRate = frame->sample_rate;
    m_iResampleChannels = channels;
    return true;
}

// Output goes after the m_uiLeftover bytes held back by the noise path. The converter path turns
// each input byte into one 16-bit sample, so 160 bytes become 320. It refuses input that does not
// fit rather than growing the buffer.
uint32_t CAudioDecoder::DecodeInto(const void* data, int len) {
    const uint32_t space = uint32_t(m_pcm.size()) - m_uiLeftover;
    if (m_pfnConverter) {
        const uint32_t bytes = uint32_t(len) * 2;
        if (bytes > space) return 0;
        const uint8_t* in = static_cast<const uint8_t*>(data);
        for (int i = 0; i < len; ++i) {
            const int16_t s = m_pfnConverter(in[i]);
            std::memcpy(&m_pcm[m_uiLeftover + 2 * size_t(i)], &s, 2);
        }
        return bytes;
    }
    // The caller's memory is lent to the packet without a reference; the fields are cleared right
    // after sending, so m_pPacket never keeps pointing into it.
    m_pPacket->data = static_cast<uint8_t*>(const_cast<void*>(data));
    m_pPacket->size = len;
    int result = avcodec_send_packet(m_pContext, m_pPacket);
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;
    // EAGAIN and EOF are not fatal here: a frame may still be waiting to be received.
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF) return 0;
    // Only one frame is taken per call; further frames stay in the decoder until a later call.
    result = avcodec_receive_frame(m_pContext, m_pFrame);
    if (result < 0 || m_pFrame->nb_samples <= 0 || m_pFrame->sample_rate <= 0) return 0;
    const int samples = m_pFrame->nb_samples;
    if (EnsureResampler(m_pFrame)) {
        // The estimate scales the input to the target rate and adds 256 samples of margin: 1024
        // samples at 48000 Hz to 8000 Hz gives 170 + 256 = 426.
        const int outSamples = int(int64_t(samples) * m_iSampleRate / m_pFrame->sample_rate + 256);
        const size_t need = m_uiLeftover + size_t(outSamples) * m_iChannels * 2;
        // Only this path grows the buffer, so it may go past kPcmCapacity.
        if (m_pcm.size() < need) m_pcm.resize(need);
        uint8_t* out = m_pcm.data() + m_uiLeftover;
        const int converted = swr_convert(m_pResampler, &out, outSamples,
                                          const_cast<const uint8_t**>(m_pFrame->extended_data), samples);
        if (converted < 0) {
            ENGINE_DEBUG("swr_convert() fail, msg: %s", ErrorText(converted).c_str());
            return 0;
        }
        // Converted samples per channel × channels × 2 bytes.
        return uint32_t(converted) * uint32_t(m_iChannels) * 2;
    }
    // Without a resampler only packed 16-bit PCM of the stream's own shape can be played as it is.
    const int channels = m_pFrame->ch_layout.nb_channels;
    // The frame's sample rate is not compared on this path.
    if (m_pFrame->format != AV_SAMPLE_FMT_S16 || channels != m_iChannels) return 0;
    const uint32_t bytes = uint32_t(samples) * uint32_t(channels) * 2;
    if (bytes > space) return 0;
    std::memcpy(m_pcm.data() + m_uiLeftover, m_pFrame->data[0], bytes);
    return bytes;
}

// Input returns 1 whether or not anything was decoded; 0 means only that the decoder is not open.
int CAudioDecoder::Input(const void* data, int len) {
    if (!m_bOpened) return 0;
    if (!data || len <= 0) return 1;
    const uint32_t output = DecodeInto(data, len);
    if (output == 0) return 1;
    // Noise runs only on whole frames of leftover plus new bytes. At 8000 Hz, 200 leftover bytes +
    // 1000 new bytes make 1200; one 640-byte frame is processed and played, and 560 bytes wait for
    // the next call.
    if (m_bNoise && m_pNoise && m_uiFrameSize > 0) {
        const uint32_t total = m_uiLeftover + output;
        const uint32_t frameBytes = m_uiFrameSize * 2;
        const uint32_t whole = total / frameBytes * frameBytes;
        for (uint32_t at = 0; at < whole; at += frameBytes) {
            speex_preprocess_run(m_pNoise, reinterpret_cast<spx_int16_t*>(m_pcm.data() + at));
        }
        m_output.Play(m_pcm.data(), whole);
        m_uiLeftover = total - whole;
        // The regions may overlap, hence memmove.
        if (m_uiLeftover) std::memmove(m_pcm.data(), m_pcm.data() + whole, m_uiLeftover);
    } else {
        m_output.Play(m_pcm.data(), output);
        m_uiLeftover = 0;
    }
    return 1;
}

int CAudioDecoder::SetVolume(int volume) {
    if (!m_bOpened) return 0;
    return m_output.SetVolume(volume);
}

// This is also run by the destructor. Every free call accepts null, so repeated calls do no harm.
// Setting m_iResampleFormat to -1 forces the next frame to build a new resampler.
void CAudioDecoder::Uninit() {
    avcodec_free_context(&m_pContext);
    if (m_pNoise) speex_preprocess_state_destroy(m_pNoise);
    m_pNoise = nullptr;
    av_frame_free(&m_pFrame);
    av_packet_free(&m_pPacket);
    swr_free(&m_pResampler);
    m_iResampleFormat = -1;
    m_output.Close();
    m_pcm.clear();
    m_pcm.shrink_to_fit();
    m_uiLeftover = 0;
    m_bOpened = false;
}
