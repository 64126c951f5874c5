// A node whose Redis stalls (SIGSTOP, not a reset: the connections stay open
// and take what is sent): the node keeps serving while its requests wait,
// gives up on them within its limit, answers what it can from its own
// registrations, never tells a device it is registered when the store did not
// take the pin, and comes back with Redis.
#include <poll.h>

#include <future>

#include "../iotc/IotcFixture.h"
#include "MetricsScrape.h"
#include "Redis.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

void StoreNode(p2pserver::tagServerConfig& c, const CRedis& redis, const std::string& node) {
    c.redisPort = redis.Port();
    c.allowVolatileRedis = true;  // the test's Redis keeps nothing on disk
    c.nodeId = node;
}

TEST(ClusterStall, ANodeServesWhileRedisIsPausedAndRecoversAfter) {
    CRedis redis;
    CServer node(10000, [&](p2pserver::tagServerConfig& c) { StoreNode(c, redis, "node1"); });
    CServer other(10000, [&](p2pserver::tagServerConfig& c) { StoreNode(c, redis, "node2"); });
    const auto key1 = wire::CDeviceKey::Generate(), key2 = wire::CDeviceKey::Generate();
    wire::CFrameDecoder d1;
    int device1 = Dial(node);
    ASSERT_EQ(0, RegisterByHand(device1, d1, "STALL-1", *key1, 4001));

    redis.Pause(true);
    // A lookup that asks the store, and a registration of a new UID, while it is paused.
    int asker = Dial(node);
    ASSERT_GE(asker, 0);
    ASSERT_EQ(iotc::net::kOk, iotc::net::SendFrame(asker, wire::kResolve, 0, wire::EncodeUid("STALL-1"),
                                                   iotc::net::After(5000), -1));
    auto registration = std::async(std::launch::async, [&] {
        wire::CFrameDecoder d;
        const int fd = Dial(node);
        const int32_t result = RegisterByHand(fd, d, "STALL-2", *key2, 4002);
        return std::make_pair(fd, result);
    });
    // The loop does not wait with the lookup: a new client's TLS handshake is
    // through while the lookup still waits for the store.
    int bystander = Dial(node);
    EXPECT_GE(bystander, 0);
    pollfd p{asker, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "the lookup was answered before another client got through";
    iotc::net::CloseFd(bystander);

    // Answered while Redis is still paused: the store is given up, the node
    // answers for the registration it holds itself.
    wire::tagFrameHeader h;
    const uint8_t* payload = nullptr;
    wire::CFrameDecoder d;
    wire::tagResolveAck ack{};
    ack.status = 1;
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(asker, d, h, payload, iotc::net::After(10000), -1))
        << "no answer to the lookup while Redis was paused";
    ASSERT_TRUE(wire::DecodeResolveAck(payload, h.length, ack));
    EXPECT_EQ(0, ack.status);
    EXPECT_EQ(4001, ack.port);
    iotc::net::CloseFd(asker);
    EXPECT_TRUE(WaitFor([&] { return !node.server->Stats().storeUp; }));
    // The registration is refused plainly (never "ok" without the pin in the store).
    ASSERT_EQ(std::future_status::ready, registration.wait_for(std::chrono::seconds(15)));
    auto [fd2, result2] = registration.get();
    EXPECT_TRUE(result2 == p2pserver::kRegisterUnavailable || result2 == 0) << result2;
    // A lookup now is answered at once, from the node's own registrations.
    EXPECT_EQ(0, Resolve(node, "STALL-1").status);

    redis.Pause(false);
    EXPECT_TRUE(WaitFor([&] { return node.server->Stats().storeUp; }));
    // The node wrote its registration back; another node finds it through the store.
    EXPECT_TRUE(WaitFor([&] { return Resolve(other, "STALL-1").port == 4001; }));
    // The refused UID was never pinned to anybody; one that was answered "ok" is pinned and online.
    const auto stalled = Resolve(other, "STALL-2");
    if (result2 == 0) {
        EXPECT_EQ(0, stalled.status);
        EXPECT_EQ(4002, stalled.port);
    } else {
        EXPECT_EQ(IOTC_ER_UNKNOWN_UID, stalled.status);
        wire::CFrameDecoder again;
        int fd = Dial(node);
        EXPECT_EQ(0, RegisterByHand(fd, again, "STALL-2", *key2, 4003)) << "registering works again";
        EXPECT_TRUE(WaitFor([&] { return Resolve(other, "STALL-2").port == 4003; }));
        iotc::net::CloseFd(fd);
    }
    iotc::net::CloseFd(fd2);
    iotc::net::CloseFd(device1);
}

}  // namespace

namespace {

// Requests wait in a bounded queue: with Redis paused and the queue full, a
// lookup and a registration are answered "limited" at once instead of queueing.
TEST(ClusterStall, AFullQueueAnswersLimitedAtOnce) {
    CRedis redis;
    CServer node(10000, [&](p2pserver::tagServerConfig& c) {
        StoreNode(c, redis, "node1");
        c.redisMaxWaiting = 1;
        c.metrics = true;
        iotc::net::ParseHostPort("127.0.0.1:0", c.metricsAt);
    });
    redis.Pause(true);
    int first = Dial(node);
    ASSERT_EQ(iotc::net::kOk, iotc::net::SendFrame(first, wire::kResolve, 0, wire::EncodeUid("FULL-1"),
                                                   iotc::net::After(5000), -1));
    // The first lookup holds the one place once the node has taken it.
    ASSERT_TRUE(WaitFor(
        [&] { return ScrapeMetrics(node.server->MetricsPort())["quelix_p2pserver_lookups_total"] == 1; }));
    EXPECT_EQ(wire::kLookupLimited, Resolve(node, "FULL-2").status);
    const auto key = wire::CDeviceKey::Generate();
    wire::CFrameDecoder d;
    int device = Dial(node);
    EXPECT_EQ(wire::kRegisterLimited, RegisterByHand(device, d, "FULL-3", *key, 4001));
    pollfd p{first, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&p, 1, 0)) << "the first lookup was answered before the others";
    redis.Pause(false);
    wire::tagFrameHeader h;
    const uint8_t* payload = nullptr;
    wire::CFrameDecoder fd;
    wire::tagResolveAck ack{};
    ASSERT_EQ(iotc::net::kOk, iotc::net::RecvFrame(first, fd, h, payload, iotc::net::After(10000), -1));
    ASSERT_TRUE(wire::DecodeResolveAck(payload, h.length, ack));
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, ack.status);
    iotc::net::CloseFd(first);
    iotc::net::CloseFd(device);
}

}  // namespace
