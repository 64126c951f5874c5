// Owners and newcomers get into ktcam while strangers from 16 loopback
// addresses (127.0.0.2 ... 127.0.0.17, each socket bound to its address)
// hold silent TCP connections to its session port and run TLS handshakes
// and connect requests at full speed: iotc-probe with the ticket of an
// earlier login gets in at its first attempt, a probe without one within
// 5 s, and the camera's resident memory stays bounded.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <fstream>

#include "KtCamFixture.h"
#include "common/Program.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Wire.h"

using namespace camtest;
namespace wire = iotc::wire;
namespace net = iotc::net;

namespace {

constexpr int kStrangerAddresses = 16;
constexpr size_t kSilentPerAddress = 8;

// Resident memory of a process, bytes (0 when it cannot be read).
int64_t ResidentOf(pid_t pid) {
    // VmRSS in /proc status is given in kB, so it is multiplied by 1024.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    int64_t kb = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kb) return kb * 1024;
        // Skips the rest of each line whose key does not match.
        status.ignore(4096, '\n');
    }
    return 0;
}

// The camera's session port, from a LAN lookup by hand.
uint16_t SessionPortOf(const CKtCam& cam) {
    // any binds a local port chosen by the system; to is the camera's LAN port.
    sockaddr_in any{}, to{};
    net::ParseHost("127.0.0.1", 0, any);
    net::ParseHost("127.0.0.1", cam.lanPort, to);
    int fd = net::OpenUdp(any, false);
    const auto frame = wire::EncodeLan({cam.uid, 7, 0}, false);  // a whole datagram
    uint16_t port = 0;
    // Up to 20 requests with a 250 ms poll each; stops at the first decoded reply, and does
    // nothing when the socket could not be opened.
    for (int attempt = 0; attempt < 20 && port == 0 && fd >= 0; ++attempt) {
        ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // A fresh decoder per datagram, since each one carries a whole frame.
        wire::CFrameDecoder d(512);
        if (n > 0) d.Feed(buf, size_t(n));
        wire::tagFrameHeader h;
        const uint8_t* body = nullptr;
        wire::tagLan reply;
        // Only a LAN reply frame that decodes gives the port; anything else leads to another
        // attempt.
        if (n > 0 && d.Next(h, body) == wire::CFrameDecoder::kFrame && h.type == wire::kLanReply &&
            wire::DecodeLan(body, h.length, true, reply))
            port = reply.port;
    }
    net::CloseFd(fd);
    return port;
}

// The strangers: per address one thread holding silent TCP connections (a
// new one whenever the camera drops one) and one knocking at full speed
// (TCP, TLS, connect request, the session kept until its next knock).
class CStrangers {
public:
    // Two threads per address, all started here; the destructor sets m_stop and joins them.
    explicit CStrangers(uint16_t port) {
        net::ParseHost("127.0.0.1", port, m_to);
        for (int a = 0; a < kStrangerAddresses; ++a) {
            sockaddr_in from{};
            net::ParseHost("127.0.0." + std::to_string(2 + a), 0, from);
            m_threads.emplace_back([this, from] { Silent(from); });
            m_threads.emplace_back([this, from] { Knock(from); });
        }
    }
    ~CStrangers() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
    }
    std::atomic<long> handshakes{0};  // TLS handshakes completed
    std::atomic<long> connects{0};    // connect requests answered 0
    std::atomic<long> silentOpened{0};

private:
    // Keeps up to 8 connections that send nothing; a connection that polls readable or closed
    // counts as dropped by the camera, is closed and is replaced on the next round.
    void Silent(const sockaddr_in& from) {
        std::vector<int> fds;
        while (!m_stop) {
            while (fds.size() < kSilentPerAddress && !m_stop) {
                net::EIo io;
                const int fd = net::ConnectTcp(m_to, &from, net::After(500), -1, io);
                if (fd < 0) break;
                fds.push_back(fd);
                ++silentOpened;
            }
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            ::poll(p.data(), p.size(), 50);
            // Walks backwards so erasing an entry does not shift those not yet checked.
            for (size_t i = p.size(); i-- > 0;)
                if (p[i].revents) {
                    ::close(fds[i]);
                    fds.erase(fds.begin() + long(i));
                }
        }
        for (int fd : fds) ::close(fd);
    }
    void Knock(const sockaddr_in& from) {
        struct tagHeld {
            std::unique_ptr<iotc::CTlsTunnel> tunnel;
            int fd = -1;
            ~tagHeld() { net::CloseFd(fd); }
        };
        // Holds the last two sessions; pushing a third drops the oldest, whose destructor closes
        // its descriptor.
        std::deque<std::unique_ptr<tagHeld>> held;
        while (!m_stop) {
            net::EIo io;
            const int tcp = net::ConnectTcp(m_to, &from, net::After(1000), -1, io);
            // A failed connect is retried at once, keeping the knocking at full speed.
            if (tcp < 0) continue;
            auto s = std::make_unique<tagHeld>();
            s->tunnel = iotc::CTlsTunnel::Connect(tcp, net::After(2000), -1, io);
            if (!s->tunnel) continue;
            ++handshakes;
            // From here the session's descriptor belongs to tagHeld, which closes it when the
            // entry is dropped.
            s->fd = s->tunnel->TakeLocalFd();
            wire::tagConnect connect{"KTCAMTEST0001", wire::RandomArray<wire::kChallengeSize>()};
            wire::CFrameDecoder d;
            wire::tagFrameHeader h;
            const uint8_t* p = nullptr;
            wire::tagConnectAck ack;
            if (net::SendFrame(s->fd, wire::kConnect, 0, wire::EncodeConnect(connect), net::After(2000),
                               -1) == net::kOk &&
                net::RecvFrame(s->fd, d, h, p, net::After(2000), -1) == net::kOk &&
                h.type == wire::kConnectAck && wire::DecodeConnectAck(p, h.length, ack) && ack.result == 0)
                ++connects;
            held.push_back(std::move(s));
            if (held.size() > 2) held.pop_front();
        }
    }

    sockaddr_in m_to{};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Runs iotc-probe for 0.3 s against the camera on loopback, logging to its own file; reusing a
// tickets file lets a later run log in with an earlier run's ticket.
std::unique_ptr<testutil::CProgram> Probe(const CKtCam& cam, const std::string& log,
                                          const std::string& tickets) {
    return std::make_unique<testutil::CProgram>(
        std::vector<std::string>{IOTC_PROBE_PATH, cam.uid, "admin", "secret", "--seconds", "0.3",
                                 "--lan-broadcast", "127.255.255.255", "--lan-port",
                                 std::to_string(cam.lanPort), "--local-addr", "127.0.0.1", "--tickets",
                                 tickets, "--pin", cam.PinHex()},
        log);
}

TEST(KtCamAdmission, OwnerAndNewcomerGetInWhileSixteenAddressesFlood) {
    TestDir dir;
    CKtCam cam(dir.Path() + "/cam");
    ASSERT_TRUE(cam.Start());
    const std::string tickets = dir.Path() + "/tickets";
    auto first = Probe(cam, dir.Path() + "/first.out", tickets);
    // This first login leaves a ticket in tickets for the owner's run.
    ASSERT_EQ(0, first->Exited()) << first->Output();
    const uint16_t port = SessionPortOf(cam);
    ASSERT_NE(0, port);
    // Resident size before the flood, for the memory check at the end.
    const int64_t before = ResidentOf(cam.Pid());

    CStrangers strangers(port);
    // More than 32 answered connects within 20 s show the flood is running before the owner tries.
    ASSERT_TRUE(WaitFor([&] { return strangers.connects > 2 * kStrangerAddresses; }, 20s))
        << "the flood is under way (" << strangers.connects << " connects)";

    auto owner = Probe(cam, dir.Path() + "/owner.out", tickets);
    EXPECT_EQ(0, owner->Exited()) << "the owner gets in at its first attempt: " << owner->Output();

    const auto start = std::chrono::steady_clock::now();
    bool in = false;
    int attempts = 0;
    // Each attempt uses a fresh tickets file, so the newcomer has no ticket; attempts repeat until
    // one exits 0 or 5 s pass.
    while (!in && std::chrono::steady_clock::now() - start < 5s) {
        ++attempts;
        auto newcomer = Probe(cam, dir.Path() + "/new" + std::to_string(attempts) + ".out",
                              dir.Path() + "/new-tickets" + std::to_string(attempts));
        in = newcomer->Exited() == 0;
    }
    EXPECT_TRUE(in) << "a newcomer without a ticket got in within 5 s (" << attempts << " attempts)";

    const int64_t during = ResidentOf(cam.Pid());
    std::printf(
        "flood: %ld TLS handshakes, %ld connects, %ld silent connections; ktcam resident %ld -> %ld KiB\n",
        strangers.handshakes.load(), strangers.connects.load(), strangers.silentOpened.load(),
        long(before / 1024), long(during / 1024));
    // Growth must stay under 64 MiB, 64 << 20 bytes.
    EXPECT_LT(during - before, int64_t(64) << 20) << "the camera's memory stays bounded";
    EXPECT_EQ(0, cam.Stop());
}

}  // namespace
