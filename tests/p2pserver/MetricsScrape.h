// Reading p2pserver's metrics endpoint with a plain socket, as a scraper does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "iotc/wire/Net.h"

namespace iotctest {

// Sends request to the endpoint and reads until it closes; "" without an answer.
inline std::string Ask(uint16_t port, const std::string& request) {
    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    iotc::net::EIo io;
    const int fd = iotc::net::ConnectTcp(to, nullptr, iotc::net::After(5000), -1, io);
    if (fd < 0) return "";
    iotc::net::SendAll(fd, request.data(), request.size(), iotc::net::After(5000), -1);
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

// The samples of a 200 answer: "name{labels}" -> value.
inline std::map<std::string, double> Samples(const std::string& answer) {
    std::map<std::string, double> samples;
    if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) return samples;
    std::istringstream body(answer.substr(answer.find("\r\n\r\n") + 4));
    std::string line;
    while (std::getline(body, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
    }
    return samples;
}

// The samples GET /metrics gives.
inline std::map<std::string, double> ScrapeMetrics(uint16_t port) {
    return Samples(Ask(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
}

}  // namespace iotctest
