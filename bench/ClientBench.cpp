// The whole client under load: 16 panes of live sub streams (640x360, 25 fps)
// from 16 cameras of one ktcam, in one client process. Prints the client's
// CPU (user + system, in cores) and its memory growth against the goal of
// 1.5 cores in total, and the frame delay (capture to screen) against the goal
// "p95 under 100 ms". Loopback only.
//
// The bench runs its own Xvfb (3840x2160, GLX) found on PATH and ends it by its
// pid; without Xvfb it uses the X server in $DISPLAY, whose screen must then
// be large enough for the delay phase.
//
// Two phases, in this order:
//  1. CPU and memory: the main window at 1600x900 with 16 panes, the way a
//     user sees it; the bench only runs the event loop (it waits for events,
//     it does not spin), so the CPU figure is the client's own.
//  2. Delay: ktcam burns the capture time ("YYYY-MM-DD HH:MM:SS.mmm", UTC ms
//     of the system clock) into each picture in 5x7 glyphs of 2-pixel cells.
//     At 1600x900 a pane shows the picture at 0.6 of its size, a cell is
//     1.25 screen pixels and the glyphs blur into each other, so the bench
//     first enlarges the window until every pane's video window shows the
//     picture at least at its own size (cells of 2 or more pixels), lets the
//     panes settle, and then reads every pane's video window with XGetImage
//     (what is on the screen, whichever way the engine drew it) 20 times a
//     second. Each digit is read by sampling the centre of every glyph cell
//     and matching the 35 cells against ktcam's glyph table; the reading is
//     checked against the text ktcam would draw for the time read. The delay
//     of a sample is the system clock just before the read minus the time
//     read: it includes the time a picture stays on screen until the next
//     (up to 40 ms), as a viewer sees it. Larger panes cost more to draw, so
//     this delay is if anything above the one at 1600x900; the phase runs
//     after the CPU phase and does not enter its figures.
//     A sample that cannot be read (a glyph matching no character well, a
//     text that is no valid time, a time in the future) is counted and
//     reported; the bench fails when fewer than 90 % of samples are readable.
// Before either phase the reader is checked on pictures drawn by ktcam's own
// test pattern code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/dbfile.h"
#include "KtClient/ui/ChannelP2p.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/WindowMgr.h"
#include "camera/TestPattern.h"
#include "common/XScreen.h"

// Xlib last: its macros (None, Bool, Status ...) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using ktcam::CTestPattern;

constexpr int kScreenWidth = 3840, kScreenHeight = 2160;
constexpr double kMinReadable = 0.9;

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

int64_t EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs the event loop for `seconds`, sleeping while there is nothing to do.
void Run(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::milliseconds(int64_t(seconds * 1000)), &loop, &QEventLoop::quit);
    loop.exec();
}

// ---------------------------------------------------------------------------
// Reading the burned-in capture time.

constexpr char kTimeShape[] = "dddd-dd-dd dd:dd:dd.ddd";  // d: a digit
constexpr int kTimeChars = sizeof(kTimeShape) - 1;

enum ReadResult { kRead, kBadGlyph, kBadTime };

// A picture of picW x picH shown stretched over a window of winW x winH;
// `bright(x, y)` tells whether the window pixel is light. Reads the capture time.
ReadResult ReadTime(int picW, int picH, int winW, int winH, const std::function<bool(int, int)>& bright,
                    int64_t* captureMs) {
    const auto layout = CTestPattern::TimeTextLayout(picH);
    std::string text;
    for (int i = 0; i < kTimeChars; ++i) {
        uint64_t cells = 0;
        for (int r = 0; r < 7; ++r) {
            for (int c = 0; c < 5; ++c) {
                const double px = layout.margin + i * layout.advance + (c + 0.5) * layout.scale;
                const double py = layout.margin + (r + 0.5) * layout.scale;
                const int x = std::min(winW - 1, int(px * winW / picW));
                const int y = std::min(winH - 1, int(py * winH / picH));
                if (bright(x, y)) cells |= uint64_t(1) << (r * 5 + (4 - c));
            }
        }
        const std::string candidates = kTimeShape[i] == 'd' ? "0123456789" : std::string(1, kTimeShape[i]);
        int best = 99, second = 99;
        char bestChar = 0;
        for (char ch : candidates) {
            const uint8_t* rows = CTestPattern::GlyphRows(ch);
            uint64_t glyph = 0;
            for (int r = 0; r < 7; ++r) glyph |= uint64_t(rows[r] & 0x1F) << (r * 5);
            const int distance = __builtin_popcountll(glyph ^ cells);
            if (distance < best) {
                second = best;
                best = distance;
                bestChar = ch;
            } else if (distance < second) {
                second = distance;
            }
        }
        // A cell or two may blur; a reading must still be clearly one character.
        if (best > 2 || (second != 99 && second < best + 3)) return kBadGlyph;
        text += bestChar;
    }
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return kBadTime;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const int64_t ms = int64_t(::timegm(&tm)) * 1000 + std::atoi(text.c_str() + 20);
    if (CTestPattern::TimeText(ms) != text) return kBadTime;  // no such date, e.g. month 13
    *captureMs = ms;
    return kRead;
}

// The reader on ktcam's own pictures, shown at a few sizes with nearest-pixel scaling.
bool ReaderWorks() {
    const int w = 640, h = 360;
    std::vector<uint8_t> y(size_t(w * h)), u(size_t(w * h / 4)), v(size_t(w * h / 4));
    const ktcam::tagYuvPlanes planes{y.data(), u.data(), v.data(), w, w / 2, w / 2, w, h};
    const int64_t times[] = {1700000000123, 1735689599999, 1709164800000};  // ..., new year's eve, 29 Feb
    const int sizes[][2] = {{640, 360}, {661, 371}, {1024, 576}};
    for (int64_t t : times) {
        CTestPattern::Render(planes, ktcam::tagPtzView{}, 1, t);
        for (const auto& s : sizes) {
            int64_t read = 0;
            auto bright = [&](int x, int yy) { return y[size_t(yy * h / s[1] * w + x * w / s[0])] > 128; };
            if (ReadTime(w, h, s[0], s[1], bright, &read) != kRead || read != t) return false;
        }
    }
    return true;
}

// Errors on the bench's own connection (a window gone under a read) fail that
// read only; others go to the handler installed before.
Display* g_display = nullptr;
XErrorHandler g_previousHandler = nullptr;
int g_errors = 0;
int OnXError(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        ++g_errors;
        return 0;
    }
    return g_previousHandler ? g_previousHandler(display, event) : 0;
}

struct Pane {
    Window window;
    int picW, picH;
};

struct DelayStats {
    std::vector<double> delays;  // ms
    int samples = 0, badGlyph = 0, badTime = 0, future = 0, gone = 0;
};

// One read of one pane's video window.
void Sample(Display* display, const Pane& pane, DelayStats* stats) {
    ++stats->samples;
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(display, pane.window, &attr) || attr.map_state != IsViewable) {
        ++stats->gone;
        return;
    }
    const auto layout = CTestPattern::TimeTextLayout(pane.picH);
    const int right = layout.margin + kTimeChars * layout.advance;
    const int bottom = layout.margin + 7 * layout.scale;
    const int gw = std::min(attr.width, right * attr.width / pane.picW + 2);
    const int gh = std::min(attr.height, bottom * attr.height / pane.picH + 2);
    const int64_t now = EpochMs();
    const int errors = g_errors;
    XImage* image = XGetImage(display, pane.window, 0, 0, unsigned(gw), unsigned(gh), AllPlanes, ZPixmap);
    if (!image || g_errors != errors) {
        if (image) XDestroyImage(image);
        ++stats->gone;
        return;
    }
    auto channel = [](unsigned long pixel, unsigned long mask) {
        if (!mask) return 0;
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return int((pixel & mask) >> shift) * 255 / int(max);
    };
    auto bright = [&](int x, int y) {
        if (x >= gw || y >= gh) return false;
        const unsigned long p = XGetPixel(image, x, y);
        const int luma = (77 * channel(p, image->red_mask) + 150 * channel(p, image->green_mask) +
                          29 * channel(p, image->blue_mask)) >>
                         8;
        return luma > 128;
    };
    int64_t captureMs = 0;
    const ReadResult result = ReadTime(pane.picW, pane.picH, attr.width, attr.height, bright, &captureMs);
    XDestroyImage(image);
    if (result == kBadGlyph) {
        ++stats->badGlyph;
    } else if (result == kBadTime) {
        ++stats->badTime;
    } else if (captureMs > now) {
        ++stats->future;  // the clock is the same on both sides: a misreading
    } else {
        stats->delays.push_back(double(now - captureMs));
    }
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::max(1.0, std::ceil(p / 100.0 * double(values.size()))));
    return values[std::min(values.size(), rank) - 1];
}

// Enlarges the window until every pane's video window shows its picture at
// least at its own size; false when the screen is too small for that.
bool EnlargeForReading(TOvKtMainForm& window, const std::vector<Pane>& panes, Display* display) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int needW = 0, needH = 0;
        for (const Pane& p : panes) {
            XWindowAttributes attr{};
            XGetWindowAttributes(display, p.window, &attr);
            needW = std::max(needW, p.picW - attr.width);
            needH = std::max(needH, p.picH - attr.height);
        }
        if (needW <= 0 && needH <= 0) return true;
        // Four panes a row and a column; a few pixels more for rounding in the layout.
        const int w = window.width() + 4 * std::max(0, needW) + 8;
        const int h = window.height() + 4 * std::max(0, needH) + 8;
        if (w > WidthOfScreen(DefaultScreenOfDisplay(display)) ||
            h > HeightOfScreen(DefaultScreenOfDisplay(display)))
            return false;
        window.resize(w, h);
        Run(1.0);
        XSync(display, False);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ReaderWorks()) {
        std::printf("client_bench: the time reader fails on ktcam's own test pictures\n");
        return 1;
    }
    constexpr int kCameras = 16;
    const std::string dir =
        std::filesystem::temp_directory_path() / ("quelix-clientbench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/config/Quelix");

    xscreen::tagServerOptions screen;
    screen.width = kScreenWidth;
    screen.height = kScreenHeight;
    screen.log = dir + "/xvfb.log";
    std::unique_ptr<xscreen::CPrivateServer> xvfb;
    if (::system("command -v Xvfb >/dev/null 2>&1") == 0)
        xvfb = std::make_unique<xscreen::CPrivateServer>(screen);
    if (xvfb && !xvfb->Ok()) xvfb.reset();
    if (!xvfb && !std::getenv("DISPLAY")) {
        std::printf("client_bench: needs Xvfb on PATH or an X server (DISPLAY)\n");
        return 0;
    }

    const int lanPort = 40000 + ::getpid() % 20000;
    std::ofstream(dir + "/config/Quelix/sys.xml")
        << "<root><lan_broadcast>127.255.255.255</lan_broadcast><lan_port>" << lanPort
        << "</lan_port><lan_first_use>1</lan_first_use><local_addr>127.0.0.1</local_addr></root>";
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    if (!std::getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);

    const pid_t cam = ::fork();
    if (cam == 0) {
        const std::string port = std::to_string(lanPort);
        const std::string state = dir + "/cams";
        ::execl(KTCAM_PATH, KTCAM_PATH, "--uid", "CLIENTBENCH0001", "--pass", "bench", "--count", "16",
                "--state", state.c_str(), "--lan-port", port.c_str(), "--local-addr", "127.0.0.1",
                "--search-port", "0", static_cast<char*>(nullptr));
        ::_exit(127);
    }

    int status = 1;
    {
        QApplication app(argc, argv);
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

            // Phase 1: CPU and memory at 1600x900.
            Run(3.0);
            const double cpu0 = CpuSeconds();
            const auto t0 = Clock::now();
            Run(8.0);
            const double cpu = CpuSeconds() - cpu0;
            const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            const long rss = RssKb();
            std::printf(
                "client_bench: %d of %d panes playing; client cpu %.2f cores (goal < 1.5), "
                "memory growth %.1f MB in total, %.1f MB per pane\n",
                playing, kCameras, cpu / wall, (rss - rss0) / 1024.0, (rss - rss0) / 1024.0 / kCameras);

            // Phase 2: delay, read from the pictures on the screen.
            Display* display = XOpenDisplay(nullptr);
            g_display = display;
            g_previousHandler = XSetErrorHandler(&OnXError);
            std::vector<Pane> panes;
            for (auto& [uid, channel] : window.Channels()) {
                CDecodeVideo* video = channel ? channel->GetDecodeVideo() : nullptr;
                int w = 0, h = 0;
                if (!video || !channel->Window() || video->GetPictureSize(&w, &h) != 0 || w <= 0 || h <= 0)
                    continue;
                panes.push_back(Pane{Window(channel->Window()->VideoHandle()), w, h});
            }
            // Delay and CPU of one pacing mode, read from the pictures on the screen.
            struct Delay {
                bool ok = false;
                double p50 = 0, p95 = 0, cores = 0;
            };
            auto measure = [&](const char* mode) {
                Delay result;
                Run(3.0);  // renderers rebuilt for the new size, queues settled
                DelayStats stats;
                const double cpuStart = CpuSeconds();
                const auto start = Clock::now();
                const auto end = start + std::chrono::seconds(8);
                auto next = Clock::now();
                while (Clock::now() < end) {
                    for (const Pane& p : panes) Sample(display, p, &stats);
                    next += std::chrono::milliseconds(50);
                    const auto left = std::chrono::duration<double>(next - Clock::now()).count();
                    if (left > 0) Run(left);
                }
                result.cores =
                    (CpuSeconds() - cpuStart) / std::chrono::duration<double>(Clock::now() - start).count();
                const int unreadable = stats.badGlyph + stats.badTime + stats.future + stats.gone;
                result.p50 = Percentile(stats.delays, 50);
                result.p95 = Percentile(stats.delays, 95);
                std::printf(
                    "client_bench: %s: delay capture to screen over %zu samples of %zu panes "
                    "(window %dx%d): p50 %.0f ms, p95 %.0f ms, max %.0f ms; client cpu %.2f cores "
                    "(sampling included); %d of %d samples unreadable (%d glyph, %d time, %d future, "
                    "%d window gone)\n",
                    mode, stats.delays.size(), panes.size(), window.width(), window.height(), result.p50,
                    result.p95, Percentile(stats.delays, 100), result.cores, unreadable, stats.samples,
                    stats.badGlyph, stats.badTime, stats.future, stats.gone);
                result.ok = panes.size() == size_t(kCameras) && stats.samples > 0 &&
                            double(stats.delays.size()) >= kMinReadable * stats.samples;
                if (!result.ok) std::printf("client_bench: %s: too few readable samples\n", mode);
                return result;
            };
            bool delayOk = false;
            if (!display) {
                std::printf("client_bench: delay not measured: cannot open the display\n");
            } else if (!EnlargeForReading(window, panes, display)) {
                std::printf(
                    "client_bench: delay not measured: the screen is too small to show 16 panes at the "
                    "pictures' own size\n");
            } else {
                const Delay smooth = measure("smooth");
                window.mniLowDelay->trigger();
                const Delay low = measure("low delay");
                window.mniSmooth->trigger();
                std::printf("client_bench: low delay uses %.0f %% of the CPU of smooth (goal <= 110 %%)\n",
                            smooth.cores > 0 ? 100.0 * low.cores / smooth.cores : 0.0);
                std::printf(
                    "client_bench: low-delay p50 %.0f ms p95 %.0f ms; smooth p50 %.0f ms p95 %.0f ms\n",
                    low.p50, low.p95, smooth.p50, smooth.p95);
                delayOk = smooth.ok && low.ok;
            }
            if (display) XCloseDisplay(display);
            // Phase 3: the main streams of all 16 cameras at 1600x900, CPU and memory.
            window.CloseAllPanes();
            window.showNormal();
            window.resize(1600, 900);
            Run(2.0);
            const long rssMain0 = RssKb();
            window.Panes().SetPaneCount(16, 0);
            window.Tree()->setCurrentItem(window.Tree()->topLevelItem(0));
            window.mniOpenM->trigger();
            const auto mainReady = Clock::now() + std::chrono::seconds(30);
            int mainPlaying = 0;
            while (Clock::now() < mainReady && mainPlaying < kCameras) {
                Run(0.5);
                mainPlaying = 0;
                for (auto& [uid, channel] : window.Channels()) {
                    int w = 0, h = 0;
                    CDecodeVideo* video = channel ? channel->GetDecodeVideo() : nullptr;
                    if (video && video->GetPictureSize(&w, &h) == 0 && w >= 1280) ++mainPlaying;
                }
            }
            Run(3.0);
            const double mainCpu0 = CpuSeconds();
            const auto mainT0 = Clock::now();
            Run(8.0);
            const double mainCores =
                (CpuSeconds() - mainCpu0) / std::chrono::duration<double>(Clock::now() - mainT0).count();
            const long rssMain = RssKb();
            std::printf(
                "client_bench: main streams: %d of %d panes playing 1280x720 or more; client cpu %.2f cores "
                "(goal <= 1.5), memory growth %.1f MB per pane (goal <= 20)\n",
                mainPlaying, kCameras, mainCores, (rssMain - rssMain0) / 1024.0 / kCameras);
            status = playing == kCameras && delayOk ? 0 : 1;
            window.close();
        }
    }
    ::kill(cam, SIGTERM);
    ::waitpid(cam, nullptr, 0);
    xvfb.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
