// A small JPEG of a picture; see Thumbnail.h.
#include "camera/Thumbnail.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ktcam {

bool MakeThumbnail(const tagYuvPlanes& picture, int width, std::vector<uint8_t>& jpeg) {
    jpeg.clear();
    if (picture.width <= 0 || picture.height <= 0 || width <= 0) return false;
    // The height is proportional, rounded down to even, and at least 2. For example, 1280x720 at
    // width 320 gives 180, and at width 3 gives 2.
    const int height = std::max(2, (picture.height * width / picture.width) & ~1);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // Scaling also converts limited-range YUV420P into the full-range YUVJ420P format the MJPEG
    // encoder is set to.
    SwsContext* sws = sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, width, height,
                                     AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Each later step runs only while ok holds; the frees at the end run on every path.
    bool ok = c && frame && packet && sws;
    if (ok) {
        c->width = width;
        c->height = height;
        c->pix_fmt = AV_PIX_FMT_YUVJ420P;
        c->time_base = AVRational{1, 25};
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * 6;  // a small file that still shows who is at the door
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->width = width;
        frame->height = height;
        // The frame carries the same fixed quality as the context for the QSCALE encode.
        frame->quality = c->global_quality;
        ok = avcodec_open2(c, codec, nullptr) >= 0 && av_frame_get_buffer(frame, 0) >= 0;
    }
    if (ok) {
        const uint8_t* src[3] = {picture.y, picture.u, picture.v};
        const int stride[3] = {picture.strideY, picture.strideU, picture.strideV};
        sws_scale(sws, src, stride, 0, picture.height, frame->data, frame->linesize);
        // One frame goes in and one packet is taken out, which holds the whole JPEG.
        ok = avcodec_send_frame(c, frame) >= 0 && avcodec_receive_packet(c, packet) >= 0;
        if (ok) jpeg.assign(packet->data, packet->data + packet->size);
    }
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    // An empty packet also counts as failure.
    return ok && !jpeg.empty();
}

}  // namespace ktcam
