// The client's lookup asks every rendezvous server it knows at once: a server
// that is down, or one that takes the connection and never answers (a node
// that hangs, or whose path black-holes), adds nothing to a connect that
// another server can answer.
#include "IotcFixture.h"

using namespace iotctest;

namespace {

// A listener whose process never accepts: the kernel completes connections
// and takes the request, and nobody ever answers it.
class CSilentServer {
public:
    CSilentServer() {
        sockaddr_in a{};
        iotc::net::ParseHost("127.0.0.1", 0, a);
        m_fd = iotc::net::ListenTcp(a);
    }
    ~CSilentServer() { iotc::net::CloseFd(m_fd); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(iotc::net::LocalPort(m_fd)); }

private:
    int m_fd = -1;
};

struct tagLookupCase {
    const char* name;
    bool silentFirst;  // the silent server stands before the live one in the client's list
    bool down;         // a port nobody listens on instead of a silent server
};

void PrintTo(const tagLookupCase& c, std::ostream* os) {
    *os << c.name;
}

class LookupParallel : public ::testing::TestWithParam<tagLookupCase> {};

// How long the client waits for one server's answer before it gives up on it.
constexpr auto kResolveWait = std::chrono::milliseconds(2000);

TEST_P(LookupParallel, ConnectDoesNotWaitForAServerThatCannotAnswer) {
    const tagLookupCase& c = GetParam();
    CServer live;
    CSilentServer silent;
    const std::string dead = c.down ? "127.0.0.1:" + std::to_string(FreeTcpPort()) : silent.Address();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("LOOKUP-UID", 0, {live.Address()}), &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    const std::vector<std::string> servers = c.silentFirst ? std::vector<std::string>{dead, live.Address()}
                                                           : std::vector<std::string>{live.Address(), dead};
    CClient client({servers});
    const auto start = std::chrono::steady_clock::now();
    const int sid = CClient::Connect("LOOKUP-UID");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(sid, 0);
    // Not a speed figure: a connect that waited out the silent server's
    // answer took this long at least, whatever the machine.
    EXPECT_LT(took, kResolveWait);
    EXPECT_GE(CClient::Login(sid), 0);
    IOTC_Session_Close(sid);
}

INSTANTIATE_TEST_SUITE_P(Servers, LookupParallel,
                         ::testing::Values(tagLookupCase{"SilentServerFirst", true, false},
                                           tagLookupCase{"SilentServerLast", false, false},
                                           tagLookupCase{"DownServerFirst", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LookupParallel, AllServersSilentEndsAtTheLookupBoundAsOffline) {
    CSilentServer a, b;
    CClient client({{a.Address(), b.Address()}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IOTC_ER_DEVICE_OFFLINE, CClient::Connect("NOBODY-UID"));
    // Both were asked at once: one wait, not two.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kResolveWait);
}

}  // namespace
