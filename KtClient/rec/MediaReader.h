// Reads a recording for playback: an MP4 written by the client's recorder (or
// any file libavformat opens with H.264/H.265 video), or a camera's raw
// Annex-B recording as downloaded. It gives the blocks the engine takes in
// file mode: a 36-byte frame header (type, payload length, time stamp) and
// the payload, video as Annex-B, AAC as ADTS frames, G.711 as it is.
//
// Time stamps are the file's presentation times from a fixed, non-zero base,
// so the engine paces pictures by their distance. A raw Annex-B file has no
// times: its frames are 1/25 s apart (the camera's rate) unless the stream
// says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Pubinc/BasePlaySDK.h"

struct AVFormatContext;
struct AVBSFContext;
struct AVPacket;

class CMediaReader {
public:
    // The base of the time stamps in the blocks, in seconds.
    static constexpr uint32_t kBaseSeconds = 1000000;

    CMediaReader();
    ~CMediaReader();
    CMediaReader(const CMediaReader&) = delete;
    CMediaReader& operator=(const CMediaReader&) = delete;

    // Opens the file and indexes its key frames (one pass without decoding).
    bool Open(const std::string& path, std::string& error);
    void Close();

    // Codecs and picture size; frame rate 0 (pictures are paced by their times).
    const StreamHeader& Header() const { return m_header; }
    // Time of the end of the last video frame, milliseconds.
    int64_t DurationMs() const { return m_durationMs; }
    int64_t VideoFrames() const { return m_videoFrames; }
    // Times of the key frames, in file order.
    const std::vector<int64_t>& KeyFrameTimes() const { return m_keyTimes; }

    // The next block in file order; false at the end of the file (or on a
    // read error, then Error() says which).
    bool Next(std::vector<uint8_t>& block, int64_t& ms);
    // Goes to the last key frame at or before ms (the first one when ms lies
    // before it); the next block is that key frame. Gives its time.
    bool Seek(int64_t ms, int64_t& keyMs);
    const std::string& Error() const { return m_error; }

    // Time stamp of a block made from a presentation time.
    static void Stamp(FrameHeader& h, int64_t ms);
    static int64_t TimeOf(const FrameHeader& h);

private:
    struct KeyEntry {
        int64_t ms;
        int64_t videoIndex;  // video packets before it
    };
    bool OpenFile(std::string& error);
    bool ReadPacket(AVPacket* pkt);
    int64_t VideoMs(const AVPacket* pkt);
    bool MakeVideoBlock(AVPacket* pkt, std::vector<uint8_t>& block, int64_t& ms, bool& got);
    bool MakeAudioBlock(const AVPacket* pkt, std::vector<uint8_t>& block, int64_t& ms);

    std::string m_path;
    std::string m_error;
    AVFormatContext* m_fmt = nullptr;
    AVBSFContext* m_bsf = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_video = -1;
    int m_audio = -1;
    bool m_raw = false;       // no times in the file: frame count / rate
    double m_frameMs = 40.0;  // raw files
    bool m_adts = false;      // AAC frames get an ADTS header
    uint8_t m_adtsProfile = 1, m_adtsRate = 11, m_adtsChannels = 1;
    int64_t m_videoIndex = 0;  // video packets read since the start
    int64_t m_startPts = 0;    // the video track's first time, in ms
    StreamHeader m_header;
    int64_t m_durationMs = 0;
    int64_t m_videoFrames = 0;
    std::vector<int64_t> m_keyTimes;
    std::vector<KeyEntry> m_keys;
    std::vector<std::vector<uint8_t>> m_pending;  // blocks made but not yet given
    std::vector<int64_t> m_pendingMs;
};
