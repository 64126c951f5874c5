// A small X client for the demo and end-to-end checks: saves a screenshot of
// the screen, counts the video panes that show moving pictures, and plays a
// user's mouse and keyboard input. It only talks to the X server in $DISPLAY.
//
//   demo_screen shot FILE.png        the whole screen as PNG
//   demo_screen moving [SECONDS]     prints how many pane windows changed over SECONDS (default 1)
//   demo_screen panes                prints "X Y WIDTH HEIGHT" of every pane window of the grid, on the
//   screen demo_screen click X Y [BUTTON]   presses and releases a mouse button at screen position X, Y
//   demo_screen key KEYSYM...        presses and releases each key (names as in XStringToKeysym)
//
// Pane windows are the mapped native windows of at least 64x48 pixels without
// mapped children: the client draws video into such a window per pane (an
// empty pane is such a window itself) and nothing else it shows is one.
// Qt first: Xlib's macros (Status, None, ...) break Qt's headers.
#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct tagPane {
    Window window;
    int width, height;
};

void LeafWindows(Display* display, Window window, std::vector<tagPane>& out) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    std::vector<Window> kids(children, children + count);
    if (children) XFree(children);
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(display, window, &attr) || attr.map_state != IsViewable) return;
    // Unmapped children do not count: a pane without a picture hides its video window.
    kids.erase(std::remove_if(kids.begin(), kids.end(),
                              [&](Window kid) {
                                  XWindowAttributes a{};
                                  return !XGetWindowAttributes(display, kid, &a) || a.map_state != IsViewable;
                              }),
               kids.end());
    if (kids.empty()) {
        if (attr.width >= 64 && attr.height >= 48 && window != DefaultRootWindow(display))
            out.push_back({window, attr.width, attr.height});
        return;
    }
    for (Window kid : kids) LeafWindows(display, kid, out);
}

// The window's pixels as 32-bit RGB, or empty when it cannot be read.
std::vector<uint32_t> Grab(Display* display, Window window, int width, int height) {
    XImage* image = XGetImage(display, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) return {};
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixels;
}

int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

int Shot(Display* display, const char* path) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attr{};
    XGetWindowAttributes(display, root, &attr);
    const std::vector<uint32_t> pixels = Grab(display, root, attr.width, attr.height);
    if (pixels.empty()) return 1;
    QImage image(attr.width, attr.height, QImage::Format_RGB32);
    for (int y = 0; y < attr.height; ++y)
        std::memcpy(image.scanLine(y), pixels.data() + size_t(y) * size_t(attr.width),
                    size_t(attr.width) * 4);
    if (!image.save(QString::fromLocal8Bit(path), "PNG")) {
        std::fprintf(stderr, "demo_screen: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int Moving(Display* display, double seconds) {
    std::vector<tagPane> panes;
    LeafWindows(display, DefaultRootWindow(display), panes);
    std::vector<std::vector<uint32_t>> first;
    for (const tagPane& p : panes) first.push_back(Grab(display, p.window, p.width, p.height));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int moving = 0;
    for (size_t i = 0; i < panes.size(); ++i) {
        const std::vector<uint32_t> second = Grab(display, panes[i].window, panes[i].width, panes[i].height);
        if (first[i].empty() || second.size() != first[i].size()) continue;
        size_t changed = 0, colours = 0;
        for (size_t k = 0; k < second.size(); ++k) {
            changed += second[k] != first[i][k];
            colours += k > 0 && second[k] != second[k - 1];
        }
        // A picture, not a flat logo background, and one that changed.
        if (changed * 1000 > second.size() && colours * 100 > second.size()) ++moving;
    }
    std::printf("%d\n", moving);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: demo_screen shot FILE | moving [SECONDS] | panes | click X Y [BUTTON] | key KEYSYM...\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "demo_screen: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(IgnoreErrors);  // windows may go away while we look at them
    const std::string command = argv[1];
    int rc = 2;
    if (command == "shot" && argc == 3) {
        rc = Shot(display, argv[2]);
    } else if (command == "moving" && argc <= 3) {
        rc = Moving(display, argc == 3 ? std::atof(argv[2]) : 1.0);
    } else if (command == "panes" && argc == 2) {
        std::vector<tagPane> panes;
        LeafWindows(display, DefaultRootWindow(display), panes);
        // The grid's panes share one size (within a pixel or two); a side panel may also be a leaf.
        auto alike = [](const tagPane& a, const tagPane& b) {
            return std::abs(a.width - b.width) <= 2 && std::abs(a.height - b.height) <= 2;
        };
        size_t best = 0, bestCount = 0;
        for (size_t i = 0; i < panes.size(); ++i) {
            const size_t n = size_t(std::count_if(panes.begin(), panes.end(),
                                                  [&](const tagPane& p) { return alike(p, panes[i]); }));
            if (n > bestCount) best = i, bestCount = n;
        }
        for (const tagPane& p : panes) {
            if (!alike(p, panes[best])) continue;
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(display, p.window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
            std::printf("%d %d %d %d\n", x, y, p.width, p.height);
        }
        rc = 0;
    } else if (command == "click" && (argc == 4 || argc == 5)) {
        const unsigned button = argc == 5 ? unsigned(std::atoi(argv[4])) : 1;
        XTestFakeMotionEvent(display, -1, std::atoi(argv[2]), std::atoi(argv[3]), CurrentTime);
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, 30);
        rc = 0;
    } else if (command == "key" && argc >= 3) {
        rc = 0;
        for (int i = 2; i < argc; ++i) {
            const KeySym sym = XStringToKeysym(argv[i]);
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
            if (!code) {
                std::fprintf(stderr, "demo_screen: unknown key %s\n", argv[i]);
                rc = 2;
                break;
            }
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, 30);
            XSync(display, False);
        }
    }
    XSync(display, False);
    XCloseDisplay(display);
    if (rc == 2) std::fprintf(stderr, "demo_screen: bad arguments\n");
    return rc;
}
