// TRWLock: many readers or one writer. The writer thread may take the write lock
// again (nesting counted) and may enter a ScopedReadLocker, which then takes
// nothing. A reader that asks for the write lock waits for itself forever: the
// lock is not upgradable.
#pragma once

#include "../RbAssert.h"
#include "../RbPlatform.h"
#include "Cond.h"
#include "Lock.h"

namespace RbUtility::Thread {

class TRWLock : public TCSLock {
public:
    void ReadLock() {
        ScopedLocker guard(this);
        if (WriterIsMe()) {
            RbAssert(!"同一线程同时使用读写锁，请更改代码逻辑或采用其它锁");
            return;  // Ignore: the writer already excludes everybody else
        }
        while (m_iRWCount < 0) m_cond.Wait(*this);
        RbAssert(m_iHolderCount == 0);
        ++m_iRWCount;
    }

    void ReadUnlock() {
        ScopedLocker guard(this);
        --m_iRWCount;
        m_cond.Notify();
    }

    void WriteLock() {
        ScopedLocker guard(this);
        if (WriterIsMe()) {
            RbAssert(m_iRWCount == -1);
            ++m_iHolderCount;
            return;
        }
        while (m_iRWCount != 0) m_cond.Wait(*this);
        m_iRWCount = -1;
        ++m_iHolderCount;
        m_uiWriterThread = GetCurrentThreadId();
    }

    void WriteUnlock() {
        ScopedLocker guard(this);
        if (m_iHolderCount-- == 1) {
            RbAssert(m_iRWCount == -1);
            m_iRWCount = 0;
            m_cond.NotifyAll();
        }
    }

    // The calling thread holds the write lock.
    bool WriterIsMe() {
        ScopedLocker guard(this);
        return m_uiWriterThread == GetCurrentThreadId() && m_iHolderCount > 0;
    }

    int ReaderCount() {
        ScopedLocker guard(this);
        return m_iRWCount;
    }

private:
    TCondition m_cond;
    int32_t m_iRWCount = 0;
    uint32_t m_uiWriterThread = 0;
    int32_t m_iHolderCount = 0;
};

class ScopedReadLocker : private noncopyable {
public:
    explicit ScopedReadLocker(TRWLock* lock) : m_pLock(lock), m_bTaken(lock && !lock->WriterIsMe()) {
        if (m_bTaken) m_pLock->ReadLock();
    }
    explicit ScopedReadLocker(TRWLock& lock) : ScopedReadLocker(&lock) {}
    ~ScopedReadLocker() {
        if (m_bTaken) m_pLock->ReadUnlock();
    }
    bool Taken() const { return m_bTaken; }

private:
    TRWLock* m_pLock;
    bool m_bTaken;
};

class ScopedWriteLocker : private noncopyable {
public:
    explicit ScopedWriteLocker(TRWLock* lock) : m_pLock(lock) {
        if (m_pLock) m_pLock->WriteLock();
    }
    explicit ScopedWriteLocker(TRWLock& lock) : ScopedWriteLocker(&lock) {}
    ~ScopedWriteLocker() {
        if (m_pLock) m_pLock->WriteUnlock();
    }

private:
    TRWLock* m_pLock;
};

}  // namespace RbUtility::Thread
