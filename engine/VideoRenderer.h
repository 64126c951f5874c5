// CVideoRenderer: draws the pictures of one video decoder into one X11 window
// through a display connection of its own. The surface kind follows the
// window: planar YUV 4:2:0 uploaded as GL textures and converted and stretched
// by a shader (type I420) when a GLX context can be made from the window's own
// visual, that GL is not a software rasterizer (llvmpipe, softpipe: drawing
// through one costs about twice the CPU and four times the memory of
// swscale; see UseSoftwareGL) and no "rgb.dat" lies beside the engine
// library; otherwise swscale writes straight into an MIT-SHM image (plain
// XImage when SHM is unavailable) in the visual's RGB 5-6-5 or 32-bit layout.
// Any other visual gets no surface and no video. The renderer notices at the
// next picture when the window moved, changed size or the picture size
// changed, and rebuilds. A hidden or vanished window draws nothing; X errors
// are trapped per connection, so none reaches the play thread.
//
// Used only by its video decoder, under the decoder's lock.
#pragma once

#include <memory>
#include <string>

#include "Pubinc/BasePlaySDK.h"

struct AVCodecContext;
struct AVFrame;

class CVideoRenderer {
public:
    enum SurfaceType {
        kNone = 0,
        kI420 = 2,
        kYV12 = 4,
        kYUY2 = 8,
        kNV12 = 16,
        kUYVY = 32,
        kRGB565 = 64,
        kRGB32 = 128
    };
    struct Rect {
        int left, top, right, bottom;
        bool operator==(const Rect&) const = default;
    };

    CVideoRenderer();
    virtual ~CVideoRenderer();
    CVideoRenderer(const CVideoRenderer&) = delete;
    CVideoRenderer& operator=(const CVideoRenderer&) = delete;

    // Opens the renderer's connection and binds the window without building
    // anything; false when the handle is not an existing window.
    bool Attach(HWND hWnd);
    // With a zero size only stores the window. Otherwise builds the surfaces
    // for the window and picture size: 0, or -1 with nothing set up.
    int Init(HWND hWnd, int width, int height);
    // Before every picture: rebuilds when the window rectangle or the picture
    // size changed (or nothing is set up), then repaints the window.
    void SetSize(int width, int height);
    // Converts the picture into the surface: 0; -1 no window, not set up or
    // window not visible; -9 surface missing; -4 surface type without a conversion.
    int DrawYUV(const AVCodecContext* context, const AVFrame* picture, int mode);
    // Presents the pending picture, if any; a second call without a new picture draws nothing.
    void Refresh();
    // Presents the last picture again, pending or not (its window was exposed
    // and lost what was drawn); nothing before the first picture.
    void Redraw();

    HWND BoundWindow() const;
    int Type() const;
    bool IsSetUp() const;
    // Times the surfaces were built (diagnostics and tests).
    int BuildCount() const;

    // Where the picture goes inside a window of the given size: mode 0 the
    // whole window, 1 the picture's own size centred (as mode 2 when it does
    // not fit), 2 the largest centred rectangle of the picture's aspect ratio.
    // A picture higher than wide counts with half its height.
    static Rect TargetRect(int windowWidth, int windowHeight, int pictureWidth, int pictureHeight, int mode);
    // The marker file that forces RGB surfaces: "rgb.dat" beside the engine library.
    static std::string MarkerPath();
    // Tests point the marker look-up at a folder of their own (empty: the library's).
    static void SetMarkerDir(const std::string& dir);
    // GL surfaces also on a software rasterizer (off by default); tests use it
    // to cover the GL surfaces on a virtual X server.
    static void UseSoftwareGL(bool use);

private:
    struct State;
    std::unique_ptr<State> m;
};
