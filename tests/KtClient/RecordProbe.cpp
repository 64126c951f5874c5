// A process that records a camera's live stream until it is killed: it logs
// in to the camera on loopback, records its sub stream with CRecorder, and
// prints "flushed N" each time the frames on disk grow to N. The recording
// tests kill it with SIGKILL and read what it left.
#include <chrono>
#include <cstdio>
#include <thread>

#include "KtClient/link/tutk_net.h"
#include "KtClient/rec/Recorder.h"

namespace {
class CTee : public CBOnAVData {
public:
    explicit CTee(CRecorder& rec) : m_rec(rec) {}
    void OnAVFormat(uint32_t video, uint32_t audio, uint32_t rate, uint32_t channels,
                    uint32_t bits) override {
        StreamHeader h = StreamHeader::Blank();
        h.videoCodec = video, h.audioCodec = audio, h.sampleRate = rate, h.channels = channels,
        h.bitsPerSample = bits;
        m_rec.SetHeader(h);
    }
    void OnAVData(const uint8_t* block, int length, uint32_t) override { m_rec.Push(block, length); }

private:
    CRecorder& m_rec;
};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: record_probe LAN-PORT UID FILE\n");
        return 2;
    }
    tagLinkSettings s;
    s.lanBroadcast = "127.255.255.255";
    s.lanPort = uint16_t(std::atoi(argv[1]));
    s.localAddrs = {"127.0.0.1"};
    CTutkNet net;
    if (!net.init(s)) return 1;
    net.addDevice(argv[2], "admin", "secret");
    StreamHeader header = StreamHeader::Blank();
    header.audioCodec = kAudioG711A, header.channels = 1, header.sampleRate = 8000, header.bitsPerSample = 16;
    CRecorder rec(argv[3], header);
    rec.Start();
    CTee tee(rec);
    bool opened = false;
    int64_t told = -1;
    for (;;) {
        auto node = net.findDevice(argv[2]);
        if (!opened && node && node->online()) opened = net.openAVStream(argv[2], 1, &tee, nullptr);
        const int64_t flushed = rec.FlushedFrames();
        if (flushed != told) {
            told = flushed;
            std::printf("flushed %lld\n", static_cast<long long>(flushed));
            std::fflush(stdout);
        }
        if (rec.GetState() == CRecorder::kFailed) {
            std::printf("failed %s\n", rec.Error().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
