// p2pserver's metrics endpoint, read with a plain socket as a scraper does:
// the counters follow what the server did (registrations, lookups, refusals,
// a relayed session and its bytes), and a peer that sends nothing, garbage
// or too much gets an error or a close, never a stuck endpoint.
#include <sys/socket.h>

#include "../iotc/IotcFixture.h"
#include "MetricsScrape.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

std::map<std::string, double> Scrape(const CServer& server) {
    return ScrapeMetrics(server.server->MetricsPort());
}

void WithMetrics(p2pserver::tagServerConfig& c) {
    c.metrics = true;
    iotc::net::ParseHostPort("127.0.0.1:0", c.metricsAt);
    c.lookupBurst = 5;
    c.lookupsPerSecond = 1;
}

TEST(Metrics, CountersFollowRegistrationsLookupsRefusalsAndARelayedSession) {
    CServer server(10000, WithMetrics);
    ASSERT_NE(0, server.server->MetricsPort());
    CRecorder rec;
    const auto real = DeviceConfig("METRICS-UID", 0, {server.Address()});
    iotc::CIotcDevice device(real, &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    auto thief = DeviceConfig("METRICS-UID", 0, {server.Address()});
    iotc::CIotcDevice impostor(thief, nullptr);
    ASSERT_EQ(0, impostor.Start());
    ASSERT_TRUE(WaitFor([&] { return impostor.RegistrationResult(0) == wire::kRegisterRefused; }));
    impostor.Stop();
    CKeyBook::KeepPem("METRICS-UID", real.privateKey);  // the client holds the real camera's key
    ReachOverRelay({server.Address()}, "METRICS-UID", rec);
    // Lookups from one address past its burst are refused.
    for (int i = 0; i < 10; ++i) Resolve(server, "METRICS-UID");

    auto m = Scrape(server);
    EXPECT_EQ(1, m["quelix_p2pserver_registrations_total"]);
    EXPECT_GE(m["quelix_p2pserver_registrations_refused_total"], 1);
    EXPECT_GE(m["quelix_p2pserver_lookups_total"], 2);
    EXPECT_GE(m["quelix_p2pserver_refusals_total{kind=\"lookup_rate\"}"], 1);
    EXPECT_EQ(0, m["quelix_p2pserver_refusals_total{kind=\"connection_cap\"}"]);
    EXPECT_EQ(1, m["quelix_p2pserver_sessions_total{mode=\"relay\"}"]);
    EXPECT_EQ(0, m["quelix_p2pserver_sessions_total{mode=\"ice\"}"]);
    EXPECT_GT(m["quelix_p2pserver_relay_bytes_total"], 1000) << "TLS, the handshake and a control message";
    EXPECT_EQ(1, m["quelix_p2pserver_devices_online"]);
    EXPECT_EQ(1, m["quelix_p2pserver_store_up"]);
    EXPECT_EQ(0, m["quelix_p2pserver_redis_seconds_count"]) << "a node of its own asks no store";
}

struct tagBadRequest {
    const char* name;
    std::string bytes;
    const char* status;  // expected status line start; "" = closed without an answer
};

void PrintTo(const tagBadRequest& c, std::ostream* os) {
    *os << c.name;
}

class MetricsRequest : public ::testing::TestWithParam<tagBadRequest> {};

TEST_P(MetricsRequest, IsRefusedAndTheEndpointServesTheNextScraper) {
    CServer server(10000, WithMetrics);
    const uint16_t port = server.server->MetricsPort();
    const std::string answer = Ask(port, GetParam().bytes);
    EXPECT_EQ(0u, answer.rfind(GetParam().status, 0)) << answer.substr(0, 40);
    if (!*GetParam().status) EXPECT_EQ("", answer);
    EXPECT_FALSE(Scrape(server).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, MetricsRequest,
    ::testing::Values(tagBadRequest{"OtherPath", "GET /secret HTTP/1.1\r\n\r\n", "HTTP/1.0 404"},
                      tagBadRequest{"NotAGet", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.0 400"},
                      tagBadRequest{"HeadNeverEnds", std::string(8192, 'A'), ""},
                      tagBadRequest{"NothingSent", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
