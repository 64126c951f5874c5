// Socket helpers of the SDK and p2pserver: IPv4 address parsing, connect and
// framed receive with a deadline and a wake-up pipe (so an abort or a shutdown
// returns at once), listeners and UDP sockets. Every address comes from the
// caller's settings; nothing here picks an interface or a port by itself.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "iotc/wire/Wire.h"

namespace iotc::net {

using Clock = std::chrono::steady_clock;

// "HOST:PORT", HOST an IPv4 address or a host name (resolved now, its first
// IPv4 address); false when malformed or not resolved.
bool ParseHostPort(const std::string& text, sockaddr_in& addr);
// "A.B.C.D" or a host name with the given port.
bool ParseHost(const std::string& text, uint16_t port, sockaddr_in& addr);
std::string AddrText(const sockaddr_in& addr);  // "A.B.C.D"
uint16_t Port(const sockaddr_in& addr);

// A pipe whose read end polls readable once Wake() was called, until Reset().
class CWaker {
public:
    CWaker();
    ~CWaker();
    CWaker(const CWaker&) = delete;
    CWaker& operator=(const CWaker&) = delete;
    void Wake();
    void Reset();
    int Fd() const { return m_fd[0]; }
    bool Woken() const;

private:
    int m_fd[2] = {-1, -1};
};

enum EIo { kOk = 0, kRefused = -1, kTimeout = -2, kWoken = -3, kClosed = -4, kBroken = -5 };

// Connects a TCP socket (optionally bound to a local address first); the
// socket is returned in blocking mode with TCP_NODELAY. fd < 0 with the reason.
int ConnectTcp(const sockaddr_in& to, const sockaddr_in* from, Clock::time_point deadline, int wakeFd,
               EIo& reason);
// Listening TCP socket bound to addr (port 0 = any); -1 on failure.
int ListenTcp(const sockaddr_in& addr, int backlog = 64);
// UDP socket bound to addr, with SO_BROADCAST; reuse = several sockets share the port.
int OpenUdp(const sockaddr_in& addr, bool reuse);
uint16_t LocalPort(int fd);
// A long-lived TCP connection gives up on a peer that stopped acknowledging:
// data unacknowledged for deadMs ends it (TCP_USER_TIMEOUT), and keepalive
// probes after deadMs / 2 of quiet find a peer that vanished while nothing
// was sent. The kernel answers probes, so a peer whose process hangs stays
// "alive" here: a heartbeat of the application is what notices that.
void LimitSilence(int fd, int deadMs);

EIo SendAll(int fd, const void* data, size_t size, Clock::time_point deadline, int wakeFd);
EIo SendFrame(int fd, uint8_t type, uint8_t channel, const std::vector<uint8_t>& payload,
              Clock::time_point deadline, int wakeFd);
// Reads until the decoder yields a frame. Decoding errors give kBroken.
EIo RecvFrame(int fd, wire::CFrameDecoder& decoder, wire::tagFrameHeader& header, const uint8_t*& payload,
              Clock::time_point deadline, int wakeFd);

void CloseFd(int& fd);
int MsUntil(Clock::time_point deadline);
inline Clock::time_point After(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace iotc::net
