// The test picture of a camera: a scene of colour bars and a grid in which a
// white block moves with the capture time, seen through a crop window (the
// virtual pan/tilt/zoom), with the frame counter and the capture time (UTC,
// to the millisecond) burned into the top-left corner, so a viewer sees
// motion, sees PTZ act and can measure delay from the picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/CamState.h"

namespace ktcam {

// One planar YUV 4:2:0 picture in caller-owned planes.
struct tagYuvPlanes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int strideY, strideU, strideV;
    int width, height;  // even
};

class CTestPattern {
public:
    // Draws the scene region `view` into the planes. captureMs is the capture
    // time in milliseconds since 1970 (moves the block, and is shown).
    static void Render(const tagYuvPlanes& out, const tagPtzView& view, uint64_t frameNumber,
                       int64_t captureMs);
    // Text of the two burned-in lines, for readers of the picture.
    static std::string TimeText(int64_t captureMs);  // "YYYY-MM-DD HH:MM:SS.mmm"
    // Draws text of digits, '-', ':', '.' and blanks in white on black at
    // (x, y), each glyph 5x7 cells of `scale` pixels. Returns the width drawn.
    static int DrawText(const tagYuvPlanes& out, int x, int y, int scale, const std::string& text);
};

}  // namespace ktcam
