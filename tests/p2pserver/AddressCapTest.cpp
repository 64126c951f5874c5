// One source address holding connections to p2pserver: past its cap
// (--max-per-address) the server closes its newest at once, so the address
// never takes every slot and another address's lookup is still answered.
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

}  // namespace
