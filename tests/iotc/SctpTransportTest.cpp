// DTLS and SCTP under a session's frames, over a pair of UDP sockets on
// loopback (as an ICE pair in datagram mode carries them): frames arrive
// whole and in order both ways, the client reads the device's key and both
// ends export the same login binding, a peer with the wrong kind of key or
// one sending junk never gets a session, and links opened and closed in a
// loop give their descriptors back.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "IotcFixture.h"
#include "common/Memory.h"
#include "iotc/src/SctpTransport.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wire = iotc::wire;
using iotc::CSctpTransport;

namespace {

using testutil::OpenFds;

// One end's UDP socket and the thread that feeds what arrives to its transport.
class CEnd {
public:
    CEnd() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        iotc::net::ParseHost("127.0.0.1", 0, a);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        a.sin_port = htons(iotc::net::LocalPort(m_fd));
        m_addr = a;
    }
    ~CEnd() {
        Stop();
        ::close(m_fd);
    }
    const sockaddr_in& Addr() const { return m_addr; }
    void SendTo(const sockaddr_in& to, const void* data, size_t size) {
        ::sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    CSctpTransport::Output To(const sockaddr_in& to) {
        return [this, to](const uint8_t* d, size_t n) {
            if (!cut) SendTo(to, d, n);
        };
    }
    // While set, everything this end sends is lost on the way (a stalled path).
    std::atomic<bool> cut{false};
    ssize_t Receive(void* buf, size_t size, int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        return ::recv(m_fd, buf, size, 0);
    }
    void Feed(CSctpTransport* t) {
        m_thread = std::thread([this, t] {
            std::vector<uint8_t> buf(65536);
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const ssize_t n = ::recv(m_fd, buf.data(), buf.size(), 0);
                if (n > 0) t->Input(buf.data(), size_t(n));
            }
        });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    int m_fd = -1;
    sockaddr_in m_addr{};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct tagLink {
    explicit tagLink(const std::shared_ptr<iotc::CTlsServerContext>& ctx) {
        server = CSctpTransport::Server(device.To(client_.Addr()), ctx);
        device.Feed(server.get());
        client = CSctpTransport::Client(client_.To(device.Addr()));
        client_.Feed(client.get());
    }
    ~tagLink() {
        client_.Stop();
        device.Stop();
    }
    CEnd device, client_;
    std::unique_ptr<CSctpTransport> server, client;
};

std::vector<uint8_t> Frame(uint8_t type, uint8_t channel, size_t size, uint8_t seed) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 31 + seed);
    std::vector<uint8_t> out;
    wire::AppendFrame(out, type, channel, payload.data(), payload.size());
    return out;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

std::vector<uint8_t> ReadExactly(int fd, size_t size) {
    std::vector<uint8_t> out(size);
    size_t at = 0;
    while (at < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t n = ::recv(fd, out.data() + at, size - at, 0);
        if (n <= 0) break;
        at += size_t(n);
    }
    out.resize(at);
    return out;
}

TEST(SctpTransport, FramesCrossWholeBothWaysAndBothEndsShareTheBindingAndTheDeviceKey) {
    auto key = wire::CDeviceKey::Generate();
    auto ctx = iotc::CTlsServerContext::Make(*key);
    ASSERT_TRUE(ctx);
    tagLink link(ctx);
    ASSERT_TRUE(link.server && link.client);
    const int c = link.client->WaitUp(iotc::net::After(10000), -1);
    const int d = link.server->WaitUp(iotc::net::After(10000), -1);
    ASSERT_GE(c, 0);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(wire::BytesEqual(key->Public().data(), link.client->PeerKey().data(), key->Public().size()));
    const wire::tagDigest zero{};
    EXPECT_FALSE(wire::DigestEqual(zero, link.client->Binding()));
    EXPECT_TRUE(wire::DigestEqual(link.client->Binding(), link.server->Binding()));

    // Control and RDT frames of sizes around the packet size up to the
    // largest; each side reads back exactly what the other wrote, in order.
    std::vector<uint8_t> up, down;
    const size_t sizes[] = {0, 1, 1151, 1152, 1153, 4000, wire::kMaxRdtData};
    uint8_t seed = 0;
    for (int round = 0; round < 20; ++round) {
        for (size_t n : sizes) {
            auto f = Frame(wire::kRdtData, 1, n, ++seed);
            up.insert(up.end(), f.begin(), f.end());
            auto v = Frame(wire::kRdtData, 2, n, ++seed);
            down.insert(down.end(), v.begin(), v.end());
        }
        auto ctl = Frame(wire::kIoCtrl, 0, 4 + wire::kMaxIoCtrl, ++seed);
        up.insert(up.end(), ctl.begin(), ctl.end());
    }
    std::thread writer([&] { EXPECT_TRUE(WriteAll(c, up)); });
    EXPECT_TRUE(WriteAll(d, down));
    EXPECT_EQ(up, ReadExactly(d, up.size()));
    EXPECT_EQ(down, ReadExactly(c, down.size()));
    writer.join();

    // Live video goes whole too (on the stream that may give up on old frames).
    const auto video = Frame(wire::kVideo, 0, wire::kVideoHead + wire::kVideoChunk, 7);
    EXPECT_TRUE(WriteAll(d, video));
    EXPECT_EQ(video, ReadExactly(c, video.size()));

    // The device side closing its end closes the client's.
    ::close(d);
    uint8_t byte;
    pollfd p{c, POLLIN, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 10000));
    EXPECT_EQ(0, ::recv(c, &byte, 1, 0));
    ::close(c);
}

TEST(SctpTransport, JunkDatagramsAndAServerWithoutADeviceKeyGiveNoSession) {
    // Junk instead of a DTLS hello: the device side never comes up, and nothing breaks.
    {
        auto key = wire::CDeviceKey::Generate();
        CEnd device, attacker;
        auto server = CSctpTransport::Server(device.To(attacker.Addr()), iotc::CTlsServerContext::Make(*key));
        ASSERT_TRUE(server);
        device.Feed(server.get());
        const char* junk[] = {"", "\x16\xfe\xfd", "GET / HTTP/1.0\r\n\r\n"};
        for (const char* j : junk) attacker.SendTo(device.Addr(), j, std::strlen(j));
        std::vector<uint8_t> big(1400, 0x17);
        for (int i = 0; i < 50; ++i) attacker.SendTo(device.Addr(), big.data(), big.size());
        EXPECT_EQ(-1, server->WaitUp(iotc::net::After(300), -1));
        device.Stop();
    }
    // A DTLS server whose certificate holds an RSA key, not a device key:
    // the client refuses it before anything else.
    {
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        ASSERT_TRUE(rsa);
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, rsa);
        X509_sign(cert, rsa, EVP_sha256());
        SSL_CTX* sctx = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_use_certificate(sctx, cert);
        SSL_CTX_use_PrivateKey(sctx, rsa);
        CEnd rogue, client;
        SSL* ssl = SSL_new(sctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        auto t = CSctpTransport::Client(client.To(rogue.Addr()));
        ASSERT_TRUE(t);
        client.Feed(t.get());
        // The rogue server answers the client's datagrams as DTLS would.
        std::atomic<bool> stop{false};
        std::thread serve([&] {
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                const ssize_t n = rogue.Receive(buf.data(), buf.size(), 50);
                if (n <= 0) continue;
                BIO_write(in, buf.data(), int(n));
                SSL_do_handshake(ssl);
                ERR_clear_error();
                char* data = nullptr;
                const long pending = BIO_get_mem_data(out, &data);
                if (pending > 0) rogue.SendTo(client.Addr(), data, size_t(pending));
                (void)BIO_reset(out);
            }
        });
        EXPECT_EQ(-1, t->WaitUp(iotc::net::After(10000), -1)) << "a certificate without a device key passed";
        stop = true;
        serve.join();
        client.Stop();
        SSL_free(ssl);
        SSL_CTX_free(sctx);
        X509_free(cert);
        EVP_PKEY_free(rsa);
    }
}

// A stalled path: live video written while nothing gets through is given up
// on once it is older than the AV lifetime, so after the stall the session
// gets the next picture instead of the backlog; a control frame written in
// the stall still arrives (reliable stream), and frames stay whole.
TEST(SctpTransport, AStalledPathDropsOldVideoButNoControlFrame) {
    auto key = wire::CDeviceKey::Generate();
    tagLink link(iotc::CTlsServerContext::Make(*key));
    const int c = link.client->WaitUp(iotc::net::After(10000), -1);
    const int d = link.server->WaitUp(iotc::net::After(10000), -1);
    ASSERT_GE(c, 0);
    ASSERT_GE(d, 0);
    auto video = [](uint32_t number) {
        std::vector<uint8_t> payload(wire::kVideoHead + 20000, uint8_t(number));
        wire::PutU32(payload.data(), number);
        std::vector<uint8_t> out;
        wire::AppendFrame(out, wire::kVideo, 0, payload.data(), payload.size());
        return out;
    };
    EXPECT_TRUE(WriteAll(d, video(1)));
    EXPECT_EQ(video(1), ReadExactly(c, video(1).size()));

    link.device.cut = true;
    constexpr uint32_t kStalled = 20;
    for (uint32_t n = 2; n < 2 + kStalled; ++n) EXPECT_TRUE(WriteAll(d, video(n)));
    const auto control = Frame(wire::kIoCtrl, 0, 100, 9);
    EXPECT_TRUE(WriteAll(d, control));
    // Well past the AV lifetime, with SCTP retransmitting into the void.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * CSctpTransport::kAvLifetimeMs));
    link.device.cut = false;
    const auto after = video(100);
    EXPECT_TRUE(WriteAll(d, after));

    // Whole frames come in until the one after the stall; the control frame among them.
    wire::CFrameDecoder decoder(1 << 20);
    std::vector<uint32_t> pictures;
    bool controlSeen = false, afterSeen = false;
    std::vector<uint8_t> buf(65536);
    while (!(afterSeen && controlSeen)) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) break;
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        decoder.Feed(buf.data(), size_t(n));
        wire::tagFrameHeader h;
        const uint8_t* payload = nullptr;
        wire::CFrameDecoder::EResult r;
        while ((r = decoder.Next(h, payload)) == wire::CFrameDecoder::kFrame) {
            if (h.type == wire::kIoCtrl) {
                controlSeen = true;
                continue;
            }
            ASSERT_EQ(wire::kVideo, h.type);
            const uint32_t number = wire::GetU32(payload);
            const auto whole = video(number);
            ASSERT_TRUE(h.length + wire::kHeaderSize == whole.size() &&
                        std::equal(payload, payload + h.length, whole.begin() + wire::kHeaderSize))
                << "picture " << number << " came in cut or mixed";
            pictures.push_back(number);
            afterSeen = afterSeen || number == 100;
        }
        ASSERT_EQ(wire::CFrameDecoder::kNeedMore, r);
    }
    EXPECT_TRUE(controlSeen);
    EXPECT_TRUE(afterSeen);
    EXPECT_LT(pictures.size(), size_t(kStalled) + 1) << "every stalled picture was still delivered";
    ::close(c);
    ::close(d);
}

// One link up, a control frame across it, whileUp, then both ends closed.
void UseOneLink(
    const std::shared_ptr<iotc::CTlsServerContext>& ctx, const std::function<void()>& whileUp = [] {}) {
    tagLink link(ctx);
    const int c = link.client->WaitUp(iotc::net::After(10000), -1);
    const int d = link.server->WaitUp(iotc::net::After(10000), -1);
    EXPECT_GE(c, 0);
    EXPECT_GE(d, 0);
    const auto f = Frame(wire::kIoCtrl, 0, 100, 1);
    EXPECT_TRUE(WriteAll(c, f));
    EXPECT_EQ(f, ReadExactly(d, f.size()));
    whileUp();
    if (c >= 0) ::close(c);
    if (d >= 0) ::close(d);
}

// Wake-ups so far of this process's SCTP timer thread (-1: none found).
long TimerWakeups() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "sctp-timer") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

// SCTP's timers tick only while links live (and a little after): an idle
// client does not wake a hundred times a second; the next link wakes them
// again, and it works.
TEST(SctpTransport, TheTimerThreadRestsWithoutLinksAndTicksAgainForTheNext) {
    auto key = wire::CDeviceKey::Generate();
    auto ctx = iotc::CTlsServerContext::Make(*key);
    UseOneLink(ctx);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long resting = TimerWakeups();
    ASSERT_GE(resting, 0) << "no SCTP timer thread";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(TimerWakeups() - resting, 2) << "the timer thread kept ticking without links";
    UseOneLink(ctx, [] {
        const long before = TimerWakeups();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_GE(TimerWakeups() - before, 20) << "the timer thread did not wake for the new link";
    });
}

// A process whose timer thread went to rest still ends: the thread waits
// through the exit, on state that must outlive the process's destructors.
TEST(SctpTransport, AProcessEndsWhileItsTimerThreadRests) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);  // a hung exit ends by this signal instead
            auto key = wire::CDeviceKey::Generate();
            UseOneLink(iotc::CTlsServerContext::Make(*key));
            std::this_thread::sleep_for(std::chrono::seconds(4));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SctpTransport, LinksOpenedAndClosedInALoopGiveTheirDescriptorsBack) {
    auto key = wire::CDeviceKey::Generate();
    auto ctx = iotc::CTlsServerContext::Make(*key);
    auto once = [&] { UseOneLink(ctx); };
    for (int i = 0; i < 5; ++i) once();  // the process-wide SCTP stack and allocator pools settle
    const size_t fds = OpenFds();
    const auto before = testutil::ProcessMemory();
    for (int i = 0; i < 30; ++i) once();
    const auto after = testutil::ProcessMemory();
    EXPECT_EQ(fds, OpenFds());
    EXPECT_EQ(0u, iotc::LiveSctpTransports());
    // A link holds its DTLS and SCTP state and buffers; thirty kept would be
    // far more than this.
    if (testutil::kMemoryIsMeaningful) {
        EXPECT_LT(after.resident - before.resident, int64_t(4) << 20)
            << "resident memory grew by " << (after.resident - before.resident) / 1024 << " KiB";
    }
}

}  // namespace
