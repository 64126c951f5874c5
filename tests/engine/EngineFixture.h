// Helpers of the engine tests: clips made with the ffmpeg command-line tool and
// split into access units, blocks in the FrameHeader layout, X11 test windows
// with pixel read-back, a private Xvfb of a chosen depth, and polling waits.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "Pubinc/BasePlaySDK.h"
#include "common/Loopback.h"
#include "common/XScreen.h"

namespace enginetest {

using testutil::WaitFor;

inline int Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A 2x2 grid of colour quarters: red top-left, green top-right, blue
// bottom-left, white bottom-right, so that orientation and colour both show.
inline std::string QuartersFilter(int w, int h) {
    const int hw = w / 2, hh = h / 2;
    char text[512];
    std::snprintf(text, sizeof(text),
                  "color=c=red:s=%dx%d:r=25[a];color=c=lime:s=%dx%d:r=25[b];color=c=blue:s=%dx%d:r=25[c];"
                  "color=c=white:s=%dx%d:r=25[d];[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack",
                  hw, hh, hw, hh, hw, hh, hw, hh);
    return text;
}

// Makes a raw H.264 or HEVC elementary stream of the quarters picture:
// `frames` pictures, a key frame every `gop`, no B frames (as cameras send).
inline std::string MakeClip(const std::string& dir, bool hevc, int w, int h, int frames, int gop = 10) {
    const std::string path = dir + (hevc ? "/clip.hevc" : "/clip.h264");
    char command[1400];
    if (hevc) {
        std::snprintf(command, sizeof(command),
                      "ffmpeg -y -nostdin -filter_complex \"%s\" -frames:v %d -c:v libx265 -preset ultrafast "
                      "-x265-params log-level=error:bframes=0:keyint=%d -pix_fmt yuv420p -f hevc '%s'",
                      QuartersFilter(w, h).c_str(), frames, gop, path.c_str());
    } else {
        std::snprintf(command, sizeof(command),
                      "ffmpeg -y -nostdin -filter_complex \"%s\" -frames:v %d -c:v libx264 -preset ultrafast "
                      "-bf 0 -g %d -pix_fmt yuv420p -f h264 '%s'",
                      QuartersFilter(w, h).c_str(), frames, gop, path.c_str());
    }
    return Run(command) == 0 ? path : std::string();
}

struct AccessUnit {
    std::vector<uint8_t> data;
    bool key = false;
};

// Splits an elementary stream into access units with FFmpeg's own parser.
inline std::vector<AccessUnit> LoadAccessUnits(const std::string& path) {
    std::vector<AccessUnit> units;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return units;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        units.push_back(AccessUnit{std::vector<uint8_t>(packet->data, packet->data + packet->size),
                                   (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return units;
}

// A block for InputData: FrameHeader then payload.
inline std::vector<uint8_t> MakeBlock(uint32_t type, const void* payload, size_t len, uint32_t seconds = 1000,
                                      uint32_t millis = 0) {
    FrameHeader header{};
    header.sdkCode = FourCC::RBCD;
    header.frameType = type;
    header.payloadLen = uint32_t(len);
    header.seconds = seconds;
    header.millis = millis;
    std::vector<uint8_t> block(sizeof(header) + len);
    std::memcpy(block.data(), &header, sizeof(header));
    if (len) std::memcpy(block.data() + sizeof(header), payload, len);
    return block;
}

inline StreamHeader VideoHeader(uint32_t codec, int w, int h, int rate = 25) {
    StreamHeader header = StreamHeader::Blank();
    header.videoCodec = codec;
    header.width = uint32_t(w);
    header.height = uint32_t(h);
    header.frameRate = uint32_t(rate);
    return header;
}

// A private X server made the display of this process for the object's life,
// so that windows of tests running in parallel never overlap.
class ScopedDisplay {
public:
    explicit ScopedDisplay(int depth = 24) : m_server(Options(depth)) {}
    bool Ok() const { return m_server.Ok(); }

private:
    static xscreen::tagServerOptions Options(int depth) {
        xscreen::tagServerOptions options;
        options.width = 1024;
        options.height = 768;
        options.depth = depth;
        return options;
    }
    xscreen::CPrivateServer m_server;
};

struct Rgb {
    int r, g, b;
};

// A mapped top-level window with a black background on the display of $DISPLAY.
class TestWindow {
public:
    TestWindow(int w, int h) {
        // A busy server can turn a connection away for a moment.
        WaitFor([this] { return (m_display = XOpenDisplay(nullptr)) != nullptr; });
        if (!m_display) return;
        const int screen = DefaultScreen(m_display);
        m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, unsigned(w),
                                       unsigned(h), 0, 0, BlackPixel(m_display, screen));
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
        WaitFor([this] {
            XWindowAttributes attr{};
            return XGetWindowAttributes(m_display, m_window, &attr) && attr.map_state == IsViewable;
        });
    }
    ~TestWindow() {
        if (m_display) {
            if (m_window) XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }
    bool Ok() const { return m_display && m_window; }
    HWND Handle() const { return HWND(m_window); }
    Display* display() const { return m_display; }
    void Destroy() {
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
        m_window = 0;
    }
    void Unmap() {
        XUnmapWindow(m_display, m_window);
        XSync(m_display, False);
    }
    void Move(int x, int y) {
        XMoveWindow(m_display, m_window, x, y);
        XSync(m_display, False);
    }
    int Depth() const {
        XWindowAttributes attr{};
        XGetWindowAttributes(m_display, m_window, &attr);
        return attr.depth;
    }
    Rgb Pixel(int x, int y) const {
        XWindowAttributes attr{};
        XGetWindowAttributes(m_display, m_window, &attr);
        XImage* image = XGetImage(m_display, m_window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return Rgb{-1, -1, -1};
        const unsigned long p = XGetPixel(image, 0, 0);
        auto channel = [p](unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            const unsigned long v = (p >> shift) & mask;
            return mask ? int(v * 255 / mask) : 0;
        };
        Rgb rgb{channel(attr.visual->red_mask), channel(attr.visual->green_mask),
                channel(attr.visual->blue_mask)};
        XDestroyImage(image);
        return rgb;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

inline bool Near(const Rgb& a, const Rgb& b, int tolerance = 48) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

}  // namespace enginetest
