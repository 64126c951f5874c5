// A process that records a camera's live stream until it is killed: it logs
// in to the camera on loopback, records its sub stream through the record tee, and
// prints "flushed N" each time the frames on disk grow to N. The recording
// tests kill it with SIGKILL and read what it left.
#include <chrono>
#include <cstdio>
#include <thread>

#include "KtClient/link/tutk_net.h"
#include "KtClient/session/RecordTee.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: record_probe LAN-PORT UID FILE\n");
        return 2;
    }
    tagLinkSettings s;
    s.lanBroadcast = "127.255.255.255";
    s.lanPort = uint16_t(std::atoi(argv[1]));
    s.localAddrs = {"127.0.0.1"};
    s.lanFirstUse = true;  // the test's camera on a loopback LAN
    CTutkNet net;
    if (!net.init(s)) return 1;
    net.addDevice(argv[2], "admin", "secret");
    CRecordTee tee;
    std::string error;
    if (!tee.Start(argv[3], error)) {
        std::printf("failed %s\n", error.c_str());
        return 1;
    }
    const CRecorder& rec = *tee.Recorder();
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
