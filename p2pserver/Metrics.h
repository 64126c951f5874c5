// The server's counters and their HTTP endpoint in Prometheus' text format
// (GET /metrics on an address the operator chooses; loopback or a private
// network: it tells anyone who reaches it how busy the node is, nothing more).
//
// The serving thread only adds to the counters (atomics); the endpoint runs
// on a thread of its own, one request at a time, each bounded in size and
// time, so a scraper that stalls or a stranger that never sends a request
// costs the rendezvous loop nothing and the endpoint at most kRequestMs.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "iotc/wire/Net.h"

namespace p2pserver {

struct tagMetrics {
    std::atomic<uint64_t> registrations{0};         // accepted
    std::atomic<uint64_t> registrationsRefused{0};  // any nonzero result
    std::atomic<uint64_t> lookups{0};               // answered
    std::atomic<uint64_t> lookupsLimited{0};        // refused for their source's rate
    std::atomic<uint64_t> connectionsRefused{0};    // at the connection cap or without descriptors
    std::atomic<uint64_t> relaySessions{0};         // relay pipes paired (the server's own TCP relay)
    std::atomic<uint64_t> iceSessions{0};           // ICE answers handed to the client that asked
    std::atomic<uint64_t> relayBytes{0};            // bytes copied through relay pipes
    std::atomic<uint64_t> redisCalls{0};            // store requests timed
    std::atomic<uint64_t> redisMicros{0};           // their time together
    std::atomic<uint64_t> redisMaxMicros{0};        // the longest since start

    void RedisTook(iotc::net::Clock::duration d);
};

// The endpoint: Start binds addr and serves until destruction. gauges adds
// lines of the moment (connections, devices online...) to each answer.
class CMetricsEndpoint {
public:
    CMetricsEndpoint(const tagMetrics& metrics, std::function<std::string()> gauges);
    ~CMetricsEndpoint();
    CMetricsEndpoint(const CMetricsEndpoint&) = delete;
    CMetricsEndpoint& operator=(const CMetricsEndpoint&) = delete;

    // 0, or -1 when addr cannot be listened on.
    int Start(const sockaddr_in& addr);
    uint16_t Port() const { return m_port; }
    // The whole text of one answer.
    std::string Text() const;

    static constexpr int kRequestMs = 2000;
    static constexpr size_t kMaxRequest = 4096;

private:
    void Main();
    void Serve(int fd);

    const tagMetrics& m_metrics;
    std::function<std::string()> m_gauges;
    int m_listen = -1;
    uint16_t m_port = 0;
    iotc::net::CWaker m_stop;
    std::thread m_thread;
};

}  // namespace p2pserver
