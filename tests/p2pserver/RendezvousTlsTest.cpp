// The rendezvous runs TLS 1.3 to the server's own key: a peer speaking the
// old clear-text lookup learns nothing, a server (or a proxy on the path)
// with another key is refused by a client and by a camera that pinned the
// key, with a log line saying so, and a camera without a pin takes the key
// at first contact and keeps it beside its device key. Addresses may name hosts.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../iotc/IotcFixture.h"
#include "CameraProgram.h"
#include "common/Program.h"
#include "common/TestDir.h"

using namespace iotctest;
using testutil::CProgram;
namespace wire = iotc::wire;

namespace {

struct tagServerProc {
    std::unique_ptr<CProgram> program;
    std::string address;
    std::string pin;  // hex
};

// A real p2pserver on port with a state folder; its pin from the line it prints at start.
tagServerProc StartServer(const std::string& log, uint16_t port, const std::string& state) {
    tagServerProc s;
    s.address = "127.0.0.1:" + std::to_string(port);
    s.program = std::make_unique<CProgram>(
        std::vector<std::string>{P2PSERVER_PATH, "--listen", s.address, "--state", state}, log);
    EXPECT_TRUE(s.program->WaitOutput("listening")) << s.program->Output();
    const std::string out = s.program->Output();
    const size_t at = out.find("key pin ");
    if (at != std::string::npos) s.pin = out.substr(at + 8, 64);
    return s;
}

// iotc-probe logging in to uid through server only (nobody answers on its LAN port).
std::unique_ptr<CProgram> StartProbe(const std::string& uid, const std::string& server,
                                     const std::string& logs) {
    std::filesystem::create_directories(logs + "/N7");
    return std::make_unique<CProgram>(
        std::vector<std::string>{IOTC_PROBE_PATH, uid, "admin", "secret", "--seconds", "1", "--server",
                                 server, "--lan-broadcast", "127.255.255.255", "--lan-port",
                                 std::to_string(FreeUdpPort()), "--local-addr", "127.0.0.1"},
        logs + "/probe.out", std::vector<std::string>{"XDG_STATE_HOME=" + logs});
}

bool Online(const std::string& server, const std::string& uid) {
    return WaitFor([&] { return Resolve(server, uid).status == 0; });
}

constexpr char kRefused[] = "refused server";

}  // namespace

// A peer that speaks the old clear-text lookup gets no answer, only the end
// of the connection; the server's key is made once in its state folder
// (owner-only) and is the same after a restart.
TEST(RendezvousTls, ClearTextLookupGetsNothingAndTheKeyOutlivesARestart) {
    TestDir dir;
    const uint16_t port = FreeTcpPort();
    const std::string state = dir.Path() + "/state";
    std::string firstPin;
    {
        auto server = StartServer(dir.Path() + "/p2p1.out", port, state);
        ASSERT_EQ(64u, server.pin.size()) << server.program->Output();
        firstPin = server.pin;
        auto cam = StartCamera("TLS-PLAIN-1", dir.Path() + "/cam", dir.Path() + "/cam-logs", server.address);
        ASSERT_TRUE(Online(server.address, "TLS-PLAIN-1")) << "a camera registers over TLS";
        const int fd = DialRaw(server.address);
        ASSERT_GE(fd, 0);
        iotc::net::SendFrame(fd, wire::kResolve, 0, wire::EncodeUid("TLS-PLAIN-1"), iotc::net::After(2000),
                             -1);
        wire::CFrameDecoder d;
        wire::tagFrameHeader h{};
        const uint8_t* p = nullptr;
        const iotc::net::EIo io = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1);
        EXPECT_FALSE(io == iotc::net::kOk && h.type == wire::kResolveAck)
            << "a clear-text lookup was answered";
        ::close(fd);
        EXPECT_EQ(0, cam->End());
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat((state + "/server.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    auto again = StartServer(dir.Path() + "/p2p2.out", port, state);
    EXPECT_EQ(firstPin, again.pin) << "the restarted server has the same key";
}

// Another server at the address a camera and a client know: a camera that
// took the real key at first contact (kept beside its device key), a camera
// and a client given the pin in the address, all refuse it and say why; the
// impostor learns no registration and no lookup.
TEST(RendezvousTls, ServerWithAnotherKeyIsRefusedByPinnedCamerasAndClients) {
    TestDir dir;
    const uint16_t port = FreeTcpPort();
    std::string realPin;
    {
        auto real = StartServer(dir.Path() + "/real.out", port, dir.Path() + "/real-state");
        realPin = real.pin;
        auto cam =
            StartCamera("TLS-FIRST-1", dir.Path() + "/first", dir.Path() + "/first-logs", real.address);
        ASSERT_TRUE(Online(real.address, "TLS-FIRST-1"));
        EXPECT_NE(std::string::npos, ReadAll(dir.Path() + "/first/server-pins").find(realPin))
            << "the camera keeps the key it took at first contact";
        EXPECT_EQ(0, cam->End());
    }
    auto fake = StartServer(dir.Path() + "/fake.out", port, dir.Path() + "/fake-state");
    ASSERT_NE(realPin, fake.pin);
    const std::string pinned = fake.address + "#" + realPin;
    struct tagCase {
        const char* uid;
        std::string state;  // "first": the camera that took the real key before
        std::string server;
    } cases[] = {{"TLS-FIRST-1", dir.Path() + "/first", fake.address},
                 {"TLS-PINNED-1", dir.Path() + "/pinned", pinned}};
    for (const tagCase& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string logs = c.state + "-logs2";
        auto cam = StartCamera(c.uid, c.state, logs, c.server);
        EXPECT_TRUE(WaitFor([&] {
            return ReadAll(logs + "/N7/iotc_err.log").find(kRefused) != std::string::npos;
        })) << "the camera says it refused the server";
        EXPECT_NE(std::string::npos, ReadAll(logs + "/N7/iotc_err.log").find(realPin));
        EXPECT_EQ(IOTC_ER_UNKNOWN_UID, Resolve(fake.address, c.uid).status)
            << "the impostor got a registration";
        EXPECT_EQ(0, cam->End());
    }
    auto probe = StartProbe("TLS-FIRST-1", pinned, dir.Path() + "/probe-logs");
    EXPECT_NE(0, probe->Exited());
    EXPECT_NE(std::string::npos, ReadAll(dir.Path() + "/probe-logs/N7/iotc_err.log").find(kRefused))
        << probe->Output();
}

// A proxy on the path that ends TLS with a key of its own and passes
// everything on to the real server (where it could rewrite the lookup's
// answer): a client pinned to the real key sends it nothing at all -- no
// lookup, no login, no password proof -- and does not get in.
TEST(RendezvousTls, ProxyWithItsOwnKeyGetsNothingFromAPinnedClient) {
    TestDir dir;
    auto real = StartServer(dir.Path() + "/real.out", FreeTcpPort(), dir.Path() + "/real-state");
    auto cam = StartCamera("TLS-MITM-1", dir.Path() + "/cam", dir.Path() + "/cam-logs", real.address);
    ASSERT_TRUE(Online(real.address, "TLS-MITM-1"));

    const auto proxyKey = wire::CDeviceKey::Generate();
    auto proxyTls = iotc::CTlsServerContext::Make(*proxyKey);
    sockaddr_in at{};
    iotc::net::ParseHost("127.0.0.1", 0, at);
    int listenFd = iotc::net::ListenTcp(at);
    ASSERT_GE(listenFd, 0);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(iotc::net::LocalPort(listenFd));
    std::atomic<int> accepted{0}, plainBytes{0};
    iotc::net::CWaker stop;
    std::thread proxy([&] {
        std::vector<std::unique_ptr<iotc::CTlsTunnel>> tunnels;
        for (;;) {
            pollfd p[2] = {{listenFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) break;
            const int fd = ::accept(listenFd, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted;
            auto tunnel = iotc::CTlsTunnel::Accept(fd, proxyTls, 5000);
            if (!tunnel) continue;
            const int plain = tunnel->TakeLocalFd();
            // Whatever the client says in clear to the proxy is counted (and would go on to the server).
            pollfd q[2] = {{plain, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
            while (::poll(q, 2, 5000) > 0 && !(q[1].revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::recv(plain, buf, sizeof(buf), 0);
                if (n <= 0) break;
                plainBytes += int(n);
            }
            ::close(plain);
            tunnels.push_back(std::move(tunnel));
        }
    });
    auto probe = StartProbe("TLS-MITM-1", proxyAddress + "#" + real.pin, dir.Path() + "/probe-logs");
    EXPECT_NE(0, probe->Exited());
    EXPECT_EQ(std::string::npos, probe->Output().find("login=0")) << probe->Output();
    EXPECT_GE(accepted.load(), 1) << "the client never came to the proxy";
    EXPECT_EQ(0, plainBytes.load()) << "the client spoke to the proxy";
    EXPECT_NE(std::string::npos, ReadAll(dir.Path() + "/probe-logs/N7/iotc_err.log").find(kRefused));
    stop.Wake();
    proxy.join();
    ::close(listenFd);
    EXPECT_EQ(0, cam->End());
}

// Host names wherever an address goes: a camera registering at
// localhost:PORT and a client asking localhost:PORT#PIN meet.
TEST(RendezvousTls, HostNamesResolve) {
    sockaddr_in a{};
    ASSERT_TRUE(iotc::net::ParseHostPort("localhost:4567", a));
    EXPECT_EQ("127.0.0.1", iotc::net::AddrText(a));
    EXPECT_EQ(4567, iotc::net::Port(a));
    TestDir dir;
    const uint16_t port = FreeTcpPort();
    auto server = StartServer(dir.Path() + "/p2p.out", port, dir.Path() + "/state");
    const std::string byName = "localhost:" + std::to_string(port);
    auto cam = StartCamera("TLS-NAME-1", dir.Path() + "/cam", dir.Path() + "/cam-logs", byName);
    ASSERT_TRUE(Online(server.address, "TLS-NAME-1")) << ReadAll(dir.Path() + "/cam-logs/N7/iotc_err.log");
    auto probe = StartProbe("TLS-NAME-1", byName + "#" + server.pin, dir.Path() + "/probe-logs");
    EXPECT_EQ(0, probe->Exited()) << probe->Output();
    EXPECT_NE(std::string::npos, probe->Output().find("login=0")) << probe->Output();
    EXPECT_EQ(0, cam->End());
}
