// Admission of strangers at a device: a rate per source address inside a
// rate for all, so that one or a few addresses cannot take every session
// place or every handshake of a camera.
//
// Every connection a device is asked to take (before its TLS handshake, the
// costly part) is weighed here by its source: an address of its own, or 0
// for the sessions that have none (relayed by a server, or by the camera's own
// TURN allocation), which share one bucket. A source takes a token of its own
// bucket for every attempt, and a token of the global bucket too, unless its
// own bucket was full: a source that has been quiet for a while (a real
// client, who connects once) is let in even while floods keep the global
// bucket empty, and a source that knocks faster than its rate never has a
// full bucket again. Owners are told apart only later, by their ticket: the
// bucket of a real client's address is full when it comes.
//
// Rates are in tokens per second of the injected clock (net::Clock in the
// device); the table of sources is bounded (sources with a full bucket are
// forgotten first, being the same as new ones).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace iotc {

class CAdmissionRate {
public:
    using Clock = std::chrono::steady_clock;
    struct tagRates {
        double sourceBurst = 16;
        double sourcePerSecond = 8;
        double globalBurst = 64;
        double globalPerSecond = 32;
        size_t maxSources = 4096;
    };
    explicit CAdmissionRate(const tagRates& rates) : m_rates(rates), m_global{rates.globalBurst, {}} {}
    CAdmissionRate() : CAdmissionRate(tagRates{}) {}

    // Whether a connection from source (IPv4 in network order, 0: none of its own) is taken at now.
    bool Admit(uint32_t source, Clock::time_point now) {
        std::lock_guard<std::mutex> guard(m_lock);
        Refill(m_global, m_rates.globalBurst, m_rates.globalPerSecond, now);
        auto it = m_sources.find(source);
        if (it == m_sources.end()) {
            if (m_sources.size() >= m_rates.maxSources) Forget(now);
            if (m_sources.size() >= m_rates.maxSources) return false;
            it = m_sources.emplace(source, tagBucket{m_rates.sourceBurst, now}).first;
        }
        tagBucket& own = it->second;
        Refill(own, m_rates.sourceBurst, m_rates.sourcePerSecond, now);
        if (own.tokens < 1) return false;
        const bool rested = own.tokens >= m_rates.sourceBurst;
        own.tokens -= 1;
        if (m_global.tokens >= 1) {
            m_global.tokens -= 1;
            return true;
        }
        return rested;
    }
    size_t Sources() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sources.size();
    }

private:
    struct tagBucket {
        double tokens = 0;
        Clock::time_point at{};
    };
    static void Refill(tagBucket& b, double burst, double perSecond, Clock::time_point now) {
        if (b.at != Clock::time_point{} && now > b.at)
            b.tokens =
                std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond);
        b.at = now;
    }
    void Forget(Clock::time_point now) {
        for (auto it = m_sources.begin(); it != m_sources.end();) {
            Refill(it->second, m_rates.sourceBurst, m_rates.sourcePerSecond, now);
            it = it->second.tokens >= m_rates.sourceBurst ? m_sources.erase(it) : std::next(it);
        }
    }

    const tagRates m_rates;
    mutable std::mutex m_lock;  // guards the buckets
    tagBucket m_global;
    std::unordered_map<uint32_t, tagBucket> m_sources;
};

}  // namespace iotc
