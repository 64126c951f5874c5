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

    // Where Render puts the capture time in a picture of the given height:
    // glyph cells of `scale` pixels, one glyph every `advance` pixels, the
    // top-left cell of the first glyph at (margin, margin).
    struct tagTextLayout {
        int scale, margin, advance;
    };
    static tagTextLayout TimeTextLayout(int pictureHeight);
    // The 5x7 cells of a glyph DrawText draws: seven rows, bit 4 the leftmost
    // cell. Characters without a glyph get the blank's.
    static const uint8_t* GlyphRows(char c);
};

}  // namespace ktcam
