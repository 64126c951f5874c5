// ktcam's control messages through the client side of the SDK on loopback:
// request and reply bytes of every message, settings that persist across a
// restart, password change, reboot, memory-card format, bad input, the LAN
// search reply and a clean exit on SIGTERM.
#include <filesystem>
#include <fstream>

#include "KtCamFixture.h"

using namespace camtest;
using namespace ioctrl;

namespace {

// Each test gets its own directory and a ktcam started there by SetUp, plus a client SDK bound to
// the camera's LAN port; a failed Start stops SetUp before the SDK is made.
class KtCamControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cam.Start());
        sdk = std::make_unique<CClientSdk>(cam.lanPort);
    }
    // The client side is torn down before ktcam is signalled, and the test fails unless Stop
    // returns exit status 0.
    void TearDown() override {
        sdk.reset();
        EXPECT_EQ(0, cam.Stop()) << "SIGTERM ends ktcam cleanly";
    }
    // The same CKtCam is stopped and started over the same directory, so whatever a test reads
    // afterwards must come from what the camera kept there; the SDK made in SetUp is kept.
    void Restart() {
        ASSERT_EQ(0, cam.Stop());
        ASSERT_TRUE(cam.Start());
    }
    // Declared before cam because members are built in declaration order: cam is constructed from
    // dir.Path(), and on destruction cam goes before dir.
    TestDir dir;
    CKtCam cam{dir.Path()};
    std::unique_ptr<CClientSdk> sdk;
};

TEST_F(KtCamControl, LoginReplyShowsEveryClientFeature) {
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    const Bytes reply = s.Ask(IOCTRL_LOGIN_REQ, {}, IOCTRL_LOGIN_RESP);
    // The length is checked first so a reply of the wrong size fails before any field is compared.
    ASSERT_EQ(tagDevInfo::kSize, reply.size());
    const tagDevInfo info = tagDevInfo::Decode(reply.data(), reply.size());
    EXPECT_EQ(tagDevInfo::VendorCode("HNRW"), info.vendor);
    EXPECT_EQ(cam.uid, info.devId);
    EXPECT_NE(0, info.ptzFlag);
    EXPECT_NE(0, info.musicFlag);
    EXPECT_LE(info.deviceKind, 2) << "listed by the LAN search dialog";
    // The version must be 14 characters that parse as a number greater than 20181112160000.
    ASSERT_EQ(14u, info.version.size());
    EXPECT_GT(std::stoull(info.version), 20181112160000ull);
    EXPECT_FALSE(info.model.empty());
}

TEST_F(KtCamControl, HeartbeatIsAnswered) {
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    // Only the count travels back: 7 sent must be 7 received; the second field is not checked.
    const Bytes reply = s.Ask(IOCTRL_HEART_REQ, SHeartbeat{7, 1.7e9}.Encode(), IOCTRL_HEART_RESP);
    EXPECT_EQ(7u, SHeartbeat::Decode(reply.data(), reply.size()).count);
}

// Each setting: the set request, then the get request must return exactly the set bytes,
// also after a restart of the camera.
struct tagSettingCase {
    const char* name;
    // The four message types of one setting: the set request and its reply type, then the get
    // request and its reply type.
    uint32_t setType, setReply, getType, getReply;
    // Sent in the set request and expected back byte for byte from the get.
    Bytes payload;
};

TEST_F(KtCamControl, SettingsRoundTripAndPersist) {
    SAlarm alarm{1, 3, 1, 0, 1, 7, 30, 0, 0};
    SRecordSchedule record{0, 4, 1, 15, 22, 45};
    const std::vector<tagSettingCase> cases = {
        {"alarm", IOCTRL_ALARM_SET_REQ, IOCTRL_ALARM_SET_RESP, IOCTRL_ALARM_GET_REQ, IOCTRL_ALARM_GET_RESP,
         alarm.Encode()},
        {"record", IOCTRL_RECORD_SET_REQ, IOCTRL_RECORD_SET_RESP, IOCTRL_RECORD_GET_REQ,
         IOCTRL_RECORD_GET_RESP, record.Encode()},
        {"sound", IOCTRL_SOUND_SET_REQ, IOCTRL_SOUND_SET_RESP, IOCTRL_SOUND_GET_REQ, IOCTRL_SOUND_GET_RESP,
         SSound{0, 1}.Encode()},
    };
    {
        CSession s(cam.uid);
        ASSERT_GE(s.av, 0);
        // The get follows its own set, so each get checks the set just made; a set must answer
        // result 0.
        for (const auto& c : cases) {
            EXPECT_EQ(SResult{0}.Encode(), s.Ask(c.setType, c.payload, c.setReply)) << c.name;
            EXPECT_EQ(c.payload, s.Ask(c.getType, {}, c.getReply)) << c.name;
        }
        // The time set carries zone -210, which must come back from the time-zone get; the date
        // and time themselves are not read back.
        EXPECT_EQ(SResult{0}.Encode(),
                  s.Ask(IOCTRL_TIME_SET_REQ, STimeSet{2025, 3, 4, 5, 6, 7, 1, -210}.Encode(),
                        IOCTRL_TIME_SET_RESP));
        EXPECT_EQ(STimeZone{-210}.Encode(), s.Ask(IOCTRL_TIMEZONE_GET_REQ, {}, IOCTRL_TIMEZONE_GET_RESP));
        // The Wi-Fi set is checked only through the access-point list after the restart.
        EXPECT_EQ(SResult{0}.Encode(),
                  s.Ask(IOCTRL_WIFI_SET_REQ, SWifiSet{"Shop-Floor", "pa55word", 1, 4}.Encode(),
                        IOCTRL_WIFI_SET_RESP));
    }
    // The first session ended with the block above, so the camera stops with no client attached
    // and every check below relies on what it stored.
    Restart();
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    for (const auto& c : cases)
        EXPECT_EQ(c.payload, s.Ask(c.getType, {}, c.getReply)) << c.name << " after restart";
    EXPECT_EQ(STimeZone{-210}.Encode(), s.Ask(IOCTRL_TIMEZONE_GET_REQ, {}, IOCTRL_TIMEZONE_GET_RESP));
    const Bytes list = s.Ask(IOCTRL_WIFI_LIST_REQ, {}, IOCTRL_WIFI_LIST_RESP);
    // The list reply is a 4-byte head plus whole SWifiAp records, e.g. two entries give 4 + 2 *
    // kSize bytes.
    ASSERT_EQ(0u, (list.size() - 4) % SWifiAp::kSize);
    const SWifiList aps = SWifiList::Decode(list.data(), list.size());
    ASSERT_GE(aps.aps.size(), 2u);
    // The joined network is the entry with status 1; it must carry the SSID, mode and encryption
    // type given before the restart.
    const auto joined =
        std::find_if(aps.aps.begin(), aps.aps.end(), [](const SWifiAp& a) { return a.status == 1; });
    ASSERT_NE(aps.aps.end(), joined);
    EXPECT_EQ("Shop-Floor", joined->ssid);
    EXPECT_EQ(1, joined->mode);
    EXPECT_EQ(4, joined->encType);
}

// Requests with a wrong length or out-of-range fields are refused with result 1
// and change nothing; an unknown type is ignored and the session goes on.
TEST_F(KtCamControl, BadRequestsAreRefusedAndChangeNothing) {
    struct tagCase {
        const char* name;
        uint32_t type, reply;
        Bytes payload;
    };
    // A valid alarm encoding with one extra byte, so only its length is wrong.
    Bytes longAlarm = SAlarm{1, 1, 1, 1, 1, 1, 1, 1, 1}.Encode();
    longAlarm.push_back(0);
    const std::vector<tagCase> cases = {
        {"alarm too long", IOCTRL_ALARM_SET_REQ, IOCTRL_ALARM_SET_RESP, longAlarm},
        {"alarm sensitivity 5", IOCTRL_ALARM_SET_REQ, IOCTRL_ALARM_SET_RESP, SAlarm{1, 5}.Encode()},
        {"record short", IOCTRL_RECORD_SET_REQ, IOCTRL_RECORD_SET_RESP, Zeros(20)},
        {"record hour 24", IOCTRL_RECORD_SET_REQ, IOCTRL_RECORD_SET_RESP,
         SRecordSchedule{0, 4, 24, 0, 1, 0}.Encode()},
        {"sound empty", IOCTRL_SOUND_SET_REQ, IOCTRL_SOUND_SET_RESP, {}},
        {"time zone not in the list", IOCTRL_TIME_SET_REQ, IOCTRL_TIME_SET_RESP,
         STimeSet{2025, 1, 1, 0, 0, 0, 1, 330}.Encode()},
        {"month 13", IOCTRL_TIME_SET_REQ, IOCTRL_TIME_SET_RESP,
         STimeSet{2025, 13, 1, 0, 0, 0, 1, 0}.Encode()},
        {"wifi without ssid", IOCTRL_WIFI_SET_REQ, IOCTRL_WIFI_SET_RESP, SWifiSet{"", "x", 0, 0}.Encode()},
        {"password short", IOCTRL_PASSWORD_SET_REQ, IOCTRL_PASSWORD_SET_RESP, Zeros(95)},
        {"password wrong current", IOCTRL_PASSWORD_SET_REQ, IOCTRL_PASSWORD_SET_RESP,
         SPasswordSet{"admin", "guess", "new"}.Encode()},
        {"password empty new", IOCTRL_PASSWORD_SET_REQ, IOCTRL_PASSWORD_SET_RESP,
         SPasswordSet{"admin", "secret", ""}.Encode()},
        {"download short", IOCTRL_DOWNLOAD_REQ, IOCTRL_DOWNLOAD_RESP, Zeros(10)},
    };
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    // Values are read before the bad requests and compared afterwards, catching a request that was
    // refused yet still wrote its value.
    const Bytes alarmBefore = s.Ask(IOCTRL_ALARM_GET_REQ, {}, IOCTRL_ALARM_GET_RESP);
    const Bytes recordBefore = s.Ask(IOCTRL_RECORD_GET_REQ, {}, IOCTRL_RECORD_GET_RESP);
    const Bytes zoneBefore = s.Ask(IOCTRL_TIMEZONE_GET_REQ, {}, IOCTRL_TIMEZONE_GET_RESP);
    for (const auto& c : cases) {
        const Bytes reply = s.Ask(c.type, c.payload, c.reply);
        EXPECT_EQ(1u, SResult::Decode(reply.data(), reply.size()).result) << c.name;
    }
    // These are only sent, no reply awaited: an unknown type, then two known types with 3 and 5
    // zero bytes; the gets below show the session still answers after them.
    ASSERT_TRUE(s.Send(0x7777, Zeros(3)));
    ASSERT_TRUE(s.Send(IOCTRL_PTZ_COMMAND, Zeros(3)));
    ASSERT_TRUE(s.Send(IOCTRL_RECORD_FILE_REQ, Zeros(5)));
    EXPECT_EQ(alarmBefore, s.Ask(IOCTRL_ALARM_GET_REQ, {}, IOCTRL_ALARM_GET_RESP));
    EXPECT_EQ(recordBefore, s.Ask(IOCTRL_RECORD_GET_REQ, {}, IOCTRL_RECORD_GET_RESP));
    EXPECT_EQ(zoneBefore, s.Ask(IOCTRL_TIMEZONE_GET_REQ, {}, IOCTRL_TIMEZONE_GET_RESP));
    // A new login with the default password succeeds only if no refused password request changed
    // it.
    CSession again(cam.uid);
    EXPECT_GE(again.av, 0) << "the password is unchanged";
}

TEST_F(KtCamControl, PasswordChangeTakesEffectAndPersists) {
    {
        CSession s(cam.uid);
        ASSERT_GE(s.av, 0);
        EXPECT_EQ(SResult{0}.Encode(),
                  s.Ask(IOCTRL_PASSWORD_SET_REQ, SPasswordSet{"admin", "secret", "n3w-pass"}.Encode(),
                        IOCTRL_PASSWORD_SET_RESP));
    }
    // Both sessions are temporaries, destroyed at the end of their statement, so each login
    // attempt stands alone.
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, CSession(cam.uid, "secret").av);
    EXPECT_GE(CSession(cam.uid, "n3w-pass").av, 0);
    // The changed password must outlive the restart and win over the one the camera was started
    // with.
    Restart();
    EXPECT_EQ(AV_ER_LOGIN_REFUSED, CSession(cam.uid, "secret").av)
        << "the command line password no longer holds";
    EXPECT_GE(CSession(cam.uid, "n3w-pass").av, 0);
}

TEST_F(KtCamControl, RebootDropsSessionsAndComesBack) {
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    EXPECT_EQ(SResult{0}.Encode(), s.Ask(IOCTRL_REBOOT_REQ, Zeros(kRebootReqSize), IOCTRL_REBOOT_RESP));
    // Polls until IOTC_Session_Check no longer returns 0 for the old session id.
    EXPECT_TRUE(WaitFor([&] { return IOTC_Session_Check(s.sid, nullptr) != 0; })) << "the session is dropped";
    // Each poll opens a fresh session; the camera counts as back once a login yields av >= 0.
    EXPECT_TRUE(WaitFor([&] {
        CSession back(cam.uid);
        return back.av >= 0;
    })) << "the camera is back";
}

TEST_F(KtCamControl, MemoryCardFormatReportsProgressThenEmptiesTheCard) {
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    Bytes reply = s.Ask(IOCTRL_TF_STATUS_REQ, {}, IOCTRL_TF_STATUS_RESP);
    STfStatus st = STfStatus::Decode(reply.data(), reply.size());
    ASSERT_EQ(STfStatus::kSize, reply.size());
    // State 1 is expected before the format and again once it ends; state 5 is what the loop below
    // treats as formatting.
    EXPECT_EQ(1u, st.state);
    EXPECT_EQ(30436u, st.capacityMB);
    EXPECT_LE(st.freeMB, st.capacityMB);
    EXPECT_EQ(SFormatResult{0}.Encode(), s.Ask(IOCTRL_TF_FORMAT_REQ, {}, IOCTRL_TF_FORMAT_RESP));
    bool sawFormatting = false;
    uint32_t lastProgress = 0;
    // While the state is 5 the progress must never fall and stays below 100; polling ends at the
    // first reply in any other state.
    ASSERT_TRUE(WaitFor([&] {
        reply = s.Ask(IOCTRL_TF_STATUS_REQ, {}, IOCTRL_TF_STATUS_RESP);
        st = STfStatus::Decode(reply.data(), reply.size());
        if (st.state == 5) {
            EXPECT_GE(st.progress, lastProgress);
            EXPECT_LT(st.progress, 100u);
            lastProgress = st.progress;
            sawFormatting = true;
        }
        return st.state != 5;
    }));
    EXPECT_TRUE(sawFormatting);
    EXPECT_EQ(1u, st.state);
    // After formatting the free space must equal the full capacity.
    EXPECT_EQ(st.capacityMB, st.freeMB) << "a formatted card is empty";
    // A date query spanning 1970-01-01 to 2030-12-31 23:59:59 must find no recordings, matching
    // SDateList{1, {}}.
    const Bytes dates =
        s.Ask(IOCTRL_RECORD_DATE_REQ, SRecordQuery{0, {1970, 1, 1}, {2030, 12, 31, 0, 23, 59, 59}}.Encode(),
              IOCTRL_RECORD_DATE_RESP);
    EXPECT_EQ((SDateList{1, {}}.Encode()), dates);
}

TEST_F(KtCamControl, OtherRequestsGetTheRepliesACameraSends) {
    struct tagCase {
        uint32_t type;
        size_t size;
        uint32_t reply;
    };
    // Each request is sent as that many zero bytes and must get result 0 under its reply type; in
    // the numbered rows the reply type is the request type plus one, e.g. 0x318 answered by 0x319.
    const std::vector<tagCase> cases = {
        {IOCTRL_UPDATE_REQ, kUpdateReqSize, IOCTRL_UPDATE_RESP},
        {0x318, 8, 0x319},
        {0x330, 8, 0x331},
        {0x370, 8, 0x371},
        {0x372, 8, 0x373},
        {0x3B0, 8, 0x3B1},
        {0x818, 8, 0x819},
        {0x88C, 8, 0x88D},
    };
    CSession s(cam.uid);
    ASSERT_GE(s.av, 0);
    for (const auto& c : cases)
        EXPECT_EQ(SResult{0}.Encode(), s.Ask(c.type, Zeros(c.size), c.reply)) << std::hex << c.type;
}

// LAN search: every good request gets the 116-byte record; wrong ones get nothing.
TEST_F(KtCamControl, LanSearchAnswersOnlyTheSearchRequest) {
    // The probe's UDP socket is on loopback with port 0, letting the system pick a free port.
    sockaddr_in local{};
    iotc::net::ParseHost("127.0.0.1", 0, local);
    const int fd = iotc::net::OpenUdp(local, false);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    iotc::net::ParseHost("127.0.0.1", cam.searchPort, to);
    // Three variants of the good request follow: one byte short, one byte long, and byte 4 changed
    // to 0x14; all-zero 116 bytes is a fourth.
    Bytes good = SLanSearchRequest::Encode();
    Bytes longer = good;
    longer.push_back(0);
    Bytes wrongMagic = good;
    wrongMagic[4] = 0x14;
    for (const Bytes& bad : {Bytes(good.begin(), good.end() - 1), longer, wrongMagic, Bytes(116, 0)})
        ::sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    // Waits up to 10 seconds for the first datagram to arrive.
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // The bad requests went out first, so if any had been answered its reply would be read here
    // instead of the good request's 116-byte record.
    ASSERT_EQ(116, n);
    EXPECT_EQ((SLanSearchReply{cam.uid, 1}.Encode()), Bytes(buf, buf + n))
        << "the first datagram answers the good request";
    ::close(fd);
}

}  // namespace
