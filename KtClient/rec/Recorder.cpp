// Local recording of a live stream into fragmented MP4.
#include "KtClient/rec/Recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "KtClient/core/AppEnv.h"
#include "KtClient/rec/MediaReader.h"

using KtClient::ClientTrace;

namespace {

constexpr int64_t kDefaultFrameMs = 40;
// The writer wakes for this many queued blocks, or after this long.
constexpr size_t kBatchBlocks = 16;
constexpr auto kBatchWait = std::chrono::milliseconds(200);
// An audio block this far after the running sample position is a gap (a
// stalled stream): the audio track jumps instead of drifting.
constexpr int64_t kAudioGapMs = 500;
// How long the first pictures wait for sound before the file starts without it.
constexpr int64_t kAudioWaitMs = 1000;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Builds a millisecond time from the block's seconds and the low 16 bits of its millis field; for
// example, seconds 1000000 and millis 250 give 1000000250. Only differences between these values
// are used, since WriteVideo and WriteAudio subtract the file's m_t0.
int64_t BlockMs(const FrameHeader& h) {
    return int64_t(h.seconds) * 1000 + int64_t(h.millis & 0xFFFF);
}

bool IsH265(uint32_t codec) {
    return codec == kVideoH265;
}
// Only these codecs make the writer hold pictures and open a file; with any other video codec,
// pictures are skipped until the header changes.
bool IsVideoCodecRecordable(uint32_t codec) {
    return codec == kVideoH264 || codec == kVideoH264b || codec == kVideoH265;
}

// Annex-B NAL units of one access unit: calls f(type, start of the unit with
// its start code, end).
template <class F>
void ForEachNal(const uint8_t* p, size_t n, bool h265, F f) {
    // Each unit runs from its start code up to the next start code, or to the end of the buffer,
    // so the callback gets the start code together with the unit's bytes.
    size_t i = 0;
    // Gives the position and length of the next 00 00 01 at or after `from`. A zero just before it
    // makes it a 4-byte code starting one byte earlier. When there is none, it gives n with length
    // 0, which ends the outer loop.
    auto nextStart = [&](size_t from, size_t& codeLen) -> size_t {
        for (size_t k = from; k + 3 <= n; ++k) {
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) {
                codeLen = 3;
                // The k > from test keeps the look-back from reaching below `from`, and below 0 on
                // the first call.
                if (k > from && p[k - 1] == 0) return codeLen = 4, k - 1;
                return k;
            }
        }
        codeLen = 0;
        return n;
    };
    size_t codeLen = 0;
    i = nextStart(0, codeLen);
    while (i < n) {
        const size_t body = i + codeLen;
        size_t nextLen = 0;
        const size_t next = nextStart(body, nextLen);
        // A start code at the very end of the buffer, with no header byte after it, gives no unit.
        if (body < n) {
            // An H.265 unit type is bits 1-6 of its first byte, and an H.264 type is the low 5
            // bits. For example, H.265 0x40 gives 32 (VPS) and H.264 0x67 gives 7 (SPS).
            const int type = h265 ? (p[body] >> 1) & 0x3F : p[body] & 0x1F;
            f(type, p + i, p + next);
        }
        i = next;
        codeLen = nextLen;
    }
}

// The parameter sets of a key frame, as Annex-B: what an MP4 track needs in
// its sample description before the first fragment.
std::vector<uint8_t> ParameterSets(const uint8_t* p, size_t n, bool h265) {
    std::vector<uint8_t> out;
    // H.264 has no VPS, so that flag starts out satisfied for it.
    bool sps = false, pps = false, vps = !h265;
    ForEachNal(p, n, h265, [&](int type, const uint8_t* b, const uint8_t* e) {
        // These are VPS, SPS and PPS (32, 33 and 34) in H.265, and SPS and PPS (7 and 8) in H.264;
        // every other unit is left out.
        const bool keep = h265 ? (type == 32 || type == 33 || type == 34) : (type == 7 || type == 8);
        if (!keep) return;
        if (h265) {
            vps |= type == 32, sps |= type == 33, pps |= type == 34;
        } else {
            sps |= type == 7, pps |= type == 8;
        }
        out.insert(out.end(), b, e);
    });
    // The result is empty if any required set is missing; Open reports this as "no parameter
    // sets", and the writer then waits for the next key frame.
    if (!sps || !pps || !vps) out.clear();
    return out;
}

// Standard G.711 A-law expansion: the XOR undoes the alternate-bit inversion, seg is the exponent,
// and a set top bit means a positive sample. Example: 0xD5 becomes 0x80, so seg 0 and t = 8, and
// the sign bit gives +8.
int16_t ALawToLinear(uint8_t a) {
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return int16_t((a & 0x80) ? t : -t);
}

// Standard G.711 mu-law expansion: the bits are inverted, the mantissa is biased by 0x84 and
// shifted by the exponent, then the bias is removed. Example: 0xFF becomes 0, so t = 0x84 and the
// result is 0.
int16_t MuLawToLinear(uint8_t u) {
    u = uint8_t(~u);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// The AAC header in front of each frame a camera sends: its length, and the
// AudioSpecificConfig it describes (two bytes). False for anything else.
bool ParseAdts(const uint8_t* p, size_t n, size_t& headerLen, uint8_t asc[2], int& sampleRate,
               int& channels) {
    // The ADTS sync word is 12 set bits, which spread over byte 0 and the high nibble of byte 1.
    if (n < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    const int profile = (p[2] >> 6) & 3;
    const int rateIndex = (p[2] >> 2) & 0x0F;
    // The channel configuration is 3 bits that straddle bytes 2 and 3.
    channels = ((p[2] & 1) << 2) | (p[3] >> 6);
    // A rate index above 12 has no entry in the table. Channel configuration 0 means the layout is
    // carried in the stream, and this parser does not read that.
    if (rateIndex > 12 || channels == 0) return false;
    sampleRate = kRates[rateIndex];
    // When the protection-absent bit is set there is no CRC and the header is 7 bytes; otherwise
    // it is 9 bytes.
    headerLen = (p[1] & 1) ? 7 : 9;
    if (n <= headerLen) return false;
    const int objectType = profile + 1;
    // The AudioSpecificConfig packs 5 bits of object type (profile + 1), 4 bits of rate index and
    // 4 bits of channels. Example: AAC-LC (profile 1) at 16000 Hz (index 8), mono, gives 0x14
    // 0x08.
    asc[0] = uint8_t((objectType << 3) | (rateIndex >> 1));
    asc[1] = uint8_t(((rateIndex & 1) << 7) | (channels << 3));
    return true;
}

}  // namespace

// One MP4 file: the muxer over our own file descriptor (made with O_EXCL, so
// an existing file or a planted link is never written through), a video
// track copied as it comes and an audio track (AAC copied, G.711 encoded to
// AAC since MP4 has no G.711 sample entry).
class CRecorder::CMuxer {
public:
    // The limit is a reference to the recorder's counter, so it is shared by every file of one
    // recording. WritePacket reads it on each write, so a change applies to the file already open.
    CMuxer(std::atomic<int64_t>& writeLimit) : m_writeLimit(writeLimit) {}
    ~CMuxer() { Close(); }

    // Opens the file at the key frame `key`; audio is added when the stream
    // has sent audio of a codec a recording can hold.
    bool Open(const std::string& path, const StreamHeader& header, const Block& key, bool audioSeen,
              const Block* firstAudio, std::string& error) {
        const bool h265 = IsH265(header.videoCodec);
        const std::vector<uint8_t> sets = ParameterSets(key.payload.data(), key.payload.size(), h265);
        if (sets.empty()) {
            error = "the key frame carries no parameter sets";
            return false;
        }
        int width = int(header.width), height = int(header.height);
        // The size is read from the key frame's parameter sets; if the parser finds none, the
        // header's size stays.
        PictureSize(h265, key.payload, width, height);

        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            error = std::string("cannot create the file: ") + std::strerror(errno);
            return false;
        }
        m_path = path;
        // On a failure from here on, m_fd and m_fmt stay set. Close, called by the destructor or
        // by flushHeld, frees them, and it writes no trailer because m_t0 is still unset.
        if (avformat_alloc_output_context2(&m_fmt, nullptr, "mp4", nullptr) < 0 || !m_fmt) {
            error = "no MP4 muxer";
            return false;
        }
        // The muxer writes through WritePacket and Seek on m_fd instead of opening the path
        // itself. The write flag is 1 and there is no read callback.
        constexpr int kIoBuffer = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
        m_fmt->pb =
            avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, &CMuxer::WritePacket, &CMuxer::Seek);
        if (!m_fmt->pb) {
            av_free(buffer);
            error = "out of memory";
            return false;
        }
        m_video = avformat_new_stream(m_fmt, nullptr);
        // The times given are milliseconds from m_t0; the muxer may replace this base when the
        // header is written.
        m_video->time_base = AVRational{1, 1000};
        AVCodecParameters* vp = m_video->codecpar;
        vp->codec_type = AVMEDIA_TYPE_VIDEO;
        vp->codec_id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        vp->width = width;
        vp->height = height;
        // Libav needs zeroed padding after the extradata. The parameter sets are given as Annex-B
        // units, in the form ParameterSets returns them.
        vp->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(vp->extradata, sets.data(), sets.size());
        vp->extradata_size = int(sets.size());
        // hvc1 marks the parameter sets as held in the sample description; without a tag, the
        // muxer would pick its own default entry for HEVC.
        if (h265) vp->codec_tag = MKTAG('h', 'v', 'c', '1');

        // A failed audio track does not fail the recording: the file is recorded as video only and
        // the trace says so.
        if (audioSeen && !AddAudio(header, firstAudio)) {
            ClientTrace().OutInfo(__FILE__, __LINE__, "recording %s without sound (audio codec 0x%x)",
                                  path.c_str(), header.audioCodec);
        }
        AVDictionary* options = nullptr;
        // A fragment at every key frame and at most every two seconds; the index
        // of each travels with it, so the file is playable up to its last fragment.
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set(&options, "frag_duration", "2000000", 0);
        const int rc = avformat_write_header(m_fmt, &options);
        av_dict_free(&options);
        if (rc < 0) {
            error = WriteError("cannot start the MP4 file", rc);
            ::unlink(path.c_str());
            return false;
        }
        // Flushing here puts the file's header on disk before any picture arrives.
        avio_flush(m_fmt->pb);
        // m_t0 is set last, because HeaderWritten tests it; the key frame becomes time 0 of the
        // file.
        m_t0 = BlockMs(key.header);
        return true;
    }

    bool WriteVideo(const Block& b, bool key, std::string& error) {
        // Example: with m_t0 at 1000000000, a block stamped 1000000040 is written at 40 ms.
        int64_t ms = BlockMs(b.header) - m_t0;
        if (m_lastVideo >= 0) {
            // Capture times that do not move on (a camera clock set back) still
            // give a file whose times only grow.
            if (ms <= m_lastVideo) ms = m_lastVideo + 1;
            const int64_t step = ms - m_lastVideo;
            // Running average of the frame spacing with weight 1/8, in integer arithmetic. For
            // example, an average of 40 and a step of 33 give (280 + 33) / 8 = 39. A gap of a
            // second or more leaves it unchanged.
            if (step < 1000) m_frameMs = (m_frameMs * 7 + step) / 8;
        } else if (ms < 0) {
            ms = 0;
        }
        AVPacket* pkt = av_packet_alloc();
        pkt->data = const_cast<uint8_t*>(b.payload.data());
        pkt->size = int(b.payload.size());
        pkt->pts = pkt->dts = ms;
        // The duration is at least 1 ms, so the last frame of a fragment still has a length.
        pkt->duration = std::max<int64_t>(1, m_frameMs);
        pkt->stream_index = m_video->index;
        if (key) pkt->flags |= AV_PKT_FLAG_KEY;
        // The muxer may have chosen a finer time base for the track.
        av_packet_rescale_ts(pkt, AVRational{1, 1000}, m_video->time_base);
        const int rc = av_write_frame(m_fmt, pkt);
        av_packet_free(&pkt);
        if (rc < 0) {
            error = WriteError("cannot write the recording", rc);
            return false;
        }
        m_lastVideo = ms;
        if (key) {
            // The fragment that this key frame closed is complete: put it on disk now.
            avio_flush(m_fmt->pb);
            // Errors from the write callback can surface only at this flush, so the sticky
            // m_ioError is checked here. m_flushed counts the frames before this key frame,
            // because m_frames is not yet increased.
            if (m_ioError) {
                error = WriteError("cannot write the recording", AVERROR(m_ioError));
                return false;
            }
            m_flushed = m_frames;
        }
        ++m_frames;
        return true;
    }

    bool WriteAudio(const Block& b, std::string& error) {
        // Audio is dropped without error when the file has no sound track, or when it comes before
        // the file's first picture.
        if (!m_audio) return true;
        const int64_t ms = BlockMs(b.header) - m_t0;
        if (ms < 0) return true;
        // The time is turned into a sample position; for example, 250 ms at 8000 Hz is sample
        // 2000.
        const int64_t at = ms * m_sampleRate / 1000;
        // AAC is copied without its ADTS header, and each frame counts as 1024 samples. Frames
        // whose rate differs from the track's are dropped.
        if (m_copyAac) {
            size_t headerLen = 0;
            uint8_t asc[2];
            int rate = 0, channels = 0;
            if (!ParseAdts(b.payload.data(), b.payload.size(), headerLen, asc, rate, channels) ||
                rate != m_sampleRate)
                return true;
            // Positions run on contiguously and jump ahead only for a gap of more than 500 ms
            // (8000 samples at 16000 Hz), so small jitter does not move the track. The trailing
            // comma expression advances the position only after a successful write.
            if (m_nextSample < 0 || at > m_nextSample + kAudioGapMs * m_sampleRate / 1000) m_nextSample = at;
            return WriteAudioPacket(b.payload.data() + headerLen, int(b.payload.size() - headerLen),
                                    m_nextSample, 1024, error) &&
                   (m_nextSample += 1024, true);
        }
        if (m_nextSample < 0) m_nextSample = at;
        // The gap test counts the PCM still waiting. Before the jump, that PCM is encoded, padded
        // with silence, at its old position.
        if (at > m_nextSample + int64_t(m_pcm.size()) + kAudioGapMs * m_sampleRate / 1000) {
            if (!EncodePcm(true, error)) return false;
            m_nextSample = at;
        }
        const bool alaw = m_audioCodec == kAudioG711A;
        // Each G.711 byte is one sample, scaled to floats in [-1, 1) for the planar-float encoder.
        for (uint8_t c : b.payload)
            m_pcm.push_back(float(alaw ? ALawToLinear(c) : MuLawToLinear(c)) / 32768.0f);
        return EncodePcm(false, error);
    }

    // Ends the file with its trailer; false when that failed (the fragments
    // already written stay playable).
    bool Close(std::string* error = nullptr) {
        // Steps run in order: pad and encode any PCM left, then drain, write the trailer, flush,
        // and free the I/O context and its buffer. After that come the encoder, the frame and the
        // descriptor. Nulling m_fmt and m_fd makes a second call, such as the destructor's, do
        // nothing more.
        bool ok = true;
        if (m_fmt) {
            if (HeaderWritten()) {
                std::string ignored;
                // Audio errors here go to a discarded string, so the trailer is still written.
                if (m_encoder) EncodePcm(true, ignored), Drain(ignored);
                const int rc = av_write_trailer(m_fmt);
                if (m_fmt->pb) avio_flush(m_fmt->pb);
                if (rc < 0 || m_ioError) {
                    ok = false;
                    if (error)
                        *error = WriteError("cannot finish the recording", rc < 0 ? rc : AVERROR(m_ioError));
                }
            }
            if (m_fmt->pb) {
                // avio_context_free leaves the buffer to the caller, so it is freed separately; by
                // then it may be a buffer libav put in place of the one allocated in Open.
                av_freep(&m_fmt->pb->buffer);
                avio_context_free(&m_fmt->pb);
            }
            avformat_free_context(m_fmt);
            m_fmt = nullptr;
        }
        avcodec_free_context(&m_encoder);
        av_frame_free(&m_frame);
        if (m_fd >= 0) {
            // A failed close is reported only if nothing failed earlier, so the first error is the
            // one kept.
            if (::close(m_fd) != 0 && ok) {
                ok = false;
                if (error) *error = std::string("cannot finish the recording: ") + std::strerror(errno);
            }
            m_fd = -1;
        }
        return ok;
    }

    const std::string& PathName() const { return m_path; }
    int64_t Frames() const { return m_frames; }
    int64_t Flushed() const { return m_flushed; }
    int64_t AudioPackets() const { return m_audioPackets; }
    // The end of the last picture is its time plus the current average spacing.
    int64_t DurationMs() const { return m_lastVideo < 0 ? 0 : m_lastVideo + m_frameMs; }
    bool HasAudio() const { return m_audio != nullptr; }

private:
    bool HeaderWritten() const { return m_t0 != INT64_MIN; }

    std::string WriteError(const char* what, int rc) const {
        // A failure in the write callback is reported by its errno text, which says more than the
        // mapped libav code.
        if (m_ioError) return std::string(what) + ": " + std::strerror(m_ioError);
        return std::string(what) + ": " + AvError(rc);
    }

    static void PictureSize(bool h265, const std::vector<uint8_t>& frame, int& width, int& height) {
        const AVCodecID id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        AVCodecParserContext* parser = av_parser_init(id);
        AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
        if (parser && ctx) {
            // The frame is whole, so one parse call is enough to read the picture size from its
            // parameter sets; the parser needs zeroed padding after the input.
            parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
            std::vector<uint8_t> padded(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::memcpy(padded.data(), frame.data(), frame.size());
            uint8_t* out = nullptr;
            int outSize = 0;
            av_parser_parse2(parser, ctx, &out, &outSize, padded.data(), int(frame.size()), AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
            if (parser->width > 0 && parser->height > 0) width = parser->width, height = parser->height;
        }
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }

    bool AddAudio(const StreamHeader& header, const Block* firstAudio) {
        m_audioCodec = header.audioCodec;
        // A header that gives 0 for rate or channels is taken as 8000 Hz mono.
        m_sampleRate = int(header.sampleRate ? header.sampleRate : 8000);
        const int channels = int(header.channels ? header.channels : 1);
        if (header.audioCodec == kAudioAAC) {
            size_t headerLen = 0;
            uint8_t asc[2];
            int rate = 0, ch = 0;
            // For AAC, the rate and channel count come from the first ADTS header, not from the
            // stream header. Without a first audio block the track is not made, and the file is
            // recorded without sound.
            if (!firstAudio ||
                !ParseAdts(firstAudio->payload.data(), firstAudio->payload.size(), headerLen, asc, rate, ch))
                return false;
            m_sampleRate = rate;
            m_audio = avformat_new_stream(m_fmt, nullptr);
            m_audio->time_base = AVRational{1, m_sampleRate};
            AVCodecParameters* ap = m_audio->codecpar;
            ap->codec_type = AVMEDIA_TYPE_AUDIO;
            ap->codec_id = AV_CODEC_ID_AAC;
            ap->sample_rate = rate;
            av_channel_layout_default(&ap->ch_layout, ch);
            ap->frame_size = 1024;
            ap->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(ap->extradata, asc, 2);
            ap->extradata_size = 2;
            m_copyAac = true;
            return true;
        }
        // Only mono G.711 is encoded; any other codec gives a file without sound.
        if (header.audioCodec != kAudioG711A && header.audioCodec != kAudioG711U) return false;
        if (channels != 1) return false;
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) return false;
        m_encoder = avcodec_alloc_context3(aac);
        m_encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_encoder->sample_rate = m_sampleRate;
        av_channel_layout_default(&m_encoder->ch_layout, 1);
        // G.711 carries telephone speech (300-3400 Hz in 8-bit log samples):
        // 12 kbit/s of AAC-LC over that band keeps it, and the encoder's work
        // grows with the bits it has to place -- on a steady tone, its worst
        // case, 12 kbit/s costs less than half of 16 and a quarter of 32, which
        // is what lets sixteen panes record at once.
        m_encoder->bit_rate = 12000;
        // Example: at 8000 Hz the cutoff is 3400 Hz; at 6000 Hz it is the Nyquist limit, 3000 Hz.
        m_encoder->cutoff = std::min(3400, m_sampleRate / 2);
        m_encoder->time_base = AVRational{1, m_sampleRate};
        // With this flag, the encoder puts its AudioSpecificConfig in extradata, which
        // avcodec_parameters_from_context copies to the track.
        m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder: 8 kHz speech needs no search for the best quantisers,
        // and sixteen panes recording at once must stay cheap.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_coder", "fast", 0);
        av_dict_set(&options, "aac_pns", "0", 0);
        av_dict_set(&options, "aac_tns", "0", 0);
        const int rc = avcodec_open2(m_encoder, aac, &options);
        av_dict_free(&options);
        if (rc < 0) {
            avcodec_free_context(&m_encoder);
            return false;
        }
        m_frame = av_frame_alloc();
        m_audio = avformat_new_stream(m_fmt, nullptr);
        m_audio->time_base = AVRational{1, m_sampleRate};
        avcodec_parameters_from_context(m_audio->codecpar, m_encoder);
        return true;
    }

    // Encodes whole frames of the PCM waiting; `flush` pads the rest with silence.
    bool EncodePcm(bool flush, std::string& error) {
        if (!m_encoder) return true;
        // Example: with 2500 samples waiting and frames of 1024, two frames are sent and 452
        // samples stay. With flush, the buffer is padded to 3072 and three frames are sent.
        const size_t frameSize = size_t(m_encoder->frame_size > 0 ? m_encoder->frame_size : 1024);
        if (flush && !m_pcm.empty())
            m_pcm.resize(((m_pcm.size() + frameSize - 1) / frameSize) * frameSize, 0.0f);
        size_t used = 0;
        while (m_pcm.size() - used >= frameSize) {
            av_frame_unref(m_frame);
            m_frame->format = AV_SAMPLE_FMT_FLTP;
            m_frame->nb_samples = int(frameSize);
            m_frame->sample_rate = m_sampleRate;
            av_channel_layout_default(&m_frame->ch_layout, 1);
            if (av_frame_get_buffer(m_frame, 0) < 0) {
                error = "out of memory";
                return false;
            }
            std::memcpy(m_frame->data[0], m_pcm.data() + used, frameSize * sizeof(float));
            // Frame times come from m_nextSample, so the encoded track follows the samples fed to
            // it rather than the block times.
            m_frame->pts = m_nextSample;
            m_nextSample += int64_t(frameSize);
            used += frameSize;
            // If sending fails, error is still empty and gets the generic message; if Drain
            // failed, its own message is kept.
            if (avcodec_send_frame(m_encoder, m_frame) < 0 || !Drain(error))
                return error.empty() ? (error = "audio encoder failed", false) : false;
        }
        // The consumed prefix is removed once per call, not once per frame.
        m_pcm.erase(m_pcm.begin(), m_pcm.begin() + long(used));
        return true;
    }

    bool Drain(std::string& error) {
        AVPacket* pkt = av_packet_alloc();
        bool ok = true;
        // Takes every packet the encoder has ready; it stops on EAGAIN or EOF, or on the first
        // write that fails.
        while (ok && avcodec_receive_packet(m_encoder, pkt) == 0) {
            // The encoder's priming packet lies before the recording's start.
            if (pkt->pts >= 0) ok = WriteAudioPacket(pkt->data, pkt->size, pkt->pts, pkt->duration, error);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return ok;
    }

    bool WriteAudioPacket(const uint8_t* data, int size, int64_t pts, int64_t duration, std::string& error) {
        // A packet whose time is not after the last one written is dropped, so the track's times
        // only grow.
        if (pts <= m_lastAudio) return true;
        AVPacket* pkt = av_packet_alloc();
        pkt->data = const_cast<uint8_t*>(data);
        pkt->size = size;
        pkt->pts = pkt->dts = pts;
        pkt->duration = duration;
        pkt->stream_index = m_audio->index;
        pkt->flags |= AV_PKT_FLAG_KEY;
        // Converts from sample units to whatever base the muxer kept for the audio track.
        av_packet_rescale_ts(pkt, AVRational{1, m_sampleRate}, m_audio->time_base);
        const int rc = av_write_frame(m_fmt, pkt);
        av_packet_free(&pkt);
        if (rc < 0) {
            error = WriteError("cannot write the recording", rc);
            return false;
        }
        m_lastAudio = pts;
        ++m_audioPackets;
        return true;
    }

    // Writes the whole buffer or fails. A limit below 0 means no limit; otherwise the limit caps
    // the bytes written to this file. Example: with a limit of 1000, 900 bytes written and 300 to
    // write, 100 are written and then ENOSPC is returned. Once set, the error makes every later
    // write fail.
    static int WritePacket(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<CMuxer*>(opaque);
        if (self->m_ioError) return AVERROR(self->m_ioError);
        const int64_t limit = self->m_writeLimit.load();
        int done = 0;
        while (done < size) {
            if (limit >= 0 && self->m_written >= limit) {
                self->m_ioError = ENOSPC;
                return AVERROR(ENOSPC);
            }
            size_t chunk = size_t(size - done);
            if (limit >= 0) chunk = std::min<size_t>(chunk, size_t(limit - self->m_written));
            const ssize_t n = ::write(self->m_fd, buf + done, chunk);
            if (n < 0 && errno == EINTR) continue;
            // A write of 0 bytes is treated as EIO, so the loop cannot spin without progress.
            if (n <= 0) {
                self->m_ioError = n < 0 ? errno : EIO;
                return AVERROR(self->m_ioError);
            }
            done += int(n);
            self->m_written += n;
        }
        return size;
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<CMuxer*>(opaque);
        // AVSEEK_SIZE asks for the file's size rather than a move. AVSEEK_FORCE is removed because
        // lseek does not know it.
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->m_fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->m_fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

    // A reference to the recorder's counter; the recorder must outlive each muxer, which holds
    // because muxers live only inside Run.
    std::atomic<int64_t>& m_writeLimit;
    int m_fd = -1;
    int m_ioError = 0;
    int64_t m_written = 0;
    std::string m_path;
    AVFormatContext* m_fmt = nullptr;
    AVStream* m_video = nullptr;
    AVStream* m_audio = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVFrame* m_frame = nullptr;
    bool m_copyAac = false;
    uint32_t m_audioCodec = 0;
    int m_sampleRate = 8000;
    std::vector<float> m_pcm;
    // -1 means no audio position yet; the first audio block sets it.
    int64_t m_nextSample = -1;
    int64_t m_lastAudio = -1;
    // INT64_MIN means the header is not written yet (see HeaderWritten).
    int64_t m_t0 = INT64_MIN;
    int64_t m_lastVideo = -1;
    int64_t m_frameMs = kDefaultFrameMs;
    int64_t m_frames = 0;
    int64_t m_flushed = 0;
    int64_t m_audioPackets = 0;
};

// m_path starts as the base path; it changes only when a later file gets a numbered name. No
// thread runs until Start.
CRecorder::CRecorder(std::string path, const StreamHeader& header, size_t queueBytes)
    : m_basePath(std::move(path)), m_queueLimit(queueBytes), m_header(header), m_path(m_basePath) {}

CRecorder::~CRecorder() {
    Stop();
}

// A second call while the thread exists does nothing. If the thread cannot be made, the recorder
// is failed, with the system's message in m_error.
bool CRecorder::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_thread.joinable()) return true;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        m_error = e.what();
        m_state = kFailed;
        return false;
    }
    return true;
}

// The new header goes through the queue as a HEAD block, so it takes effect in order with the
// frames around it. It is copied byte by byte, is not counted in m_queuedBytes, and wakes the
// writer at once.
void CRecorder::SetHeader(const StreamHeader& header) {
    Block b;
    b.header = FrameHeader{};
    b.header.sdkCode = FourCC::RBCD;
    b.header.frameType = FourCC::HEAD;
    b.payload.assign(reinterpret_cast<const uint8_t*>(&header),
                     reinterpret_cast<const uint8_t*>(&header) + sizeof(header));
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping || m_state == kFailed) return;
    m_queue.push_back(std::move(b));
    m_wake.notify_one();
}

// A block is a FrameHeader followed by its payload; only I, P and audio frames are kept. Only
// payload bytes count toward the limit, and going over it fails the whole recording instead of
// dropping the block. The writer is woken only every kBatchBlocks blocks; otherwise it wakes after
// kBatchWait.
void CRecorder::Push(const uint8_t* block, int length) {
    if (length < int(sizeof(FrameHeader))) return;
    FrameHeader h;
    std::memcpy(&h, block, sizeof(h));
    const size_t payload = size_t(length) - sizeof(h);
    if (h.frameType != FourCC::I_FR && h.frameType != FourCC::P_FR && h.frameType != FourCC::A_FR) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping || m_state == kFailed) return;
    if (m_queuedBytes + payload > m_queueLimit) {
        m_error = "the disk does not keep up with the stream";
        m_state = kFailed;
        m_wake.notify_one();
        return;
    }
    Block b;
    b.header = h;
    b.payload.assign(block + sizeof(h), block + length);
    m_queuedBytes += payload;
    m_queue.push_back(std::move(b));
    if (m_queue.size() >= kBatchBlocks) m_wake.notify_one();
}

// Run leaves the loop only once the queue is empty, so everything pushed before Stop is written
// before the join returns. The state becomes kFinished unless the recording failed.
void CRecorder::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable()) m_thread.join();
    State s = m_state.load();
    if (s != kFailed) m_state = kFinished;
}

std::string CRecorder::Error() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_error;
}

size_t CRecorder::QueuedBytes() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queuedBytes;
}

std::string CRecorder::Path() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_path;
}

std::vector<std::string> CRecorder::Files() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files;
}

// Only the first error is kept; later calls return without changing it.
void CRecorder::Fail(const std::string& error) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state == kFailed) return;
    m_error = error;
    m_state = kFailed;
    ClientTrace().OutErr(__FILE__, __LINE__, "recording %s stopped: %s", m_path.c_str(), error.c_str());
}

void CRecorder::Run() {
    pthread_setname_np(pthread_self(), "recorder");  // for top -H and the benchmark's thread accounting
    std::unique_ptr<CMuxer> muxer;
    // A local copy of the header: HEAD blocks change it, and each new file is opened with its
    // current value.
    StreamHeader header = m_header;
    bool audioSeen = false;
    Block firstAudio;
    int fileCount = 0;
    // Pictures from the first key frame, held until the stream shows whether it has sound.
    std::vector<Block> held;
    // After each picture, the muxer's counters are copied to the recorder's fields so other
    // threads can read them.
    auto writeVideo = [&](const Block& v) {
        std::string error;
        if (!muxer->WriteVideo(v, v.header.frameType == FourCC::I_FR, error)) {
            Fail(error);
            return false;
        }
        m_videoFrames = muxer->Frames();
        m_flushedFrames = muxer->Flushed();
        m_durationMs = muxer->DurationMs();
        return true;
    };
    // Opens the file at held[0] and writes what is held; false when the recording failed.
    auto flushHeld = [&] {
        if (held.empty()) return true;
        // Every file after the first gets a number before the extension: cam.mp4 is followed by
        // cam_2.mp4, then cam_3.mp4.
        std::string path = m_basePath;
        if (fileCount > 0) {
            const size_t dot = m_basePath.rfind('.');
            path = m_basePath.substr(0, dot) + "_" + std::to_string(fileCount + 1) + m_basePath.substr(dot);
        }
        auto opened = std::make_unique<CMuxer>(m_writeLimit);
        std::string error;
        if (!opened->Open(path, header, held.front(), audioSeen, audioSeen ? &firstAudio : nullptr, error)) {
            held.clear();
            // A key frame without parameter sets: the next one may carry them.
            if (error.find("parameter sets") != std::string::npos) return true;
            opened->Close();
            Fail(error);
            return false;
        }
        muxer = std::move(opened);
        ++fileCount;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_path = path;
            m_files.push_back(path);
        }
        m_videoFrames = 0;
        m_flushedFrames = 0;
        m_state = kRecording;
        for (const Block& v : held) {
            if (!writeVideo(v)) return false;
        }
        held.clear();
        return true;
    };
    auto finish = [&] {
        if (!muxer) return;
        std::string error;
        if (muxer->Close(&error))
            m_flushedFrames = muxer->Frames();
        else
            Fail(error);
        muxer.reset();
    };
    std::deque<Block> batch;
    for (;;) {
        if (m_state == kFailed) break;
        if (batch.empty()) {
            // Blocks are taken in batches (a few per wake-up, or what came within
            // kBatchWait), so sixteen recordings do not wake sixteen threads per frame.
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait_for(guard, kBatchWait, [&] {
                return m_queue.size() >= kBatchBlocks || m_stopping || m_state == kFailed;
            });
            // A failure set by Push ends the loop even if blocks are still queued.
            if (m_state == kFailed) break;
            if (m_queue.empty()) {
                if (m_stopping) break;  // all written
                continue;
            }
            // The whole queue is taken under the lock and then written without it; HEAD blocks
            // were never counted, so they subtract nothing.
            batch.swap(m_queue);
            for (const Block& queued : batch)
                m_queuedBytes -= queued.header.frameType == FourCC::HEAD ? 0 : queued.payload.size();
        }
        Block b = std::move(batch.front());
        batch.pop_front();
        const uint32_t type = b.header.frameType;
        std::string error;
        if (type == FourCC::HEAD) {
            StreamHeader next;
            std::memcpy(&next, b.payload.data(), sizeof(next));
            // A new video codec: the pictures held, or the open file, belong to the old codec. The
            // file is closed, and the next one starts at a key frame of the new codec with a
            // numbered name. A codec of 0 changes nothing.
            if (next.videoCodec != 0 && next.videoCodec != header.videoCodec) {
                held.clear();
                if (muxer) {
                    finish();
                    m_state = kWaitingKey;
                }
            }
            if (next.videoCodec != 0) header.videoCodec = next.videoCodec;
            // The audio fields are replaced together, and only when an audio codec is given; a
            // file already open keeps its track.
            if (next.audioCodec != 0) {
                header.audioCodec = next.audioCodec;
                header.sampleRate = next.sampleRate;
                header.channels = next.channels;
                header.bitsPerSample = next.bitsPerSample;
            }
            continue;
        }
        if (type == FourCC::A_FR) {
            // The first audio block before any file is kept, so AddAudio can read its ADTS header.
            // audioSeen then stays set for later files.
            if (!muxer && !audioSeen) {
                audioSeen = true;
                firstAudio = b;
            }
            // Sound came while the first pictures waited: the file gets a sound track.
            if (!muxer && !flushHeld()) break;
            if (muxer) {
                if (!muxer->WriteAudio(b, error)) {
                    Fail(error);
                    break;
                }
                m_audioPackets = muxer->AudioPackets();
            }
            continue;
        }
        if (muxer) {
            if (!writeVideo(b)) break;
            continue;
        }
        // Before a file exists, pictures are skipped until a key frame of a recordable codec, so a
        // file always begins with one.
        if (held.empty() && (type != FourCC::I_FR || !IsVideoCodecRecordable(header.videoCodec))) continue;
        const int64_t at = BlockMs(b.header);
        held.push_back(std::move(b));
        // A stream without sound: the file starts once a second of pictures has waited for it.
        if ((audioSeen || at - BlockMs(held.front().header) >= kAudioWaitMs) && !flushHeld()) break;
    }
    // Pictures still held at the end are written, without sound if none came, unless the recording
    // failed.
    if (m_state != kFailed) flushHeld();
    finish();
    std::lock_guard<std::mutex> guard(m_lock);
    // Blocks left behind by a failure are dropped, and the byte count is reset so Push's limit and
    // QueuedBytes start from zero.
    m_queue.clear();
    m_queuedBytes = 0;
}

// Control characters, path separators and the characters `: * ? " < > |` become '_'. Example:
// "Front/Door:1" becomes "Front_Door_1".
std::string SafeFileName(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|')
            out += '_';
        else
            out += char(c);
    }
    // Cut at 64 bytes, never inside a UTF-8 sequence.
    if (out.size() > 64) {
        // Bytes of the form 10xxxxxx continue a UTF-8 sequence. Backing up to the lead byte drops
        // a character that would be cut in half.
        size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    // No ".." anywhere, no hidden names, nothing a name cannot start or end with.
    std::string clean;
    for (size_t i = 0; i < out.size(); ++i) {
        // Each run of two or more dots becomes one '_'. Example: "a...b" becomes "a_b".
        if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
            while (i + 1 < out.size() && out[i + 1] == '.') ++i;
            clean += '_';
        } else {
            clean += out[i];
        }
    }
    out = clean;
    // Leading and trailing dots, spaces and underscores are removed. Example: ".hidden_" becomes
    // "hidden", and a name with nothing left becomes "camera".
    auto trimmed = [](char c) { return c == '.' || c == ' ' || c == '_'; };
    while (!out.empty() && trimmed(out.front())) out.erase(out.begin());
    while (!out.empty() && trimmed(out.back())) out.pop_back();
    if (out.empty()) out = "camera";
    return out;
}

std::string RecordingPath(const std::string& dataDir, const std::string& camera, const struct tm& t) {
    // The path is dataDir + YYYY-MM-DD/rec/ by plain concatenation, so dataDir must end with '/'.
    const std::string folder = RbUtility::FormatString("%s%04d-%02d-%02d/rec/", dataDir.c_str(),
                                                       t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    // Creates each directory level in turn, skipping a leading root '/'. Errors, such as a level
    // that already exists, are ignored, and Open reports any real failure.
    for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
        ::mkdir(folder.substr(0, pos).c_str(), 0755);
    }
    const std::string stem = folder + SafeFileName(camera) +
                             RbUtility::FormatString("_%04d-%02d-%02d_%02d-%02d-%02d", t.tm_year + 1900,
                                                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string path = stem + ".mp4";
    struct stat st {};
    // Any existing entry, a link included, moves on to _2, _3 and so on up to _999. After that the
    // last name is returned as it is, and Open's O_EXCL then refuses it.
    for (int n = 2; ::lstat(path.c_str(), &st) == 0 && n < 1000; ++n)
        path = stem + "_" + std::to_string(n) + ".mp4";
    return path;
}

// The reader's blocks are pushed into a recorder as if they were a live stream, with a 64 MiB
// queue. No HEAD blocks are pushed, so everything goes into the one target file.
bool RemuxToMp4(const std::string& source, const std::string& target, std::string& error) {
    CMediaReader reader;
    if (!reader.Open(source, error)) return false;
    CRecorder recorder(target, reader.Header(), size_t(64) << 20);
    if (!recorder.Start()) {
        error = recorder.Error();
        return false;
    }
    std::vector<uint8_t> block;
    int64_t ms = 0;
    // The loop ends at the end of the source or as soon as the recorder fails.
    while (reader.Next(block, ms) && recorder.GetState() != CRecorder::kFailed) {
        // The writer keeps up with the disk, not with the reader.
        while (recorder.QueuedBytes() > (size_t(4) << 20))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        recorder.Push(block.data(), int(block.size()));
    }
    recorder.Stop();
    if (recorder.GetState() == CRecorder::kFailed) {
        error = recorder.Error();
        return false;
    }
    // A read error, or a source with no recordable picture, deletes the target; a failure inside
    // the recorder leaves whatever it wrote.
    if (!reader.Error().empty() || recorder.VideoFrames() == 0) {
        error = reader.Error().empty() ? "no picture to write" : reader.Error();
        ::unlink(target.c_str());
        return false;
    }
    return true;
}
