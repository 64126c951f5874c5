// A camera that floods a client which is not reading: whatever it sends or
// announces, the client's memory stays bounded, no empty frame reaches the
// application and the session goes on.
#include "IotcFixture.h"
#include "common/Memory.h"
#include "iotc/src/AvReceiver.h"

using namespace iotctest;
namespace wire = iotc::wire;

namespace {

constexpr int64_t kMiB = 1 << 20;

// Under AddressSanitizer the queue bounds below still hold; the plain build
// measures the memory.
using testutil::kMemoryIsMeaningful;

// Frames batched into large writes, so a flood of millions is quick.
class CBatch {
public:
    explicit CBatch(int fd) : m_fd(fd) {}
    ~CBatch() { Flush(); }
    void Add(uint8_t type, uint8_t channel, const std::vector<uint8_t>& payload) {
        wire::AppendFrame(m_bytes, type, channel, payload.data(), payload.size());
        if (m_bytes.size() >= (256u << 10)) Flush();
    }
    void Flush() {
        if (!m_bytes.empty())
            iotc::net::SendAll(m_fd, m_bytes.data(), m_bytes.size(), iotc::net::After(10000), -1);
        m_bytes.clear();
    }

private:
    int m_fd;
    std::vector<uint8_t> m_bytes;
};

std::vector<uint8_t> VideoPiece(uint32_t frameNo, uint32_t total, size_t size, bool key) {
    std::vector<uint8_t> piece(wire::kVideoHead + size, 'v');
    uint8_t info[wire::kFrameInfoSize] = {};
    info[2] = key ? 1 : 0;
    wire::EncodeVideoHead(piece.data(), frameNo, total, 0, info);
    return piece;
}

struct tagFlood {
    const char* name;
    std::function<void(CBatch&)> send;
    int64_t maxResident;  // growth of the resident set the flood may cause
    int64_t maxMapped;    // and of the address space
};

const std::vector<tagFlood> kFloods = {
    {"OneByteKeyFrames",
     [](CBatch& b) {
         for (uint32_t n = 0; n < 2000000; ++n) b.Add(wire::kVideo, 0, VideoPiece(n, 1, 1, true));
     },
     64 * kMiB, 256 * kMiB},
    {"EmptyKeyFrames",
     [](CBatch& b) {
         for (uint32_t n = 0; n < 2000000; ++n) b.Add(wire::kVideo, 0, VideoPiece(n, 0, 0, true));
     },
     64 * kMiB, 256 * kMiB},
    {"BigFramesAnnouncedThenAbandoned",  // each announces the largest frame and sends a byte
     [](CBatch& b) {
         for (uint32_t n = 0; n < 4000; ++n)
             b.Add(wire::kVideo, 0, VideoPiece(n, uint32_t(wire::kMaxVideoFrame), 1, true));
     },
     64 * kMiB, 256 * kMiB},
    {"AudioNobodyReads",
     [](CBatch& b) {
         std::vector<uint8_t> frame(wire::kAudioHead + 320, 'a');
         uint8_t info[wire::kFrameInfoSize] = {};
         for (uint32_t n = 0; n < 200000; ++n) {
             wire::EncodeAudioHead(frame.data(), n * 2, info);  // every other number missing: a gap each time
             b.Add(wire::kAudio, 0, frame);
         }
     },
     64 * kMiB, 256 * kMiB},
    {"RdtChannelsTheClientNeverOpened",
     [](CBatch& b) {
         const std::vector<uint8_t> window = {0, 0, 0x10, 0};  // 1 MiB
         const std::vector<uint8_t> chunk(wire::kMaxRdtData, 'r');
         for (uint8_t ch = 1; ch < 32; ++ch) {
             b.Add(wire::kRdtOpen, ch, window);
             for (size_t sent = 0; sent + chunk.size() <= (1u << 20); sent += chunk.size())
                 b.Add(wire::kRdtData, ch, chunk);
         }
     },
     8 * kMiB, 256 * kMiB},
};

TEST(HostileDevice, FloodsOfAClientThatDoesNotReadStayBounded) {
    for (const auto& flood : kFloods) {
        SCOPED_TRACE(flood.name);
        const uint16_t lanPort = FreeUdpPort();
        std::atomic<bool> go{false};
        CFakeDevice* self = nullptr;
        CFakeDevice fake("FLOOD-UID", lanPort, [&](int fd, wire::CFrameDecoder& d) {
            CFakeDevice::Accept(fd, d);
            WaitFor([&] { return go.load(); });
            {
                CBatch batch(fd);
                flood.send(batch);
            }
            // In order behind the flood: once the client has this, it has handled all of it.
            std::vector<uint8_t> marker(4 + 1, 1);
            wire::PutU32(marker.data(), 0x4D41524B);
            CFakeDevice::Send(fd, wire::kIoCtrl, 0, marker);
            self->Hold(fd);
        });
        self = &fake;
        tagClientSetup setup{{}, lanPort};
        setup.aliveMs = 120000;
        CClient client(setup);
        const int sid = CClient::Connect("FLOOD-UID");
        ASSERT_GE(sid, 0);
        const int av = CClient::Login(sid);
        ASSERT_GE(av, 0);
        const auto before = testutil::ProcessMemory();
        go = true;
        unsigned type = 0;
        std::vector<char> buf(wire::kMaxVideoFrame);
        int rc = AV_ER_TIMEOUT;
        ASSERT_TRUE(WaitFor(
            [&] { return (rc = avRecvIOCtrl(av, &type, buf.data(), int(buf.size()), 50)) != AV_ER_TIMEOUT; },
            std::chrono::seconds(60)));
        ASSERT_EQ(1, rc);
        const auto after = testutil::ProcessMemory();
        if (kMemoryIsMeaningful) {
            EXPECT_LT(after.resident - before.resident, flood.maxResident);
            EXPECT_LT(after.mapped - before.mapped, flood.maxMapped);
        }
        EXPECT_EQ(IOTC_ER_NoERROR, IOTC_Session_Check(sid, nullptr));

        // What the application finds when it reads at last: a bounded queue, no empty frame.
        size_t entries = 0, empty = 0;
        char info[16];
        int actual = 0, expected = 0, infoSize = 0;
        unsigned index = 0;
        while ((rc = avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &expected, info, 16,
                                      &infoSize, &index)) != AV_ER_NO_FRAME) {
            ++entries;
            if (rc == 0) ++empty;
        }
        EXPECT_LE(entries, iotc::CAvReceiver::kMaxVideoQueued + 1);
        EXPECT_EQ(0u, empty);
        size_t audio = 0;
        while (avRecvAudioData(av, buf.data(), int(buf.size()), info, 16, &index) != AV_ER_NO_FRAME) ++audio;
        EXPECT_LE(audio, iotc::CAvReceiver::kMaxAudioQueued);
        avClientStop(av);
        IOTC_Session_Close(sid);
    }
}

}  // namespace
