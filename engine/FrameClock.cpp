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

CFrameClock::CFrameClock() : m_llFrequency(1000000000), m_pfnCounter(&SteadyNanos) { Restart(); }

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
    const float elapsed = float(m_pfnCounter(m_pCounterUser) - m_llStart);
    const float ms = elapsed * 1000.0f / float(m_llFrequency);
    return ms <= 0 ? 0u : uint32_t(int64_t(ms));
}

uint32_t CFrameClock::FrameWait(uint32_t seconds, uint32_t millis, float factor) {
    if (m_uiLastSeconds == 0) return 0;
    const uint32_t elapsed = Now() - m_uiLastShown;
    uint32_t target;
    if (m_iFrameRate > 0) {
        target = uint32_t(m_fInterval);
        ++m_iFrameCount;
        // The fraction is taken from the exact 1000 * count / rate: in single
        // precision 30 * 33.333332 reads as 999.99996 and would add a stray millisecond.
        const double total = double(m_iFrameCount) * 1000.0 / double(m_iFrameRate);
        if (total - std::floor(total) > 0.5) ++target;
        if (m_iFrameCount >= m_iFrameRate) m_iFrameCount = 0;
    } else {
        target = (seconds - m_uiLastSeconds) * 1000u + (uint32_t(uint16_t(millis)) - uint32_t(m_usLastMillis));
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
