// Helpers for the ktcam tests: runs the real ktcam program on loopback
// (free ports, its own state folder) and talks to it through the client side
// of our SDK initialised for loopback only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <vector>
#include "common/Loopback.h"

#include "common/KeyBook.h"
#include "common/TestDir.h"
#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/iotc_api.h"
#include "iotc/iotc_device.h"
#include "iotc/wire/Net.h"

namespace camtest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using testutil::WaitFor;

using testutil::FreePort;

using testutil::CKeyBook;
using testutil::tagPin;

// One ktcam process. Start() waits for its ready line (and keeps the camera's
// key in the key book); Stop() sends SIGTERM and returns the exit status.
class CKtCam {
public:
    explicit CKtCam(std::string state, std::vector<std::string> extra = {})
        : m_state(std::move(state)), m_extra(std::move(extra)) {
        lanPort = FreePort(SOCK_DGRAM);
        searchPort = FreePort(SOCK_DGRAM);
    }
    ~CKtCam() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    bool Start() {
        std::vector<std::string> args = {KTCAM_PATH,
                                         "--uid",
                                         uid,
                                         "--pass",
                                         "secret",
                                         "--state",
                                         m_state,
                                         "--lan-port",
                                         std::to_string(lanPort),
                                         "--local-addr",
                                         "127.0.0.1",
                                         "--search-port",
                                         std::to_string(searchPort),
                                         "--reboot-seconds",
                                         "1",
                                         "--format-seconds",
                                         "1.5"};
        args.insert(args.end(), m_extra.begin(), m_extra.end());
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
        // The ready line comes once the camera, its recordings and the search reply are up.
        std::string line;
        if (!WaitLine("ktcam: ready", line, 20s)) return false;
        // One camera keeps its key in the state folder, several each in a folder named by its UID.
        if (!CKeyBook::KeepFromState(uid, m_state)) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(m_state, ec))
                if (entry.is_directory())
                    CKeyBook::KeepFromState(entry.path().filename().string(), entry.path().string());
        }
        return true;
    }
    // The fingerprint of the camera's key in hex (iotc-probe --pin), after Start().
    std::string PinHex() const {
        tagPin pin{};
        return CKeyBook::Find(uid, pin) ? CKeyBook::Hex(pin) : std::string();
    }
    // Reads the camera's standard output until a whole line holding `needle`
    // has come: true with that line (output up to it is consumed); false at
    // the time-out or the end of the output.
    bool WaitLine(const std::string& needle, std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const size_t at = m_text.find(needle);
            const size_t eol = at == std::string::npos ? at : m_text.find('\n', at);
            if (eol != std::string::npos) {
                const size_t bol = at == 0 ? std::string::npos : m_text.rfind('\n', at - 1);
                const size_t from = bol == std::string::npos ? 0 : bol + 1;
                line = m_text.substr(from, eol - from);
                m_text.erase(0, eol + 1);
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            const int waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, std::min(waitMs, 100)) > 0) {
                char buf[512];
                const ssize_t n = ::read(m_out, buf, sizeof(buf));
                if (n <= 0) return false;
                m_text.append(buf, size_t(n));
            }
        }
    }
    // SIGTERM; the exit status (-1 when it did not exit normally).
    int Stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t Pid() const { return m_pid; }
    // Sends a signal to the running camera (SIGSTOP / SIGCONT freeze and thaw it).
    bool Signal(int sig) { return m_pid > 0 && ::kill(m_pid, sig) == 0; }

    std::string uid = "KTCAMTEST0001";
    uint16_t lanPort = 0;
    uint16_t searchPort = 0;

private:
    std::string m_state;
    std::vector<std::string> m_extra;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;  // output read and not yet consumed by WaitLine
};

// The client SDK for loopback: lookups to 127.255.255.255 on the camera's LAN port from 127.0.0.1.
class CClientSdk {
public:
    explicit CClientSdk(uint16_t lanPort) {
        const char* local[] = {"127.0.0.1"};
        IOTC_Setup_Servers(nullptr, 0);
        IOTC_Setup_LAN_Lookup("127.255.255.255", lanPort);
        IOTC_Setup_Local_Addresses(local, 1);
        IOTC_Initialize2(0);
        avInitialize(16);
        IOTC_Setup_LANConnection_Timeout(1500);
        RDT_Set_Max_Channel_Number(8);
        RDT_Initialize();
    }
    ~CClientSdk() {
        IOTC_Connect_Stop();
        RDT_DeInitialize();
        avDeInitialize();
        IOTC_DeInitialize();
    }
};

// A logged-in session with a camera.
class CSession {
public:
    // Connects with the pin of the key book, and logs in; sid/av stay negative on failure (av
    // holds the login result).
    CSession(const std::string& uid, const std::string& pass = "secret", const std::string& user = "admin") {
        sid = IOTC_Get_SessionID();
        tagPin pin{};
        if (sid >= 0 && CKeyBook::Find(uid, pin))
            IOTC_Session_Expect_Fingerprint(sid, pin.data(), int(pin.size()));
        if (sid >= 0) sid = IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
        if (sid < 0) return;
        unsigned service = 0;
        int resend = 0;
        av = avClientStart2(sid, user.c_str(), pass.c_str(), 5, &service, 0, &resend);
    }
    ~CSession() {
        if (av >= 0) avClientStop(av);
        if (sid >= 0) IOTC_Session_Close(sid);
    }
    bool Send(uint32_t type, const Bytes& payload) {
        return avSendIOCtrl(av, type, reinterpret_cast<const char*>(payload.data()), int(payload.size())) ==
               0;
    }
    // Waits for the next control message of the given type (others are skipped); false on time-out.
    bool Recv(uint32_t want, Bytes& out, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<char> buf(16384);
        while (std::chrono::steady_clock::now() < end) {
            unsigned type = 0;
            const int n = avRecvIOCtrl(av, &type, buf.data(), int(buf.size()), 200);
            if (n >= 0 && type == want) {
                out.assign(buf.begin(), buf.begin() + n);
                return true;
            }
            if (n == AV_ER_SESSION_CLOSED || n == AV_ER_INVALID_INDEX || n == AV_ER_ALIVE_TIMEOUT)
                return false;
        }
        return false;
    }
    // Request and its reply.
    Bytes Ask(uint32_t type, const Bytes& payload, uint32_t replyType) {
        Bytes out;
        EXPECT_TRUE(Send(type, payload)) << std::hex << type;
        EXPECT_TRUE(Recv(replyType, out)) << "no reply 0x" << std::hex << replyType << " to 0x" << type;
        return out;
    }
    int sid = -1;
    int av = -1;
};

inline Bytes Zeros(size_t n) {
    return Bytes(n, 0);
}

// A running ktcam with the client SDK set up for it; the camera must exit
// cleanly at the end of the test.
class CKtCamTest : public ::testing::Test {
protected:
    void StartCam(const std::string& state, std::vector<std::string> extra) {
        cam = std::make_unique<CKtCam>(state, std::move(extra));
        ASSERT_TRUE(cam->Start());
        sdk = std::make_unique<CClientSdk>(cam->lanPort);
    }
    void TearDown() override {
        sdk.reset();
        if (cam) {
            EXPECT_EQ(0, cam->Stop());
        }
    }
    static Bytes StreamRequest(uint8_t stream) { return ioctrl::SStreamRequest{0, stream, 0}.Encode(); }

    std::unique_ptr<CKtCam> cam;
    std::unique_ptr<CClientSdk> sdk;
};

}  // namespace camtest
