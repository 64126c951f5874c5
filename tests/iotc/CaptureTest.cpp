// What someone on the path sees: a tap between client and camera records
// every byte of a session that logs in and reads a control reply carrying a
// secret, on each path (LAN, P2P, relay); none of it may show the secret,
// the user name or anything but TLS records after the relay's own frames.
#include <algorithm>

#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr uint32_t kAskSecret = 0x7A01;
constexpr uint32_t kSecretReply = 0x7A02;
const std::string kMarker = "wifi-psk:Quelix-Marker-7f3c91";

// Answers kAskSecret with a reply that carries the marker.
class CSecretKeeper : public iotc::IDeviceListener {
public:
    void OnIOCtrl(int client, uint32_t type, const uint8_t*, size_t) override {
        if (type == kAskSecret && device)
            device->SendIOCtrl(client, kSecretReply, kMarker.data(), kMarker.size());
    }
    iotc::CIotcDevice* device = nullptr;
};

// A TCP relay on 127.0.0.1:listenPort to target that keeps a copy of every
// byte it passes, in both directions.
class CTap {
public:
    CTap(uint16_t listenPort, const sockaddr_in& target) : m_target(target) {
        sockaddr_in a{};
        iotc::net::ParseHost("127.0.0.1", listenPort, a);
        m_listen = iotc::net::ListenTcp(a);
        port = iotc::net::LocalPort(m_listen);
        m_thread = std::thread([this] { Main(); });
    }
    ~CTap() {
        m_stop.Wake();
        m_thread.join();
        iotc::net::CloseFd(m_listen);
    }
    std::string Seen() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen;
    }
    uint16_t port = 0;

private:
    void Main() {
        std::vector<std::pair<int, int>> pairs;
        char buf[65536];
        for (;;) {
            std::vector<pollfd> p = {{m_listen, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            for (auto& [a, b] : pairs) {
                p.push_back({a, POLLIN, 0});
                p.push_back({b, POLLIN, 0});
            }
            if (::poll(p.data(), p.size(), 100) < 0 || (p[1].revents & POLLIN)) break;
            const size_t polled = pairs.size();
            if (p[0].revents & POLLIN) {
                const int in = ::accept(m_listen, nullptr, nullptr);
                iotc::net::EIo io;
                const int out =
                    in >= 0 ? iotc::net::ConnectTcp(m_target, nullptr, iotc::net::After(5000), -1, io) : -1;
                if (out >= 0)
                    pairs.push_back({in, out});
                else if (in >= 0)
                    ::close(in);
            }
            for (size_t i = 0; i < polled; ++i) {
                for (int side = 0; side < 2; ++side) {
                    if (!(p[2 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const int from = side ? pairs[i].second : pairs[i].first;
                    const int to = side ? pairs[i].first : pairs[i].second;
                    const ssize_t n = ::recv(from, buf, sizeof(buf), 0);
                    if (n <= 0) {
                        ::shutdown(to, SHUT_WR);
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> g(m_lock);
                        m_seen.append(buf, size_t(n));
                    }
                    iotc::net::SendAll(to, buf, size_t(n), iotc::net::After(5000), -1);
                }
            }
        }
        for (auto& [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
    }

    sockaddr_in m_target{};
    int m_listen = -1;
    iotc::net::CWaker m_stop;
    std::mutex m_lock;  // guards m_seen
    std::string m_seen;
    std::thread m_thread;
};

struct tagPathCase {
    const char* name;
    int mode;  // as IOTC_Session_Check reports it
};

class CaptureTest : public ::testing::TestWithParam<tagPathCase> {};

TEST_P(CaptureTest, SecretReplyNeverCrossesTheWireInClear) {
    const int mode = GetParam().mode;
    CServer server;
    // The camera listens on 127.0.0.2; what the client is told (the LAN
    // reply's sender, the server's view of the registration) is 127.0.0.1,
    // where the tap sits on the same port. A relayed session goes through a
    // tap in front of the server.
    const uint16_t sessionPort = FreeTcpPort();
    const uint16_t lanPort = FreeUdpPort();
    sockaddr_in camera{}, serverAddr{};
    iotc::net::ParseHost("127.0.0.2", sessionPort, camera);
    iotc::net::ParseHostPort(server.Address(), serverAddr);
    CTap cameraTap(sessionPort, camera);
    CTap serverTap(0, serverAddr);

    CSecretKeeper keeper;
    auto cfg = DeviceConfig("CAPTURE-UID", mode == 2 ? lanPort : 0, {server.Address()});
    cfg.localAddrs = {"127.0.0.2"};
    cfg.sessionPort = sessionPort;
    iotc::CIotcDevice device(cfg, &keeper);
    keeper.device = &device;
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    const std::string tappedServer = "127.0.0.1:" + std::to_string(serverTap.port);
    CClient client({mode == 2 ? std::vector<std::string>{} : std::vector<std::string>{tappedServer},
                    mode == 2 ? lanPort : uint16_t(0), mode == 1});
    const int sid = CClient::Connect("CAPTURE-UID");
    ASSERT_GE(sid, 0);
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    ASSERT_EQ(mode, info.Mode);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    ASSERT_EQ(0, avSendIOCtrl(av, kAskSecret, nullptr, 0));
    std::vector<char> reply(256);
    unsigned type = 0;
    int n = 0;
    ASSERT_TRUE(WaitFor([&] {
        n = avRecvIOCtrl(av, &type, reply.data(), int(reply.size()), 50);
        return n > 0 && type == kSecretReply;
    }));
    ASSERT_EQ(kMarker, std::string(reply.data(), size_t(n))) << "the client itself reads the secret";
    avClientStop(av);
    IOTC_Session_Close(sid);

    const std::string seen = (mode == 1 ? serverTap : cameraTap).Seen();
    // The tap saw the session: more than the reply itself, with a TLS
    // handshake record first on every path (the relay path's first is the
    // one with the server, which the lookup and the relay request go inside).
    ASSERT_GT(seen.size(), kMarker.size());
    EXPECT_EQ(0u, seen.find(std::string("\x16\x03\x01", 3)));
    for (const std::string& clear :
         {kMarker, std::string("Quelix-Marker"), std::string("admin"), std::string("CAPTURE-UID")})
        EXPECT_EQ(std::string::npos, seen.find(clear)) << "\"" << clear << "\" crossed the wire in clear";
}

INSTANTIATE_TEST_SUITE_P(Paths, CaptureTest,
                         ::testing::Values(tagPathCase{"Lan", 2}, tagPathCase{"P2P", 0},
                                           tagPathCase{"Relay", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
