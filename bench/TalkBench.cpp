// talk_bench: how soon talk-back starts and how long a voice takes from the
// client's microphone to the camera's speaker, through the client's whole talk
// path (echo canceller, clean-up, encoder, session) and ktcam's speaker, which
// writes what it plays to a file the bench watches.
//
//   talk_bench                          a ktcam on loopback, found on the LAN
//   talk_bench lab UID SERVER LOCAL PASS
//                                       a camera already running with --speaker-out
//                                       $TALK_BENCH_SPEAKER, reached through SERVER
//                                       from LOCAL (the lab's homes; the lab decides the path)
//
// The microphone says a 20 ms tone every 300 ms (silence between). Talk start
// is from the talk request (the button) to the first sound in the camera's
// speaker; mouth to speaker is from the moment a tone's first sample is spoken
// to the moment the speaker has it, over 40 tones.
//
// Prints: talk_bench: mode=<mode> start_ms=<n> mouth_to_speaker_p95_ms=<n>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/session/Talker.h"
#include "common/Loopback.h"
#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/iotc_api.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kTones = 40;
constexpr int kToneEveryMs = 300;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Tones at known moments, in real time; remembers when it started.
class CToneMicrophone : public IMicrophone {
public:
    CToneMicrophone(int rate, Clock::time_point* start) : m_rate(rate), m_start(start) {}
    bool Read(int16_t* out, size_t n) override {
        if (m_read == 0) *m_start = Clock::now();
        const size_t every = size_t(m_rate) * kToneEveryMs / 1000, len = size_t(m_rate) / 50;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = m_read + i;
            out[i] =
                at % every < len ? int16_t(20000 * std::sin(2 * M_PI * 1000.0 * double(at) / m_rate)) : 0;
        }
        m_read += n;
        std::this_thread::sleep_until(*m_start +
                                      std::chrono::microseconds(m_read * 1000000 / uint64_t(m_rate)));
        return true;
    }

private:
    const int m_rate;
    Clock::time_point* m_start;
    uint64_t m_read = 0;
};

// Watches the speaker's WAV file: the moment each tone's onset appeared.
// from: the file's size before the talk (the speaker appends every talk).
std::vector<Clock::time_point> WatchSpeaker(const std::string& path, size_t from, size_t tones,
                                            Clock::time_point deadline, int rate) {
    std::vector<Clock::time_point> seen;
    size_t done = std::max<size_t>(44, from & ~size_t(1));  // bytes looked at
    bool loud = false;
    size_t quiet = 0;
    std::vector<char> buf(1 << 16);
    while (seen.size() < tones && Clock::now() < deadline) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(std::streamoff(done));
        in.read(buf.data(), std::streamsize(buf.size()));
        const size_t got = size_t(in.gcount()) & ~size_t(1);
        const auto now = Clock::now();
        for (size_t i = 0; i < got; i += 2) {
            int16_t s;
            std::memcpy(&s, buf.data() + i, 2);
            if (std::abs(int(s)) > 3000) {
                if (!loud) seen.push_back(now);
                loud = true;
                quiet = 0;
            } else if (++quiet > size_t(rate) / 20) {
                loud = false;  // 50 ms of quiet: the next loud sample is a new tone
            }
        }
        done += got;
        if (got == 0) std::this_thread::sleep_for(1ms);
    }
    return seen;
}

int Fail(const char* what) {
    std::fprintf(stderr, "talk_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lab = argc == 6 && std::string(argv[1]) == "lab";
    if (argc != 1 && !lab) {
        std::fprintf(stderr, "usage: talk_bench | talk_bench lab UID SERVER LOCAL PASS\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string uid = "QLXTALKBENCH01", pass = "bench-pass", speaker;
    char dir[] = "/tmp/talk-bench-XXXXXX";
    pid_t cam = -1;
    if (lab) {
        uid = argv[2];
        pass = argv[5];
        const char* server = argv[3];
        const char* local = argv[4];
        IOTC_Setup_Servers(&server, 1);
        IOTC_Setup_Local_Addresses(&local, 1);
        const char* file = getenv("TALK_BENCH_SPEAKER");
        if (!file) return Fail("TALK_BENCH_SPEAKER names the camera's speaker file");
        speaker = file;
    } else {
        if (!mkdtemp(dir)) return Fail("no temporary folder");
        speaker = std::string(dir) + "/speaker.wav";
        const uint16_t lanPort = testutil::FreePort(SOCK_DGRAM);
        int out[2];
        if (pipe(out) != 0) return Fail("no pipe");
        cam = fork();
        if (cam == 0) {
            dup2(out[1], 1);
            const std::string state = std::string(dir) + "/cam", port = std::to_string(lanPort);
            execl(KTCAM_PATH, KTCAM_PATH, "--uid", uid.c_str(), "--pass", pass.c_str(), "--state",
                  state.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1", "--search-port",
                  "0", "--speaker-out", speaker.c_str(), "--main", "320x180", "--sub", "160x90", nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char c;
        while (text.find("ktcam: ready") == std::string::npos && read(out[0], &c, 1) == 1) text += c;
        const char* local = "127.0.0.1";
        IOTC_Setup_Servers(nullptr, 0);
        IOTC_Setup_LAN_Lookup("127.255.255.255", lanPort);
        IOTC_Setup_LAN_First_Use(1);  // the bench's own camera on a loopback LAN
        IOTC_Setup_Local_Addresses(&local, 1);
    }
    auto finish = [&](int rc) {
        if (cam > 0) {
            kill(cam, SIGTERM);
            waitpid(cam, nullptr, 0);
            std::string rm = std::string("rm -rf ") + dir;
            if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "talk_bench: %s left behind\n", dir);
        }
        return rc;
    };
    IOTC_Initialize2(0);
    avInitialize(4);
    int sid = IOTC_Get_SessionID();
    sid = IOTC_Connect_ByUID_Parallel(uid.c_str(), sid);
    if (sid < 0) return finish(Fail("the camera was not reached"));
    unsigned service = 0;
    int resend = 0;
    const int av = avClientStart2(sid, "admin", pass.c_str(), 10, &service, 0, &resend);
    if (av < 0) return finish(Fail("login refused"));
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    IOTC_Session_Check_Ex(sid, &info);
    const char* mode = info.Mode == 0 ? "P2P" : info.Mode == 1 ? "RELAY" : "LAN";

    struct stat st {};
    const size_t before = stat(speaker.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    // The button: ask, wait for the grant, start the talker.
    const auto pressed = Clock::now();
    const auto request = ioctrl::STalkRequest{0}.Encode();
    avSendIOCtrl(av, ioctrl::IOCTRL_TALK_START_REQ, reinterpret_cast<const char*>(request.data()),
                 int(request.size()));
    ioctrl::STalkReply reply;
    bool granted = false;
    std::vector<char> buf(256);
    while (Clock::now() - pressed < 5s && !granted) {
        unsigned type = 0;
        const int n = avRecvIOCtrl(av, &type, buf.data(), int(buf.size()), 100);
        if (n >= 0 && type == ioctrl::IOCTRL_TALK_START_RESP) {
            reply = ioctrl::STalkReply::Decode(buf.data(), size_t(n));
            granted = reply.result == ioctrl::STalkReply::kGranted;
            if (!granted) break;
        }
    }
    if (!granted) return finish(Fail("talk refused"));
    tagTalkFormat format{reply.codec, reply.flags, reply.frameMs};
    CTalker talker(format, [av](const uint8_t* p, size_t n, const uint8_t* frameInfo) {
        return avSendAudioData(av, reinterpret_cast<const char*>(p), int(n),
                               reinterpret_cast<const char*>(frameInfo), 16);
    });
    Clock::time_point spoken{};
    std::string error;
    if (!talker.Start(std::make_unique<CToneMicrophone>(format.Rate(), &spoken), error))
        return finish(Fail(error.c_str()));
    const auto heard =
        WatchSpeaker(speaker, before, kTones,
                     Clock::now() + std::chrono::milliseconds(kTones * kToneEveryMs + 5000), format.Rate());
    talker.Stop();
    avSendIOCtrl(av, ioctrl::IOCTRL_TALK_STOP_REQ, reinterpret_cast<const char*>(request.data()),
                 int(request.size()));
    if (heard.size() < size_t(kTones) / 2) return finish(Fail("the speaker heard too few tones"));
    std::vector<double> delays;
    for (size_t k = 0; k < heard.size(); ++k)
        delays.push_back(Ms(heard[k] - (spoken + std::chrono::milliseconds(int(k) * kToneEveryMs))));
    std::sort(delays.begin(), delays.end());
    const double p95 =
        delays[std::min(delays.size() - 1, size_t(std::ceil(0.95 * double(delays.size()))) - 1)];
    std::printf("talk_bench: mode=%s start_ms=%.0f mouth_to_speaker_p95_ms=%.0f\n", mode,
                Ms(heard[0] - pressed), p95);
    std::fprintf(stderr,
                 "talk_bench: %zu of %d tones heard, median %.1f ms, frames sent %llu, dropped %llu\n",
                 heard.size(), kTones, delays[delays.size() / 2], (unsigned long long)talker.FramesSent(),
                 (unsigned long long)talker.FramesDropped());
    avClientStop(av);
    IOTC_Session_Close(sid);
    avDeInitialize();
    IOTC_DeInitialize();
    return finish(0);
}
