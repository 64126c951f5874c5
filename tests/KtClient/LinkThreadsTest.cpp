// The link when the system refuses a thread, and when a login's refusal arrives after
// the camera's credentials changed. Thread starts are made to fail by interposing
// pthread_create; the login is held between the SDK's answer and the link seeing it
// (the program links with --wrap=avClientStart2).
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "KtClient/link/MyNetFunc.h"
#include "LinkFixture.h"
#include "common/TestDir.h"

using namespace linktest;

namespace {

// Creations to let through, then creations to refuse with EAGAIN; only those made by
// g_from when it is set.
std::atomic<int> g_pass{0};
std::atomic<int> g_refuse{0};
std::atomic<bool> g_fromSet{false};
pthread_t g_from;

void RefuseThreads(int count, int passFirst = 0) {
    g_fromSet = false;
    g_pass = passFirst;
    g_refuse = count;
}

// Login hooks: refuse the threads of the session that just logged in, or hold a refusal.
std::atomic<bool> g_refuseAfterLogin{false};
std::atomic<bool> g_holdRefusal{false};
std::atomic<bool> g_refusalHeld{false};
std::atomic<bool> g_releaseRefusal{false};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_refuse > 0 && (!g_fromSet || pthread_equal(g_from, pthread_self()))) {
        if (g_pass > 0) {
            --g_pass;
        } else {
            --g_refuse;
            return EAGAIN;
        }
    }
    return real(thread, attr, start, arg);
}

extern "C" int __real_avClientStart2(int sid, const char* user, const char* password,
                                     unsigned int timeoutSecs, unsigned int* serviceType,
                                     unsigned char channel, int* resend);
extern "C" int __wrap_avClientStart2(int sid, const char* user, const char* password,
                                     unsigned int timeoutSecs, unsigned int* serviceType,
                                     unsigned char channel, int* resend) {
    const int rc = __real_avClientStart2(sid, user, password, timeoutSecs, serviceType, channel, resend);
    if (rc >= 0 && g_refuseAfterLogin.exchange(false)) {
        g_from = pthread_self();
        g_fromSet = true;
        g_pass = 0;
        g_refuse = 1;
    }
    if (rc < 0 && g_holdRefusal.exchange(false)) {
        g_refusalHeld = true;
        WaitFor([] { return g_releaseRefusal.load(); });
    }
    return rc;
}

namespace {

class LinkThreads : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_STATE_HOME", m_dir.Path().c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() + "/N7");  // the client's logs go here
        RefuseThreads(0);
        m_lanPort = FreeUdpPort();
        m_net.setTimings(FastTimings());
        ASSERT_TRUE(m_net.init(LoopbackSettings(m_lanPort)));
        m_net.setMessageSink(&m_sink);
    }
    void TearDown() override {
        RefuseThreads(0);
        g_releaseRefusal = true;
        m_net.setMessageSink(nullptr);
        m_net.uninit();
        m_camera.reset();
    }
    void StartCamera(const std::string& password) {
        m_camera = std::make_unique<FakeCamera>("CAM-TH", password, m_lanPort);
        ASSERT_EQ(m_camera->Start(), 0);
    }
    bool Online() {
        auto node = m_net.findDevice("CAM-TH");
        return node && node->online();
    }
    std::string ErrLog() {
        std::ifstream in(m_dir.Path() + "/N7/ktclient_err.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    size_t Refusals() {
        const std::string log = ErrLog();
        size_t n = 0;
        for (size_t at = log.find("_beginthreadex("); at != std::string::npos;
             at = log.find("_beginthreadex(", at + 1)) {
            if (log.find(") errno=11", at) != std::string::npos) ++n;
        }
        return n;
    }

    TestDir m_dir;
    uint16_t m_lanPort = 0;
    CTutkNet m_net;
    Sink m_sink;
    std::unique_ptr<FakeCamera> m_camera;
};

// Frames the sink counted.
class FrameCount : public CBOnAVData {
public:
    void OnAVFormat(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnAVData(const uint8_t*, int, uint32_t) override { ++frames; }
    std::atomic<int> frames{0};
};

}  // namespace

// A refused thread is logged, fails what needed it, and the camera comes online once
// threads can be had again; the process goes on.
TEST_F(LinkThreads, ARefusedThreadIsLoggedAndTheCameraRetried) {
    StartCamera("pw");
    struct Case {
        const char* name;
        std::function<void()> arm;
    } cases[] = {
        {"session thread", [] { RefuseThreads(1); }},
        {"command thread", [] { g_refuseAfterLogin = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Refusals();
        m_net.removeDevice("CAM-TH");
        c.arm();
        m_net.addDevice("CAM-TH", "admin", "pw");
        ASSERT_TRUE(WaitFor([&] { return Refusals() > before; })) << ErrLog();
        EXPECT_TRUE(WaitFor([&] { return Online(); })) << "retried at a later round";
        EXPECT_EQ(g_refuse.load(), 0);
    }
}

TEST_F(LinkThreads, ARefusedMediaThreadFailsTheStreamAndALaterOpenWorks) {
    StartCamera("pw");
    m_net.addDevice("CAM-TH", "admin", "pw");
    ASSERT_TRUE(WaitFor([&] { return Online(); }));
    auto live = [&] { return m_net.findDevice("CAM-TH")->liveStream(); };
    struct Case {
        const char* name;
        int passFirst;  // the video thread comes first, then its audio thread
    } cases[] = {{"video thread", 0}, {"audio thread", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Refusals();
        FrameCount sink;
        RefuseThreads(1, c.passFirst);
        ASSERT_TRUE(m_net.openAVStream("CAM-TH", 0, &sink, nullptr));
        ASSERT_TRUE(WaitFor([&] { return Refusals() > before; })) << ErrLog();
        EXPECT_TRUE(WaitFor([&] { return !live()->running(); })) << "the stream ended";
        m_net.closeAVStream("CAM-TH");
        EXPECT_TRUE(Online()) << "the session stays";
    }
    FrameCount sink;
    ASSERT_TRUE(m_net.openAVStream("CAM-TH", 0, &sink, nullptr));
    const uint8_t payload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    EXPECT_TRUE(WaitFor([&] {
        m_camera->Device().SendVideoFrame(0, iotc::tagDeviceFrame{78, 1, 0, 0, 0}, payload, sizeof(payload));
        std::this_thread::sleep_for(20ms);
        return sink.frames > 0;
    })) << "threads to be had again: the stream runs";
    m_net.closeAVStream("CAM-TH");
}

// A search whose thread cannot start finds nothing and says why in the log.
TEST_F(LinkThreads, ALanSearchWithoutItsThreadFindsNothing) {
    tagLanSearchSettings settings;
    settings.broadcast = "127.255.255.255";
    settings.localPort = 0;
    settings.cameraPort = FreeUdpPort();
    settings.windowMs = 300;
    settings.silenceMs = 100;
    CLanSearchResult result;
    RefuseThreads(1);
    RunLanSearch({"127.0.0.1"}, &result, settings);
    EXPECT_EQ(g_refuse.load(), 0);
    EXPECT_TRUE(result.devices.empty());
    EXPECT_EQ(Refusals(), 1u) << ErrLog();
}

// A login made with credentials that changed while it ran: its refusal does not stick,
// and the new credentials log in. A refusal of the current credentials still sticks.
TEST_F(LinkThreads, TheRefusalOfAnOutdatedLoginDoesNotStick) {
    StartCamera("right");
    struct Case {
        const char* name;
        const char* changeTo;  // while the refusal is held; null: no change
        bool online;
    } cases[] = {
        {"credentials changed during the login", "right", true},
        {"credentials unchanged", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_net.removeDevice("CAM-TH");
        g_refusalHeld = false;
        g_releaseRefusal = false;
        g_holdRefusal = true;
        m_net.addDevice("CAM-TH", "admin", "wrong");
        ASSERT_TRUE(WaitFor([] { return g_refusalHeld.load(); }));
        if (c.changeTo) m_net.addDevice("CAM-TH", "admin", c.changeTo);
        g_releaseRefusal = true;
        if (c.online) {
            EXPECT_TRUE(WaitFor([&] { return Online(); }));
        } else {
            EXPECT_TRUE(WaitFor([&] { return m_net.findDevice("CAM-TH")->status() == kStatusLoginRefused; }));
            EXPECT_FALSE(m_net.findDevice("CAM-TH")->needConnect()) << "a refusal of the current login stays";
        }
    }
}
