// Pacing of pictures: speed factors, frame-rate intervals, time-stamp
// distances, the 300 ms cap of fast play and the 100 ms longest wait, all
// on a counter the test moves by hand.
#include <gtest/gtest.h>

#include "FrameClock.h"
#include "Pubinc/BasePlaySDK.h"

namespace {

struct ManualCounter {
    int64_t ms = 5000;
    static int64_t Read(void* self) { return static_cast<ManualCounter*>(self)->ms; }
};

class FrameClockTest : public ::testing::Test {
protected:
    void SetUp() override { clock.SetCounter(&ManualCounter::Read, &counter, 1000); }
    ManualCounter counter;
    CFrameClock clock;
};

TEST_F(FrameClockTest, NothingShownYetMeansNoWait) {
    clock.SetFrameRate(25);
    EXPECT_EQ(clock.FrameWait(100, 0, 1.0f), 0u);
}

TEST_F(FrameClockTest, LiveFactorFollowsQueueDepth) {
    const struct {
        int queued;
        float factor;
    } cases[] = {{0, 1.25f}, {4, 1.25f}, {5, 1.0f},  {9, 1.0f},
                 {10, 0.8f}, {19, 0.8f}, {20, 0.5f}, {25, 0.5f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(CFrameClock::LiveSpeedFactor(c.queued), c.factor) << c.queued;
}

TEST_F(FrameClockTest, FileFactorFollowsPlayState) {
    const struct {
        uint32_t state;
        float factor;
    } cases[] = {{FourCC::FA_1, 0.55f}, {FourCC::FA_2, 0.35f},     {FourCC::FA_3, 0.125f},
                 {FourCC::SL_1, 2.0f},  {FourCC::SL_2, 4.0f},      {FourCC::SO_3, 8.0f},
                 {FourCC::PLAY, 1.0f},  {MakeFourCC("ABCD"), 1.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(CFrameClock::FileSpeedFactor(c.state), c.factor);
}

// Time stamps 80 ms apart, nothing elapsed: the wait is the remaining time
// scaled by the factor, and fast play never waits more than 300 ms.
TEST_F(FrameClockTest, WaitByTimeStampsScaledAndCapped) {
    const struct {
        uint32_t distanceMs;
        float factor;
        uint32_t wait;
    } cases[] = {
        {80, CFrameClock::LiveSpeedFactor(25), 40},  // 25 queued: due in 80 ms, shown after 40
        {80, 1.0f, 80},
        {80, 1.25f, 100},
        {4000, CFrameClock::FileSpeedFactor(FourCC::FA_3), 300},  // 500 capped
        {40, CFrameClock::FileSpeedFactor(FourCC::SL_2), 160},
        {1000, 2.0f, 2000},  // slow play has no cap
    };
    for (const auto& c : cases) {
        clock.SetFrameRate(0);
        clock.MarkShown(100, 500);
        EXPECT_EQ(clock.FrameWait(100 + (500 + c.distanceMs) / 1000, (500 + c.distanceMs) % 1000, c.factor),
                  c.wait)
            << c.distanceMs << " x " << c.factor;
    }
}

TEST_F(FrameClockTest, ElapsedTimeIsDeducted) {
    clock.SetFrameRate(0);
    clock.MarkShown(100, 0);
    counter.ms += 30;
    EXPECT_EQ(clock.FrameWait(100, 80, 1.0f), 50u);
    counter.ms += 100;
    EXPECT_EQ(clock.FrameWait(100, 80, 1.0f), 0u);
}

// 30 frames per second: intervals of 33 and 34 ms that add up to one second.
TEST_F(FrameClockTest, FrameRateIntervalsAddUpToOneSecond) {
    clock.SetFrameRate(30);
    clock.MarkShown(1, 0);
    uint32_t total = 0;
    for (int i = 0; i < 30; ++i) {
        const uint32_t wait = clock.FrameWait(1, 0, 1.0f);
        EXPECT_TRUE(wait == 33 || wait == 34) << wait;
        total += wait;
    }
    EXPECT_EQ(total, 1000u);
}

// At the common rates the intervals of every second add up to 1000 ms, each within
// 1 ms of 1000 / rate, second after second.
TEST_F(FrameClockTest, IntervalsOfEachSecondAddUpToOneThousandAtCommonRates) {
    for (const int rate : {15, 24, 25, 30, 60}) {
        SCOPED_TRACE(rate);
        clock.SetFrameRate(rate);
        clock.MarkShown(1, 0);
        const uint32_t floor = uint32_t(1000 / rate), ceil = uint32_t((1000 + rate - 1) / rate);
        for (int second = 0; second < 3; ++second) {
            uint32_t total = 0;
            for (int i = 0; i < rate; ++i) {
                const uint32_t wait = clock.FrameWait(1, 0, 1.0f);
                EXPECT_TRUE(wait == floor || wait == ceil) << wait;
                total += wait;
            }
            EXPECT_EQ(total, 1000u) << "second " << second;
        }
    }
}

// A nanosecond counter far into a long run: "now" still moves in single milliseconds,
// so pacing is as smooth after months as at the start.
TEST(FrameClockLongRun, NowStaysExactAfterMonthsOfPlay) {
    struct Nanos {
        int64_t ns = 123456789;
        static int64_t Read(void* self) { return static_cast<Nanos*>(self)->ns; }
    } counter;
    CFrameClock clock;
    clock.SetCounter(&Nanos::Read, &counter, 1000000000);
    const int64_t hour = 3600LL * 1000000000LL;
    for (const int64_t hours : {24LL, 96LL, 24LL * 90}) {
        SCOPED_TRACE(hours);
        counter.ns = 123456789 + hours * hour;
        const uint32_t at = clock.Now();
        EXPECT_EQ(at, uint32_t(uint64_t(hours * 3600 * 1000)));
        for (const int64_t stepMs : {1, 16, 33, 40}) {
            counter.ns += stepMs * 1000000;
            EXPECT_EQ(uint32_t(clock.Now() - at), uint32_t(stepMs)) << "a step of " << stepMs << " ms";
            counter.ns -= stepMs * 1000000;
        }
        // A picture 40 ms out waits 40 ms, not a rounded multiple of the counter's precision.
        clock.SetFrameRate(25);
        clock.MarkShown(1, 0);
        counter.ns += 1000000;
        EXPECT_EQ(clock.FrameWait(1, 40, 1.0f), 39u);
    }
}

TEST_F(FrameClockTest, RestartForgetsTheLastPicture) {
    clock.SetFrameRate(25);
    clock.MarkShown(100, 0);
    clock.Restart();
    EXPECT_EQ(clock.FrameWait(100, 40, 1.0f), 0u);
}

}  // namespace
