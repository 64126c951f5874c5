// Crop and scale of decoded pictures; see FrameScaler.h.
#include "camera/FrameScaler.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace ktcam {

CFrameScaler::~CFrameScaler() {
    av_frame_free(&m_crop);
    sws_freeContext(m_sws);
}

bool CFrameScaler::Scale(const AVFrame* picture, const tagPtzView& view, const tagYuvPlanes& out) {
    if (!m_crop && !(m_crop = av_frame_alloc())) return false;
    if (av_frame_ref(m_crop, picture) < 0) return false;
    const double zoom = std::clamp(view.zoom, 1.0, 8.0);
    const int w = picture->width, h = picture->height;
    // At least 2 pixels each way, so a tiny source still gives a window the scaler can take.
    const int cw = std::max(2, int(std::lround(w / zoom))), ch = std::max(2, int(std::lround(h / zoom)));
    const int left = std::clamp(int(std::lround(view.x * w - cw / 2.0)), 0, w - cw);
    const int top = std::clamp(int(std::lround(view.y * h - ch / 2.0)), 0, h - ch);
    m_crop->crop_left = size_t(left);
    m_crop->crop_right = size_t(w - left - cw);
    m_crop->crop_top = size_t(top);
    m_crop->crop_bottom = size_t(h - top - ch);
    // The unaligned flag keeps the crop exactly at left/top instead of moving it to an aligned
    // offset.
    bool ok = av_frame_apply_cropping(m_crop, AV_FRAME_CROP_UNALIGNED) >= 0;
    if (ok) {
        // The cached context is reused while the crop size, format and output stay the same, and
        // rebuilt otherwise.
        m_sws = sws_getCachedContext(m_sws, m_crop->width, m_crop->height, AVPixelFormat(m_crop->format),
                                     out.width, out.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
        uint8_t* const planes[4] = {out.y, out.u, out.v, nullptr};
        const int strides[4] = {out.strideY, out.strideU, out.strideV, 0};
        ok =
            m_sws && sws_scale(m_sws, m_crop->data, m_crop->linesize, 0, m_crop->height, planes, strides) > 0;
    }
    // Drops the reference on success and failure alike, so m_crop is empty before the next call.
    av_frame_unref(m_crop);
    return ok;
}

}  // namespace ktcam
