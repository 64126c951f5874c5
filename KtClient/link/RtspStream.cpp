// An RTSP connection through libavformat, and its packets made into frame blocks.
#include "KtClient/link/RtspStream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Pubinc/BasePlaySDK.h"
#include "RbUtility/AnnexB.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace {

// Every block begins with the raw bytes of a FrameHeader, and the payload follows it.
constexpr int kHeader = sizeof(FrameHeader);

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The wall clock is used because frame headers carry calendar seconds and milliseconds.
int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

CRtspStream::CRtspStream(std::function<bool()> abandon) : m_abandon(std::move(abandon)) {}

CRtspStream::~CRtspStream() {
    av_packet_free(&m_packet);
    if (m_fmt) avformat_close_input(&m_fmt);
}

int CRtspStream::Interrupted(void* opaque) {
    auto* s = static_cast<CRtspStream*>(opaque);
    // FFmpeg polls this during blocking calls, and a nonzero value makes the call return. Open and
    // each read of Next reset the deadline.
    return (s->m_abandon && s->m_abandon()) || NowMs() > s->m_deadlineMs;
}

bool CRtspStream::Refused(int code) {
    // These are a 401 or 403 answer from the server.
    return code == AVERROR_HTTP_UNAUTHORIZED || code == AVERROR_HTTP_FORBIDDEN;
}

std::string CRtspStream::ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

int CRtspStream::Open(const std::string& url, int timeoutMs) {
    m_fmt = avformat_alloc_context();
    m_packet = av_packet_alloc();
    if (!m_fmt || !m_packet) return AVERROR(ENOMEM);
    m_deadlineMs = NowMs() + timeoutMs;
    m_fmt->interrupt_callback.callback = Interrupted;
    m_fmt->interrupt_callback.opaque = this;
    AVDictionary* options = nullptr;
    // TCP transport carries RTP inside the RTSP connection. The two-second analyze duration limits
    // how long probing takes within the open deadline.
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", "5000000", 0);  // microseconds, for every socket read and write
    av_dict_set(&options, "analyzeduration", "2000000", 0);
    int rc = avformat_open_input(&m_fmt, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) {
        m_fmt = nullptr;  // freed by the failed open
        // A failure caused by the abandon check is returned as kAbandoned, so it is not logged as
        // a camera fault.
        return m_abandon && m_abandon() ? kAbandoned : rc;
    }
    // The result is ignored: the codecs found so far are checked just below.
    avformat_find_stream_info(m_fmt, nullptr);
    if (m_abandon && m_abandon()) return kAbandoned;
    m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecID video = m_video >= 0 ? m_fmt->streams[m_video]->codecpar->codec_id : AV_CODEC_ID_NONE;
    // Only H.264 and H.265 are accepted. Any other video fails, so the caller logs it and backs
    // off.
    if (video == AV_CODEC_ID_H264)
        m_videoCode = kVideoH264b;
    else if (video == AV_CODEC_ID_HEVC)
        m_videoCode = kVideoH265;
    else
        return AVERROR_STREAM_NOT_FOUND;
    m_audio = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_audio >= 0) {
        const AVCodecParameters* par = m_fmt->streams[m_audio]->codecpar;
        switch (par->codec_id) {
            case AV_CODEC_ID_AAC: m_audioCode = kAudioAAC; break;
            case AV_CODEC_ID_PCM_ALAW: m_audioCode = kAudioG711A; break;
            case AV_CODEC_ID_PCM_MULAW: m_audioCode = kAudioG711U; break;
            default: m_audio = -1; break;  // a sound this client does not play is left out
        }
        if (m_audio >= 0) {
            // An unknown rate or channel count falls back to 8000 Hz and one channel.
            m_sampleRate = uint32_t(par->sample_rate > 0 ? par->sample_rate : 8000);
            m_channels = uint32_t(std::max(par->ch_layout.nb_channels, 1));
        }
    }
    return 0;
}

int CRtspStream::Next(std::vector<uint8_t>& block, uint32_t& type, int timeoutMs) {
    if (!m_fmt) return AVERROR(EINVAL);
    for (;;) {
        // The deadline is renewed for every read, so the timeout limits the wait for each packet,
        // not the whole stream.
        m_deadlineMs = NowMs() + timeoutMs;
        const int rc = av_read_frame(m_fmt, m_packet);
        if (rc < 0) {
            if (m_abandon && m_abandon()) return kAbandoned;
            // AVERROR_EXIT without an abandon means the deadline fired, so it becomes a timeout.
            // End of file becomes a connection reset, so the caller treats it as a drop.
            if (rc == AVERROR_EXIT) return AVERROR(ETIMEDOUT);
            return rc == AVERROR_EOF ? AVERROR(ECONNRESET) : rc;
        }
        struct Unref {
            AVPacket* p;
            ~Unref() { av_packet_unref(p); }
        } unref{m_packet};
        const AVPacket* packet = m_packet;
        const bool isVideo = packet->stream_index == m_video;
        if ((!isVideo && packet->stream_index != m_audio) || packet->size <= 0) continue;
        // Bytes are counted for every packet of the chosen streams, even video skipped while
        // waiting for a key frame.
        m_bytes += packet->size;
        const AVStream* st = m_fmt->streams[packet->stream_index];
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        int64_t wall = WallMs();
        if (pts != AV_NOPTS_VALUE) {
            const int64_t ptsMs = av_rescale_q(pts, st->time_base, AVRational{1, 1000});
            // A camera whose clock jumps is laid on the wall clock again.
            if (m_baseWall < 0 || std::llabs(m_baseWall + (ptsMs - m_basePts) - wall) > 10000) {
                m_baseWall = wall;
                m_basePts = ptsMs;
            }
            wall = m_baseWall + (ptsMs - m_basePts);
        }
        block.assign(kHeader, 0);
        FrameHeader header{};
        if (isVideo) {
            const AVCodecParameters* par = st->codecpar;
            bool key = false, parameters = false;
            RbUtility::ClassifyAccessUnit(par->codec_id == AV_CODEC_ID_H264, packet->data,
                                          size_t(packet->size), key, parameters);
            // Until a key frame arrives, video is dropped, so the first block given out can be
            // decoded.
            if (m_needKey && !key) continue;
            m_needKey = false;
            // A key frame without in-band parameter sets gets the Annex-B extradata put in front,
            // so a decoder can start at it.
            if (key && !parameters && par->extradata &&
                RbUtility::IsAnnexB(par->extradata, size_t(par->extradata_size)))
                block.insert(block.end(), par->extradata, par->extradata + par->extradata_size);
            block.insert(block.end(), packet->data, packet->data + packet->size);
            type = key ? FourCC::I_FR : FourCC::P_FR;
            header.frameCount = ++m_frameCount;
            if (key) m_keyFrameCount = m_frameCount;
            header.keyFrameCount = m_keyFrameCount;
        } else {
            // ADTS frames begin with 12 one bits. Raw AAC gets a 7-byte header built from the
            // extradata and size, and a packet whose header cannot be built is dropped.
            const bool adts =
                packet->size >= 2 && packet->data[0] == 0xFF && (packet->data[1] & 0xF0) == 0xF0;
            if (m_audioCode == kAudioAAC && !adts) {
                uint8_t head[7];
                if (!RbUtility::AdtsHeader(st->codecpar->extradata,
                                           size_t(std::max(st->codecpar->extradata_size, 0)),
                                           size_t(packet->size), head))
                    continue;
                block.insert(block.end(), head, head + 7);
            }
            block.insert(block.end(), packet->data, packet->data + packet->size);
            type = FourCC::A_FR;
        }
        header.sdkCode = FourCC::RBCD;
        header.frameType = type;
        header.payloadLen = uint32_t(block.size() - kHeader);
        // The wall time is split into seconds and milliseconds. For example, 5123 ms gives 5
        // seconds and 123 milliseconds.
        header.seconds = uint32_t(wall / 1000);
        header.millis = uint32_t(wall % 1000);
        // The header fills the zeroed space reserved at the start of the block. payloadLen
        // excludes that space.
        std::memcpy(block.data(), &header, kHeader);
        return 0;
    }
}
