// Reading recordings into engine blocks.
#include "KtClient/rec/MediaReader.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Compares the last characters case-insensitively. The tail must be lower case, so "CLIP.H264"
// matches ".h264".
bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    }
    return true;
}

// A block is the FrameHeader, then the optional prefix, then the data. payloadLen counts both the
// prefix and the data, so a 7-byte ADTS header over 300 bytes of AAC gives 307.
std::vector<uint8_t> MakeBlock(uint32_t type, const uint8_t* data, size_t size, int64_t ms,
                               const uint8_t* prefix = nullptr, size_t prefixLen = 0) {
    std::vector<uint8_t> block(sizeof(FrameHeader) + prefixLen + size);
    FrameHeader h{};
    h.sdkCode = FourCC::RBCD;
    h.frameType = type;
    h.payloadLen = uint32_t(prefixLen + size);
    CMediaReader::Stamp(h, ms);
    std::memcpy(block.data(), &h, sizeof(h));
    if (prefixLen) std::memcpy(block.data() + sizeof(h), prefix, prefixLen);
    if (size) std::memcpy(block.data() + sizeof(h) + prefixLen, data, size);
    return block;
}

}  // namespace

CMediaReader::CMediaReader() : m_header(StreamHeader::Blank()) {}

CMediaReader::~CMediaReader() {
    Close();
}

// Times are stored as seconds past kBaseSeconds plus milliseconds. For example, 2500 ms gives
// kBaseSeconds + 2 and 500, and a negative time becomes 0.
void CMediaReader::Stamp(FrameHeader& h, int64_t ms) {
    if (ms < 0) ms = 0;
    h.seconds = kBaseSeconds + uint32_t(ms / 1000);
    h.millis = uint32_t(ms % 1000);
}

// The inverse of Stamp. It reads only the low 16 bits of millis.
int64_t CMediaReader::TimeOf(const FrameHeader& h) {
    return (int64_t(h.seconds) - kBaseSeconds) * 1000 + int64_t(h.millis & 0xFFFF);
}

// These FFmpeg free functions take the pointer's address and set it to null, so Close can run on a
// closed or never-opened reader. Blocks left over from a split packet are dropped as well.
void CMediaReader::Close() {
    av_bsf_free(&m_bsf);
    avformat_close_input(&m_fmt);
    av_packet_free(&m_pkt);
    m_pending.clear();
    m_pendingMs.clear();
}

// Open and Seek both call this, so every open restarts the video index at 0 and leaves nothing
// pending.
bool CMediaReader::OpenFile(std::string& error) {
    Close();
    const AVInputFormat* forced = nullptr;
    // A file named as a raw H.264 or H.265 stream gets that demuxer by name instead of by probing.
    if (EndsWith(m_path, ".h264") || EndsWith(m_path, ".264")) forced = av_find_input_format("h264");
    if (EndsWith(m_path, ".h265") || EndsWith(m_path, ".hevc")) forced = av_find_input_format("hevc");
    int rc = avformat_open_input(&m_fmt, m_path.c_str(), forced, nullptr);
    if (rc < 0) {
        error = "cannot open the file: " + AvError(rc);
        return false;
    }
    if ((rc = avformat_find_stream_info(m_fmt, nullptr)) < 0) {
        error = "cannot read the file: " + AvError(rc);
        return false;
    }
    m_video = av_find_best_stream(m_fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (m_video < 0) {
        error = "the file holds no video";
        return false;
    }
    const AVCodecParameters* vp = m_fmt->streams[m_video]->codecpar;
    if (vp->codec_id != AV_CODEC_ID_H264 && vp->codec_id != AV_CODEC_ID_HEVC) {
        error = "the file's video is neither H.264 nor H.265";
        return false;
    }
    // A raw stream is timed by its frame rate: 25/1 gives 40 ms per frame, and a missing rate or
    // one above 120 falls back to 40 ms.
    m_raw = std::strcmp(m_fmt->iformat->name, "h264") == 0 || std::strcmp(m_fmt->iformat->name, "hevc") == 0;
    if (m_raw) {
        const AVRational rate = m_fmt->streams[m_video]->avg_frame_rate;
        m_frameMs = (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= 120) ? 1000.0 / av_q2d(rate) : 40.0;
    }
    // The filter rewrites the video into Annex B start-code form. The comma in the condition sets
    // the input time base before av_bsf_init runs.
    const AVBitStreamFilter* filter =
        av_bsf_get_by_name(vp->codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
    if (!filter || av_bsf_alloc(filter, &m_bsf) < 0 || avcodec_parameters_copy(m_bsf->par_in, vp) < 0 ||
        (m_bsf->time_base_in = m_fmt->streams[m_video]->time_base, av_bsf_init(m_bsf) < 0)) {
        error = "cannot prepare the video for the player";
        return false;
    }
    m_header = StreamHeader::Blank();
    m_header.videoCodec = vp->codec_id == AV_CODEC_ID_H264 ? kVideoH264 : kVideoH265;
    m_header.width = uint32_t(std::max(0, vp->width));
    m_header.height = uint32_t(std::max(0, vp->height));
    m_audio = -1;
    m_adts = false;
    // Only AAC in one or two channels and single-channel G.711 are kept. For any other audio
    // m_audio stays -1, so ReadPacket drops those packets and the file plays silent.
    const int audio = av_find_best_stream(m_fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio >= 0) {
        const AVCodecParameters* ap = m_fmt->streams[audio]->codecpar;
        const int channels = ap->ch_layout.nb_channels;
        if (ap->codec_id == AV_CODEC_ID_AAC && ap->extradata_size >= 2 && channels >= 1 && channels <= 2) {
            // The first two bytes of the AAC configuration hold the 5-bit object type, the 4-bit
            // sampling-rate index and the 4-bit channel configuration. The ADTS profile is the
            // object type minus one, limited to two bits.
            const uint8_t* e = ap->extradata;
            const int objectType = e[0] >> 3;
            m_adtsProfile = uint8_t(std::max(0, objectType - 1) & 3);
            m_adtsRate = uint8_t(((e[0] & 7) << 1) | (e[1] >> 7));
            m_adtsChannels = uint8_t((e[1] >> 3) & 0x0F);
            if (m_adtsRate <= 12 && m_adtsChannels >= 1) {
                m_audio = audio;
                m_adts = true;
                m_header.audioCodec = kAudioAAC;
            }
        } else if ((ap->codec_id == AV_CODEC_ID_PCM_ALAW || ap->codec_id == AV_CODEC_ID_PCM_MULAW) &&
                   channels == 1) {
            m_audio = audio;
            m_header.audioCodec = ap->codec_id == AV_CODEC_ID_PCM_ALAW ? kAudioG711A : kAudioG711U;
        }
        if (m_audio >= 0) {
            m_header.channels = uint32_t(channels);
            m_header.sampleRate = uint32_t(ap->sample_rate);
            m_header.bitsPerSample = 16;
        }
    }
    m_pkt = av_packet_alloc();
    m_videoIndex = 0;
    return true;
}

// Reads the whole file once to list each key frame with its time and video index, which Seek
// relies on, and to find the length. It then reopens the file at the start.
bool CMediaReader::Open(const std::string& path, std::string& error) {
    m_path = path;
    m_error.clear();
    m_keys.clear();
    m_keyTimes.clear();
    if (!OpenFile(error)) return false;
    // One pass for the key frames and the length; then back to the start.
    const AVStream* vs = m_fmt->streams[m_video];
    m_startPts = 0;
    bool first = true;
    int64_t lastMs = 0, lastDuration = int64_t(std::lround(m_frameMs));
    m_videoFrames = 0;
    while (ReadPacket(m_pkt)) {
        if (m_pkt->stream_index == m_video) {
            // In a container file, the first video time becomes the zero point. m_startPts is set
            // before VideoMs runs, so the first frame gets 0 ms, and audio times are shifted by
            // the same amount.
            if (first && !m_raw) {
                const int64_t t = m_pkt->dts != AV_NOPTS_VALUE ? m_pkt->dts : m_pkt->pts;
                m_startPts = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, vs->time_base, AVRational{1, 1000});
            }
            first = false;
            const int64_t ms = VideoMs(m_pkt);
            if (m_pkt->flags & AV_PKT_FLAG_KEY) {
                m_keys.push_back({ms, m_videoIndex});
                m_keyTimes.push_back(ms);
            }
            if (!m_raw && m_pkt->duration > 0)
                lastDuration = av_rescale_q(m_pkt->duration, vs->time_base, AVRational{1, 1000});
            lastMs = std::max(lastMs, ms);
            ++m_videoIndex;
            ++m_videoFrames;
        }
        av_packet_unref(m_pkt);
    }
    if (m_keys.empty()) {
        error = "the file holds no key frame";
        return false;
    }
    // The length is the last frame's time plus one frame: 250 raw frames at 40 ms end at 9960 + 40
    // = 10000 ms.
    m_durationMs = lastMs + lastDuration;
    return OpenFile(error);
}

// Packets of streams other than the chosen video and audio are dropped. The end of the file
// returns false with m_error unchanged, while any other read error returns false and sets m_error.
bool CMediaReader::ReadPacket(AVPacket* pkt) {
    for (;;) {
        const int rc = av_read_frame(m_fmt, pkt);
        if (rc == AVERROR_EOF) return false;
        if (rc < 0) {
            m_error = "cannot read the file: " + AvError(rc);
            return false;
        }
        if (pkt->stream_index == m_video || pkt->stream_index == m_audio) return true;
        av_packet_unref(pkt);
    }
}

int64_t CMediaReader::VideoMs(const AVPacket* pkt) {
    // A raw frame's time comes from its index: index 3 at 40 ms per frame gives 120 ms. A
    // container frame with no timestamp uses the same count.
    if (m_raw) return std::llround(double(m_videoIndex) * m_frameMs);
    // Decode order: the engine paces each block against the one before it.
    const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (t == AV_NOPTS_VALUE) return std::llround(double(m_videoIndex) * m_frameMs);
    return av_rescale_q(t, m_fmt->streams[m_video]->time_base, AVRational{1, 1000}) - m_startPts;
}

// The index is counted before filtering, just as the first pass counted it, so Seek's key-frame
// indexes line up. A packet the filter refuses yields no block, and Next reads on.
bool CMediaReader::MakeVideoBlock(AVPacket* pkt, std::vector<uint8_t>& block, int64_t& ms, bool& got) {
    got = false;
    ms = VideoMs(pkt);
    const bool key = pkt->flags & AV_PKT_FLAG_KEY;
    ++m_videoIndex;
    if (av_bsf_send_packet(m_bsf, pkt) < 0) {
        av_packet_unref(pkt);
        return true;  // a damaged packet is skipped
    }
    // One packet may leave the filter as several. The first is returned, and the rest wait in
    // m_pending with the same time and type.
    while (av_bsf_receive_packet(m_bsf, pkt) == 0) {
        std::vector<uint8_t> b =
            MakeBlock(key ? FourCC::I_FR : FourCC::P_FR, pkt->data, size_t(pkt->size), ms);
        av_packet_unref(pkt);
        if (!got) {
            block = std::move(b);
            got = true;
        } else {
            m_pending.push_back(std::move(b));
            m_pendingMs.push_back(ms);
        }
    }
    return true;
}

bool CMediaReader::MakeAudioBlock(const AVPacket* pkt, std::vector<uint8_t>& block, int64_t& ms) {
    const AVStream* as = m_fmt->streams[m_audio];
    // Audio prefers pts, and its time is measured from the video's zero point.
    const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    ms = t == AV_NOPTS_VALUE ? 0 : av_rescale_q(t, as->time_base, AVRational{1, 1000}) - m_startPts;
    // An encoder's priming samples lie before the start.
    if (ms < 0) ms = 0;
    if (!m_adts) {
        block = MakeBlock(FourCC::A_FR, pkt->data, size_t(pkt->size), ms);
        return true;
    }
    // The ADTS frame length includes the 7 header bytes and has 13 bits, so a frame above 0x1FFF
    // bytes is skipped. For example, 300 bytes of AAC give 307.
    const size_t len = size_t(pkt->size) + 7;
    if (len > 0x1FFF) return false;
    const uint8_t head[7] = {0xFF,
                             0xF1,
                             uint8_t((m_adtsProfile << 6) | (m_adtsRate << 2) | (m_adtsChannels >> 2)),
                             uint8_t(((m_adtsChannels & 3) << 6) | (len >> 11)),
                             uint8_t(len >> 3),
                             uint8_t(((len & 7) << 5) | 0x1F),
                             0xFC};
    block = MakeBlock(FourCC::A_FR, pkt->data, size_t(pkt->size), ms, head, sizeof(head));
    return true;
}

// Blocks pending from an earlier packet are handed out first, in order. Returns false when the
// reader is closed, at the end, or on a read error.
bool CMediaReader::Next(std::vector<uint8_t>& block, int64_t& ms) {
    if (!m_fmt) return false;
    if (!m_pending.empty()) {
        block = std::move(m_pending.front());
        ms = m_pendingMs.front();
        m_pending.erase(m_pending.begin());
        m_pendingMs.erase(m_pendingMs.begin());
        return true;
    }
    while (ReadPacket(m_pkt)) {
        bool got = false;
        if (m_pkt->stream_index == m_video) {
            MakeVideoBlock(m_pkt, block, ms, got);
        } else {
            got = MakeAudioBlock(m_pkt, block, ms);
            av_packet_unref(m_pkt);
        }
        if (got) return true;
    }
    return false;
}

// Picks the last key frame at or before ms, or the first one when ms is earlier than all of them.
// With keys at 0, 2000 and 4000 ms, 3500 goes to 2000.
bool CMediaReader::Seek(int64_t ms, int64_t& keyMs) {
    if (m_keys.empty()) return false;
    size_t k = 0;
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i].ms <= ms) k = i;
    }
    // From the start again, skipping packets without decoding: the raw files
    // a camera gives have no index to seek by.
    std::string error;
    if (!OpenFile(error)) {
        m_error = error;
        return false;
    }
    // Packets are skipped until the chosen key frame's video index, with audio in between dropped.
    // Returns false when the file ends before that frame.
    while (m_videoIndex < m_keys[k].videoIndex && ReadPacket(m_pkt)) {
        if (m_pkt->stream_index == m_video) ++m_videoIndex;
        av_packet_unref(m_pkt);
    }
    keyMs = m_keys[k].ms;
    return m_videoIndex == m_keys[k].videoIndex;
}
