// The test picture; see TestPattern.h. Drawing is row-wise: one precomputed
// row of the bars per frame, copied into every row that is not a grid line,
// so a 1280x720 picture costs a few hundred microseconds.
#include "camera/TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ktcam {

namespace {

// 5x7 glyphs, one byte per row, bit 4 = leftmost cell.
struct tagGlyph {
    char c;
    uint8_t rows[7];
};
// Glyph searches this table in order. The blank must stay the last entry, because it is the
// fallback for unknown characters.
constexpr tagGlyph kGlyphs[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const uint8_t* Glyph(char c) {
    for (const auto& g : kGlyphs)
        if (g.c == c) return g.rows;
    return kGlyphs[sizeof(kGlyphs) / sizeof(kGlyphs[0]) - 1].rows;
}

// Classic bars: white, yellow, cyan, green, magenta, red, blue, grey (BT.601 YUV).
constexpr uint8_t kBarY[8] = {180, 162, 131, 112, 84, 65, 35, 100};
// Indexed like kBarY; white and grey share the neutral chroma value 128.
constexpr uint8_t kBarU[8] = {128, 44, 156, 72, 184, 100, 212, 128};
constexpr uint8_t kBarV[8] = {128, 142, 44, 58, 198, 212, 114, 128};

// Coordinates round outward to even values and clamp to the picture, so each 2x2 chroma block is
// either fully inside or outside. For example, x 3..8 becomes 2..8 and fills chroma columns 1 to
// 3.
void FillRect(const tagYuvPlanes& o, int x0, int y0, int x1, int y1, uint8_t y, uint8_t u, uint8_t v) {
    x0 = std::clamp(x0 & ~1, 0, o.width);
    x1 = std::clamp((x1 + 1) & ~1, 0, o.width);
    y0 = std::clamp(y0 & ~1, 0, o.height);
    y1 = std::clamp((y1 + 1) & ~1, 0, o.height);
    // An empty rectangle, or one entirely off the picture, draws nothing.
    if (x1 <= x0 || y1 <= y0) return;
    for (int r = y0; r < y1; ++r) std::memset(o.y + size_t(r) * o.strideY + x0, y, size_t(x1 - x0));
    for (int r = y0 / 2; r < y1 / 2; ++r) {
        std::memset(o.u + size_t(r) * o.strideU + x0 / 2, u, size_t(x1 - x0) / 2);
        std::memset(o.v + size_t(r) * o.strideV + x0 / 2, v, size_t(x1 - x0) / 2);
    }
}

}  // namespace

std::string CTestPattern::TimeText(int64_t captureMs) {
    const time_t sec = time_t(captureMs / 1000);
    std::tm tm{};
    // gmtime_r gives UTC and is reentrant, so renders on several threads do not share a result
    // buffer.
    gmtime_r(&sec, &tm);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(captureMs % 1000));
    return text;
}

CTestPattern::tagTextLayout CTestPattern::TimeTextLayout(int pictureHeight) {
    // The scale grows by one for every 180 rows. A 720-row picture gives scale 4, margin 16 and
    // advance 24; below 360 rows the scale is 1.
    const int scale = std::max(1, pictureHeight / 180);
    return tagTextLayout{scale, 4 * scale, 6 * scale};
}

const uint8_t* CTestPattern::GlyphRows(char c) {
    return Glyph(c);
}

int CTestPattern::DrawText(const tagYuvPlanes& o, int x, int y, int scale, const std::string& text) {
    const int cell = scale;
    const int advance = 6 * cell;
    // Six cells per glyph, plus one cell on the right. The box drawn next also extends one cell
    // left and above, and reaches 8 cells down for the 7 glyph rows.
    const int width = int(text.size()) * advance + cell;
    // Black luma with neutral chroma goes down first, so the white glyph cells read over any bar.
    FillRect(o, x - cell, y - cell, x + width, y + 8 * cell, 16, 128, 128);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* rows = Glyph(text[i]);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (rows[r] & (0x10 >> c)) {
                    const int px = x + int(i) * advance + c * cell, py = y + r * cell;
                    for (int dy = 0; dy < cell; ++dy) {
                        // Each pixel is clipped separately because text near an edge may run off
                        // the picture. Only luma is written, keeping the box's neutral chroma.
                        if (py + dy < 0 || py + dy >= o.height) continue;
                        uint8_t* row = o.y + size_t(py + dy) * o.strideY;
                        for (int dx = 0; dx < cell; ++dx)
                            if (px + dx >= 0 && px + dx < o.width) row[px + dx] = 235;
                    }
                }
    }
    return width;
}

void CTestPattern::Render(const tagYuvPlanes& o, const tagPtzView& view, uint64_t frameNumber,
                          int64_t captureMs) {
    // The crop window is 1/zoom of the scene each way, centred on the view but kept inside the
    // scene. For example, zoom 2 at x 0.9 gives a width of 0.5 with left clamped to 0.5.
    const double zoom = std::clamp(view.zoom, 1.0, 8.0);
    const double cw = 1.0 / zoom, ch = 1.0 / zoom;
    const double left = std::clamp(view.x - cw / 2, 0.0, 1.0 - cw);
    const double top = std::clamp(view.y - ch / 2, 0.0, 1.0 - ch);
    const int w = o.width, h = o.height;
    // Scene coordinate of every column and row; grid lines every 1/16 of the
    // width and 1/9 of the height, a line one output pixel wide.
    std::vector<uint8_t> rowY(static_cast<size_t>(w)), rowU(static_cast<size_t>(w / 2)),
        rowV(static_cast<size_t>(w / 2));
    std::vector<uint8_t> gridCol(static_cast<size_t>(w));
    int lastCell = -1;
    for (int c = 0; c < w; ++c) {
        // Each column samples the scene at its centre, so no column lands exactly on a bar or cell
        // boundary.
        const double sx = left + cw * (c + 0.5) / w;
        const int bar = std::clamp(int(sx * 8), 0, 7);
        const int cell = int(sx * 16);
        // A column is a grid line when its cell (of 16) differs from the previous column's. This
        // gives one pixel per boundary at any zoom; column 0 never counts.
        gridCol[size_t(c)] = cell != lastCell && c > 0;
        lastCell = cell;
        rowY[size_t(c)] = gridCol[size_t(c)] ? 40 : kBarY[bar];
        // For 4:2:0, chroma is taken from the even columns only.
        if (c % 2 == 0) {
            rowU[size_t(c / 2)] = kBarU[bar];
            rowV[size_t(c / 2)] = kBarV[bar];
        }
    }
    int lastRowCell = -1;
    for (int r = 0; r < h; ++r) {
        const double sy = top + ch * (r + 0.5) / h;
        const int cell = int(sy * 9);
        uint8_t* dst = o.y + size_t(r) * o.strideY;
        // A row whose cell (of 9) changed becomes a grid line across the whole width; any other
        // row copies the precomputed bar row.
        if (cell != lastRowCell && r > 0)
            std::memset(dst, 40, size_t(w));
        else
            std::memcpy(dst, rowY.data(), size_t(w));
        lastRowCell = cell;
        // A darkening ramp from top to bottom of the scene, so a tilt shows.
        const int shade = int(sy * 48);
        // The shade runs from 0 at the scene's top to 47 at its bottom, floored at luma 16.
        if (shade > 0)
            for (int c = 0; c < w; ++c) dst[c] = uint8_t(std::max(16, int(dst[c]) - shade));
    }
    // Every chroma row is the same, because the grid lines and the shading change luma alone.
    for (int r = 0; r < h / 2; ++r) {
        std::memcpy(o.u + size_t(r) * o.strideU, rowU.data(), size_t(w / 2));
        std::memcpy(o.v + size_t(r) * o.strideV, rowV.data(), size_t(w / 2));
    }
    // The moving block: across the middle of the scene (the part the default view shows) every 4 s, bouncing
    // vertically every 3 s.
    const double tx = double(captureMs % 4000) / 4000.0;
    const double ty = std::fabs(double(captureMs % 3000) / 1500.0 - 1.0);
    const double size = 0.1;
    // The block is size * 9/16 of the scene wide so it looks square in a 16:9 picture. Its left
    // edge runs 0.27 to about 0.674 (right edge up to 0.73), and its top runs 0.3 to 0.6.
    const double bx = 0.27 + tx * (0.46 - size * 9.0 / 16.0), by = 0.3 + ty * (0.4 - size);
    // Scene coordinates map to window pixels, so parts outside the crop fall off the picture and
    // FillRect clamps them.
    auto toX = [&](double s) { return int((s - left) / cw * w); };
    auto toY = [&](double s) { return int((s - top) / ch * h); };
    FillRect(o, toX(bx), toY(by), toX(bx + size * 9.0 / 16.0), toY(by + size), 235, 128, 128);
    const tagTextLayout text = TimeTextLayout(h);
    const int scale = text.scale, margin = text.margin;
    DrawText(o, margin, margin, scale, TimeText(captureMs));
    // The frame counter sits 10 cells below the time: the 8-cell box plus a 2-cell gap.
    DrawText(o, margin, margin + 10 * scale, scale, "#" + std::to_string(frameNumber));
}

}  // namespace ktcam
