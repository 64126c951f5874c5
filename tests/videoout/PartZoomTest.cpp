// Part zoom: geometry, conversion, and a drawing read back from an X window.
// gtest first: Xlib's macros (None, Bool...) clash with its templates.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "MyPartZoom.h"

TEST(PartZoom, MulDivRoundsLikeWindows) {
    struct Case {
        int a, b, c, want;
    } cases[] = {{128, 352, 352, 128}, {5, 3, 2, 8}, {-5, 3, 2, -8}, {7, 1, 2, 4},
                 {1, 1, 3, 0},         {1, 2, 3, 1}, {5, 3, 0, -1},  {-7, 1, -2, 4}};
    for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(PartZoom, SourceRectangle) {
    struct Case {
        int w, h, px, py;
        ZoomRect want;
    } cases[] = {
        {352, 288, 176, 144, {112, 80, 128, 128}},
        {352, 288, 0, 0, {0, 160, 128, 128}},      // y limited to 288 - 128
        {352, 288, 352, 288, {224, 0, 128, 128}},  // x limited to 352 - 128; y below 1 becomes 0
        {704, 576, 176, 144, {320, 256, 256, 256}},
    };
    for (const auto& c : cases) {
        const ZoomRect r = ZoomSource(c.w, c.h, c.px, c.py);
        EXPECT_EQ(r.x, c.want.x) << c.w << "x" << c.h << " @" << c.px << "," << c.py;
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.w, c.want.w);
        EXPECT_EQ(r.h, c.want.h);
    }
}

TEST(PartZoom, ConversionOfKnownValues) {
    const ZoomTables& t = ZoomTables::Get();
    struct Case {
        uint8_t y, a, b;
        uint8_t out[3];
    } cases[] = {
        {16, 128, 128, {0, 0, 0}},         // black
        {235, 128, 128, {254, 254, 254}},  // white: 76309 * 219 >> 16 = 254
        {126, 128, 128, {128, 128, 128}},  // grey: 76309 * 110 >> 16 = 128
        {16, 255, 128, {202, 0, 0}},       // 104597 * 127 >> 16 = 202, second byte clamps at 0
        {16, 128, 0, {0, 50, 0}},          // 25675 * 128 >> 16 = 50, third byte clamps at 0
    };
    for (const auto& c : cases) {
        uint8_t out[3];
        t.Convert(c.y, c.a, c.b, out);
        EXPECT_EQ(out[0], c.out[0]) << int(c.y) << "," << int(c.a) << "," << int(c.b);
        EXPECT_EQ(out[1], c.out[1]);
        EXPECT_EQ(out[2], c.out[2]);
    }
    EXPECT_EQ(t.clamp[-384], 0);
    EXPECT_EQ(t.clamp[639], 255);
    EXPECT_EQ(t.clamp[100], 100);
}

TEST(PartZoom, PointNeedsAWindow) {
    CMyPartZoom zoom;
    const int point[2] = {10, 20};
    EXPECT_EQ(zoom.SetZoomPoint(point), -1);
}

namespace {

// A mapped 176 x 144 window on the test's X server.
struct XWindow {
    Display* display = XOpenDisplay(nullptr);
    Window window = 0;
    XWindow() {
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 176, 144, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        XEvent e;
        XSelectInput(display, window, StructureNotifyMask);
        for (int i = 0; i < 100; ++i) {
            XWindowAttributes a;
            XGetWindowAttributes(display, window, &a);
            if (a.map_state == IsViewable) break;
            while (XCheckWindowEvent(display, window, StructureNotifyMask, &e)) {
            }
        }
    }
    ~XWindow() {
        if (display) XCloseDisplay(display);
    }
    // Red, green, blue of a pixel.
    std::vector<int> Pixel(int x, int y) {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long p = XGetPixel(image, 0, 0);
        Visual* v = DefaultVisual(display, DefaultScreen(display));
        auto channel = [&](unsigned long mask) {
            int shift = 0;
            while (!(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            return int(((p >> shift) & mask) * 255 / mask);
        };
        std::vector<int> rgb{channel(v->red_mask), channel(v->green_mask), channel(v->blue_mask)};
        XDestroyImage(image);
        return rgb;
    }
};

}  // namespace

TEST(PartZoom, DrawsTheEnlargedRegionIntoTheWindow) {
    XWindow w;
    if (!w.display) GTEST_SKIP() << "no X display";
    // A 352 x 288 grey picture whose zoom region (112..239, 80..207 for the
    // centre point) is white on its left half and black on its right half.
    const int W = 352, H = 288;
    std::vector<uint8_t> yuv(W * H * 3 / 2, 128);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            uint8_t v = 126;
            if (x >= 112 && x < 176 && y >= 80 && y < 208) v = 235;
            if (x >= 176 && x < 240 && y >= 80 && y < 208) v = 16;
            yuv[y * W + x] = v;
        }
    }
    CMyPartZoom zoom;
    ASSERT_EQ(zoom.SetZoomWindow(w.window), 0);
    const int point[2] = {176, 144};
    ASSERT_EQ(zoom.SetZoomPoint(point), 0);
    RawPicture picture{yuv.data(), 0, 0, FourCC::YUV4, W, H};
    zoom.OnRawData(&picture);
    EXPECT_EQ(w.Pixel(10, 70), (std::vector<int>{254, 254, 254})) << "left half of the window: white";
    EXPECT_EQ(w.Pixel(160, 70), (std::vector<int>{0, 0, 0})) << "right half: black";

    // A format not listed leaves the window as it was.
    std::vector<uint8_t> grey(W * H * 4, 200);
    RawPicture unknown{grey.data(), 0, 0, MakeFourCC("XXXX"), W, H};
    zoom.OnRawData(&unknown);
    EXPECT_EQ(w.Pixel(10, 70), (std::vector<int>{254, 254, 254}));

    zoom.ClearZoomWindow();
    zoom.OnRawData(&picture);  // no window: nothing
    EXPECT_EQ(zoom.SetZoomPoint(point), -1);
}
