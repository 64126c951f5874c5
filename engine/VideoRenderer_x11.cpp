// The video renderer on X11 (see VideoRenderer.h). All of the renderer's
// state sits in State below: the display connection, the window and its last
// known rectangle, the chosen surface, and per surface kind its objects (GLX
// context, program and textures; or the SHM image, GC and scaler).
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "EngineTrace.h"
#include "VideoRenderer.h"
#include "XErrorTrap_x11.h"

namespace {

// Xlib must know about threads before the first connection of the process.
const bool g_threadsReady = XInitThreads() != 0;

// Folder set by SetMarkerDir; empty means the engine library's own folder.
std::mutex g_markerLock;
std::string g_markerDir;

// Whether the GL of an X server (by display name) is a software rasterizer,
// learnt from the first context made there; and whether to draw through it anyway.
std::mutex g_softwareLock;
// Keyed by DisplayString, so every renderer on the same X server shares the answer of the first
// context made there.
std::map<std::string, bool> g_softwareGL;
// Read by Init on the play threads and set by tests, hence atomic.
std::atomic<bool> g_useSoftwareGL{false};

// Substring match on the GL_RENDERER string; a null string, as when no context is current, counts
// as hardware.
bool SoftwareRasterizer(const char* renderer) {
    if (!renderer) return false;
    for (const char* name : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
        if (std::strstr(renderer, name)) return true;
    }
    return false;
}

// The first renderers on a server find out one at a time what its GL is, so
// that the others need not make a context to learn it.
std::mutex g_probeLock;

// 1 the display has only a software GL, 0 it has another, -1 not known yet.
int SoftwareGL(Display* display) {
    std::lock_guard<std::mutex> guard(g_softwareLock);
    auto it = g_softwareGL.find(DisplayString(display));
    return it == g_softwareGL.end() ? -1 : int(it->second);
}

// Maps the quad's corners, -1..1, onto texture coordinates 0..1 with y flipped, so the picture's
// first row appears at the top: the vertex (-1, 1) gets tc (0, 0).
const char* const kVertexShader =
    "#version 120\n"
    "varying vec2 tc;\n"
    "void main() {\n"
    "  tc = vec2((gl_Vertex.x + 1.0) * 0.5, (1.0 - gl_Vertex.y) * 0.5);\n"
    "  gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0);\n"
    "}\n";

// BT.601 YCbCr to RGB; `full` selects the full-range (JPEG) variant.
const char* const kFragmentShader =
    "#version 120\n"
    "uniform sampler2D planeY;\n"
    "uniform sampler2D planeU;\n"
    "uniform sampler2D planeV;\n"
    "uniform float full;\n"
    "varying vec2 tc;\n"
    "void main() {\n"
    "  float y = texture2D(planeY, tc).r;\n"
    "  float u = texture2D(planeU, tc).r - 0.5;\n"
    "  float v = texture2D(planeV, tc).r - 0.5;\n"
    "  if (full < 0.5) { y = 1.164383 * (y - 0.0627451); u *= 1.138393; v *= 1.138393; }\n"
    "  gl_FragColor = vec4(y + 1.402 * v, y - 0.344136 * u - 0.714136 * v, y + 1.772 * u, 1.0);\n"
    "}\n";

// Returns 0 when compilation fails, deleting the shader; SetUpGL treats 0 as failure and builds no
// program.
GLuint CompileShader(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

struct CVideoRenderer::State {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    Rect windowRect{0, 0, 0, 0};  // screen rectangle when the surfaces were made
    Rect target{0, 0, 0, 0};      // window coordinates
    // Picture size the surfaces were built for; SetSize rebuilds when a picture of another size
    // arrives.
    int pictureWidth = 0, pictureHeight = 0;
    // RGB image size: the window width rounded up to a multiple of 4, and the window height.
    int surfaceWidth = 0, surfaceHeight = 0;
    bool setUp = false;
    bool rgbSurface = false;
    // Mode of the last DrawYUV; Init places the target with it.
    int displayMode = 0;
    int type = kNone;
    // A picture was converted into the surface and not yet presented; Refresh clears it.
    bool pending = false;
    bool drawn = false;  // the surface holds a picture
    int builds = 0;
    // Lets DrawYUV skip a second attribute query right after SetSize.
    bool attrFresh = false;  // SetSize read the window for the coming picture
    bool viewable = false;
    SwsContext* scaler = nullptr;
    SwsContext* converter = nullptr;  // RGB surfaces: the second step of a scaled picture

    // GL surfaces
    GLXContext glContext = nullptr;
    // Taken from the visual's configuration: a double-buffered window is presented by a buffer
    // swap, any other by a flush.
    bool doubleBuffered = false;
    GLuint program = 0;
    GLuint textures[3] = {0, 0, 0};
    GLint fullRangeLocation = -1;
    bool fullRange = false;
    // Size the textures were allocated at; 0 after Release forces glTexImage2D at the next upload.
    int textureWidth = 0, textureHeight = 0;
    // On RGB surfaces the same planes hold the scaled YUV picture between the two steps of
    // ScaleRGB.
    uint8_t* planes[4] = {};  // I420 copy for pictures of another layout
    int planePitch[4] = {};

    // RGB surfaces
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    // The image pixels live in a shared segment attached to the server; Release detaches it.
    bool useShm = false;

    bool OpenDisplay();
    // The window's attributes and screen rectangle; false when it is gone.
    bool QueryWindow(XWindowAttributes* attr, Rect* rect);
    bool SetUpGL(const XWindowAttributes& attr);
    bool SetUpRGB(const XWindowAttributes& attr);
    // Every GL sequence runs between MakeCurrent and DoneCurrent, so no context stays current on
    // the calling thread between calls.
    bool MakeCurrent() { return glXMakeCurrent(display, window, glContext); }
    void DoneCurrent() { glXMakeCurrent(display, 0, nullptr); }
    int UploadGL(const AVCodecContext* context, const AVFrame* picture);
    int ScaleRGB(const AVCodecContext* context, const AVFrame* picture);
    void PresentGL();
    void PresentRGB();
    void FillBlack();
    void Invalidate();
    // Frees the scaling contexts and the intermediate planes (made again at the next picture).
    void DropScalers();
    void Release();
};

// Opened once per renderer and kept until the destructor. Registering it with the error trap gives
// the error counts that QueryWindow and the setups compare.
bool CVideoRenderer::State::OpenDisplay() {
    if (display) return true;
    (void)g_threadsReady;
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    XErrorTrap::Watch(display);
    return true;
}

// X errors are trapped, not raised, so a window destroyed between calls shows up only as a higher
// error count; it is compared after both requests. The rectangle is in root coordinates: a 640x480
// window at (100, 50) gives {100, 50, 740, 530}.
bool CVideoRenderer::State::QueryWindow(XWindowAttributes* attr, Rect* rect) {
    if (!display || !window) return false;
    const unsigned long before = XErrorTrap::Errors(display);
    if (!XGetWindowAttributes(display, window, attr)) return false;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, attr->root, 0, 0, &x, &y, &child)) return false;
    if (XErrorTrap::Errors(display) != before) return false;
    *rect = Rect{x, y, x + attr->width, y + attr->height};
    return true;
}

// The context is made from the window's own visual so it can draw into that window. The software
// answer is stored for the display before any decision, so later renderers on the server skip the
// probe. A false return leaves partly made objects for Init's Release.
bool CVideoRenderer::State::SetUpGL(const XWindowAttributes& attr) {
    XVisualInfo templ{};
    templ.visualid = XVisualIDFromVisual(attr.visual);
    int count = 0;
    XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &templ, &count);
    if (!info || count < 1) {
        if (info) XFree(info);
        return false;
    }
    int useGL = 0, dbl = 0;
    // glXGetConfig returns non-zero on error; a visual without GL support cannot take a context.
    if (glXGetConfig(display, info, GLX_USE_GL, &useGL) != 0 || !useGL) {
        XFree(info);
        return false;
    }
    glXGetConfig(display, info, GLX_DOUBLEBUFFER, &dbl);
    const unsigned long before = XErrorTrap::Errors(display);
    glContext = glXCreateContext(display, info, nullptr, True);
    XFree(info);
    // The sync makes the server report any error of the context creation before the count is
    // compared.
    XSync(display, False);
    if (!glContext || XErrorTrap::Errors(display) != before) return false;
    doubleBuffered = dbl != 0;
    if (!MakeCurrent()) return false;
    const bool software = SoftwareRasterizer(reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    {
        std::lock_guard<std::mutex> guard(g_softwareLock);
        g_softwareGL[DisplayString(display)] = software;
    }
    if (software && !g_useSoftwareGL) {
        DoneCurrent();
        return false;
    }
    const GLuint vs = CompileShader(GL_VERTEX_SHADER, kVertexShader);
    const GLuint fs = CompileShader(GL_FRAGMENT_SHADER, kFragmentShader);
    bool ok = vs && fs;
    if (ok) {
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        ok = linked != 0;
    }
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    if (ok) {
        glUseProgram(program);
        // Samplers Y, U and V read texture units 0, 1 and 2, the units UploadGL binds plane i to.
        glUniform1i(glGetUniformLocation(program, "planeY"), 0);
        glUniform1i(glGetUniformLocation(program, "planeU"), 1);
        glUniform1i(glGetUniformLocation(program, "planeV"), 2);
        fullRangeLocation = glGetUniformLocation(program, "full");
        glGenTextures(3, textures);
        for (GLuint t : textures) {
            glBindTexture(GL_TEXTURE_2D, t);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        // The window starts black until the first picture is presented.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        if (doubleBuffered) glXSwapBuffers(display, window);
        glFinish();
    }
    DoneCurrent();
    return ok && XErrorTrap::Errors(display) == before;
}

// Bits per pixel come from the pixmap format of the window's depth. Only two masks are accepted:
// 8-bit channels with red highest in 32 bits, and 5-6-5 in 16 bits; any other visual gets no
// surface.
bool CVideoRenderer::State::SetUpRGB(const XWindowAttributes& attr) {
    const Visual* visual = attr.visual;
    int bitsPerPixel = 0;
    int formats = 0;
    XPixmapFormatValues* list = XListPixmapFormats(display, &formats);
    for (int i = 0; list && i < formats; ++i) {
        if (list[i].depth == attr.depth) bitsPerPixel = list[i].bits_per_pixel;
    }
    if (list) XFree(list);
    if (bitsPerPixel == 32 && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
        visual->blue_mask == 0xFF) {
        type = kRGB32;
    } else if (bitsPerPixel == 16 && visual->red_mask == 0xF800 && visual->green_mask == 0x07E0 &&
               visual->blue_mask == 0x001F) {
        type = kRGB565;
    } else {
        return false;
    }
    // Width rounded up to a multiple of 4: 637 gives 640.
    surfaceWidth = (attr.width + 3) & ~3;
    surfaceHeight = attr.height;
    const unsigned long before = XErrorTrap::Errors(display);
    useShm = false;
    if (XShmQueryExtension(display)) {
        image = XShmCreateImage(display, attr.visual, attr.depth, ZPixmap, nullptr, &shm, surfaceWidth,
                                surfaceHeight);
        if (image) {
            // One segment holds the whole image, bytes_per_line times the height.
            shm.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
            shm.shmaddr = shm.shmid >= 0 ? static_cast<char*>(shmat(shm.shmid, nullptr, 0)) : (char*)-1;
            if (shm.shmaddr != (char*)-1) {
                image->data = shm.shmaddr;
                shm.readOnly = False;
                XShmAttach(display, &shm);
                XSync(display, False);
                useShm = XErrorTrap::Errors(display) == before;
            }
            // Marked for removal at once, so the segment cannot outlive the process even if
            // Release never runs.
            if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
            // Any failure of the shared path frees its half-made image; the plain XImage below
            // takes over.
            if (!useShm) {
                if (shm.shmaddr != (char*)-1) shmdt(shm.shmaddr);
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
            }
        }
    }
    if (!image) {
        image = XCreateImage(display, attr.visual, attr.depth, ZPixmap, 0, nullptr, surfaceWidth,
                             surfaceHeight, bitsPerPixel, 0);
        if (!image) return false;
        // calloc'ed so that XDestroyImage can free it with the image.
        image->data = static_cast<char*>(std::calloc(size_t(image->bytes_per_line), size_t(surfaceHeight)));
        if (!image->data) return false;
    }
    if (image->byte_order != LSBFirst) return false;  // the scaler writes little-endian pixels
    // Black everywhere, so the bars around a smaller target stay black.
    std::memset(image->data, 0, size_t(image->bytes_per_line) * surfaceHeight);
    rgbSurface = true;
    return true;
}

// planePitch is left as it is; the next av_image_alloc overwrites it.
void CVideoRenderer::State::DropScalers() {
    if (scaler) sws_freeContext(scaler);
    scaler = nullptr;
    if (converter) sws_freeContext(converter);
    converter = nullptr;
    if (planes[0]) av_freep(&planes[0]);
}

// GL objects are deleted with their context current; if it cannot be made current, they go with
// the context. The display, window, GC, window rectangle, display mode and build count survive, so
// Init can build again on the same connection.
void CVideoRenderer::State::Release() {
    if (glContext) {
        if (MakeCurrent()) {
            if (program) glDeleteProgram(program);
            if (textures[0]) glDeleteTextures(3, textures);
            glFinish();
        }
        DoneCurrent();
        glXDestroyContext(display, glContext);
        glContext = nullptr;
    }
    program = 0;
    textures[0] = textures[1] = textures[2] = 0;
    textureWidth = textureHeight = 0;
    DropScalers();
    if (image) {
        if (useShm) {
            XShmDetach(display, &shm);
            XSync(display, False);
            shmdt(shm.shmaddr);
            image->data = nullptr;
        }
        XDestroyImage(image);  // frees the calloc'ed pixels of a plain image
        image = nullptr;
    }
    useShm = false;
    setUp = false;
    rgbSurface = false;
    type = kNone;
    pending = false;
    drawn = false;
}

// Used by the destructor so the window does not keep the last picture; the rectangle is filled
// with pixel value 0 and synced at once.
void CVideoRenderer::State::FillBlack() {
    if (!display || !window) return;
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(display, window, &attr)) return;
    if (!gc) gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0);
    XFillRectangle(display, window, gc, 0, 0, unsigned(attr.width), unsigned(attr.height));
    XSync(display, False);
}

// A zero width and height cover the whole window; with exposures on, the server clears it and
// sends it expose events.
void CVideoRenderer::State::Invalidate() {
    if (!display || !window) return;
    XClearArea(display, window, 0, 0, 0, 0, True);
    XFlush(display);
}

// Planar YUV 4:2:0 is uploaded as it is. Any other layout is first converted to an I420 copy, with
// the copy and scaler made at the first picture's size; a size change goes through SetSize's
// rebuild, which drops both. Chroma planes are half size rounded up: a 1279 by 719 picture gives
// 640 by 360.
int CVideoRenderer::State::UploadGL(const AVCodecContext* context, const AVFrame* picture) {
    const int w = picture->width, h = picture->height;
    const uint8_t* src[3] = {picture->data[0], picture->data[1], picture->data[2]};
    int pitch[3] = {picture->linesize[0], picture->linesize[1], picture->linesize[2]};
    const AVPixelFormat format = AVPixelFormat(picture->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
        // Any other layout goes through the scaler into an I420 copy first.
        if (!planes[0] && av_image_alloc(planes, planePitch, w, h, AV_PIX_FMT_YUV420P, 16) < 0) return -4;
        if (!scaler) {
            scaler = sws_getContext(w, h, format, w, h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr);
            if (!scaler) return -4;
        }
        sws_scale(scaler, picture->data, picture->linesize, 0, h, planes, planePitch);
        for (int i = 0; i < 3; ++i) {
            src[i] = planes[i];
            pitch[i] = planePitch[i];
        }
    }
    // Full range comes from the JPEG pixel format or from the context's colour range; the shader
    // reads it through the uniform at present time.
    fullRange = format == AV_PIX_FMT_YUVJ420P || context->color_range == AVCOL_RANGE_JPEG;
    if (!MakeCurrent()) return -9;
    // Rows of any width are packed tightly, and the row length given in pixels equals the pitch in
    // bytes for one-byte luminance texels.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Storage is reallocated only when the picture size changes; otherwise the planes overwrite
    // the existing textures.
    const bool resize = textureWidth != w || textureHeight != h;
    for (int i = 0; i < 3; ++i) {
        const int pw = i ? (w + 1) / 2 : w;
        const int ph = i ? (h + 1) / 2 : h;
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures[i]);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch[i]);
        if (resize) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, pw, ph, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, src[i]);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pw, ph, GL_LUMINANCE, GL_UNSIGNED_BYTE, src[i]);
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    textureWidth = w;
    textureHeight = h;
    DoneCurrent();
    return 0;
}

// The whole window is cleared black first, then the viewport is narrowed to the target. With an
// 800x600 window and target {0, 75, 800, 525}, the viewport starts at y = 600 - 525 = 75 and is
// 450 high.
void CVideoRenderer::State::PresentGL() {
    if (!MakeCurrent()) return;
    const int winW = windowRect.right - windowRect.left;
    const int winH = windowRect.bottom - windowRect.top;
    glViewport(0, 0, winW, winH);
    glClear(GL_COLOR_BUFFER_BIT);
    // GL counts rows from the bottom; the target rectangle from the top.
    glViewport(target.left, winH - target.bottom, target.right - target.left, target.bottom - target.top);
    glUseProgram(program);
    glUniform1f(fullRangeLocation, fullRange ? 1.0f : 0.0f);
    glBegin(GL_TRIANGLE_STRIP);
    glVertex2f(-1, -1);
    glVertex2f(1, -1);
    glVertex2f(-1, 1);
    glVertex2f(1, 1);
    glEnd();
    if (doubleBuffered) {
        glXSwapBuffers(display, window);
    } else {
        glFlush();
    }
    glFinish();
    DoneCurrent();
}

// Writes straight into the image at the target's offset; the rest of the image keeps its black.
// The scalers are made for the current target and picture size, and DrawYUV or a rebuild drops
// them when either changes. An empty target converts nothing and still reports success.
int CVideoRenderer::State::ScaleRGB(const AVCodecContext*, const AVFrame* picture) {
    const int dstW = target.right - target.left;
    const int dstH = target.bottom - target.top;
    if (dstW <= 0 || dstH <= 0) return 0;
    const AVPixelFormat format = AVPixelFormat(picture->format);
    // Planar YUV is scaled as planar YUV first and then converted at the new
    // size without scaling: both steps have SIMD code, the scaled conversion
    // straight to packed RGB has not.
    const bool twoSteps = (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
                          (dstW != picture->width || dstH != picture->height);
    // BGRA written in little-endian memory gives the 0xFF0000 red mask of the 32-bit visual;
    // RGB565LE gives the 0xF800 layout.
    const AVPixelFormat dst = type == kRGB32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGB565LE;
    if (!scaler) {
        scaler = twoSteps ? sws_getContext(picture->width, picture->height, format, dstW, dstH, format,
                                           SWS_FAST_BILINEAR, nullptr, nullptr, nullptr)
                          : sws_getContext(picture->width, picture->height, format, dstW, dstH, dst,
                                           SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler) return -4;
        if (twoSteps) {
            converter = sws_getContext(dstW, dstH, format, dstW, dstH, dst, SWS_FAST_BILINEAR, nullptr,
                                       nullptr, nullptr);
            if (!converter || av_image_alloc(planes, planePitch, dstW, dstH, format, 32) < 0) {
                DropScalers();
                return -4;
            }
        }
    }
    const int bytesPerPixel = type == kRGB32 ? 4 : 2;
    // The first output byte is the target's top-left pixel: with target {0, 75, ...} on a 32-bit
    // image with 3200 bytes per line, the offset is 75 * 3200.
    uint8_t* out[4] = {reinterpret_cast<uint8_t*>(image->data) + size_t(target.top) * image->bytes_per_line +
                           size_t(target.left) * bytesPerPixel,
                       nullptr, nullptr, nullptr};
    int outPitch[4] = {image->bytes_per_line, 0, 0, 0};
    // Two steps, as with 1920x1080 into a 960x540 target: scaled to 960x540 YUV in planes, then
    // converted to RGB at that size.
    if (converter) {
        sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, planePitch);
        sws_scale(converter, planes, planePitch, 0, dstH, out, outPitch);
    } else {
        sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, out, outPitch);
    }
    return 0;
}

// Sends the window-sized area from the image's origin; the image is at least as wide as the
// window. The sync waits until the server has taken the pixels, which matters with SHM because the
// next picture is written into the same memory.
void CVideoRenderer::State::PresentRGB() {
    if (!gc) gc = XCreateGC(display, window, 0, nullptr);
    const unsigned w = unsigned(windowRect.right - windowRect.left);
    const unsigned h = unsigned(windowRect.bottom - windowRect.top);
    if (useShm) {
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, w, h, False);
    } else {
        XPutImage(display, window, gc, image, 0, 0, 0, 0, w, h);
    }
    XSync(display, False);
}

CVideoRenderer::CVideoRenderer() : m(std::make_unique<State>()) {}

// Surfaces go first, then the window is filled black, then the GC. The connection is removed from
// the error trap before it closes. Exceptions are caught because a destructor must not throw.
CVideoRenderer::~CVideoRenderer() {
    try {
        m->Release();
        m->FillBlack();
        if (m->display) {
            if (m->gc) XFreeGC(m->display, m->gc);
            XSync(m->display, False);
            XErrorTrap::Forget(m->display);
            XCloseDisplay(m->display);
        }
    } catch (...) {
        ENGINE_DEBUG("CVideoRenderer::~CVideoRenderer() exception");
    }
}

// The window id as a handle; 0 before Attach or Init.
HWND CVideoRenderer::BoundWindow() const {
    return HWND(m->window);
}
int CVideoRenderer::Type() const {
    return m->type;
}
bool CVideoRenderer::IsSetUp() const {
    return m->setUp;
}
int CVideoRenderer::BuildCount() const {
    return m->builds;
}

// Affects only surfaces built afterwards, since Init reads it while building.
void CVideoRenderer::UseSoftwareGL(bool use) {
    g_useSoftwareGL = use;
}

void CVideoRenderer::SetMarkerDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_markerLock);
    g_markerDir = dir;
}

// Without a folder set, the folder of the module that holds this function as ModulePathOf reports
// it: a/b/libengine.so gives a/b/rgb.dat, and a path without a slash gives ./rgb.dat.
std::string CVideoRenderer::MarkerPath() {
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(g_markerLock);
        dir = g_markerDir;
    }
    if (dir.empty()) {
        const std::string module =
            RbUtility::ModulePathOf(reinterpret_cast<const void*>(&CVideoRenderer::MarkerPath));
        const auto slash = module.rfind('/');
        dir = slash == std::string::npos ? std::string(".") : module.substr(0, slash);
    }
    if (dir.back() != '/') dir += '/';
    return dir + "rgb.dat";
}

// Mode 1, 800x600 window, 640x480 picture: {80, 60, 720, 540}. Mode 2, same window, 1920x1080
// picture: the height fitting the full width is 800 * 1080 / 1920 = 450, giving {0, 75, 800, 525}.
// A 704x1152 picture counts as 704x576.
CVideoRenderer::Rect CVideoRenderer::TargetRect(int windowWidth, int windowHeight, int pictureWidth,
                                                int pictureHeight, int mode) {
    const Rect whole{0, 0, windowWidth, windowHeight};
    if (mode != 1 && mode != 2) return whole;
    if (pictureWidth <= 0 || pictureHeight <= 0) return whole;
    const int h = pictureHeight > pictureWidth ? pictureHeight / 2 : pictureHeight;
    if (h <= 0) return whole;
    if (mode == 1 && windowWidth >= pictureWidth && windowHeight >= pictureHeight) {
        const int left = (windowWidth - pictureWidth) / 2;
        const int top = (windowHeight - h) / 2;
        return Rect{left, top, left + pictureWidth, top + h};
    }
    // The largest rectangle of ratio pictureWidth : h that fits.
    if (int64_t(windowWidth) * h > int64_t(windowHeight) * pictureWidth) {
        const int w = int(int64_t(windowHeight) * pictureWidth / h);
        const int left = (windowWidth - w) / 2;
        return Rect{left, 0, left + w, windowHeight};
    }
    const int fitH = int(int64_t(windowWidth) * h / pictureWidth);
    const int top = (windowHeight - fitH) / 2;
    return Rect{0, top, windowWidth, top + fitH};
}

// The window is stored even when the check fails. Nothing is built and setUp stays false, so the
// first SetSize builds the surfaces.
bool CVideoRenderer::Attach(HWND hWnd) {
    m->window = Window(hWnd);
    XWindowAttributes attr{};
    Rect rect{};
    return m->OpenDisplay() && m->QueryWindow(&attr, &rect);
}

// Zero size stores the window without releasing. Otherwise the order is: release, check the
// window, then GL unless a non-directory marker file exists, then RGB when GL was skipped or
// failed.
int CVideoRenderer::Init(HWND hWnd, int width, int height) {
    if (width == 0 || height == 0) {
        m->window = Window(hWnd);
        return 0;
    }
    m->Release();
    m->window = Window(hWnd);
    if (!m->OpenDisplay()) return -1;
    XWindowAttributes attr{};
    Rect rect{};
    if (!m->QueryWindow(&attr, &rect) || attr.width <= 0 || attr.height <= 0) return -1;
    struct stat marker {};
    const bool forceRgb = ::stat(MarkerPath().c_str(), &marker) == 0 && !S_ISDIR(marker.st_mode);
    bool ok = false;
    if (!forceRgb) {
        // The probe lock is taken only while the server's GL is unknown, so the first renderers
        // there make contexts one at a time; once the answer is stored, the lock is skipped. It is
        // held through SetUpGL until the end of this block.
        std::unique_lock<std::mutex> probe(g_probeLock, std::defer_lock);
        if (SoftwareGL(m->display) < 0) probe.lock();
        if (g_useSoftwareGL || SoftwareGL(m->display) != 1) {
            ok = m->SetUpGL(attr);
            if (ok) {
                m->type = kI420;
            } else {
                m->Release();
            }
        }
    }
    if (!ok) ok = m->SetUpRGB(attr);
    if (!ok) {
        m->Release();
        return -1;
    }
    // These are set only on success; a failed build leaves setUp false, so the next SetSize tries
    // again.
    m->pictureWidth = width;
    m->pictureHeight = height;
    m->windowRect = rect;
    // Uses the mode of the last DrawYUV; DrawYUV recomputes it when the mode changes.
    m->target = TargetRect(attr.width, attr.height, width, height, m->displayMode);
    m->setUp = true;
    ++m->builds;
    m->viewable = attr.map_state == IsViewable;
    m->attrFresh = true;
    EngineTrace().OutInfo(__FILE__, __LINE__, "CVideoRenderer::Init(%dx%d) surface type %d, window %dx%d",
                          width, height, m->type, attr.width, attr.height);
    return 0;
}

// A vanished window marks the renderer not viewable and rebuilds nothing, so DrawYUV draws nothing
// until it comes back. A zero size passed here releases the surfaces, and Init then only stores
// the window.
void CVideoRenderer::SetSize(int width, int height) {
    XWindowAttributes attr{};
    Rect rect{};
    if (!m->OpenDisplay() || !m->QueryWindow(&attr, &rect)) {
        m->viewable = false;
        m->attrFresh = true;
        return;
    }
    m->viewable = attr.map_state == IsViewable;
    m->attrFresh = true;
    if (rect == m->windowRect && m->setUp && width == m->pictureWidth && height == m->pictureHeight) return;
    m->Release();
    Init(HWND(m->window), width, height);
    // After a rebuild, the window is cleared and gets expose events, so what was drawn at the old
    // size goes.
    m->Invalidate();
}

// Skips the attribute query when SetSize has just made it. A mode change moves the target. On GL
// surfaces that matters only when presenting; on RGB surfaces the scalers were made for the old
// target, so they are dropped and the image blanked to remove the old picture's pixels.
int CVideoRenderer::DrawYUV(const AVCodecContext* context, const AVFrame* picture, int mode) {
    if (!m->window || !m->setUp || !picture) return -1;
    if (!m->attrFresh) {
        XWindowAttributes attr{};
        Rect rect{};
        m->viewable = m->QueryWindow(&attr, &rect) && attr.map_state == IsViewable;
    }
    m->attrFresh = false;
    if (!m->viewable) return -1;
    if (m->type == kI420 ? !m->glContext : !m->image) return -9;
    if (mode != m->displayMode) {
        m->displayMode = mode;
        m->target =
            TargetRect(m->windowRect.right - m->windowRect.left, m->windowRect.bottom - m->windowRect.top,
                       m->pictureWidth, m->pictureHeight, mode);
        if (m->scaler && m->rgbSurface) {
            m->DropScalers();
            std::memset(m->image->data, 0, size_t(m->image->bytes_per_line) * m->image->height);
        }
    }
    int result = -4;
    try {
        result = m->type == kI420 ? m->UploadGL(context, picture) : m->ScaleRGB(context, picture);
    } catch (...) {
        ENGINE_DEBUG("CVideoRenderer::DrawYUV EXCEPTION_EXECUTE_HANDLER");
        result = 0;
    }
    if (result != 0) return result;
    m->pending = true;
    m->drawn = true;
    return 0;
}

// pending is cleared before presenting, so a picture is presented at most once, even when
// presenting throws.
void CVideoRenderer::Refresh() {
    if (!m->pending) return;
    m->pending = false;
    if (!m->setUp) return;
    try {
        if (m->type == kI420) {
            m->PresentGL();
        } else {
            m->PresentRGB();
        }
    } catch (...) {
        ENGINE_DEBUG("CVideoRenderer::Refresh() exception");
    }
}

// drawn is set by each successful DrawYUV and cleared by Release, so after a rebuild nothing is
// drawn again until the next picture.
void CVideoRenderer::Redraw() {
    if (!m->drawn) return;
    m->pending = true;
    Refresh();
}
