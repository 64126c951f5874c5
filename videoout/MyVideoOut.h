// The video-out object of one display channel: which window a decode object
// draws into, and the display information handed along. It owns nothing and
// takes no lock: the window handle is set by the client's interface thread and
// read whole by the decode threads.
#pragma once

#include <atomic>
#include <cstring>

#include "BasePlaySDK.h"

class CMyVideoOut : public CVideoOut {
public:
    CMyVideoOut() { std::memset(&m_info, 0, sizeof(m_info)); }
    void SetHwnd(HWND hWnd) override { m_hWnd.store(hWnd, std::memory_order_release); }
    HWND GetHwnd() override { return m_hWnd.load(std::memory_order_acquire); }
    void SetDisplayInfo(const DisplayInfo* pInfo) override {
        if (pInfo) std::memcpy(&m_info, pInfo, sizeof(m_info));
    }
    const DisplayInfo* GetDisplayInfo() override { return &m_info; }

private:
    std::atomic<HWND> m_hWnd{0};
    DisplayInfo m_info;
};
