// The record tee.
#include "KtClient/session/RecordTee.h"

// Only the audio fields of the blank header are set here; they stay in force until OnAVFormat
// reports a non-zero audio codec.
CRecordTee::CRecordTee() : m_header(StreamHeader::Blank()) {
    m_header.audioCodec = kAudioG711A;
    m_header.channels = 1;
    m_header.sampleRate = 8000;
    m_header.bitsPerSample = 16;
}

CRecordTee::~CRecordTee() {
    // A recording still running when the tee goes is stopped and finalised here, and the returned
    // recorder is discarded.
    Stop();
}

StreamHeader CRecordTee::Header() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_header;
}

bool CRecordTee::Start(const std::string& path, std::string& error) {
    if (Recording()) return true;
    // Header() takes its own lock, so the recorder is built from a copy of the header, outside the
    // tee's lock.
    return Start(std::make_unique<CRecorder>(path, Header()), error);
}

bool CRecordTee::Start(std::unique_ptr<CRecorder> recorder, std::string& error) {
    if (Recording()) return true;
    // The recorder starts before the lock is taken, so blocks arriving meanwhile are neither
    // pushed nor held up.
    if (!recorder->Start()) {
        error = recorder->Error();
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // The header may have changed while the recorder started.
    recorder->SetHeader(m_header);
    // The recorder is published only once it has started, so OnAVData never pushes into one that
    // failed or is still starting.
    m_recorder = std::move(recorder);
    return true;
}

std::unique_ptr<CRecorder> CRecordTee::Stop() {
    std::unique_ptr<CRecorder> recorder;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Once the pointer is moved out, OnAVData sees null and stops pushing, so the recorder's
        // Stop below runs with no push racing it.
        recorder = std::move(m_recorder);
    }
    if (recorder) recorder->Stop();
    return recorder;
}

bool CRecordTee::Recording() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_recorder != nullptr;
}

std::string CRecordTee::Path() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_recorder ? m_recorder->Path() : std::string();
}

int64_t CRecordTee::VideoBlocks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_videoBlocks;
}

void CRecordTee::OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                            uint32_t bitsPerSample) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A zero codec means that part was not reported: the audio fields change only together, and
    // the video codec only on its own non-zero value.
    if (audioCodec != 0) {
        m_header.audioCodec = audioCodec;
        m_header.channels = channels;
        m_header.sampleRate = sampleRate;
        m_header.bitsPerSample = bitsPerSample;
    }
    if (videoCodec != 0) m_header.videoCodec = videoCodec;
    if (m_recorder) m_recorder->SetHeader(m_header);
}

void CRecordTee::OnAVData(const uint8_t* block, int length, uint32_t frameType) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Every block whose type is not the audio frame type counts as video, whether or not a
    // recording runs.
    if (frameType != FourCC::A_FR) ++m_videoBlocks;
    if (!m_recorder) return;
    m_recorder->Push(block, length);
    OnRecorded(block, length, frameType);
}
