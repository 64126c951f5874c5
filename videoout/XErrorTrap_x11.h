// X errors on this library's own display connections are recorded instead of
// ending the process (Xlib's default); errors on other connections go on to
// the handler that was installed before ours.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <set>

class XErrorTrap {
public:
    static void Watch(Display* display) {
        std::lock_guard<std::mutex> guard(Lock());
        Install();
        Displays().insert(display);
    }
    static void Forget(Display* display) {
        std::lock_guard<std::mutex> guard(Lock());
        Displays().erase(display);
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::set<Display*>& Displays() {
        static std::set<Display*> displays;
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
            if (Displays().count(display)) return 0;
        }
        return Previous() ? Previous()(display, event) : 0;
    }
};
