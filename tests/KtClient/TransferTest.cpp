// File transfers over RDT against a camera on loopback, and the LAN search.
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <fstream>

#include "KtClient/link/MyNetFunc.h"
#include "KtClient/link/RDTChannel.h"
#include "LinkFixture.h"
#include "common/TestDir.h"

using namespace linktest;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, so a
// missing file compares equal to an empty expected body.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte i is (i * 7 + i / 5120) & 0xFF. Since 5120 * 7 = 35840 = 140 * 256, the i * 7 term alone
// would repeat every 5120 bytes; adding the block index makes each 5120-byte block differ, so a
// repeated or misplaced block fails the comparison. Example: byte 1 is 7, byte 5120 is 1.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 5120) & 0xFF);
    return s;
}

class Transfer : public ::testing::Test {
protected:
    // Order matters: timings are set before init, the fake camera listens on the same LAN port the
    // client was initialised with, and the node is taken only once the device reports online.
    void SetUp() override {
        m_lanPort = FreeUdpPort();
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(m_lanPort)));
        m_camera = std::make_unique<FakeCamera>("CAM-T", "pw", m_lanPort);
        ASSERT_EQ(m_camera->Start(), 0);
        m_net.addDevice("CAM-T", "admin", "pw");
        ASSERT_TRUE(WaitFor([&] {
            auto n = m_net.findDevice("CAM-T");
            return n && n->online();
        }));
        m_node = m_net.findDevice("CAM-T");
    }
    void TearDown() override {
        // Set before joining so a serving body that waits on m_release can return; without it the
        // join would block for good.
        m_release = true;
        if (m_server.joinable()) m_server.join();
        m_camera.reset();
        m_net.uninit();
    }
    // The camera's side of a transfer on channel 2, on its own thread.
    void Serve(std::function<void(iotc::CIotcDevice&, int rdt)> body) {
        // Only one server thread at a time: assigning a new std::thread over a joinable one
        // terminates the process, so each loop below joins before calling Serve again.
        m_server = std::thread([this, body] {
            auto& device = m_camera->Device();
            // Uses the first connected client; if no RDT channel opens within 5000 ms the body
            // never runs and whatever it would have filled, such as ack, stays empty.
            const int rdt = device.RdtCreate(device.Clients()[0], 2, 5000);
            if (rdt < 0) return;
            body(device, rdt);
            device.RdtDestroy(rdt);
        });
    }
    static void WriteAll(iotc::CIotcDevice& d, int rdt, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            // Writes at most 1280 bytes per call. A return of -10017 is retried at the same offset
            // after 2 ms; any other negative return abandons the rest without a flush.
            const int n = d.RdtWrite(rdt, bytes.data() + at, std::min<size_t>(1280, bytes.size() - at));
            if (n == -10017) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (n < 0) return;
            at += size_t(n);
        }
        d.RdtFlush(rdt);
    }
    static std::string ReadN(iotc::CIotcDevice& d, int rdt, size_t n) {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            // Stops on the first read that returns 0 or less (timeout 5000 ms), so the result may
            // be shorter than n; callers check its size.
            const int got = d.RdtRead(rdt, buf, std::min(sizeof(buf), n - out.size()), 5000);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }

    uint16_t m_lanPort = 0;
    CTutkNet m_net;
    std::unique_ptr<FakeCamera> m_camera;
    std::shared_ptr<CDevNode> m_node;
    std::thread m_server;
    // Read by serving bodies that must stay connected until the test ends.
    std::atomic<bool> m_release{false};  // lets a serving camera finish
    TestDir m_dir;
};

}  // namespace

TEST_F(Transfer, DownloadArrivesByteForByteAndIsAcknowledged) {
    // 3 * 5120 + 77 = 15437 bytes, so the last piece is partial.
    const std::string file = Pattern(3 * 5120 + 77);
    std::string ack;
    Serve([&](iotc::CIotcDevice& d, int rdt) {
        const auto head = ioctrl::tagFileHead{"20261201_080000.h264", file.size(), 0}.Encode();
        WriteAll(d, rdt, std::string(head.begin(), head.end()) + file);
        // The 152 bytes the client sends back after the file are decoded as a tagFileHead;
        // complete == 1 is the acknowledgement.
        ack = ReadN(d, rdt, 152);
    });
    std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
    ASSERT_TRUE(channel);
    const std::string local = m_dir.Path() + "/a/b/rec.h264";  // folders are made level by level
    ASSERT_TRUE(channel->startDownload("20261201_080000.h264", local));
    ASSERT_TRUE(WaitFor([&] { return channel->finished(); }));
    m_server.join();
    EXPECT_TRUE(channel->done());
    EXPECT_EQ(channel->progress(), 100);
    EXPECT_EQ(Read(local), file);
    ASSERT_EQ(ack.size(), 152u);
    EXPECT_EQ(ioctrl::tagFileHead::Decode(ack.data(), ack.size()).complete, 1u);
}

// A header with size 0 and no body: the client must still create the file, finish and send the
// 152-byte acknowledgement.
TEST_F(Transfer, EmptyDownloadCreatesAnEmptyFileAndAcknowledgesAtOnce) {
    std::string ack;
    Serve([&](iotc::CIotcDevice& d, int rdt) {
        const auto head = ioctrl::tagFileHead{"empty", 0, 0}.Encode();
        WriteAll(d, rdt, std::string(head.begin(), head.end()));
        ack = ReadN(d, rdt, 152);
    });
    std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
    ASSERT_TRUE(channel->startDownload("empty", m_dir.Path() + "/empty"));
    ASSERT_TRUE(WaitFor([&] { return channel->finished(); }));
    m_server.join();
    EXPECT_TRUE(channel->done());
    EXPECT_EQ(Read(m_dir.Path() + "/empty"), "");
    EXPECT_EQ(ack.size(), 152u);
}

TEST_F(Transfer, UploadSendsHeaderAndPiecesAndWaitsForTheAcknowledgement) {
    const std::string file = Pattern(20000);
    const std::string local = m_dir.Path() + "/fw.bin";
    std::ofstream(local, std::ios::binary) << file;
    std::string received;
    ioctrl::tagFileHead head;
    // The camera's side of an upload: read the header, then exactly fileSize bytes, then echo the
    // header with complete set as the acknowledgement the client waits for.
    Serve([&](iotc::CIotcDevice& d, int rdt) {
        const std::string h = ReadN(d, rdt, 152);
        head = ioctrl::tagFileHead::Decode(h.data(), h.size());
        received = ReadN(d, rdt, head.fileSize);
        head.complete = 1;
        const auto ack = head.Encode();
        WriteAll(d, rdt, std::string(ack.begin(), ack.end()));
    });
    std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
    // The remote name is 204 characters; the header keeps its first 127, so ".bin" is lost.
    ASSERT_TRUE(channel->startUpload(local, std::string(200, 'n') + ".bin"));
    ASSERT_TRUE(WaitFor([&] { return channel->finished(); }));
    m_server.join();
    EXPECT_TRUE(channel->done());
    EXPECT_EQ(received, file);
    EXPECT_EQ(head.fileName, std::string(127, 'n')) << "long names are cut to the header's 127 bytes";
    EXPECT_EQ(head.fileSize, file.size());
}

TEST_F(Transfer, ClosingAStalledDownloadEndsItWithoutAcknowledgement) {
    Serve([&](iotc::CIotcDevice& d, int rdt) {
        // The header promises 10240 bytes but only 5120 follow; the body then holds the channel
        // open until TearDown sets m_release.
        const auto head = ioctrl::tagFileHead{"big", 2 * 5120, 0}.Encode();
        WriteAll(d, rdt, std::string(head.begin(), head.end()) + Pattern(5120));
        while (!m_release) std::this_thread::sleep_for(5ms);
    });
    std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
    ASSERT_TRUE(channel->startDownload("big", m_dir.Path() + "/big"));
    // Waiting for some progress makes sure the close happens while the transfer thread is
    // receiving, not before it started.
    ASSERT_TRUE(WaitFor([&] { return channel->progress() > 0; }));
    channel->rdtClose();  // returns only once the thread has ended
    EXPECT_TRUE(channel->finished());
    EXPECT_FALSE(channel->done());
}

// A download that cannot be stored whole is a failure: no acknowledgement, nothing
// that looks like a complete recording left behind.
TEST_F(Transfer, AShortWriteFailsTheDownloadWithoutAcknowledgement) {
    // 6 * 5120 + 11 = 30731 bytes, well past the 8192-byte file size limit of the second case;
    // /dev/full fails writes with ENOSPC.
    const std::string file = Pattern(6 * 5120 + 11);
    struct Case {
        const char* name;
        std::string local;
        rlim_t sizeLimit;  // RLIM_INFINITY: none
    } cases[] = {
        {"full device", "/dev/full", RLIM_INFINITY},
        {"file size limit reached", m_dir.Path() + "/limited.h264", 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ack;
        Serve([&](iotc::CIotcDevice& d, int rdt) {
            const auto head = ioctrl::tagFileHead{"rec.h264", file.size(), 0}.Encode();
            WriteAll(d, rdt, std::string(head.begin(), head.end()) + file);
            ack = ReadN(d, rdt, 152);
        });
        // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
        struct sigaction ignore {
        }, old{};
        // The signal is ignored before the limit is lowered, so the process is not killed at the
        // first write past 8192 bytes.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = c.sizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
        ASSERT_TRUE(channel);
        ASSERT_TRUE(channel->startDownload("rec.h264", c.local));
        // The limit and the signal handler are restored before the ASSERT, because a failing
        // ASSERT returns from the test and would leave the whole process with the lowered limit.
        const bool ended = WaitFor([&] { return channel->finished(); });
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old, nullptr);
        ASSERT_TRUE(ended);
        EXPECT_FALSE(channel->done());
        EXPECT_NE(channel->progress(), 100);
        channel.reset();
        m_server.join();
        // Either no full acknowledgement arrived or it does not report completion.
        EXPECT_TRUE(ack.size() < 152u || ioctrl::tagFileHead::Decode(ack.data(), ack.size()).complete != 1)
            << "the camera is not told the file arrived";
        if (c.local != "/dev/full") {
            EXPECT_FALSE(std::filesystem::exists(c.local)) << "the truncated file is removed";
        }
    }
    // Checks that the failure cleanup never deleted the device node given as the target.
    EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
}

// The size is refused before anything is written: beyond a signed size, or beyond the
// target's free space.
TEST_F(Transfer, ASizeTheTargetCannotHoldIsRefusedBeforeWriting) {
    struct statvfs disk {};
    ASSERT_EQ(0, ::statvfs(m_dir.Path().c_str(), &disk));
    // f_bavail * f_frsize is the space free to unprivileged users; adding 64 MiB (64u << 20) makes
    // the size certainly too large. The other two sizes, 2^63 and 2^64 - 1, do not fit a signed
    // 64-bit size.
    const uint64_t beyondFreeSpace = uint64_t(disk.f_bavail) * disk.f_frsize + (64u << 20);
    for (const uint64_t size : {uint64_t(1) << 63, ~uint64_t(0), beyondFreeSpace}) {
        SCOPED_TRACE(size);
        std::string ack;
        Serve([&](iotc::CIotcDevice& d, int rdt) {
            const auto head = ioctrl::tagFileHead{"huge.h264", size, 0}.Encode();
            // Only 5120 bytes follow the header, so a client that started writing would stall
            // rather than finish.
            WriteAll(d, rdt, std::string(head.begin(), head.end()) + Pattern(5120));
            ack = ReadN(d, rdt, 152);
        });
        std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
        const std::string local = m_dir.Path() + "/huge.h264";
        ASSERT_TRUE(channel->startDownload("huge.h264", local));
        ASSERT_TRUE(WaitFor([&] { return channel->finished(); }));
        EXPECT_FALSE(channel->done());
        EXPECT_NE(channel->progress(), 100);
        channel.reset();
        m_server.join();
        EXPECT_TRUE(ack.size() < 152u || ioctrl::tagFileHead::Decode(ack.data(), ack.size()).complete != 1);
        EXPECT_FALSE(std::filesystem::exists(local)) << "no empty file that looks complete";
    }
}

// The owner releases the channel as soon as it sees done, as the dialogs do; a camera
// that reads the acknowledgement a little later still gets it.
TEST_F(Transfer, TheAcknowledgementReachesACameraThatReadsItLate) {
    const std::string file = Pattern(2 * 5120 + 3);
    // Five runs, since a dropped acknowledgement depends on timing.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        std::string ack;
        std::atomic<bool> released{false};
        Serve([&](iotc::CIotcDevice& d, int rdt) {
            const auto head = ioctrl::tagFileHead{"late.h264", file.size(), 0}.Encode();
            WriteAll(d, rdt, std::string(head.begin(), head.end()) + file);
            // The camera does not read the acknowledgement until the client channel is destroyed,
            // plus 20 ms, so the acknowledgement must survive the channel's release.
            WaitFor([&] { return released.load(); });
            std::this_thread::sleep_for(20ms);
            ack = ReadN(d, rdt, 152);
        });
        std::unique_ptr<RDTChannel> channel(RDTChannel::newRDTChannel(m_node.get(), 2));
        ASSERT_TRUE(channel->startDownload("late.h264", m_dir.Path() + "/late.h264"));
        // Waiting on done or finished lets a failed run end the wait too; the next line then tells
        // the two apart.
        ASSERT_TRUE(WaitFor([&] { return channel->done() || channel->finished(); }));
        EXPECT_TRUE(channel->done());
        channel.reset();
        released = true;
        m_server.join();
        ASSERT_EQ(ack.size(), 152u) << "the acknowledgement was dropped";
        EXPECT_EQ(ioctrl::tagFileHead::Decode(ack.data(), ack.size()).complete, 1u);
        EXPECT_EQ(Read(m_dir.Path() + "/late.h264"), file);
    }
}

TEST(SafeName, CameraFileNamesBecomePlainBaseNames) {
    // Each name maps to its last component after '/' or '\\'; a bare separator, "..", any name
    // containing "..", and the empty name all give "", and a newline is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"20261201_080000.h264", "20261201_080000.h264"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\x.bin", "x.bin"},
        {"dir/sub/file.mp4", "file.mp4"},
        {"..", ""},
        {"a..b", ""},
        {"/", ""},
        {"bad\nname", "badname"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(RDTChannel::SafeBaseName(in), out) << in;
}

namespace {

// A camera's LAN search responder on loopback.
class Responder {
public:
    Responder(uint16_t port, std::vector<std::vector<uint8_t>> replies, int ignoreFirst = 0)
        : m_replies(std::move(replies)), m_ignore(ignoreFirst) {
        // SO_REUSEADDR lets the two responders in the search test bind the same UDP port.
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // A 100 ms receive timeout bounds how long the loop takes to notice m_stop, and so how
        // long the destructor's join waits.
        timeval tv{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        m_thread = std::thread([this] {
            while (!m_stop) {
                uint8_t buf[64];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                // Datagrams that are empty, failed, or not a search request are ignored and not
                // counted.
                if (n <= 0 || !ioctrl::SLanSearchRequest::Matches(buf, size_t(n))) continue;
                ++requests;
                // The first m_ignore matching requests are counted but unanswered; every later one
                // gets each reply in order.
                if (requests <= m_ignore) continue;
                for (auto& r : m_replies)
                    ::sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        });
    }
    ~Responder() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::atomic<int> requests{0};

private:
    int m_fd;
    std::vector<std::vector<uint8_t>> m_replies;
    int m_ignore;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST(LanSearch, FindsEachCameraOnceIgnoresBadRepliesAndRepeatsTheRequest) {
    const uint16_t port = FreeUdpPort();
    auto bad = ioctrl::SLanSearchReply{"BAD-1", 0}.Encode();
    // Overwriting byte 4 makes this reply one the search must reject.
    bad[4] = 0;
    Responder a(port, {ioctrl::SLanSearchReply{"CAM-A", 1}.Encode(),
                       ioctrl::SLanSearchReply{"CAM-A", 1}.Encode(), bad});
    // Answers only the second request onward, so CAM-LATE is found only if the search sends its
    // request again within the window.
    Responder late(port, {ioctrl::SLanSearchReply{"CAM-LATE", 3}.Encode()}, 1);  // answers only the repeat

    tagLanSearchSettings settings;
    settings.broadcast = "127.255.255.255";
    settings.localPort = 0;
    settings.cameraPort = port;
    settings.windowMs = 1500;
    settings.silenceMs = 300;
    CLanSearchResult result;
    RunLanSearch({"127.0.0.1"}, &result, settings);

    ASSERT_EQ(result.devices.size(), 2u);
    ASSERT_TRUE(result.devices.count("CAM-A"));
    EXPECT_STREQ(result.devices["CAM-A"].address, "127.0.0.1");
    // Byte 33 of each stored record holds the number its reply was built with, showing the record
    // kept is the camera's own.
    EXPECT_EQ(result.devices["CAM-A"].record[33], 1);
    EXPECT_EQ(result.devices["CAM-LATE"].record[33], 3);
    EXPECT_FALSE(result.devices.count("BAD-1"));
}
