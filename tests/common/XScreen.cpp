// Screen grabs and private X servers for window tests.
#include "common/XScreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace xscreen {

namespace {

// Installed around a grab so that an X error, such as the window going away between requests,
// makes the failing call return failure instead of reaching Xlib's default handler, which ends the
// process.
int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// Output goes to log (created 0600) or is dropped.
pid_t Spawn(const std::vector<std::string>& args, int keepFd, const std::string& log = "/dev/null") {
    // In the child, stdin reads /dev/null and stdout and stderr go to the log, or to /dev/null
    // when the log cannot be opened; exit code 127 marks an exec that failed. The parent gets the
    // child's pid, or -1 when fork fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) out = null;
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Clears close-on-exec on this one descriptor, so the program inherits the pipe's write
        // end while the other O_CLOEXEC descriptors close at exec.
        if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Asks politely first, polling every 20 ms for up to 100 tries (about 2 s), then kills and reaps.
// Setting pid to -1 makes a second call return at once.
void End(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

// Turns the window's origin into root coordinates, clips the rectangle to the root's size, and
// grabs the root. For example, a window at root x -10 with rx 0 and rw 100 gives left 0 and right
// 90; with step 4 that is (90+3)/4 = 23 samples per row.
Shot GrabOver(unsigned long window, int rx, int ry, int rw, int rh, int step) {
    Shot shot;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return shot;
    auto* old = XSetErrorHandler(IgnoreErrors);
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window child = 0;
    if (XGetWindowAttributes(display, Window(window), &a) && a.map_state == IsViewable &&
        XTranslateCoordinates(display, Window(window), a.root, 0, 0, &x, &y, &child)) {
        XWindowAttributes root{};
        XGetWindowAttributes(display, a.root, &root);
        // A width or height of 0 or less takes the rest of the window from rx or ry.
        if (rw <= 0) rw = a.width - rx;
        if (rh <= 0) rh = a.height - ry;
        // Only the part on the screen.
        const int left = std::max(x + rx, 0), top = std::max(y + ry, 0);
        const int right = std::min(x + rx + rw, root.width), bottom = std::min(y + ry + rh, root.height);
        if (right > left && bottom > top) {
            if (XImage* image = XGetImage(display, a.root, left, top, unsigned(right - left),
                                          unsigned(bottom - top), AllPlanes, ZPixmap)) {
                // Ceiling division, so the size matches the sample loops below, which start at 0
                // and advance by step.
                shot.width = (right - left + step - 1) / step;
                shot.height = (bottom - top + step - 1) / step;
                for (int r = 0; r < bottom - top; r += step) {
                    for (int c = 0; c < right - left; c += step) {
                        // Keeps only the low 24 bits of each pixel value.
                        shot.pixels.push_back(uint32_t(XGetPixel(image, c, r)) & 0xFFFFFF);
                    }
                }
                XDestroyImage(image);
            }
        }
    }
    // Syncing before restoring the old handler makes errors from the requests above arrive while
    // IgnoreErrors is still installed.
    XSync(display, False);
    XSetErrorHandler(old);
    XCloseDisplay(display);
    return shot;
}

bool PressKey(unsigned long keysym) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const KeyCode code = XKeysymToKeycode(display, KeySym(keysym));
    bool ok = code != 0;
    if (ok) {
        // Succeeds only when both the press and the release were sent. XSync makes the server
        // receive them before the display closes.
        ok = XTestFakeKeyEvent(display, code, True, 0) && XTestFakeKeyEvent(display, code, False, 0);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return ok;
}

bool ClickAt(unsigned long window, int x, int y, int button, int clicks) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int rootX = 0, rootY = 0;
    Window child = 0;
    bool ok = XTranslateCoordinates(display, Window(window), DefaultRootWindow(display), x, y, &rootX, &rootY,
                                    &child) != 0;
    if (ok) {
        // Screen -1 moves the pointer on its current screen; the clicks then land at the window
        // point translated to root coordinates.
        ok = XTestFakeMotionEvent(display, -1, rootX, rootY, 0) != 0;
        for (int i = 0; ok && i < clicks; ++i) {
            ok = XTestFakeButtonEvent(display, unsigned(button), True, 0) &&
                 XTestFakeButtonEvent(display, unsigned(button), False, 0);
        }
        XSync(display, False);
    }
    XCloseDisplay(display);
    return ok;
}

namespace {
// Compares the three 8-bit channels separately. For example, 0x102030 and 0x10202A differ by 6 in
// the low channel, which is within a tolerance of 8.
bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
    }
    return true;
}
}  // namespace

bool Uniform(const Shot& shot, int tolerance) {
    if (shot.Empty()) return false;
    for (uint32_t p : shot.pixels) {
        if (!Near(p, shot.pixels[0], tolerance)) return false;
    }
    return true;
}

double Changed(const Shot& a, const Shot& b, int tolerance) {
    // An empty first shot, or shots of different sizes, count as fully changed.
    if (a.Empty() || a.pixels.size() != b.pixels.size()) return 1.0;
    size_t changed = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) changed += Near(a.pixels[i], b.pixels[i], tolerance) ? 0 : 1;
    return double(changed) / double(a.pixels.size());
}

double Brightness(const Shot& shot) {
    if (shot.Empty()) return 0;
    double sum = 0;
    // Takes the plain mean of the three channels, with no weighting.
    for (uint32_t p : shot.pixels) sum += (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3.0;
    return sum / double(shot.pixels.size());
}

CPrivateServer::CPrivateServer(const tagServerOptions& options) {
    const std::string& windowManager = options.windowManager;
    // Remembers the caller's DISPLAY so the destructor can restore it.
    if (const char* d = std::getenv("DISPLAY")) m_oldDisplay = d;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe";
        return;
    }
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                               std::to_string(options.depth);
    // With -displayfd, Xvfb picks a free display number and writes it, ending with a newline, to
    // the inherited descriptor.
    m_xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                    "-noreset", "+extension", "GLX"},
                   fds[1], options.log);
    ::close(fds[1]);
    std::string number;
    // This deadline also bounds the window manager's wait, which may run until 10 s past it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            number.append(buf, size_t(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        m_error = "Xvfb did not start";
        return;
    }
    // For example, "99\n" becomes DISPLAY ":99".
    number.erase(number.find('\n'));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    if (!windowManager.empty()) {
        m_wm = Spawn({windowManager}, -1);
        // The manager is up once it has claimed the screen's manager selection.
        Display* display = XOpenDisplay(nullptr);
        bool up = false;
        while (display && !up && std::chrono::steady_clock::now() < end + std::chrono::seconds(10)) {
            // A window manager claims the WM_S0 selection for screen 0; a nonzero owner means it
            // is managing.
            up = XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != 0;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (display) XCloseDisplay(display);
        if (!up) {
            m_error = windowManager + " did not take the screen";
            return;
        }
    }
    m_ok = true;
}

// Ends the window manager before its X server, then puts DISPLAY back as it was, unsetting it when
// it was unset before.
CPrivateServer::~CPrivateServer() {
    End(m_wm);
    End(m_xvfb);
    if (m_oldDisplay.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", m_oldDisplay.c_str(), 1);
    }
}

}  // namespace xscreen
