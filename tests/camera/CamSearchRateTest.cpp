// ktcam's LAN search reply against a flood: a reply is 116 bytes for an
// 8-byte request, so one source (or a victim whose address is forged) gets
// only a few answers a second, and other sources are answered meanwhile.
#include <cmath>

#include "KtCamFixture.h"
#include "camera/SourceRate.h"

using namespace camtest;
using namespace ioctrl;

namespace {

int UdpFrom(const char* addr) {
    sockaddr_in local{};
    iotc::net::ParseHost(addr, 0, local);
    return iotc::net::OpenUdp(local, false);
}

void Search(int fd, uint16_t port) {
    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", port, to);
    const Bytes request = SLanSearchRequest::Encode();
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Search replies waiting on fd, read without blocking.
size_t Replies(int fd) {
    size_t n = 0;
    uint8_t buf[512];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 116) ++n;
    return n;
}

TEST(KtCamSearchRate, BurstFromOneSourceGetsAFewRepliesAndOthersAreStillAnswered) {
    TestDir state;
    CKtCam cam(state.Path());
    ASSERT_TRUE(cam.Start());
    const int flooder = UdpFrom("127.0.0.1");
    const int other = UdpFrom("127.0.0.2");
    ASSERT_GE(flooder, 0);
    ASSERT_GE(other, 0);

    constexpr int kBurst = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) Search(flooder, cam.searchPort);
    // The camera reads its socket in order: once the other source has its
    // answer, every request of the burst has been dealt with.
    Search(other, cam.searchPort);
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 20000)) << "another source is still answered";
    EXPECT_EQ(1u, Replies(other));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Four a second plus the first four, however long the burst took to go through.
    const size_t allowed = 4 + 4 * size_t(std::ceil(seconds));
    const size_t got = Replies(flooder);
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, allowed) << "burst of " << kBurst << " took " << seconds << " s";
    EXPECT_LT(got, size_t(kBurst) / 4);

    // The flooding source is answered again once it keeps to the rate.
    EXPECT_TRUE(WaitFor([&] {
        Search(flooder, cam.searchPort);
        std::this_thread::sleep_for(50ms);
        return Replies(flooder) > 0;
    }));
    ::close(flooder);
    ::close(other);
}

// The limiter itself on a clock the test moves: refill, separate sources,
// and a full table that keeps holding back its active sources.
TEST(KtCamSearchRate, SourceRateOnAnInjectedClock) {
    using Clock = ktcam::CSourceRate::Clock;
    const Clock::time_point t0{};
    struct tagCase {
        const char* name;
        size_t maxSources;
        std::vector<std::pair<uint32_t, int>> asks;  // source, milliseconds after t0
        std::vector<bool> allowed;
    };
    const std::vector<tagCase> cases = {
        {"burst of four, then nothing",
         8,
         {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 100}},
         {1, 1, 1, 1, 0, 0}},
        {"one more after a quarter second",
         8,
         {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 250}, {1, 260}},
         {1, 1, 1, 1, 1, 0}},
        {"sources are counted apart",
         8,
         {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {2, 0}},
         {1, 1, 1, 1, 0, 1}},
        {"full table of active sources refuses a new one",
         2,
         {{1, 0}, {2, 0}, {3, 0}, {1, 10}},
         {1, 1, 0, 1}},
        {"idle sources make room", 2, {{1, 0}, {2, 0}, {3, 1000}, {3, 1000}}, {1, 1, 1, 1}},
    };
    for (const tagCase& c : cases) {
        ktcam::CSourceRate rate(4, 4, c.maxSources);
        for (size_t i = 0; i < c.asks.size(); ++i)
            EXPECT_EQ(c.allowed[i],
                      rate.Allow(c.asks[i].first, t0 + std::chrono::milliseconds(c.asks[i].second)))
                << c.name << ", ask " << i;
        EXPECT_LE(rate.Sources(), c.maxSources) << c.name;
    }
}

}  // namespace
