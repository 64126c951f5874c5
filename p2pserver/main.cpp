// p2pserver: the rendezvous and relay server as a program.
//   p2pserver --listen HOST:PORT [--handshake-ms N] [--alive-ms N] [--max-connections N]
//             [--max-per-address N]
//             [--ice] [--stun HOST:PORT] [--turn HOST:PORT... --turn-secret-file FILE]
//             [--turn-transports udp|tcp|udp,tcp] [--turn-ttl SECONDS]
//             [--turn-tls-port PORT --turn-tls-cert FILE]
//             [--redis HOST:PORT --node-id ID [--advertise HOST:PORT]
//              [--redis-password-file FILE] [--allow-volatile-redis]]
//             [--state DIR] [--key FILE] [--metrics HOST:PORT]
// --ice turns the ICE signalling on (host candidates only); --stun and --turn
// name the STUN/TURN server (coturn) and turn it on too; --turn may be given
// up to four times, TURN servers that share one secret, which clients and
// devices all gather from (TLS: the first one). The TURN secret is read from
// a file (first line) so it stays out of the process list. --max-connections
// defaults to what the open-file limit allows (it is raised to its hard limit).
// --alive-ms is how long a registered device may stay silent (60 s).
// --turn-tls-port names the TURN server's TLS port (TURN over TLS, for
// networks that let only TLS through) and --turn-tls-cert the certificate it
// presents there: clients and devices are told its key's pin and refuse any
// other key (read at start; restart after a renewal that changes the key).
// --max-per-address caps the connections one source address holds at once
// (256 by default). Port 0 picks a free port. Prints "listening HOST:PORT" once it accepts, so a
// script can read the port; ends on SIGINT or SIGTERM.
// --redis makes the server one node of a cluster sharing registrations and
// signalling through that Redis; --node-id names it among the nodes (letters,
// digits, '-', '_', '.'), --advertise is where devices reach it to join a
// relay (default: the listen address, which then must not be 0.0.0.0).
// A node refuses a Redis that keeps nothing on disk (the pins live there)
// unless given --allow-volatile-redis; --redis-password-file holds Redis's
// AUTH password (first line).
// --state names the folder where a server of its own keeps its key pins
// (pins.db), so a restart forgets no UID's key; without it they live in memory.
// Every connection runs TLS 1.3 to the server's own key: --key names its
// file (PEM, made there at the first start when missing), by default
// server.key in the --state folder; with neither the key lives for this run
// only (said at start). The key's pin is printed at start ("key pin HEX");
// clients and cameras put it after the address ("HOST:PORT#HEX") or take it at
// first contact. --show-pin prints the pin of that key file (made when
// missing) and ends. Addresses may name hosts (resolved at start).
// --metrics serves the node's counters in Prometheus' text format (HTTP GET
// /metrics) on that address: keep it on loopback or a private network.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "p2pserver/P2PServer.h"

namespace {
p2pserver::CP2PServer* g_server = nullptr;
void OnSignal(int) {
    if (g_server) g_server->Stop();
}
int Usage() {
    std::fprintf(
        stderr,
        "usage: p2pserver --listen HOST:PORT [--handshake-ms N] [--alive-ms N] [--max-connections N]\n"
        "                 [--max-per-address N]\n"
        "                 [--ice] [--stun HOST:PORT]\n"
        "                 [--turn HOST:PORT... --turn-secret-file FILE] [--turn-transports udp,tcp] "
        "[--no-relay]\n"
        "                 [--turn-ttl SECONDS] [--turn-tls-port PORT --turn-tls-cert FILE]\n"
        "                 [--redis HOST:PORT --node-id ID [--advertise HOST:PORT]\n"
        "                  [--redis-password-file FILE] [--allow-volatile-redis]]\n"
        "                 [--state DIR] [--key FILE] [--show-pin] [--metrics HOST:PORT]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    p2pserver::tagServerConfig config;
    bool haveListen = false, showPin = false;
    std::string secretFile, tlsCertFile, redisPasswordFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ice") {
            config.ice = true;
            continue;
        }
        if (arg == "--allow-volatile-redis") {
            config.allowVolatileRedis = true;
            continue;
        }
        if (arg == "--show-pin") {
            showPin = true;
            continue;
        }
        if (arg == "--no-relay") {
            config.relayMedia = false;  // TURN (coturn) relays instead
            continue;
        }
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--listen") {
            if (!iotc::net::ParseHostPort(value, config.listen)) return Usage();
            haveListen = true;
        } else if (arg == "--handshake-ms") {
            config.handshakeMs = std::atoi(value.c_str());
        } else if (arg == "--alive-ms") {
            config.aliveMs = std::atoi(value.c_str());
        } else if (arg == "--max-connections") {
            const long n = std::atol(value.c_str());
            if (n <= 0) return Usage();
            config.maxConnections = size_t(n);  // still capped by the open-file limit (default: that limit)
        } else if (arg == "--max-per-address") {
            const long n = std::atol(value.c_str());
            if (n <= 0) return Usage();
            config.maxPerAddress = size_t(n);
        } else if (arg == "--stun") {
            if (!iotc::net::ParseHostPort(value, config.stun) || !config.stun.sin_port) return Usage();
            config.ice = true;
        } else if (arg == "--turn") {
            // Repeated: further TURN servers sharing the first one's secret.
            sockaddr_in turn{};
            if (!iotc::net::ParseHostPort(value, turn) || !turn.sin_port) return Usage();
            if (config.turn.sin_port && config.moreTurn.size() >= iotc::wire::kMaxMoreTurn) return Usage();
            (config.turn.sin_port ? config.moreTurn.emplace_back() : config.turn) = turn;
            config.ice = true;
        } else if (arg == "--turn-secret-file") {
            secretFile = value;
        } else if (arg == "--turn-transports") {
            config.turnTransports = 0;
            if (value.find("udp") != std::string::npos) config.turnTransports |= iotc::wire::kTurnUdp;
            if (value.find("tcp") != std::string::npos) config.turnTransports |= iotc::wire::kTurnTcp;
            if (!config.turnTransports) return Usage();
        } else if (arg == "--redis") {
            sockaddr_in redis{};
            if (!iotc::net::ParseHostPort(value, redis) || !redis.sin_port) return Usage();
            config.redisHost = iotc::net::AddrText(redis);
            config.redisPort = iotc::net::Port(redis);
        } else if (arg == "--node-id") {
            if (value.empty() || value.size() > 64) return Usage();
            for (char ch : value)
                if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
                    return Usage();
            config.nodeId = value;
        } else if (arg == "--metrics") {
            if (!iotc::net::ParseHostPort(value, config.metricsAt)) return Usage();
            config.metrics = true;
        } else if (arg == "--advertise") {
            if (!iotc::net::ParseHostPort(value, config.advertise) || !config.advertise.sin_port)
                return Usage();
        } else if (arg == "--turn-tls-port") {
            const int port = std::atoi(value.c_str());
            if (port <= 0 || port > 65535) return Usage();
            config.turnTlsPort = uint16_t(port);
        } else if (arg == "--turn-tls-cert") {
            tlsCertFile = value;
        } else if (arg == "--redis-password-file") {
            redisPasswordFile = value;
        } else if (arg == "--key") {
            if (value.empty()) return Usage();
            config.keyFile = value;
        } else if (arg == "--state") {
            if (value.empty()) return Usage();
            config.stateDir = value;
        } else if (arg == "--turn-ttl") {
            config.turnTtlSec = std::atoi(value.c_str());
            if (config.turnTtlSec <= 0) return Usage();
        } else {
            return Usage();
        }
    }
    if (showPin) {
        if (config.keyFile.empty() && config.stateDir.empty()) return Usage();
        config.listen.sin_family = AF_INET;  // not opened: only the key is read (or made)
        p2pserver::CP2PServer keyOnly(config);
        const std::string pin = keyOnly.LoadKeyPin();
        if (pin.empty()) {
            std::fprintf(stderr, "p2pserver: %s\n", keyOnly.OpenError().c_str());
            return 1;
        }
        std::printf("%s\n", pin.c_str());
        return 0;
    }
    if (!haveListen || config.handshakeMs <= 0 || config.aliveMs <= 0) return Usage();
    if (config.redisPort && config.nodeId.empty()) {
        std::fprintf(stderr, "p2pserver: --redis needs --node-id\n");
        return 2;
    }
    if (config.redisPort && !config.advertise.sin_port &&
        config.listen.sin_addr.s_addr == htonl(INADDR_ANY)) {
        std::fprintf(stderr, "p2pserver: listening on 0.0.0.0 in a cluster needs --advertise\n");
        return 2;
    }
    if (config.turnTlsPort || !tlsCertFile.empty()) {
        std::ifstream in(tlsCertFile);
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!config.turnTlsPort || !config.turn.sin_port ||
            !iotc::wire::PemCertificatePin(pem, config.turnTlsPin)) {
            std::fprintf(
                stderr,
                "p2pserver: --turn-tls-port needs --turn and --turn-tls-cert with the PEM certificate "
                "the TURN server presents\n");
            return 2;
        }
    }
    if (config.turn.sin_port) {
        std::ifstream in(secretFile);
        std::getline(in, config.turnSecret);
        if (secretFile.empty() || config.turnSecret.empty()) {
            std::fprintf(stderr,
                         "p2pserver: --turn needs --turn-secret-file with the TURN server's shared secret\n");
            return 2;
        }
    }
    if (!redisPasswordFile.empty()) {
        std::ifstream in(redisPasswordFile);
        std::getline(in, config.redisPassword);
        if (!config.redisPort || config.redisPassword.empty()) {
            std::fprintf(stderr,
                         "p2pserver: --redis-password-file needs --redis and the password in the file\n");
            return 2;
        }
    }
    // Every connection is a descriptor: take all the hard limit allows. The
    // server caps its connections from what is in effect after this.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    p2pserver::CP2PServer server(config);
    if (server.Open() != 0) {
        if (!server.OpenError().empty()) {
            std::fprintf(stderr, "p2pserver: %s\n", server.OpenError().c_str());
            return 1;
        }
        std::fprintf(stderr, "p2pserver: cannot listen on %s:%u: %s\n",
                     iotc::net::AddrText(config.listen).c_str(), unsigned(iotc::net::Port(config.listen)),
                     std::strerror(errno));
        return 1;
    }
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::fprintf(stderr, "p2pserver: key pin %s%s%s\n", iotc::wire::HexOf(server.KeyPin()).c_str(),
                 server.KeyPath().empty() ? "" : " in ", server.KeyPath().c_str());
    if (server.KeyPath().empty())
        std::fprintf(stderr,
                     "p2pserver: warning: without --state or --key the server key lives for this run only; "
                     "clients and cameras that pinned it refuse the server after a restart\n");
    std::printf("listening %s:%u\n", iotc::net::AddrText(config.listen).c_str(), unsigned(server.Port()));
    std::fflush(stdout);
    if (config.metrics)
        std::fprintf(stderr, "p2pserver: metrics on http://%s:%u/metrics\n",
                     iotc::net::AddrText(config.metricsAt).c_str(), unsigned(server.MetricsPort()));
    std::fprintf(stderr, "p2pserver: up to %zu connections (open-file limit %llu)\n", server.MaxConnections(),
                 static_cast<unsigned long long>(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 0));
    server.Run();
    g_server = nullptr;
    return 0;
}
