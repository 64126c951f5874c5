// Motion judged on the camera's own pictures. Each picture is reduced to a
// small luma frame (kWidth x kHeight, box averages, which also smooths the
// sensor noise) and compared against a running background (an exponential
// average of the past frames). A pixel has changed when it differs from the
// background by more than the sensitivity's threshold; a frame moves when
// the changed pixels cover at least the sensitivity's fraction of it.
//
// The first kLearnFrames frames after a start or a Reset are learnt, not
// judged. An event starts with the first moving frame while the alarm is on and the
// camera's local time lies inside the alarm's window, and ends when no frame
// has moved for the quiet time (or at once when the alarm is turned off or
// the window closes). The background keeps learning in every case, so a
// window that opens on a changed scene does not fire on the change.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "iotc/ioctrl/IOCtrl.h"

namespace ktcam {

struct tagMotionStep {
    bool moving = false;   // this frame differs from the background enough (inside the window)
    bool started = false;  // an event began with this frame
    bool ended = false;    // the event ended with this frame
    double changed = 0;    // fraction of the frame's pixels that changed, 0..1
};

class CMotionDetector {
public:
    static constexpr int kWidth = 64, kHeight = 36;
    // Per sensitivity level (0 very low .. 4 very high): luma difference a
    // pixel needs to count as changed, and the fraction of the frame that
    // must change.
    static constexpr int kThreshold[5] = {40, 32, 25, 20, 16};
    static constexpr double kArea[5] = {0.08, 0.04, 0.02, 0.01, 0.005};
    // Frames that only teach the background (a mean of them) before any is
    // judged: one frame alone holds its own noise, which would look like change.
    static constexpr int kLearnFrames = 25;

    // nowMs: the camera's local time in milliseconds since 1970 (its clock
    // with its time zone applied), read once per frame; the system clock in
    // UTC when empty. quietMs: how long an event lasts after the last moving frame.
    explicit CMotionDetector(std::function<int64_t()> nowMs = {}, int64_t quietMs = 10000);

    // One small frame of kWidth * kHeight luma bytes, row after row.
    tagMotionStep Feed(const uint8_t* luma, const ioctrl::SAlarm& alarm);
    bool Active() const { return m_active; }
    void Reset();

    // Reduces a luma plane of any size (at least kWidth x kHeight) to the
    // small frame by box averages; out is resized to kWidth * kHeight.
    static void Downscale(const uint8_t* y, int stride, int width, int height, std::vector<uint8_t>& out);
    // Whether minute-of-day `minute` lies in the alarm's window, both ends
    // included; a window whose start is after its end runs over midnight.
    static bool InWindow(const ioctrl::SAlarm& alarm, int minute);
    static bool InWindow(int startMinute, int endMinute, int minute);
    // Minute of the day (0..1439) of a time in milliseconds since 1970.
    static int MinuteOfDay(int64_t ms);

private:
    std::function<int64_t()> m_now;
    const int64_t m_quietMs;
    std::vector<int32_t> m_background;  // luma times 256
    int m_seen = 0;                     // frames learnt since the start or Reset
    bool m_active = false;
    int64_t m_lastMoveMs = 0;
};

}  // namespace ktcam
