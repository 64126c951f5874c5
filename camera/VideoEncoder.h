// One libavcodec video encoder (libx264 or libx265, ultrafast, zero latency)
// turning YUV 4:2:0 pictures into Annex-B access units with parameter sets in
// front of every key frame, so a viewer can start at any key frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/TestPattern.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace ktcam {

struct tagEncodedFrame {
    std::vector<uint8_t> data;
    bool key = false;
};

class CVideoEncoder {
public:
    CVideoEncoder() = default;
    ~CVideoEncoder();
    CVideoEncoder(const CVideoEncoder&) = delete;
    CVideoEncoder& operator=(const CVideoEncoder&) = delete;

    // codec "h264" or "h265"; gopFrames = key frame interval in frames.
    bool Open(const std::string& codec, int width, int height, int fps, int gopFrames, std::string& error);
    // Planes of the picture the next Encode takes (valid after Open).
    tagYuvPlanes Picture();
    // Encodes the picture; forceKey makes it a key frame. Appends the access
    // units that came out (with zero latency: exactly this picture's).
    bool Encode(bool forceKey, std::vector<tagEncodedFrame>& out);
    // Ends the stream: appends what the encoder still held back.
    void Flush(std::vector<tagEncodedFrame>& out);
    bool IsH265() const { return m_h265; }

private:
    void Drain(std::vector<tagEncodedFrame>& out);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_pts = 0;
    bool m_h265 = false;
};

}  // namespace ktcam
