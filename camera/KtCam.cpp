// ktcam: a camera in software. Runs one or more cameras (--count) on the
// device side of our SDK, with a test picture, a media file, a V4L2 device
// or an RTSP camera as the picture (and the file's or camera's sound or a
// tone), a state folder per camera and the LAN search reply, until SIGINT or
// SIGTERM. An RTSP camera's state is printed as "source: ..." lines.
//
// Prints "ktcam: ready UID" per camera once every camera and the search
// reply are up, and "ktcam: stopped" on a clean exit; errors go to stderr
// with exit status 2 for a bad command line and 1 for a failed start.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "camera/CamDevice.h"
#include "camera/CamOptions.h"
#include "camera/LanSearchReply.h"
#include "camera/MediaHub.h"
#include "camera/OnvifService.h"
#include "camera/RtspService.h"

using namespace ktcam;

int main(int argc, char** argv) {
    tagCamOptions options;
    std::string error;
    if (!ParseCamOptions(argc, argv, options, error)) {
        if (!error.empty()) std::fprintf(stderr, "ktcam: %s\n", error.c_str());
        std::fputs(CamUsage().c_str(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
    }
    av_log_set_level(AV_LOG_ERROR);

    // Signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    tagMediaConfig media;
    const int gop = std::max(1, int(options.gopSeconds * options.fps + 0.5));
    media.streams[0] = {options.videoCodec, options.mainWidth, options.mainHeight, options.fps, gop};
    media.streams[1] = {options.videoCodec, options.subWidth, options.subHeight, options.fps, gop};
    media.audioCodec = options.audioCodec;
    media.source = options.source;
    media.sourceSub = options.sourceSub;
    media.sourceUser = options.sourceUser;
    media.sourcePassword = options.sourcePassword;
    CMediaHub hub(media);
    if (!hub.Check(error)) {
        std::fprintf(stderr, "ktcam: %s\n", error.c_str());
        return 1;
    }

    std::vector<std::unique_ptr<CCamDevice>> cameras;
    for (int i = 0; i < options.count; ++i) {
        const std::string uid = DerivedUid(options.uid, i);
        std::string dir = options.stateDir.empty() ? DefaultStateDir(uid)
                          : options.count == 1     ? options.stateDir
                                                   : options.stateDir + "/" + uid;
        tagCamOptions own = options;
        own.speakerOut = SpeakerPath(options.speakerOut, i, uid);
        cameras.push_back(std::make_unique<CCamDevice>(uid, own, dir, hub));
        if (!cameras.back()->Start(error)) {
            std::fprintf(stderr, "ktcam: %s\n", error.c_str());
            return 1;
        }
    }
    std::unique_ptr<CLanSearchReply> search;
    if (options.searchPort) {
        search = std::make_unique<CLanSearchReply>(options.searchPort, [&cameras] {
            std::vector<ioctrl::SLanSearchReply> records;
            for (auto& c : cameras) records.push_back(c->LanRecord());
            return records;
        });
        if (!search->Start(error)) {
            std::fprintf(stderr, "ktcam: %s\n", error.c_str());
            return 1;
        }
    }
    std::unique_ptr<CRtspService> rtsp;
    if (options.rtspPort) {
        const std::string address = options.localAddrs.empty() ? "0.0.0.0" : options.localAddrs.front();
        rtsp = std::make_unique<CRtspService>(hub, media, address, options.rtspPort);
        std::vector<CRtspService::tagCamera> served;
        for (auto& c : cameras) {
            CCamDevice* camera = c.get();
            served.push_back({camera->Uid(),
                              [camera](std::string& u, std::string& p) { camera->Login(u, p); },
                              [camera] { return camera->View(); }});
        }
        if (!rtsp->Start(served, error)) {
            std::fprintf(stderr, "ktcam: %s\n", error.c_str());
            return 1;
        }
        std::printf("ktcam: rtsp rtsp://%s:%u/<UID>/main\n", address.c_str(), unsigned(rtsp->Port()));
    }
    std::unique_ptr<COnvifService> onvif;
    if (options.onvifPort) {
        const std::string address = options.localAddrs.empty() ? "0.0.0.0" : options.localAddrs.front();
        onvif = std::make_unique<COnvifService>(address, options.onvifPort, rtsp ? rtsp->Port() : 0, true);
        std::vector<COnvifService::tagCamera> served;
        for (auto& c : cameras) {
            CCamDevice* camera = c.get();
            COnvifService::tagCamera entry;
            entry.uid = camera->Uid();
            entry.login = [camera](std::string& u, std::string& p) { camera->Login(u, p); };
            entry.identity = [camera](std::string& m, std::string& f, std::string& v) {
                camera->Identity(m, f, v);
            };
            entry.view = [camera] { return camera->View(); };
            entry.move = [camera](double pan, double tilt, double zoom) {
                camera->PtzVelocity(pan, tilt, zoom);
            };
            entry.preset = [camera](bool set, int point) { camera->PtzPreset(set, point); };
            entry.presets = [camera] { return camera->Presets(); };
            entry.width[0] = media.streams[0].width;
            entry.height[0] = media.streams[0].height;
            entry.width[1] = media.streams[1].width;
            entry.height[1] = media.streams[1].height;
            entry.codec = media.streams[0].codec;
            entry.fps = media.streams[0].fps;
            served.push_back(std::move(entry));
        }
        if (!onvif->Start(served, error)) {
            std::fprintf(stderr, "ktcam: %s\n", error.c_str());
            return 1;
        }
        std::printf("ktcam: onvif http://%s:%u/onvif/<UID>/device_service\n", address.c_str(),
                    unsigned(onvif->Port()));
    }
    for (auto& c : cameras)
        std::printf("ktcam: ready %s session port %u\n", c->Uid().c_str(),
                    unsigned(c->Device()->SessionPort()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    if (search) search->Stop();
    if (onvif) onvif->Stop();
    if (rtsp) rtsp->Stop();
    for (auto& c : cameras) c->Stop();
    hub.Stop();
    cameras.clear();
    std::printf("ktcam: stopped\n");
    return 0;
}
