// An event object on a mutex and a condition variable: manual reset (stays set
// until Reset) or auto reset (one successful wait consumes the signal), with a
// wait on one event or on the first of several, as threads of the system wait
// for their run and exit events together.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "../Noncopyable.h"
#include "../RbPlatform.h"

namespace RbUtility::Thread {

class TEvent : private noncopyable {
public:
    static constexpr int kTimeout = -1;

    explicit TEvent(bool manualReset, bool initialState = false)
        : m_bManual(manualReset), m_bSignaled(initialState) {}

    void Set() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bSignaled = true;
        m_cond.notify_all();
        for (Waiter* waiter : m_watchers) waiter->Poke();
    }

    void Reset() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bSignaled = false;
    }

    bool IsSet() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_bSignaled;
    }

    // Waits up to ms milliseconds (INFINITE: no limit); true when signalled.
    bool Wait(uint32_t ms) {
        std::unique_lock<std::mutex> guard(m_lock);
        auto ready = [this] { return m_bSignaled; };
        if (ms == INFINITE) {
            m_cond.wait(guard, ready);
        } else if (!m_cond.wait_for(guard, std::chrono::milliseconds(ms), ready)) {
            return false;
        }
        if (!m_bManual) m_bSignaled = false;
        return true;
    }

    // Waits for the first of the events; returns the index of the signalled one
    // (the lowest when several are), or kTimeout.
    static int WaitAny(std::initializer_list<TEvent*> events, uint32_t ms) {
        Waiter waiter;
        for (TEvent* event : events) event->Watch(&waiter);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int result = kTimeout;
        for (;;) {
            int index = 0;
            for (TEvent* event : events) {
                if (event->TryConsume()) {
                    result = index;
                    break;
                }
                ++index;
            }
            if (result != kTimeout) break;
            if (!waiter.WaitPoke(ms == INFINITE, deadline)) break;
        }
        for (TEvent* event : events) event->Unwatch(&waiter);
        return result;
    }

private:
    struct Waiter {
        std::mutex lock;
        std::condition_variable cond;
        bool poked = false;

        void Poke() {
            std::lock_guard<std::mutex> guard(lock);
            poked = true;
            cond.notify_all();
        }
        // False when the deadline passed without a poke.
        bool WaitPoke(bool noLimit, std::chrono::steady_clock::time_point deadline) {
            std::unique_lock<std::mutex> guard(lock);
            auto ready = [this] { return poked; };
            if (noLimit) {
                cond.wait(guard, ready);
            } else if (!cond.wait_until(guard, deadline, ready)) {
                return false;
            }
            poked = false;
            return true;
        }
    };

    bool TryConsume() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_bSignaled) return false;
        if (!m_bManual) m_bSignaled = false;
        return true;
    }
    void Watch(Waiter* waiter) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watchers.push_back(waiter);
    }
    void Unwatch(Waiter* waiter) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watchers.erase(std::remove(m_watchers.begin(), m_watchers.end(), waiter), m_watchers.end());
    }

    const bool m_bManual;
    bool m_bSignaled;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<Waiter*> m_watchers;
};

}  // namespace RbUtility::Thread
