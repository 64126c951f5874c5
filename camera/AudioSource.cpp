// Tone and G.711 / AAC encoding; see AudioSource.h.
#include "camera/AudioSource.h"

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace ktcam {

// Keeps the top 13 bits of the sample, picks a segment from the kSeg thresholds and packs segment
// and four mantissa bits, e.g. 1000 gives pcm 125, segment 2, mantissa (125 >> 2) & 15 = 15, so
// 0x2F before the mask.
uint8_t LinearToALaw(int16_t sample) {
    int pcm = sample >> 3;  // 13-bit magnitude
    uint8_t mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        // Negative input is mirrored as -pcm - 1, so -4096 becomes 4095 and stays within the
        // largest segment.
        pcm = -pcm - 1;
    }
    static const int kSeg[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int seg = 0;
    while (seg < 8 && pcm > kSeg[seg]) ++seg;
    if (seg >= 8) return uint8_t(0x7F ^ mask);
    uint8_t a = uint8_t(seg << 4);
    a |= seg < 2 ? uint8_t((pcm >> 1) & 0x0F) : uint8_t((pcm >> seg) & 0x0F);
    return uint8_t(a ^ mask);
}

uint8_t LinearToMuLaw(int16_t sample) {
    constexpr int kBias = 0x84, kClip = 32635;
    int pcm = sample;
    uint8_t sign = 0;
    if (pcm < 0) {
        pcm = -pcm;
        sign = 0x80;
    }
    // The clip keeps pcm plus the bias at or below 32767, so the exponent search starting at bit
    // 0x4000 always covers the highest set bit.
    if (pcm > kClip) pcm = kClip;
    pcm += kBias;
    int exponent = 7;
    // The exponent is the position of the highest set bit, e.g. 1000 + 0x84 = 1132 stops at mask
    // 0x400 with exponent 3 and mantissa (1132 >> 6) & 15 = 1.
    for (int mask = 0x4000; (pcm & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (pcm >> (exponent + 3)) & 0x0F;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

// Runs even after a G.711 or failed Open; the libavcodec free calls accept null pointers.
CAudioSource::~CAudioSource() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_aac);
}

bool CAudioSource::Open(const std::string& codec, std::string& error) {
    if (codec == "alaw" || codec == "ulaw") {
        m_codec = codec == "alaw" ? kCodecALaw : kCodecMuLaw;
        m_frameSamples = 320;
        return true;
    }
    if (codec != "aac") {
        error = "unknown audio codec " + codec;
        return false;
    }
    m_codec = kCodecAac;
    // Only provisional; it is replaced by the encoder's own frame_size once the encoder opens.
    m_frameSamples = 1024;
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_AAC);
    m_aac = c ? avcodec_alloc_context3(c) : nullptr;
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_aac || !m_frame || !m_packet) {
        error = "AAC encoder not available";
        return false;
    }
    m_aac->sample_rate = kSampleRate;
    m_aac->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&m_aac->ch_layout, 1);
    m_aac->bit_rate = 24000;
    m_aac->time_base = AVRational{1, kSampleRate};
    if (avcodec_open2(m_aac, c, nullptr) < 0) {
        error = "cannot open the AAC encoder";
        return false;
    }
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->nb_samples = m_aac->frame_size;
    m_frame->sample_rate = kSampleRate;
    av_channel_layout_default(&m_frame->ch_layout, 1);
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        error = "out of memory";
        return false;
    }
    m_frameSamples = m_aac->frame_size;
    return true;
}

// Wrapping the phase every kSampleRate samples keeps the sine continuous, because a 1000 Hz tone
// completes whole cycles each second.
void CAudioSource::Tone(int16_t* pcm, int n) {
    for (int i = 0; i < n; ++i, ++m_phase)
        pcm[i] =
            int16_t(8000.0 * std::sin(2.0 * M_PI * 1000.0 * double(m_phase % kSampleRate) / kSampleRate));
}

bool CAudioSource::Next(std::vector<uint8_t>& out) {
    std::vector<int16_t> pcm(static_cast<size_t>(m_frameSamples));
    Tone(pcm.data(), m_frameSamples);
    return Encode(pcm.data(), out);
}

bool CAudioSource::Encode(const int16_t* pcm, std::vector<uint8_t>& out) {
    out.clear();
    const size_t n = size_t(m_frameSamples);
    // The count is bumped before encoding, so pts is the first sample of this frame: the third
    // 1024-sample frame gives 3072 - 1024 = 2048.
    m_encoded += m_frameSamples;
    if (m_codec != kCodecAac) {
        out.resize(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = m_codec == kCodecALaw ? LinearToALaw(pcm[i]) : LinearToMuLaw(pcm[i]);
        return true;
    }
    // The encoder may still hold the previous frame's buffer, so writing without this could change
    // audio it has not consumed.
    if (av_frame_make_writable(m_frame) < 0) return false;
    float* dst = reinterpret_cast<float*>(m_frame->data[0]);
    for (int i = 0; i < m_frameSamples; ++i) dst[i] = float(pcm[size_t(i)]) / 32768.0f;
    m_frame->pts = m_encoded - m_frameSamples;
    if (avcodec_send_frame(m_aac, m_frame) < 0) return false;
    // The encoder can buffer input, so early calls may return true with out still empty.
    while (avcodec_receive_packet(m_aac, m_packet) == 0) {
        // ADTS header: AAC-LC, 8000 Hz (index 11), one channel, no CRC.
        const size_t len = size_t(m_packet->size) + 7;
        // The 13-bit length includes the 7 header bytes and is split across bytes 3 to 5: a
        // 100-byte packet gives 107, stored as 0, 13 and (3 << 5) | 0x1F.
        const uint8_t head[7] = {0xFF,
                                 0xF1,
                                 uint8_t((1 << 6) | (11 << 2)),
                                 uint8_t((1 << 6) | (len >> 11)),
                                 uint8_t(len >> 3),
                                 uint8_t(((len & 7) << 5) | 0x1F),
                                 0xFC};
        out.insert(out.end(), head, head + 7);
        out.insert(out.end(), m_packet->data, m_packet->data + m_packet->size);
        av_packet_unref(m_packet);
    }
    return true;
}

}  // namespace ktcam
