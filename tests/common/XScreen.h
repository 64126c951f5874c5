// What the X server shows a user: grabs of the root window over a window's
// area (menus, other windows and stale pixels included, unlike a grab of the
// window itself), and a private X server, optionally with a window manager,
// for tests that must not share the suite's server. No Xlib types here, so
// the header goes beside Qt's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xscreen {

// Samples of the screen, every `step` pixels, as 0xRRGGBB.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    bool Empty() const { return pixels.empty(); }
};

// The screen over a rectangle of the given window (x, y, width, height in the
// window's coordinates; a width or height of 0 takes the whole window). Empty
// when the window is gone or not viewable.
Shot GrabOver(unsigned long window, int x = 0, int y = 0, int width = 0, int height = 0, int step = 4);

// Presses and releases a key (an X keysym, e.g. 0xFFC8 for F11, 0xFF1B for
// Escape) through the XTest extension: it goes where the user's keys go.
bool PressKey(unsigned long keysym);
// Moves the pointer to (x, y) of the window and clicks `button` (1 left, 3
// right) `clicks` times through XTest: the events go where a user's would.
bool ClickAt(unsigned long window, int x, int y, int button = 1, int clicks = 1);

// True when every sample lies within `tolerance` (per colour channel) of the first.
bool Uniform(const Shot& shot, int tolerance = 8);

// Fraction of samples that differ by more than `tolerance` in a channel (1 when the sizes differ).
double Changed(const Shot& a, const Shot& b, int tolerance = 24);

// Mean brightness 0..255.
double Brightness(const Shot& shot);

// What a private server looks like.
struct tagServerOptions {
    std::string windowManager;  // empty for none, else the program to start (e.g. "openbox")
    int width = 1600;
    int height = 900;
    int depth = 24;
    std::string log = "/dev/null";  // where the server's own messages go
};

// A private Xvfb with GLX (and a window manager when asked), ended by pid when
// destroyed; the server picks a free display number itself (-displayfd), so
// tests and benchmarks running at once never share one. DISPLAY is pointed at
// it while it lives. Every test and benchmark that needs a screen of its own
// starts it through here.
class CPrivateServer {
public:
    explicit CPrivateServer(const tagServerOptions& options = tagServerOptions());
    explicit CPrivateServer(const std::string& windowManager) : CPrivateServer(WithManager(windowManager)) {}
    ~CPrivateServer();
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }

private:
    static tagServerOptions WithManager(const std::string& windowManager) {
        tagServerOptions options;
        options.windowManager = windowManager;
        return options;
    }
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    bool m_ok = false;
    std::string m_error;
    std::string m_oldDisplay;
};

}  // namespace xscreen
