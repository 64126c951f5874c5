// Part-zoom drawing on X11: the stretched source rectangle is scaled by nearest
// neighbour into an XImage of the window's size, depth and visual, and put
// with one XPutImage on the library's own display connection.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "PartZoomSurface.h"
#include "XErrorTrap_x11.h"

namespace {

// Xlib must know about threads before the first connection of the process.
const bool g_threadsReady = XInitThreads() != 0;

// Gives the position of the lowest set bit: 0xF800 gives 11, and a zero mask gives 0.
int Shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}
// Counts the set bits: 0xF800 gives 5.
int Bits(unsigned long mask) {
    int bits = 0;
    for (; mask; mask >>= 1) bits += int(mask & 1);
    return bits;
}

class CX11ZoomSurface : public CZoomSurface {
public:
    // The display is handed to XErrorTrap before the first request, and XSync makes the server
    // answer the GC creation while the display is watched.
    CX11ZoomSurface(Display* display, Window window) : m_display(display), m_window(window) {
        XErrorTrap::Watch(m_display);
        m_gc = XCreateGC(m_display, m_window, 0, nullptr);
        XSync(m_display, False);
    }
    // The sync lets pending requests finish before XErrorTrap gives up the display and the display
    // is closed.
    ~CX11ZoomSurface() override {
        if (m_gc) XFreeGC(m_display, m_gc);
        XSync(m_display, False);
        XErrorTrap::Forget(m_display);
        XCloseDisplay(m_display);
    }

    bool Draw(const uint8_t* bits, int width, int height, int bitsPerPixel, int sx, int sy, int sw,
              int sh) override {
        XWindowAttributes attr{};
        if (!XGetWindowAttributes(m_display, m_window, &attr) || attr.map_state != IsViewable) return false;
        // The window size is read on every draw, so the image follows resizes.
        const int dw = attr.width;
        const int dh = attr.height;
        if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
        // Depths above 16 use 32-bit pixels and all others use 16-bit pixels.
        const int bytesPerPixel = attr.depth > 16 ? 4 : 2;
        std::vector<uint8_t> pixels(size_t(dw) * dh * bytesPerPixel);
        const unsigned long rm = attr.visual->red_mask, gm = attr.visual->green_mask,
                            bm = attr.visual->blue_mask;
        const int rs = Shift(rm), gs = Shift(gm), bs = Shift(bm);
        const int rb = Bits(rm), gb = Bits(gm), bb = Bits(bm);
        const int step = bitsPerPixel / 8;
        for (int y = 0; y < dh; ++y) {
            // This is a nearest-neighbour scale: with dh 512 and sh 256, destination rows 510 and
            // 511 both read source row sy + 255. Rows and columns that fall outside the bitmap
            // stay zero.
            const int srcY = sy + int(int64_t(y) * sh / dh);
            if (srcY < 0 || srcY >= height) continue;
            const uint8_t* row = bits + int64_t(srcY) * width * step;
            for (int x = 0; x < dw; ++x) {
                const int srcX = sx + int(int64_t(x) * sw / dw);
                if (srcX < 0 || srcX >= width) continue;
                const uint8_t* p = row + int64_t(srcX) * step;  // blue, green, red
                // Each byte is cut to its mask's width and moved to its mask's shift; on a 5-6-5
                // visual, a red of 0xFF becomes 31 << 11.
                const unsigned long value = ((unsigned long)(p[2] >> (8 - rb)) << rs) |
                                            ((unsigned long)(p[1] >> (8 - gb)) << gs) |
                                            ((unsigned long)(p[0] >> (8 - bb)) << bs);
                uint8_t* out = pixels.data() + (int64_t(y) * dw + x) * bytesPerPixel;
                // The pixel is stored in host byte order.
                if (bytesPerPixel == 4) {
                    const uint32_t v = uint32_t(value);
                    std::memcpy(out, &v, 4);
                } else {
                    const uint16_t v = uint16_t(value);
                    std::memcpy(out, &v, 2);
                }
            }
        }
        // The image wraps the vector's memory without copying it; a line length of 0 lets Xlib
        // compute it from the width and the pad.
        XImage* image = XCreateImage(m_display, attr.visual, attr.depth, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), dw, dh, bytesPerPixel * 8, 0);
        if (!image) return false;
        XPutImage(m_display, m_window, m_gc, image, 0, 0, 0, 0, dw, dh);
        // Nulling data keeps XDestroyImage from freeing memory that the vector frees itself.
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
        XSync(m_display, False);
        return true;
    }

private:
    Display* m_display;
    Window m_window;
    GC m_gc = nullptr;
};

}  // namespace

// Each surface opens its own connection to the display named by DISPLAY, and its destructor closes
// that connection.
CZoomSurface* CZoomSurface::Open(HWND window) {
    (void)g_threadsReady;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    return new CX11ZoomSurface(display, static_cast<Window>(window));
}
