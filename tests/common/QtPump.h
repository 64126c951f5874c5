// For window tests: runs the interface's events until a condition holds.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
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

// Dialogs and message boxes are modal and run their own event loop, so a test
// answers them from a timer of that loop: `handle` is offered the active modal
// window every 10 ms until it takes one (returns true) or 10 s pass.
inline void WhenModal(std::function<bool(QWidget*)> handle) {
    auto* timer = new QTimer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QObject::connect(timer, &QTimer::timeout, [timer, handle, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        if ((modal && handle(modal)) || std::chrono::steady_clock::now() > deadline) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

// Runs `fill` on the next modal dialog, message boxes included.
inline void AnswerNextModal(std::function<void(QDialog*)> fill) {
    WhenModal([fill](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog) return false;
        fill(dialog);
        return true;
    });
}

// Runs `fill` on the next modal dialog that is not a message box.
inline void AnswerNextDialog(std::function<void(QDialog*)> fill) {
    WhenModal([fill](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (!dialog || qobject_cast<QMessageBox*>(w)) return false;
        fill(dialog);
        return true;
    });
}

// Answers the next message box with `button` and keeps its text.
inline void AnswerNextBox(QMessageBox::StandardButton button, QString* text = nullptr) {
    WhenModal([button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return false;
        if (text) *text = box->text();
        if (QAbstractButton* b = box->button(button)) {
            b->click();
        } else {
            box->done(0);
        }
        return true;
    });
}

}  // namespace testutil
