// ktcam under load, in one run: CPU of the ktcam process (user + system, in
// percent of one core, from /proc) while clients watch sub streams:
//   1 camera, 1 viewer                         -- the reference
//   16 cameras, 16 viewers, all at rest        -- one shared encoder
//   16 cameras, 16 viewers, 16 distinct views  -- an encoder each (worst case)
// and the frames per second each viewer received. Goal: 16 sub-stream
// cameras within one core (100%). Loopback only.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/iotc_api.h"
#include "iotc/wire/Net.h"

namespace {

using Clock = std::chrono::steady_clock;
// The length of the measured window, which follows a 2 s warm-up in each run.
constexpr double kSeconds = 8.0;

uint16_t FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Bound to loopback only; the kernel picks the port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    const uint16_t port = iotc::net::LocalPort(fd);
    ::close(fd);
    return port;
}

// The process's user plus system CPU time in seconds, read from /proc. It returns 0 when the file
// is unreadable or too short.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields are split after the last ')' because the command name in parentheses may itself
    // contain spaces. Starting at close + 2 skips the ") " that follows it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields after the command: state is index 0; utime 11, stime 12 (in clock ticks).
    return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / double(sysconf(_SC_CLK_TCK))
                              : 0;
}

struct tagRun {
    double cpuPercent;
    double fps;  // per viewer
};

// Each run gets a fresh LAN port and a fresh state directory and starts its own ktcam child. CPU
// is the child's time used during the window divided by wall time; fps is frames counted during
// the window divided by wall time and by cameras.
tagRun Measure(int cameras, bool distinctViews) {
    const uint16_t lanPort = FreeUdpPort();
    char state[] = "/tmp/ktcam-bench-XXXXXX";
    if (!::mkdtemp(state)) return {0, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string port = std::to_string(lanPort), count = std::to_string(cameras);
        ::execl(KTCAM_PATH, KTCAM_PATH, "--uid", "BENCHCAM0001", "--pass", "secret", "--state", state,
                "--count", count.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1",
                "--search-port", "0", "--audio", "none", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const char* local[] = {"127.0.0.1"};
    IOTC_Setup_Servers(nullptr, 0);
    IOTC_Setup_LAN_Lookup("127.255.255.255", lanPort);
    IOTC_Setup_LAN_First_Use(1);  // the bench's own camera on a loopback LAN
    IOTC_Setup_Local_Addresses(local, 1);
    IOTC_Initialize2(0);
    avInitialize(64);
    IOTC_Setup_LANConnection_Timeout(1000);
    std::vector<int> sids, avs;
    for (int i = 0; i < cameras; ++i) {
        // UIDs are padded to four digits: i = 0 gives BENCHCAM0001 and i = 15 gives BENCHCAM0016.
        const std::string uid =
            "BENCHCAM" + std::string(4 - std::to_string(i + 1).size(), '0') + std::to_string(i + 1);
        int av = -1, sid = -1;
        // Retries up to 100 times, 100 ms apart, because ktcam may not answer yet just after the
        // fork. Each failed session is closed before the next attempt.
        for (int attempt = 0; attempt < 100 && av < 0; ++attempt) {
            sid = IOTC_Get_SessionID();
            sid = IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
            unsigned service = 0;
            int resend = 0;
            if (sid >= 0) av = avClientStart2(sid, "admin", "secret", 5, &service, 0, &resend);
            if (av < 0) {
                if (sid >= 0) IOTC_Session_Close(sid);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        sids.push_back(sid);
        avs.push_back(av);
        const auto start = ioctrl::SStreamRequest{0, 1, 0}.Encode();
        avSendIOCtrl(av, ioctrl::IOCTRL_LIVE_START, reinterpret_cast<const char*>(start.data()),
                     int(start.size()));
        // Camera i pans right for 20·i ms, from 20 ms for camera 1 to 300 ms for camera 15. Camera
        // 0 is not panned.
        if (distinctViews && i > 0) {
            // Pan each camera for its own time: every camera ends at a view of its own.
            const auto right = ioctrl::SPtzCommand{ioctrl::kPtzRight, 1, 0, 0}.Encode();
            const auto stop = ioctrl::SPtzCommand{ioctrl::kPtzStop, 0, 0, 0}.Encode();
            avSendIOCtrl(av, ioctrl::IOCTRL_PTZ_COMMAND, reinterpret_cast<const char*>(right.data()), 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
            avSendIOCtrl(av, ioctrl::IOCTRL_PTZ_COMMAND, reinterpret_cast<const char*>(stop.data()), 8);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::atomic<bool> counting{false};
    // Drains every viewer while frames are ready and counts them only while counting is set. It
    // sleeps 2 ms only after a pass that found nothing.
    std::thread reader([&] {
        std::vector<char> buf(1 << 20);
        char info[16];
        while (!stop) {
            bool any = false;
            for (int av : avs) {
                int actual = 0, expected = 0, infoSize = 0;
                unsigned index = 0;
                while (avRecvFrameData2(av, buf.data(), int(buf.size()), &actual, &expected, info, 16,
                                        &infoSize, &index) >= 0) {
                    any = true;
                    if (counting) ++frames;
                }
            }
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // encoders warm, views settled
    // The first CPU sample is taken just before counting starts, so the CPU delta and the frame
    // count cover the same window.
    const double cpu0 = CpuSeconds(pid);
    counting = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    counting = false;
    const double cpu = CpuSeconds(pid) - cpu0;
    stop = true;
    reader.join();
    for (size_t i = 0; i < avs.size(); ++i) {
        if (avs[i] >= 0) avClientStop(avs[i]);
        if (sids[i] >= 0) IOTC_Session_Close(sids[i]);
    }
    avDeInitialize();
    IOTC_DeInitialize();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
    return {cpu / wall * 100.0, double(frames) / wall / cameras};
}

}  // namespace

int main() {
    // Three runs, one after another, each with its own ktcam process and client setup.
    const tagRun one = Measure(1, false);
    const tagRun shared = Measure(16, false);
    const tagRun distinct = Measure(16, true);
    std::printf("ktcam sub streams (640x360 H.264, 25 fps), CPU of the ktcam process in %% of one core:\n");
    std::printf("  1 camera                      : %6.1f%%  (%.1f fps per viewer)  reference\n",
                one.cpuPercent, one.fps);
    std::printf(
        "  16 cameras, shared view       : %6.1f%%  (%.1f fps per viewer)  %.2f%% per camera, %.2fx the "
        "reference\n",
        shared.cpuPercent, shared.fps, shared.cpuPercent / 16,
        shared.cpuPercent / std::max(0.1, one.cpuPercent));
    std::printf(
        "  16 cameras, 16 distinct views : %6.1f%%  (%.1f fps per viewer)  %.2f%% per camera, %.2fx the "
        "reference\n",
        distinct.cpuPercent, distinct.fps, distinct.cpuPercent / 16,
        distinct.cpuPercent / std::max(0.1, one.cpuPercent));
    // Met only when both 16-camera runs stay at or below 100 % of one core.
    std::printf("goal: 16 cameras within one core (100%%): %s\n",
                shared.cpuPercent <= 100 && distinct.cpuPercent <= 100 ? "met" : "NOT met");
    return 0;
}
