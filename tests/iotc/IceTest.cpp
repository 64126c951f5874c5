// Sessions over ICE on loopback: the signalling through p2pserver, a session
// over the selected pair (host pair = LAN), a byte-exact transfer over it,
// agents and descriptors freed when sessions end, and peers that abuse the
// signalling.
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "IotcFixture.h"
#include "common/Memory.h"
#include "iotc/src/IceLink.h"
#include "p2pserver/P2PServer.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

void IceOn(p2pserver::tagServerConfig& c) {
    c.ice = true;
}
// ICE on, and no rate on offers: the device's own bound is what is looked at.
void IceUnlimited(p2pserver::tagServerConfig& c) {
    c.ice = true;
    c.offersPerAddress = c.offersPerCamera = 1e6;
    c.offerAddressBurst = c.offerCameraBurst = 1e6;
}

using testutil::OpenFds;

std::vector<char> Pattern(size_t n) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = char(i * 131 + i / 977);
    return v;
}

struct tagIceDevice {
    explicit tagIceDevice(const CServer& server, const std::string& uid)
        : device(DeviceConfig(uid, 0, {server.Address()}), &rec) {
        EXPECT_EQ(0, device.Start());
        EXPECT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));
    }
    CRecorder rec;
    iotc::CIotcDevice device;
};

TEST(Ice, SessionRunsOverTheSelectedPairAndCarriesAFileIntact) {
    CServer server(10000, IceOn);
    tagIceDevice cam(server, "ICE-UID-1");
    CClient client({{server.Address()}});  // no LAN lookup: the server's signalling finds the path
    const int sid = CClient::Connect("ICE-UID-1");
    ASSERT_GE(sid, 0);
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    ASSERT_EQ(0, IOTC_Session_Check_Ex(sid, &info));
    EXPECT_EQ(2, info.Mode) << "two host candidates on one network: LAN";
    EXPECT_STREQ("127.0.0.1", info.RemoteIP);
    EXPECT_EQ(0u, server.server->Stats().relays) << "nothing relayed";
    EXPECT_GE(iotc::CIceLink::LiveAgents(), 2u) << "the session runs over ICE on both ends";
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    ASSERT_TRUE(WaitFor([&] { return cam.rec.Logins() == 1; }));

    // A file from the camera, byte for byte, through PseudoTCP and TLS.
    constexpr unsigned char kCh = 3;
    ASSERT_EQ(0, IOTC_Session_Channel_ON(sid, kCh));
    int devRdt = -1;
    std::thread deviceSide([&] { devRdt = cam.device.RdtCreate(cam.rec.LastLogin(), kCh, 5000); });
    const int rdt = RDT_Create(sid, 5000, kCh);
    deviceSide.join();
    ASSERT_GE(rdt, 0);
    ASSERT_GT(devRdt, 0);
    const auto file = Pattern(2 << 20);
    std::thread writer([&] {
        for (size_t off = 0; off < file.size();) {
            const size_t n = std::min<size_t>(1280, file.size() - off);
            const int rc = cam.device.RdtWrite(devRdt, file.data() + off, n);
            if (rc == RDT_ER_SEND_WINDOW_FULL) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            ASSERT_EQ(int(n), rc);
            off += n;
        }
    });
    std::vector<char> got;
    char buf[65536];
    while (got.size() < file.size()) {
        const int n = RDT_Read(rdt, buf, sizeof(buf), 10000);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_TRUE(got == file);
    RDT_Destroy(rdt);
    cam.device.RdtDestroy(devRdt);
    EXPECT_EQ(0, IOTC_Session_Close(sid));
}

TEST(Ice, EndedSessionsFreeTheirAgentsAndDescriptors) {
    CServer server(10000, IceOn);
    tagIceDevice cam(server, "ICE-UID-2");
    CClient client({{server.Address()}});
    auto cycle = [&] {
        const int sid = CClient::Connect("ICE-UID-2");
        ASSERT_GE(sid, 0);
        const int av = CClient::Login(sid);
        ASSERT_GE(av, 0);
        avClientStop(av);
        EXPECT_EQ(0, IOTC_Session_Close(sid));
        ASSERT_TRUE(
            WaitFor([&] { return cam.device.Clients().empty() && iotc::CIceLink::LiveAgents() == 0; }));
    };
    cycle();  // the ICE loop thread and its wake-up descriptors come with the first
    const size_t baseline = OpenFds();
    for (int i = 0; i < 8; ++i) cycle();
    EXPECT_TRUE(WaitFor([&] { return OpenFds() <= baseline; }))
        << OpenFds() << " descriptors open, " << baseline << " after the first session";
}

// A server connection speaking the signalling by hand.
struct tagRaw {
    explicit tagRaw(const CServer& server) : fd(Dial(server)) {}
    ~tagRaw() { iotc::net::CloseFd(fd); }
    void Send(uint8_t type, const std::vector<uint8_t>& payload) { CFakeDevice::Send(fd, type, 0, payload); }
    // The next frame; false when the server closed the connection or said nothing within ms.
    bool Next(wire::tagFrameHeader& h, const uint8_t*& p, int ms = 3000) {
        return RecvBesideBeats(fd, d, h, p, ms) == iotc::net::kOk;
    }
    bool Closed(int ms = 3000) {
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        return RecvBesideBeats(fd, d, h, p, ms) == iotc::net::kClosed;
    }
    int fd;
    wire::CFrameDecoder d{8192};
};

const char kOffer[] =
    "m=application 0 ICE/SDP\nc=IN IP4 0.0.0.0\na=ice-ufrag:abcd\na=ice-pwd:abcdefghijklmnopqrstuv\n"
    "a=candidate:1 1 UDP 2013266431 127.0.0.1 40000 typ host\n";

// Registers uid by hand on raw; the device's key is made here.
void RegisterRaw(tagRaw& raw, const std::string& uid) {
    auto key = wire::CDeviceKey::Generate();
    ASSERT_EQ(0, RegisterByHand(raw.fd, raw.d, uid, *key, 40000));
}

TEST(IceSignalling, OnlyTheRegisteredDeviceAnswersAndOnlyTheAskingClientHears) {
    CServer server(10000, IceOn);
    tagRaw device(server), stranger(server), client(server), bystander(server);
    RegisterRaw(device, "ICE-REAL");
    RegisterRaw(stranger, "ICE-EVIL");

    client.Send(wire::kIceReq, wire::EncodeUid("ICE-REAL"));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_TRUE(client.Next(h, p));
    int32_t status = 1;
    wire::tagIceServers servers;
    ASSERT_EQ(wire::kIceServers, h.type);
    ASSERT_TRUE(wire::DecodeIceServers(p, h.length, status, servers));
    ASSERT_EQ(0, status);
    client.Send(wire::kIceOffer, std::vector<uint8_t>(kOffer, kOffer + sizeof(kOffer) - 1));

    ASSERT_TRUE(device.Next(h, p));
    wire::tagIceInvite invite;
    ASSERT_EQ(wire::kIceInvite, h.type);
    ASSERT_TRUE(wire::DecodeIceInvite(p, h.length, invite));
    EXPECT_EQ(std::string(kOffer), invite.sdp);

    // Another registered device that learned the id, and a plain connection, answer first.
    const std::string forged =
        "m=application 0 ICE/SDP\na=ice-ufrag:evil\na=ice-pwd:evilevilevilevilevilevil\n";
    stranger.Send(wire::kIceAnswer, wire::EncodeWordSdp(invite.id, forged));
    bystander.Send(wire::kIceAnswer, wire::EncodeWordSdp(invite.id, forged));
    EXPECT_TRUE(bystander.Closed()) << "an answer from an unregistered connection ends it";
    EXPECT_FALSE(client.Next(h, p, 500)) << "the forged answers never reach the client";

    const std::string genuine =
        "m=application 0 ICE/SDP\na=ice-ufrag:real\na=ice-pwd:realrealrealrealrealreal\n";
    device.Send(wire::kIceAnswer, wire::EncodeWordSdp(invite.id, genuine));
    ASSERT_TRUE(client.Next(h, p));
    uint32_t word = 1;
    std::string sdp;
    ASSERT_EQ(wire::kIceReply, h.type);
    ASSERT_TRUE(wire::DecodeWordSdp(p, h.length, word, sdp));
    EXPECT_EQ(0u, word);
    EXPECT_EQ(genuine, sdp);
    EXPECT_TRUE(client.Closed()) << "one answer per request";
    // A second answer for the same id goes nowhere and costs the device nothing.
    device.Send(wire::kIceAnswer, wire::EncodeWordSdp(invite.id, genuine));
    device.Send(wire::kPing, {});
    EXPECT_FALSE(device.Closed(500));
}

struct tagBadOffer {
    const char* name;
    std::vector<uint8_t> payload;
};

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string ManyCandidates(int n) {
    std::string s = "m=application 0 ICE/SDP\na=ice-ufrag:abcd\na=ice-pwd:abcdefghijklmnopqrstuv\n";
    for (int i = 0; i < n; ++i)
        s += "a=candidate:" + std::to_string(i) + " 1 UDP 1 10.0.0.1 " + std::to_string(1000 + i) +
             " typ host\n";
    return s;
}

class BadOfferTest : public ::testing::TestWithParam<tagBadOffer> {};

TEST_P(BadOfferTest, ServerDropsTheOfferAndTheDeviceNeverSeesIt) {
    CServer server(10000, IceOn);
    tagRaw device(server), client(server);
    RegisterRaw(device, "ICE-TARGET");
    client.Send(wire::kIceReq, wire::EncodeUid("ICE-TARGET"));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_TRUE(client.Next(h, p));
    ASSERT_EQ(wire::kIceServers, h.type);
    client.Send(wire::kIceOffer, GetParam().payload);
    EXPECT_TRUE(client.Closed());
    device.Send(wire::kPing, {});
    EXPECT_FALSE(device.Next(h, p, 500)) << "nothing was passed on";
}

INSTANTIATE_TEST_SUITE_P(
    Offers, BadOfferTest,
    ::testing::Values(tagBadOffer{"SeventeenCandidates", Bytes(ManyCandidates(17))},
                      tagBadOffer{"LongerThanTheBound",
                                  Bytes(ManyCandidates(3) + std::string(wire::kMaxIceSdp, 'x'))},
                      tagBadOffer{"ControlBytes", Bytes(std::string(kOffer) + std::string("\x01\x02", 2))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IceSignalling, AnOfferWithoutARequestOrForAnAbsentDeviceGoesNowhere) {
    CServer server(10000, IceOn);
    {
        tagRaw client(server);
        client.Send(wire::kIceOffer, Bytes(kOffer));
        EXPECT_TRUE(client.Closed());
    }
    tagRaw client(server);
    client.Send(wire::kIceReq, wire::EncodeUid("NOBODY"));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    ASSERT_TRUE(client.Next(h, p));
    int32_t status = 0;
    wire::tagIceServers servers;
    ASSERT_TRUE(wire::DecodeIceServers(p, h.length, status, servers));
    EXPECT_EQ(IOTC_ER_UNKNOWN_UID, status);
    EXPECT_TRUE(servers.turnUser.empty());
}

TEST(IceSignalling, TurnCredentialsAreMintedPerRequestFromTheSharedSecret) {
    CServer server(10000, [](p2pserver::tagServerConfig& c) {
        c.ice = true;
        iotc::net::ParseHostPort("127.0.0.1:3478", c.turn);
        iotc::net::ParseHostPort("127.0.0.1:3478", c.stun);
        c.turnSecret = "lab-secret-1";
        c.turnTtlSec = 600;
    });
    tagRaw device(server);
    RegisterRaw(device, "ICE-TURN");
    std::vector<std::string> users;
    for (int i = 0; i < 2; ++i) {
        tagRaw client(server);
        client.Send(wire::kIceReq, wire::EncodeUid("ICE-TURN"));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        ASSERT_TRUE(client.Next(h, p));
        int32_t status = 1;
        wire::tagIceServers s;
        ASSERT_TRUE(wire::DecodeIceServers(p, h.length, status, s));
        ASSERT_EQ(0, status);
        EXPECT_EQ(3478, s.turnPort);
        EXPECT_EQ(wire::kTurnUdp | wire::kTurnTcp, s.turnTransports);
        const auto colon = s.turnUser.find(':');
        ASSERT_NE(std::string::npos, colon);
        const long long expiry = std::stoll(s.turnUser.substr(0, colon));
        const long long now = ::time(nullptr);
        EXPECT_GE(expiry, now + 590);
        EXPECT_LE(expiry, now + 610);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha1(), "lab-secret-1", 12, reinterpret_cast<const unsigned char*>(s.turnUser.data()),
             s.turnUser.size(), mac, &len);
        unsigned char b64[64];
        const int b64len = EVP_EncodeBlock(b64, mac, int(len));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b64), size_t(b64len)), s.turnPassword);
        EXPECT_EQ(std::string::npos, s.turnPassword.find("lab-secret-1"));
        users.push_back(s.turnUser);
    }
    EXPECT_NE(users[0], users[1]) << "every request gets credentials of its own";
}

TEST(IceSignalling, AFloodOfOffersCostsTheDeviceABoundedNumberOfAgentsAndClientsStillGetIn) {
    CServer server(10000, IceUnlimited);
    tagIceDevice cam(server, "ICE-FLOODED");
    std::vector<std::unique_ptr<tagRaw>> strangers;
    int answered = 0, refused = 0;
    for (int i = 0; i < 12; ++i) {
        auto raw = std::make_unique<tagRaw>(server);
        raw->Send(wire::kIceReq, wire::EncodeUid("ICE-FLOODED"));
        wire::tagFrameHeader h;
        const uint8_t* p = nullptr;
        ASSERT_TRUE(raw->Next(h, p));
        raw->Send(wire::kIceOffer, Bytes(kOffer));
        ASSERT_TRUE(raw->Next(h, p, 8000));
        uint32_t status = 1;
        std::string sdp;
        ASSERT_EQ(wire::kIceReply, h.type);
        ASSERT_TRUE(wire::DecodeWordSdp(p, h.length, status, sdp));
        (status == 0 ? answered : refused) += 1;
        strangers.push_back(std::move(raw));
    }
    // Eight at once; an offer answered earlier may have failed and made room meanwhile.
    EXPECT_GE(answered, 8) << "the device works on a bounded number of offers at once";
    EXPECT_GE(refused, 1);
    EXPECT_LE(iotc::CIceLink::LiveAgents(), 8u);

    // A real client meanwhile still reaches the camera (over another path if need be).
    CClient client({{server.Address()}});
    const int sid = CClient::Connect("ICE-FLOODED");
    ASSERT_GE(sid, 0);
    const int av = CClient::Login(sid);
    ASSERT_GE(av, 0);
    avClientStop(av);
    EXPECT_EQ(0, IOTC_Session_Close(sid));
    // The strangers' agents end when nobody answers their checks.
    EXPECT_TRUE(WaitFor([&] { return iotc::CIceLink::LiveAgents() == 0; }, 30s));
}

struct tagBadInvite {
    const char* name;
    std::string sdp;
};

class BadInviteTest : public ::testing::TestWithParam<tagBadInvite> {};

// What a device takes from a server: the same bounds hold, whoever sends.
TEST_P(BadInviteTest, DeviceSideDecoderRefusesIt) {
    wire::tagIceInvite invite;
    invite.id = 7;
    invite.sdp = GetParam().sdp;
    const auto bytes = wire::EncodeIceInvite(invite);
    wire::tagIceInvite out;
    EXPECT_FALSE(wire::DecodeIceInvite(bytes.data(), bytes.size(), out));
    uint32_t word = 0;
    std::string sdp;
    const auto answer = wire::EncodeWordSdp(7, GetParam().sdp);
    EXPECT_FALSE(wire::DecodeWordSdp(answer.data(), answer.size(), word, sdp));
}

INSTANTIATE_TEST_SUITE_P(
    Invites, BadInviteTest,
    ::testing::Values(tagBadInvite{"SeventeenCandidates", ManyCandidates(17)},
                      tagBadInvite{"LongerThanTheBound", std::string(wire::kMaxIceSdp + 1, 'a')},
                      tagBadInvite{"NulByte", std::string(kOffer) + std::string(1, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

// coturn on loopback, with a shared secret of this run's; ended by its pid.
// With tls it also serves TURN over TLS with a certificate made for the run.
class CCoturn {
public:
    // secret: shared with another coturn of the same service (a fresh one
    // when empty); ip: its loopback address for listening and relays.
    explicit CCoturn(bool tls = false, const std::string& secret = "", const std::string& ip = "127.0.0.1")
        : m_port(FreeUdpPort()), m_secret(secret), m_ip(ip) {
        const auto raw = wire::RandomArray<16>();
        static const char kHex[] = "0123456789abcdef";
        for (uint8_t b : raw) {
            if (!secret.empty()) break;
            m_secret.push_back(kHex[b >> 4]);
            m_secret.push_back(kHex[b & 15]);
        }
        char dir[] = "/tmp/ice-coturn.XXXXXX";
        m_dir = ::mkdtemp(dir) ? dir : "/tmp";
        std::vector<std::string> args = {"turnserver",
                                         "-n",
                                         "--use-auth-secret",
                                         "--static-auth-secret=" + m_secret,
                                         "--realm",
                                         "quelix.test",
                                         "--listening-ip",
                                         m_ip,
                                         "--relay-ip",
                                         m_ip,
                                         "--listening-port",
                                         std::to_string(m_port),
                                         "--allow-loopback-peers",
                                         "--no-dtls",
                                         "--no-cli",
                                         "--no-multicast-peers",
                                         "--log-file",
                                         "stdout",
                                         "--userdb",
                                         m_dir + "/turndb",
                                         "--pidfile",
                                         m_dir + "/turn.pid"};
        if (tls) {
            m_tlsPort = FreeTcpPort();
            const std::string make =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                "-subj /CN=turn.test -keyout '" +
                m_dir + "/key.pem' -out '" + m_dir + "/cert.pem' >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0) return;
            args.insert(args.end(), {"--cert", m_dir + "/cert.pem", "--pkey", m_dir + "/key.pem",
                                     "--tls-listening-port", std::to_string(m_tlsPort)});
        } else {
            args.push_back("--no-tls");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open((m_dir + "/turn.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("turnserver", argv.data());
            ::_exit(127);
        }
        // Ready once it answers a STUN binding request on its port (and takes
        // connections on its TLS port).
        m_ready = WaitFor([&] { return Answers() && (!tls || TlsListens()); });
    }
    ~CCoturn() {
        Stop();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    bool Ready() const { return m_ready; }
    uint16_t Port() const { return m_port; }
    uint16_t TlsPort() const { return m_tlsPort; }
    const std::string& Secret() const { return m_secret; }
    // The pin of the key in its TLS certificate.
    wire::tagDigest TlsPin() const {
        std::ifstream in(m_dir + "/cert.pem");
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        wire::tagDigest pin{};
        wire::PemCertificatePin(pem, pin);
        return pin;
    }

private:
    bool Answers() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        iotc::net::ParseHost(m_ip, m_port, to);
        uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
        for (int i = 8; i < 20; ++i) req[i] = uint8_t(i * 7);
        ::sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        const bool got = ::poll(&p, 1, 200) == 1;
        ::close(fd);
        return got;
    }
    bool TlsListens() const {
        sockaddr_in to{};
        iotc::net::ParseHost("127.0.0.1", m_tlsPort, to);
        iotc::net::EIo io;
        const int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(200), -1, io);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }
    uint16_t m_port;
    uint16_t m_tlsPort = 0;
    std::string m_secret;
    std::string m_ip;
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A server that hands out ICE with this coturn's relay over `transports`, its
// credentials living ttlSec (the server's default unless given).
std::function<void(p2pserver::tagServerConfig&)> WithTurn(const CCoturn& turn, uint8_t transports,
                                                          std::optional<int> ttlSec = std::nullopt) {
    return [&turn, transports, ttlSec](p2pserver::tagServerConfig& c) {
        c.ice = true;
        iotc::net::ParseHost("127.0.0.1", turn.Port(), c.turn);
        c.turnSecret = turn.Secret();
        c.turnTransports = transports & (wire::kTurnUdp | wire::kTurnTcp);
        if (transports & wire::kTurnTls) {
            c.turnTlsPort = turn.TlsPort();
            c.turnTlsPin = turn.TlsPin();
        }
        if (ttlSec) c.turnTtlSec = *ttlSec;
    };
}

// The servers p2pserver hands a client for uid (a device of that UID must be
// registered); list: the client asks for several TURN servers.
wire::tagIceServers AskServers(const CServer& server, const std::string& uid, bool list = false) {
    tagRaw client(server);
    CFakeDevice::Send(client.fd, wire::kIceReq, list ? wire::kIceListForm : 0, wire::EncodeUid(uid));
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    int32_t status = 1;
    wire::tagIceServers s;
    EXPECT_TRUE(client.Next(h, p));
    EXPECT_EQ(list ? wire::kIceListForm : 0, h.channel);
    EXPECT_TRUE(wire::DecodeIceServers(p, h.length, status, s, h.channel == wire::kIceListForm));
    EXPECT_EQ(0, status);
    return s;
}

// Relayed candidates in an offer, each "IP PORT".
std::set<std::string> Relays(const std::string& sdp) {
    std::set<std::string> found;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() >= 8 && w[6] == "typ" && w[7] == "relay") found.insert(w[4] + " " + w[5]);
    }
    return found;
}

// What an agent gathers with these servers, from loopback.
std::string Gather(const wire::tagIceServers& servers) {
    iotc::tagIceOptions o;
    o.servers = servers;
    sockaddr_in local{};
    iotc::net::ParseHost("127.0.0.1", 0, local);
    o.localAddrs = {local};
    auto ice = iotc::CIceLink::Start(o);
    if (!ice) return {};
    bool aborted = false;
    return ice->LocalSdp(iotc::net::After(5000), -1, aborted);
}

// coturn (with a TLS port when transports name TLS), a server handing out
// its relay over transports, a device of uid registered there, and the
// servers a client is given for that device.
struct tagRelaySetup {
    tagRelaySetup(uint8_t transports, const std::string& uid)
        : turn((transports & wire::kTurnTls) != 0),
          server(10000, WithTurn(turn, transports)),
          device(server) {
        if (!turn.Ready()) return;
        RegisterRaw(device, uid);
        servers = AskServers(server, uid);
    }
    CCoturn turn;
    CServer server;
    tagRaw device;
    wire::tagIceServers servers;
};

TEST(IceTurn, CoturnGrantsARelayForTheMintedCredentialsOnly) {
    tagRelaySetup setup(wire::kTurnUdp, "ICE-RELAYED");
    CCoturn& turn = setup.turn;
    ASSERT_TRUE(turn.Ready()) << "turnserver (coturn) did not start";
    const wire::tagIceServers& minted = setup.servers;
    ASSERT_FALSE(minted.turnUser.empty());
    EXPECT_NE(std::string::npos, Gather(minted).find(" typ relay")) << "coturn allocated a relay for them";

    // The same user with a password not made from the secret, and a user whose time is up.
    wire::tagIceServers forged = minted;
    forged.turnPassword[0] = forged.turnPassword[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(std::string::npos, Gather(forged).find(" typ relay"));
    CServer expired(10000, WithTurn(turn, wire::kTurnUdp, -120));
    tagRaw device2(expired);
    RegisterRaw(device2, "ICE-RELAYED");
    EXPECT_EQ(std::string::npos, Gather(AskServers(expired, "ICE-RELAYED")).find(" typ relay"));
}

// Two TURN servers of one service (one secret): a client that reads several
// gets both and gathers a relay from each, so losing the first leaves the
// second; a client that asks as before gets the first only.
TEST(IceTurn, ClientsGatherFromEveryTurnServerAndOneLeftIsEnough) {
    CCoturn first;
    // At another address: libnice drops a second relayed candidate on the same IP as redundant.
    CCoturn second(false, first.Secret(), "127.0.0.2");
    ASSERT_TRUE(first.Ready() && second.Ready()) << "turnserver (coturn) did not start";
    CServer server(10000, [&](p2pserver::tagServerConfig& c) {
        WithTurn(first, wire::kTurnUdp)(c);
        c.moreTurn.resize(1);
        iotc::net::ParseHost("127.0.0.2", second.Port(), c.moreTurn[0]);
    });
    tagRaw device(server);
    RegisterRaw(device, "ICE-TWO-TURN");

    const wire::tagIceServers older = AskServers(server, "ICE-TWO-TURN");
    EXPECT_TRUE(older.moreTurn.empty()) << "the plain form names the first TURN server only";
    const wire::tagIceServers servers = AskServers(server, "ICE-TWO-TURN", true);
    ASSERT_EQ(1u, servers.moreTurn.size());
    EXPECT_EQ(second.Port(), servers.moreTurn[0].port);
    EXPECT_EQ(wire::kTurnUdp, servers.moreTurn[0].transports);
    const std::string offer = Gather(servers);
    EXPECT_EQ(2u, Relays(offer).size()) << "a relay at each TURN server:\n" << offer;

    first.Stop();
    EXPECT_EQ(1u, Relays(Gather(servers)).size()) << "the second TURN server still relays";
}

// Where only TLS gets out: libnice's TURN over TCP goes to a bridge of ours
// on loopback and on through TLS to coturn's TLS port, whose key the server
// pinned. A server presenting any other key gives no relay.
TEST(IceTurn, TurnOverTlsGivesARelayOnlyFromThePinnedKey) {
    tagRelaySetup setup(wire::kTurnTls, "ICE-TLS-ONLY");
    const CCoturn& turn = setup.turn;
    ASSERT_TRUE(turn.Ready()) << "turnserver (coturn) with a TLS port did not start";
    const wire::tagIceServers& servers = setup.servers;
    ASSERT_FALSE(servers.turnUser.empty());
    EXPECT_EQ(wire::kTurnTls, servers.turnTransports);
    EXPECT_EQ(turn.TlsPort(), servers.turnTlsPort);
    EXPECT_TRUE(servers.turnTlsPin == turn.TlsPin() && servers.turnTlsPin != wire::tagDigest{});
    EXPECT_NE(std::string::npos, Gather(servers).find(" typ relay")) << "a relay through TLS";

    wire::tagIceServers otherKey = servers;
    otherKey.turnTlsPin[0] ^= 1;
    EXPECT_EQ(std::string::npos, Gather(otherKey).find(" typ relay"));
    wire::tagIceServers noPin = servers;
    noPin.turnTlsPin = {};
    EXPECT_EQ(std::string::npos, Gather(noPin).find(" typ relay"));
}

// Where UDP does not get out, the STUN server (and TURN over UDP) never
// answer, and libnice retransmits for seconds before it calls gathering
// done. Once TURN over TCP gave a relayed candidate, the offer is ready
// without waiting for the silent server: it is still being asked after.
TEST(IceTurn, GatheringEndsOnceARelayIsInWithoutWaitingOutASilentStunServer) {
    tagRelaySetup setup(wire::kTurnTcp, "ICE-TCP-ONLY");
    ASSERT_TRUE(setup.turn.Ready()) << "turnserver (coturn) did not start";
    wire::tagIceServers servers = setup.servers;
    ASSERT_FALSE(servers.turnUser.empty());

    // A STUN server that takes every request and answers none.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    iotc::net::ParseHost("127.0.0.1", 0, at);
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
    servers.stunIp = {127, 0, 0, 1};
    servers.stunPort = iotc::net::LocalPort(silent);

    iotc::tagIceOptions o;
    o.servers = servers;
    iotc::net::ParseHost("127.0.0.1", 0, at);
    o.localAddrs = {at};
    o.gatherMs = 120000;  // the fallback timer is out of the picture
    auto ice = iotc::CIceLink::Start(o);
    ASSERT_TRUE(ice);
    bool aborted = false;
    const std::string sdp = ice->LocalSdp(iotc::net::After(20000), -1, aborted);
    EXPECT_NE(std::string::npos, sdp.find(" typ relay")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find(" typ host")) << sdp;
    const iotc::CIceLink::tagGathering found = ice->Gathering();
    EXPECT_TRUE(found.done && found.relayed && !found.reflexiveKnown);
    uint8_t request[64];
    while (::recv(silent, request, sizeof(request), MSG_DONTWAIT) > 0) {
    }
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(1, ::poll(&p, 1, 10000)) << "the offer was ready only after libnice gave up on the STUN server";
    ::close(silent);
}

}  // namespace
