// A rate per source address: every source gets a bucket of `burst` answers,
// refilled at `perSecond`. Sources are kept in a table of at most
// `maxSources` entries; a source whose bucket is full again has nothing worth
// remembering and makes room for a new one. When the table is full of active
// sources (a flood from many addresses at once) new sources are refused
// rather than letting them push out the ones being held back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace ktcam {

class CSourceRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit CSourceRate(double perSecond = 4, double burst = 4, size_t maxSources = 1024)
        : m_perSecond(perSecond), m_burst(burst), m_maxSources(maxSources) {}

    // True when the source (an IPv4 address in network order) may have an answer at now.
    bool Allow(uint32_t source, Clock::time_point now) {
        auto it = m_sources.find(source);
        if (it == m_sources.end()) {
            if (m_sources.size() >= m_maxSources) Forget(now);
            if (m_sources.size() >= m_maxSources) return false;
            it = m_sources.emplace(source, tagBucket{m_burst, now}).first;
        }
        tagBucket& b = it->second;
        b.tokens = Refilled(b, now);
        b.last = now;
        if (b.tokens < 1) return false;
        b.tokens -= 1;
        return true;
    }
    size_t Sources() const { return m_sources.size(); }

private:
    struct tagBucket {
        double tokens;
        Clock::time_point last;
    };
    double Refilled(const tagBucket& b, Clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - b.last).count();
        return std::min(m_burst, b.tokens + std::max(0.0, seconds) * m_perSecond);
    }
    void Forget(Clock::time_point now) {
        for (auto it = m_sources.begin(); it != m_sources.end();)
            it = Refilled(it->second, now) >= m_burst ? m_sources.erase(it) : std::next(it);
    }

    double m_perSecond;
    double m_burst;
    size_t m_maxSources;
    std::unordered_map<uint32_t, tagBucket> m_sources;
};

}  // namespace ktcam
