// RDT channels between a device and the client: transfers both ways, the
// send window, read time-outs and every way a channel ends.
#include <cstring>
#include <functional>

#include "IotcFixture.h"

using namespace iotctest;

namespace {

// The channel every RdtSession test opens its first transfer on.
constexpr unsigned char kCh = 3;

// Each test starts with a logged-in client and one open RDT transfer on kCh, on both the device
// and the client.
class RdtSession : public ::testing::Test {
protected:
    void SetUp() override {
        const uint16_t lanPort = FreeUdpPort();
        device = std::make_unique<iotc::CIotcDevice>(DeviceConfig("RDT-UID", lanPort), &rec);
        ASSERT_EQ(0, device->Start());
        client = std::make_unique<CClient>(tagClientSetup{{}, lanPort});
        sid = CClient::Connect("RDT-UID");
        ASSERT_GE(CClient::Login(sid), 0);
        // The device only knows the login once the recorder has seen it, and RdtCreate below needs
        // rec.LastLogin().
        ASSERT_TRUE(WaitFor([&] { return rec.Logins() == 1; }));
        ASSERT_EQ(0, IOTC_Session_Channel_ON(sid, kCh));
        // Both creates block until the other end appears, so they run in two threads at once. A
        // sequential pair would make the first one time out, as the channel 4 case at the end of
        // this file shows.
        std::thread deviceSide([&] { devRdt = device->RdtCreate(rec.LastLogin(), kCh, 5000); });
        rdt = RDT_Create(sid, 5000, kCh);
        deviceSide.join();
        ASSERT_GE(rdt, 0);
        ASSERT_GT(devRdt, 0);
    }
    // Writes everything, retrying while the window is full as a transfer thread does.
    static int WriteAll(const std::function<int(const char*, int)>& write, const std::vector<char>& data) {
        // Writes in pieces of at most 1280 bytes, the largest single write accepted. For example,
        // 3 MiB is 2457 full pieces and one of 768. A full window retries the same offset after 1
        // ms. Any other short or negative result is returned at once, and 0 means everything was
        // accepted.
        for (size_t off = 0; off < data.size();) {
            const int n = int(std::min<size_t>(1280, data.size() - off));
            const int rc = write(data.data() + off, n);
            if (rc == RDT_ER_SEND_WINDOW_FULL) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (rc != n) return rc;
            off += size_t(n);
        }
        return 0;
    }
    static std::vector<char> Pattern(size_t n) {
        std::vector<char> v(n);
        // The i / 977 term shifts the otherwise 256-byte-periodic pattern every 977 bytes, so a
        // block delivered at the wrong offset does not compare equal.
        for (size_t i = 0; i < n; ++i) v[i] = char(i * 131 + i / 977);
        return v;
    }

    CRecorder rec;
    std::unique_ptr<iotc::CIotcDevice> device;
    std::unique_ptr<CClient> client;
    // All three are -1 until SetUp fills them. RdtEndTest hands them to its case lambdas.
    int sid = -1, rdt = -1, devRdt = -1;
};

TEST_F(RdtSession, FilesMoveIntactInBothDirections) {
    // 3 MiB goes from device to client and 1 MiB back, each written in one thread and read in
    // another.
    const auto down = Pattern(3 << 20), up = Pattern(1 << 20);
    std::thread writer([&] {
        EXPECT_EQ(
            0, WriteAll([&](const char* p, int n) { return device->RdtWrite(devRdt, p, size_t(n)); }, down));
        EXPECT_EQ(0, device->RdtFlush(devRdt));
    });
    std::vector<char> got(down.size());
    // The reads take at most 5120 bytes each and wait up to 10 s, so a stalled transfer fails the
    // assertion instead of hanging.
    for (size_t off = 0; off < got.size();) {
        const int n = RDT_Read(rdt, got.data() + off, 5120, 10000);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
    writer.join();
    EXPECT_TRUE(got == down);

    std::thread reader([&] {
        std::vector<char> in(up.size());
        for (size_t off = 0; off < in.size();) {
            const int n = device->RdtRead(devRdt, in.data() + off, 65536, 10000);
            ASSERT_GT(n, 0);
            off += size_t(n);
        }
        EXPECT_TRUE(in == up);
    });
    EXPECT_EQ(0, WriteAll([&](const char* p, int n) { return RDT_Write(rdt, p, n); }, up));
    EXPECT_EQ(0, RDT_Flush(rdt));
    reader.join();
}

// Two channels at once, one each way, with writes of an odd size: the sender
// merges consecutive writes of a channel into large frames, and frames of the
// other channel and acks cut in between; every byte must still land in order
// on its own channel. The writers sleep on a full window instead of retrying.
TEST_F(RdtSession, ConcurrentChannelsEachWayStayIntact) {
    // Channel 5 carries the client-to-device stream, opened the same way SetUp opens kCh.
    constexpr unsigned char kUpCh = 5;
    ASSERT_EQ(0, IOTC_Session_Channel_ON(sid, kUpCh));
    int devUp = -1;
    std::thread deviceSide([&] { devUp = device->RdtCreate(rec.LastLogin(), kUpCh, 5000); });
    const int up = RDT_Create(sid, 5000, kUpCh);
    deviceSide.join();
    ASSERT_GE(up, 0);
    ASSERT_GT(devUp, 0);

    // Both payloads end in a partial piece. For example, (3 << 20) + 13 = 3145741 bytes is 3219
    // pieces of 977 and a last one of 778.
    constexpr int kPiece = 977;
    const auto downData = Pattern(5 << 20), upData = Pattern((3 << 20) + 13);
    // On a full window it waits for room for one piece. If the wait returns non-zero, it gives up
    // and returns the window-full code.
    const auto sleepyWrite = [](const std::vector<char>& data,
                                const std::function<int(const char*, int)>& write,
                                const std::function<int()>& wait) {
        for (size_t off = 0; off < data.size();) {
            const int n = int(std::min<size_t>(kPiece, data.size() - off));
            const int rc = write(data.data() + off, n);
            if (rc == RDT_ER_SEND_WINDOW_FULL) {
                if (wait() != 0) return rc;
                continue;
            }
            if (rc != n) return rc;
            off += size_t(n);
        }
        return 0;
    };
    // It stops at the first result that is zero or negative. The unread tail stays zero-filled, so
    // the final comparison fails rather than the reader hanging.
    const auto readAll = [](size_t size, const std::function<int(char*, int)>& read) {
        std::vector<char> in(size);
        for (size_t off = 0; off < in.size();) {
            const int n = read(in.data() + off, int(std::min<size_t>(7000, in.size() - off)));
            if (n <= 0) break;
            off += size_t(n);
        }
        return in;
    };
    // Four transfers run at once: two writer threads, the device-side reader thread, and the main
    // thread reading downward.
    std::thread downWriter([&] {
        EXPECT_EQ(0,
                  sleepyWrite(
                      downData, [&](const char* p, int n) { return device->RdtWrite(devRdt, p, size_t(n)); },
                      [&] { return device->RdtWaitWritable(devRdt, kPiece, 10000); }));
    });
    std::thread upWriter([&] {
        EXPECT_EQ(0, sleepyWrite(
                         upData, [&](const char* p, int n) { return RDT_Write(up, p, n); },
                         [&] { return RDT_Wait_Writable(up, kPiece, 10000); }));
    });
    std::vector<char> upIn;
    std::thread upReader([&] {
        upIn = readAll(upData.size(),
                       [&](char* p, int n) { return device->RdtRead(devUp, p, size_t(n), 10000); });
    });
    const auto downIn = readAll(downData.size(), [&](char* p, int n) { return RDT_Read(rdt, p, n, 10000); });
    downWriter.join();
    upWriter.join();
    upReader.join();
    EXPECT_TRUE(downIn == downData);
    EXPECT_TRUE(upIn == upData);
}

// The bytes accepted before the first refusal fill the whole send window. After the device reads
// them all, acks reopen the window and a write succeeds again.
TEST_F(RdtSession, FullWindowRefusesWritesUntilTheReaderCatchesUp) {
    const std::vector<char> piece(1280, 'w');
    size_t written = 0;
    int rc = 0;
    while ((rc = RDT_Write(rdt, piece.data(), 1280)) == 1280) written += 1280;
    EXPECT_EQ(RDT_ER_SEND_WINDOW_FULL, rc);
    EXPECT_GT(written, 0u);
    std::vector<char> sink(65536);
    size_t read = 0;
    while (read < written) {
        const int n = device->RdtRead(devRdt, sink.data(), sink.size(), 5000);
        ASSERT_GT(n, 0);
        read += size_t(n);
    }
    EXPECT_TRUE(WaitFor([&] { return RDT_Write(rdt, piece.data(), 1280) == 1280; }));
    // One byte over the 1280 limit is an argument error, not a window wait.
    EXPECT_EQ(RDT_ER_INVALID_ARG, RDT_Write(rdt, std::vector<char>(1281).data(), 1281));
}

struct tagWaitCase {
    const char* name;
    std::function<void(RdtSession&)> act;  // done by the client while the device waits for window space
    int expect;
};

// The case lambdas only get an RdtSession&. The static_cast is valid because the fixture running
// them is always an RdtWaitTest, and Rdt() exposes the client's id.
class RdtWaitTest : public RdtSession, public ::testing::WithParamInterface<tagWaitCase> {
public:
    int Rdt() const { return rdt; }
};

// A device writer that filled the client's window sleeps in RdtWaitWritable
// until the client frees room or the channel ends.
TEST_P(RdtWaitTest, WriterWaitingForWindowWakesWithTheOutcome) {
    const tagWaitCase& c = GetParam();
    const std::vector<char> piece(1280, 'w');
    int rc = 0;
    while ((rc = device->RdtWrite(devRdt, piece.data(), piece.size())) == 1280) {
    }
    ASSERT_EQ(RDT_ER_SEND_WINDOW_FULL, rc);
    // The value 1 marks the waiter as still asleep.
    std::atomic<int> result{1};
    std::thread waiter([&] { result = device->RdtWaitWritable(devRdt, piece.size(), 20000); });
    // After 50 ms with nobody reading, the waiter must still be blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, result.load());  // still asleep: nobody read anything
    c.act(*this);
    EXPECT_TRUE(WaitFor([&] { return result != 1; }));
    waiter.join();
    EXPECT_EQ(c.expect, result.load());
    // Only a wake for room is followed by a write, which must now take a whole piece.
    if (c.expect == 0) {
        EXPECT_EQ(1280, device->RdtWrite(devRdt, piece.data(), piece.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RdtWaitTest,
    ::testing::Values(
        tagWaitCase{"ReaderConsumes",
                    [](RdtSession& s) {
                        auto& t = static_cast<RdtWaitTest&>(s);
                        // Acks go out per quarter window read; read half of it.
                        std::vector<char> sink(65536);
                        // 512u << 10 = 524288 bytes, half a window per the comment above, so at
                        // least two quarter-window acks are sent.
                        for (size_t read = 0; read < (512u << 10);) {
                            const int n = RDT_Read(t.Rdt(), sink.data(), int(sink.size()), 5000);
                            ASSERT_GT(n, 0);
                            read += size_t(n);
                        }
                    },
                    0},
        tagWaitCase{"ReaderAborts", [](RdtSession& s) { RDT_Abort(static_cast<RdtWaitTest&>(s).Rdt()); },
                    RDT_ER_REMOTE_ABORT},
        tagWaitCase{"ReaderDestroys", [](RdtSession& s) { RDT_Destroy(static_cast<RdtWaitTest&>(s).Rdt()); },
                    RDT_ER_REMOTE_CLOSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RdtSession, WaitForWindowTimesOutWhileNobodyReads) {
    const std::vector<char> piece(1280, 'w');
    while (device->RdtWrite(devRdt, piece.data(), piece.size()) == 1280) {
    }
    // With nobody reading, the device-side wait ends at its 30 ms bound.
    EXPECT_EQ(RDT_ER_TIMEOUT, device->RdtWaitWritable(devRdt, piece.size(), 30));
    EXPECT_EQ(0, RDT_Wait_Writable(rdt, 1280, 30));  // the other direction is empty
    EXPECT_EQ(RDT_ER_INVALID_ARG, RDT_Wait_Writable(rdt, 1281, 30));
}

TEST_F(RdtSession, ReadTimesOutWhenNothingArrives) {
    char buf[16];
    EXPECT_EQ(RDT_ER_TIMEOUT, RDT_Read(rdt, buf, sizeof(buf), 30));
}

// Each case ends the channel in one way and names the code the blocked client read must return.
struct tagEndCase {
    const char* name;
    std::function<void(RdtSession&)> end;  // ends the channel while the client is blocked reading
    bool dataFirst;                        // the device wrote 10 bytes before the end
    int expect;
};

class RdtEndTest : public RdtSession, public ::testing::WithParamInterface<tagEndCase> {
public:
    iotc::CIotcDevice& Device() { return *device; }
    int Rdt() const { return rdt; }
    int DevRdt() const { return devRdt; }
    int Sid() const { return sid; }
};

TEST_P(RdtEndTest, BlockedReadReturnsTheEndCode) {
    const tagEndCase& c = GetParam();
    char buf[64];
    // The 10 bytes are flushed before the reader starts. The reader's first read returns them, and
    // its second read then blocks until the end arrives.
    if (c.dataFirst) {
        ASSERT_EQ(10, device->RdtWrite(devRdt, "0123456789", 10));
        ASSERT_EQ(0, device->RdtFlush(devRdt));
    }
    std::atomic<int> result{1};
    std::thread reader([&] {
        int n = RDT_Read(rdt, buf, sizeof(buf), 60000);
        if (c.dataFirst && n == 10) n = RDT_Read(rdt, buf, sizeof(buf), 60000);
        result = n;
    });
    // The 20 ms pause lets the reader block before the channel is ended.
    std::this_thread::sleep_for(20ms);
    c.end(*this);
    EXPECT_TRUE(WaitFor([&] { return result != 1; }));
    reader.join();
    EXPECT_EQ(c.expect, result.load());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RdtEndTest,
    ::testing::Values(
        tagEndCase{"LocalAbort", [](RdtSession& s) { RDT_Abort(static_cast<RdtEndTest&>(s).Rdt()); }, false,
                   RDT_ER_LOCAL_ABORT},
        tagEndCase{"RemoteAbort",
                   [](RdtSession& s) {
                       auto& t = static_cast<RdtEndTest&>(s);
                       t.Device().RdtAbort(t.DevRdt());
                   },
                   false, RDT_ER_REMOTE_ABORT},
        tagEndCase{"RemoteDestroyAfterData",
                   [](RdtSession& s) {
                       auto& t = static_cast<RdtEndTest&>(s);
                       t.Device().RdtDestroy(t.DevRdt());
                   },
                   true, RDT_ER_REMOTE_CLOSED},
        tagEndCase{"LocalDestroy", [](RdtSession& s) { RDT_Destroy(static_cast<RdtEndTest&>(s).Rdt()); },
                   false, RDT_ER_DESTROYED},
        tagEndCase{"SessionLost",
                   [](RdtSession& s) {
                       auto& t = static_cast<RdtEndTest&>(s);
                       // Dropping every client session on the device side ends the client's
                       // session under the blocked read.
                       for (int id : t.Device().Clients()) t.Device().Disconnect(id);
                   },
                   false, RDT_ER_SESSION_GONE},
        tagEndCase{"Deinitialised", [](RdtSession&) { RDT_DeInitialize(); }, false, RDT_ER_DESTROYED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RdtSession, ChannelNeedsItsIotcChannelAndIsFreeAgainAfterDestroy) {
    // Channel 5 was never switched on for this session. Channel kCh already carries rdt, so it is
    // refused as in use.
    EXPECT_EQ(RDT_ER_IOTC_CHANNEL_OFF, RDT_Create(sid, 100, 5));
    EXPECT_EQ(RDT_ER_CHANNEL_IN_USE, RDT_Create(sid, 100, kCh));
    // Once destroyed, the old id is rejected. The device side is destroyed too before the channel
    // is reused.
    EXPECT_EQ(0, RDT_Destroy(rdt));
    EXPECT_EQ(RDT_ER_INVALID_RDT_ID, RDT_Write(rdt, "x", 1));
    EXPECT_EQ(0, device->RdtDestroy(devRdt));
    // A new transfer on the same channel.
    std::thread deviceSide([&] { devRdt = device->RdtCreate(rec.LastLogin(), kCh, 5000); });
    rdt = RDT_Create(sid, 5000, kCh);
    deviceSide.join();
    ASSERT_GE(rdt, 0);
    ASSERT_EQ(2, device->RdtWrite(devRdt, "ok", 2));
    char buf[8];
    EXPECT_EQ(2, RDT_Read(rdt, buf, sizeof(buf), 5000));
    // Nobody opens the other end of channel 4.
    ASSERT_EQ(0, IOTC_Session_Channel_ON(sid, 4));
    // The channel is on but the device never creates its end, so the create gives up after its 30
    // ms.
    EXPECT_EQ(RDT_ER_TIMEOUT, RDT_Create(sid, 30, 4));
}

}  // namespace
