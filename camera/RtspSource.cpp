// An RTSP camera's packets passed on to ktcam's sinks; see RtspSource.h.
#include "camera/RtspSource.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

#include "RbUtility/AnnexB.h"
#include "iotc/iotc_api.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace ktcam {

namespace {

// Opening and describing a stream may take this long; a stream that gives no packet for kReadMs is lost.
constexpr int64_t kConnectMs = 10000;
// Each av_read_frame gets this long before RtspInterrupted makes it fail with AVERROR_EXIT.
constexpr int64_t kReadMs = 5000;
// Frame times further than this from the wall clock take a new anchor (a jump of the camera's clock).
constexpr int64_t kReanchorMs = 3000;
// The exact text is also compared in Main, to pick the "refused" message.
constexpr const char* kWrongLogin = "wrong user or password";

// Deadlines use the steady clock, so setting the wall clock neither shortens nor lengthens them.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, used only for the capture times handed to sinks.
int64_t EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string AvError(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(rc, text, sizeof(text));
    return text;
}

// Each byte other than letters, digits and "-._~" becomes %XX in upper-case hex; "p@ss" becomes
// "p%40ss", since '@' is 0x40 (high nibble 4, low nibble 0).
std::string PercentEncoded(const std::string& s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// FFmpeg's messages go to stderr as usual, with any credentials in an address taken out.
void RedactingLog(void* avcl, int level, const char* format, va_list args) {
    // Messages above the current log level are skipped, as FFmpeg's default logger does.
    if (level > av_log_get_level()) return;
    char line[1024];
    int prefix = 1;
    // The formatted line is cut at 1024 bytes before credentials are taken out.
    av_log_format_line2(avcl, level, format, args, line, sizeof(line), &prefix);
    std::fputs(RedactedUrl(line).c_str(), stderr);
}

}  // namespace

// FFmpeg calls this during blocking work; a return of 1 ends it with AVERROR_EXIT, either on Stop
// or once the current deadline has passed.
int RtspInterrupted(void* opaque) {
    const auto* source = static_cast<const CRtspSource*>(opaque);
    return source->m_stop.load() || SteadyMs() > source->m_deadlineMs ? 1 : 0;
}

bool IsRtspUrl(const std::string& source) {
    std::string head = source.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return head.rfind("rtsp://", 0) == 0 || head.rfind("rtsps://", 0) == 0;
}

std::string RedactedUrl(const std::string& text) {
    std::string out = text;
    for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
        const size_t host = at + 3;
        size_t end = host;
        while (end < out.size() && !std::strchr("/?# \t\r\n\"'", out[end])) ++end;
        const size_t sign = out.rfind('@', end == 0 ? 0 : end - 1);
        // An '@' after the authority, as in a path, is left in place because sign must lie before
        // end.
        if (sign != std::string::npos && sign >= host && sign < end) out.erase(host, sign + 1 - host);
    }
    return out;
}

std::string UrlWithCredentials(const std::string& url, const std::string& user, const std::string& password) {
    // With no user and no password the address is kept as given, including any credentials it
    // already holds.
    if (user.empty() && password.empty()) return url;
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::string bare = RedactedUrl(url);
    return bare.substr(0, scheme + 3) + PercentEncoded(user) + ":" + PercentEncoded(password) + "@" +
           bare.substr(scheme + 3);
}

uint8_t AudioFlags(int sampleRate, int channels) {
    static const int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    int index = 0;
    for (int i = 0; i < int(sizeof(kRates) / sizeof(kRates[0])); ++i)
        if (kRates[i] == sampleRate) index = i;
    // The rate's index in kRates goes in bits 2 and up, bit 1 is always set, and bit 0 marks
    // stereo. For 16000 Hz mono, index 3 gives (3<<2)|2 = 14; a rate not in the table takes index
    // 0.
    return uint8_t((index << 2) | 0x02 | (channels == 2 ? 1 : 0));
}

CRetryDelay::CRetryDelay(std::function<double()> random) : m_random(std::move(random)) {}

double CRetryDelay::Next(bool refused) {
    double step = kLastSeconds;
    // A refused connection always waits kLastSeconds and does not count as a failure. Other
    // failures double from kFirstSeconds (the third waits kFirstSeconds*4) up to kLastSeconds,
    // with the exponent capped at 16.
    if (!refused) {
        step = std::min(kLastSeconds, kFirstSeconds * std::pow(2.0, std::min(m_failures, 16)));
        ++m_failures;
    }
    // The random factor keeps the wait between 80% and 100% of the step.
    return step * (0.8 + 0.2 * std::clamp(m_random(), 0.0, 1.0));
}

CRtspSource::CRtspSource(std::string url, std::string user, std::string password, bool audio)
    : m_url(UrlWithCredentials(url, user, password)), m_shown(RedactedUrl(url)), m_audio(audio) {}

CRtspSource::~CRtspSource() {
    Stop();
}

void CRtspSource::Start() {
    // A second Start while the thread runs does nothing; the log callback is installed once per
    // process.
    if (m_thread.joinable()) return;
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { av_log_set_callback(RedactingLog); });
    avformat_network_init();
    m_thread = std::thread([this] { Main(); });
}

void CRtspSource::Stop() {
    {
        // m_stop is set under m_waitLock, so Main cannot check it and then miss the notification
        // before it starts waiting.
        std::lock_guard<std::mutex> guard(m_waitLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CRtspSource::Watch(IMediaSink* sink, int stream) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // A repeated sink-and-stream pair is ignored; a new watcher waits for a key frame.
    for (const tagSub& s : m_watchers)
        if (s.sink == sink && s.stream == stream) return;
    m_watchers.push_back({sink, stream, true});
}

void CRtspSource::Leave(IMediaSink* sink, int stream) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_watchers.erase(std::remove_if(m_watchers.begin(), m_watchers.end(),
                                    [&](const tagSub& s) { return s.sink == sink && s.stream == stream; }),
                     m_watchers.end());
}

void CRtspSource::Listen(IMediaSink* sink, bool on) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // Removing before adding keeps each sink in the list at most once.
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), sink), m_listeners.end());
    if (on) m_listeners.push_back(sink);
}

void CRtspSource::Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void CRtspSource::Main() {
    std::minstd_rand random(std::random_device{}());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    CRetryDelay delay([&] { return unit(random); });
    while (!m_stop) {
        std::string reason;
        bool refused = false, streamed = false;
        // Each Session is one connection, lasting until it fails, ends or Stop is called.
        Session(reason, refused, streamed);
        if (m_stop) break;
        // A session that delivered video resets the back-off, so a camera that drops after
        // streaming is tried again soon.
        if (streamed) delay.Reset();
        const double wait = delay.Next(refused);
        if (reason == kWrongLogin) {
            Say(std::string("source: refused: ") + kWrongLogin);
        } else {
            char text[32];
            std::snprintf(text, sizeof(text), "%ld", std::lround(wait));
            Say("source: lost (" + reason + "), retrying in " + text + " s");
        }
        std::unique_lock<std::mutex> lock(m_waitLock);
        // The wait ends early when Stop sets m_stop.
        m_wake.wait_for(lock, std::chrono::duration<double>(wait), [&] { return m_stop.load(); });
    }
}

void CRtspSource::Session(std::string& reason, bool& refused, bool& streamed) {
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        reason = "out of memory";
        return;
    }
    // The deadline, moved before each blocking phase, bounds the interrupt callback's patience.
    fmt->interrupt_callback = AVIOInterruptCB{RtspInterrupted, this};
    AVDictionary* options = nullptr;
    // RTP is asked for over TCP; "timeout" also bounds each socket read and write.
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", "5000000", 0);  // microseconds, for every socket read and write
    av_dict_set(&options, "analyzeduration", "2000000", 0);
    m_deadlineMs = SteadyMs() + kConnectMs;
    int rc = avformat_open_input(&fmt, m_url.c_str(), nullptr, &options);  // frees fmt on failure
    av_dict_free(&options);
    if (rc < 0) {
        // A 401 or 403 answer is a login refusal, and AVERROR_EXIT means the deadline or Stop
        // interrupted the attempt.
        refused = rc == AVERROR_HTTP_UNAUTHORIZED || rc == AVERROR_HTTP_FORBIDDEN;
        reason = refused ? kWrongLogin : rc == AVERROR_EXIT ? "no answer" : AvError(rc);
        return;
    }
    m_deadlineMs = SteadyMs() + kConnectMs;
    rc = avformat_find_stream_info(fmt, nullptr);
    const int video = rc < 0 ? -1 : av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    int audio = rc < 0 || !m_audio ? -1 : av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodecID videoId = video >= 0 ? fmt->streams[video]->codecpar->codec_id : AV_CODEC_ID_NONE;
    if (rc < 0 || video < 0 || (videoId != AV_CODEC_ID_H264 && videoId != AV_CODEC_ID_HEVC)) {
        // A stream that was described but is unusable also counts as refused, so it gets the fixed
        // longest wait instead of growing back-off.
        refused = rc >= 0;
        reason = rc < 0      ? "no stream description: " + AvError(rc)
                 : video < 0 ? std::string("no video")
                             : std::string("video is ") + avcodec_get_name(videoId) + ", not H.264 or H.265";
        avformat_close_input(&fmt);
        return;
    }
    uint16_t audioCodec = 0;
    uint8_t audioFlags = 0;
    if (audio >= 0) {
        const AVCodecParameters* par = fmt->streams[audio]->codecpar;
        uint8_t probe[7];
        switch (par->codec_id) {
            case AV_CODEC_ID_AAC:
                // AAC is passed on only when its extradata can yield an ADTS header; probe is only
                // a test.
                if (RbUtility::AdtsHeader(par->extradata, size_t(std::max(par->extradata_size, 0)), 0, probe))
                    audioCodec = IOTC_CODEC_AUDIO_AAC;
                break;
            case AV_CODEC_ID_PCM_ALAW: audioCodec = IOTC_CODEC_AUDIO_G711A; break;
            case AV_CODEC_ID_PCM_MULAW: audioCodec = IOTC_CODEC_AUDIO_G711U; break;
            default: break;
        }
        if (audioCodec == 0) {
            Say(std::string("source: sound ") + avcodec_get_name(par->codec_id) + " is not passed on");
            audio = -1;
        } else {
            audioFlags = AudioFlags(par->sample_rate, par->ch_layout.nb_channels);
        }
    }
    // Unused streams are discarded so FFmpeg does not deliver their packets.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != video && int(i) != audio) fmt->streams[i]->discard = AVDISCARD_ALL;
    const uint16_t videoCodec = videoId == AV_CODEC_ID_H264 ? IOTC_CODEC_VIDEO_H264 : IOTC_CODEC_VIDEO_H265;
    {
        // Whoever watched before the camera went away starts again at a key frame.
        std::lock_guard<std::mutex> guard(m_sinkLock);
        for (tagSub& s : m_watchers) s.waitKey = true;
    }
    // The next packet sets a new time anchor, since the camera's timestamps restart with each
    // connection.
    m_anchorWallMs = -1;
    Say("source: connected " + m_shown);

    AVPacket* packet = av_packet_alloc();
    // A failed allocation leaves ENOMEM in rc, which becomes the reason.
    rc = packet ? 0 : AVERROR(ENOMEM);
    while (packet && !m_stop) {
        m_deadlineMs = SteadyMs() + kReadMs;
        rc = av_read_frame(fmt, packet);
        // EAGAIN only means no packet yet; the deadline is renewed and the read is tried again.
        if (rc == AVERROR(EAGAIN)) continue;
        if (rc < 0) break;
        if (packet->size > 0 && (packet->stream_index == video || packet->stream_index == audio)) {
            // Only video counts as having streamed, so a source sending sound alone keeps its
            // back-off.
            streamed = streamed || packet->stream_index == video;
            Deliver(fmt, packet, video, audio, videoCodec, audioCodec, audioFlags);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    // AVERROR_EXIT here means the read deadline passed, so the reason reads "no data for 5 s".
    reason = rc == AVERROR_EOF    ? "end of stream"
             : rc == AVERROR_EXIT ? "no data for " + std::to_string(kReadMs / 1000) + " s"
                                  : AvError(rc);
}

int64_t CRtspSource::CaptureMs(const AVFormatContext* fmt, const AVPacket* packet) {
    const int64_t now = EpochMs();
    // Decode order is the order frames go out in: the decoding times are the ones that rise steadily.
    const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts == AV_NOPTS_VALUE) return now;
    const int64_t us =
        av_rescale_q(ts, fmt->streams[packet->stream_index]->time_base, AVRational{1, 1000000});
    // The anchor maps source time to wall time. With the anchor at wall 1000000 ms and source 0
    // us, a packet at 40000 us gets 1000040. The anchor is reset when the mapped time strays more
    // than 3000 ms from now.
    if (m_anchorWallMs < 0 ||
        std::llabs(m_anchorWallMs + (us - m_anchorSourceUs) / 1000 - now) > kReanchorMs) {
        m_anchorWallMs = now;
        m_anchorSourceUs = us;
    }
    return m_anchorWallMs + (us - m_anchorSourceUs) / 1000;
}

void CRtspSource::Deliver(AVFormatContext* fmt, AVPacket* packet, int video, int audio, uint16_t videoCodec,
                          uint16_t audioCodec, uint8_t audioFlags) {
    const uint8_t* data = packet->data;
    size_t size = size_t(packet->size);
    std::vector<uint8_t> joined;  // header or parameter sets in front of the packet, when needed
    iotc::tagDeviceFrame info;
    CMediaHub::CaptureTimes(CaptureMs(fmt, packet), info.captureSec, info.msCounter);
    if (packet->stream_index == video) {
        bool key = false, parameters = false;
        RbUtility::ClassifyAccessUnit(videoCodec == IOTC_CODEC_VIDEO_H264, data, size, key, parameters);
        const AVCodecParameters* par = fmt->streams[video]->codecpar;
        // A key frame without its own parameter sets gets Annex-B extradata in front, so a sink
        // starting at it can decode. Extradata in another form is not added.
        if (key && !parameters && par->extradata &&
            RbUtility::IsAnnexB(par->extradata, size_t(par->extradata_size))) {
            joined.assign(par->extradata, par->extradata + par->extradata_size);
            joined.insert(joined.end(), data, data + size);
            data = joined.data();
            size = joined.size();
        }
        info.codec = videoCodec;
        info.flags = key ? 1 : 0;
        std::lock_guard<std::mutex> guard(m_sinkLock);
        for (tagSub& s : m_watchers) {
            // Watchers waiting for a key frame skip frames until one arrives.
            if (s.waitKey && !key) continue;
            s.waitKey = false;
            // Sinks are called with m_sinkLock held, so a sink calling Watch, Leave or Listen from
            // inside would lock it again.
            s.sink->OnVideoFrame(s.stream, info, data, size);
        }
        return;
    }
    if (packet->stream_index != audio) return;
    // ADTS frames begin with twelve set bits (0xFFF).
    const bool adts = size >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0;
    if (audioCodec == IOTC_CODEC_AUDIO_AAC && !adts) {
        const AVCodecParameters* par = fmt->streams[audio]->codecpar;
        uint8_t head[7];
        // Raw AAC gets a seven-byte ADTS header built from the extradata for this frame's size; a
        // frame for which none can be built is dropped.
        if (!RbUtility::AdtsHeader(par->extradata, size_t(par->extradata_size), size, head)) return;
        joined.assign(head, head + 7);
        joined.insert(joined.end(), data, data + size);
        data = joined.data();
        size = joined.size();
    }
    info.codec = audioCodec;
    info.flags = audioFlags;
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // Listeners are called under m_sinkLock, the same lock Listen takes.
    for (IMediaSink* s : m_listeners) s->OnAudioFrame(info, data, size);
}

}  // namespace ktcam
