// Source addresses holding connections to p2pserver: past its cap
// (--max-per-address) the server closes an address's newest at once, so no
// address takes every slot and another address's lookup is still answered;
// a connection that does not finish its TLS handshake and first request
// within the handshake time (--handshake-ms) is closed.
#include <poll.h>

#include "../iotc/IotcFixture.h"
#include "common/Program.h"
#include "common/TestDir.h"

using namespace iotctest;
using testutil::CProgram;

namespace {

// A connection the server closed (end of stream) rather than one it holds.
bool ClosedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(AddressCap, OneAddressHoldingMoreThanItsCapLeavesRoomForAnotherAddress) {
    TestDir dir;
    const uint16_t port = FreeTcpPort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Sixteen slots in all, eight for one address.
    CProgram p2p({P2PSERVER_PATH, "--listen", address, "--max-connections", "16", "--max-per-address", "8"},
                 dir.Path() + "/p2p.out");
    ASSERT_TRUE(p2p.WaitOutput("listening")) << p2p.Output();
    sockaddr_in to{}, from{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    iotc::net::ParseHost("127.0.0.5", 0, from);
    std::vector<int> held;
    for (int i = 0; i < 24; ++i) {
        iotc::net::EIo io;
        const int fd = iotc::net::ConnectTcp(to, &from, iotc::net::After(5000), -1, io);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    auto kept = [&] {
        size_t n = 0;
        for (int fd : held) n += ClosedByServer(fd) ? 0 : 1;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return kept() == 8; })) << kept() << " connections of one address held";
    for (const char* other : {"127.0.0.6", "127.0.0.7"}) {
        int fd = DialTls(address, other);
        EXPECT_EQ(IOTC_ER_UNKNOWN_UID, ResolveOn(fd, "NOBODY-HERE").status) << other << " is answered";
        iotc::net::CloseFd(fd);
    }
    for (int fd : held) ::close(fd);
}

TEST(AddressCap, SilentConnectionsFromSixteenAddressesKeepNoClientOutAndAreClosedInTime) {
    TestDir dir;
    const uint16_t port = FreeTcpPort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // 16 addresses at their cap of 3 hold 48 of 64 slots.
    CProgram p2p({P2PSERVER_PATH, "--listen", address, "--max-connections", "64", "--max-per-address", "3",
                  "--handshake-ms", "4000"},
                 dir.Path() + "/p2p.out");
    ASSERT_TRUE(p2p.WaitOutput("listening")) << p2p.Output();
    CRecorder rec;
    iotc::CIotcDevice device(DeviceConfig("CAPPED-UID", 0, {address}), &rec);
    ASSERT_EQ(0, device.Start());
    ASSERT_TRUE(WaitFor([&] { return device.RegisteredServers() == 1; }));

    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    std::vector<int> held;
    for (int a = 0; a < 16; ++a) {
        sockaddr_in from{};
        iotc::net::ParseHost(("127.0.0." + std::to_string(10 + a)).c_str(), 0, from);
        for (int i = 0; i < 6; ++i) {
            iotc::net::EIo io;
            const int fd = iotc::net::ConnectTcp(to, &from, iotc::net::After(5000), -1, io);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
        }
    }
    auto kept = [&] {
        size_t n = 0;
        for (int fd : held) n += ClosedByServer(fd) ? 0 : 1;
        return n;
    };
    // The server takes and caps them at once; they stay until the handshake time is up.
    EXPECT_TRUE(WaitFor([&] { return kept() == 48; }, 2s)) << kept() << " silent connections held";
    {
        CClient client({{address}});
        const int sid = CClient::ConnectUnpinned("CAPPED-UID");
        ASSERT_GE(sid, 0) << "the client's lookup got in beside the silent connections";
        EXPECT_GE(CClient::Login(sid), 0);
        IOTC_Session_Close(sid);
        EXPECT_EQ(48u, kept()) << "the client got in while they were held";
    }
    EXPECT_TRUE(WaitFor([&] { return kept() == 0; }))
        << kept() << " silent connections outlived the handshake time";
    for (int fd : held) ::close(fd);
}

}  // namespace
