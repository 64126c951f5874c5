// libavformat input of a file or a V4L2 device; see MediaInput.h.
#include "camera/MediaInput.h"

#include "iotc/iotc_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace ktcam {

namespace {

// Turns a negative libav return code into its message text, for the one-line reasons that Open
// gives.
std::string AvError(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, text, sizeof(text));
    return text;
}

// libavformat polls this during blocking I/O, and a nonzero result makes the pending open or read
// give up. Setting the flag therefore frees a device thread that is waiting in av_read_frame.
int Interrupted(void* abort) {
    return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

}  // namespace

CMediaInput::~CMediaInput() {
    av_frame_free(&m_picture);
    av_bsf_free(&m_annexB);
    avcodec_free_context(&m_decoder);
    avformat_close_input(&m_fmt);
}

bool CMediaInput::IsDevice(const std::string& url) {
    return url.rfind("/dev/", 0) == 0;
}

// Clearing the last timestamp makes the first packet after opening report a gap of 0.
bool CMediaInput::Open(const std::string& url, std::string& error, const std::atomic<bool>* abort) {
    m_lastDts = AV_NOPTS_VALUE;
    m_device = IsDevice(url);
    const AVInputFormat* format = nullptr;
    if (m_device) {
        // The libavdevice inputs must be registered before av_find_input_format can see them. A
        // file leaves format null, so libavformat probes it.
        avdevice_register_all();
        format = av_find_input_format("video4linux2");
        if (!format) {
            error = "cannot open " + url + ": this FFmpeg has no video4linux2 input";
            return false;
        }
    }
    m_fmt = avformat_alloc_context();
    if (!m_fmt) {
        error = "out of memory";
        return false;
    }
    // This is set before avformat_open_input, because opening a device can already block.
    if (abort)
        m_fmt->interrupt_callback = AVIOInterruptCB{Interrupted, const_cast<std::atomic<bool>*>(abort)};
    int rc = avformat_open_input(&m_fmt, url.c_str(), format, nullptr);  // frees m_fmt on failure
    if (rc < 0) {
        error = "cannot open " + url + ": " + AvError(rc);
        return false;
    }
    if ((rc = avformat_find_stream_info(m_fmt, nullptr)) < 0) {
        error = "cannot read " + url + ": " + AvError(rc);
        return false;
    }
    const AVCodec* codec = nullptr;
    // Picks the best video stream together with its decoder. codec stays null when no decoder for
    // that stream is built in.
    m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (m_video < 0 || !codec) {
        error = url + (m_video < 0 ? " has no video stream" : " has video no decoder here reads");
        return false;
    }
    // Other streams are discarded so the demuxer stops producing their packets. ReadVideo still
    // drops any that come through.
    for (unsigned i = 0; i < m_fmt->nb_streams; ++i)
        if (int(i) != m_video) m_fmt->streams[i]->discard = AVDISCARD_ALL;
    const AVStream* stream = m_fmt->streams[m_video];
    const AVRational rate = stream->avg_frame_rate;
    // Rates outside 1..120 fps are ignored, so the 25 fps default stays. For example, 30000/1001
    // gives av_rescale(1e9, 1001, 30000) = 33366667 ns.
    if (rate.num > 0 && rate.den > 0 && av_q2d(rate) >= 1 && av_q2d(rate) <= 120)
        m_defaultGapNs = av_rescale(1000000000, rate.den, rate.num);

    m_decoder = avcodec_alloc_context3(codec);
    m_picture = av_frame_alloc();
    if (!m_decoder || !m_picture || avcodec_parameters_to_context(m_decoder, stream->codecpar) < 0) {
        error = "out of memory";
        return false;
    }
    m_decoder->thread_count = 1;
    if ((rc = avcodec_open2(m_decoder, codec, nullptr)) < 0) {
        error = "cannot decode the video of " + url + ": " + AvError(rc);
        return false;
    }

    const AVCodecParameters* par = stream->codecpar;
    // Devices and codecs other than H.264/H.265 stop here with m_copyCodec left at 0. Their
    // packets are only decoded, so no Annex-B filter is set up.
    if (m_device || (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC)) return true;
    m_copyCodec = par->codec_id == AV_CODEC_ID_H264 ? IOTC_CODEC_VIDEO_H264 : IOTC_CODEC_VIDEO_H265;
    // avcC / hvcC extradata (MP4, MKV) starts with version 1; Annex-B extradata with a start code.
    if (par->extradata_size > 0 && par->extradata[0] == 1) {
        // The mp4toannexb filters replace length prefixes with start codes and put the extradata's
        // parameter sets before key frames.
        const AVBitStreamFilter* filter =
            av_bsf_get_by_name(par->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
        if (!filter || av_bsf_alloc(filter, &m_annexB) < 0 ||
            avcodec_parameters_copy(m_annexB->par_in, par) < 0) {
            error = "cannot convert the video of " + url + " to Annex B";
            return false;
        }
        // The filter needs the stream's time base so the timestamps it passes on keep their
        // meaning.
        m_annexB->time_base_in = stream->time_base;
        if ((rc = av_bsf_init(m_annexB)) < 0) {
            error = "cannot convert the video of " + url + " to Annex B: " + AvError(rc);
            return false;
        }
    }
    return true;
}

bool CMediaInput::ReadVideo(AVPacket* out) {
    // Two ends in a row without a packet between them: the file has no video to loop.
    for (int ends = 0; ends < 2;) {
        const int rc = av_read_frame(m_fmt, out);
        // A device returns EAGAIN when no frame is ready yet. It is retried at once and does not
        // count as an end.
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) {
            // Any error other than end of file, and any end of a device's stream, stops reading.
            if (rc != AVERROR_EOF || m_device) return false;
            ++ends;
            const AVStream* stream = m_fmt->streams[m_video];
            // Seeks back to the stream's start time in its own time base, or to 0 when the start
            // time is unknown.
            const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            if (av_seek_frame(m_fmt, m_video, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
            // Flushing drops the decoder's and the filter's state from before the seek, so the
            // loop starts again from clean state.
            avcodec_flush_buffers(m_decoder);
            if (m_annexB) av_bsf_flush(m_annexB);
            continue;
        }
        if (out->stream_index == m_video) return true;
        // Packets of other streams are freed and do not count toward the two ends.
        av_packet_unref(out);
    }
    return false;
}

// Converts the distance between decode timestamps to nanoseconds. For example, with time base
// 1/90000, a dts step of 3600 gives 40000000 ns. The first packet gets 0, and a packet without
// timestamps gets the default gap.
int64_t CMediaInput::Gap(const AVPacket* packet) {
    const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    int64_t gap = m_lastDts == AV_NOPTS_VALUE ? 0 : m_defaultGapNs;
    if (dts != AV_NOPTS_VALUE && m_lastDts != AV_NOPTS_VALUE) {
        const int64_t ns =
            av_rescale_q(dts - m_lastDts, m_fmt->streams[m_video]->time_base, AVRational{1, 1000000000});
        // Backwards (a loop starting over) or a hole of more than 5 s: one frame's time instead.
        if (ns > 0 && ns <= 5000000000LL) gap = ns;
    }
    // A packet without a timestamp keeps the previous one. The exception is the very first packet,
    // which stores 0 so that later gaps have a base.
    if (dts != AV_NOPTS_VALUE || m_lastDts == AV_NOPTS_VALUE) m_lastDts = dts != AV_NOPTS_VALUE ? dts : 0;
    return gap;
}

bool CMediaInput::NextPacket(AVPacket* out, int64_t& gapNs, bool annexB) {
    if (!annexB || !m_annexB) {
        if (!ReadVideo(out)) return false;
        gapNs = Gap(out);
        return true;
    }
    // The filter gives one packet for each it takes; its time is that of the packet taken.
    for (;;) {
        if (!ReadVideo(out)) return false;
        gapNs = Gap(out);
        // On success, av_bsf_send_packet takes over the packet's data and resets out, so out can
        // then receive the filtered packet.
        if (av_bsf_send_packet(m_annexB, out) < 0) {
            av_packet_unref(out);
            return false;
        }
        const int rc = av_bsf_receive_packet(m_annexB, out);
        if (rc == 0) return true;
        // EAGAIN means the filter wants more input. The next packet is read, and its gap replaces
        // the previous one.
        if (rc != AVERROR(EAGAIN)) return false;
    }
}

// One packet can yield zero pictures or several. Each picture is only valid during its callback,
// because it is unreferenced right after, so the callback must copy anything it keeps.
bool CMediaInput::Decode(const AVPacket* packet, const std::function<void(const AVFrame*)>& picture) {
    if (avcodec_send_packet(m_decoder, packet) < 0) return false;
    // The loop ends when the decoder needs more input (or fails). Decode still returns true in
    // that case; only a refused packet gives false.
    while (avcodec_receive_frame(m_decoder, m_picture) == 0) {
        picture(m_picture);
        av_frame_unref(m_picture);
    }
    return true;
}

}  // namespace ktcam
