// The session library without windows: the registry keeps sessions and the
// link's nodes in step with the device list (a second listing with the same
// login does not log in again, a changed one does, a dropped camera leaves the
// link), reports reach observers until they leave, keys go to the store and
// back to the link; a session against the camera program plays its stream and
// records it through the record tee.
#include <filesystem>

#include "KtClient/core/AppEnv.h"
#include "KtClient/session/SessionRegistry.h"
#include "LinkFixture.h"
#include "SessionFixture.h"
#include "camera/KtCamFixture.h"
#include "common/TestDir.h"

using namespace linktest;
namespace fs = std::filesystem;

namespace {

class Observer : public ISessionObserver {
public:
    void OnDeviceState(const std::string& uid, int online) override {
        Add(uid + ":" + std::to_string(online));
    }
    void OnDeviceError(const std::string& uid, int status) override {
        Add(uid + ":e" + std::to_string(status));
    }
    void OnDeviceKey(const std::string& uid, const std::string& fingerprint) override {
        Add(uid + ":key" + std::to_string(fingerprint.size()));
    }
    void OnCfgMsg(const std::string&, int, const uint8_t*, int) override {}
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seen;
    }
    bool Saw(const std::string& what) {
        auto seen = Seen();
        return std::find(seen.begin(), seen.end(), what) != seen.end();
    }

private:
    void Add(std::string s) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_seen.push_back(std::move(s));
    }
    std::mutex m_lock;
    std::vector<std::string> m_seen;
};

}  // namespace

TEST_F(SessionTest, TheRegistryFollowsTheDeviceListAndTellsItsObservers) {
    const uint16_t port = FreeUdpPort();
    FakeCamera cam("QLXSESSION000001", "pw", port);
    ASSERT_EQ(cam.Start(), 0);
    Observer observer;
    m_registry.AddObserver(&observer);
    ASSERT_TRUE(m_registry.Start(LoopbackSettings(port)));

    auto session = m_registry.Keep(Device("QLXSESSION000001", "Door", "pw"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Name(), "Door");
    ASSERT_TRUE(WaitFor([&] { return session->Online(); }));
    EXPECT_TRUE(observer.Saw("QLXSESSION000001:1"));
    EXPECT_TRUE(session->HasPtz()) << "the login's device information is the session's";
    ASSERT_TRUE(WaitFor([&] { return observer.Saw("QLXSESSION000001:key32"); }));

    // Listed again with the same login (a rename): the same session, no new login.
    const int logins = cam.logins;
    EXPECT_EQ(m_registry.Keep(Device("QLXSESSION000001", "Back door", "pw")), session);
    EXPECT_EQ(session->Name(), "Back door");
    ASSERT_TRUE(WaitFor([&] { return m_net.supervisorRounds() > 20; }));
    EXPECT_EQ(cam.logins, logins);
    // A changed login logs in again (and is refused by this camera).
    m_registry.Keep(Device("QLXSESSION000001", "Back door", "other"));
    ASSERT_TRUE(
        WaitFor([&] { return observer.Saw("QLXSESSION000001:e" + std::to_string(kStatusLoginRefused)); }));

    // A key saved through the registry is in the store; forgetting removes it.
    const std::vector<uint8_t> fingerprint(32, 0xAB);
    m_registry.SaveKey("QLXSESSION000001", fingerprint);
    std::string hex;
    ASSERT_TRUE(m_devices.Key("QLXSESSION000001", hex));
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += "ab";
    EXPECT_EQ(hex, expected);
    m_registry.ForgetKey("QLXSESSION000001");
    ASSERT_TRUE(m_devices.Key("QLXSESSION000001", hex));
    EXPECT_EQ(hex, "");

    // A camera that leaves the list leaves the link; an observer that left hears nothing more.
    m_registry.RemoveObserver(&observer);
    const size_t heard = observer.Seen().size();
    m_registry.Drop("QLXSESSION000001");
    EXPECT_EQ(m_registry.Find("QLXSESSION000001"), nullptr);
    EXPECT_EQ(m_net.findDevice("QLXSESSION000001"), nullptr);
    EXPECT_TRUE(m_registry.Sessions().empty());
    m_registry.Keep(Device("QLXSESSION000001", "Door", "pw"));
    ASSERT_TRUE(WaitFor([&] { return m_registry.Find("QLXSESSION000001")->Online(); }));
    EXPECT_EQ(observer.Seen().size(), heard);
}

// A session against the camera program: the stream plays, a recording made
// through the session's tee holds the frames, and closing stops both.
TEST_F(SessionTest, ASessionPlaysAndRecordsTheCamerasStream) {
    camtest::CKtCam cam(m_dir.Path() + "/cam", {"--gop", "1"});
    ASSERT_TRUE(cam.Start());
    ASSERT_TRUE(m_registry.Start(LoopbackSettings(cam.lanPort)));
    auto session = m_registry.Keep(Device(cam.uid, "Yard/1", "secret"));
    ASSERT_TRUE(WaitFor([&] { return session->Online(); }));
    EXPECT_EQ(session->MsSinceVideo(), -1) << "closed";

    ASSERT_TRUE(session->Open(CCameraSession::kSubStream));
    ASSERT_TRUE(WaitFor([&] { return session->LastVideoTime() != 0; }));
    EXPECT_NE(session->Header().videoCodec, uint32_t(kVideoNone)) << "the stream's description is kept";
    EXPECT_TRUE(session->DecodeVideo()) << "a decode object for the stream";
    std::string path, error;
    ASSERT_TRUE(session->StartRecording(path, error)) << error;
    EXPECT_EQ(path.find(KtClient::GetDataDir()), 0u) << path;
    EXPECT_NE(fs::path(path).filename().string().find("Yard_1_"), std::string::npos)
        << "the camera's name made safe for a file name: " << path;
    ASSERT_TRUE(WaitFor([&] { return session->Recorder()->VideoFrames() >= 30; }, 30s));
    session->Close();
    EXPECT_FALSE(session->Recording()) << "closing the stream finishes the recording";
    EXPECT_FALSE(session->IsOpen());
    EXPECT_GT(fs::file_size(path), 10000u);
    EXPECT_EQ(session->MsSinceVideo(), -1);
}
