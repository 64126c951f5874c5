// Counters and the metrics endpoint; see Metrics.h.
#include "p2pserver/Metrics.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace p2pserver {

void tagMetrics::RedisTook(iotc::net::Clock::duration d) {
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    redisCalls.fetch_add(1, std::memory_order_relaxed);
    redisMicros.fetch_add(us, std::memory_order_relaxed);
    uint64_t max = redisMaxMicros.load(std::memory_order_relaxed);
    // Raises the maximum with a compare-and-swap loop. A failed compare_exchange_weak reloads max,
    // so the loop ends once this value is stored or another thread has stored one at least as
    // large. For example, with max 500 and us 800, 800 is written; if a racing thread wrote 900
    // first, max reloads as 900 and the loop stops.
    while (us > max && !redisMaxMicros.compare_exchange_weak(max, us)) {
    }
}

CMetricsEndpoint::CMetricsEndpoint(const tagMetrics& metrics, std::function<std::string()> gauges)
    : m_metrics(metrics), m_gauges(std::move(gauges)) {}

// The waker goes first so that Main's poll returns and the join can finish; the listener is closed
// only after the join, so the thread never polls a closed descriptor.
CMetricsEndpoint::~CMetricsEndpoint() {
    m_stop.Wake();
    if (m_thread.joinable()) m_thread.join();
    iotc::net::CloseFd(m_listen);
}

// The port is read back from the socket, so an addr with port 0 still gives a real Port(). The
// thread starts only once listening has succeeded.
int CMetricsEndpoint::Start(const sockaddr_in& addr) {
    m_listen = iotc::net::ListenTcp(addr, 8);
    if (m_listen < 0) return -1;
    m_port = iotc::net::LocalPort(m_listen);
    m_thread = std::thread(&CMetricsEndpoint::Main, this);
    return 0;
}

// The counter lambda writes HELP, TYPE and one sample. Families with labels are written by hand
// because several samples share one HELP/TYPE header.
std::string CMetricsEndpoint::Text() const {
    std::string out;
    auto counter = [&](const char* name, const char* help, const std::atomic<uint64_t>& v,
                       const char* labels = "") {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n";
        out += std::string(name) + labels + " " + std::to_string(v.load(std::memory_order_relaxed)) + "\n";
    };
    const tagMetrics& m = m_metrics;
    counter("quelix_p2pserver_registrations_total", "Registrations accepted.", m.registrations);
    counter("quelix_p2pserver_registrations_refused_total", "Registrations refused (any reason).",
            m.registrationsRefused);
    counter("quelix_p2pserver_lookups_total", "Lookups answered.", m.lookups);
    out +=
        "# HELP quelix_p2pserver_refusals_total Requests and connections refused for a limit.\n"
        "# TYPE quelix_p2pserver_refusals_total counter\n";
    out += "quelix_p2pserver_refusals_total{kind=\"lookup_rate\"} " +
           std::to_string(m.lookupsLimited.load()) + "\n";
    out += "quelix_p2pserver_refusals_total{kind=\"connection_cap\"} " +
           std::to_string(m.connectionsRefused.load()) + "\n";
    out +=
        "# HELP quelix_p2pserver_sessions_total Sessions set up through this node, by how.\n"
        "# TYPE quelix_p2pserver_sessions_total counter\n";
    out += "quelix_p2pserver_sessions_total{mode=\"relay\"} " + std::to_string(m.relaySessions.load()) + "\n";
    out += "quelix_p2pserver_sessions_total{mode=\"ice\"} " + std::to_string(m.iceSessions.load()) + "\n";
    counter("quelix_p2pserver_relay_bytes_total", "Bytes copied through the node's relay.", m.relayBytes);
    const uint64_t calls = m.redisCalls.load();
    out +=
        "# HELP quelix_p2pserver_redis_seconds Time of the node's requests to Redis.\n"
        "# TYPE quelix_p2pserver_redis_seconds summary\n";
    // Microseconds become seconds with six decimals, e.g. 1500000 becomes "1.500000". The sum and
    // the count are separate loads while the serving thread keeps adding, so they may come from
    // slightly different moments.
    out += "quelix_p2pserver_redis_seconds_sum " + std::to_string(double(m.redisMicros.load()) / 1e6) + "\n";
    out += "quelix_p2pserver_redis_seconds_count " + std::to_string(calls) + "\n";
    out +=
        "# HELP quelix_p2pserver_redis_max_seconds The longest request to Redis since start.\n"
        "# TYPE quelix_p2pserver_redis_max_seconds gauge\n";
    out +=
        "quelix_p2pserver_redis_max_seconds " + std::to_string(double(m.redisMaxMicros.load()) / 1e6) + "\n";
    // Gauges come last and are computed on this endpoint thread for each answer.
    if (m_gauges) out += m_gauges();
    return out;
}

// Poll waits with no timeout. A woken stop ends the thread even while a connection waits, and a
// poll failure other than EINTR also ends it. Connections are served and closed one at a time.
void CMetricsEndpoint::Main() {
    for (;;) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        ::close(fd);
    }
}

// One request: its head (at most kMaxRequest bytes, within kRequestMs), then
// the answer. Only "GET /metrics" is served; anything else gets 404 or 400.
void CMetricsEndpoint::Serve(int fd) {
    const auto deadline = iotc::net::After(kRequestMs);
    std::string head;
    // A head ends at a blank line, with CRLF or bare LF. Each recv is capped to the room left, so
    // the head never passes kMaxRequest; reaching that limit without an end drops the connection
    // unanswered.
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        if (head.size() >= kMaxRequest) return;
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        // One deadline covers the whole head, so a client trickling bytes cannot stretch it; a
        // stop also abandons the request.
        if (::poll(p, 2, iotc::net::MsUntil(deadline)) <= 0 || (p[1].revents & POLLIN)) return;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), kMaxRequest - head.size()), MSG_DONTWAIT);
        if (n <= 0) return;
        head.append(buf, size_t(n));
    }
    // The path is the text between "GET " and the next space: "GET /metrics HTTP/1.1" gives
    // "/metrics". "/metrics?x" or a GET with no second space gets 404, and any other method gets
    // 400.
    const bool get = head.rfind("GET ", 0) == 0;
    const size_t pathEnd = head.find(' ', 4);
    const std::string path = get && pathEnd != std::string::npos ? head.substr(4, pathEnd - 4) : "";
    std::string status, body;
    if (!get) {
        status = "400 Bad Request";
    } else if (path == "/metrics") {
        status = "200 OK";
        body = Text();
    } else {
        status = "404 Not Found";
    }
    const std::string answer =
        "HTTP/1.0 " + status +
        "\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    // The deadline set for reading also bounds the send, and the stop waker can cut it short.
    iotc::net::SendAll(fd, answer.data(), answer.size(), deadline, m_stop.Fd());
}

}  // namespace p2pserver
