// Benchmarks of the decode and play engine, each a ratio or a figure measured
// in the same run (needs DISPLAY for the window parts; ffmpeg for the clips):
//   decode   engine decode throughput of a 1080p and a 360p H.264 clip against
//            "ffmpeg -threads 1 -i clip -f null -" (goal: ratio >= 0.95)
//   windows  16 decode objects playing 640x360 at 25 fps live into 16 windows:
//            CPU and memory per object (goal: under 30 MB each)
//   latency  InputData of a key frame to the picture presented in the window
//            (goal: under 50 ms; the first picture has no pacing wait)
// Usage: engine_bench [decode|windows|latency]...  (all three by default)
#include <X11/Xlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "MyRbPlaySDK.h"
#include "VideoDecoder.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures the decode and play engine in three benchmarks chosen on the command line. Each one
// makes an H.264 clip with ffmpeg in g_dir and splits it into packets with libavformat. The decode
// benchmark times CVideoDecoder against an ffmpeg run. The other two wrap each packet in a
// FrameHeader block and feed it through InputData to CDecodeVideo objects from
// CRbDecodeVideoFactory, which draw into bare X windows through TestVideoOut. CPU comes from
// getrusage and memory from VmRSS, both for the whole process, so every engine thread is counted;
// g_dir must be set before MakeClip runs.
double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// One demuxed packet; key selects I_FR or P_FR when the packet is fed live.
struct Unit {
    std::vector<uint8_t> data;
    bool key;
};

std::string g_dir;

// -bf 0 leaves no B-frames, so packets arrive in display order, one picture each; -g 50 puts a key
// frame every 2 s at 25 fps. On failure the path is empty, so Load cannot open it and returns no
// units, which callers treat as "no clip".
std::string MakeClip(int w, int h, int frames, const char* name) {
    const std::string path = g_dir + "/" + name;
    char command[1024];
    std::snprintf(command, sizeof(command),
                  "ffmpeg -y -nostdin -loglevel error -f lavfi -i testsrc2=size=%dx%d:rate=25 -frames:v %d "
                  "-c:v libx264 -preset veryfast -bf 0 -g 50 -pix_fmt yuv420p -f h264 '%s'",
                  w, h, frames, path.c_str());
    return std::system(command) == 0 ? path : std::string();
}

// Packet bytes are copied before av_packet_unref releases them; a clip that cannot be opened
// yields an empty vector.
std::vector<Unit> Load(const std::string& path) {
    std::vector<Unit> units;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return units;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        units.push_back(Unit{std::vector<uint8_t>(packet->data, packet->data + packet->size),
                             (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return units;
}

// Header and payload sit back to back in one buffer, the layout InputData receives; seconds and
// millis carry the frame's time.
std::vector<uint8_t> Block(uint32_t type, const Unit& unit, uint32_t seconds, uint32_t millis) {
    FrameHeader header{};
    header.sdkCode = FourCC::RBCD;
    header.frameType = type;
    header.payloadLen = uint32_t(unit.data.size());
    header.seconds = seconds;
    header.millis = millis;
    std::vector<uint8_t> block(sizeof(header) + unit.data.size());
    std::memcpy(block.data(), &header, sizeof(header));
    std::memcpy(block.data() + sizeof(header), unit.data.data(), unit.data.size());
    return block;
}

void BenchDecode() {
    const struct {
        int w, h, frames;
        const char* name;
    } clips[] = {{1920, 1080, 150, "b1080.h264"}, {640, 360, 600, "b360.h264"}};
    for (const auto& c : clips) {
        const std::string path = MakeClip(c.w, c.h, c.frames, c.name);
        const auto units = Load(path);
        if (units.empty()) {
            std::printf("decode %dp: no clip\n", c.h);
            continue;
        }
        // Both sides keep the fastest of three rounds. The ratio is bestRef / best, so above 1
        // means the engine is faster: for 150 frames, 0.50 s against 0.55 s gives 300 fps, 273 fps
        // and a ratio of 1.10. The ffmpeg time includes process start and file reading; the engine
        // time includes decoder setup and Open.
        double best = 1e9, bestRef = 1e9;
        for (int round = 0; round < 3; ++round) {
            auto start = Clock::now();
            CVideoDecoder decoder(0, 352, 288);
            decoder.Open(AV_CODEC_ID_H264);
            int pictures = 0;
            for (const auto& u : units) pictures += decoder.Decode(u.data.data(), int(u.data.size()), 0);
            best = std::min(best, Seconds(start));
            start = Clock::now();
            const std::string command =
                "ffmpeg -nostdin -loglevel error -threads 1 -i '" + path + "' -f null -";
            if (std::system(command.c_str()) != 0) std::printf("ffmpeg failed\n");
            bestRef = std::min(bestRef, Seconds(start));
            // A count one short of the packets is accepted without a message.
            if (round == 0 && pictures < int(units.size()) - 1) std::printf("  only %d pictures\n", pictures);
        }
        std::printf("decode %dx%d, %zu frames: engine %.0f fps, ffmpeg %.0f fps, ratio %.2f (goal >= 0.95)\n",
                    c.w, c.h, units.size(), units.size() / best, units.size() / bestRef, bestRef / best);
    }
}

// Stores the window handle and DisplayInfo the engine hands it, giving the engine an output
// without the client's UI.
struct TestVideoOut : CVideoOut {
    HWND hwnd = 0;
    DisplayInfo info{};
    void SetHwnd(HWND h) override { hwnd = h; }
    HWND GetHwnd() override { return hwnd; }
    void SetDisplayInfo(const DisplayInfo* p) override { info = *p; }
    const DisplayInfo* GetDisplayInfo() override { return &info; }
};

long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Black background, no border; callers XSync afterwards so the window exists on the server before
// the engine is given its handle.
Window MakeWindow(Display* display, int x, int y, int w, int h) {
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, unsigned(w), unsigned(h),
                                        0, 0, BlackPixel(display, screen));
    XMapWindow(display, window);
    return window;
}

void BenchWindows() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("windows: no DISPLAY\n");
        return;
    }
    const auto units = Load(MakeClip(640, 360, 125, "w360.h264"));
    if (units.empty()) return;
    constexpr int kObjects = 16;
    constexpr double kSeconds = 5.0;
    std::vector<Window> windows;
    // A 4x4 grid of 240x180 windows, so each 640x360 picture is drawn scaled down.
    for (int i = 0; i < kObjects; ++i)
        windows.push_back(MakeWindow(display, (i % 4) * 240, (i / 4) * 180, 240, 180));
    XSync(display, False);
    CRbDecodeVideoFactory factory;
    // Sized once and never resized, so the &outs[i] pointers given to the objects stay valid until
    // the objects are destroyed.
    std::vector<TestVideoOut> outs(kObjects);
    std::vector<CDecodeVideo*> objects;
    // Taken after the windows and factory exist but before any object, so the growth covers the
    // objects and their decoding.
    const long rssBefore = RssKb();
    for (int i = 0; i < kObjects; ++i) {
        outs[i].hwnd = HWND(windows[i]);
        CDecodeVideo* object = factory.CreateDecodeVideo(-1);
        object->SetVideoOut(&outs[i]);
        StreamHeader header = StreamHeader::Blank();
        header.videoCodec = kVideoH264;
        header.width = 640;
        header.height = 360;
        header.frameRate = 25;
        const uint32_t mode = FourCC::REAL;
        object->Open(&mode, &header, sizeof(header));
        objects.push_back(object);
    }
    // Live feed: every 40 ms each object gets its next frame, as a camera sends them.
    const double cpuStart = CpuSeconds();
    const auto start = Clock::now();
    long peakRss = 0;
    // Sleeping until an absolute time keeps each frame on a 40 ms schedule without accumulated
    // drift. The index wraps over the 125-packet clip. Frame 30, for example, gets seconds 1001
    // and millis 200.
    for (int frame = 0; Seconds(start) < kSeconds; ++frame) {
        const Unit& unit = units[size_t(frame) % units.size()];
        const uint32_t type = unit.key ? FourCC::I_FR : FourCC::P_FR;
        const auto block = Block(type, unit, 1000 + uint32_t(frame / 25), uint32_t(frame % 25) * 40);
        for (CDecodeVideo* object : objects) object->InputData(block.data(), int(block.size()), &type, 0);
        // Sampled once per frame, so the peak can miss a spike shorter than 40 ms.
        peakRss = std::max(peakRss, RssKb());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (frame + 1)));
    }
    const double cpu = CpuSeconds() - cpuStart;
    const double wall = Seconds(start);
    int shown = 0;
    // ShownCount is read before destruction; the figure printed per object is shown / wall / 16.
    for (CDecodeVideo* object : objects) shown += static_cast<CRbDecodeVideo*>(object)->ShownCount();
    for (CDecodeVideo*& object : objects) factory.DestroyDecodeVideo(&object);
    std::printf(
        "windows: %d objects 640x360 25 fps live for %.1f s: %.1f pictures/s each; CPU %.1f %% of a core "
        "per object; memory %.1f MB per object (peak RSS growth / %d; goal < 30 MB)\n",
        kObjects, wall, shown / wall / kObjects, 100.0 * cpu / wall / kObjects,
        (peakRss - rssBefore) / 1024.0 / kObjects, kObjects);
    for (Window w : windows) XDestroyWindow(display, w);
    XCloseDisplay(display);
}

void BenchLatency() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::printf("latency: no DISPLAY\n");
        return;
    }
    const auto units = Load(MakeClip(640, 360, 1, "l360.h264"));
    if (units.empty()) return;
    Window window = MakeWindow(display, 0, 0, 640, 360);
    XSync(display, False);
    CRbDecodeVideoFactory factory;
    TestVideoOut out;
    out.hwnd = HWND(window);
    std::vector<double> times;
    // A fresh object each round, so every time includes building the surfaces for its first
    // picture; the window and out are reused.
    for (int round = 0; round < 20; ++round) {
        CDecodeVideo* object = factory.CreateDecodeVideo(-1);
        object->SetVideoOut(&out);
        StreamHeader header = StreamHeader::Blank();
        header.videoCodec = kVideoH264;
        header.frameRate = 25;
        const uint32_t mode = FourCC::REAL;
        object->Open(&mode, &header, sizeof(header));
        const uint32_t type = FourCC::I_FR;
        const auto block = Block(type, units[0], 1000, 0);
        const auto start = Clock::now();
        object->InputData(block.data(), int(block.size()), &type, 0);
        auto* rb = static_cast<CRbDecodeVideo*>(object);
        // Polls every 200 µs and gives up after 5 s; a run that times out is still recorded, at
        // about 5000 ms.
        while (rb->ShownCount() < 1 && Seconds(start) < 5)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        times.push_back(Seconds(start) * 1000);
        factory.DestroyDecodeVideo(&object);
    }
    // With 20 sorted times, index 10 is the upper of the two middle values.
    std::sort(times.begin(), times.end());
    std::printf(
        "latency: key frame InputData to picture presented (surfaces built at the first picture): "
        "median %.1f ms, max %.1f ms over %zu runs (goal < 50 ms)\n",
        times[times.size() / 2], times.back(), times.size());
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the XXXXXX in this buffer in place.
    char dir[] = "/tmp/engine-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) parts.push_back(argv[i]);
    if (parts.empty()) parts = {"decode", "windows", "latency"};
    // Names run in the order given and may repeat; unknown names are ignored.
    for (const auto& part : parts) {
        if (part == "decode") BenchDecode();
        if (part == "windows") BenchWindows();
        if (part == "latency") BenchLatency();
    }
    // Deletes the clips made in the temporary directory.
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}
