// The camera's admission of strangers on an injected clock: a quiet source
// gets in even while floods from many addresses keep the rate for all
// spent; a source knocking at full speed gets no more than its own rate and
// never the quiet source's way in; sessions without an address share one
// bucket; the table of sources stays bounded.
#include <gtest/gtest.h>

#include "iotc/wire/Admission.h"

namespace {

using iotc::CAdmissionRate;
using Clock = CAdmissionRate::Clock;
using std::chrono::milliseconds;

CAdmissionRate::tagRates Rates() {
    CAdmissionRate::tagRates r;
    r.sourceBurst = 4;
    r.sourcePerSecond = 2;
    r.globalBurst = 8;
    r.globalPerSecond = 4;
    r.maxSources = 64;
    return r;
}

uint32_t Address(int n) {
    return uint32_t(n) + 1;
}

// Knocks from source at every step of stepMs for ms; how many were taken.
int Knock(CAdmissionRate& rate, uint32_t source, Clock::time_point& now, int ms, int stepMs) {
    int taken = 0;
    for (int t = 0; t < ms; t += stepMs, now += milliseconds(stepMs))
        taken += rate.Admit(source, now) ? 1 : 0;
    return taken;
}

TEST(AdmissionRate, AFloodingSourceGetsItsRateAndNoMore) {
    CAdmissionRate rate(Rates());
    Clock::time_point now{};
    now += std::chrono::hours(1);
    // Its burst at once, then two a second over ten seconds (one ms per knock).
    const int taken = Knock(rate, Address(1), now, 10000, 1);
    EXPECT_GE(taken, 4 + 2 * 10 - 1);
    EXPECT_LE(taken, 4 + 2 * 10 + 1);
}

TEST(AdmissionRate, AQuietSourceGetsInWhileSixteenAddressesFlood) {
    CAdmissionRate rate(Rates());
    Clock::time_point now{};
    now += std::chrono::hours(1);
    rate.Admit(Address(200), now);  // a client that came once before
    // 16 addresses knocking every millisecond, in turn, for five seconds.
    int late = 0;  // taken after the first second, when their first bursts are spent
    for (int t = 0; t < 5000; ++t, now += milliseconds(1))
        for (int a = 0; a < 16; ++a) late += rate.Admit(Address(a), now) && t >= 1000 ? 1 : 0;
    // Together they get the rate for all (4 a second), not their own rates (16 x 2).
    EXPECT_LE(late, 4 * 4 + 2);
    EXPECT_GE(late, 4 * 4 - 2);
    EXPECT_TRUE(rate.Admit(Address(100), now)) << "a new source's first connection";
    EXPECT_TRUE(rate.Admit(Address(200), now)) << "a source that rested since";
}

TEST(AdmissionRate, SessionsWithoutAnAddressShareOneBucket) {
    CAdmissionRate rate(Rates());
    Clock::time_point now{};
    now += std::chrono::hours(1);
    int taken = 0;
    for (int i = 0; i < 20; ++i) taken += rate.Admit(0, now) ? 1 : 0;
    EXPECT_EQ(4, taken);
    EXPECT_TRUE(rate.Admit(Address(7), now)) << "an address of its own is not held up by them";
}

TEST(AdmissionRate, TheTableOfSourcesStaysBounded) {
    CAdmissionRate rate(Rates());
    Clock::time_point now{};
    now += std::chrono::hours(1);
    for (int a = 0; a < 1000; ++a) rate.Admit(Address(a), now);
    EXPECT_LE(rate.Sources(), 64u);
    // Once they rested, the remembered sources are forgotten for new ones.
    now += std::chrono::seconds(10);
    EXPECT_TRUE(rate.Admit(Address(5000), now));
    EXPECT_LE(rate.Sources(), 64u);
}

}  // namespace
