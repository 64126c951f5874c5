// One video input opened with libavformat: a media file, looped forever, or
// a V4L2 device (/dev/videoN, through libavdevice). Packets come out one by
// one with their distance in time from the previous one (from the file's
// timestamps, 25 fps when it has none); a file's H.264 or H.265 packets can
// come out in Annex-B form (parameter sets before key frames) to be sent as
// they are, or any packet can be decoded to pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVBSFContext;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace ktcam {

class CMediaInput {
public:
    CMediaInput() = default;
    ~CMediaInput();
    CMediaInput(const CMediaInput&) = delete;
    CMediaInput& operator=(const CMediaInput&) = delete;

    static bool IsDevice(const std::string& url);  // a /dev/ path
    // Opens the input and its video decoder; false with a one-line reason.
    // While *abort is true, blocking reads give up (for a device thread).
    bool Open(const std::string& url, std::string& error, const std::atomic<bool>* abort = nullptr);
    // 78 (H.264) or 80 (H.265) when a file's packets can be sent without
    // re-encoding; 0 for other codecs and for devices.
    uint16_t CopyCodec() const { return m_copyCodec; }
    // The next video packet, in Annex-B form when annexB (only with a
    // CopyCodec). gapNs: its time after the previous packet (0 for the
    // first). A file starts over at its end; false on an error or the end
    // of a device's stream.
    bool NextPacket(AVPacket* out, int64_t& gapNs, bool annexB);
    // Decodes a packet NextPacket gave without annexB; `picture` is called
    // for every picture that comes out.
    bool Decode(const AVPacket* packet, const std::function<void(const AVFrame*)>& picture);

private:
    bool ReadVideo(AVPacket* out);  // raw packet of the video stream, looping a file
    int64_t Gap(const AVPacket* packet);

    AVFormatContext* m_fmt = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVBSFContext* m_annexB = nullptr;  // null when the packets are Annex B already
    AVFrame* m_picture = nullptr;
    int m_video = -1;
    bool m_device = false;
    uint16_t m_copyCodec = 0;
    int64_t m_lastDts;                  // stream time base; AV_NOPTS_VALUE before the first packet
    int64_t m_defaultGapNs = 40000000;  // one frame at the stream's rate, 25 fps when unknown
};

}  // namespace ktcam
