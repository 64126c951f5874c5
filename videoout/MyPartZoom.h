// Part zoom: shows an enlarged part of the raw pictures it receives, around a
// point given in a 352 x 288 reference frame, stretched over its own window.
// YUV pictures are converted to 24-bit RGB with integer tables first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "BasePlaySDK.h"
#include "RbUtility/Thread/Lock.h"

class CZoomSurface;  // the window side, in PartZoomSurface_x11.cpp

// Integer YUV -> RGB tables shared by every part-zoom object.
struct ZoomTables {
    int32_t luma[256];
    int32_t aToFirst[256];
    int32_t aToSecond[256];
    int32_t bToSecond[256];
    int32_t bToThird[256];
    uint8_t clampStore[1024];
    const uint8_t* clamp;  // indexable from -384 to 639

    static const ZoomTables& Get();
    // Three bytes of one converted pixel.
    void Convert(uint8_t y, uint8_t a, uint8_t b, uint8_t* out) const {
        out[0] = clamp[(luma[y] + aToFirst[a]) >> 16];
        out[1] = clamp[(luma[y] - aToSecond[a] - bToSecond[b]) >> 16];
        out[2] = clamp[(luma[y] + bToThird[b]) >> 16];
    }

private:
    ZoomTables();
};

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

struct ZoomRect {
    int x, y, w, h;
};
// Source rectangle of a W x H picture for the point (px, py).
ZoomRect ZoomSource(int width, int height, int px, int py);

class CMyPartZoom : public CPartZoom {
public:
    CMyPartZoom();
    ~CMyPartZoom() override;

    void OnRawData(const RawPicture* pPicture) override;
    int SetZoomWindow(HWND hWnd) override;
    int SetZoomPoint(const int pPoint[2]) override;
    void ClearZoomWindow() override;

    // The converted picture of the last OnRawData (tests and diagnostics).
    const std::vector<uint8_t>& Buffer() const { return m_buffer; }

private:
    RbUtility::Thread::TCSLock m_lock;
    HWND m_hWnd = 0;
    std::unique_ptr<CZoomSurface> m_surface;
    int m_x = 0;
    int m_y = 0;
    int m_bufWidth = 720;
    int m_bufHeight = 576;
    std::vector<uint8_t> m_buffer;
};
