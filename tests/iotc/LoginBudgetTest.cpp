// One wrong-password budget per camera, whatever the path: guesses through
// p2pserver's TCP relay (no source address) and over ICE with the offer's
// candidates relabelled "relay" (a type only the client vouches for) hold the
// right password back exactly as guesses on a direct path do. A change of
// the password ends the other sessions that logged in with the old one.
#include <algorithm>

#include "IotcFixture.h"
#include "iotc/src/IceLink.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr char kUid[] = "BUDGET-UID";

enum EPath { kDirect, kServerRelay, kIceRelabelled };

// A client session opened by hand over one path, up to the connect answer;
// logins are then sent by hand with the proof bound to that path's session.
struct tagPathSession {
    tagPathSession(EPath path, const iotc::CIotcDevice& device, const CServer& server, const char* from) {
        if (path == kDirect) {
            dial = DialTls(device.SessionPort(), 0, from);
            if (!dial) return;
            fd = dial->fd;
            binding = dial->tunnel->Binding();
        } else if (path == kServerRelay) {
            OpenRelay(server);
        } else {
            OpenIce(server);
        }
        if (fd < 0) return;
        CFakeDevice::Send(fd, wire::kConnect, 0,
                          wire::EncodeConnect({kUid, wire::RandomArray<wire::kChallengeSize>()}));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        connected = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
                    wire::DecodeConnectAck(p, h.length, ack) && ack.result == 0;
    }
    ~tagPathSession() {
        if (!dial) iotc::net::CloseFd(fd);
    }
    // The device's answer to a login with password; 1 when the session ended instead.
    int32_t Login(const std::string& password) {
        const wire::tagLogin login{
            "admin", wire::LoginProof(password, ack.nonce.data(), ack.nonce.size(), binding, "admin")};
        CFakeDevice::Send(fd, wire::kLogin, 0, wire::EncodeLogin(login));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        wire::tagLoginAck a;
        if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            !wire::DecodeLoginAck(p, h.length, a))
            return 1;
        return a.result;
    }

    // p2pserver's relay: the server pipes this connection to the camera, TLS runs through it.
    void OpenRelay(const CServer& server) {
        int tcp = Dial(server);
        wire::CFrameDecoder rd;
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        int32_t ready = 1;
        if (tcp < 0 ||
            iotc::net::SendFrame(tcp, wire::kRelayReq, 0, wire::EncodeUid(kUid), iotc::net::After(5000),
                                 -1) != iotc::net::kOk ||
            iotc::net::RecvFrame(tcp, rd, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            h.type != wire::kRelayReady || !wire::DecodeI32(p, h.length, ready) || ready != 0) {
            iotc::net::CloseFd(tcp);
            return;
        }
        iotc::net::EIo io;
        dial = std::make_unique<tagTlsDial>();
        dial->tunnel = iotc::CTlsTunnel::Connect(tcp, iotc::net::After(5000), -1, io);
        if (!dial->tunnel) return;
        dial->fd = dial->tunnel->TakeLocalFd();
        fd = dial->fd;
        binding = dial->tunnel->Binding();
    }

    // ICE through the server's signalling, every candidate of the offer
    // labelled "relay" though each is a plain host address.
    void OpenIce(const CServer& server) {
        int sig = Dial(server);
        wire::CFrameDecoder sd(8192);
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        int32_t status = 1;
        iotc::tagIceOptions o;
        const bool asked =
            sig >= 0 &&
            iotc::net::SendFrame(sig, wire::kIceReq, 0, wire::EncodeUid(kUid), iotc::net::After(5000), -1) ==
                iotc::net::kOk &&
            iotc::net::RecvFrame(sig, sd, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
            h.type == wire::kIceServers && wire::DecodeIceServers(p, h.length, status, o.servers) &&
            status == 0;
        if (!asked) {
            iotc::net::CloseFd(sig);
            return;
        }
        o.controlling = true;
        sockaddr_in local{};
        iotc::net::ParseHost("127.0.0.1", 0, local);
        o.localAddrs = {local};
        ice = iotc::CIceLink::Start(o);
        bool aborted = false;
        std::string offer = ice ? ice->LocalSdp(iotc::net::After(5000), -1, aborted) : "";
        for (size_t at; (at = offer.find(" typ host")) != std::string::npos;)
            offer.replace(at, 9, " typ relay");
        uint32_t answered = 1;
        std::string answer;
        const bool signalled =
            offer.find(" typ relay") != std::string::npos &&
            iotc::net::SendFrame(sig, wire::kIceOffer, 0, std::vector<uint8_t>(offer.begin(), offer.end()),
                                 iotc::net::After(5000), -1) == iotc::net::kOk &&
            iotc::net::RecvFrame(sig, sd, h, p, iotc::net::After(10000), -1) == iotc::net::kOk &&
            h.type == wire::kIceReply && wire::DecodeWordSdp(p, h.length, answered, answer) && answered == 0;
        iotc::net::CloseFd(sig);
        if (!signalled || !ice->SetRemote(answer)) return;
        iotc::EIcePath path = iotc::kIceHost;
        sockaddr_in remote{};
        fd = ice->WaitStream(iotc::net::After(10000), -1, path, remote);
        binding = ice->Binding();
    }

    std::unique_ptr<tagTlsDial> dial;
    std::shared_ptr<iotc::CIceLink> ice;
    int fd = -1;
    wire::tagDigest binding{};
    wire::CFrameDecoder d;
    wire::tagConnectAck ack;
    bool connected = false;
};

struct tagPathCase {
    const char* name;
    EPath path;
};

void PrintTo(const tagPathCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginBudget : public ::testing::TestWithParam<tagPathCase> {};

TEST_P(LoginBudget, ThirtyWrongPasswordsHoldTheRightOneBack) {
    const tagPathCase& c = GetParam();
    CServer server(10000, [](p2pserver::tagServerConfig& s) {
        s.ice = true;
        s.offersPerAddress = s.offerAddressBurst = 1e6;  // the guesses' offers all reach the camera
    });
    auto cfg = DeviceConfig(kUid, 0, {server.Address()});
    cfg.loginFailuresPerMinute = 5;
    cfg.loginBackoffMs = 600000;  // longer than the test: the wait never ends here
    cfg.maxClients = 64;
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    // 30 guesses, a new session whenever the device is about to close one.
    int guesses = 0;
    while (guesses < 30) {
        tagPathSession s(c.path, device, server, "127.0.0.1");
        ASSERT_TRUE(s.connected) << "session after " << guesses << " guesses";
        for (int i = 0; i < cfg.loginFailuresPerSession - 1 && guesses < 30; ++i, ++guesses)
            ASSERT_EQ(AV_ER_LOGIN_REFUSED, s.Login("guess-" + std::to_string(guesses)));
    }
    tagPathSession right(c.path, device, server, "127.0.0.1");
    ASSERT_TRUE(right.connected);
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, right.Login("secret")) << "the right password is not even looked at";
    EXPECT_EQ(0u, rec.Logins());

    // The per-address rule of direct paths still holds: another address gets in.
    tagPathSession neighbour(kDirect, device, server, "127.0.0.2");
    ASSERT_TRUE(neighbour.connected);
    EXPECT_EQ(0, neighbour.Login("secret"));
}

INSTANTIATE_TEST_SUITE_P(Paths, LoginBudget,
                         ::testing::Values(tagPathCase{"direct", kDirect},
                                           tagPathCase{"server_relay", kServerRelay},
                                           tagPathCase{"ice_relabelled_relay", kIceRelabelled}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginBudget, RelayedGuessesFromManySessionsShareOneBudget) {
    CServer server;
    auto cfg = DeviceConfig(kUid, 0, {server.Address()});
    cfg.loginFailuresPerMinute = 3;
    cfg.loginBackoffMs = 600000;
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    // Three sessions at once, one guess each: together they spend the budget.
    std::vector<std::unique_ptr<tagPathSession>> sessions;
    for (int i = 0; i < 4; ++i) {
        sessions.push_back(std::make_unique<tagPathSession>(kServerRelay, device, server, nullptr));
        ASSERT_TRUE(sessions.back()->connected);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(AV_ER_LOGIN_REFUSED, sessions[size_t(i)]->Login("guess"));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, sessions[3]->Login("secret"));
}

TEST(PasswordChange, EndsTheOtherSessionsThatLoggedIn) {
    CServer server;
    auto cfg = DeviceConfig(kUid, 0);
    CRecorder rec;
    iotc::CIotcDevice device(cfg, &rec);
    ASSERT_EQ(0, device.Start());
    tagPathSession owner(kDirect, device, server, "127.0.0.1");
    tagPathSession other(kDirect, device, server, "127.0.0.2");
    tagPathSession stranger(kDirect, device, server, "127.0.0.3");  // connected, not logged in
    ASSERT_TRUE(owner.connected && other.connected && stranger.connected);
    ASSERT_EQ(0, owner.Login("secret"));
    ASSERT_EQ(0, other.Login("secret"));
    ASSERT_TRUE(WaitFor([&] { return rec.Logins() == 2; }));
    const int ownerId = [&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.logins[0];
    }();
    device.SetAccount("admin", "n3w-pass", ownerId);
    // The other's session ends: its connection closes.
    EXPECT_EQ(1, other.Login("secret"));
    EXPECT_TRUE(WaitFor([&] { return device.Clients().size() == 2; }));
    const auto clients = device.Clients();
    EXPECT_NE(clients.end(), std::find(clients.begin(), clients.end(), ownerId)) << "the owner stays";
    EXPECT_EQ(0, device.SendIOCtrl(ownerId, 0x1234, "x", 1));
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, stranger.Login("secret")) << "the old password is gone";
    EXPECT_EQ(0, stranger.Login("n3w-pass"));
    // Setting the same account again changes nothing and ends nobody.
    device.SetAccount("admin", "n3w-pass");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(2u, device.Clients().size());
}

}  // namespace
