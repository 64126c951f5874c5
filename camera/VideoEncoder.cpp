// libavcodec encoder wrapper; see VideoEncoder.h.
#include "camera/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace ktcam {

// The free calls null the pointers, so the destructor also handles a failed or partial Open.
CVideoEncoder::~CVideoEncoder() {
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
}

bool CVideoEncoder::Open(const std::string& codec, int width, int height, int fps, int gopFrames,
                         std::string& error) {
    // Any codec name other than "h265" selects H.264.
    m_h265 = codec == "h265";
    const AVCodec* c = avcodec_find_encoder_by_name(m_h265 ? "libx265" : "libx264");
    if (!c) {
        error = std::string("encoder ") + (m_h265 ? "libx265" : "libx264") + " is not available";
        return false;
    }
    // If Open fails from here on, whatever was allocated is left for the destructor to free.
    m_ctx = avcodec_alloc_context3(c);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_ctx || !m_frame || !m_packet) {
        error = "out of memory";
        return false;
    }
    m_ctx->width = width;
    m_ctx->height = height;
    m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per frame, so the pts set by Encode is simply the frame count.
    m_ctx->time_base = AVRational{1, fps};
    m_ctx->framerate = AVRational{fps, 1};
    // Equal gop and keyint_min give a fixed key-frame interval. With no B-frames, packets come out
    // in input order.
    m_ctx->gop_size = gopFrames;
    m_ctx->keyint_min = gopFrames;
    m_ctx->max_b_frames = 0;
    // One thread per encoder: many encoders share the machine, and sliced
    // threads would only add wake-ups at these sizes.
    m_ctx->thread_count = 1;
    av_opt_set(m_ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(m_ctx->priv_data, "tune", "zerolatency", 0);
    // Forced key frames become IDR frames, so a decoder can start from them.
    av_opt_set(m_ctx->priv_data, "forced-idr", "1", 0);
    av_opt_set(m_ctx->priv_data, "crf", "28", 0);
    // repeat-headers puts the parameter sets before every key frame, and scenecut=0 keeps the
    // encoder from adding key frames of its own.
    if (m_h265)
        av_opt_set(m_ctx->priv_data, "x265-params",
                   "log-level=error:repeat-headers=1:scenecut=0:pools=1:frame-threads=1", 0);
    else
        av_opt_set(m_ctx->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    int rc = avcodec_open2(m_ctx, c, nullptr);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, text, sizeof(text));
        error = std::string("cannot open the video encoder: ") + text;
        return false;
    }
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = width;
    m_frame->height = height;
    // The planes are 32-byte aligned.
    if (av_frame_get_buffer(m_frame, 32) < 0) {
        error = "out of memory";
        return false;
    }
    return true;
}

tagYuvPlanes CVideoEncoder::Picture() {
    // If the encoder still holds a reference to the buffer, this gives the frame its own copy
    // first, so drawing cannot alter a picture being encoded.
    av_frame_make_writable(m_frame);
    return tagYuvPlanes{m_frame->data[0],     m_frame->data[1],     m_frame->data[2], m_frame->linesize[0],
                        m_frame->linesize[1], m_frame->linesize[2], m_frame->width,   m_frame->height};
}

bool CVideoEncoder::Encode(bool forceKey, std::vector<tagEncodedFrame>& out) {
    m_frame->pts = m_pts++;
    m_frame->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(m_ctx, m_frame) < 0) return false;
    Drain(out);
    return true;
}

void CVideoEncoder::Flush(std::vector<tagEncodedFrame>& out) {
    // A null frame starts draining, and the remaining delayed packets are collected. After that
    // the encoder takes no more frames.
    if (avcodec_send_frame(m_ctx, nullptr) == 0) Drain(out);
}

void CVideoEncoder::Drain(std::vector<tagEncodedFrame>& out) {
    // Receiving stops at the first non-zero result (no packet ready, or the end after Flush). Each
    // packet is copied out and unreferenced for reuse.
    while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
        tagEncodedFrame f;
        f.data.assign(m_packet->data, m_packet->data + m_packet->size);
        f.key = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(f));
        av_packet_unref(m_packet);
    }
}

}  // namespace ktcam
