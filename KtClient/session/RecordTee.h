// The record tee: sits on a live stream, keeps the stream's description as the
// camera reports it and, while a recording runs, hands every block to the
// recorder. The one place where a live stream meets CRecorder; a camera
// session, the recording tests and record_bench all record through it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "KtClient/link/tutk_net.h"
#include "KtClient/rec/Recorder.h"
#include "Pubinc/BasePlaySDK.h"

class CRecordTee : public CBOnAVData {
public:
    CRecordTee();
    ~CRecordTee() override;
    CRecordTee(const CRecordTee&) = delete;
    CRecordTee& operator=(const CRecordTee&) = delete;

    // The stream as last described: G.711 A-law, mono, 8 kHz until the camera says otherwise.
    StreamHeader Header() const;

    // Starts a recording into `path` (a new file; written from the next key
    // frame). False with the reason in `error`. A running recording is kept.
    bool Start(const std::string& path, std::string& error);
    // The same with a recorder made by the caller (not started yet).
    bool Start(std::unique_ptr<CRecorder> recorder, std::string& error);
    // Ends the recording and gives the finished recorder for its final state
    // (null when none ran). Finalising runs outside the tee's lock, so frames
    // that keep arriving never wait for the disk.
    std::unique_ptr<CRecorder> Stop();
    bool Recording() const;
    // The running recorder's file ("" when none).
    std::string Path() const;
    // The running recorder, for its state; valid until Stop, on the thread that calls Start and Stop.
    const CRecorder* Recorder() const { return m_recorder.get(); }
    // Video blocks that passed the tee since it was made.
    int64_t VideoBlocks() const;

    void OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                    uint32_t bitsPerSample) override;
    void OnAVData(const uint8_t* block, int length, uint32_t frameType) override;

protected:
    // Told of every block handed to the recorder, under the tee's lock (a
    // subclass sees exactly what was recorded).
    virtual void OnRecorded(const uint8_t* block, int length, uint32_t frameType) {
        (void)block, (void)length, (void)frameType;
    }

private:
    mutable std::mutex m_lock;  // the header, the recorder pointer and the count
    StreamHeader m_header;
    std::unique_ptr<CRecorder> m_recorder;
    int64_t m_videoBlocks = 0;
};
