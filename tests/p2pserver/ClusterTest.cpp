// Three p2pserver nodes sharing one Redis on loopback: a camera registered at
// one node is reached by a client that asks only another, on every path; the
// key pin holds across nodes; losing Redis refuses new registrations with a
// clear code, and its return brings them back.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "../iotc/IotcFixture.h"
#include "MetricsScrape.h"
#include "Redis.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// Three nodes of one cluster, in-process, each on its own loopback port.
struct tagCluster {
    explicit tagCluster(bool ice = false, int aliveMs = 30000) {
        for (int i = 1; i <= 3; ++i)
            nodes.push_back(std::make_unique<CServer>(10000, [&, i](p2pserver::tagServerConfig& c) {
                c.redisPort = redis.Port();
                c.allowVolatileRedis = true;  // a Redis lost in a test is the point of some tests
                c.nodeId = "node" + std::to_string(i);
                c.ice = ice;
                c.aliveMs = aliveMs;
            }));
    }
    CServer& Node(int i) { return *nodes[size_t(i - 1)]; }
    CRedis redis;
    std::vector<std::unique_ptr<CServer>> nodes;
};

// The real p2pserver program as one node, on a port picked for it; ended by
// its pid, with SIGKILL when a test crashes a node.
class CNodeProcess {
public:
    // port 0: a free one; keyFile empty: a key for this run only (else the
    // node's key lives there, so a node started again on it is the same).
    CNodeProcess(const CRedis& redis, const std::string& node, int aliveMs, uint16_t port = 0,
                 const std::string& keyFile = "")
        : m_port(port ? port : FreeTcpPort()) {
        const std::string listen = "127.0.0.1:" + std::to_string(m_port);
        const std::string store = "127.0.0.1:" + std::to_string(redis.Port());
        const std::string alive = std::to_string(aliveMs);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (keyFile.empty())
                ::execl(P2PSERVER_PATH, P2PSERVER_PATH, "--listen", listen.c_str(), "--redis", store.c_str(),
                        "--node-id", node.c_str(), "--alive-ms", alive.c_str(), "--allow-volatile-redis",
                        nullptr);
            else
                ::execl(P2PSERVER_PATH, P2PSERVER_PATH, "--listen", listen.c_str(), "--redis", store.c_str(),
                        "--node-id", node.c_str(), "--alive-ms", alive.c_str(), "--allow-volatile-redis",
                        "--key", keyFile.c_str(), nullptr);
            ::_exit(127);
        }
        EXPECT_TRUE(WaitFor([&] {
            sockaddr_in to{};
            iotc::net::ParseHostPort(Address(), to);
            iotc::net::EIo io;
            int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(500), -1, io);
            iotc::net::CloseFd(fd);
            return io == iotc::net::kOk;
        })) << "node "
            << node << " did not listen";
    }
    ~CNodeProcess() { End(SIGTERM); }
    void End(int sig) {
        if (m_pid <= 0) return;
        ::kill(m_pid, sig);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }
    uint16_t Port() const { return m_port; }
    // SIGSTOP and SIGCONT: a node that falls silent without a reset (its
    // kernel still accepts connections and acknowledges what arrives).
    void Freeze(bool frozen) {
        if (m_pid > 0) ::kill(m_pid, frozen ? SIGSTOP : SIGCONT);
    }

private:
    uint16_t m_port;
    pid_t m_pid = -1;
};

struct tagPathCase {
    const char* name;
    bool ice;  // nodes do ICE signalling
    bool forceRelay;
    const char* listenOn;  // device's session address (127.0.0.2: a direct connection is refused)
    int mode;              // 0 P2P, 1 RELAY, 2 LAN (an ICE host pair)
};

void PrintTo(const tagPathCase& c, std::ostream* os) {
    *os << c.name;
}

class ClusterPath : public ::testing::TestWithParam<tagPathCase> {};

TEST_P(ClusterPath, CameraAtNodeOneIsReachedThroughNodeThree) {
    const tagPathCase& c = GetParam();
    tagCluster cluster(c.ice);
    CRecorder rec;
    auto cfg = DeviceConfig("CLU-PATH-1", 0, {cluster.Node(1).Address()});
    cfg.localAddrs = {c.listenOn};
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    CClient client({{cluster.Node(3).Address()}, 0, c.forceRelay});
    const int sid = CClient::Connect("CLU-PATH-1");
    ASSERT_GE(sid, 0);
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    EXPECT_EQ(c.mode, info.Mode);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    EXPECT_EQ(0, avSendIOCtrl(av, 0x880, nullptr, 0));
    EXPECT_TRUE(WaitFor([&] { return rec.Msgs() == 1; }));
    // A relayed session runs through the node the client asked; the device joined it there.
    EXPECT_EQ(c.mode == 1 ? 1u : 0u, cluster.Node(3).server->Stats().relays);
    EXPECT_EQ(0u, cluster.Node(1).server->Stats().relays);
    IOTC_Session_Close(sid);
}

INSTANTIATE_TEST_SUITE_P(Paths, ClusterPath,
                         ::testing::Values(tagPathCase{"P2P", false, false, "127.0.0.1", 0},
                                           tagPathCase{"Ice", true, false, "127.0.0.1", 2},
                                           tagPathCase{"ForcedRelay", false, true, "127.0.0.1", 1},
                                           tagPathCase{"RelayWhenDirectRefused", false, false, "127.0.0.2",
                                                       1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterPin, AnotherKeyForTheUidIsRefusedAtEveryNode) {
    tagCluster cluster;
    auto cfg = DeviceConfig("CLU-PIN-1", 0, {cluster.Node(1).Address()});
    iotc::CIotcDevice owner(cfg, nullptr);
    ASSERT_EQ(0, owner.Start());
    ASSERT_TRUE(WaitFor([&] { return owner.RegisteredServers() == 1; }));
    const std::string ownerPrint = iotc::KeyFingerprintHex(cfg.privateKey);

    // An impostor at node 2, while the owner is online and after it went offline.
    auto thief = cfg;
    thief.privateKey = iotc::MakePrivateKey();
    thief.servers = {cluster.Node(2).Address()};
    for (bool ownerOnline : {true, false}) {
        if (!ownerOnline) {
            owner.Stop();
            ASSERT_TRUE(WaitFor(
                [&] { return Resolve(cluster.Node(3), "CLU-PIN-1").status == IOTC_ER_DEVICE_OFFLINE; }));
        }
        iotc::CIotcDevice impostor(thief, nullptr);
        ASSERT_EQ(0, impostor.Start());
        EXPECT_TRUE(WaitFor([&] { return impostor.RegistrationResult(0) == wire::kRegisterRefused; }))
            << "owner online: " << ownerOnline;
    }
    // Every node vouches for the owner's key; the owner comes back at another node.
    const auto ack = Resolve(cluster.Node(2), "CLU-PIN-1");
    char hex[2 * wire::kDigestSize + 1] = {};
    for (size_t i = 0; i < wire::kDigestSize; ++i) std::snprintf(hex + 2 * i, 3, "%02x", ack.fingerprint[i]);
    EXPECT_EQ(ownerPrint, hex);
    cfg.servers = {cluster.Node(3).Address()};
    iotc::CIotcDevice back(cfg, nullptr);
    ASSERT_EQ(0, back.Start());
    EXPECT_TRUE(WaitFor([&] { return back.RegistrationResult(0) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return Resolve(cluster.Node(1), "CLU-PIN-1").port == back.SessionPort(); }));
}

TEST(ClusterPin, ANewerRegistrationAtAnotherNodeEndsTheOlderOne) {
    // Registrations live long here: node 1 must hear of the takeover, not find it at its next refresh.
    tagCluster cluster(false, 120000);
    const auto key = wire::CDeviceKey::Generate();
    wire::CFrameDecoder d1, d2;
    const int first = Dial(cluster.Node(1));
    ASSERT_EQ(0, RegisterByHand(first, d1, "CLU-MOVE-1", *key, 4001));
    const int second = Dial(cluster.Node(2));
    ASSERT_EQ(0, RegisterByHand(second, d2, "CLU-MOVE-1", *key, 4002));
    EXPECT_EQ(4002, Resolve(cluster.Node(3), "CLU-MOVE-1").port);
    // Node 1 hangs up on the registration it no longer holds.
    char b;
    pollfd p{first, POLLIN, 0};
    EXPECT_TRUE(WaitFor([&] { return ::poll(&p, 1, 0) == 1 && ::recv(first, &b, 1, MSG_DONTWAIT) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return cluster.Node(1).server->Stats().devicesOnline == 0; }));
    ::close(second);
    EXPECT_TRUE(
        WaitFor([&] { return Resolve(cluster.Node(3), "CLU-MOVE-1").status == IOTC_ER_DEVICE_OFFLINE; }));
    ::close(first);
}

TEST(ClusterHostile, MalformedMessagesOnANodesChannelAreDropped) {
    tagCluster cluster;
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("CLU-JUNK-1", 0, {cluster.Node(1).Address()}), &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    const std::string uidHex = "434c552d4a554e4b2d31";  // "CLU-JUNK-1"
    const std::vector<std::string> junk = {"",
                                           "relay",
                                           "relay " + uidHex,
                                           "relay zz 00 11 127.0.0.1 1",
                                           "relay " + uidHex + " x 00 127.0.0.1 99999",
                                           "drop " + uidHex + " not-its-id",
                                           "drop",
                                           "ice " + uidHex + " x 1 node3 zz",
                                           "ice " + uidHex + " x 0 node3 41",
                                           "iceans 1 0 -",
                                           "iceans x y z",
                                           "iceans 7 0 " + std::string(4000, 'a'),
                                           std::string(2000, '\xff'),
                                           std::string("relay \0\0\0", 9)};
    for (const auto& m : junk) ASSERT_EQ(1, cluster.redis.Publish("qx:node:node1", m)) << "node 1 listens";
    // The camera is still registered and still reached through node 3 on the relay.
    CClient client({{cluster.Node(3).Address()}, 0, true});
    const int sid = CClient::Connect("CLU-JUNK-1");
    ASSERT_GE(sid, 0);
    EXPECT_GE(CClient::Login(sid), 0);
    EXPECT_EQ(1, device.RegisteredServers());
    EXPECT_EQ(1u, cluster.Node(1).server->Stats().devicesOnline);
    IOTC_Session_Close(sid);
}

TEST(ClusterStore, RedisGoneRefusesNewRegistrationsAndItsReturnBringsThemBack) {
    tagCluster cluster;
    iotc::CIotcDevice early(DeviceConfig("CLU-DOWN-1", 0, {cluster.Node(1).Address()}), nullptr);
    ASSERT_EQ(0, early.Start());
    ASSERT_TRUE(WaitFor([&] { return early.RegisteredServers() == 1; }));

    cluster.redis.Stop();
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(WaitFor([&] { return !cluster.Node(i).server->Stats().storeUp; })) << "node " << i;
    iotc::CIotcDevice late(DeviceConfig("CLU-DOWN-2", 0, {cluster.Node(2).Address()}), nullptr);
    ASSERT_EQ(0, late.Start());
    EXPECT_TRUE(WaitFor([&] { return late.RegistrationResult(0) == p2pserver::kRegisterUnavailable; }));
    // A node still answers for the registrations it holds itself.
    EXPECT_EQ(0, Resolve(cluster.Node(1), "CLU-DOWN-1").status);
    EXPECT_EQ(1, early.RegisteredServers());

    // A fresh Redis (nothing saved): the nodes write their live registrations back.
    cluster.redis.Start();
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(WaitFor([&] { return cluster.Node(i).server->Stats().storeUp; })) << "node " << i;
    EXPECT_TRUE(WaitFor([&] { return late.RegistrationResult(0) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return Resolve(cluster.Node(3), "CLU-DOWN-1").status == 0; }));
    EXPECT_TRUE(WaitFor([&] { return Resolve(cluster.Node(1), "CLU-DOWN-2").port == late.SessionPort(); }));
}

TEST(ClusterFailover, CameraMovesToTheNextNodeWhenItsNodeIsKilled) {
    CRedis redis;
    constexpr int kAliveMs = 3000;  // registration lifetime of these nodes
    CNodeProcess n1(redis, "node1", kAliveMs), n2(redis, "node2", kAliveMs), n3(redis, "node3", kAliveMs);
    auto cfg = DeviceConfig("CLU-FAIL-1", 0, {n1.Address(), n2.Address(), n3.Address()});
    cfg.oneRegistration = true;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegistrationResult(0) == 0; }));
    EXPECT_EQ(1, device.RegisteredServers()) << "one registration, at the first node";
    // A camera that knows node 1 only stays behind when it dies.
    iotc::CIotcDevice stranded(DeviceConfig("CLU-FAIL-2", 0, {n1.Address()}), nullptr);
    ASSERT_EQ(0, stranded.Start());
    ASSERT_TRUE(WaitFor([&] { return stranded.RegisteredServers() == 1; }));

    n1.End(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return device.RegistrationResult(1) == 0; }));
    EXPECT_EQ(1, device.RegisteredServers());
    EXPECT_EQ(1, device.RegistrationResult(2)) << "node 3 was never needed";
    {
        // Relayed through node 3, invited through node 2 now.
        CClient client({{n3.Address()}, 0, true});
        const int sid = CClient::Connect("CLU-FAIL-1");
        ASSERT_GE(sid, 0);
        tagIOTCSessionInfo info{};
        info.Size = sizeof(info);
        ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
        EXPECT_EQ(1, info.Mode);
        const int av = CClient::Login(sid);
        ASSERT_GE(av, 0);
        EXPECT_EQ(0, avSendIOCtrl(av, 0x880, nullptr, 0));
        EXPECT_TRUE(WaitFor([&] { return rec.Msgs() == 1; }));
        IOTC_Session_Close(sid);
    }
    // Nobody released the dead node's registration: it reads offline once its lifetime has passed.
    EXPECT_TRUE(
        WaitFor([&] { return Resolve(n3.Address(), "CLU-FAIL-2").status == IOTC_ER_DEVICE_OFFLINE; }));
    EXPECT_EQ(0, Resolve(n2.Address(), "CLU-FAIL-1").status);
}

// Cameras that fled a killed node register there again once it is back,
// each at a time its UID fixes within homeReturnMs, not all in one burst.
TEST(ClusterFailover, CamerasReturnToTheirFirstNodeWhenItIsBackEachAtItsOwnTime) {
    CRedis redis;
    constexpr int kAliveMs = 3000;
    constexpr int kHomeMs = 1500;
    constexpr int kCameras = 6;
    const std::string key = testing::TempDir() + "/clu-home-" + std::to_string(::getpid()) + ".key";
    auto n1 = std::make_unique<CNodeProcess>(redis, "node1", kAliveMs, 0, key);
    const uint16_t port1 = n1->Port();
    CNodeProcess n2(redis, "node2", kAliveMs);
    std::vector<std::unique_ptr<iotc::CIotcDevice>> cams;
    for (int i = 0; i < kCameras; ++i) {
        auto cfg = DeviceConfig("CLU-HOME-" + std::to_string(i), 0, {n1->Address(), n2.Address()});
        cfg.oneRegistration = true;
        cfg.homeReturnMs = kHomeMs;
        cams.push_back(std::make_unique<iotc::CIotcDevice>(cfg, nullptr));
        ASSERT_EQ(0, cams.back()->Start());
    }
    for (auto& c : cams) ASSERT_TRUE(WaitFor([&] { return c->RegistrationResult(0) == 0; }));
    n1->End(SIGKILL);
    for (auto& c : cams) ASSERT_TRUE(WaitFor([&] { return c->RegistrationResult(1) == 0; }));
    // While node 1 is away the cameras stay at node 2 (their looks find nobody).
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHomeMs));
    for (auto& c : cams) EXPECT_EQ(0, c->RegistrationResult(1));

    n1 = std::make_unique<CNodeProcess>(redis, "node1", kAliveMs, port1, key);  // the same node again
    const auto back = std::chrono::steady_clock::now();
    std::vector<long> returned(kCameras, -1);  // ms after node 1 came back
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < kCameras; ++i)
            if (returned[i] < 0 && cams[i]->RegistrationResult(0) == 0 && cams[i]->RegistrationResult(1) != 0)
                returned[i] = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - back)
                                       .count());
        return std::count(returned.begin(), returned.end(), -1) == 0;
    }));
    const auto [first, last] = std::minmax_element(returned.begin(), returned.end());
    std::printf("cameras back at node 1 from %ld to %ld ms after it returned\n", *first, *last);
    EXPECT_GE(*last - *first, kHomeMs / 4) << "the cameras came back in one burst";
    for (int i = 0; i < kCameras; ++i)
        EXPECT_TRUE(WaitFor([&] {
            return Resolve(n2.Address(), "CLU-HOME-" + std::to_string(i)).status == 0;
        })) << "camera "
            << i << " is reachable through the cluster";
    std::remove(key.c_str());
}

TEST(ClusterMetrics, ANodeTimesItsRequestsToRedis) {
    CRedis redis;
    CServer node(10000, [&](p2pserver::tagServerConfig& c) {
        c.redisPort = redis.Port();
        c.nodeId = "node1";
        c.allowVolatileRedis = true;  // the test's Redis keeps nothing on disk
        c.metrics = true;
        iotc::net::ParseHostPort("127.0.0.1:0", c.metricsAt);
    });
    iotc::CIotcDevice device(DeviceConfig("CLU-METRICS-1", 0, {node.Address()}), nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    EXPECT_EQ(0, Resolve(node, "CLU-METRICS-1").status);
    auto m = ScrapeMetrics(node.server->MetricsPort());
    EXPECT_GE(m["quelix_p2pserver_redis_seconds_count"], 3) << "pin, claim and the lookup";
    EXPECT_GT(m["quelix_p2pserver_redis_seconds_sum"], 0);
    EXPECT_GT(m["quelix_p2pserver_redis_max_seconds"], 0);
    EXPECT_EQ(1, m["quelix_p2pserver_store_up"]);
}

TEST(ClusterFailover, CameraLeavesANodeThatFallsSilentWithoutAReset) {
    CRedis redis;
    constexpr int kAliveMs = 60000;  // the default: the store would hold the dead node's record a minute
    CNodeProcess n1(redis, "node1", kAliveMs), n2(redis, "node2", kAliveMs);
    auto cfg = DeviceConfig("CLU-SILENT-1", 0, {n1.Address(), n2.Address()});
    cfg.oneRegistration = true;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegistrationResult(0) == 0; }));

    n1.Freeze(true);
    const auto frozen = std::chrono::steady_clock::now();
    // The server's beats stop: the camera gives node 1 up after kServerSilentMs
    // and registers at node 2 (the kernel alone would keep node 1 for ever).
    const bool moved = WaitFor([&] { return device.RegistrationResult(1) == 0; }, 20s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen);
    std::printf("silent node left after %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(moved);
    EXPECT_EQ(1, device.RegisteredServers());
    // A client that knows node 2 only reaches the camera over its relay.
    ReachOverRelay({n2.Address()}, "CLU-SILENT-1", rec);
    // Node 1 wakes up holding a registration the store gave to node 2: it ends it.
    n1.Freeze(false);
    EXPECT_EQ(0, Resolve(n2.Address(), "CLU-SILENT-1").status);
    EXPECT_TRUE(WaitFor([&] { return Resolve(n1.Address(), "CLU-SILENT-1").port == device.SessionPort(); }));
    EXPECT_EQ(0, device.RegistrationResult(1));
}

}  // namespace
