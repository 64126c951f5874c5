// ktcam's resumption tickets through the real programs: iotc-probe logs in
// once with a ticket file; after ktcam restarts (its ticket.key kept in the
// state folder) and its one place is held by another viewer, that probe still
// gets in at its first attempt while a probe without tickets is turned away.
#include <sys/stat.h>

#include "KtCamFixture.h"
#include "common/Program.h"

using namespace camtest;

namespace {

std::unique_ptr<testutil::CProgram> Probe(const CKtCam& cam, const std::string& log, double seconds,
                                          const std::string& tickets, bool gaps = false) {
    std::vector<std::string> args = {IOTC_PROBE_PATH,   cam.uid,
                                     "admin",           "secret",
                                     "--seconds",       std::to_string(seconds),
                                     "--lan-broadcast", "127.255.255.255",
                                     "--lan-port",      std::to_string(cam.lanPort),
                                     "--local-addr",    "127.0.0.1",
                                     "--pin",           cam.PinHex()};
    if (!tickets.empty()) args.insert(args.end(), {"--tickets", tickets});
    if (gaps) args.push_back("--gaps");
    return std::make_unique<testutil::CProgram>(args, log);
}

TEST(KtCamTicket, AnOwnerGetsIntoAFullCameraAfterARestart) {
    TestDir dir;
    const std::string state = dir.Path() + "/cam", tickets = dir.Path() + "/tickets";
    {
        CKtCam cam(state, {"--max-clients", "1"});
        ASSERT_TRUE(cam.Start());
        auto first = Probe(cam, dir.Path() + "/first.out", 0.3, tickets);
        ASSERT_EQ(0, first->Exited()) << first->Output();
        EXPECT_EQ(0, cam.Stop());
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat((state + "/ticket.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "the ticket key is the camera's secret";
    ASSERT_EQ(0, ::stat(tickets.c_str(), &st)) << "the probe kept the ticket";

    CKtCam cam(state, {"--max-clients", "1"});
    ASSERT_TRUE(cam.Start());
    auto holder = Probe(cam, dir.Path() + "/holder.out", 60, "", true);
    ASSERT_TRUE(holder->WaitOutput("path: ")) << holder->Output();  // logged in and watching
    auto stranger = Probe(cam, dir.Path() + "/stranger.out", 0.3, dir.Path() + "/no-tickets");
    EXPECT_EQ(1, stranger->Exited());
    EXPECT_NE(std::string::npos, stranger->Output().find("login=" + std::to_string(IOTC_ER_DEVICE_BUSY)))
        << stranger->Output();
    auto owner = Probe(cam, dir.Path() + "/owner.out", 0.3, tickets);
    EXPECT_EQ(0, owner->Exited()) << owner->Output();
    holder->End();
    EXPECT_EQ(0, cam.Stop());
}

}  // namespace
