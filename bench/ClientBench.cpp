// The whole client under load: 16 panes of live sub streams from 16 cameras of
// one ktcam, in one client process on the X server in $DISPLAY. Prints the
// client's CPU (user + system, in cores) and its memory growth, against the
// goal of 1.5 cores in total. Loopback only.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppEnv.h"
#include "ChannelP2p.h"
#include "DisWindow.h"
#include "OvKtMainForm.h"
#include "dbfile.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

void Run(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("client_bench: needs an X server (DISPLAY)\n");
        return 0;
    }
    constexpr int kCameras = 16;
    const std::string dir = std::filesystem::temp_directory_path() / ("quelix-clientbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/config/Quelix");
    const int lanPort = 40000 + ::getpid() % 20000;
    std::ofstream(dir + "/config/Quelix/sys.xml")
        << "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" << lanPort
        << "</lan_port><local_addr>127.0.0.1</local_addr></root>";
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);

    const pid_t cam = ::fork();
    if (cam == 0) {
        const std::string port = std::to_string(lanPort);
        const std::string state = dir + "/cams";
        ::execl(KTCAM_PATH, KTCAM_PATH, "--uid", "CLIENTBENCH0001", "--pass", "bench", "--count", "16", "--state",
                state.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1", "--search-port", "0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }

    QApplication app(argc, argv);
    int status = 1;
    {
        TOvKtMainForm window(nullptr, "");
        window.ConfirmExit = [] { return true; };
        if (window.FormCreate()) {
            const int group = dbfile::SaveGroup("Bench", 0);
            for (int i = 1; i <= kCameras; ++i) {
                tbDevice d;
                char uid[32];
                std::snprintf(uid, sizeof(uid), "CLIENTBENCH%04d", i);
                KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
                KtClient::CopyField(d.user, sizeof(d.user), "admin");
                KtClient::CopyField(d.pass, sizeof(d.pass), "bench");
                d.groupId = group;
                dbfile::SaveDevices(&d, 1);
            }
            window.resize(1600, 900);
            window.show();
            window.LoadDeviceTree();
            Run(1.0);
            window.Panes().SetPaneCount(16, 0);
            window.Tree()->setCurrentItem(window.Tree()->topLevelItem(0));
            window.OpenInPane(window.Panes().GetPane(0));
            const long rss0 = RssKb();
            // Cameras come online, streams start on their next key frame, decoders set up.
            const auto ready = Clock::now() + std::chrono::seconds(30);
            int playing = 0;
            while (Clock::now() < ready && playing < kCameras) {
                Run(0.5);
                playing = 0;
                for (auto& [uid, channel] : window.Channels()) {
                    if (channel && channel->GetDecodeVideo()) ++playing;
                }
            }
            Run(3.0);
            const double cpu0 = CpuSeconds();
            const auto t0 = Clock::now();
            Run(8.0);
            const double cpu = CpuSeconds() - cpu0;
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const long rss = RssKb();
            std::printf("client_bench: %d of %d panes playing; client cpu %.2f cores (goal < 1.5), "
                        "memory growth %.1f MB in total, %.1f MB per pane\n",
                        playing, kCameras, cpu / wall, (rss - rss0) / 1024.0, (rss - rss0) / 1024.0 / kCameras);
            status = playing == kCameras ? 0 : 1;
            window.close();
        }
    }
    ::kill(cam, SIGTERM);
    ::waitpid(cam, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
