// Puts a decoded picture of a file or a device into an encoder's picture:
// the part the PTZ view shows (the same crop window the test pattern
// uses, with the source picture as the scene), scaled to the output size
// and converted to YUV 4:2:0.
#pragma once

#include "camera/CamState.h"
#include "camera/TestPattern.h"

struct AVFrame;
struct SwsContext;

namespace ktcam {

class CFrameScaler {
public:
    CFrameScaler() = default;
    ~CFrameScaler();
    CFrameScaler(const CFrameScaler&) = delete;
    CFrameScaler& operator=(const CFrameScaler&) = delete;

    bool Scale(const AVFrame* picture, const tagPtzView& view, const tagYuvPlanes& out);

private:
    SwsContext* m_sws = nullptr;  // rebuilt when the crop or the input format changes
    AVFrame* m_crop = nullptr;
};

}  // namespace ktcam
