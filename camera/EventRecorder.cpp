// Motion events and their recordings; see EventRecorder.h.
#include "camera/EventRecorder.h"

#include <ctime>
#include <filesystem>

#include "camera/Thumbnail.h"
#include "iotc/iotc_api.h"

namespace ktcam {

namespace fs = std::filesystem;

CEventRecorder::CEventRecorder(tagEventConfig config, const CRecordings& recordings)
    : m_config(std::move(config)),
      m_recordings(recordings),
      m_detector([this] { return m_localNowMs; }, m_config.quietMs) {}

CEventRecorder::~CEventRecorder() {
    Stop();
}

void CEventRecorder::SetAlarm(const ioctrl::SAlarm& alarm, int64_t localOffsetMs) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_alarm = alarm;
    m_localOffsetMs = localOffsetMs;
    if (!alarm.enabled) {
        // Watching stops with the alarm: the next start learns the scene anew.
        m_detector.Reset();
        m_ring.clear();
        m_ringBytes = 0;
    }
    if (!alarm.enabled || !alarm.record) m_recording = false;
    // With the schedule on, the next main frame decides (the main stream stays watched).
    if (!m_recording && m_schedule.mode == 0) CloseFile();
}

void CEventRecorder::SetSchedule(const ioctrl::SRecordSchedule& schedule) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_schedule = schedule;
    if (!m_recording && m_schedule.mode == 0) CloseFile();
}

bool CEventRecorder::Scheduled(int64_t captureMs) const {
    return m_schedule.mode != 0 &&
           CMotionDetector::InWindow(int(m_schedule.startHour * 60 + m_schedule.startMinute),
                                     int(m_schedule.endHour * 60 + m_schedule.endMinute),
                                     CMotionDetector::MinuteOfDay(captureMs + m_localOffsetMs));
}

void CEventRecorder::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_recording = false;
    CloseFile();
}

void CEventRecorder::OpenFile(const tagRingFrame& f) {
    // A bridged camera's codec is the one its frames say, whatever ktcam's own encoders would use.
    const bool h265 = f.codec == IOTC_CODEC_VIDEO_H265 || (f.codec == 0 && m_config.codec == "h265");
    const std::string ext = h265 ? ".h265" : ".h264";
    const int64_t firstCaptureMs = f.captureMs;
    std::error_code ec;
    // Two files in one second (a new segment, a short event) take the next free second.
    for (int add = 0; add < 60 && !m_file; ++add) {
        const std::string name = CRecordings::NameAt(time_t(firstCaptureMs / 1000) + add, ext);
        const fs::path path = fs::path(m_recordings.Dir()) / name;
        if (fs::exists(fs::symlink_status(path, ec))) continue;
        m_file = std::fopen(path.c_str(), "wbx");
        if (!m_file) break;
        m_fileName = name;
    }
    if (!m_file) {
        std::fprintf(stderr, "ktcam %s: cannot make a recording in %s\n", m_config.uid.c_str(),
                     m_recordings.Dir().c_str());
        m_recording = false;
        return;
    }
    m_fileStartMs = firstCaptureMs;
    m_fileCodec = f.codec;
    std::printf("ktcam: recording %s %s\n", m_config.uid.c_str(), m_fileName.c_str());
    std::fflush(stdout);
    m_recordings.TrimTo(m_config.quotaBytes, m_fileName);
}

void CEventRecorder::CloseFile() {
    if (!m_file) return;
    const bool failed = std::fclose(m_file) != 0;
    m_file = nullptr;
    if (failed)
        std::fprintf(stderr, "ktcam %s: the recording %s is incomplete\n", m_config.uid.c_str(),
                     m_fileName.c_str());
    m_recordings.TrimTo(m_config.quotaBytes, "");
    m_fileName.clear();
}

void CEventRecorder::Write(const tagRingFrame& f) {
    if (!m_file) return;
    // Flushed per frame so the recording list and a download see the file grow.
    if (std::fwrite(f.data.data(), 1, f.data.size(), m_file) != f.data.size() || std::fflush(m_file) != 0) {
        std::fprintf(stderr, "ktcam %s: writing %s failed; the recording ends\n", m_config.uid.c_str(),
                     m_fileName.c_str());
        CloseFile();
        m_recording = false;
    }
}

void CEventRecorder::Trim(int64_t nowMs) {
    // Whole groups of pictures leave the front while the next one is old enough on its own.
    while (true) {
        auto second = m_ring.begin() + (m_ring.empty() ? 0 : 1);
        while (second != m_ring.end() && !second->key) ++second;
        if (second == m_ring.end()) break;
        if (second->captureMs > nowMs - m_config.preRollMs && m_ringBytes <= m_config.ringBytes) break;
        while (m_ring.begin() != second) {
            m_ringBytes -= m_ring.front().data.size();
            m_ring.pop_front();
        }
    }
    if (m_ringBytes > m_config.ringBytes) {  // one group alone is too large: wait for the next key frame
        m_ring.clear();
        m_ringBytes = 0;
    }
}

void CEventRecorder::OnVideoFrame(int stream, const iotc::tagDeviceFrame& info, const uint8_t* data,
                                  size_t size) {
    if (stream != 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    tagRingFrame f{int64_t(info.captureSec) * 1000 + info.msCounter % 1000, (info.flags & 1) != 0,
                   std::vector<uint8_t>(data, data + size), info.codec};
    if (m_ring.empty() && !f.key) return;
    // Another codec (a bridged camera set up anew) starts a new file and a new ring at its first key frame.
    const bool newCodec = !m_ring.empty() && f.codec != m_ring.back().codec;
    if (newCodec && !f.key) return;
    if (newCodec) {
        m_ring.clear();
        m_ringBytes = 0;
    }
    const bool wanted = m_recording || Scheduled(f.captureMs);
    if (!wanted) CloseFile();
    if (wanted && f.key &&
        (!m_file || f.captureMs - m_fileStartMs >= m_config.segmentMs || f.codec != m_fileCodec)) {
        CloseFile();
        OpenFile(f);
    }
    Write(f);
    m_ringBytes += f.data.size();
    m_ring.push_back(std::move(f));
    Trim(m_ring.back().captureMs);
}

void CEventRecorder::SetOnEvent(FOnEvent onEvent) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_onEvent = std::move(onEvent);
}

void CEventRecorder::OnPicture(int stream, const tagYuvPlanes& picture, int64_t captureMs) {
    if (stream != 1) return;
    CMotionDetector::Downscale(picture.y, picture.strideY, picture.width, picture.height, m_small);
    bool push = false, recorded = false;
    FOnEvent onEvent;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Judge(captureMs, push, recorded);
        if (push) onEvent = m_onEvent;
    }
    if (push && onEvent) {
        std::vector<uint8_t> jpeg;
        MakeThumbnail(picture, 320, jpeg);
        onEvent(captureMs, recorded, jpeg);
    }
}

void CEventRecorder::Judge(int64_t captureMs, bool& push, bool& recorded) {
    m_localNowMs = captureMs + m_localOffsetMs;
    const tagMotionStep step = m_detector.Feed(m_small.data(), m_alarm);
    const std::string& uid = m_config.uid;
    if (step.started) {
        std::printf("ktcam: motion %s start %lld\n", uid.c_str(), static_cast<long long>(captureMs));
        if (m_alarm.buzzer) std::fprintf(stderr, "ktcam %s: buzzer sounds (motion)\n", uid.c_str());
        push = m_alarm.push != 0;
        recorded = m_alarm.record != 0;
        if (m_alarm.record) {
            m_recording = true;
            if (!m_file && !m_ring.empty()) {  // a scheduled recording running now goes on
                OpenFile(m_ring.front());
                for (const tagRingFrame& f : m_ring) Write(f);
            }
        }
        std::fflush(stdout);
    }
    if (step.ended) {
        m_recording = false;
        if (!Scheduled(captureMs)) CloseFile();
        std::printf("ktcam: motion %s end %lld\n", uid.c_str(), static_cast<long long>(captureMs));
        std::fflush(stdout);
    }
}

}  // namespace ktcam
