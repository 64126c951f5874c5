// For window tests: runs the interface's events until a condition holds.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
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

// Dialogs and message boxes are modal: the test fills the next one in once it is up.
inline void AnswerNextDialog(std::function<void(QDialog*)> fill) {
    QTimer::singleShot(0, [fill] {
        QDialog* dialog = nullptr;
        Pump([&] { return (dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) != nullptr; },
             std::chrono::milliseconds(5000));
        if (dialog) fill(dialog);
    });
}

}  // namespace testutil
