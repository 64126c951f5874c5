// Helpers for the SDK tests: free loopback ports, a client initialised for
// loopback only (lookups to 127.255.255.255 from 127.0.0.1), devices with a
// recording listener, an in-process rendezvous server, a scripted fake
// device for hostile bytes, and polling waits.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/KeyBook.h"
#include "common/Loopback.h"
#include "iotc/iotc_api.h"
#include "iotc/iotc_device.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"
#include "p2pserver/P2PServer.h"

namespace iotctest {

using namespace std::chrono_literals;

using testutil::WaitFor;

using testutil::FreeUdpPort;

struct tagClientSetup {
    std::vector<std::string> servers;
    uint16_t lanPort = 0;  // 0 = no LAN lookup
    bool forceRelay = false;
    unsigned aliveMs = 10000;
    unsigned lanTimeoutMs = 1500;
    bool lanFirstUse = false;  // trust a device the LAN lookup alone found
};

using testutil::CKeyBook;
using testutil::tagPin;

// Initialises the client SDK for loopback and de-initialises it in the shut-down order.
class CClient {
public:
    explicit CClient(const tagClientSetup& s = {}) {
        std::vector<const char*> servers;
        for (auto& x : s.servers) servers.push_back(x.c_str());
        const char* local[] = {"127.0.0.1"};
        EXPECT_EQ(0, IOTC_Setup_Servers(servers.data(), int(servers.size())));
        EXPECT_EQ(0, IOTC_Setup_LAN_Lookup(s.lanPort ? "127.255.255.255" : nullptr, s.lanPort));
        EXPECT_EQ(0, IOTC_Setup_Local_Addresses(local, 1));
        EXPECT_EQ(0, IOTC_Setup_Force_Relay(s.forceRelay));
        EXPECT_EQ(0, IOTC_Setup_LAN_First_Use(s.lanFirstUse));
        EXPECT_EQ(0, IOTC_Setup_Session_Alive_Timeout_Ms(s.aliveMs));
        EXPECT_EQ(0, IOTC_Initialize2(0));
        avInitialize(32);
        IOTC_Setup_P2PConnection_Timeout(8000);
        IOTC_Setup_LANConnection_Timeout(s.lanTimeoutMs);
        RDT_Set_Max_Channel_Number(4);
        EXPECT_EQ(0, RDT_Initialize());
    }
    ~CClient() {
        IOTC_Connect_Stop();
        RDT_DeInitialize();
        avDeInitialize();
        IOTC_DeInitialize();
    }
    // Connects with the pin the key book holds for uid (none when it holds none).
    static int Connect(const std::string& uid) {
        tagPin pin{};
        return CKeyBook::Find(uid, pin) ? ConnectPinned(uid, pin) : ConnectUnpinned(uid);
    }
    static int ConnectPinned(const std::string& uid, const tagPin& pin) {
        const int sid = IOTC_Get_SessionID();
        if (sid < 0) return sid;
        EXPECT_EQ(0, IOTC_Session_Expect_Fingerprint(sid, pin.data(), int(pin.size())));
        return IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
    }
    static int ConnectUnpinned(const std::string& uid) {
        const int sid = IOTC_Get_SessionID();
        if (sid < 0) return sid;
        return IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
    }
    static int Login(int sid, const char* user = "admin", const char* pass = "secret") {
        unsigned service = 0;
        int resend = -1;
        return avClientStart2(sid, user, pass, 5, &service, 0, &resend);
    }
};

// Records what a device's clients did.
class CRecorder : public iotc::IDeviceListener {
public:
    struct tagMsg {
        int client;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    void OnClientLogin(int client, const std::string&) override {
        std::lock_guard<std::mutex> g(lock);
        logins.push_back(client);
    }
    void OnClientGone(int client, iotc::EClientGone reason) override {
        std::lock_guard<std::mutex> g(lock);
        gone.push_back({client, reason});
    }
    void OnIOCtrl(int client, uint32_t type, const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> g(lock);
        msgs.push_back({client, type, std::vector<uint8_t>(data, data + size)});
    }
    size_t Logins() {
        std::lock_guard<std::mutex> g(lock);
        return logins.size();
    }
    int LastLogin() {
        std::lock_guard<std::mutex> g(lock);
        return logins.empty() ? -1 : logins.back();
    }
    size_t Msgs() {
        std::lock_guard<std::mutex> g(lock);
        return msgs.size();
    }
    std::mutex lock;
    std::vector<int> logins;
    std::vector<std::pair<int, iotc::EClientGone>> gone;
    std::vector<tagMsg> msgs;
};

// A client that knows only these servers connects to uid over the relay,
// logs in and sends one control message, which the device's recorder must get.
inline void ReachOverRelay(const std::vector<std::string>& servers, const std::string& uid, CRecorder& rec) {
    const size_t before = rec.Msgs();
    CClient client({servers, 0, true});
    const int sid = CClient::Connect(uid);
    ASSERT_GE(sid, 0);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    EXPECT_EQ(0, avSendIOCtrl(av, 0x880, nullptr, 0));
    EXPECT_TRUE(WaitFor([&] { return rec.Msgs() == before + 1; }));
    IOTC_Session_Close(sid);
}

inline iotc::tagDeviceConfig DeviceConfig(const std::string& uid, uint16_t lanPort,
                                          std::vector<std::string> servers = {}) {
    iotc::tagDeviceConfig c;
    c.uid = uid;
    c.privateKey = iotc::MakePrivateKey();
    c.user = "admin";
    c.password = "secret";
    c.lanPort = lanPort;
    c.servers = std::move(servers);
    c.localAddrs = {"127.0.0.1"};
    CKeyBook::KeepPem(uid, c.privateKey);
    return c;
}

// The next frame on a registration connection other than the server's
// heartbeat pings (which a server sends whenever it likes).
inline iotc::net::EIo RecvBesideBeats(int fd, iotc::wire::CFrameDecoder& d, iotc::wire::tagFrameHeader& h,
                                      const uint8_t*& p, int ms = 5000) {
    const auto deadline = iotc::net::After(ms);
    for (;;) {
        const auto io = iotc::net::RecvFrame(fd, d, h, p, deadline, -1);
        if (io != iotc::net::kOk || h.type != iotc::wire::kPing) return io;
    }
}

// Registers uid with key on a server connection by hand, answering the
// server's challenge with sign (the key's own signature by default); the
// server's result, or 1 when it never answered.
inline int32_t RegisterByHand(int fd, iotc::wire::CFrameDecoder& d, const std::string& uid,
                              const iotc::wire::CDeviceKey& key, uint16_t port,
                              std::function<iotc::wire::tagSignature(const std::string&)> sign = nullptr) {
    namespace wire = iotc::wire;
    wire::tagRegister r;
    r.uid = uid;
    r.key = key.Public();
    r.port = port;
    iotc::net::SendFrame(fd, wire::kRegister, 0, wire::EncodeRegister(r), iotc::net::After(5000), -1);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagChallenge challenge{};
    if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
        h.type != wire::kRegisterChallenge || !wire::DecodeChallenge(p, h.length, challenge))
        return 1;
    const std::string m = wire::RegisterProofMessage(challenge.data(), challenge.size(), uid, r.key, port);
    const wire::tagSignature proof = sign ? sign(m) : key.Sign(m.data(), m.size());
    iotc::net::SendFrame(fd, wire::kRegisterProof, 0, wire::EncodeSignature(proof), iotc::net::After(5000),
                         -1);
    int32_t result = 1;
    if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
        h.type == wire::kRegisterAck)
        wire::DecodeI32(p, h.length, result);
    return result;
}

// A client's connection to a device's session port, by hand: TLS as the SDK
// does it, then plain frames on fd. rcvbuf > 0 shrinks the network socket's
// receive buffer first (a client that reads slowly).
struct tagTlsDial {
    std::unique_ptr<iotc::CTlsTunnel> tunnel;
    int fd = -1;
    ~tagTlsDial() { iotc::net::CloseFd(fd); }
};
inline std::unique_ptr<tagTlsDial> DialTls(uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    sockaddr_in to{}, local{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    if (from) iotc::net::ParseHost(from, 0, local);
    iotc::net::EIo io;
    const int tcp = iotc::net::ConnectTcp(to, from ? &local : nullptr, iotc::net::After(5000), -1, io);
    if (tcp < 0) return nullptr;
    if (rcvbuf > 0) ::setsockopt(tcp, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    auto dial = std::make_unique<tagTlsDial>();
    dial->tunnel = iotc::CTlsTunnel::Connect(tcp, iotc::net::After(5000), -1, io);
    if (!dial->tunnel) return nullptr;
    dial->fd = dial->tunnel->TakeLocalFd();
    return dial;
}

// A rendezvous server on a free loopback port, run in-process.
class CServer {
public:
    explicit CServer(int handshakeMs = 10000,
                     const std::function<void(p2pserver::tagServerConfig&)>& tune = {}) {
        p2pserver::tagServerConfig c;
        iotc::net::ParseHostPort("127.0.0.1:0", c.listen);
        c.handshakeMs = handshakeMs;
        if (tune) tune(c);
        server = std::make_unique<p2pserver::CP2PServer>(c);
        EXPECT_EQ(0, server->Start());
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(server->Port()); }
    std::unique_ptr<p2pserver::CP2PServer> server;
};

// A raw TCP connection to the server, as a hostile peer opens it (from a
// loopback address of its own when from is given): nothing but TLS gets past it.
inline int DialRaw(const std::string& address, const char* from = nullptr) {
    sockaddr_in to{}, local{};
    iotc::net::ParseHostPort(address, to);
    if (from) iotc::net::ParseHost(from, 0, local);
    iotc::net::EIo io;
    return iotc::net::ConnectTcp(to, from ? &local : nullptr, iotc::net::After(5000), -1, io);
}
inline int DialRaw(const CServer& server, const char* from = nullptr) {
    return DialRaw(server.Address(), from);
}

// A connection to the server as a hand-made peer opens it: TLS (any server
// key), and the plain end of it; closing that ends the TLS connection too.
inline int DialTls(const std::string& address, const char* from = nullptr) {
    const int tcp = DialRaw(address, from);
    if (tcp < 0) return -1;
    iotc::net::EIo io;
    auto tunnel = iotc::CTlsTunnel::Connect(tcp, iotc::net::After(5000), -1, io);
    if (!tunnel) return -1;
    const int fd = tunnel->TakeLocalFd();
    iotc::CTlsTunnel::Release(std::move(tunnel));
    return fd;
}
inline int Dial(const CServer& server, const char* from = nullptr) {
    return DialTls(server.Address(), from);
}

using testutil::FreeTcpPort;

// Looks uid up on an open server connection; status 1 when no answer came.
inline iotc::wire::tagResolveAck ResolveOn(int fd, const std::string& uid) {
    namespace wire = iotc::wire;
    wire::tagResolveAck ack{};
    ack.status = 1;
    if (fd < 0) return ack;
    iotc::net::SendFrame(fd, wire::kResolve, 0, wire::EncodeUid(uid), iotc::net::After(5000), -1);
    wire::CFrameDecoder d;
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk)
        wire::DecodeResolveAck(p, h.length, ack);
    return ack;
}

// The same on a connection of its own to the server at address ("HOST:PORT").
inline iotc::wire::tagResolveAck Resolve(const std::string& address, const std::string& uid) {
    int fd = DialTls(address);
    const auto ack = ResolveOn(fd, uid);
    iotc::net::CloseFd(fd);
    return ack;
}
inline iotc::wire::tagResolveAck Resolve(const CServer& server, const std::string& uid) {
    return Resolve(server.Address(), uid);
}

// A device that speaks the wire format by hand: answers LAN lookups for its
// UID and runs a script on every accepted session connection.
class CFakeDevice {
public:
    using Script = std::function<void(int fd, iotc::wire::CFrameDecoder& decoder)>;

    CFakeDevice(const std::string& uid, uint16_t lanPort, Script script)
        : m_uid(uid), m_script(std::move(script)) {
        const auto fingerprint = iotc::wire::Fingerprint(Key().Public());
        tagPin pin{};
        std::copy(fingerprint.begin(), fingerprint.end(), pin.begin());
        CKeyBook::Keep(uid, pin, false);
        sockaddr_in a{};
        iotc::net::ParseHost("127.0.0.1", 0, a);
        m_listen = iotc::net::ListenTcp(a);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(lanPort);
        m_udp = iotc::net::OpenUdp(any, true);
        m_thread = std::thread([this] { Main(); });
    }
    ~CFakeDevice() {
        m_stop.Wake();
        m_thread.join();
        for (auto& t : m_sessions) t.join();
        iotc::net::CloseFd(m_listen);
        iotc::net::CloseFd(m_udp);
    }
    // Reads frames until the client's connect request; false when it never comes.
    static bool ReadConnect(int fd, iotc::wire::CFrameDecoder& d, iotc::wire::tagConnect* connect = nullptr) {
        iotc::wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        iotc::wire::tagConnect c;
        const bool ok = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
                        h.type == iotc::wire::kConnect && iotc::wire::DecodeConnect(p, h.length, c);
        if (ok && connect) *connect = c;
        return ok;
    }
    static void Send(int fd, uint8_t type, uint8_t ch, const std::vector<uint8_t>& payload) {
        iotc::net::SendFrame(fd, type, ch, payload, iotc::net::After(5000), -1);
    }
    static void SendRaw(int fd, const std::vector<uint8_t>& bytes) {
        iotc::net::SendAll(fd, bytes.data(), bytes.size(), iotc::net::After(5000), -1);
    }
    // The key every fake device proves; a fake is a device of its own, not an impostor.
    static const iotc::wire::CDeviceKey& Key() {
        static const auto key = iotc::wire::CDeviceKey::Generate();
        return *key;
    }
    static std::shared_ptr<iotc::CTlsServerContext> Tls() {
        static const auto tls = iotc::CTlsServerContext::Make(Key());
        return tls;
    }
    // A connect answer that proves key for this handshake, as a real device's does.
    static iotc::wire::tagConnectAck ProvenAck(const iotc::wire::tagConnect& c,
                                               const iotc::wire::CDeviceKey& key = Key(),
                                               const std::array<uint8_t, iotc::wire::kNonceSize>& nonce =
                                                   iotc::wire::RandomArray<iotc::wire::kNonceSize>()) {
        iotc::wire::tagConnectAck ack;
        ack.nonce = nonce;
        ack.key = key.Public();
        const std::string m = iotc::wire::SessionProofMessage(c.challenge.data(), c.challenge.size(),
                                                              ack.nonce.data(), ack.nonce.size(), c.uid);
        ack.proof = key.Sign(m.data(), m.size());
        return ack;
    }
    // The TLS tunnel of the session the calling script runs on (its binding
    // is known once the client's first frame came through it).
    static const iotc::CTlsTunnel*& SessionTunnel() {
        thread_local const iotc::CTlsTunnel* tunnel = nullptr;
        return tunnel;
    }
    // Accepts the connect and any login, proving it knows password as a
    // well-behaved device of that password would (unproven: says "ok" without
    // a proof, as an impostor must).
    static void Accept(int fd, iotc::wire::CFrameDecoder& d, const std::string& password = "secret",
                       bool unproven = false) {
        iotc::wire::tagConnect connect;
        if (!ReadConnect(fd, d, &connect)) return;
        const iotc::wire::tagConnectAck ack = ProvenAck(connect);
        Send(fd, iotc::wire::kConnectAck, 0, iotc::wire::EncodeConnectAck(ack));
        iotc::wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        iotc::wire::tagLogin login;
        if (iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) != iotc::net::kOk ||
            h.type != iotc::wire::kLogin || !iotc::wire::DecodeLogin(p, h.length, login))
            return;
        iotc::wire::tagLoginAck yes;
        if (!unproven)
            yes.proof = iotc::wire::LoginReplyProof(password, ack.nonce.data(), ack.nonce.size(),
                                                    SessionTunnel()->Binding(), login.user);
        Send(fd, iotc::wire::kLoginAck, h.channel, iotc::wire::EncodeLoginAck(yes));
    }
    // Keeps the connection open, reading and discarding, until the peer closes or the fake stops.
    void Hold(int fd) {
        char buf[4096];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            if (::poll(p, 2, 100) < 0 || (p[1].revents & POLLIN)) return;
            if ((p[0].revents & POLLIN) && ::recv(fd, buf, sizeof(buf), 0) <= 0) return;
        }
    }
    // Like Hold but never reads: the peer's pings go unanswered and unread.
    void Silent() {
        pollfd p{m_stop.Fd(), POLLIN, 0};
        ::poll(&p, 1, 60000);
    }

private:
    void Main() {
        for (;;) {
            pollfd p[3] = {{m_listen, POLLIN, 0}, {m_udp, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            if (::poll(p, 3, 100) < 0 || (p[2].revents & POLLIN)) return;
            if (p[1].revents & POLLIN) {
                uint8_t buf[256];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    ::recvfrom(m_udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                iotc::wire::CFrameDecoder d(256);
                if (n > 0) d.Feed(buf, size_t(n));
                iotc::wire::tagFrameHeader h;
                const uint8_t* pl = nullptr;
                iotc::wire::tagLan lookup;
                if (d.Next(h, pl) == iotc::wire::CFrameDecoder::kFrame &&
                    iotc::wire::DecodeLan(pl, h.length, false, lookup) && lookup.uid == m_uid) {
                    const auto reply =
                        iotc::wire::EncodeLan({m_uid, lookup.nonce, iotc::net::LocalPort(m_listen)}, true);
                    ::sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            if (p[0].revents & POLLIN) {
                const int fd = ::accept(m_listen, nullptr, nullptr);
                // Scripts speak plain frames; TLS under them is a real device's.
                if (fd >= 0)
                    m_sessions.emplace_back([this, fd] {
                        auto tunnel = iotc::CTlsTunnel::Accept(fd, Tls(), 5000);
                        if (!tunnel) return;
                        const int plain = tunnel->TakeLocalFd();
                        SessionTunnel() = tunnel.get();
                        iotc::wire::CFrameDecoder d;
                        m_script(plain, d);
                        ::close(plain);
                    });
            }
        }
    }

    std::string m_uid;
    Script m_script;
    int m_listen = -1;
    int m_udp = -1;
    iotc::net::CWaker m_stop;
    std::thread m_thread;
    std::vector<std::thread> m_sessions;
};

}  // namespace iotctest
