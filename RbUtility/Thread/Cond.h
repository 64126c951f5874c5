// TCondition: an auto-reset event with a count of its waiters. Wait releases the
// caller's lock while it waits; NotifyAll signals once per counted waiter, and
// signals that arrive before a waiter wakes merge into one, so waiters re-test
// their condition after every wake-up.
#pragma once

#include <atomic>

#include "../RbAssert.h"
#include "Event.h"
#include "Lock.h"

namespace RbUtility::Thread {

class TCondition : private noncopyable {
public:
    TCondition() : m_hNotifyEvnt(false, false) {}

    // The caller holds lock (possibly more than once). The waiter is counted
    // before the lock is released, so a NotifyAll made by the next holder of the
    // lock always sees it.
    void Wait(TCSLock& lock) {
        m_iWaiters.fetch_add(1);
        const int depth = lock.UnlockAll();
        m_hNotifyEvnt.Wait(INFINITE);
        m_iWaiters.fetch_sub(1);
        lock.RestoreAll(depth);
    }

    void Notify() { m_hNotifyEvnt.Set(); }

    void NotifyAll() {
        for (int i = m_iWaiters.load(); i > 0; --i) m_hNotifyEvnt.Set();
    }

    int Waiters() const { return m_iWaiters.load(); }

private:
    TEvent m_hNotifyEvnt;
    std::atomic<int> m_iWaiters{0};
};

}  // namespace RbUtility::Thread
