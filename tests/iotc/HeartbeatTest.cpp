// The device's half of a registration's heartbeat, against a scripted
// rendezvous server: a server that never beats (an older one) is pinged every
// second and kept however quiet it is; a server that beats is pinged only as
// often as its alive time asks; a server whose beats stop is left for another
// connection (the device registers anew) although its TCP connection stays up.
#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

// Accepts registrations (any proof, over TLS with a key of its own) and then
// beats, or not, as told; counts what each registration's device sends.
class CScriptedServer {
public:
    // beatChannel 0: never beats; else pings with this channel every beatMs
    // until beatsLeft of them went out (-1: for ever).
    CScriptedServer(uint8_t beatChannel, int beatMs, int beatsLeft)
        : m_channel(beatChannel), m_beatMs(beatMs), m_beatsLeft(beatsLeft) {
        sockaddr_in a{};
        iotc::net::ParseHost("127.0.0.1", 0, a);
        m_listen = iotc::net::ListenTcp(a);
        m_thread = std::thread([this] { Main(); });
    }
    ~CScriptedServer() {
        m_stop.Wake();
        m_thread.join();
        iotc::net::CloseFd(m_listen);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(iotc::net::LocalPort(m_listen)); }
    int Accepted() const { return m_accepted.load(); }
    int PingsOfFirst() const { return m_pings.load(); }
    bool FirstClosed() const { return m_firstClosed.load(); }

private:
    void Main() {
        std::vector<int> held;
        while (!m_stop.Woken()) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0 || !(p[0].revents & POLLIN)) continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            if (m_accepted++ == 0)
                Serve(fd);  // until the device leaves or the test ends
            else
                held.push_back(fd);  // later connections are only counted
        }
        for (int fd : held) ::close(fd);
    }
    void Serve(int tcp) {
        auto tunnel = iotc::CTlsTunnel::Accept(tcp, m_tls, 5000);
        if (!tunnel) return;
        const int fd = tunnel->TakeLocalFd();
        wire::CFrameDecoder d;
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), m_stop.Fd()) != iotc::net::kOk) {
            ::close(fd);
            return;
        }
        CFakeDevice::Send(fd, wire::kRegisterChallenge, 0,
                          wire::EncodeChallenge(wire::RandomArray<wire::kChallengeSize>()));
        iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), m_stop.Fd());
        CFakeDevice::Send(fd, wire::kRegisterAck, 0, wire::EncodeI32(0));
        auto nextBeat = iotc::net::Clock::now();
        for (;;) {
            if (m_channel && m_beatsLeft != 0 && iotc::net::Clock::now() >= nextBeat) {
                CFakeDevice::Send(fd, wire::kPing, m_channel, {});
                nextBeat = iotc::net::After(m_beatMs);
                if (m_beatsLeft > 0) --m_beatsLeft;
            }
            const auto io = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(50), m_stop.Fd());
            if (io == iotc::net::kOk && h.type == wire::kPing) ++m_pings;
            if (io == iotc::net::kClosed || io == iotc::net::kBroken) {
                m_firstClosed = true;
                break;
            }
            if (io == iotc::net::kWoken) break;
        }
        ::close(fd);
    }

    const std::unique_ptr<wire::CDeviceKey> m_key = wire::CDeviceKey::Generate();
    const std::shared_ptr<iotc::CTlsServerContext> m_tls = iotc::CTlsServerContext::Make(*m_key);
    const uint8_t m_channel;
    const int m_beatMs;
    int m_beatsLeft;  // server thread only
    int m_listen = -1;
    iotc::net::CWaker m_stop;
    std::thread m_thread;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_pings{0};
    std::atomic<bool> m_firstClosed{false};
};

struct tagBeatCase {
    const char* name;
    uint8_t channel;         // 0: the server never beats
    int beatsLeft;           // -1: beats for ever
    int minPings, maxPings;  // the device's pings within the watch
    bool leaves;             // the device drops the registration and registers anew
};

void PrintTo(const tagBeatCase& c, std::ostream* os) {
    *os << c.name;
}

class RegistrationBeat : public ::testing::TestWithParam<tagBeatCase> {};

// Watched for longer than a beating server may stay silent.
constexpr auto kWatch = std::chrono::milliseconds(wire::kServerSilentMs + 3000);

TEST_P(RegistrationBeat, DevicePingsAsTheServerAsksAndLeavesOnlyASilentOne) {
    const tagBeatCase& c = GetParam();
    CScriptedServer server(c.channel, 1000, c.beatsLeft);
    iotc::CIotcDevice device(DeviceConfig("BEAT-UID", 0, {server.Address()}), nullptr);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    if (c.leaves) {
        // Left while its TCP connection was open, then registered again (the
        // script takes the second registration without a word).
        EXPECT_TRUE(WaitFor([&] { return server.FirstClosed(); }, kWatch));
        EXPECT_TRUE(WaitFor([&] { return server.Accepted() >= 2; }));
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::milliseconds(wire::kServerSilentMs - 3000))
            << "not before the server had been silent for a while";
    } else {
        std::this_thread::sleep_for(kWatch);
        EXPECT_FALSE(server.FirstClosed());
        EXPECT_EQ(1, device.RegisteredServers());
        EXPECT_EQ(1, server.Accepted());
        EXPECT_GE(server.PingsOfFirst(), c.minPings);
        EXPECT_LE(server.PingsOfFirst(), c.maxPings);
    }
}

// Channel 60: the server waits 60 s, so the device pings every 20 s (not
// within the watch); channel 9: every 3 s.
INSTANTIATE_TEST_SUITE_P(Servers, RegistrationBeat,
                         ::testing::Values(tagBeatCase{"OlderServerNeverBeats", 0, -1, 8, 13, false},
                                           tagBeatCase{"BeatsAskForRarePings", 60, -1, 0, 0, false},
                                           tagBeatCase{"BeatsAskForAPingEveryThreeSeconds", 9, -1, 2, 4,
                                                       false},
                                           tagBeatCase{"BeatsStop", 9, 2, 0, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
