// The rendezvous service under load, on loopback: many simulated devices
// register (each over a connection of its own, kept open, as a camera keeps
// its registration), then clients look them up at a steady rate. Measured for
// one p2pserver on its own and for three nodes sharing one Redis, side by
// side: registrations per second, lookup latency p50/p99 (connect, ask,
// answer), and memory per registered device (resident growth of the node
// processes and of Redis, divided by the devices).
//
//   rendezvous_bench [--devices N] [--rate LOOKUPS_PER_S] [--seconds S] [--keep-seconds S]
//
// Devices register from many loopback source addresses (127.1.x.y) and
// lookups come from others (127.2.x.y), so the nodes' per-address limits
// hold as for real cameras and clients spread over many homes. The device
// count is bounded by the open-file limit (raised to its hard limit first)
// and the whole run by a deadline. Goals: lookup p99 under 20 ms, under
// 2 KB per registration in Redis and the node together. Between the two, the
// devices keep their registrations for --keep-seconds twice, as cameras that
// ping every second and as cameras that ping as the node's heartbeat asks
// (every 20 s), and the nodes' and Redis' CPU is measured per device-second.
// Ends with: rendezvous_bench: nodes=3 devices=<n> lookup_p99_ms=<x> bytes_per_device=<n>
//            node_cpu_us_per_device_s=<x>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr int kRunLimitSec = 300;  // the whole run, both set-ups
constexpr int kAliveMs = 600000;   // the nodes' --alive-ms: registrations never lapse during a run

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

sockaddr_in Source(int block, size_t index) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((127u << 24) | (uint32_t(block) << 16) | uint32_t(index % 60000 + 1));
    return a;
}

// Registers uid over a new connection from source; the connection stays open (fd), -1 on failure.
int Register(const sockaddr_in& node, const sockaddr_in& source, const std::string& uid,
             const wire::CDeviceKey& key) {
    net::EIo io;
    int fd = net::ConnectTcp(node, &source, net::After(5000), -1, io);
    if (fd < 0) return -1;
    wire::tagRegister r;
    r.uid = uid;
    r.key = key.Public();
    r.port = 9000;
    wire::CFrameDecoder d(4096);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagChallenge challenge{};
    int32_t result = 1;
    if (net::SendFrame(fd, wire::kRegister, 0, wire::EncodeRegister(r), net::After(5000), -1) == net::kOk &&
        net::RecvFrame(fd, d, h, p, net::After(5000), -1) == net::kOk && h.type == wire::kRegisterChallenge &&
        wire::DecodeChallenge(p, h.length, challenge)) {
        const std::string m =
            wire::RegisterProofMessage(challenge.data(), challenge.size(), uid, r.key, r.port);
        if (net::SendFrame(fd, wire::kRegisterProof, 0, wire::EncodeSignature(key.Sign(m.data(), m.size())),
                           net::After(5000), -1) == net::kOk &&
            net::RecvFrame(fd, d, h, p, net::After(5000), -1) == net::kOk && h.type == wire::kRegisterAck)
            wire::DecodeI32(p, h.length, result);
    }
    if (result != 0) net::CloseFd(fd);
    return fd;
}

// One lookup over a new connection; the time it took in ms, or -1 when it
// failed (status: the node's answer, 1 = none).
double Lookup(const sockaddr_in& node, const sockaddr_in& source, const std::string& uid, int32_t& status) {
    const auto t0 = Clock::now();
    net::EIo io;
    status = 1;
    int fd = net::ConnectTcp(node, &source, net::After(5000), -1, io);
    if (fd < 0) return -1;
    wire::CFrameDecoder d(4096);
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagResolveAck ack;
    ack.status = 1;
    if (net::SendFrame(fd, wire::kResolve, 0, wire::EncodeUid(uid), net::After(5000), -1) == net::kOk &&
        net::RecvFrame(fd, d, h, p, net::After(5000), -1) == net::kOk && h.type == wire::kResolveAck)
        wire::DecodeResolveAck(p, h.length, ack);
    net::CloseFd(fd);
    status = ack.status;
    if (ack.status != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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

// The registered devices keep their registrations for a while as cameras do:
// they read what the node sends and ping every pingMs, spread evenly. The
// nodes' (and Redis') CPU meanwhile, in microseconds per device-second.
double KeepCpu(const std::vector<int>& fds, const std::vector<pid_t>& pids, int pingMs, int seconds) {
    if (fds.empty()) return 0;
    double before = 0;
    for (pid_t pid : pids) before -= CpuUs(pid);
    std::vector<uint8_t> ping;
    wire::AppendFrame(ping, wire::kPing, 0, nullptr, 0);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    const double perDeviceUs = double(pingMs) * 1000.0 / double(fds.size());
    size_t next = 0;  // pings sent so far; device next % n is due at t0 + next * perDeviceUs
    std::vector<pollfd> p(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
    char buf[512];
    while (Clock::now() < end) {
        const auto now = Clock::now();
        auto due = [&] { return t0 + std::chrono::microseconds(int64_t(double(next) * perDeviceUs)); };
        while (due() <= now) {
            ::send(fds[next % fds.size()], ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++next;
        }
        // Until the next ping is due, so pings reach the node one by one as
        // cameras' do, not in bursts that one poll round of the node takes together.
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due() - Clock::now());
        const int64_t ns = std::max<int64_t>(0, wait.count());
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        if (::ppoll(p.data(), p.size(), &ts, nullptr) > 0)
            for (auto& x : p)
                if ((x.revents & POLLIN) && ::recv(x.fd, buf, sizeof(buf), MSG_DONTWAIT) == 0) x.fd = -1;
    }
    double after = 0;
    for (pid_t pid : pids) after += CpuUs(pid);
    return (after + before) / (double(fds.size()) * seconds);
}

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

tagResult Run(int nodes, size_t devices, int rate, int seconds, int keepSeconds, const std::string& dir,
              Clock::time_point deadline) {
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
    for (int i = 0; i < nodes; ++i) {
        const uint16_t port = FreeTcpPort();
        std::vector<std::string> args = {
            P2PSERVER_PATH,           "--listen",          "127.0.0.1:" + std::to_string(port), "--alive-ms",
            std::to_string(kAliveMs), "--max-connections", std::to_string(devices + 1024)};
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

    // Registrations: 50 devices per source address stay within a node's burst of new UIDs per address.
    const auto key = wire::CDeviceKey::Generate();
    std::vector<int> fds;
    fds.reserve(devices);
    const auto r0 = Clock::now();
    for (size_t i = 0; i < devices && Clock::now() < deadline; ++i) {
        const int fd =
            Register(addrs[i % addrs.size()], Source(1, i / 50), "BENCH-" + std::to_string(i), *key);
        if (fd < 0) {
            std::fprintf(stderr, "rendezvous_bench: registration %zu refused or failed\n", i);
            break;
        }
        fds.push_back(fd);
    }
    res.devices = fds.size();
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
    if (keepSeconds > 0) {
        res.cpuLegacyUs = KeepCpu(fds, pids, 1000, keepSeconds);
        res.cpuBeatUs = KeepCpu(fds, pids, std::min(kAliveMs / 3, wire::kDevicePingMaxMs), keepSeconds);
    }

    // Lookups at a steady rate, spread over the nodes, from many client addresses; two
    // clients at once, each sending every other lookup on schedule.
    const size_t total = size_t(rate) * size_t(seconds);
    std::vector<double> times(total, -1);
    std::vector<int32_t> statuses(total, 1);
    const auto l0 = Clock::now();
    auto client = [&](size_t first) {
        for (size_t i = first; i < total && Clock::now() < deadline; i += 2) {
            std::this_thread::sleep_until(l0 + std::chrono::microseconds(int64_t(i) * 1000000 / rate));
            const std::string uid = "BENCH-" + std::to_string((i * 7919) % std::max<size_t>(1, res.devices));
            times[i] = Lookup(addrs[(i / 2) % addrs.size()], Source(2, i % 500), uid, statuses[i]);
        }
    };
    std::thread a(client, 0), b(client, 1);
    a.join();
    b.join();
    std::vector<double> good;
    std::map<int32_t, size_t> failures;
    for (size_t i = 0; i < total; ++i) {
        if (times[i] >= 0)
            good.push_back(times[i]);
        else
            ++failures[statuses[i]];
    }
    for (auto& [status, n] : failures)
        std::fprintf(stderr, "rendezvous_bench: %d nodes: %zu lookups answered %d\n", nodes, n, status);
    res.lookups = total;
    res.lookupFailures = total - good.size();
    std::sort(good.begin(), good.end());
    if (!good.empty()) {
        res.p50 = good[good.size() / 2];
        res.p99 = good[std::min(good.size() - 1, good.size() * 99 / 100)];
    }
    for (int fd : fds) ::close(fd);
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

}  // namespace

int main(int argc, char** argv) {
    size_t devices = 10000;
    int rate = 1000, seconds = 5, keepSeconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const long v = std::atol(argv[i + 1]);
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
                         "[--keep-seconds S]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Every simulated device is a descriptor here and one in a node: stay within the limit.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        devices + 256 > lim.rlim_cur) {
        devices = lim.rlim_cur > 512 ? size_t(lim.rlim_cur) - 512 : 1;
        std::fprintf(stderr, "rendezvous_bench: open-file limit %lu: %zu devices\n",
                     static_cast<unsigned long>(lim.rlim_cur), devices);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-rvbench-XXXXXX";
    if (!::mkdtemp(dir.data())) return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(kRunLimitSec);
    const tagResult one = Run(1, devices, rate, seconds, keepSeconds, dir, deadline);
    const tagResult three = Run(3, devices, rate, seconds, keepSeconds, dir, deadline);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Print(one);
    Print(three);
    std::printf("goals: lookup p99 < 20 ms (%s), < 2048 bytes per registration (%s)\n",
                three.p99 < 20 ? "met" : "missed", three.bytesPerDevice < 2048 ? "met" : "missed");
    std::printf(
        "rendezvous_bench: nodes=3 devices=%zu lookup_p99_ms=%.2f bytes_per_device=%ld "
        "node_cpu_us_per_device_s=%.2f\n",
        three.devices, three.p99, three.bytesPerDevice, three.cpuBeatUs);
    return one.ok && three.ok ? 0 : 1;
}
