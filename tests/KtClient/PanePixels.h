// What a pane's video panel shows, read back from the X server. Included
// after every Qt header: Xlib's macros (None, KeyPress ...) clash with Qt's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "KtClient/ui/DisWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Every eighth pixel of every eighth row of the pane's video panel.
inline std::vector<uint32_t> Grab(TDisWindow* pane) {
    Display* display = XOpenDisplay(nullptr);
    std::vector<uint32_t> pixels;
    if (!display) return pixels;
    const auto window = static_cast<Window>(pane->VideoHandle());
    XWindowAttributes a{};
    XGetWindowAttributes(display, window, &a);
    if (XImage* image =
            XGetImage(display, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
        for (int y = 0; y < a.height; y += 8) {
            for (int x = 0; x < a.width; x += 8) pixels.push_back(uint32_t(XGetPixel(image, x, y)));
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// More than half of the panel is not black: a picture is drawn.
inline bool ShowsPicture(TDisWindow* pane) {
    const auto pixels = Grab(pane);
    return std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) { return (p & 0xFFFFFF) != 0; }) >
           int(pixels.size() / 2);
}
