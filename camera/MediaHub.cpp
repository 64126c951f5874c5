// Shared, clock-paced encoders of the cameras of a process; see MediaHub.h.
#include "camera/MediaHub.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "camera/AudioSource.h"
#include "camera/FileAudio.h"
#include "camera/FrameScaler.h"
#include "camera/MediaInput.h"
#include "camera/RtspSource.h"
#include "camera/TestPattern.h"
#include "camera/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ktcam {

using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock milliseconds for the frames' capture times; pacing uses the steady clock instead.
int64_t EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// msCounter wraps the seconds every 4,000,000 so that seconds times 1000 plus milliseconds stays
// below 4e9 and fits 32 bits. Example: 9,000,001,234 ms gives seconds 9,000,001 and msCounter
// 1,000,001 * 1000 + 234 = 1,000,001,234.
void CMediaHub::CaptureTimes(int64_t epochMs, uint32_t& seconds, uint32_t& msCounter) {
    seconds = uint32_t(epochMs / 1000);
    msCounter = uint32_t((uint64_t(epochMs / 1000) % 4000000u) * 1000u + uint64_t(epochMs % 1000));
}

// The one reader of a V4L2 device: decodes on its own thread, as fast as the
// device gives pictures, and keeps the latest for the feeds to encode.
class CMediaHub::CDeviceCapture {
public:
    explicit CDeviceCapture(std::string path) : m_path(std::move(path)) {}
    ~CDeviceCapture() { Stop(); }
    // The thread starts only once the device has opened, and m_latest is allocated before it so
    // the decode callback has a frame to fill.
    bool Start(std::string& error) {
        if (!m_input.Open(m_path, error, &m_stop)) return false;
        m_latest = av_frame_alloc();
        m_thread = std::thread([this] { Main(); });
        return true;
    }
    // Frees m_latest under the lock after the join, so a later Latest sees null and returns false;
    // a second call finds nothing to free.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> guard(m_lock);
        av_frame_free(&m_latest);
    }
    // A new reference to the latest picture in `out`; false before the first.
    bool Latest(AVFrame* out) {
        std::lock_guard<std::mutex> guard(m_lock);
        av_frame_unref(out);
        return m_latest && m_latest->width > 0 && av_frame_ref(out, m_latest) == 0;
    }

private:
    void Main() {
        AVPacket* packet = av_packet_alloc();
        int64_t gapNs = 0;
        // The loop ends on stop or when the device gives no more packets; the gap it reports is
        // not used, because the device sets its own pace.
        while (!m_stop && packet && m_input.NextPacket(packet, gapNs, false)) {
            m_input.Decode(packet, [&](const AVFrame* picture) {
                std::lock_guard<std::mutex> guard(m_lock);
                // Only the newest picture is kept as a reference, and pictures nobody fetched in
                // between are dropped.
                av_frame_unref(m_latest);
                av_frame_ref(m_latest, picture);
            });
            av_packet_unref(packet);
        }
        // Reported only when the device ended on its own, not when Stop asked for it.
        if (!m_stop) std::fprintf(stderr, "ktcam: %s stopped giving pictures\n", m_path.c_str());
        av_packet_free(&packet);
    }

    const std::string m_path;
    CMediaInput m_input;  // used by the thread alone once started
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards m_latest
    AVFrame* m_latest = nullptr;
    std::thread m_thread;
};

// One encoder and its pacing thread. The subscriber list and the view are
// guarded by m_lock, which is also held while a frame is handed to the
// subscribers: once Remove returns, the sink gets nothing more from here.
class CMediaHub::CVideoFeed {
public:
    // source: empty for the test pattern, or a file path; copy: send the
    // file's packets as they are; device: the capture to take pictures from.
    CVideoFeed(int stream, tagStreamConfig config, tagPtzView view, std::string source, bool copy,
               std::shared_ptr<CDeviceCapture> device)
        : m_stream(stream),
          m_config(std::move(config)),
          m_source(std::move(source)),
          m_copy(copy),
          m_device(std::move(device)),
          m_view(view) {}
    ~CVideoFeed() { Stop(); }

    void Start() {
        m_thread = std::thread([this] { Main(); });
    }
    // m_stop is set under m_lock so the frame loop's wait predicate sees it; the notify cuts a
    // pacing wait short.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // Like Stop without the join, so the hub can end a feed while holding its own lock; Reap joins
    // it once Ended is true.
    void Ask() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
    }
    bool Ended() const { return m_ended; }
    // A new sink gets nothing until a key frame, and the encoder is asked for one. A copied file
    // ignores the request and the sink waits for the file's next key frame.
    void Add(IMediaSink* sink) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sinks.push_back({sink, true});
        m_keyWanted = true;
    }
    // Frames are handed out under m_lock, so once this returns the sink is never called again by
    // this feed.
    void Remove(IMediaSink* sink) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sinks.erase(
            std::remove_if(m_sinks.begin(), m_sinks.end(), [&](const tagSub& s) { return s.sink == sink; }),
            m_sinks.end());
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sinks.size();
    }
    // Used from the next round, when the loop takes its copy of the view.
    void SetView(const tagPtzView& v) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_view = v;
    }
    // Atomic, so no lock; the next Encode uses it up.
    void WantKey() { m_keyWanted = true; }

private:
    struct tagSub {
        IMediaSink* sink;
        bool waitKey;  // nothing until the feed's next key frame
    };

    // The test pattern and a device are paced by the clock at the frame
    // rate; a file by the time between its packets.
    void Main() {
        std::string error;
        CMediaInput file;
        // No source needs no file; otherwise a file that does not open stops the feed before its
        // first frame.
        bool ok = m_source.empty() || file.Open(m_source, error);
        CVideoEncoder encoder;
        // The file's codec is used when packets are copied; an encoder replaces it with its own.
        uint16_t codec = file.CopyCodec();
        if (ok && !m_copy) {
            ok = encoder.Open(m_config.codec, m_config.width, m_config.height, m_config.fps,
                              m_config.gopFrames, error);
            codec = encoder.IsH265() ? IOTC_CODEC_VIDEO_H265 : IOTC_CODEC_VIDEO_H264;
        }
        // A failed start skips the loop; the thread still frees its frames and sets m_ended, so
        // Reap can collect it.
        if (!ok) std::fprintf(stderr, "ktcam: %s\n", error.c_str());
        CFrameScaler scaler;
        AVPacket* packet = av_packet_alloc();
        AVFrame* picture = av_frame_alloc();
        ok = ok && packet && picture;
        // One frame time at the configured rate, e.g. 25 fps gives 40,000,000 ns.
        const int64_t intervalNs = 1000000000LL / m_config.fps;
        const auto interval = std::chrono::nanoseconds(intervalNs);
        auto next = Clock::now();
        uint64_t number = 0;
        std::vector<tagEncodedFrame> out;
        bool pictured = false;  // the encoder's picture is this round's
        // Fills the encoder's picture, either scaled from a source picture or drawn as the test
        // pattern, then encodes it. Exchanging m_keyWanted takes a key frame request exactly once.
        auto encode = [&](const tagPtzView& view, const AVFrame* source, int64_t captureMs) {
            // A picture that cannot be scaled is skipped, not encoded stale.
            if (source ? scaler.Scale(source, view, encoder.Picture())
                       : (CTestPattern::Render(encoder.Picture(), view, number, captureMs), true)) {
                encoder.Encode(m_keyWanted.exchange(false), out);
                pictured = true;
            }
        };
        // m_lock is held except while reading the file and while building a frame, so Add, Remove
        // and SetView are not held up by that work.
        std::unique_lock<std::mutex> lock(m_lock);
        while (ok && !m_stop) {
            // The first frame goes out at once; a file's NextPacket is given the gap, and the
            // deadline then moves by that gap.
            int64_t gapNs = number == 0 ? 0 : intervalNs;
            if (!m_source.empty()) {
                lock.unlock();
                ok = file.NextPacket(packet, gapNs, m_copy);
                lock.lock();
                if (!ok) break;
            }
            // After a stall the lost frames are skipped, not sent in a burst.
            next += std::chrono::nanoseconds(gapNs);
            // Example: at 40 ms per frame, a deadline more than 40 ms in the past is moved to now,
            // so only the next frame is sent rather than the backlog.
            if (next + interval < Clock::now()) next = Clock::now();
            // Stop and Ask end the wait early through the predicate.
            m_wake.wait_until(lock, next, [&] { return m_stop; });
            if (m_stop) break;
            // The view is copied under the lock so the frame is built from one consistent view.
            const tagPtzView view = m_view;
            lock.unlock();
            // The capture time is taken after the pacing wait, when the frame is actually built.
            const int64_t captureMs = EpochMs();
            ++number;
            out.clear();
            pictured = false;
            // Copy mode sends the packet bytes as one frame and uses neither the encoder nor the
            // scaler.
            if (m_copy) {
                // Key frames come where the file has them; a key frame request waits for the next one.
                tagEncodedFrame f;
                f.data.assign(packet->data, packet->data + packet->size);
                f.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
                out.push_back(std::move(f));
            } else if (!m_source.empty()) {
                // One packet can decode to zero or more pictures, and each is encoded.
                file.Decode(packet, [&](const AVFrame* p) { encode(view, p, captureMs); });
            } else if (m_device) {
                // Before the device's first picture nothing is sent this round.
                if (m_device->Latest(picture)) encode(view, picture, captureMs);
            } else {
                encode(view, nullptr, captureMs);
            }
            av_packet_unref(packet);
            iotc::tagDeviceFrame info;
            info.codec = codec;
            CaptureTimes(captureMs, info.captureSec, info.msCounter);
            // Sinks are called with m_lock held, which gives Remove its guarantee.
            lock.lock();
            // The raw picture goes to the sinks only when this round filled the encoder's picture.
            if (pictured) {
                const tagYuvPlanes planes = encoder.Picture();
                for (tagSub& s : m_sinks) s.sink->OnPicture(m_stream, planes, captureMs);
            }
            for (const tagEncodedFrame& f : out) {
                info.flags = f.key ? 1 : 0;
                for (tagSub& s : m_sinks) {
                    // A sink still waiting for a key frame skips delta frames; the first key frame
                    // clears its wait.
                    if (s.waitKey && !f.key) continue;
                    s.waitKey = false;
                    s.sink->OnVideoFrame(m_stream, info, f.data.data(), f.data.size());
                }
            }
        }
        lock.unlock();
        av_frame_free(&picture);
        av_packet_free(&packet);
        // Set last, so Reap's join only waits for the thread to return.
        m_ended = true;
    }

    const int m_stream;
    const tagStreamConfig m_config;
    const std::string m_source;
    const bool m_copy;
    const std::shared_ptr<CDeviceCapture> m_device;
    std::mutex m_lock;
    std::condition_variable m_wake;
    // Guarded by m_lock, unlike the atomics below.
    bool m_stop = false;
    tagPtzView m_view;
    std::vector<tagSub> m_sinks;
    // Starts true so the first encoded frame is a key frame.
    std::atomic<bool> m_keyWanted{true};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

// The tone or a file's sound, paced like the video; one for the process.
class CMediaHub::CAudioFeed {
public:
    // file: a media file whose sound replaces the tone when it has some.
    CAudioFeed(std::string codec, std::string file) : m_codec(std::move(codec)), m_file(std::move(file)) {}
    ~CAudioFeed() { Stop(); }
    // Opens a throwaway source only to check the codec.
    bool Check(std::string& error) {
        CAudioSource probe;
        return probe.Open(m_codec, error);
    }
    void Start() {
        m_thread = std::thread([this] { Main(); });
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    // Removing first means a sink is never listed twice; the notify wakes Main from its idle wait.
    void Listen(IMediaSink* sink, bool on) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
        if (on) m_sinks.push_back(sink);
        m_wake.notify_all();
    }

private:
    // A source that does not open ends the thread without a message. Without a file, or when its
    // sound does not open, the tone is used.
    void Main() {
        CAudioSource source;
        std::string error;
        if (!source.Open(m_codec, error)) return;
        CFileAudio file;
        bool fromFile = !m_file.empty() && file.Open(m_file, error);
        const auto interval = std::chrono::milliseconds(source.FrameMs());
        std::vector<int16_t> pcm(size_t(source.FrameSamples()));
        std::vector<uint8_t> frame;
        std::unique_lock<std::mutex> lock(m_lock);
        auto next = Clock::now();
        while (!m_stop) {
            // With no listeners the feed idles, and the deadline restarts from now so no frames
            // pile up for the next listener.
            if (m_sinks.empty()) {
                m_wake.wait(lock, [&] { return m_stop || !m_sinks.empty(); });
                next = Clock::now();
                continue;
            }
            m_wake.wait_until(lock, next, [&] { return m_stop; });
            if (m_stop) break;
            lock.unlock();
            const int64_t captureMs = EpochMs();
            // Once a read fails the tone takes over for good, because the short-circuit never
            // reads the file again.
            fromFile = fromFile && file.Read(pcm.data(), source.FrameSamples());
            const bool ok = fromFile ? source.Encode(pcm.data(), frame) : source.Next(frame);
            lock.lock();
            next += interval;
            if (next + interval < Clock::now()) next = Clock::now();
            // A failed or empty encode skips sending, but the deadline has already moved, so
            // pacing is kept.
            if (!ok || frame.empty()) continue;
            iotc::tagDeviceFrame info;
            info.codec = source.Codec();
            info.flags = CAudioSource::kFlags;
            CaptureTimes(captureMs, info.captureSec, info.msCounter);
            for (IMediaSink* s : m_sinks) s->OnAudioFrame(info, frame.data(), frame.size());
        }
    }

    const std::string m_codec;
    const std::string m_file;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<IMediaSink*> m_sinks;
    std::thread m_thread;
};

// An RTSP source supplies both video and sound, so no local audio feed is made. Otherwise the
// audio feed starts here, taking its sound from the file when the source is neither the test
// pattern nor a device.
CMediaHub::CMediaHub(tagMediaConfig config) : m_config(std::move(config)) {
    if (IsRtspUrl(m_config.source)) {
        // The camera's own sound, unless the sound is off.
        m_rtsp[0] = std::make_unique<CRtspSource>(m_config.source, m_config.sourceUser,
                                                  m_config.sourcePassword, m_config.audioCodec != "none");
        if (IsRtspUrl(m_config.sourceSub))
            m_rtsp[1] = std::make_unique<CRtspSource>(m_config.sourceSub, m_config.sourceUser,
                                                      m_config.sourcePassword, false);
        return;
    }
    if (m_config.audioCodec != "none") {
        const bool file = m_config.source != "testsrc" && !CMediaInput::IsDevice(m_config.source);
        m_audio = std::make_shared<CAudioFeed>(m_config.audioCodec, file ? m_config.source : "");
        m_audio->Start();
    }
}

CMediaHub::~CMediaHub() {
    Stop();
}

// For RTSP the sources are started and the check succeeds whether or not the camera answers. A
// device's capture starts here and is shared by every feed. A file is opened once to learn whether
// the main stream can be copied, and every stream's encoder is opened once to check its settings.
bool CMediaHub::Check(std::string& error) {
    if (m_rtsp[0]) {
        // The camera may be away now: its source keeps trying while the cameras of this process run.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped) return false;
        for (auto& source : m_rtsp)
            if (source) source->Start();
        return true;
    }
    if (CMediaInput::IsDevice(m_config.source)) {
        auto device = std::make_shared<CDeviceCapture>(m_config.source);
        if (!device->Start(error)) return false;
        std::lock_guard<std::mutex> guard(m_lock);
        m_device = device;
    } else if (m_config.source != "testsrc") {
        CMediaInput file;
        if (!file.Open(m_config.source, error)) return false;
        std::lock_guard<std::mutex> guard(m_lock);
        m_copyMain = file.CopyCodec() != 0;
    }
    for (const tagStreamConfig& c : m_config.streams) {
        CVideoEncoder e;
        if (!e.Open(c.codec, c.width, c.height, c.fps, c.gopFrames, error)) return false;
    }
    return !m_audio || m_audio->Check(error);
}

// m_stopped makes later Watch, MoveView and Check do nothing. The feeds are collected under the
// lock and joined after it is released, so other hub calls are not held up by the joins.
void CMediaHub::Stop() {
    std::vector<std::shared_ptr<CVideoFeed>> all;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
        for (auto& [key, feed] : m_feeds) all.push_back(feed);
        all.insert(all.end(), m_graveyard.begin(), m_graveyard.end());
        m_feeds.clear();
        m_watching.clear();
        m_graveyard.clear();
    }
    for (auto& f : all) f->Stop();
    for (auto& source : m_rtsp)
        if (source) source->Stop();
    if (m_audio) m_audio->Stop();
    if (m_device) m_device->Stop();
}

// The view is rounded to 1/10000, so views that differ by less share a feed; e.g. x 0.50004 and
// 0.5 both key to 5000. A copied main stream ignores the crop, so all views share one key.
CMediaHub::tagKey CMediaHub::KeyOf(int stream, const tagPtzView& v) const {
    if (stream == 0 && m_copyMain) return tagKey{stream, 0, 0, 0};  // one copied stream for every view
    return tagKey{stream, int(std::lround(v.x * 10000)), int(std::lround(v.y * 10000)),
                  int(std::lround(v.zoom * 10000))};
}

// m_lock is held; only feeds whose thread has ended are joined and dropped, so this never waits on
// a running frame loop.
void CMediaHub::Reap() {
    m_graveyard.erase(std::remove_if(m_graveyard.begin(), m_graveyard.end(),
                                     [](const std::shared_ptr<CVideoFeed>& f) {
                                         if (!f->Ended()) return false;
                                         f->Stop();  // joins a thread that has already ended
                                         return true;
                                     }),
                      m_graveyard.end());
}

// m_lock is held. When the last sink leaves, the feed is taken out of m_feeds, asked to stop and
// parked in the graveyard rather than joined, so this call does not wait for its frame loop.
void CMediaHub::Detach(IMediaSink* sink, int stream) {
    auto it = m_watching.find({sink, stream});
    if (it == m_watching.end()) return;
    std::shared_ptr<CVideoFeed> feed = it->second;
    m_watching.erase(it);
    feed->Remove(sink);
    if (feed->Count() > 0) return;
    for (auto f = m_feeds.begin(); f != m_feeds.end(); ++f)
        if (f->second == feed) {
            m_feeds.erase(f);
            break;
        }
    feed->Ask();
    m_graveyard.push_back(feed);
}

// m_lock is held, and feeds are shared by every sink asking for the same stream and key. Already
// on the feed for the key, nothing changes. Alone on its feed with no feed at the new key, the
// feed is re-keyed and re-cropped in place, keeping its encoder. Otherwise the sink leaves its
// feed and joins or starts the one at the key.
void CMediaHub::Attach(IMediaSink* sink, int stream, const tagPtzView& view) {
    const tagKey key = KeyOf(stream, view);
    auto w = m_watching.find({sink, stream});
    if (w != m_watching.end()) {
        std::shared_ptr<CVideoFeed> mine = w->second;
        auto at = m_feeds.find(key);
        if (at != m_feeds.end() && at->second == mine) return;
        // Alone on its feed and nobody at the new view: the crop follows in place.
        if (at == m_feeds.end() && mine->Count() == 1) {
            for (auto f = m_feeds.begin(); f != m_feeds.end(); ++f)
                if (f->second == mine) {
                    m_feeds.erase(f);
                    break;
                }
            mine->SetView(view);
            m_feeds[key] = mine;
            return;
        }
        Detach(sink, stream);
    }
    // Looking up a key that is not there creates an empty slot, which is filled just below.
    std::shared_ptr<CVideoFeed>& feed = m_feeds[key];
    if (!feed) {
        const bool file = m_config.source != "testsrc" && !CMediaInput::IsDevice(m_config.source);
        feed = std::make_shared<CVideoFeed>(stream, m_config.streams[stream], view,
                                            file ? m_config.source : "", stream == 0 && m_copyMain, m_device);
        feed->Start();
    }
    feed->Add(sink);
    m_watching[{sink, stream}] = feed;
}

// Only streams 0 and 1 are served. With RTSP, a sub stream without its own URL is taken from the
// main source.
void CMediaHub::Watch(IMediaSink* sink, int stream, const tagPtzView& view) {
    if (stream < 0 || stream > 1) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return;
    if (m_rtsp[0]) {
        (m_rtsp[stream] ? m_rtsp[stream] : m_rtsp[0])->Watch(sink, stream);
        return;
    }
    Reap();
    Attach(sink, stream, view);
}

// Both the RTSP sources and the local feeds are told; a sink they do not know is ignored.
void CMediaHub::Leave(IMediaSink* sink, int stream) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& source : m_rtsp)
        if (source) source->Leave(sink, stream);
    Detach(sink, stream);
    Reap();
}

// Moves each stream the sink watches, which may start, share or re-crop feeds.
void CMediaHub::MoveView(IMediaSink* sink, const tagPtzView& view) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return;
    for (int stream = 0; stream < 2; ++stream)
        if (m_watching.count({sink, stream})) Attach(sink, stream, view);
    Reap();
}

void CMediaHub::RequestKeyFrame(IMediaSink* sink) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (int stream = 0; stream < 2; ++stream) {
        auto it = m_watching.find({sink, stream});
        if (it != m_watching.end()) it->second->WantKey();
    }
}

// m_audio and m_rtsp are set only in the constructor, so this takes no hub lock.
void CMediaHub::ListenAudio(IMediaSink* sink, bool on) {
    if (m_audio) m_audio->Listen(sink, on);
    if (m_rtsp[0]) m_rtsp[0]->Listen(sink, on);
}

// Counts live feeds only, not those in the graveyard that are still stopping.
size_t CMediaHub::VideoFeeds() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_feeds.size();
}

}  // namespace ktcam
