// Decoding and resampling of a file's sound; see FileAudio.h.
#include "camera/FileAudio.h"

#include <algorithm>
#include <cstring>

#include "camera/AudioSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace ktcam {

// Makes a media file's audio track usable as a stream of 16-bit mono samples at
// CAudioSource::kSampleRate. Open picks the best audio stream, drops the other streams and opens a
// decoder. Read serves samples from m_pending and calls Refill when too few are left. Refill
// decodes packets through Convert, and at the end of the file it seeks back to the stream start,
// so the sound loops. Convert builds the resampler from the first decoded frame and appends its
// output to m_pending.
CFileAudio::~CFileAudio() {
    swr_free(&m_swr);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_decoder);
    avformat_close_input(&m_fmt);
}

bool CFileAudio::Open(const std::string& path, std::string& error) {
    if (avformat_open_input(&m_fmt, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(m_fmt, nullptr) < 0) {
        error = "cannot read " + path;
        return false;
    }
    const AVCodec* codec = nullptr;
    m_audio = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m_audio < 0 || !codec) {
        error = path + " has no audio stream a decoder here reads";
        return false;
    }
    // Discarded streams let the demuxer skip their packets; Refill still checks the stream index
    // of every packet it gets.
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
        if (int(i) != m_audio) m_fmt->streams[i]->discard = AVDISCARD_ALL;
    m_decoder = avcodec_alloc_context3(codec);
    m_packet = av_packet_alloc();
    m_frame = av_frame_alloc();
    if (!m_decoder || !m_packet || !m_frame ||
        avcodec_parameters_to_context(m_decoder, m_fmt->streams[m_audio]->codecpar) < 0 ||
        avcodec_open2(m_decoder, codec, nullptr) < 0) {
        error = "cannot decode the audio of " + path;
        return false;
    }
    return true;
}

void CFileAudio::Convert(const AVFrame* frame) {
    if (!m_swr) {
        AVChannelLayout mono{}, in{};
        av_channel_layout_default(&mono, 1);
        // The input layout is copied so it can be passed to swr_alloc_set_opts2, and the copy is
        // released right after the call.
        if (av_channel_layout_copy(&in, &frame->ch_layout) < 0) return;
        const int rc = swr_alloc_set_opts2(&m_swr, &mono, AV_SAMPLE_FMT_S16, CAudioSource::kSampleRate, &in,
                                           AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        // On failure the resampler is freed, so this frame's samples are lost and the next frame
        // tries the setup again.
        if (rc < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return;
        }
    }
    // This is an upper bound on the output, including samples the resampler holds back. m_pending
    // grows by that much and then shrinks to what swr_convert really wrote, which is 0 on an
    // error.
    const int room = swr_get_out_samples(m_swr, frame->nb_samples);
    if (room <= 0) return;
    const size_t at = m_pending.size();
    m_pending.resize(at + size_t(room));
    uint8_t* out = reinterpret_cast<uint8_t*>(m_pending.data() + at);
    const int got =
        swr_convert(m_swr, &out, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    m_pending.resize(at + size_t(std::max(got, 0)));
}

bool CFileAudio::Refill() {
    // Two ends in a row without a sample between them: nothing more to loop.
    for (int ends = 0; ends < 2;) {
        const int rc = av_read_frame(m_fmt, m_packet);
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) {
            // Errors other than end of file end the feed for good.
            if (rc != AVERROR_EOF) return false;
            ++ends;
            const AVStream* stream = m_fmt->streams[m_audio];
            const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            // The backward flag lands at or before the stream's start time. Flushing drops the
            // decoder's leftover state from the file's end.
            if (av_seek_frame(m_fmt, m_audio, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
            avcodec_flush_buffers(m_decoder);
            continue;
        }
        const bool mine = m_packet->stream_index == m_audio;
        const size_t before = m_pending.size();
        if (mine && avcodec_send_packet(m_decoder, m_packet) == 0)
            while (avcodec_receive_frame(m_decoder, m_frame) == 0) {
                Convert(m_frame);
                av_frame_unref(m_frame);
            }
        av_packet_unref(m_packet);
        // Refill returns after the first packet that added samples. Two ends counted in one call
        // mean a whole pass of the file gave nothing.
        if (m_pending.size() > before) return true;
    }
    return false;
}

bool CFileAudio::Read(int16_t* pcm, int n) {
    // The samples already handed out are erased before each refill. For example, with 1000
    // pending, 800 used and n = 320, only 200 are left, so the first 800 are erased and Refill
    // runs.
    while (m_pending.size() - m_used < size_t(n)) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_used));
        m_used = 0;
        if (!Refill()) return false;
    }
    std::memcpy(pcm, m_pending.data() + m_used, size_t(n) * sizeof(int16_t));
    m_used += size_t(n);
    return true;
}

}  // namespace ktcam
