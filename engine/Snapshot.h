// Snapshot files of a decoded picture: a 32-bit top-down Windows bitmap (58
// bytes of headers, then B, G, R, A per pixel with no row padding) or a JPEG
// made with FFmpeg's Motion JPEG encoder. Both return true when written; a
// failure may leave an empty or partial file behind.
#pragma once

#include <cstdint>
#include <string>

struct AVFrame;

// True when the path's extension (from its last ".") is ".jpg" in any case.
bool IsJpegPath(const std::string& path);
bool WriteBitmapSnapshot(const AVFrame* picture, const char* path);
bool WriteJpegSnapshot(const AVFrame* picture, const char* path);

// Size of the bitmap for a picture: 58 + width * height * 4.
constexpr uint32_t BitmapFileSize(int width, int height) {
    return 58u + uint32_t(width) * uint32_t(height) * 4u;
}
