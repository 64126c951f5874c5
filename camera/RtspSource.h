// An RTSP camera bridged into ktcam: FFmpeg's RTSP client (TCP transport)
// reads the camera's H.264 or H.265 video and its AAC or G.711 sound, and
// the packets go to the watching sinks without re-encoding. Video goes out
// as the camera sent it (Annex B; a key frame that came without its
// parameter sets gets the ones of the session description in front); AAC
// goes out with an ADTS header on every frame, G.711 as it came. Frame times
// follow the camera's timestamps, anchored to the wall clock.
//
// One thread per source keeps the connection: while the camera is away it
// tries again after 1 s, doubling to 30 s with jitter (a refused login at
// the slowest pace), and the sinks stay subscribed: they get frames again,
// from the next key frame, once the camera is back. The state is printed on
// stdout, with the address never showing credentials:
//   "source: connected rtsp://host:port/path"
//   "source: lost (reason), retrying in N s"
//   "source: refused: wrong user or password"
//
// Threads: Watch, Leave and Listen come from the camera's threads; sinks are
// called on the source's thread with m_sinkLock held, so once Leave or
// Listen(off) returns the sink gets nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/MediaHub.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace ktcam {

bool IsRtspUrl(const std::string& source);
// The address without "user:password@" (for logs).
std::string RedactedUrl(const std::string& url);
// The address with the credentials put in, percent-encoded; the URL's own
// credentials are replaced. Unchanged when user and password are both empty.
std::string UrlWithCredentials(const std::string& url, const std::string& user, const std::string& password);
// Frame information flags of a sound: sample-rate index in bits 2 and up,
// 16-bit samples (bit 1), stereo (bit 0).
uint8_t AudioFlags(int sampleRate, int channels);

// The wait before the next connection attempt: 1 s doubling to 30 s, each
// drawn from 80 to 100 % of its step (so many bridges do not call at once).
class CRetryDelay {
public:
    static constexpr double kFirstSeconds = 1, kLastSeconds = 30;
    // random: a number in [0, 1) per call.
    explicit CRetryDelay(std::function<double()> random);
    // The next wait after a failure; `refused`: the slowest one.
    double Next(bool refused);
    void Reset() { m_failures = 0; }

private:
    std::function<double()> m_random;
    int m_failures = 0;
};

class CRtspSource {
public:
    // url may hold credentials; user/password (when set) replace them.
    // audio: pass the camera's sound on.
    CRtspSource(std::string url, std::string user, std::string password, bool audio);
    ~CRtspSource();  // Stop()
    CRtspSource(const CRtspSource&) = delete;
    CRtspSource& operator=(const CRtspSource&) = delete;

    void Start();
    void Stop();

    // sink gets this source's video as stream `stream` (from its next key frame) until Leave.
    void Watch(IMediaSink* sink, int stream);
    void Leave(IMediaSink* sink, int stream);
    void Listen(IMediaSink* sink, bool on);

private:
    struct tagSub {
        IMediaSink* sink;
        int stream;
        bool waitKey;
    };
    void Main();
    // One connection: returns when it ends, with the reason; refused for a refused login or a stream
    // that cannot be passed on; streamed when video came.
    void Session(std::string& reason, bool& refused, bool& streamed);
    void Deliver(AVFormatContext* fmt, AVPacket* packet, int video, int audio, uint16_t videoCodec,
                 uint16_t audioCodec, uint8_t audioFlags);
    int64_t CaptureMs(const AVFormatContext* fmt, const AVPacket* packet);
    void Say(const std::string& line);

    const std::string m_url;    // with the credentials, for FFmpeg alone
    const std::string m_shown;  // without them
    const bool m_audio;
    std::thread m_thread;
    std::mutex m_waitLock;  // guards m_stop for the waits between attempts
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    int64_t m_deadlineMs = 0;  // steady ms; a blocking FFmpeg call past it gives up (source thread)
    int64_t m_anchorWallMs = -1, m_anchorSourceUs = 0;  // frame times (source thread)

    std::mutex m_sinkLock;  // guards the two lists; held while a sink is called
    std::vector<tagSub> m_watchers;
    std::vector<IMediaSink*> m_listeners;

    friend int RtspInterrupted(void* opaque);
};

}  // namespace ktcam
