// Login nonces against an observer: a stranger who connects over and over and
// collects the device's challenges must not be able to tell the next one.
// The attack that worked on a Mersenne Twister source is run for real: undo
// its output tempering on 312 observed words, step the recovered state, and
// compare with the nonce the device hands out next.
#include <random>
#include <set>

#include "IotcFixture.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr size_t kState = 312;  // words of mt19937_64's state

uint64_t UndoShiftRight(uint64_t y, int shift, uint64_t mask) {
    uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ ((x >> shift) & mask);
    return x;
}
uint64_t UndoShiftLeft(uint64_t y, int shift, uint64_t mask) {
    uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ ((x << shift) & mask);
    return x;
}
uint64_t Untemper(uint64_t y) {
    y = UndoShiftRight(y, 43, ~0ull);
    y = UndoShiftLeft(y, 37, 0xFFF7EEE000000000ull);
    y = UndoShiftLeft(y, 17, 0x71D67FFFEDA60000ull);
    return UndoShiftRight(y, 29, 0x5555555555555555ull);
}
uint64_t Temper(uint64_t y) {
    y ^= (y >> 29) & 0x5555555555555555ull;
    y ^= (y << 17) & 0x71D67FFFEDA60000ull;
    y ^= (y << 37) & 0xFFF7EEE000000000ull;
    return y ^ (y >> 43);
}

// The two outputs that follow 312 consecutive outputs of mt19937_64.
std::array<uint64_t, 2> PredictNext(const std::vector<uint64_t>& outputs) {
    std::vector<uint64_t> x;
    for (size_t i = outputs.size() - kState; i < outputs.size(); ++i) x.push_back(Untemper(outputs[i]));
    std::array<uint64_t, 2> next{};
    for (size_t k = 0; k < 2; ++k) {
        const uint64_t y = (x[k] & 0xFFFFFFFF80000000ull) | (x[k + 1] & 0x7FFFFFFFull);
        const uint64_t v = x[k + 156] ^ (y >> 1) ^ ((y & 1) ? 0xB5026F5AA96619E9ull : 0);
        x.push_back(v);
        next[k] = Temper(v);
    }
    return next;
}

// One stranger's handshake: connect, ask for the UID, take the challenge, leave.
bool Challenge(uint16_t port, const std::string& uid, std::array<uint8_t, wire::kNonceSize>& nonce) {
    auto dial = DialTls(port);
    if (!dial) return false;
    const int fd = dial->fd;
    CFakeDevice::Send(fd, wire::kConnect, 0, wire::EncodeConnect({uid, {}}));
    wire::CFrameDecoder d;
    wire::tagFrameHeader h;
    const uint8_t* p = nullptr;
    wire::tagConnectAck ack;
    const bool ok = iotc::net::RecvFrame(fd, d, h, p, iotc::net::After(5000), -1) == iotc::net::kOk &&
                    h.type == wire::kConnectAck && wire::DecodeConnectAck(p, h.length, ack) &&
                    ack.result == 0;
    nonce = ack.nonce;
    return ok;
}

TEST(LoginNonce, ThePredictorWorksOnAMersenneTwister) {
    std::mt19937_64 rng(20261213);
    std::vector<uint64_t> outputs;
    for (size_t i = 0; i < kState + 40; ++i) outputs.push_back(rng());
    const auto next = PredictNext(outputs);
    EXPECT_EQ(rng(), next[0]);
    EXPECT_EQ(rng(), next[1]);
}

TEST(LoginNonce, ObservedNoncesNeitherRepeatNorPredictTheNext) {
    auto cfg = DeviceConfig("NONCE-UID", 0);
    cfg.maxClients = 64;
    // One address handshakes as fast as it can here: no admission rate holds it up.
    cfg.admitPerSource = cfg.admitPerSecond = 1e6;
    cfg.admitSourceBurst = cfg.admitBurst = 1e6;
    iotc::CIotcDevice device(cfg, nullptr);
    ASSERT_EQ(0, device.Start());

    std::vector<uint64_t> outputs;
    std::set<std::array<uint8_t, wire::kNonceSize>> seen;
    for (size_t i = 0; i < kState / 2; ++i) {
        std::array<uint8_t, wire::kNonceSize> nonce{};
        ASSERT_TRUE(Challenge(device.SessionPort(), "NONCE-UID", nonce)) << "handshake " << i;
        EXPECT_TRUE(seen.insert(nonce).second) << "nonce repeated at handshake " << i;
        outputs.push_back(wire::GetU64(nonce.data()));
        outputs.push_back(wire::GetU64(nonce.data() + 8));
        // Strangers that left free their place before the next one comes.
        ASSERT_TRUE(WaitFor([&] { return device.Clients().size() < 32; }));
    }
    const auto predicted = PredictNext(outputs);
    std::array<uint8_t, wire::kNonceSize> next{};
    ASSERT_TRUE(Challenge(device.SessionPort(), "NONCE-UID", next));
    EXPECT_FALSE(wire::GetU64(next.data()) == predicted[0] && wire::GetU64(next.data() + 8) == predicted[1])
        << "the next login nonce was predicted from the ones before";
    EXPECT_TRUE(seen.insert(next).second);
}

}  // namespace
