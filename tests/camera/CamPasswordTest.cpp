// ktcam's password change as its owners meet it: the client that changed the
// password stays in, every other client that logged in with the old one is
// out at once.
#include "KtCamFixture.h"

using namespace camtest;
using namespace ioctrl;

namespace {

TEST(KtCamPassword, ChangeEndsTheOtherLoggedInSessions) {
    TestDir dir;
    CKtCam cam(dir.Path());
    ASSERT_TRUE(cam.Start());
    {
        CClientSdk sdk(cam.lanPort);
        CSession owner(cam.uid);
        CSession other(cam.uid);
        ASSERT_GE(owner.av, 0);
        ASSERT_GE(other.av, 0);
        EXPECT_EQ(SResult{0}.Encode(),
                  owner.Ask(IOCTRL_PASSWORD_SET_REQ, SPasswordSet{"admin", "secret", "n3w-pass"}.Encode(),
                            IOCTRL_PASSWORD_SET_RESP));
        EXPECT_TRUE(WaitFor([&] { return IOTC_Session_Check(other.sid, nullptr) < 0; }))
            << "the other session ends";
        EXPECT_EQ(IOTC_ER_NoERROR, IOTC_Session_Check(owner.sid, nullptr));
        EXPECT_FALSE(owner.Ask(IOCTRL_LOGIN_REQ, {}, IOCTRL_LOGIN_RESP).empty()) << "the owner stays in";
        EXPECT_GE(CSession(cam.uid, "n3w-pass").av, 0);
    }
    EXPECT_EQ(0, cam.Stop());
}

}  // namespace
