// One connection to an RTSP camera through FFmpeg's RTSP client, its packets
// given out as frame blocks (a frame header and the payload, as a P2P
// camera's live stream gives them): H.264 and H.265 in Annex-B form as they
// came, with the parameter sets put before a key frame that lacks them; AAC
// with an ADTS header; G.711 as it came. The stream waits for its first key
// frame. Times are the camera's, laid on the wall clock at the first packet.
//
// Kept apart from the link's other headers: FFmpeg's names clash with them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

class CRtspStream {
public:
    // abandon: asked during every blocking step; true ends it (Open and Next then fail with kAbandoned).
    explicit CRtspStream(std::function<bool()> abandon);
    ~CRtspStream();
    CRtspStream(const CRtspStream&) = delete;
    CRtspStream& operator=(const CRtspStream&) = delete;

    static constexpr int kAbandoned = 1;  // a positive result: not an error of the camera's

    // Connects (RTSP over TCP) and reads the stream's description; 0, kAbandoned, or a negative
    // FFmpeg error. url may carry credentials: it is never written anywhere.
    int Open(const std::string& url, int timeoutMs);
    // What the stream holds once open: the video code of the stream header (kVideoH264b or
    // kVideoH265), and the sound's (0: none this client plays) with its rate and channels.
    uint32_t VideoCodec() const { return m_videoCode; }
    uint32_t AudioCodec() const { return m_audioCode; }
    uint32_t SampleRate() const { return m_sampleRate; }
    uint32_t Channels() const { return m_channels; }
    // The next frame block and its type (I_FR, P_FR or A_FR); 0, kAbandoned, or a negative error
    // (the end of the stream too). timeoutMs: the longest wait for a packet.
    int Next(std::vector<uint8_t>& block, uint32_t& type, int timeoutMs);
    // Packet bytes read so far.
    int64_t Bytes() const { return m_bytes; }

    static bool Refused(int code);  // the camera refused the credentials (401, 403)
    static std::string ErrorText(int code);

private:
    static int Interrupted(void* opaque);

    std::function<bool()> m_abandon;
    int64_t m_deadlineMs = 0;
    AVFormatContext* m_fmt = nullptr;
    AVPacket* m_packet = nullptr;
    int m_video = -1, m_audio = -1;
    uint32_t m_videoCode = 0, m_audioCode = 0, m_sampleRate = 0, m_channels = 0;
    bool m_needKey = true;
    int64_t m_baseWall = -1, m_basePts = 0;
    uint32_t m_frameCount = 0, m_keyFrameCount = 0;
    int64_t m_bytes = 0;
};
