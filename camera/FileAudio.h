// The sound of a media file as the camera's microphone: its audio stream
// decoded and converted (libswresample) to 8000 Hz mono 16-bit samples,
// the file looped forever. The samples are handed out by count; the caller
// paces them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace ktcam {

class CFileAudio {
public:
    CFileAudio() = default;
    ~CFileAudio();
    CFileAudio(const CFileAudio&) = delete;
    CFileAudio& operator=(const CFileAudio&) = delete;

    // False when the file cannot be read, has no audio stream or no decoder for it.
    bool Open(const std::string& path, std::string& error);
    // The next n samples; false when the file gives none any more.
    bool Read(int16_t* pcm, int n);

private:
    bool Refill();  // converts the next decoded packet into m_pending
    void Convert(const AVFrame* frame);

    AVFormatContext* m_fmt = nullptr;
    AVCodecContext* m_decoder = nullptr;
    SwrContext* m_swr = nullptr;  // set up on the first frame, from its own format
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    int m_audio = -1;
    std::vector<int16_t> m_pending;
    size_t m_used = 0;  // samples of m_pending already handed out
};

}  // namespace ktcam
