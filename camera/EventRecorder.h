// What a camera does on motion: it judges the pictures of its sub stream
// (CMotionDetector) and, on an event, does what its alarm says: "record"
// writes the main stream to the memory card from a few seconds before the
// event (a ring buffer of encoded frames, starting at a key frame and
// bounded in bytes) until the event ends, in files named like every
// recording ("YYYYMMDD_HHMMSS.h264" by the UTC capture second of the first
// frame, raw Annex-B like the seeded clips); a recording longer than the
// segment time goes on in a new file at the next key frame. The recording
// schedule records the same way, continuously in its window. "buzzer" is
// logged (there is no buzzer here); "push" tells the camera's logged-in users
// of the event, with a small picture (SetOnEvent).
// After each recording the card is trimmed to its quota, oldest first.
//
// A file is written under its final name as the frames come, so the
// camera's recording list shows it while it grows.
//
// Printed on stdout, for scripts and tests:
//   "ktcam: motion UID start MS" / "ktcam: motion UID end MS"  (capture time, ms since 1970)
//   "ktcam: recording UID NAME"                                  (a file is opened)
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "camera/MediaHub.h"
#include "camera/MotionDetector.h"
#include "camera/Recordings.h"

namespace ktcam {

struct tagEventConfig {
    std::string uid;
    std::string codec = "h264";  // names the files' extension when the frames do not say their codec
    int64_t preRollMs = 3000;    // at least this much before the event, from the previous key frame
    int64_t quietMs = 10000;     // an event ends this long after the last moving picture
    int64_t segmentMs = 300000;  // longest file; the recording goes on in the next
    uint64_t ringBytes = 16 << 20;
    uint64_t quotaBytes = 2048ull << 20;
};

class CEventRecorder : public IMediaSink {
public:
    CEventRecorder(tagEventConfig config, const CRecordings& recordings);
    ~CEventRecorder() override;  // Stop()

    // The alarm in force and the camera's local time minus UTC, in ms (its
    // clock offset and its time zone): the alarm's window is local time.
    void SetAlarm(const ioctrl::SAlarm& alarm, int64_t localOffsetMs);
    // The recording schedule: while it is on and the local time lies in its
    // window the main stream is recorded continuously, in segments.
    void SetSchedule(const ioctrl::SRecordSchedule& schedule);
    // Ends a running recording (the event with it).
    void Stop();
    // Told of each event the alarm pushes ("触发消息推送"): its start (capture
    // ms), whether it is recorded, and a small JPEG of its first picture.
    // Called on the picture feed's thread, with no lock of the recorder held.
    using FOnEvent = std::function<void(int64_t captureMs, bool recorded, const std::vector<uint8_t>& jpeg)>;
    void SetOnEvent(FOnEvent onEvent);

    // IMediaSink: stream 0's frames fill the ring; stream 1's pictures are judged.
    void OnVideoFrame(int stream, const iotc::tagDeviceFrame& info, const uint8_t* data,
                      size_t size) override;
    void OnAudioFrame(const iotc::tagDeviceFrame&, const uint8_t*, size_t) override {}
    void OnPicture(int stream, const tagYuvPlanes& picture, int64_t captureMs) override;

private:
    struct tagRingFrame {
        int64_t captureMs;
        bool key;
        std::vector<uint8_t> data;
        uint16_t codec;  // of the frame information; 0 when not told
    };
    void OpenFile(const tagRingFrame& f);     // m_lock held
    void CloseFile();                         // m_lock held
    void Write(const tagRingFrame& f);        // m_lock held
    void Trim(int64_t nowMs);                 // m_lock held
    bool Scheduled(int64_t captureMs) const;  // m_lock held
    // Judges the picture in m_small; push: an event began that the alarm pushes.
    void Judge(int64_t captureMs, bool& push, bool& recorded);  // m_lock held

    const tagEventConfig m_config;
    FOnEvent m_onEvent;  // set before the feeds start
    const CRecordings& m_recordings;
    std::mutex m_lock;  // everything below; frames and pictures come from two feed threads
    ioctrl::SAlarm m_alarm;
    ioctrl::SRecordSchedule m_schedule;
    int64_t m_localOffsetMs = 0;
    int64_t m_localNowMs = 0;  // the local time of the picture being judged
    CMotionDetector m_detector;
    std::vector<uint8_t> m_small;
    std::deque<tagRingFrame> m_ring;
    uint64_t m_ringBytes = 0;
    bool m_recording = false;  // an event wants its frames on the card
    std::FILE* m_file = nullptr;
    std::string m_fileName;
    int64_t m_fileStartMs = 0;
    uint16_t m_fileCodec = 0;  // the codec of the open file's frames
};

}  // namespace ktcam
