// Keeps the desktop's screen saver from starting while the client runs, so
// live video stays on screen: an inhibition through the freedesktop
// ScreenSaver service on the session bus. Without a session bus or without the
// service nothing happens.
#pragma once

#include <cstdint>

class CScreenSaverInhibit {
public:
    CScreenSaverInhibit() = default;
    ~CScreenSaverInhibit() { Release(); }
    CScreenSaverInhibit(const CScreenSaverInhibit&) = delete;
    CScreenSaverInhibit& operator=(const CScreenSaverInhibit&) = delete;

    // True when the service took the inhibition (a second call keeps the first).
    bool Inhibit();
    // Lifts the inhibition taken by Inhibit, if any.
    void Release();
    bool Active() const { return m_active; }

private:
    bool m_active = false;
    uint32_t m_cookie = 0;
};
