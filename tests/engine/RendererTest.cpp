// Drawing into X11 windows: H.264 and HEVC clips decoded and shown through
// the GL and the RGB surfaces at screen depths 24 and 16 (pixels read back
// with XGetImage), target rectangles of the display modes, and the window
// cases: hidden, vanished, moved, and black after the renderer goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "EngineFixture.h"
#include "VideoDecoder.h"
#include "VideoRenderer.h"
#include "common/TestDir.h"

using namespace enginetest;

namespace {

// Expected colours for pixels read back from a window; the tests compare them with Near, which
// allows a tolerance unless a third argument of 0 asks for an exact match.
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// A 4:2:0 picture of the quarters pattern made in memory (BT.601 limited range).
AVFrame* QuartersFrame(int w, int h) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    // One Y, U, V triple for each quarter, indexed by q in the order top-left, top-right,
    // bottom-left, bottom-right, which ExpectQuarters checks as red, green, blue and white.
    const uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The bottom half adds 2 and the right half adds 1. For example, in a 160x120 picture
            // the pixel (100, 10) gets q = 0*2 + 1 = 1, the top-right quarter.
            const int q = (y >= h / 2) * 2 + (x >= w / 2);
            frame->data[0][y * frame->linesize[0] + x] = yuv[q][0];
            // Each chroma sample covers a 2x2 block, so it is written only at even x and y and
            // takes the quarter of that block's top-left pixel.
            if (!(x & 1) && !(y & 1)) {
                frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = yuv[q][1];
                frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = yuv[q][2];
            }
        }
    }
    return frame;
}

// Samples the centre of each window quarter, away from the borders where scaling and chroma
// subsampling blend colours. For 200x150 the points are (50,37), (150,37), (50,112) and (150,112).
void ExpectQuarters(const TestWindow& window, int w, int h) {
    EXPECT_TRUE(Near(window.Pixel(w / 4, h / 4), kRed));
    EXPECT_TRUE(Near(window.Pixel(3 * w / 4, h / 4), kGreen));
    EXPECT_TRUE(Near(window.Pixel(w / 4, 3 * h / 4), kBlue));
    EXPECT_TRUE(Near(window.Pixel(3 * w / 4, 3 * h / 4), kWhite));
}

struct DrawCase {
    const char* name;
    bool hevc;
    int depth;  // of the private X server
    // When set, the test writes an rgb.dat marker holding "1" into the marker directory before the
    // renderer is created.
    bool forceRgb;
    bool softwareGL;  // GL surfaces allowed on the server's software rasterizer
    // The renderer's Type() after the clip has been shown, one of the CVideoRenderer surface
    // constants.
    int expectedType;
};

class ClipDrawTest : public ::testing::TestWithParam<DrawCase> {};

TEST_P(ClipDrawTest, DecodedClipShowsTheQuartersInTheWindow) {
    const DrawCase& c = GetParam();
    ScopedDisplay display(c.depth);
    ASSERT_TRUE(display.Ok());
    TestDir dir;
    // The marker has to exist before SetMarkerDir and before the decoder makes its renderer, so
    // that the renderer sees it when it picks its surface.
    if (c.forceRgb) std::ofstream(dir.Path() + "/rgb.dat") << "1";
    // These are class-wide settings, so the end of the test resets them to keep them from reaching
    // later tests.
    CVideoRenderer::SetMarkerDir(dir.Path());
    CVideoRenderer::UseSoftwareGL(c.softwareGL);
    const std::string clip = MakeClip(dir.Path(), c.hevc, 320, 240, 4);
    ASSERT_FALSE(clip.empty());
    const auto units = LoadAccessUnits(clip);
    ASSERT_GE(units.size(), 4u);

    // The 200x150 window has the same 4:3 shape as the 320x240 clip, so the picture fills it and
    // its quarters fall on the window's quarters.
    TestWindow window(200, 150);
    ASSERT_TRUE(window.Ok());
    ASSERT_EQ(window.Depth(), c.depth);
    CVideoDecoder decoder(0, 352, 288);
    // AddWindow returns 1 when it accepts the window.
    ASSERT_EQ(decoder.AddWindow(window.Handle(), 320, 240), 1);
    ASSERT_EQ(decoder.Open(c.hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264), 0);
    int pictures = 0;
    for (const auto& unit : units) {
        // Decode's return values are summed as a count of finished pictures. Show is called after
        // every unit so that each new picture reaches the window.
        pictures += decoder.Decode(unit.data.data(), int(unit.data.size()), 0);
        decoder.Show();
    }
    EXPECT_GE(pictures, 1);
    EXPECT_EQ(decoder.Renderer(0)->Type(), c.expectedType);
    ExpectQuarters(window, 200, 150);
    int w = 0, h = 0;
    // The picture size comes from the decoded clip, 320x240, not from the 200x150 window.
    EXPECT_EQ(decoder.GetPictureSize(&w, &h), 1);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    decoder.Close();
    CVideoRenderer::SetMarkerDir("");
    CVideoRenderer::UseSoftwareGL(false);
}

// The private servers are Xvfb, whose GL is Mesa's software rasterizer: by
// default it gets RGB surfaces, GL ones only when allowed, and never with the marker.
INSTANTIATE_TEST_SUITE_P(
    Surfaces, ClipDrawTest,
    ::testing::Values(DrawCase{"H264_GL_24", false, 24, false, true, CVideoRenderer::kI420},
                      DrawCase{"HEVC_GL_24", true, 24, false, true, CVideoRenderer::kI420},
                      DrawCase{"H264_RGB_24", false, 24, true, true, CVideoRenderer::kRGB32},
                      DrawCase{"HEVC_RGB_24", true, 24, true, false, CVideoRenderer::kRGB32},
                      DrawCase{"H264_SoftwareGL_24", false, 24, false, false, CVideoRenderer::kRGB32},
                      DrawCase{"H264_GL_16", false, 16, false, true, CVideoRenderer::kI420},
                      DrawCase{"HEVC_RGB_16", true, 16, true, true, CVideoRenderer::kRGB565},
                      DrawCase{"H264_SoftwareGL_16", false, 16, false, false, CVideoRenderer::kRGB565},
                      DrawCase{"H264_RGB_16", false, 16, true, false, CVideoRenderer::kRGB565}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetRectTest, DisplayModes) {
    using R = CVideoRenderer::Rect;
    const struct {
        // Window size, picture size, display mode, and the expected rectangle as left, top, right
        // and bottom. For example, a 320x240 picture centred in 400x300 spans 40..360 and 30..270.
        int ww, wh, pw, ph, mode;
        R rect;
    } cases[] = {
        {400, 300, 320, 240, 0, R{0, 0, 400, 300}},    // stretch
        {400, 300, 320, 240, 1, R{40, 30, 360, 270}},  // own size, centred
        {200, 150, 320, 240, 1, R{0, 0, 200, 150}},    // too big: as mode 2
        {400, 100, 320, 240, 2, R{133, 0, 266, 100}},  // wide window: full height
        {400, 600, 320, 240, 2, R{0, 150, 400, 450}},  // tall window: full width
        {400, 300, 240, 640, 2, R{87, 0, 312, 300}},   // taller than wide counts half its height
    };
    // In the last case the 240x640 picture counts as 240x320. Scaled to the height of 300 it
    // becomes 225 wide, so it sits at (400-225)/2 = 87 and ends at 87+225 = 312.
    for (const auto& c : cases) {
        EXPECT_EQ(CVideoRenderer::TargetRect(c.ww, c.wh, c.pw, c.ph, c.mode), c.rect)
            << c.ww << "x" << c.wh << " " << c.pw << "x" << c.ph << " mode " << c.mode;
    }
}

class WindowCaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.Ok());
        CVideoRenderer::SetMarkerDir(dir.Path());
        // With software GL allowed, a renderer without the marker gets the GL surface (kI420). The
        // tests that call ForceRgb get RGB surfaces.
        CVideoRenderer::UseSoftwareGL(true);
        frame = QuartersFrame(160, 120);
        // The context has no codec. It is only handed to DrawYUV together with the in-memory
        // frame.
        context = avcodec_alloc_context3(nullptr);
    }
    void TearDown() override {
        av_frame_free(&frame);
        avcodec_free_context(&context);
        CVideoRenderer::SetMarkerDir("");
        CVideoRenderer::UseSoftwareGL(false);
    }
    // The marker stays in the test directory for the rest of the test. The loops below therefore
    // run the GL case first, and the Redraw test deletes the marker again by hand.
    void ForceRgb() { std::ofstream(dir.Path() + "/rgb.dat") << "1"; }
    // DrawYUV returns 0 when it drew the picture and -1 when it drew nothing. Refresh then
    // presents the result.
    int DrawOnce(CVideoRenderer& renderer) {
        renderer.SetSize(frame->width, frame->height);
        const int result = renderer.DrawYUV(context, frame, 0);
        renderer.Refresh();
        return result;
    }
    ScopedDisplay display;
    TestDir dir;
    AVFrame* frame = nullptr;
    AVCodecContext* context = nullptr;
};

TEST_F(WindowCaseTest, MarkerDirectoryOfThatNameDoesNotForceRgb) {
    ::mkdir((dir.Path() + "/rgb.dat").c_str(), 0700);
    TestWindow window(160, 120);
    CVideoRenderer renderer;
    ASSERT_TRUE(renderer.Attach(window.Handle()));
    ASSERT_EQ(DrawOnce(renderer), 0);
    EXPECT_EQ(renderer.Type(), CVideoRenderer::kI420);
}

TEST_F(WindowCaseTest, HiddenWindowDrawsNothing) {
    for (bool rgb : {false, true}) {
        if (rgb) ForceRgb();
        TestWindow window(160, 120);
        CVideoRenderer renderer;
        ASSERT_TRUE(renderer.Attach(window.Handle()));
        ASSERT_EQ(DrawOnce(renderer), 0);
        window.Unmap();
        // Once the window is unmapped, both surfaces refuse to draw and return -1.
        EXPECT_EQ(DrawOnce(renderer), -1) << "rgb " << rgb;
    }
}

TEST_F(WindowCaseTest, VanishedWindowDrawsNothingAndNeverCrashes) {
    for (bool rgb : {false, true}) {
        if (rgb) ForceRgb();
        TestWindow window(160, 120);
        auto renderer = std::make_unique<CVideoRenderer>();
        ASSERT_TRUE(renderer->Attach(window.Handle()));
        ASSERT_EQ(DrawOnce(*renderer), 0);
        window.Destroy();
        // After the window is destroyed, every later draw returns -1. Refresh and the renderer's
        // destructor must still run against the missing window.
        EXPECT_EQ(DrawOnce(*renderer), -1) << "rgb " << rgb;
        EXPECT_EQ(renderer->DrawYUV(context, frame, 0), -1);
        renderer->Refresh();
        renderer.reset();  // clears a window that is gone
    }
}

TEST_F(WindowCaseTest, MovingByOnePixelRebuildsAtTheNextPicture) {
    TestWindow window(160, 120);
    CVideoRenderer renderer;
    ASSERT_TRUE(renderer.Attach(window.Handle()));
    ASSERT_EQ(DrawOnce(renderer), 0);
    ASSERT_EQ(DrawOnce(renderer), 0);
    // Drawing a second picture into an unchanged window does not rebuild the surface.
    EXPECT_EQ(renderer.BuildCount(), 1);
    window.Move(1, 0);
    // The move reaches the renderer through the X server at some later point, so drawing repeats
    // until a rebuild is seen.
    ASSERT_TRUE(WaitFor([&] {
        DrawOnce(renderer);
        return renderer.BuildCount() == 2;
    }));
    ExpectQuarters(window, 160, 120);
}

TEST_F(WindowCaseTest, WindowTurnsBlackWhenTheRendererGoes) {
    for (bool rgb : {false, true}) {
        if (rgb) ForceRgb();
        TestWindow window(160, 120);
        auto renderer = std::make_unique<CVideoRenderer>();
        ASSERT_TRUE(renderer->Attach(window.Handle()));
        ASSERT_EQ(DrawOnce(*renderer), 0);
        // (40, 30) is the centre of the red top-left quarter in a 160x120 window.
        ASSERT_TRUE(Near(window.Pixel(40, 30), kRed));
        // Destroying the renderer clears the window exactly to black, checked at the red quarter
        // and at the white quarter (120, 90).
        renderer.reset();
        EXPECT_TRUE(Near(window.Pixel(40, 30), kBlack, 0));
        EXPECT_TRUE(Near(window.Pixel(120, 90), kBlack, 0));
    }
}

TEST_F(WindowCaseTest, RefreshPresentsAPictureOnlyOnce) {
    ForceRgb();
    TestWindow window(160, 120);
    CVideoRenderer renderer;
    ASSERT_TRUE(renderer.Attach(window.Handle()));
    ASSERT_EQ(DrawOnce(renderer), 0);
    // Pixel value 0 becomes the background, the window is cleared, and XSync waits until the
    // server has done it before pixels are read.
    XSetWindowBackground(window.display(), Window(window.Handle()), 0);
    XClearWindow(window.display(), Window(window.Handle()));
    XSync(window.display(), False);
    // The picture was already presented by DrawOnce, so this Refresh must not paint it again and
    // the window stays black.
    renderer.Refresh();  // nothing pending any more
    EXPECT_TRUE(Near(window.Pixel(40, 30), kBlack, 0));
}

TEST_F(WindowCaseTest, RedrawPresentsTheLastPictureAgainAfterAnExposure) {
    for (const bool rgb : {true, false}) {
        SCOPED_TRACE(rgb ? "RGB surface" : "GL surface");
        if (rgb) {
            ForceRgb();
        } else {
            // Removing the marker lets the second pass get a GL surface again, since the marker
            // directory stays the same.
            std::remove((dir.Path() + "/rgb.dat").c_str());
        }
        TestWindow window(160, 120);
        CVideoRenderer renderer;
        ASSERT_TRUE(renderer.Attach(window.Handle()));
        // Called before any picture exists, Redraw must do nothing, and a later draw must still
        // work.
        renderer.Redraw();  // nothing drawn yet: nothing to present
        ASSERT_EQ(DrawOnce(renderer), 0);
        ASSERT_TRUE(Near(window.Pixel(40, 30), kRed));
        // Something covered the window and the server cleared it.
        XSetWindowBackground(window.display(), Window(window.Handle()), 0);
        XClearWindow(window.display(), Window(window.Handle()));
        XSync(window.display(), False);
        ASSERT_TRUE(Near(window.Pixel(40, 30), kBlack, 0));
        // Redraw presents the last picture again without a new DrawYUV.
        renderer.Redraw();
        EXPECT_TRUE(Near(window.Pixel(40, 30), kRed));
    }
}

TEST(DecoderWindowsTest, SameWindowTwiceAndSixthWindowAreRefused) {
    ScopedDisplay display;
    std::vector<std::unique_ptr<TestWindow>> windows;
    for (int i = 0; i < 6; ++i) windows.push_back(std::make_unique<TestWindow>(32, 32));
    CVideoDecoder decoder(0, 352, 288);
    // The same window added a second time is refused with 0.
    EXPECT_EQ(decoder.AddWindow(windows[0]->Handle(), 0, 0), 1);
    EXPECT_EQ(decoder.AddWindow(windows[0]->Handle(), 0, 0), 0);
    // Windows 1 to 4 bring the count to five. The sixth window is then refused, and the count
    // stays at 5.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(decoder.AddWindow(windows[i]->Handle(), 0, 0), 1);
    EXPECT_EQ(decoder.AddWindow(windows[5]->Handle(), 0, 0), 0);
    EXPECT_EQ(decoder.RendererCount(), 5);
    // A handle that names no window on the display is refused as well.
    EXPECT_EQ(decoder.AddWindow(HWND(0x7ffffff0), 0, 0), 0) << "not a window";
}

}  // namespace
