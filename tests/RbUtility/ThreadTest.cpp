// Locks, conditions and worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "RbUtility/Thread/Cond.h"
#include "RbUtility/Thread/RWLock.h"
#include "RbUtility/Thread/WinThread.h"
#include "common/Loopback.h"

using namespace RbUtility;
using namespace RbUtility::Thread;
using namespace std::chrono_literals;

namespace {

using testutil::WaitFor;

// Assertion texts collected by RecordAssert while it is the installed handler; the test that reads
// it clears it first.
std::vector<std::string> g_asserts;
// Records the assertion text and answers Ignore, so the code that asserted carries on past the
// assertion.
Debug::AssertAnswer RecordAssert(const std::string&, const std::string& text) {
    g_asserts.push_back(text);
    return Debug::AssertAnswer::Ignore;
}

}  // namespace

// Nested Lock calls on one thread need as many Unlock calls before another thread gets in: two
// locks here, so the first Unlock alone must not let the other thread in.
TEST(CSLock, IsReentrantAndExcludesOtherThreads) {
    TCSLock lock;
    EXPECT_FALSE(lock.IsLocked());
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.IsLocked());
    std::atomic<bool> otherGotIt{false};
    std::thread other([&] {
        ScopedLocker guard(lock);
        otherGotIt = true;
    });
    // The sleeps give the other thread time to try the lock; they only show it had not got in
    // within 20 ms.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(otherGotIt);
    lock.Unlock();
    std::this_thread::sleep_for(20ms);
    // After one of the two Unlock calls the lock is still held once, so the other thread must
    // still be waiting.
    EXPECT_FALSE(otherGotIt) << "still held once";
    lock.Unlock();
    other.join();
    EXPECT_TRUE(otherGotIt);
    EXPECT_FALSE(lock.IsLocked());
}

// The waiter holds the lock at two levels when it waits; Wait has to drop both and take both back
// on waking.
TEST(Condition, WaitReleasesEveryLevelOfTheLockAndRetakesThem) {
    TCSLock lock;
    TCondition cond;
    bool ready = false;
    std::thread waiter([&] {
        ScopedLocker outer(lock);
        ScopedLocker inner(lock);
        while (!ready) cond.Wait(lock);
        // On return from Wait this thread owns the lock again.
        EXPECT_TRUE(lock.HeldByMe());
    });
    // Waiters reaching one shows the waiter is inside Wait and has released the lock, so the main
    // thread can take it.
    ASSERT_TRUE(WaitFor([&] { return cond.Waiters() == 1; }));
    {
        ScopedLocker guard(lock);  // would deadlock if the waiter kept a level
        // ready is set under the lock, and the waiter's loop checks it again after every wakeup,
        // so a wakeup without the notify does not end the wait.
        ready = true;
        cond.NotifyAll();
    }
    waiter.join();
    // Both levels went back when the waiter's guards were destroyed, so nothing is left held.
    EXPECT_FALSE(lock.IsLocked());
}

TEST(RWLock, ReadersShareWritersExclude) {
    TRWLock lock;
    lock.ReadLock();
    // The second reader runs on its own thread; Taken reports whether its guard acquired the lock.
    auto second = std::async(std::launch::async, [&] {
        ScopedReadLocker r(lock);
        return r.Taken();
    });
    EXPECT_TRUE(second.get()) << "a second reader is not blocked by the first";

    std::atomic<bool> wrote{false};
    // The writer has to wait until every reader has released.
    std::thread writer([&] {
        ScopedWriteLocker w(lock);
        wrote = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(wrote) << "the writer waits for the reader";
    lock.ReadUnlock();
    writer.join();
    EXPECT_TRUE(wrote);
    // The count is back to zero once the reader and the writer have both released.
    EXPECT_EQ(lock.ReaderCount(), 0);
}

// A thread holding the write lock can take it again, and its read guard takes nothing, so leaving
// the inner guards must keep the outer write lock.
TEST(RWLock, WriterReentersAndItsReadGuardTakesNothing) {
    TRWLock lock;
    std::future<bool> reader;
    {
        ScopedWriteLocker outer(lock);
        // A reader on another thread, started while the write lock is held, has to wait until the
        // outer guard is destroyed.
        reader = std::async(std::launch::async, [&] {
            ScopedReadLocker r(lock);
            return r.Taken();
        });
        {
            ScopedWriteLocker inner(lock);
            ScopedReadLocker read(lock);
            // Taken is false because this thread already owns the lock as writer.
            EXPECT_FALSE(read.Taken());
        }
        EXPECT_TRUE(lock.WriterIsMe()) << "the inner guards released nothing";
        // While a writer holds the lock ReaderCount reads -1.
        EXPECT_EQ(lock.ReaderCount(), -1);
        // A timeout after 30 ms shows the other reader is still blocked.
        EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout) << "another thread still waits";
    }
    // Destroying the outer write guard lets the waiting reader in.
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(lock.ReaderCount(), 0);
    EXPECT_FALSE(lock.WriterIsMe());
}

// ReadLock called directly by the writer raises exactly one assertion; with the handler answering
// Ignore the call returns, and no reader is added.
TEST(RWLock, ReadLockByTheWriterRaisesTheAssertion) {
    g_asserts.clear();
    // The previous handler is put back before the ASSERT, so a failed check returning early cannot
    // leave RecordAssert installed for later tests.
    auto previous = Debug::SetAssertHandler(&RecordAssert);
    TRWLock lock;
    lock.WriteLock();
    lock.ReadLock();
    // Only the write lock is released; ReaderCount ending at 0 shows the refused ReadLock added no
    // reader.
    lock.WriteUnlock();
    Debug::SetAssertHandler(previous);
    ASSERT_EQ(g_asserts.size(), 1u);
    // The recorded text must contain the assertion's expression: a quoted message negated with !.
    EXPECT_NE(g_asserts[0].find("!\"同一线程同时使用读写锁，请更改代码逻辑或采用其它锁\""),
              std::string::npos);
    EXPECT_EQ(lock.ReaderCount(), 0);
}

// Each of eight threads runs 2000 iterations and writes when (i + t) % 4 == 0, which is 500 of
// them, so shared must end at 8 * 500 = 4000 if writers exclude one another.
TEST(RWLock, ManyThreadsKeepTheCountConsistent) {
    TRWLock lock;
    int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 4 == 0) {
                    ScopedWriteLocker w(lock);
                    ++shared;
                } else {
                    ScopedReadLocker r(lock);
                    // The volatile read keeps the access to shared from being dropped, so readers
                    // really touch it while writers run.
                    volatile int seen = shared;
                    (void)seen;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(shared, 8 * 500);
    EXPECT_EQ(lock.ReaderCount(), 0);
}

namespace {
// State shared between a test and CountingFunc running on the worker thread.
struct Counter {
    std::atomic<int> calls{0};
    // Value every call returns; the paced test sets it to 5 and reaches ten calls after only two
    // signals.
    uint32_t result = 0;
    // While true, each call spins inside the function and keeps the worker busy.
    std::atomic<bool> block{false};
    // exchange clears it, so exactly one call throws.
    std::atomic<bool> throwOnce{false};
    // Call number that sets the exit flag; -1 matches no call because the count starts at 1.
    int exitAfter = -1;
};
// Thread function in the form the thread classes take: user data, an event and an exit flag it may
// set to end the worker's loop.
uint32_t CountingFunc(void* user, TEvent*, int32_t* exitFlag) {
    auto* c = static_cast<Counter*>(user);
    // Counted before blocking or throwing, so a call that then blocks or throws is still seen by
    // the tests.
    int n = ++c->calls;
    while (c->block) std::this_thread::sleep_for(1ms);
    if (c->throwOnce.exchange(false)) throw std::runtime_error("boom");
    if (n == c->exitAfter) *exitFlag = 1;
    return c->result;
}
// Number of OnTerminate calls and the thread that made the last one.
std::atomic<int> g_terminates{0};
std::thread::id g_terminateThread;
void OnTerminate(void*) {
    ++g_terminates;
    g_terminateThread = std::this_thread::get_id();
}
}  // namespace

TEST(SyncThread, WithInfiniteWaitRunsOnlyWhenSignalled) {
    Counter counter;
    TSyncThread<> thread;
    thread.SetThreadFunc(&CountingFunc, "Test::Signalled");
    thread.SetUserData(&counter);
    EXPECT_TRUE(thread.IsStopped());
    // Signal returns false while the thread is not running.
    EXPECT_FALSE(thread.Signal()) << "not running";
    thread.Start();
    EXPECT_FALSE(thread.IsStopped());
    // While running, ThreadId differs from 0xFFFF, the value it reads after Stop.
    EXPECT_NE(thread.ThreadId(), 0xFFFF);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(thread.Signal());
        ASSERT_TRUE(WaitFor([&] { return counter.calls == i; }));
    }
    // With no returned wait, no call happens without a signal, so the count stays at three.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls, 3);
    EXPECT_EQ(thread.Stop(true), 0);
    EXPECT_EQ(thread.ThreadId(), 0xFFFF);
    // Stop on a stopped thread returns 0 again and calls nothing.
    EXPECT_EQ(thread.Stop(true), 0) << "a second stop touches nothing";
    EXPECT_EQ(counter.calls, 3) << "stop ends the loop without another call";
}

TEST(SyncThread, ReturnedWaitPacesTheCallsAndExitFlagEndsTheLoop) {
    Counter counter;
    counter.result = 5;
    counter.exitAfter = 10;
    TSyncThread<> thread;
    thread.SetThreadFunc(&CountingFunc, "Test::Paced");
    thread.SetUserData(&counter);
    thread.Signal();
    thread.Start();
    thread.Signal();
    // The returned 5 lets calls follow without further signals until the tenth call sets the exit
    // flag.
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 10; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter.calls, 10) << "the exit flag ended the loop";
    EXPECT_EQ(thread.Stop(true), 0);
}

// An exception from the thread function is caught and logged, and the next signal runs the
// function again.
TEST(SyncThread, ExceptionIsLoggedAndTheLoopGoesOn) {
    Counter counter;
    counter.throwOnce = true;
    TSyncThread<> thread;
    thread.SetThreadFunc(&CountingFunc, "Test::Throws");
    thread.SetUserData(&counter);
    thread.Start();
    thread.Signal();
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 1; }));
    thread.Signal();
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 2; })) << "the loop survived the exception";
    thread.Stop(true);
    // The error log's name and directory come from the thread's Trace object, and the log is read
    // from the application directory.
    EXPECT_EQ(thread.Trace().ErrLogName(), "SyncThread_Err.log");
    EXPECT_EQ(thread.Trace().OwnDir(), GetAppDir());
    std::ifstream log(GetAppDir() + "SyncThread_Err.log", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // The entry names the function given to SetThreadFunc and the thread's module path.
    EXPECT_NE(text.find("[Err-Info]: Test::Throws() Exception![" + thread.ModulePath() + "]"),
              std::string::npos);
}

TEST(SyncThread, StartOnARunningThreadRestartsIt) {
    Counter counter;
    TSyncThread<> thread;
    thread.SetThreadFunc(&CountingFunc, "Test::Restart");
    thread.SetUserData(&counter);
    thread.Start();
    // Start on a running thread leaves it running and still taking signals.
    thread.Start();
    EXPECT_FALSE(thread.IsStopped());
    thread.Signal();
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 1; }));
}

// With an interval of 2 the function runs repeatedly without any signal; with INFINITE it is never
// called, and Stop still ends the thread in both cases.
TEST(TmThread, CallsOnItsPeriodAndInfinitePeriodWaitsForExitOnly) {
    Counter counter;
    TTmThread thread;
    thread.SetThreadFunc(&CountingFunc, "Test::Timer");
    thread.SetUserData(&counter);
    thread.SetInterval(2);
    thread.Start();
    ASSERT_TRUE(WaitFor([&] { return counter.calls >= 5; }));
    // Switching to INFINITE before Stop checks that Stop ends a thread waiting with no timeout.
    thread.SetInterval(INFINITE);
    EXPECT_EQ(thread.Stop(true), 0);

    Counter idle;
    TTmThread never;
    never.SetThreadFunc(&CountingFunc, "Test::Never");
    never.SetUserData(&idle);
    never.SetInterval(INFINITE);
    never.Start();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(never.Stop(true), 0);
    EXPECT_EQ(idle.calls, 0);
}

TEST(TmThread, StopThatTimesOutDetachesRunsTerminateHereAndReturnsMinusOne) {
    // The detached worker still reads the counter after the thread object is destroyed, so the
    // shared_ptr keeps it alive until the test ends.
    auto counter = std::make_shared<Counter>();
    counter->block = true;
    g_terminates = 0;
    {
        TTmThread thread;
        thread.SetThreadFunc(&CountingFunc, "Test::Stuck");
        thread.SetUserData(counter.get());
        thread.SetTerminateFunc(&OnTerminate, nullptr);
        thread.SetInterval(5);
        // block keeps the function from returning, so Stop cannot end the worker within the period
        // plus this grace.
        thread.SetStopGrace(100);
        thread.Start();
        ASSERT_TRUE(WaitFor([&] { return counter->calls == 1; }));
        const auto start = std::chrono::steady_clock::now();
        // Stop returns -1 when the worker does not end in time, detaches it and runs the terminate
        // function on the calling thread.
        EXPECT_EQ(thread.Stop(true), -1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "waited the period plus the grace";
        EXPECT_EQ(g_terminates, 1);
        EXPECT_EQ(g_terminateThread, std::this_thread::get_id());
        EXPECT_TRUE(thread.IsStopped());
    }
    // The object is gone; the detached thread must still end cleanly once released.
    counter->block = false;
    std::this_thread::sleep_for(50ms);
    // Once released, the detached worker finishes its single call; terminate does not run again
    // and no further call starts.
    EXPECT_EQ(g_terminates, 1) << "terminate runs once";
    EXPECT_EQ(counter->calls, 1);
}
