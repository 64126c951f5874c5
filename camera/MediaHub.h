// Live media of every camera of a process. A video feed is one encoder for
// one stream configuration (main or sub) and one crop window (PTZ view),
// paced by a clock on its own thread; every camera watching the same stream
// through the same view shares it, so N cameras at rest cost one encode.
// A camera whose view moves alone keeps its feed and the feed's crop follows;
// a camera that leaves a shared view gets a feed of its own. A subscriber
// joining a feed receives from its next key frame on (the feed is asked for
// one at once). The sound is one feed per process, sent to every camera with
// a live viewer.
//
// The pictures come from the test pattern, a media file or a V4L2 device.
// A file is read by every feed on its own (looped, paced by its
// timestamps); its main stream is sent as the file holds it when that is
// H.264 or H.265, so every view shares that one feed and PTZ does not act
// on it (a copied stream cannot be cropped). A device is read once per
// process and its latest picture encoded by each feed at the frame rate.
// The file's sound, when it has some, replaces the tone.
//
// An RTSP camera (rtsp://...) is read once per process by a CRtspSource and
// its packets passed on as they come, not re-encoded: every view of the main
// stream shares them, and so does the sub stream unless it has an address of
// its own; the camera's sound replaces the tone. PTZ and key frame requests
// do not act on it.
//
// Frames carry live capture times: seconds since 1970 and a millisecond
// counter (seconds modulo 4,000,000 times 1000 plus the milliseconds, so the
// counter modulo 1000 is the millisecond and it fits 32 bits).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/CamState.h"
#include "camera/TestPattern.h"
#include "iotc/iotc_device.h"

namespace ktcam {

class IMediaSink {
public:
    virtual ~IMediaSink() = default;
    virtual void OnVideoFrame(int stream, const iotc::tagDeviceFrame& info, const uint8_t* data,
                              size_t size) = 0;
    virtual void OnAudioFrame(const iotc::tagDeviceFrame& info, const uint8_t* data, size_t size) = 0;
    // The picture a feed has just encoded (not for a stream copied from a
    // file), valid during the call; captureMs in milliseconds since 1970.
    virtual void OnPicture(int /*stream*/, const tagYuvPlanes& /*picture*/, int64_t /*captureMs*/) {}
};

class CRtspSource;

struct tagStreamConfig {
    std::string codec = "h264";
    int width = 640, height = 360;
    int fps = 25;
    int gopFrames = 50;
};

struct tagMediaConfig {
    tagStreamConfig streams[2];       // 0 main, 1 sub
    std::string audioCodec = "alaw";  // "none" for silence
    std::string source = "testsrc";   // testsrc, a media file, a /dev/videoN path or an rtsp:// address
    std::string sourceSub;            // rtsp:// address of the sub stream; empty: the main stream's packets
    std::string sourceUser, sourcePassword;  // the RTSP camera's login, when not in the addresses
};

class CMediaHub {
public:
    explicit CMediaHub(tagMediaConfig config);
    ~CMediaHub();  // Stop()
    CMediaHub(const CMediaHub&) = delete;
    CMediaHub& operator=(const CMediaHub&) = delete;

    // Checks that the source and the encoders open (and starts reading a
    // device); false with the reason. Call before the first Watch.
    bool Check(std::string& error);
    // Ends every feed; sinks get no call after it returns.
    void Stop();

    // sink receives stream `stream` (0 or 1) as seen through view until
    // Leave. A sink watches each stream at most once; Watch again moves it.
    void Watch(IMediaSink* sink, int stream, const tagPtzView& view);
    void Leave(IMediaSink* sink, int stream);
    // Moves every stream the sink watches to the new view.
    void MoveView(IMediaSink* sink, const tagPtzView& view);
    void RequestKeyFrame(IMediaSink* sink);
    void ListenAudio(IMediaSink* sink, bool on);

    // Feeds running now (for tests and the benchmark).
    size_t VideoFeeds() const;

    // The frame information times of a capture instant.
    static void CaptureTimes(int64_t epochMs, uint32_t& seconds, uint32_t& msCounter);

    class CVideoFeed;
    class CAudioFeed;
    class CDeviceCapture;

private:
    struct tagKey {
        int stream;
        int x, y, zoom;  // view in 1/10000
        bool operator<(const tagKey& o) const {
            return std::tie(stream, x, y, zoom) < std::tie(o.stream, o.x, o.y, o.zoom);
        }
    };
    tagKey KeyOf(int stream, const tagPtzView& view) const;
    void Attach(IMediaSink* sink, int stream, const tagPtzView& view);  // m_lock held
    void Detach(IMediaSink* sink, int stream);                          // m_lock held
    void Reap();                                                        // m_lock held

    tagMediaConfig m_config;
    mutable std::mutex m_lock;  // guards the feed map, the sink table and the graveyard
    bool m_stopped = false;
    std::map<tagKey, std::shared_ptr<CVideoFeed>> m_feeds;
    std::map<std::pair<IMediaSink*, int>, std::shared_ptr<CVideoFeed>> m_watching;
    std::vector<std::shared_ptr<CVideoFeed>> m_graveyard;  // feeds left empty, to be joined
    std::shared_ptr<CAudioFeed> m_audio;
    std::shared_ptr<CDeviceCapture> m_device;  // set by Check for a device source
    bool m_copyMain = false;                   // set by Check: the main stream is the file's own
    // An RTSP source: the main stream's connection and the sub stream's when it has its own address.
    std::unique_ptr<CRtspSource> m_rtsp[2];
};

}  // namespace ktcam
