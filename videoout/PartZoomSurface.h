// The window a part-zoom object draws into. Drawing takes a top-down bitmap
// (24 or 32 bits per pixel, blue first like a DIB) and stretches a source
// rectangle of it over the whole window. A window that is gone draws nothing.
#pragma once

#include <cstdint>

#include "BasePlaySDK.h"

class CZoomSurface {
public:
    static CZoomSurface* Open(HWND window);  // null without a display
    virtual ~CZoomSurface() = default;
    virtual bool Draw(const uint8_t* bits, int width, int height, int bitsPerPixel, int sx, int sy, int sw,
                      int sh) = 0;
};
