// X errors on the engine's own display connections (a window that vanished
// under a play thread, a failed MIT-SHM attach) are counted per connection
// instead of ending the process, which is Xlib's default; errors on other
// connections go on to the handler that was installed before ours.
//
// Each playback library (this one and the video output library, videoout/) keeps its own copy of this
// small class: they are separate shared objects built with hidden symbols,
// so each has its own handler chain link and table, and neither library
// depends on the other for it. Keep the two copies alike.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <mutex>

class XErrorTrap {
public:
    static void Watch(Display* display) {
        std::lock_guard<std::mutex> guard(Lock());
        Install();
        Displays()[display] = 0;
    }
    static void Forget(Display* display) {
        std::lock_guard<std::mutex> guard(Lock());
        Displays().erase(display);
    }
    // Errors seen on the connection since Watch.
    static unsigned long Errors(Display* display) {
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Displays().find(display);
        return it == Displays().end() ? 0 : it->second;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<Display*, unsigned long>& Displays() {
        static std::map<Display*, unsigned long> displays;
        return displays;
    }
    static XErrorHandler& Previous() {
        static XErrorHandler previous = nullptr;
        return previous;
    }
    static void Install() {
        static bool installed = false;
        if (!installed) {
            Previous() = XSetErrorHandler(&Handler);
            installed = true;
        }
    }
    static int Handler(Display* display, XErrorEvent* event) {
        {
            std::lock_guard<std::mutex> guard(Lock());
            auto it = Displays().find(display);
            if (it != Displays().end()) {
                ++it->second;
                return 0;
            }
        }
        return Previous() ? Previous()(display, event) : 0;
    }
};
