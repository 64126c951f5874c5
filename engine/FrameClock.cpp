// The frame clock of a decode object (see FrameClock.h).
#include "FrameClock.h"

#include <chrono>
#include <cmath>

#include "Pubinc/BasePlaySDK.h"

namespace {
int64_t SteadyNanos(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

CFrameClock::CFrameClock() : m_llFrequency(1000000000), m_pfnCounter(&SteadyNanos) {
    Restart();
}

void CFrameClock::SetCounter(Counter counter, void* user, int64_t frequency) {
    m_pfnCounter = counter ? counter : &SteadyNanos;
    m_pCounterUser = counter ? user : nullptr;
    m_llFrequency = counter ? frequency : 1000000000;
    Restart();
}

void CFrameClock::Restart() {
    m_llStart = m_pfnCounter(m_pCounterUser);
    m_iFrameCount = 0;
    m_uiLastShown = 0;
    m_uiLastSeconds = 0;
    m_usLastMillis = 0;
}

void CFrameClock::SetFrameRate(int rate) {
    m_iFrameRate = rate;
    m_fInterval = rate > 0 ? 1000.0f / float(rate) : 0.0f;
    m_iFrameCount = 0;
}

uint32_t CFrameClock::Now() const {
    // Integer arithmetic in whole and partial seconds: exact for any length of play
    // (single precision lost whole frames after a day), and without overflow of the
    // counter times 1000. The unsigned result wraps after 49 days; callers only take
    // differences, which survive the wrap.
    const int64_t elapsed = m_pfnCounter(m_pCounterUser) - m_llStart;
    if (elapsed <= 0 || m_llFrequency <= 0) return 0;
    const int64_t ms = elapsed / m_llFrequency * 1000 + elapsed % m_llFrequency * 1000 / m_llFrequency;
    return uint32_t(uint64_t(ms));
}

uint32_t CFrameClock::FrameWait(uint32_t seconds, uint32_t millis, float factor) {
    if (m_uiLastSeconds == 0) return 0;
    const uint32_t elapsed = Now() - m_uiLastShown;
    uint32_t target;
    if (m_iFrameRate > 0) {
        // Each interval is the step between the rounded ends of this frame and the one
        // before it (count x 1000 / rate, in exact integers): the intervals of a second
        // add up to exactly 1000 ms at any rate, and no two differ by more than 1 ms.
        const int64_t rate = m_iFrameRate;
        const int64_t count = ++m_iFrameCount;
        const int64_t end = (count * 1000 + rate / 2) / rate;
        const int64_t begin = ((count - 1) * 1000 + rate / 2) / rate;
        target = uint32_t(end - begin);
        if (m_iFrameCount >= m_iFrameRate) m_iFrameCount = 0;
    } else {
        target =
            (seconds - m_uiLastSeconds) * 1000u + (uint32_t(uint16_t(millis)) - uint32_t(m_usLastMillis));
    }
    const uint32_t remaining = target > elapsed ? target - elapsed : 0;
    const double wait = std::floor(double(remaining) * double(factor));
    if (factor < 1.0f && wait > 300.0) return 300;
    return wait >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(wait);
}

void CFrameClock::MarkShown(uint32_t seconds, uint32_t millis) {
    m_uiLastSeconds = seconds;
    m_usLastMillis = uint16_t(millis);
    m_uiLastShown = Now();
}

float CFrameClock::LiveSpeedFactor(int queued) {
    if (queued >= 20) return 0.5f;
    if (queued >= 10) return 0.8f;
    if (queued >= 5) return 1.0f;
    return 1.25f;
}

float CFrameClock::FileSpeedFactor(uint32_t playState) {
    switch (playState) {
        case FourCC::FA_1: return 0.55f;
        case FourCC::FA_2: return 0.35f;
        case FourCC::FA_3: return 0.125f;
        case FourCC::SL_1: return 2.0f;
        case FourCC::SL_2: return 4.0f;
        case FourCC::SO_3: return 8.0f;
        default: return 1.0f;
    }
}
