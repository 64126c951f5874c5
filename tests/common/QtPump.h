// For window tests: runs the interface's events until a condition holds.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// False when the condition still does not hold after the limit.
inline bool Pump(const std::function<bool()>& cond,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testutil
