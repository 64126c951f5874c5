// Key pins that outlive the server: a p2pserver with a state folder keeps
// every UID's key on disk before it answers the registration, so after a
// crash and restart a stranger racing the real camera with the same UID and
// another key is refused. A cluster node keeps its pins in Redis and refuses
// a Redis that would forget them.
#include <fstream>

#include "../iotc/IotcFixture.h"
#include "CameraProgram.h"
#include "Redis.h"
#include "common/Program.h"
#include "common/TestDir.h"
#include "p2pserver/PinStore.h"

using namespace iotctest;
using testutil::CProgram;
namespace wire = iotc::wire;

namespace {

std::unique_ptr<CProgram> StartServer(const std::string& log, uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> args = {P2PSERVER_PATH, "--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<CProgram>(args, log);
}

std::string Fingerprint(const std::string& address, const std::string& uid, int32_t& status) {
    const wire::tagResolveAck ack = Resolve(address, uid);
    status = ack.status;
    return std::string(ack.fingerprint.begin(), ack.fingerprint.end());
}

TEST(PinStore, RestartedServerRefusesAnotherKeyForAPinnedUidAndTheCameraGetsIn) {
    TestDir dir;
    const std::string uid = "PIN-RESTART-1";
    const std::string server = "127.0.0.1:" + std::to_string(FreeTcpPort());
    const uint16_t port = uint16_t(std::stoi(server.substr(server.find(':') + 1)));
    const std::string state = dir.Path() + "/server";
    std::string pinned;
    {
        auto p2p = StartServer(dir.Path() + "/p2p1.out", port, {"--state", state});
        ASSERT_TRUE(p2p->WaitOutput("listening")) << p2p->Output();
        auto cam = StartCamera(uid, dir.Path() + "/real", dir.Path() + "/real-logs", server);
        int32_t status = 1;
        ASSERT_TRUE(WaitFor([&] {
            pinned = Fingerprint(server, uid, status);
            return status == 0;
        })) << "the real camera registers";
        EXPECT_EQ(0, cam->End());
        // A crash, not a clean stop: what was answered "ok" must already be on disk.
        p2p->End(SIGKILL);
    }
    auto p2p = StartServer(dir.Path() + "/p2p2.out", port, {"--state", state});
    ASSERT_TRUE(p2p->WaitOutput("listening")) << p2p->Output();
    int32_t status = 1;
    EXPECT_EQ(pinned, Fingerprint(server, uid, status)) << "the pin came back from the state folder";
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, status);
    {
        // The stranger is first at the restarted server, with its own key.
        auto stranger = StartCamera(uid, dir.Path() + "/stranger", dir.Path() + "/stranger-logs", server);
        EXPECT_TRUE(WaitFor([&] {
            return ReadAll(dir.Path() + "/stranger-logs/N7/iotc_err.log").find("refused the registration") !=
                   std::string::npos;
        })) << "the server answered the stranger";
        EXPECT_EQ(pinned, Fingerprint(server, uid, status));
        EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, status) << "the stranger is not online under the UID";
        EXPECT_EQ(0, stranger->End());
    }
    auto cam = StartCamera(uid, dir.Path() + "/real", dir.Path() + "/real-logs2", server);
    ASSERT_TRUE(WaitFor([&] {
        Fingerprint(server, uid, status);
        return status == 0;
    })) << "the real camera registers again";
    // A client that finds the camera only through the server (nobody answers on its LAN port).
    CProgram probe(
        {IOTC_PROBE_PATH, uid, "admin", "secret", "--seconds", "1", "--server", server, "--lan-broadcast",
         "127.255.255.255", "--lan-port", std::to_string(FreeUdpPort()), "--local-addr", "127.0.0.1"},
        dir.Path() + "/probe.out");
    EXPECT_EQ(0, probe.Exited()) << probe.Output();
    EXPECT_NE(std::string::npos, probe.Output().find("login=0")) << probe.Output();
    EXPECT_EQ(0, cam->End());
}

// In-process: the pin is on disk when the registration is answered, and a
// server opened on the same folder holds the UID to that key.
TEST(PinStore, PinIsOnDiskWhenTheRegistrationIsAnswered) {
    TestDir dir;
    const auto key = wire::CDeviceKey::Generate();
    const auto other = wire::CDeviceKey::Generate();
    auto withState = [&](p2pserver::tagServerConfig& c) { c.stateDir = dir.Path() + "/state"; };
    auto registerWith = [](const CServer& server, const wire::CDeviceKey& k) {
        int fd = Dial(server);
        wire::CFrameDecoder d;
        const int32_t r = RegisterByHand(fd, d, "PIN-DISK-1", k, 40000);
        iotc::net::CloseFd(fd);
        return r;
    };
    {
        CServer server(10000, withState);
        ASSERT_EQ(0, registerWith(server, *key));
        std::string error;
        auto store = p2pserver::CPinStore::Open(dir.Path() + "/state", error);
        ASSERT_TRUE(store) << error;
        std::vector<p2pserver::CPinStore::tagPin> pins;
        ASSERT_TRUE(store->Load(pins));
        ASSERT_EQ(1u, pins.size());
        EXPECT_EQ("PIN-DISK-1", pins[0].uid);
        EXPECT_TRUE(pins[0].key == key->Public());
    }
    CServer restarted(10000, withState);
    EXPECT_EQ(wire::kRegisterRefused, registerWith(restarted, *other));
    EXPECT_EQ(0, registerWith(restarted, *key));
}

TEST(PinStore, UnusableStateFolderStopsTheServerWithAClearLine) {
    TestDir dir;
    const std::string file = dir.Path() + "/not-a-folder";
    std::ofstream(file) << "x";
    auto p2p = StartServer(dir.Path() + "/p2p.out", FreeTcpPort(), {"--state", file});
    EXPECT_EQ(1, p2p->Exited());
    EXPECT_NE(std::string::npos, p2p->Output().find(file)) << p2p->Output();
    EXPECT_EQ(std::string::npos, p2p->Output().find("listening")) << p2p->Output();
}

struct tagRedisCase {
    const char* name;
    std::vector<std::string> redis;  // the private Redis's settings
    std::vector<std::string> node;   // the node's flags besides --listen, --redis, --node-id
    bool starts;
    const char* says;  // in the node's output when it does not start
};

void PrintTo(const tagRedisCase& c, std::ostream* os) {
    *os << c.name;
}

class RedisPersistence : public ::testing::TestWithParam<tagRedisCase> {};

TEST_P(RedisPersistence, NodeStartsOnlyOnARedisThatKeepsThePins) {
    const tagRedisCase& c = GetParam();
    TestDir dir;
    std::ofstream(dir.Path() + "/pw") << "s3cret-pw\n";
    std::ofstream(dir.Path() + "/bad-pw") << "wrong\n";
    CRedis redis(c.redis);
    std::vector<std::string> flags = {"--redis", "127.0.0.1:" + std::to_string(redis.Port()), "--node-id",
                                      "n1"};
    for (const std::string& f : c.node)
        flags.push_back(f == "PW" ? dir.Path() + "/pw" : f == "BADPW" ? dir.Path() + "/bad-pw" : f);
    const uint16_t port = FreeTcpPort();
    auto p2p = StartServer(dir.Path() + "/p2p.out", port, flags);
    if (!c.starts) {
        EXPECT_EQ(1, p2p->Exited()) << p2p->Output();
        EXPECT_NE(std::string::npos, p2p->Output().find(c.says)) << p2p->Output();
        return;
    }
    ASSERT_TRUE(p2p->WaitOutput("listening")) << p2p->Output();
    // The node works with it: a camera registers and is found.
    const auto key = wire::CDeviceKey::Generate();
    int fd = DialTls("127.0.0.1:" + std::to_string(port));
    wire::CFrameDecoder d;
    EXPECT_EQ(0, RegisterByHand(fd, d, "PIN-REDIS-1", *key, 40000));
    EXPECT_EQ(0, Resolve("127.0.0.1:" + std::to_string(port), "PIN-REDIS-1").status);
    iotc::net::CloseFd(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedisPersistence,
    ::testing::Values(
        tagRedisCase{"volatile_refused", {}, {}, false, "keeps nothing on disk"},
        tagRedisCase{"volatile_allowed", {}, {"--allow-volatile-redis"}, true, ""},
        tagRedisCase{"append_only_file", {"--appendonly", "yes"}, {}, true, ""},
        tagRedisCase{"snapshots", {"--save", "60 1"}, {}, true, ""},
        tagRedisCase{"password",
                     {"--appendonly", "yes", "--requirepass", "s3cret-pw"},
                     {"--redis-password-file", "PW"},
                     true,
                     ""},
        tagRedisCase{"wrong_password",
                     {"--appendonly", "yes", "--requirepass", "s3cret-pw"},
                     {"--redis-password-file", "BADPW"},
                     false,
                     "was refused"},
        tagRedisCase{
            "no_password", {"--appendonly", "yes", "--requirepass", "s3cret-pw"}, {}, false, "NOAUTH"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
