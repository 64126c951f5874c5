// Part zoom: conversion and geometry.
#include "MyPartZoom.h"

#include <algorithm>
#include <cstdlib>

#include "PartZoomSurface.h"
#include "RbUtility/Thread/Lock.h"

using RbUtility::Thread::ScopedLocker;

// The tables hold fixed-point factors scaled by 65536: Convert adds the products for one pixel and
// shifts right by 16. With y 16 and both chroma values 128 every term is 0, so the pixel is 0, 0,
// 0.
ZoomTables::ZoomTables() {
    for (int i = 0; i < 256; ++i) {
        luma[i] = 76309 * (i - 16);
        aToFirst[i] = 104597 * (i - 128);
        aToSecond[i] = 53279 * (i - 128);
        bToSecond[i] = 25675 * (i - 128);
        bToThird[i] = 132201 * (i - 128);
    }
    // Over all 256 values of each input, the shifted sums (with an arithmetic shift) stay between
    // -223 and 534, so the clamp table from -384 to 639 covers every index.
    for (int i = -384; i < 640; ++i)
        clampStore[i + 384] = static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
    clamp = clampStore + 384;
}

const ZoomTables& ZoomTables::Get() {
    static const ZoomTables tables;
    return tables;
}

// The magnitude is rounded and the sign restored afterwards: MulDiv(7, 1, 2) gives 4 and
// MulDiv(-7, 1, 2) gives -4.
int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const int64_t product = int64_t(a) * b;
    const int64_t half = (c < 0 ? -int64_t(c) : int64_t(c)) / 2;
    const bool negative = (product < 0) != (c < 0);
    const int64_t magnitude = (std::llabs(product) + half) / std::llabs(int64_t(c));
    return static_cast<int>(negative ? -magnitude : magnitude);
}

ZoomRect ZoomSource(int width, int height, int px, int py) {
    // The point and the 128-pixel lens are given on a CIF (352x288) picture
    // and scaled to the real one; 176x144 is the CIF picture's centre.
    constexpr int kCifWidth = 352, kCifHeight = 288, kLens = 128;
    ZoomRect r{};
    r.w = MulDiv(kLens, width, kCifWidth);
    r.h = MulDiv(kLens, height, kCifHeight);
    // For 704 x 576 at the CIF centre (176, 144), w and h are 256 and x is 352 - 32 = 320. y is
    // 576 - 288 - 32 = 256, because py counts from the bottom.
    r.x = MulDiv(px, width, kCifWidth) - MulDiv(kLens, kCifWidth / 2, width);
    if (r.x < 1) r.x = 0;
    r.x = std::min(r.x, width - r.w);
    r.y = height - MulDiv(py, height, kCifHeight) - MulDiv(kLens, kCifHeight / 2, height);
    if (r.y < 1) r.y = 0;
    r.y = std::min(r.y, height - r.h);
    return r;
}

CMyPartZoom::CMyPartZoom() {
    // This builds the shared tables before any picture arrives.
    ZoomTables::Get();
}

CMyPartZoom::~CMyPartZoom() {
    ScopedLocker guard(m_lock);
    m_hWnd = 0;
    m_surface.reset();
    m_buffer.clear();
}

int CMyPartZoom::SetZoomWindow(HWND hWnd) {
    ScopedLocker guard(m_lock);
    m_hWnd = hWnd;
    m_x = m_y = 0;
    // Any earlier surface is destroyed; a null window or a missing display leaves no surface, and
    // OnRawData then draws nothing.
    m_surface.reset(hWnd ? CZoomSurface::Open(hWnd) : nullptr);
    return 0;
}

int CMyPartZoom::SetZoomPoint(const int pPoint[2]) {
    ScopedLocker guard(m_lock);
    if (!m_hWnd || !pPoint) return -1;
    m_x = pPoint[0];
    m_y = pPoint[1];
    return 0;
}

void CMyPartZoom::ClearZoomWindow() {
    ScopedLocker guard(m_lock);
    m_hWnd = 0;
    m_surface.reset();
}

void CMyPartZoom::OnRawData(const RawPicture* p) {
    ScopedLocker guard(m_lock);
    if (!m_hWnd || !p || !p->data || p->width <= 0 || p->height <= 0) return;
    const int w = p->width;
    const int h = p->height;
    const int64_t pixels = int64_t(w) * h;
    // The buffer only grows. It is sized to the first picture, reused for smaller ones and
    // reallocated for a picture with more pixels; on allocation failure the frame is dropped.
    if (int64_t(m_bufWidth) * m_bufHeight < pixels || m_buffer.empty()) {
        try {
            m_buffer.assign(size_t(pixels) * 3, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        m_bufWidth = w;
        m_bufHeight = h;
    }
    const ZoomTables& t = ZoomTables::Get();
    const uint8_t* src = p->data;
    uint8_t* out = m_buffer.data();
    const uint8_t* bits = out;
    int bitsPerPixel = 24;
    switch (p->format) {
        case FourCC::YUV4:
        case FourCC::YVU4: {
            // The planar layout is the full luma plane followed by two quarter-size chroma planes;
            // the two formats differ only in which plane comes first.
            const uint8_t* plane1 = src + pixels;
            const uint8_t* plane2 = plane1 + pixels / 4;
            const uint8_t* aPlane = p->format == FourCC::YUV4 ? plane1 : plane2;
            const uint8_t* bPlane = p->format == FourCC::YUV4 ? plane2 : plane1;
            const int cw = w / 2;
            for (int row = 0; row < h; ++row) {
                for (int col = 0; col < w; ++col) {
                    // Each chroma sample covers 2 x 2 pixels. For odd widths the last column
                    // reuses column cw - 1: width 5 gives cw 2, and col 4 reads index 1.
                    const int c = (row / 2) * cw + std::min(col / 2, cw - 1);
                    t.Convert(src[row * w + col], aPlane[c], bPlane[c], out + (int64_t(row) * w + col) * 3);
                }
            }
            break;
        }
        case FourCC::YUYV:
            // Four bytes carry two pixels that share the chroma in bytes 1 and 3; with an odd
            // pixel count the last pixel is not converted.
            for (int64_t i = 0; i + 1 < pixels; i += 2) {
                const uint8_t* g = src + i * 2;
                t.Convert(g[0], g[1], g[3], out + i * 3);
                t.Convert(g[2], g[1], g[3], out + (i + 1) * 3);
            }
            break;
        case FourCC::UYVY:
        case FourCC::VYUY: {
            const uint8_t* plane1 = src + pixels;
            const uint8_t* plane2 = plane1 + pixels / 2;
            const uint8_t* aPlane = p->format == FourCC::UYVY ? plane1 : plane2;
            const uint8_t* bPlane = p->format == FourCC::UYVY ? plane2 : plane1;
            // Here each chroma plane is half the luma size, and each sample serves two consecutive
            // pixels.
            for (int64_t i = 0; i < pixels; ++i) t.Convert(src[i], aPlane[i / 2], bPlane[i / 2], out + i * 3);
            break;
        }
        case FourCC::RGBA:
        // These formats are handed to the surface straight from the source, without conversion.
        case FourCC::BGRA: bits = src; break;
        case FourCC::RGB3:
            bits = src;
            bitsPerPixel = 32;
            break;
        default: return;  // a format we do not know: leave the window as it is
    }
    const ZoomRect r = ZoomSource(w, h, m_x, m_y);
    // Drawing is skipped without a surface or when the lens scales to nothing, for example a
    // picture one pixel wide, which gives w 0.
    if (m_surface && r.w > 0 && r.h > 0) m_surface->Draw(bits, w, h, bitsPerPixel, r.x, r.y, r.w, r.h);
}
