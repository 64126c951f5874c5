// The rendezvous service under load, on loopback: many simulated devices
// register (each over a connection of its own, kept open, as a camera keeps
// its registration), then clients look them up at a steady rate. Measured for
// one p2pserver on its own and for three nodes sharing one Redis, side by
// side: registrations per second, lookup latency p50/p99 (connect, TLS,
// ask, answer), and memory per registered device (resident growth of the
// node processes and of Redis, divided by the devices).
//
//   rendezvous_bench [--devices N] [--rate LOOKUPS_PER_S] [--seconds S] [--keep-seconds S]
//                    [--cluster-only]
//
// Devices and lookups speak to the nodes as the SDK does: TLS 1.3 to the
// node's key (its pin is read with --show-pin and checked after every
// handshake), then the SDK's frames. One thread drives every connection,
// non-blocking OpenSSL over epoll, each SSL releasing its buffers while idle,
// so 100,000 registrations fit in this process beside the nodes.
//
// Devices register from many loopback source addresses (127.1.x.y) and
// lookups come from others (127.2.x.y): the nodes' per-address limits hold
// as for real cameras and clients spread over many homes, and no source runs
// out of ephemeral ports. Every device is a descriptor here and one in a
// node: the open-file limit is raised (as root past the hard limit, up to
// fs.nr_open) and the device count lowered, with a line saying so, when it
// cannot be. Goals: lookup p99 under 20 ms, under 2 KB per registration in
// Redis and the node together. Between the two, the devices keep their
// registrations for --keep-seconds twice, as cameras that ping every second
// and as cameras that ping as the node's heartbeat asks (every 20 s), and the
// nodes' and Redis' CPU is measured per device-second.
// Ends with: rendezvous_bench: nodes=3 devices=<n> lookup_p99_ms=<x> bytes_per_device=<n>
//            node_cpu_us_per_device_s=<x>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Loopback.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = iotc::wire;
namespace net = iotc::net;

constexpr int kRunLimitSec = 600;  // the whole run, both set-ups
constexpr int kAliveMs = 600000;   // the nodes' --alive-ms: registrations never lapse during a run
constexpr size_t kInFlight = 256;  // registrations under way at once
constexpr int kStepMs = 5000;      // a registration or a lookup that takes longer failed
constexpr size_t kPerSource = 50;  // devices per source address: within a node's burst of new UIDs

using testutil::FreeTcpPort;

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

bool Listening(uint16_t port) {
    sockaddr_in to{};
    net::ParseHost("127.0.0.1", port, to);
    net::EIo io;
    int fd = net::ConnectTcp(to, nullptr, net::After(500), -1, io);
    net::CloseFd(fd);
    return io == net::kOk;
}

// A child program, ended by its pid (and with the bench, should it die).
class CChild {
public:
    CChild(std::vector<std::string> args, uint16_t port, const std::string& dir = "") : m_port(port) {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!Listening(port) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~CChild() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    bool Up() const { return m_pid > 0 && Listening(m_port); }
    pid_t Pid() const { return m_pid; }
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
    pid_t m_pid = -1;
};

// The pin of the node key in keyFile (made there when missing), as p2pserver --show-pin prints it.
bool NodePin(const std::string& keyFile, wire::tagDigest& pin) {
    const std::string command = std::string(P2PSERVER_PATH) + " --show-pin --key '" + keyFile + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return false;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof(line), out) != nullptr;
    ::pclose(out);
    std::string hex = read ? line : "";
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return wire::DigestOfHex(hex, pin);
}

sockaddr_in Source(int block, size_t index) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127u << 24) | (uint32_t(block) << 16) | uint32_t(index % 60000 + 1));
    return a;
}

// CPU time (user + system) a process has used, in microseconds.
double CpuUs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atof(f.c_str());
        if (i == 15) stime = std::atof(f.c_str());
    }
    return (utime + stime) * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

// TLS 1.3 as the SDK speaks it to a node: no tickets, no resumption; the
// certificate is taken as it comes and its key checked against the node's
// pin once the handshake is done. Idle connections give their buffers back.
SSL_CTX* ClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_mode(
        ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// One connection to a node: a device's registration (kept open once it is
// accepted) or one lookup.
struct tagConn {
    enum EKind { kDevice, kLookup };
    // kLost: registered, then dropped by the node (kept, no longer pinged);
    // kDone: a lookup answered.
    enum EStep { kConnecting, kHandshake, kAsked, kProved, kRegistered, kLost, kDone, kFailed };
    EKind kind = kDevice;
    EStep step = kConnecting;
    int fd = -1;
    SSL* ssl = nullptr;
    size_t node = 0;
    size_t index = 0;  // the device's number, or the lookup's
    Clock::time_point started{};
    Clock::time_point deadline{};
    std::unique_ptr<wire::CFrameDecoder> decoder;  // until registered: the rest only drains beats
    std::vector<uint8_t> out;
    int32_t result = 1;  // the node's answer (registration result, lookup status)
    ~tagConn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// Every connection of one set-up, on one epoll.
class CDriver {
public:
    CDriver(SSL_CTX* ctx, std::vector<sockaddr_in> nodes, std::vector<wire::tagDigest> pins,
            const wire::CDeviceKey& key)
        : m_ctx(ctx), m_nodes(std::move(nodes)), m_pins(std::move(pins)), m_key(key) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~CDriver() {
        m_conns.clear();
        if (m_epoll >= 0) ::close(m_epoll);
    }

    static std::string Uid(size_t i) { return "BENCH-" + std::to_string(i); }

    // Registers devices first..end-1 (kInFlight at once) until deadline or
    // the first refusal; the devices registered.
    size_t RegisterAll(size_t first, size_t end, Clock::time_point deadline) {
        size_t next = first, done = 0, pending = 0;
        const size_t n = end;
        bool stop = false;
        while ((pending > 0 || (!stop && next < n)) && Clock::now() < deadline) {
            while (!stop && pending < kInFlight && next < n) {
                tagConn* c =
                    Start(tagConn::kDevice, next % m_nodes.size(), Source(1, next / kPerSource), next);
                ++next;
                if (!c) {
                    std::fprintf(stderr, "rendezvous_bench: cannot open a connection for device %zu: %s\n",
                                 next - 1, std::strerror(errno));
                    stop = true;
                    break;
                }
                ++pending;
            }
            Poll(10, [&](tagConn& c) {
                if (c.kind != tagConn::kDevice) return;
                if (c.step == tagConn::kRegistered) {
                    ++done;
                    --pending;
                } else if (c.step == tagConn::kFailed) {
                    // A refusal ends the registrations; one that went unanswered
                    // in time (a node too busy) is counted and left out.
                    --pending;
                    if (c.result != 1) {
                        if (!stop)
                            std::fprintf(stderr, "rendezvous_bench: registration %zu refused (%d)\n", c.index,
                                         c.result);
                        stop = true;
                    } else if (++m_unanswered == 1 || m_unanswered % 1000 == 0) {
                        std::fprintf(stderr, "rendezvous_bench: %zu registrations unanswered within %d ms\n",
                                     m_unanswered, kStepMs);
                    }
                }
            });
        }
        m_devices.clear();
        for (auto& c : m_conns)
            if (c->kind == tagConn::kDevice && c->step == tagConn::kRegistered) m_devices.push_back(c.get());
        return done;
    }

    // The registered devices keep their registrations for seconds as cameras
    // do: they read what the node sends and ping every pingMs, spread evenly.
    void Keep(int pingMs, int seconds) {
        if (m_devices.empty()) return;
        std::vector<uint8_t> ping;
        wire::AppendFrame(ping, wire::kPing, 0, nullptr, 0);
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(seconds);
        const double perDeviceUs = double(pingMs) * 1000.0 / double(m_devices.size());
        size_t next = 0;  // pings sent so far; device next % n is due at t0 + next * perDeviceUs
        auto due = [&] { return t0 + std::chrono::microseconds(int64_t(double(next) * perDeviceUs)); };
        while (Clock::now() < end) {
            const auto now = Clock::now();
            while (due() <= now) {
                tagConn* c = m_devices[next % m_devices.size()];
                if (c->step == tagConn::kRegistered) Send(*c, ping);
                ++next;
            }
            // Until the next ping is due, so pings reach the node one by one as
            // cameras' do, not in bursts that one round of the node takes together.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due() - Clock::now());
            Poll(int(std::clamp<int64_t>(wait.count(), 0, 100)), [](tagConn&) {});
        }
    }

    // Lookups at rate for seconds, spread over the nodes and over 500 client
    // addresses, each over a connection of its own, started on schedule.
    // The times in ms of those answered "online" (-1 for the others) and
    // the nodes' answers.
    void Lookups(size_t devices, int rate, int seconds, Clock::time_point deadline,
                 std::vector<double>& times, std::vector<int32_t>& statuses) {
        const size_t total = size_t(rate) * size_t(seconds);
        times.assign(total, -1);
        statuses.assign(total, 1);
        const auto t0 = Clock::now();
        size_t next = 0, pending = 0;
        while ((next < total || pending > 0) && Clock::now() < deadline) {
            while (next < total &&
                   t0 + std::chrono::microseconds(int64_t(next) * 1000000 / rate) <= Clock::now()) {
                const size_t device = (next * 7919) % std::max<size_t>(1, devices);
                if (Start(tagConn::kLookup, next % m_nodes.size(), Source(2, next % 500), device, next))
                    ++pending;
                else
                    statuses[next] = -100;
                ++next;
            }
            Poll(1, [&](tagConn& c) {
                if (c.kind != tagConn::kLookup) return;
                --pending;
                statuses[c.index] = c.result;
                if (c.step == tagConn::kDone && c.result == 0)
                    times[c.index] =
                        std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
            });
        }
    }

    size_t Devices() const { return m_devices.size(); }
    // Registrations still held (not dropped by their node).
    size_t Kept() const {
        return size_t(std::count_if(m_devices.begin(), m_devices.end(),
                                    [](const tagConn* c) { return c->step == tagConn::kRegistered; }));
    }
    // Reads what the nodes send for up to ms.
    void Idle(int ms) {
        Poll(ms, [](tagConn&) {});
    }

private:
    // Opens a connection from source to node i: device index, or lookup number index of device uidIndex.
    tagConn* Start(tagConn::EKind kind, size_t node, const sockaddr_in& source, size_t uidIndex,
                   size_t index = 0) {
        auto c = std::make_unique<tagConn>();
        c->kind = kind;
        c->node = node;
        c->index = kind == tagConn::kDevice ? uidIndex : index;
        c->started = Clock::now();
        c->deadline = c->started + std::chrono::milliseconds(kStepMs);
        c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0) return nullptr;
        const int one = 1;
        ::setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (::bind(c->fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0) return nullptr;
        const sockaddr_in& to = m_nodes[node];
        if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)
            return nullptr;
        if (kind == tagConn::kLookup) {
            c->decoder = std::make_unique<wire::CFrameDecoder>(512);
            const auto uid = wire::EncodeUid(Uid(uidIndex));
            wire::AppendFrame(c->out, wire::kResolve, 0, uid.data(), uid.size());
        } else {
            c->decoder = std::make_unique<wire::CFrameDecoder>(512);
            wire::tagRegister r;
            r.uid = Uid(uidIndex);
            r.key = m_key.Public();
            r.port = 9000;
            const auto reg = wire::EncodeRegister(r);
            wire::AppendFrame(c->out, wire::kRegister, 0, reg.data(), reg.size());
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = c.get();
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &ev) != 0) return nullptr;
        m_conns.push_back(std::move(c));
        return m_conns.back().get();
    }

    // One round: waits up to ms for events, moves every connection that has
    // one on, and calls settled(c) for each that registered, answered or failed
    // in this round (lookups are freed after it). Late connections fail.
    template <typename F>
    void Poll(int ms, F settled) {
        epoll_event events[1024];
        const int n = ::epoll_wait(m_epoll, events, 1024, ms);
        std::vector<tagConn*> ended;
        for (int i = 0; i < n; ++i) {
            tagConn& c = *static_cast<tagConn*>(events[i].data.ptr);
            const auto before = c.step;
            Advance(c);
            if (c.step != before && (c.step == tagConn::kRegistered || c.step >= tagConn::kDone)) {
                settled(c);
                ended.push_back(&c);
            }
        }
        const auto now = Clock::now();
        if (now > m_nextSweep) {
            m_nextSweep = now + std::chrono::milliseconds(100);
            for (auto& c : m_conns)
                if (c->step < tagConn::kRegistered && now > c->deadline) {
                    c->step = tagConn::kFailed;
                    settled(*c);
                    ended.push_back(c.get());
                }
        }
        if (std::any_of(ended.begin(), ended.end(), [](tagConn* c) {
                return c->kind == tagConn::kLookup || c->step == tagConn::kFailed;
            }))
            Forget();
    }

    // Frees the lookups that ended and the devices that failed.
    void Forget() {
        m_conns.erase(std::remove_if(m_conns.begin(), m_conns.end(),
                                     [](const std::unique_ptr<tagConn>& c) {
                                         return c->step == tagConn::kFailed ||
                                                (c->kind == tagConn::kLookup && c->step == tagConn::kDone);
                                     }),
                      m_conns.end());
    }

    void Fail(tagConn& c) {
        ERR_clear_error();
        c.step = tagConn::kFailed;
    }

    // Whatever the connection can do now, until OpenSSL waits for the socket.
    void Advance(tagConn& c) {
        if (c.step == tagConn::kConnecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Fail(c);
            c.ssl = SSL_new(m_ctx);
            if (!c.ssl || SSL_set_fd(c.ssl, c.fd) != 1) return Fail(c);
            SSL_set_connect_state(c.ssl);
            c.step = tagConn::kHandshake;
        }
        if (c.step == tagConn::kHandshake) {
            const int rc = SSL_do_handshake(c.ssl);
            if (rc != 1) {
                const int e = SSL_get_error(c.ssl, rc);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail(c);
                return;
            }
            // The node's key must be the one pinned, as the SDK requires.
            X509* cert = SSL_get0_peer_certificate(c.ssl);
            if (!cert || !wire::DigestEqual(wire::KeyPin(X509_get0_pubkey(cert)), m_pins[c.node])) {
                std::fprintf(stderr, "rendezvous_bench: a node presented another key\n");
                return Fail(c);
            }
            c.step = tagConn::kAsked;
        }
        if (c.step >= tagConn::kLost) return;
        if (c.step == tagConn::kRegistered) return Drain(c);
        if (!Flush(c)) return Fail(c);
        for (;;) {
            size_t room = 0;
            uint8_t* dst = c.decoder->WriteSpace(room);
            const int got = SSL_read(c.ssl, dst, int(room));
            if (got <= 0) {
                const int e = SSL_get_error(c.ssl, got);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fail(c);
                ERR_clear_error();
                return;
            }
            c.decoder->Commit(size_t(got));
            wire::tagFrameHeader h;
            const uint8_t* p = nullptr;
            for (;;) {
                const auto r = c.decoder->Next(h, p);
                if (r == wire::CFrameDecoder::kNeedMore) break;
                if (r != wire::CFrameDecoder::kFrame) return Fail(c);
                if (!OnFrame(c, h, p)) return;
            }
        }
    }

    // A frame on a connection still at work; false once it settled.
    bool OnFrame(tagConn& c, const wire::tagFrameHeader& h, const uint8_t* p) {
        if (h.type == wire::kPing) return true;  // the node's heartbeat
        if (c.kind == tagConn::kLookup) {
            wire::tagResolveAck ack;
            ack.status = 1;
            if (h.type != wire::kResolveAck || !wire::DecodeResolveAck(p, h.length, ack)) ack.status = 1;
            c.result = ack.status;
            c.step = tagConn::kDone;
            return false;
        }
        wire::tagChallenge challenge{};
        if (c.step == tagConn::kAsked && h.type == wire::kRegisterChallenge &&
            wire::DecodeChallenge(p, h.length, challenge)) {
            const auto key = m_key.Public();
            const std::string m =
                wire::RegisterProofMessage(challenge.data(), challenge.size(), Uid(c.index), key, 9000);
            const auto proof = wire::EncodeSignature(m_key.Sign(m.data(), m.size()));
            wire::AppendFrame(c.out, wire::kRegisterProof, 0, proof.data(), proof.size());
            c.step = tagConn::kProved;
            if (!Flush(c)) Fail(c);
            return c.step == tagConn::kProved;
        }
        if (c.step == tagConn::kProved && h.type == wire::kRegisterAck &&
            wire::DecodeI32(p, h.length, c.result) && c.result == 0) {
            c.step = tagConn::kRegistered;
            c.decoder.reset();
            return false;
        }
        Fail(c);
        return false;
    }

    // Writes what is queued; false when the connection broke.
    bool Flush(tagConn& c) {
        size_t off = 0;
        while (off < c.out.size()) {
            const int n = SSL_write(c.ssl, c.out.data() + off, int(c.out.size() - off));
            if (n <= 0) {
                const int e = SSL_get_error(c.ssl, n);
                ERR_clear_error();
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
                break;
            }
            off += size_t(n);
        }
        c.out.erase(c.out.begin(), c.out.begin() + long(off));
        if (c.out.empty()) std::vector<uint8_t>().swap(c.out);
        return true;
    }

    void Send(tagConn& c, const std::vector<uint8_t>& frame) {
        c.out.insert(c.out.end(), frame.begin(), frame.end());
        if (!Flush(c)) Lose(c);
    }

    // A registration the node dropped: counted out of the kept ones.
    void Lose(tagConn& c) {
        c.step = tagConn::kLost;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    // A registered device reads and drops what its node sends (the
    // heartbeats), and writes what a full socket held back.
    void Drain(tagConn& c) {
        static uint8_t sink[4096];
        if (!Flush(c)) return Lose(c);
        for (;;) {
            const int got = SSL_read(c.ssl, sink, sizeof(sink));
            if (got > 0) continue;
            const int e = SSL_get_error(c.ssl, got);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) Lose(c);
            return;
        }
    }

    SSL_CTX* m_ctx;
    std::vector<sockaddr_in> m_nodes;
    std::vector<wire::tagDigest> m_pins;
    const wire::CDeviceKey& m_key;
    int m_epoll = -1;
    std::vector<std::unique_ptr<tagConn>> m_conns;
    std::vector<tagConn*> m_devices;  // registered, in m_conns
    Clock::time_point m_nextSweep{};
    size_t m_unanswered = 0;  // registrations without an answer in time
};

// A process of its own holding devices first..end-1 (one process holds only
// as many descriptors as the open-file limit allows). It registers them,
// answers "R <registered>", then reads what the nodes send until told
// "K <ping ms> <seconds>" (keeps them pinging, answers "K <kept>") or "E" (ends).
class CWorker {
public:
    CWorker(SSL_CTX* ctx, const std::vector<sockaddr_in>& nodes, const std::vector<wire::tagDigest>& pins,
            const wire::CDeviceKey& key, size_t first, size_t end, Clock::time_point deadline) {
        int cmd[2], rep[2];
        if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(cmd[1]);
            ::close(rep[0]);
            CDriver driver(ctx, nodes, pins, key);
            Say(rep[1], "R " + std::to_string(driver.RegisterAll(first, end, deadline)));
            for (;;) {
                pollfd p{cmd[0], POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    char line[64] = {};
                    if (::read(cmd[0], line, sizeof(line) - 1) <= 0 || line[0] == 'E') ::_exit(0);
                    int pingMs = 0, seconds = 0;
                    if (std::sscanf(line, "K %d %d", &pingMs, &seconds) == 2) {
                        driver.Keep(pingMs, seconds);
                        Say(rep[1], "K " + std::to_string(driver.Kept()));
                    }
                }
                driver.Idle(50);
            }
        }
        ::close(cmd[0]);
        ::close(rep[1]);
        m_cmd = cmd[1];
        m_rep = rep[0];
    }
    ~CWorker() {
        if (m_cmd >= 0) {
            Say(m_cmd, "E");
            ::close(m_cmd);
        }
        if (m_rep >= 0) ::close(m_rep);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    void Tell(const std::string& line) { Say(m_cmd, line); }
    // The number in the worker's next answer; 0 when it has none.
    size_t Answer() {
        char line[64] = {};
        size_t got = 0;
        while (got + 1 < sizeof(line) && ::read(m_rep, line + got, 1) == 1 && line[got] != '\n') ++got;
        return got > 2 ? size_t(std::atol(line + 2)) : 0;
    }

private:
    static void Say(int fd, const std::string& line) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) < 0) {
        }
    }
    pid_t m_pid = -1;
    int m_cmd = -1;
    int m_rep = -1;
};

struct tagResult {
    int nodes = 0;
    size_t devices = 0;
    double registrationsPerSec = 0;
    size_t lookups = 0;
    size_t lookupFailures = 0;
    double p50 = 0, p99 = 0;
    long bytesPerDevice = 0;
    long redisBytesPerDevice = 0;  // of bytesPerDevice
    double cpuLegacyUs = 0;        // node CPU per device-second, devices pinging every second
    double cpuBeatUs = 0;          // the same, devices pinging as the node's beats ask
    bool ok = false;
};

tagResult Run(SSL_CTX* ctx, int nodes, size_t devices, size_t perProcess, int rate, int seconds,
              int keepSeconds, const std::string& dir, Clock::time_point deadline) {
    tagResult res;
    res.nodes = nodes;
    std::unique_ptr<CChild> redis;
    std::vector<std::unique_ptr<CChild>> servers;
    if (nodes > 1) {
        const uint16_t port = FreeTcpPort();
        redis = std::make_unique<CChild>(
            std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir, "--logfile",
                                     "redis.log", "--maxclients", "1000"},
            port, dir);
        if (!redis->Up()) {
            std::fprintf(stderr, "rendezvous_bench: redis-server did not start\n");
            return res;
        }
    }
    std::vector<wire::tagDigest> pins;
    for (int i = 0; i < nodes; ++i) {
        const uint16_t port = FreeTcpPort();
        const std::string keyFile = dir + "/node" + std::to_string(nodes) + "-" + std::to_string(i) + ".key";
        pins.emplace_back();
        if (!NodePin(keyFile, pins.back())) {
            std::fprintf(stderr, "rendezvous_bench: p2pserver --show-pin failed\n");
            return res;
        }
        std::vector<std::string> args = {P2PSERVER_PATH,
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(port),
                                         "--alive-ms",
                                         std::to_string(kAliveMs),
                                         "--max-connections",
                                         std::to_string(devices + 1024),
                                         "--key",
                                         keyFile};
        if (redis)
            args.insert(args.end(), {"--redis", "127.0.0.1:" + std::to_string(redis->Port()), "--node-id",
                                     "bench" + std::to_string(i + 1), "--allow-volatile-redis"});
        servers.push_back(std::make_unique<CChild>(args, port));
        if (!servers.back()->Up()) {
            std::fprintf(stderr, "rendezvous_bench: p2pserver did not start\n");
            return res;
        }
    }
    std::vector<sockaddr_in> addrs;
    for (auto& s : servers) {
        sockaddr_in a{};
        net::ParseHost("127.0.0.1", s->Port(), a);
        addrs.push_back(a);
    }
    auto rss = [&] {
        long kb = redis ? RssKb(redis->Pid()) : 0;
        for (auto& s : servers) kb += RssKb(s->Pid());
        return kb;
    };
    const long before = rss();
    const long redisBefore = redis ? RssKb(redis->Pid()) : 0;

    // The devices, in processes of perProcess each, register side by side.
    const auto key = wire::CDeviceKey::Generate();
    const auto r0 = Clock::now();
    std::vector<std::unique_ptr<CWorker>> workers;
    for (size_t first = 0; first < devices; first += perProcess)
        workers.push_back(std::make_unique<CWorker>(ctx, addrs, pins, *key, first,
                                                    std::min(devices, first + perProcess), deadline));
    for (auto& w : workers) res.devices += w->Answer();
    res.registrationsPerSec = double(res.devices) / std::chrono::duration<double>(Clock::now() - r0).count();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(500));  // let the allocators settle before measuring
    if (res.devices) {
        res.bytesPerDevice = (rss() - before) * 1024 / long(res.devices);
        res.redisBytesPerDevice = redis ? (RssKb(redis->Pid()) - redisBefore) * 1024 / long(res.devices) : 0;
    }

    // What keeping the registrations costs: pinging every second (devices
    // that never heard a heartbeat) against pinging as the beats ask.
    std::vector<pid_t> pids;
    for (auto& sv : servers) pids.push_back(sv->Pid());
    if (redis) pids.push_back(redis->Pid());
    auto keep = [&](int pingMs) {
        double cpu = 0;
        for (pid_t pid : pids) cpu -= CpuUs(pid);
        for (auto& w : workers) w->Tell("K " + std::to_string(pingMs) + " " + std::to_string(keepSeconds));
        size_t kept = 0;
        for (auto& w : workers) kept += w->Answer();
        for (pid_t pid : pids) cpu += CpuUs(pid);
        if (kept < res.devices)
            std::fprintf(stderr,
                         "rendezvous_bench: %d nodes: %zu of %zu registrations dropped by the nodes\n", nodes,
                         res.devices - kept, res.devices);
        return cpu / (double(std::max<size_t>(1, res.devices)) * keepSeconds);
    };
    if (keepSeconds > 0 && res.devices) {
        res.cpuLegacyUs = keep(1000);
        res.cpuBeatUs = keep(std::min(kAliveMs / 3, wire::kDevicePingMaxMs));
    }

    std::vector<double> times;
    std::vector<int32_t> statuses;
    CDriver driver(ctx, addrs, pins, *key);
    driver.Lookups(res.devices, rate, seconds, deadline, times, statuses);
    std::vector<double> good;
    std::map<int32_t, size_t> failures;
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] >= 0)
            good.push_back(times[i]);
        else
            ++failures[statuses[i]];
    }
    for (auto& [status, n] : failures)
        std::fprintf(stderr, "rendezvous_bench: %d nodes: %zu lookups answered %d\n", nodes, n, status);
    res.lookups = times.size();
    res.lookupFailures = times.size() - good.size();
    std::sort(good.begin(), good.end());
    if (!good.empty()) {
        res.p50 = good[good.size() / 2];
        res.p99 = good[std::min(good.size() - 1, good.size() * 99 / 100)];
    }
    res.ok = res.devices > 0 && !good.empty();
    return res;
}

void Print(const tagResult& r) {
    std::printf(
        "%-28s %zu devices, %.0f registrations/s, %zu lookups (%zu failed), p50 %.2f ms, p99 %.2f ms, "
        "%ld bytes/device (%ld in redis), node CPU %.2f us/device-s pinging every second, %.2f as the beats "
        "ask\n",
        r.nodes == 1 ? "one node (memory only):" : "three nodes + redis:", r.devices, r.registrationsPerSec,
        r.lookups, r.lookupFailures, r.p50, r.p99, r.bytesPerDevice, r.redisBytesPerDevice, r.cpuLegacyUs,
        r.cpuBeatUs);
}

// Room for want descriptors: the soft limit up to the hard one, and as root
// (CAP_SYS_RESOURCE) the hard one too, up to fs.nr_open. The limit in force.
rlim_t RaiseFileLimit(rlim_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
        rlim_t nrOpen = want;
        std::ifstream in("/proc/sys/fs/nr_open");
        in >> nrOpen;
        const rlimit raised{std::min(want, nrOpen), std::min(want, nrOpen)};
        if (raised.rlim_max > lim.rlim_max && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
    size_t devices = 10000;
    int rate = 1000, seconds = 5, keepSeconds = 10;
    bool clusterOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cluster-only") {
            clusterOnly = true;
            continue;
        }
        const long v = i + 1 < argc ? std::atol(argv[++i]) : -1;
        if (arg == "--devices" && v > 0)
            devices = size_t(v);
        else if (arg == "--rate" && v > 0 && v <= 100000)
            rate = int(v);
        else if (arg == "--seconds" && v > 0 && v <= 60)
            seconds = int(v);
        else if (arg == "--keep-seconds" && v >= 0 && v <= 60)
            keepSeconds = int(v);
        else {
            std::fprintf(stderr,
                         "usage: rendezvous_bench [--devices N] [--rate LOOKUPS_PER_S] [--seconds S] "
                         "[--keep-seconds S] [--cluster-only]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Every simulated device is a descriptor in a node (which inherits the
    // limit) and one here. Here they spread over processes of their own;
    // a node is one process, and keeps room for lookups besides.
    const rlim_t want = rlim_t(devices) + 4096;
    const rlim_t limit = RaiseFileLimit(want);
    size_t perProcess = devices, perNode = devices;
    if (limit != RLIM_INFINITY && limit < want) {
        perProcess = limit > 1024 ? size_t(limit) - 512 : size_t(limit) / 2;
        perNode = limit > 4096 ? size_t(limit) - 2048 : size_t(limit) / 2;
        std::fprintf(
            stderr,
            "rendezvous_bench: the open-file limit is %lu and cannot be raised here (hard limit, ulimit "
            "-Hn; raising it needs CAP_SYS_RESOURCE): a node holds at most %zu registrations\n",
            static_cast<unsigned long>(limit), perNode);
        if (devices > 3 * perNode) {
            devices = 3 * perNode;
            std::fprintf(stderr, "rendezvous_bench: %zu devices over three nodes\n", devices);
        }
    }
    SSL_CTX* ctx = ClientContext();
    if (!ctx) return 1;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-rvbench-XXXXXX";
    if (!::mkdtemp(dir.data())) return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(kRunLimitSec);
    tagResult one;
    if (!clusterOnly)
        one = Run(ctx, 1, std::min(devices, perNode), perProcess, rate, seconds, keepSeconds, dir, deadline);
    const tagResult three = Run(ctx, 3, devices, perProcess, rate, seconds, keepSeconds, dir, deadline);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    SSL_CTX_free(ctx);
    if (!clusterOnly) Print(one);
    Print(three);
    std::printf("goals: lookup p99 < 20 ms (%s), < 2048 bytes per registration (%s)\n",
                three.p99 < 20 ? "met" : "missed", three.bytesPerDevice < 2048 ? "met" : "missed");
    std::printf(
        "rendezvous_bench: nodes=3 devices=%zu lookup_p99_ms=%.2f bytes_per_device=%ld "
        "node_cpu_us_per_device_s=%.2f\n",
        three.devices, three.p99, three.bytesPerDevice, three.cpuBeatUs);
    return (clusterOnly || one.ok) && three.ok ? 0 : 1;
}
