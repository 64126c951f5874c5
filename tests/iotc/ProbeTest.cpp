// iotc-probe against a streaming device: its one-line report and exit status.
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "IotcFixture.h"

using namespace iotctest;

namespace {

// The probe's exit code and everything it printed, with stderr merged into the same text.
struct tagRun {
    int status;
    std::string output;
};

// Runs the probe through a shell with stderr redirected into stdout, so the output holds both. It
// reads up to 511 characters at a time until EOF, then pclose waits for the process. If popen
// fails, the status stays -1 and the output stays empty.
tagRun RunProbe(const std::string& args) {
    const std::string cmd = std::string(IOTC_PROBE_PATH) + " " + args + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    tagRun run{-1, ""};
    char buf[512];
    while (pipe && std::fgets(buf, sizeof(buf), pipe)) run.output += buf;
    if (pipe) {
        const int status = ::pclose(pipe);
        // A probe killed by a signal reports -1, so the tests' checks for 0, 1 or 2 cannot match a
        // crash.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return run;
}

// A camera sending a key frame every 10 frames at about 100 frames per second.
class StreamingDevice : public ::testing::Test {
protected:
    // The pin is the hex fingerprint of the device's own private key, so a probe given it through
    // Lan() accepts exactly this camera.
    void SetUp() override {
        lanPort = FreeUdpPort();
        const auto config = DeviceConfig("PROBE-UID", lanPort);
        pin = iotc::KeyFingerprintHex(config.privateKey);
        device = std::make_unique<iotc::CIotcDevice>(config, nullptr);
        ASSERT_EQ(0, device->Start());
        pump = std::thread([this] {
            std::vector<char> frame(4000, 'f');
            // Every tenth frame (n = 0, 10, 20, ...) gets the key-frame flag. The 10 ms sleep
            // between 4000-byte frames gives the rate in the class comment.
            for (uint8_t n = 0; !stop; ++n) {
                device->SendVideoFrame(0, {78, uint8_t(n % 10 == 0), 0, 0, 0}, frame.data(), frame.size());
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // The pump thread uses the device, so it is stopped and joined before the fixture's members go
    // away.
    void TearDown() override {
        stop = true;
        pump.join();
    }
    // The LAN lookup, and the pin of the camera's key (trust = "pin"), or trust on first use
    // ("first-use"), or neither.
    std::string Lan(const std::string& trust = "pin") const {
        // For example, Lan("first-use") gives "... --lan-port <port> --lan-first-use". Any trust
        // word other than "pin" or "first-use" adds neither option.
        return "--lan-broadcast 127.255.255.255 --local-addr 127.0.0.1 --lan-port " +
               std::to_string(lanPort) +
               (trust == "pin"         ? " --pin " + pin
                : trust == "first-use" ? " --lan-first-use"
                                       : "");
    }

    uint16_t lanPort = 0;
    std::string pin;
    std::unique_ptr<iotc::CIotcDevice> device;
    std::atomic<bool> stop{false};
    std::thread pump;
};

// The match requires LAN mode, login 0, positive fps and kbps, and a non-negative first_key_ms.
// The lost count only has to be digits.
TEST_F(StreamingDevice, ProbeReportsFramesAndSucceeds) {
    const tagRun run = RunProbe("PROBE-UID admin secret --seconds 1 --stream 0 " + Lan());
    EXPECT_EQ(0, run.status) << run.output;
    std::smatch m;
    const std::regex line(
        R"(mode=(LAN|P2P|RELAY) login=(-?\d+) fps=(\d+\.\d+) kbps=(\d+) lost=(\d+) first_key_ms=(-?\d+)\n)");
    ASSERT_TRUE(std::regex_search(run.output, m, line)) << run.output;
    EXPECT_EQ("LAN", m[1]);
    EXPECT_EQ("0", m[2]);
    EXPECT_GT(std::stod(m[3]), 0.0);
    EXPECT_GT(std::stoi(m[4]), 0);
    EXPECT_GE(std::stoi(m[6]), 0);
}

// With a wrong password, the run exits with status 1 and its report shows the login code -20009.
TEST_F(StreamingDevice, ProbeWithAWrongPasswordFails) {
    const tagRun run = RunProbe("PROBE-UID admin nope --seconds 1 " + Lan());
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.output.find("login=-20009")) << run.output;
}

TEST_F(StreamingDevice, ProbeReachesACameraFoundOnTheLanOnlyWithItsPinOrFirstUse) {
    const struct {
        const char* trust;
        int status;
        const char* line;
    } cases[] = {{"pin", 0, "mode=LAN login=0 "},
                 {"first-use", 0, "mode=LAN login=0 "},
                 {"none", 1, "mode=NONE login=-61 "}};
    // Each trust mode gets its own half-second run. Only the run without a pin or first-use fails,
    // reporting mode=NONE.
    for (const auto& c : cases) {
        const tagRun run = RunProbe("PROBE-UID admin secret --seconds 0.5 " + Lan(c.trust));
        EXPECT_EQ(c.status, run.status) << c.trust << ": " << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.line)) << c.trust << ": " << run.output;
    }
    // A pin that is only four hex digits is refused with status 2, apart from the status 1 of a
    // run that fails to reach the camera.
    EXPECT_EQ(2, RunProbe("PROBE-UID admin secret --pin 12ab " + Lan("none")).status)
        << "a pin must be whole";
}

}  // namespace
