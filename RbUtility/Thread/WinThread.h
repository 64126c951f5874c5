// Worker threads: TSyncThread runs its function whenever its run event is
// signalled or its wait runs out; TTmThread runs it on a period. The function
// returns the wait before its next call (0 or INFINITE: the default wait, or the
// period). Each thread has its own trace log beside the program.
//
// Stop with a bounded wait gives the thread 10 s (a timer thread: its period plus
// 10 s) to end. POSIX has no safe way to kill a thread, so one that does not end
// in time is detached instead: Stop returns -1, and the thread's run state (its
// events, its trace, the period) is shared with it and lives until it ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../OutTrace.h"
#include "Event.h"
#include "RWLock.h"

namespace RbUtility::Thread {

// (user data, exit event, exit flag) -> wait in ms before the next call.
using ThreadFunc = uint32_t (*)(void* userData, TEvent* exitEvent, int32_t* exitFlag);
using TerminateFunc = void (*)(void* userData);

class TWinThread : private noncopyable {
protected:
    // State shared by the owner and its running thread.
    struct Shared {
        Debug::TOutTrace trace;
        std::string funcName;
        std::string modulePath;
        TRWLock periodLock;
        uint32_t period = 1;
    };
    // One run, from Start to the end of the thread.
    struct Run {
        TEvent exitEvent{true, false};
        std::unique_ptr<TEvent> runEvent;  // event-driven threads only
        TEvent done{true, false};
        std::atomic<bool> terminateClaimed{false};  // the terminate call is made once, by Stop or the thread
        ThreadFunc func = nullptr;
        void* userData = nullptr;
        TerminateFunc terminate = nullptr;
        void* terminateData = nullptr;
        std::shared_ptr<Shared> shared;
        bool periodic = false;  // timer thread: the default wait is the period
        uint32_t defaultWait = INFINITE;
    };

public:
    TWinThread() : m_pShared(std::make_shared<Shared>()) {
        m_pShared->modulePath = ModulePathOf(__builtin_return_address(0));
    }
    virtual ~TWinThread() = default;

    virtual int Stop(bool boundedWait = true) {
        if (m_bStopped.exchange(true)) return 0;
        std::shared_ptr<Run> run;
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            run = std::move(m_pRun);
        }
        if (!run) return 0;
        run->exitEvent.Set();
        int result = 0;
        const bool ended = run->done.Wait(boundedWait ? StopTimeout() : INFINITE);
        if (ended) {
            if (m_thread.joinable()) m_thread.join();
        } else {
            m_thread.detach();
            DebugOutAt(__FILE__, __LINE__, "杀掉线程[0x%x], 线程函数[%s]", m_usThreadId,
                       m_pShared->funcName.c_str());
            if (run->terminate && !run->terminateClaimed.exchange(true)) run->terminate(run->terminateData);
            result = -1;
        }
        m_usThreadId = 0xFFFF;
        return result;
    }

    virtual void Start() {
        if (CurrentRun()) Stop(true);
        auto run = std::make_shared<Run>();
        if (HasRunEvent()) run->runEvent = std::make_unique<TEvent>(false, false);
        run->func = m_pfnThread;
        run->userData = m_pUserData;
        run->terminate = m_pfnTerminate;
        run->terminateData = m_pTerminateData;
        run->shared = m_pShared;
        run->periodic = !HasRunEvent();
        run->defaultWait = DefaultWait();
        try {
            std::atomic<uint32_t> tid{0};
            TEvent started(true, false);
            m_thread = std::thread([run, &tid, &started] {
                tid = GetCurrentThreadId();
                started.Set();
                Procedure(run);
            });
            started.Wait(INFINITE);
            m_usThreadId = static_cast<uint16_t>(tid.load() & 0xFFFF);
        } catch (const std::exception&) {
            ReportStartFailure();
            return;
        }
        {
            std::lock_guard<std::mutex> guard(m_runLock);
            m_pRun = std::move(run);
        }
        m_bStopped = false;
    }

    void SetThreadFunc(ThreadFunc func, const char* name) {
        m_pfnThread = func;
        m_pShared->funcName = name ? name : "";
    }
    void SetUserData(void* userData) { m_pUserData = userData; }
    void SetTerminateFunc(TerminateFunc func, void* userData) {
        m_pfnTerminate = func;
        m_pTerminateData = userData;
    }

    bool IsStopped() const { return m_bStopped; }
    uint16_t ThreadId() const { return m_usThreadId; }
    const std::string& FunctionName() const { return m_pShared->funcName; }
    const std::string& ModulePath() const { return m_pShared->modulePath; }
    Debug::TOutTrace& Trace() { return m_pShared->trace; }

    // The 10 s that a bounded Stop adds to a thread's own time; tests shorten it.
    void SetStopGrace(uint32_t ms) { m_uiStopGrace = ms; }

protected:
    virtual bool HasRunEvent() const = 0;
    virtual uint32_t StopTimeout() const = 0;
    virtual void ReportStartFailure() = 0;
    virtual uint32_t DefaultWait() const { return INFINITE; }

    // The wait before the next call, given the last value the function returned.
    static uint32_t NextWait(const Run& run, uint32_t last) {
        if (last != 0 && last != INFINITE) return last;
        if (!run.periodic) return run.defaultWait;
        ScopedReadLocker guard(run.shared->periodLock);
        return run.shared->period;
    }

    // Runs on the worker thread; touches only the run state, never the owner,
    // which may be gone after a Stop that gave up waiting.
    static void Procedure(std::shared_ptr<Run> run) {
        Shared& shared = *run->shared;
        int32_t exitFlag = 0;
        uint32_t wait = 0;
        for (;;) {
            wait = NextWait(*run, wait);
            int fired;
            if (run->runEvent) {
                fired = TEvent::WaitAny({run->runEvent.get(), &run->exitEvent}, wait);
                if (fired == 1) break;
            } else {
                if (run->exitEvent.Wait(wait)) break;
            }
            if (!run->func) continue;
            try {
                wait = run->func(run->userData, &run->exitEvent, &exitFlag);
            } catch (...) {
                shared.trace.OutErr(__FILE__, __LINE__, "%s() Exception![%s]", shared.funcName.c_str(),
                                    shared.modulePath.c_str());
            }
            if (exitFlag) break;
        }
        // A thread that Stop gave up on had its terminate call made there.
        if (run->terminate && !run->terminateClaimed.exchange(true)) {
            try {
                run->terminate(run->terminateData);
            } catch (...) {
                shared.trace.OutErr(__FILE__, __LINE__, "m_pfnTerminate() Exception![%s]",
                                    shared.modulePath.c_str());
            }
        }
        DebugOutAt(__FILE__, __LINE__, "线程退出[%s]", shared.funcName.c_str());
        run->done.Set();
    }

    std::shared_ptr<Run> CurrentRun() {
        std::lock_guard<std::mutex> guard(m_runLock);
        return m_pRun;
    }

    std::shared_ptr<Shared> m_pShared;
    uint32_t m_uiStopGrace = 10000;

private:
    std::thread m_thread;
    std::mutex m_runLock;  // guards m_pRun against Signal from other threads
    std::shared_ptr<Run> m_pRun;
    uint16_t m_usThreadId = 0xFFFF;
    std::atomic<bool> m_bStopped{true};
    ThreadFunc m_pfnThread = nullptr;
    void* m_pUserData = nullptr;
    TerminateFunc m_pfnTerminate = nullptr;
    void* m_pTerminateData = nullptr;
};

// Event-driven thread; N is the wait used when the function returns 0 or INFINITE.
template <uint32_t N = INFINITE>
class TSyncThread : public TWinThread {
public:
    TSyncThread() { m_pShared->trace.SetLogFile("SyncThread_Wk.log", "SyncThread_Err.log", false, true); }
    ~TSyncThread() override { Stop(true); }

    // Wakes the thread for one more call; false when it is not running.
    bool Signal() {
        std::shared_ptr<Run> run = CurrentRun();
        if (!run || !run->runEvent) return false;
        run->runEvent->Set();
        return true;
    }

protected:
    bool HasRunEvent() const override { return true; }
    uint32_t StopTimeout() const override { return m_uiStopGrace; }
    void ReportStartFailure() override {
        m_pShared->trace.OutErrCode(__FILE__, __LINE__, GetLastError(), "_beginthreadex() Error!");
    }
    uint32_t DefaultWait() const override { return N; }
};

// Timer thread: the function is called every period (or after the wait it returns).
class TTmThread : public TWinThread {
public:
    TTmThread() { m_pShared->trace.SetLogFile("TmThread_Wk.log", "TmThread_Err.log", false, true); }
    ~TTmThread() override { Stop(true); }

    void SetInterval(uint32_t ms) {
        ScopedWriteLocker guard(m_pShared->periodLock);
        m_pShared->period = ms;
    }
    uint32_t GetInterval() const {
        ScopedReadLocker guard(m_pShared->periodLock);
        return m_pShared->period;
    }

protected:
    bool HasRunEvent() const override { return false; }
    uint32_t StopTimeout() const override {
        const uint32_t period = GetInterval();
        return period == INFINITE ? 1000 : period + m_uiStopGrace;
    }
    void ReportStartFailure() override {
        m_pShared->trace.OutErrCode(__FILE__, __LINE__, GetLastError(), "_beginthreadex() Error![%s]",
                                    m_pShared->modulePath.c_str());
    }
};

}  // namespace RbUtility::Thread
