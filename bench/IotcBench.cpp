// P2P SDK on loopback, in one run: RDT file transfer and live AV frames as a
// ratio to a raw TCP socket copy measured in the same run, connect+login time,
// and 16 relayed live sessions of 2 Mbit/s each checked for loss; then the
// same connect+login and RDT transfer over ICE (DTLS+SCTP over a host
// pair), which is how sessions beyond the LAN run; last, frames
// through DTLS+SCTP (the datagram transport) between two loopback UDP sockets.
// Goals: RDT >= 0.8 of raw TCP; connect+login < 50 ms; no loss through the relay.
//
// `iotc_bench sctp` measures only the DTLS+SCTP transport.
//
// Lab modes (run by `scripts/netlab bench`, one process per home namespace):
//   iotc_bench lab-device UID SERVER LOCAL_ADDR RAW_PORT
//       a device registered at SERVER that sends every client which opens RDT
//       channel 1 kLabBytes, and a plain TCP listener on RAW_PORT that sends
//       the same to whoever connects (the reference);
//   iotc_bench lab-client CASE UID SERVER LOCAL_ADDR RAW_HOST:PORT
//       connect+login kLabLogins times (mean, mode), then one RDT transfer,
//       then the same bytes over plain TCP from RAW_HOST:PORT, and the ratio.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iotc/iotc_api.h"
#include "iotc/iotc_device.h"
#include "iotc/src/SctpTransport.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Net.h"
#include "p2pserver/P2PServer.h"

namespace {

using Clock = std::chrono::steady_clock;
// The amount moved by every loopback throughput run in the default mode: the raw TCP reference,
// RDT over the LAN and the AV frames, which gives AvMBps 256 MiB / 256 KiB = 1024 frames.
constexpr size_t kBytes = 256u << 20;

// Seconds elapsed on the steady clock since `since`, as a double, so that rates and millisecond
// means keep their fractions.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Binds a UDP socket to port 0 on any address so that the kernel picks a port, reads that port
// back and closes the socket. Nothing holds the port afterwards; it is only known to have been
// free at that moment.
uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const uint16_t port = iotc::net::LocalPort(fd);
    ::close(fd);
    return port;
}

// Reference: kBytes through a plain loopback TCP connection in 64 KiB writes.
double RawTcpMBps() {
    // The listener is bound to port 0. The kernel's choice is then copied into addr so that the
    // connect below reaches it.
    sockaddr_in addr{};
    iotc::net::ParseHost("127.0.0.1", 0, addr);
    const int listener = iotc::net::ListenTcp(addr);
    addr.sin_port = htons(iotc::net::LocalPort(listener));
    // Accepts exactly one connection, sends until at least kBytes have been handed to send, then
    // closes. That close is what ends the receiver's loop.
    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> buf(65536, 'r');
        for (size_t sent = 0; sent < kBytes;) sent += size_t(::send(fd, buf.data(), buf.size(), 0));
        ::close(fd);
    });
    iotc::net::EIo io;
    const int fd = iotc::net::ConnectTcp(addr, nullptr, iotc::net::After(5000), -1, io);
    std::vector<char> buf(65536);
    // The clock starts after the connect returns, so connection set-up is not part of the rate.
    const auto start = Clock::now();
    size_t got = 0;
    // Reads until recv returns 0 when the sender closes, or fails. The rate uses the bytes
    // actually received, not kBytes.
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
    const double s = Seconds(start);
    sender.join();
    ::close(fd);
    ::close(listener);
    // Decimal megabytes per second. This is the same unit as every other rate here, so the printed
    // ratios compare like with like.
    return double(got) / s / 1e6;
}

struct tagRig {
    uint16_t lanPort = FreeUdpPort();
    std::unique_ptr<iotc::CIotcDevice> device;
    int sid = -1, av = -1, client = -1;
};

// The device reports a login after it answered it, so a client may see its
// login complete before the callback ran; the count tells the logins apart.
class CLogins : public iotc::IDeviceListener {
public:
    // Stores the client before incrementing count. A waiter that sees count advance therefore
    // reads a `last` at least as new as that login.
    void OnClientLogin(int client, const std::string&) override {
        last = client;
        ++count;
    }
    // The device-side client id of the most recent login. RdtMBps and the lab device pass it as
    // the client to open RDT with.
    std::atomic<int> last{-1};
    // The number of logins reported. Callers wait for it to pass a known value before they trust
    // `last`.
    std::atomic<int> count{0};
};

// Configures the client library globally and brings it up in a fixed order: setup calls first,
// then IOTC_Initialize2, then AV and RDT. ClientDown undoes this in reverse, and each benchmark
// phase pairs one call with the other.
void ClientSettings(const std::vector<std::string>& servers, uint16_t lanPort, bool relay) {
    std::vector<const char*> s;
    // The array holds pointers into the caller's strings; it is not a copy of them.
    for (auto& x : servers) s.push_back(x.c_str());
    const char* local[] = {"127.0.0.1"};
    IOTC_Setup_Servers(s.data(), int(s.size()));
    // A lanPort of 0 passes no broadcast address, so LAN lookup is off and connects go only
    // through the listed servers.
    IOTC_Setup_LAN_Lookup(lanPort ? "127.255.255.255" : nullptr, lanPort);
    IOTC_Setup_LAN_First_Use(1);  // the bench's own devices on a loopback LAN
    IOTC_Setup_Local_Addresses(local, 1);
    // When true, the relay phase forces its sessions through the relay server instead of a direct
    // path.
    IOTC_Setup_Force_Relay(relay);
    IOTC_Initialize2(0);
    avInitialize(64);
    RDT_Initialize();
}

void ClientDown() {
    RDT_DeInitialize();
    avDeInitialize();
    IOTC_DeInitialize();
}

// Builds a device whose credentials match those Login sends. Devices given servers and lanPort 0
// are found only through those servers.
iotc::tagDeviceConfig Config(const std::string& uid, uint16_t lanPort,
                             std::vector<std::string> servers = {}) {
    iotc::tagDeviceConfig c;
    c.uid = uid;
    c.user = "admin";
    c.password = "pw";
    c.lanPort = lanPort;
    c.servers = std::move(servers);
    c.localAddrs = {"127.0.0.1"};
    c.maxClients = 32;
    return c;
}

// Starts an AV client on channel 0 of the session with the same admin/pw as Config. It returns the
// AV channel, and callers treat any negative result as a failed login.
int Login(int sid) {
    unsigned service = 0;
    int resend = 0;
    return avClientStart2(sid, "admin", "pw", 5, &service, 0, &resend);
}

// Measures RDT on channel 1 of an existing session. The device end must be given the device-side
// client id, which callers take from CLogins::last. Only the transfer itself is timed, not the
// opens.
double RdtMBps(iotc::CIotcDevice& device, int client, int sid, size_t total = kBytes) {
    IOTC_Session_Channel_ON(sid, 1);
    int devRdt = -1;
    // The device-side open runs on its own thread while RDT_Create blocks here. Both ends of
    // channel 1 are then waiting for each other at the same time.
    std::thread open([&] { devRdt = device.RdtCreate(client, 1, 5000); });
    const int rdt = RDT_Create(sid, 5000, 1);
    open.join();
    // Writes 1280-byte pieces until total is reached. On a full send window it waits up to 10000
    // for room. Any other error, or a failed wait, ends the writer early.
    std::thread writer([&] {
        std::vector<char> piece(1280, 'd');
        for (size_t sent = 0; sent < total;) {
            const int rc = device.RdtWrite(devRdt, piece.data(), piece.size());
            // A full window is waited out asleep, as a transfer thread would,
            // not spun on: spinning takes a core from the other side.
            if (rc > 0)
                sent += size_t(rc);
            else if (rc != RDT_ER_SEND_WINDOW_FULL ||
                     device.RdtWaitWritable(devRdt, piece.size(), 10000) != 0)
                return;
        }
        device.RdtFlush(devRdt);
    });
    std::vector<char> buf(65536);
    const auto start = Clock::now();
    size_t got = 0;
    // Stops at total, or at the first read that times out after 10000 or fails. In that case got
    // is short of total, and the time spent waiting is included in the rate.
    while (got < total) {
        const int n = RDT_Read(rdt, buf.data(), int(buf.size()), 10000);
        if (n <= 0) break;
        got += size_t(n);
    }
    const double s = Seconds(start);
    writer.join();
    RDT_Destroy(rdt);
    device.RdtDestroy(devRdt);
    // The rate is based on bytes received, so a writer that stopped early lowers it rather than
    // hiding.
    return double(got) / s / 1e6;
}

double AvMBps(iotc::CIotcDevice& device, int av) {
    char request[8] = {};
    // Live start goes out with an 8-byte zeroed request before the device sends any frames; live
    // stop is sent at the end with the same buffer.
    avSendIOCtrl(av, iotc::kIoCtrlLiveStart, request, 8);
    constexpr size_t kFrame = 256 * 1024;
    constexpr int kFrames = int(kBytes / kFrame);
    // done tells the sender to give up when the receiver has finished. sent tells the receiver
    // that no more frames are coming.
    std::atomic<bool> done{false}, sent{false};
    std::thread sender([&] {
        std::vector<char> frame(kFrame, 'v');
        // Sends kFrames frames, counting one only when SendVideoFrame returns 1. On any other
        // result it yields and resends the same frame.
        for (int i = 0; i < kFrames && !done;) {
            // Every frame a key frame: a frame skipped by flow control is simply retried.
            if (device.SendVideoFrame(0, {78, 1, 0, 0, 0}, frame.data(), frame.size()) == 1)
                ++i;
            else
                std::this_thread::yield();
        }
        sent = true;
    });
    // The 2 MiB buffer is larger than the 256 KiB frames, so a frame never has to be cut to fit.
    std::vector<char> buf(2097152);
    char info[16];
    const auto start = Clock::now();
    size_t got = 0;
    int frames = 0, skipped = 0;
    // The 30-second cap bounds the run even if the sender never finishes.
    while (Seconds(start) < 30) {
        int actual = 0, expected = 0, infoSize = 0;
        unsigned index = 0;
        const int n = avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &expected, info, 16,
                                       &infoSize, &index);
        if (n > 0) {
            got += size_t(n);
            ++frames;
        } else if (n == AV_ER_LOSED_THIS_FRAME) {
            ++skipped;
        } else if (sent) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    const double s = Seconds(start);
    std::printf("AV frames received %d; %d gaps from frames the device skipped for flow control\n", frames,
                skipped);
    // Set after the receive loop, so a sender still retrying a frame stops before the join.
    done = true;
    sender.join();
    avSendIOCtrl(av, iotc::kIoCtrlLiveStop, request, 8);
    return double(got) / s / 1e6;
}

// Frames through DTLS+SCTP (the transport for ICE's datagram mode) between
// two UDP sockets on loopback, without libnice: what the stack itself moves.
double SctpMBps(size_t total) {
    // A freshly generated key backs the server end's TLS context; the client end is made without
    // one.
    auto key = iotc::wire::CDeviceKey::Generate();
    auto ctx = iotc::CTlsServerContext::Make(*key);
    int udp[2];
    sockaddr_in addr[2]{};
    for (int i = 0; i < 2; ++i) {
        udp[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int buffer = 4 << 20;
        ::setsockopt(udp[i], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        iotc::net::ParseHost("127.0.0.1", 0, addr[i]);
        ::bind(udp[i], reinterpret_cast<sockaddr*>(&addr[i]), sizeof(addr[i]));
        addr[i].sin_port = htons(iotc::net::LocalPort(udp[i]));
    }
    // Returns the output callback for one end: each datagram it is given goes from socket `from`
    // to the address of socket `to`. It captures udp and addr by reference, so both must outlive
    // the transports. They do, because the transports are reset before return.
    auto out = [&](int from, int to) {
        return [&, from, to](const uint8_t* d, size_t n) {
            ::sendto(udp[from], d, n, 0, reinterpret_cast<const sockaddr*>(&addr[to]), sizeof(addr[to]));
        };
    };
    auto server = iotc::CSctpTransport::Server(out(0, 1), ctx);
    auto client = iotc::CSctpTransport::Client(out(1, 0));
    std::atomic<bool> stop{false};
    // Moves datagrams from socket i into transport t. The 50 ms poll time-out lets the thread
    // notice stop without a datagram arriving.
    auto feed = [&](int i, iotc::CSctpTransport* t) {
        return std::thread([&, i, t] {
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                pollfd p{udp[i], POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const ssize_t n = ::recv(udp[i], buf.data(), buf.size(), 0);
                if (n > 0) t->Input(buf.data(), size_t(n));
            }
        });
    };
    std::thread f0 = feed(0, server.get()), f1 = feed(1, client.get());
    // WaitUp gives each end a descriptor, or a negative value when it is not up within 5000. The
    // transfer runs only if both ends came up.
    const int d = server->WaitUp(iotc::net::After(5000), -1);
    const int c = client->WaitUp(iotc::net::After(5000), -1);
    double rate = 0;
    if (c >= 0 && d >= 0) {
        // Frames a kMaxRdtData payload as RDT data on channel 1 once. It then sends that same
        // frame repeatedly, resuming partial sends, and counts payload bytes towards total.
        std::thread writer([&] {
            std::vector<uint8_t> frame;
            std::vector<uint8_t> payload(iotc::wire::kMaxRdtData, 'd');
            iotc::wire::AppendFrame(frame, iotc::wire::kRdtData, 1, payload.data(), payload.size());
            for (size_t sent = 0; sent < total; sent += payload.size())
                for (size_t at = 0; at < frame.size();) {
                    const ssize_t n = ::send(d, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += size_t(n);
                }
        });
        std::vector<char> buf(65536);
        const auto start = Clock::now();
        size_t got = 0;
        // The reader expects whole framed units: payload plus header per frame. The writer sends
        // ceil(total / kMaxRdtData) frames but the reader waits for only floor of that, so a
        // trailing partial-sized remainder is never waited for.
        const size_t want =
            total / iotc::wire::kMaxRdtData * (iotc::wire::kMaxRdtData + iotc::wire::kHeaderSize);
        while (got < want) {
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        rate = double(got) / Seconds(start) / 1e6;
        writer.join();
    }
    // The descriptors are closed first. The feeder threads are then stopped and joined before the
    // transports are reset, because they call Input through raw pointers. The UDP sockets go last,
    // because both the feeders and the output callbacks use them.
    if (c >= 0) ::close(c);
    if (d >= 0) ::close(d);
    stop = true;
    f0.join();
    f1.join();
    client.reset();
    server.reset();
    ::close(udp[0]);
    ::close(udp[1]);
    return rate;
}

// The bytes each lab RDT transfer and each raw TCP connection carry.
constexpr size_t kLabBytes = 64u << 20;
// The number of connect+login rounds the lab client averages.
constexpr int kLabLogins = 10;

// Maps the session's Mode: 0 to P2P, 1 to RELAY and 2 to LAN. Any other value, or a failed session
// check, gives NONE.
const char* ModeName(int sid) {
    tagIOTCSessionInfo info{};
    if (IOTC_Session_Check(sid, &info) != 0) return "NONE";
    return info.Mode == 0 ? "P2P" : info.Mode == 1 ? "RELAY" : info.Mode == 2 ? "LAN" : "NONE";
}

// Plain TCP: kLabBytes to every connection on port, one at a time, for ever.
void RawTcpServer(const std::string& localAddr, uint16_t port) {
    sockaddr_in addr{};
    iotc::net::ParseHost(localAddr, port, addr);
    const int listener = iotc::net::ListenTcp(addr);
    if (listener < 0) {
        std::fprintf(stderr, "lab-device: no TCP listener on %s:%u\n", localAddr.c_str(), unsigned(port));
        return;
    }
    std::vector<char> buf(65536, 'r');
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        for (size_t sent = 0; sent < kLabBytes;) {
            // MSG_NOSIGNAL turns a vanished peer into a failed send instead of SIGPIPE. That
            // failure ends this connection and the next one is accepted.
            const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), kLabBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        ::close(fd);
    }
}

int LabDevice(int argc, char** argv) {
    // Expects exactly: program, mode, UID, SERVER, LOCAL_ADDR, RAW_PORT.
    if (argc != 6) return 2;
    std::thread(RawTcpServer, std::string(argv[4]), uint16_t(std::atoi(argv[5]))).detach();
    CLogins logins;
    // A lanPort of 0 means the device is reached only through SERVER.
    iotc::tagDeviceConfig c = Config(argv[2], 0, {argv[3]});
    c.localAddrs = {argv[4]};
    iotc::CIotcDevice device(c, &logins);
    if (device.Start() != 0) return 1;
    // Flushed at once so that the line appears even when stdout is a pipe.
    std::printf("lab-device: ready\n");
    std::fflush(stdout);
    // Every login may open RDT channel 1; one that does not (a connect
    // measurement) is given up after the RDT open time-out.
    for (int seen = 0;;) {
        // Polls the login count every 5 ms, handles one step of it per pass, and starts one
        // detached sender per login. The loop never ends, so device outlives the detached threads
        // that hold a reference to it.
        if (logins.count == seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ++seen;
        const int client = logins.last;
        std::thread([&device, client] {
            // Waits 3000 for the client to open channel 1. A login that never opens it ends its
            // thread here.
            const int rdt = device.RdtCreate(client, 1, 3000);
            if (rdt < 0) return;
            std::vector<char> piece(1280, 'd');
            for (size_t sent = 0; sent < kLabBytes;) {
                const int rc = device.RdtWrite(rdt, piece.data(), piece.size());
                if (rc > 0)
                    sent += size_t(rc);
                else if (rc != RDT_ER_SEND_WINDOW_FULL ||
                         device.RdtWaitWritable(rdt, piece.size(), 10000) != 0)
                    break;
            }
            // The channel is flushed and held open a further 2 s before it is destroyed.
            device.RdtFlush(rdt);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            device.RdtDestroy(rdt);
        }).detach();
    }
}

int LabClient(int argc, char** argv) {
    // Expects exactly: program, mode, CASE, UID, SERVER, LOCAL_ADDR, RAW_HOST:PORT. An unparsable
    // RAW_HOST:PORT returns 2 before the SDK is started.
    if (argc != 7) return 2;
    const std::string name = argv[2], uid = argv[3];
    sockaddr_in raw{};
    if (!iotc::net::ParseHostPort(argv[6], raw)) return 2;
    const char* servers[] = {argv[4]};
    const char* local[] = {argv[5]};
    IOTC_Setup_Servers(servers, 1);
    // LAN lookup is off, so every session is found through SERVER.
    IOTC_Setup_LAN_Lookup(nullptr, 0);
    IOTC_Setup_Local_Addresses(local, 1);
    IOTC_Initialize2(0);
    avInitialize(64);
    RDT_Initialize();
    double ms = 0;
    int in = 0;
    std::string mode = "NONE";
    // Each round is timed from connect to completed login. Only successful rounds enter the mean,
    // and the mode printed is that of the last successful one.
    for (int i = 0; i < kLabLogins; ++i) {
        const auto t0 = Clock::now();
        const int sid = IOTC_Connect_ByUID_Parallel(uid.c_str(), IOTC_Get_SessionID());
        const int av = sid >= 0 ? Login(sid) : -1;
        const double took = Seconds(t0) * 1000;
        if (av >= 0) {
            ms += took;
            ++in;
            mode = ModeName(sid);
            avClientStop(av);
        } else {
            std::printf("lab %s: connect/login failed: %d %d\n", name.c_str(), sid, av);
        }
        IOTC_Session_Close(sid);
    }
    std::printf("lab %s: connect+login mode=%s %.1f ms mean of %d\n", name.c_str(), mode.c_str(),
                in ? ms / in : 0.0, in);
    const int sid = IOTC_Connect_ByUID_Parallel(uid.c_str(), IOTC_Get_SessionID());
    const int av = sid >= 0 ? Login(sid) : -1;
    double rdtRate = 0;
    // The RDT transfer happens only if login succeeded. With no channel, got stays 0 and the rate
    // printed is 0.
    if (av >= 0) {
        const std::string rdtMode = ModeName(sid);
        IOTC_Session_Channel_ON(sid, 1);
        const int rdt = RDT_Create(sid, 5000, 1);
        std::vector<char> buf(65536);
        const auto start = Clock::now();
        size_t got = 0;
        while (rdt >= 0 && got < kLabBytes) {
            const int n = RDT_Read(rdt, buf.data(), int(buf.size()), 10000);
            if (n <= 0) break;
            got += size_t(n);
        }
        rdtRate = double(got) / Seconds(start) / 1e6;
        std::printf("lab %s: RDT transfer mode=%s %zu bytes %.1f MB/s\n", name.c_str(), rdtMode.c_str(), got,
                    rdtRate);
        if (rdt >= 0) RDT_Destroy(rdt);
        avClientStop(av);
    }
    // The SDK is shut down entirely before the raw TCP reference is measured.
    IOTC_Session_Close(sid);
    RDT_DeInitialize();
    avDeInitialize();
    IOTC_DeInitialize();
    iotc::net::EIo io;
    const int fd = iotc::net::ConnectTcp(raw, nullptr, iotc::net::After(5000), -1, io);
    std::vector<char> buf(65536);
    const auto start = Clock::now();
    size_t got = 0;
    // Reads until the device's raw server closes after kLabBytes, or until recv fails. If the
    // connect failed, the count is 0.
    for (ssize_t n; fd >= 0 && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
    const double rawRate = double(got) / Seconds(start) / 1e6;
    if (fd >= 0) ::close(fd);
    std::printf(
        "lab %s: raw TCP (one plain TCP connection from this home to the camera's home through both "
        "routers, a port forward on the camera's router) %zu bytes %.1f MB/s\n",
        name.c_str(), got, rawRate);
    // The ratio is 0 when the raw rate is 0, which avoids a division by zero.
    std::printf("lab %s: RDT / raw TCP ratio %.2f (goal >= 0.80)\n", name.c_str(),
                rawRate > 0 ? rdtRate / rawRate : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // `sctp` alone measures the DTLS+SCTP transport on 64 MiB and exits.
    if (argc > 1 && std::string(argv[1]) == "sctp") {
        std::printf("frames over DTLS+SCTP:   %8.1f MB/s (a loopback UDP pair, no libnice)\n",
                    SctpMBps(64u << 20));
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "lab-device") return LabDevice(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "lab-client") return LabClient(argc, argv);
    // Any other argument prints usage and returns 2; no argument runs the full benchmark.
    if (argc > 1) {
        std::fprintf(stderr,
                     "usage: iotc_bench [sctp | lab-device UID SERVER LOCAL_ADDR RAW_PORT | "
                     "lab-client CASE UID SERVER LOCAL_ADDR RAW_HOST:PORT]\n");
        return 2;
    }
    const double raw = RawTcpMBps();
    std::printf("raw TCP copy:            %8.1f MB/s\n", raw);

    // One fresh UDP port is shared by the device's LAN port and the client's LAN lookup, so the
    // client finds this device by broadcast on loopback.
    const uint16_t lanPort = FreeUdpPort();
    CLogins logins;
    iotc::CIotcDevice device(Config("BENCH-UID", lanPort), &logins);
    device.Start();
    ClientSettings({}, lanPort, false);
    double loginMs = 0;
    constexpr int kLogins = 20;
    int loggedIn = 0;
    // Runs 20 timed connect+login rounds. Failed rounds are timed too and are included when the
    // sum is divided by kLogins.
    for (int i = 0; i < kLogins; ++i) {
        const auto start = Clock::now();
        const int sid = IOTC_Connect_ByUID_Parallel("BENCH-UID", IOTC_Get_SessionID());
        const int av = sid >= 0 ? Login(sid) : -1;
        loginMs += Seconds(start) * 1000;
        if (av < 0)
            std::printf("connect/login failed: %d %d\n", sid, av);
        else
            ++loggedIn;
        IOTC_Session_Close(sid);
    }
    while (logins.count < loggedIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int sid = IOTC_Connect_ByUID_Parallel("BENCH-UID", IOTC_Get_SessionID());
    // This one session carries both RDT (channel 1) and the AV channel returned here.
    const int av = Login(sid);
    while (logins.count < loggedIn + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double rdt = RdtMBps(device, logins.last, sid);
    const double avRate = AvMBps(device, av);
    std::printf("RDT file transfer:       %8.1f MB/s  ratio %.2f (goal >= 0.80)\n", rdt, rdt / raw);
    std::printf("AV frames (256 KiB):     %8.1f MB/s  ratio %.2f\n", avRate, avRate / raw);
    std::printf("connect+login (LAN):     %8.2f ms mean of %d (goal < 50)\n", loginMs / kLogins, kLogins);
    IOTC_Session_Close(sid);
    ClientDown();
    device.Stop();

    // 16 relayed sessions, 2 Mbit/s each: 25 frames/s of 10000 bytes, key frame every 25.
    p2pserver::tagServerConfig sc;
    // Port 0 again. Port() reports the one the server actually bound, and the devices and client
    // use it.
    iotc::net::ParseHostPort("127.0.0.1:0", sc.listen);
    p2pserver::CP2PServer server(sc);
    server.Start();
    const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
    constexpr int kSessions = 16;
    std::vector<std::unique_ptr<iotc::CIotcDevice>> cams;
    for (int i = 0; i < kSessions; ++i) {
        cams.push_back(
            std::make_unique<iotc::CIotcDevice>(Config("RELAY-" + std::to_string(i), 0, {addr}), nullptr));
        cams.back()->Start();
    }
    // Waits until every camera is registered at the server before the client connects, so relay
    // lookups can find them all.
    for (auto& c : cams)
        while (c->RegisteredServers() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Relay is forced, and LAN lookup is off.
    ClientSettings({addr}, 0, true);
    std::vector<int> avs;
    for (int i = 0; i < kSessions; ++i) {
        const int s =
            IOTC_Connect_ByUID_Parallel(("RELAY-" + std::to_string(i)).c_str(), IOTC_Get_SessionID());
        const int a = s >= 0 ? Login(s) : -1;
        char request[8] = {};
        if (a >= 0) avSendIOCtrl(a, iotc::kIoCtrlLiveStart, request, 8);
        avs.push_back(a);
    }
    // Waits until each camera has a client and LiveStream for its first client returns 0, before
    // any frames are sent.
    for (int i = 0; i < kSessions; ++i)
        while (cams[size_t(i)]->Clients().empty() ||
               cams[size_t(i)]->LiveStream(cams[size_t(i)]->Clients()[0]) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    constexpr int kSeconds = 4, kFps = 25;
    std::atomic<bool> stop{false};
    std::vector<long> received(kSessions, 0), lost(kSessions, 0);
    // Drains every session until it reports no frame, then sleeps 2 ms. Frames and partial frames
    // count separately, and any other error moves on to the next session. Each counter is written
    // only by this thread and read after the join.
    std::thread readers([&] {
        std::vector<char> buf(2097152);
        char info[16];
        while (!stop) {
            for (int i = 0; i < kSessions; ++i) {
                int actual = 0, expected = 0, infoSize = 0;
                unsigned index = 0;
                int n;
                while ((n = avRecvFrameData2(avs[size_t(i)], buf.data(), int(buf.size()), &actual, &expected,
                                             info, 16, &infoSize, &index)) != AV_ER_NO_FRAME) {
                    if (n >= 0)
                        ++received[size_t(i)];
                    else if (n == AV_ER_LOSED_THIS_FRAME || n == AV_ER_INCOMPLETE_FRAME)
                        ++lost[size_t(i)];
                    else
                        break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<char> frame(10000, 'f');
    long sentFrames = 0;
    const auto start = Clock::now();
    // Absolute deadlines pace the frames: frame f is due at start + 1000·(f+1)/25 ms, so a late
    // frame does not delay the ones after it. The key-frame flag is 1 for f = 0, 25, 50 and 75.
    for (int f = 0; f < kSeconds * kFps; ++f) {
        for (auto& c : cams)
            sentFrames +=
                c->SendVideoFrame(0, {78, uint8_t(f % kFps == 0), 0, 0, 0}, frame.data(), frame.size());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * (f + 1) / kFps));
    }
    // A 500 ms grace period lets frames still in the relay arrive before the readers stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    readers.join();
    long totalReceived = 0, totalLost = 0;
    for (int i = 0; i < kSessions; ++i) {
        totalReceived += received[size_t(i)];
        totalLost += lost[size_t(i)];
    }
    // 16 sessions × 4 s × 25 fps = 1600 frames expected.
    const long expected = long(kSessions) * kSeconds * kFps;
    std::printf("relay 16 x 2 Mbit/s:     sent %ld/%ld, received %ld, lost %ld (goal: none lost)\n",
                sentFrames, expected, totalReceived, totalLost);
    ClientDown();
    cams.clear();

    // Over ICE: the server's signalling finds a host pair on loopback (no LAN lookup).
    p2pserver::tagServerConfig ic;
    iotc::net::ParseHostPort("127.0.0.1:0", ic.listen);
    // With ice set, the server's signalling pairs client and camera over ICE; neither side has LAN
    // lookup.
    ic.ice = true;
    p2pserver::CP2PServer iceServer(ic);
    iceServer.Start();
    const std::string iceAddr = "127.0.0.1:" + std::to_string(iceServer.Port());
    CLogins iceLogins;
    iotc::CIotcDevice iceCam(Config("ICE-BENCH", 0, {iceAddr}), &iceLogins);
    iceCam.Start();
    while (iceCam.RegisteredServers() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ClientSettings({iceAddr}, 0, false);
    constexpr int kIceLogins = 10;
    double iceMs = 0;
    int iceIn = 0;
    // As on the LAN, failed rounds are timed and the mean divides by kIceLogins. The AV client is
    // stopped before each session closes.
    for (int i = 0; i < kIceLogins; ++i) {
        const auto t0 = Clock::now();
        const int s = IOTC_Connect_ByUID_Parallel("ICE-BENCH", IOTC_Get_SessionID());
        const int a = s >= 0 ? Login(s) : -1;
        iceMs += Seconds(t0) * 1000;
        if (a < 0)
            std::printf("ICE connect/login failed: %d %d\n", s, a);
        else
            ++iceIn;
        if (a >= 0) avClientStop(a);
        IOTC_Session_Close(s);
    }
    while (iceLogins.count < iceIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int iceSid = IOTC_Connect_ByUID_Parallel("ICE-BENCH", IOTC_Get_SessionID());
    const int iceAv = iceSid >= 0 ? Login(iceSid) : -1;
    while (iceAv >= 0 && iceLogins.count < iceIn + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr size_t kIceBytes = 64u << 20;
    // If login failed, the transfer is skipped and the rate is 0.
    const double iceRdt = iceAv >= 0 ? RdtMBps(iceCam, iceLogins.last, iceSid, kIceBytes) : 0;
    std::printf("connect+login (ICE):     %8.2f ms mean of %d\n", iceMs / kIceLogins, kIceLogins);
    std::printf("RDT over ICE (DTLS+SCTP):%8.1f MB/s  ratio %.2f to raw TCP\n", iceRdt, iceRdt / raw);
    if (iceAv >= 0) avClientStop(iceAv);
    IOTC_Session_Close(iceSid);
    ClientDown();
    iceCam.Stop();

    // The bare transport is run on the same 64 MiB as RDT over ICE, so the two rates can be
    // compared.
    const double sctp = SctpMBps(kIceBytes);
    std::printf(
        "frames over DTLS+SCTP:   %8.1f MB/s  ratio %.2f to raw TCP (a loopback UDP pair, no libnice)\n",
        sctp, sctp / raw);
    return 0;
}
