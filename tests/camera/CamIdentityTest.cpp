// ktcam's identity as a client sees it: the key made at the first start is
// the key every session proves, a restart keeps it, and a camera answering
// for the UID with another key is refused by a client that pinned the first.
// A camera met on the LAN alone is reached only by a client that pinned its
// key, or that allows trust on first use.
#include <fstream>
#include <sstream>

#include "KtCamFixture.h"
#include "iotc/iotc_device.h"

using namespace camtest;

namespace {

int ConnectPinned(const std::string& uid, const tagPin& pin) {
    const int sid = IOTC_Get_SessionID();
    if (sid < 0) return sid;
    EXPECT_EQ(0, IOTC_Session_Expect_Fingerprint(sid, pin.data(), int(pin.size())));
    return IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
}

TEST(KtCamIdentity, KeepsItsKeyAcrossRestartsAndANewKeyIsRefusedByAPinningClient) {
    TestDir state;
    CKtCam cam(state.Path());
    ASSERT_TRUE(cam.Start());
    CClientSdk sdk(cam.lanPort);
    tagPin pin{};
    {
        CSession s(cam.uid);
        ASSERT_GE(s.av, 0);
        ASSERT_EQ(IOTC_FINGERPRINT_SIZE, IOTC_Session_Get_Fingerprint(s.sid, pin.data(), int(pin.size())));
    }
    std::ifstream keyFile(state.Path() + "/device.key");
    std::stringstream pem;
    pem << keyFile.rdbuf();
    EXPECT_EQ(iotc::KeyFingerprintHex(pem.str()), CKeyBook::Hex(pin))
        << "sessions prove the key kept in the state folder";
    EXPECT_EQ(0, cam.Stop());

    CKtCam restarted(state.Path());
    restarted.lanPort = cam.lanPort;
    ASSERT_TRUE(restarted.Start());
    const int sid = ConnectPinned(cam.uid, pin);
    EXPECT_GE(sid, 0) << "a restart keeps the identity";
    if (sid >= 0) IOTC_Session_Close(sid);
    EXPECT_EQ(0, restarted.Stop());

    TestDir otherState;
    CKtCam other(otherState.Path());
    other.lanPort = cam.lanPort;
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(IOTC_ER_DEVICE_KEY_MISMATCH, ConnectPinned(cam.uid, pin));
}

TEST(KtCamIdentity, CameraMetOnTheLanAloneIsReachedOnlyWithAPinOrByTrustOnFirstUse) {
    TestDir state;
    CKtCam cam(state.Path());
    ASSERT_TRUE(cam.Start());
    tagPin pin{};
    ASSERT_TRUE(CKeyBook::Find(cam.uid, pin));
    for (const bool firstUse : {false, true}) {
        IOTC_Setup_LAN_First_Use(firstUse);
        CClientSdk sdk(cam.lanPort);
        const int sid = IOTC_Get_SessionID();
        ASSERT_GE(sid, 0);
        const int unpinned = IOTC_Connect_ByUID_Parallel(cam.uid.c_str(), sid);
        if (firstUse) {
            EXPECT_GE(unpinned, 0) << "trust on first use, as the application allowed";
            if (unpinned >= 0) IOTC_Session_Close(unpinned);
        } else {
            EXPECT_EQ(IOTC_ER_DEVICE_NOT_TRUSTED, unpinned)
                << "nothing ties the key that answered to the UID";
        }
        CSession pinned(cam.uid);
        EXPECT_GE(pinned.av, 0) << "a pinned client logs in on the LAN";
    }
    IOTC_Setup_LAN_First_Use(0);
}

}  // namespace
