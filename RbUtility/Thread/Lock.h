// The lock interface and the system's mutex, TCSLock: re-entrant for the owner
// thread, like the critical section it stands for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "../Noncopyable.h"

namespace RbUtility::Thread {

class TLock : private noncopyable {
public:
    virtual ~TLock() = default;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsLocked() = 0;
};

class TCSLock : public TLock {
public:
    TCSLock() : m_pSection(std::make_unique<std::mutex>()) {}

    void Lock() override {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_acquire) == self) {
            ++m_iDepth;
            return;
        }
        m_pSection->lock();
        m_owner.store(self, std::memory_order_release);
        m_iDepth = 1;
    }
    void Unlock() override {
        if (!HeldByMe()) return;
        if (--m_iDepth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_release);
            m_pSection->unlock();
        }
    }
    // True while some thread holds the lock (a snapshot: it may change at once).
    bool IsLocked() override { return m_owner.load(std::memory_order_acquire) != std::thread::id(); }

    bool HeldByMe() const { return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

    // Releases every level the calling thread holds and returns how many there
    // were (0 when it holds none); RestoreAll takes the lock again to that depth.
    int UnlockAll() {
        if (!HeldByMe()) return 0;
        const int depth = m_iDepth;
        m_iDepth = 0;
        m_owner.store(std::thread::id(), std::memory_order_release);
        m_pSection->unlock();
        return depth;
    }
    void RestoreAll(int depth) {
        if (depth <= 0) return;
        Lock();
        m_iDepth = depth;
    }

private:
    std::unique_ptr<std::mutex> m_pSection;
    std::atomic<std::thread::id> m_owner{};
    int m_iDepth = 0;  // touched only by the owner
};

class ScopedLocker : private noncopyable {
public:
    explicit ScopedLocker(TLock* lock) : m_pLock(lock) {
        if (m_pLock) m_pLock->Lock();
    }
    explicit ScopedLocker(TLock& lock) : ScopedLocker(&lock) {}
    ~ScopedLocker() {
        if (m_pLock) m_pLock->Unlock();
    }

private:
    TLock* m_pLock;
};

}  // namespace RbUtility::Thread
