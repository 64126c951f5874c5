// ktcam's own RTSP service, read by programs others wrote: ffprobe (FFmpeg's
// RTSP client) over TCP and UDP finds each stream at its size with its sound
// and reads its frames at the camera's rate; GStreamer's rtspsrc plays 10 s
// without an error over both transports; a wrong password is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KtCamFixture.h"

namespace {

using camtest::CKtCam;

// Runs a command line; its standard output and error, and its exit status.
std::string Shell(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    const int rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class KtCamRtsp : public ::testing::Test {
protected:
    void SetUp() override {
        m_port = testutil::FreeTcpPort();
        m_cam = std::make_unique<CKtCam>(
            m_dir.Path() + "/cam", std::vector<std::string>{"--rtsp-port", std::to_string(m_port), "--main",
                                                            "640x360", "--sub", "320x180", "--gop", "1"});
        m_cam->uid = "KTRTSP0001";
        ASSERT_TRUE(m_cam->Start());
    }
    std::string Url(const std::string& login, const std::string& stream) const {
        return "rtsp://" + login + "127.0.0.1:" + std::to_string(m_port) + "/KTRTSP0001/" + stream;
    }

    TestDir m_dir;
    uint16_t m_port = 0;
    std::unique_ptr<CKtCam> m_cam;
};

TEST_F(KtCamRtsp, FfprobeReadsEachStreamOverTcpAndUdpAndAWrongPasswordIsRefused) {
    struct Case {
        const char* transport;
        const char* stream;
        const char* video;  // codec,width,height as ffprobe prints it
    };
    for (const Case& c : {Case{"tcp", "main", "h264,640,360"}, Case{"udp", "main", "h264,640,360"},
                          Case{"tcp", "sub", "h264,320,180"}, Case{"udp", "sub", "h264,320,180"}}) {
        SCOPED_TRACE(std::string(c.transport) + " " + c.stream);
        int status = 0;
        // Three seconds of the stream: its streams, and how many packets each gave.
        const std::string out =
            Shell(std::string("timeout 30 ffprobe -v error -rtsp_transport ") + c.transport +
                      " -count_packets -read_intervals %+3 -show_entries "
                      "stream=codec_name,width,height,nb_read_packets "
                      "-of csv=p=0 '" +
                      Url("admin:secret@", c.stream) + "'",
                  status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.video), std::string::npos) << out;
        EXPECT_NE(out.find("pcm_alaw"), std::string::npos) << "the camera's sound: " << out;
        int videoPackets = 0;
        std::sscanf(out.c_str() + std::min(out.find(c.video) + std::strlen(c.video), out.size()), ",%d",
                    &videoPackets);
        EXPECT_GE(videoPackets, 50) << "about 25 frames a second for 3 s: " << out;
    }
    int status = 0;
    const std::string refused =
        Shell("timeout 30 ffprobe -v error '" + Url("admin:wrong@", "main") + "'", status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find("401"), std::string::npos) << refused;
    const std::string anonymous = Shell("timeout 30 ffprobe -v error '" + Url("", "main") + "'", status);
    EXPECT_NE(status, 0);
    EXPECT_NE(anonymous.find("401"), std::string::npos) << anonymous;
}

TEST_F(KtCamRtsp, GStreamerPlaysTenSecondsOverTcpAndUdp) {
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        int status = 0;
        // Stopped by SIGINT after 10 s (status 124 from timeout): any error before is printed and ends it
        // early.
        const std::string out =
            Shell(std::string("timeout -s INT 10 gst-launch-1.0 -v rtspsrc location='") + Url("", "main") +
                      "' user-id=admin user-pw=secret protocols=" + transport +
                      " name=s s. ! queue ! fakesink silent=false s. ! queue ! fakesink silent=false",
                  status);
        EXPECT_EQ(status, 124) << out.substr(0, 2000);
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out.substr(0, 2000);
        size_t buffers = 0;
        for (size_t at = out.find("chain   ******"); at != std::string::npos;
             at = out.find("chain   ******", at + 1))
            ++buffers;
        EXPECT_GE(buffers, 200u) << "frames and sound for 10 s";
    }
}

}  // namespace
