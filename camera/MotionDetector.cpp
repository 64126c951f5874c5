// Background comparison of small luma frames; see MotionDetector.h.
#include "camera/MotionDetector.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ktcam {

namespace {

// The background moves 1/32 of the way to each new frame: at 25 frames a
// second a scene change is learnt in a few seconds, while a moving object
// stays apart from it.
constexpr int kLearnShift = 5;
// Learning must end before the weight reaches its cap of 32, so that every learnt frame enters a
// plain mean (25 ≤ 32).
static_assert(CMotionDetector::kLearnFrames <= 1 << kLearnShift);

// This is the default clock: UTC milliseconds since 1970.
int64_t SystemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

CMotionDetector::CMotionDetector(std::function<int64_t()> nowMs, int64_t quietMs)
    : m_now(nowMs ? std::move(nowMs) : std::function<int64_t()>(SystemMs)), m_quietMs(quietMs) {}

// Clearing the background makes the next Feed start learning from scratch. m_lastMoveMs is kept
// because it is only read while an event is active.
void CMotionDetector::Reset() {
    m_background.clear();
    m_seen = 0;
    m_active = false;
}

// Times before 1970 fold back into the day: -60000 ms gives -1 minute, which becomes 1439.
int CMotionDetector::MinuteOfDay(int64_t ms) {
    int64_t minutes = (ms / 60000) % 1440;
    if (minutes < 0) minutes += 1440;
    return int(minutes);
}

bool CMotionDetector::InWindow(const ioctrl::SAlarm& alarm, int minute) {
    return InWindow(alarm.startHour * 60 + alarm.startMinute, alarm.endHour * 60 + alarm.endMinute, minute);
}

// Example: a window from 1320 (22:00) to 360 (06:00) contains 1410 (23:30) but not 720 (12:00).
// When start equals end, the window is that single minute.
bool CMotionDetector::InWindow(int start, int end, int minute) {
    if (start <= end) return minute >= start && minute <= end;
    return minute >= start || minute <= end;
}

tagMotionStep CMotionDetector::Feed(const uint8_t* luma, const ioctrl::SAlarm& alarm) {
    constexpr size_t kPixels = size_t(kWidth) * kHeight;
    tagMotionStep step;
    const int64_t now = m_now();
    if (m_background.empty()) m_background.assign(kPixels, 0);
    // The mean of the frames so far until it would move slower than the running average.
    const int32_t weight = std::min(m_seen + 1, 1 << kLearnShift);
    const int level = std::min<int>(alarm.sensitivity, 4);
    // Values are luma × 256, so the 1/32 steps keep their fractions. The threshold is scaled the
    // same way; for example, level 2 gives 25 << 8 = 6400.
    const int32_t threshold = kThreshold[level] << 8;
    size_t changed = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        const int32_t pixel = int32_t(luma[i]) << 8;
        // Each pixel is compared against the background of past frames before this frame is
        // blended into it.
        if (std::abs(pixel - m_background[i]) > threshold) ++changed;
        m_background[i] += (pixel - m_background[i]) / weight;
    }
    // learning is read before m_seen counts this frame, so frames 0..24 are learnt and the 26th
    // frame is the first one judged.
    const bool learning = m_seen < kLearnFrames;
    if (m_seen < (1 << kLearnShift)) ++m_seen;
    step.changed = learning ? 0.0 : double(changed) / double(kPixels);
    const bool armed = !learning && alarm.enabled != 0 && InWindow(alarm, MinuteOfDay(now));
    step.moving = armed && step.changed >= kArea[level];
    if (step.moving) {
        m_lastMoveMs = now;
        if (!m_active) step.started = true;
        m_active = true;
    } else if (m_active && (!armed || now - m_lastMoveMs >= m_quietMs)) {
        m_active = false;
        step.ended = true;
    }
    return step;
}

void CMotionDetector::Downscale(const uint8_t* y, int stride, int width, int height,
                                std::vector<uint8_t>& out) {
    out.assign(size_t(kWidth) * kHeight, 0);
    // A null plane, or one smaller than the small frame, leaves an all-black result.
    if (!y || width < kWidth || height < kHeight) return;
    for (int by = 0; by < kHeight; ++by) {
        // Box edges come from integer division. A 1920×1080 plane gives 30×30 boxes; when the size
        // does not divide evenly, boxes differ by one row or column.
        const int y0 = by * height / kHeight, y1 = (by + 1) * height / kHeight;
        for (int bx = 0; bx < kWidth; ++bx) {
            const int x0 = bx * width / kWidth, x1 = (bx + 1) * width / kWidth;
            uint32_t sum = 0;
            for (int row = y0; row < y1; ++row) {
                const uint8_t* p = y + size_t(row) * size_t(stride);
                for (int col = x0; col < x1; ++col) sum += p[col];
            }
            out[size_t(by) * kWidth + size_t(bx)] = uint8_t(sum / uint32_t((y1 - y0) * (x1 - x0)));
        }
    }
}

}  // namespace ktcam
