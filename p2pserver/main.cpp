// p2pserver: the rendezvous and relay server as a program.
//   p2pserver --listen HOST:PORT [--handshake-ms N] [--alive-ms N]
// Port 0 picks a free port. Prints "listening HOST:PORT" once it accepts, so a
// script can read the port; ends on SIGINT or SIGTERM.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2pserver/P2PServer.h"

namespace {
p2pserver::CP2PServer* g_server = nullptr;
void OnSignal(int) {
    if (g_server) g_server->Stop();
}
int Usage() {
    std::fprintf(stderr, "usage: p2pserver --listen HOST:PORT [--handshake-ms N] [--alive-ms N]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    p2pserver::tagServerConfig config;
    bool haveListen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--listen") {
            if (!iotc::net::ParseHostPort(value, config.listen)) return Usage();
            haveListen = true;
        } else if (arg == "--handshake-ms") {
            config.handshakeMs = std::atoi(value.c_str());
        } else if (arg == "--alive-ms") {
            config.aliveMs = std::atoi(value.c_str());
        } else {
            return Usage();
        }
    }
    if (!haveListen || config.handshakeMs <= 0 || config.aliveMs <= 0) return Usage();
    // Every connection is a descriptor: take all the hard limit allows. The
    // server caps its connections from what is in effect after this.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    p2pserver::CP2PServer server(config);
    if (server.Open() != 0) {
        std::fprintf(stderr, "p2pserver: cannot listen on %s:%u: %s\n", iotc::net::AddrText(config.listen).c_str(),
                     unsigned(iotc::net::Port(config.listen)), std::strerror(errno));
        return 1;
    }
    g_server = &server;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("listening %s:%u\n", iotc::net::AddrText(config.listen).c_str(), unsigned(server.Port()));
    std::fflush(stdout);
    server.Run();
    g_server = nullptr;
    return 0;
}
