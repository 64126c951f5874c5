// CFrameClock: the pacing of pictures in a decode object. It knows the time of
// the last shown picture and that picture's time stamp, and answers how long
// the next picture should wait: by the frame rate when the stream gives one
// (intervals rounded so that a second holds exactly `rate` frames), else by the
// distance of the time stamps, then scaled by a speed factor.
//
// "Now" is milliseconds since the clock's last restart, read from a counter and
// its frequency. The counter is steady_clock in nanoseconds by default; tests
// put their own counter in so that no rule depends on the wall clock.
#pragma once

#include <cstdint>

class CFrameClock {
public:
    using Counter = int64_t (*)(void* user);

    CFrameClock();

    // Starts counting from now again; nothing counts as shown any more.
    void Restart();
    // Interval 1000 / rate ms (0 when the rate is 0 or less); the frame counter restarts.
    void SetFrameRate(int rate);
    int FrameRate() const { return m_iFrameRate; }

    uint32_t Now() const;
    // Milliseconds the picture with this time stamp should still wait.
    uint32_t FrameWait(uint32_t seconds, uint32_t millis, float factor);
    // Records a picture shown now with this time stamp.
    void MarkShown(uint32_t seconds, uint32_t millis);

    void SetCounter(Counter counter, void* user, int64_t frequency);

    // Speed factor of the live mode from the number of blocks still queued.
    static float LiveSpeedFactor(int queued);
    // Speed factor of the file mode from the play state.
    static float FileSpeedFactor(uint32_t playState);
    // The longest single wait of the play thread for one picture.
    static constexpr uint32_t kMaxSleep = 100;

private:
    float m_fInterval = 0;
    int m_iFrameRate = 0;
    int m_iFrameCount = 0;
    uint32_t m_uiLastShown = 0;
    uint32_t m_uiLastSeconds = 0;
    uint16_t m_usLastMillis = 0;
    int64_t m_llFrequency = 0;
    int64_t m_llStart = 0;
    Counter m_pfnCounter;
    void* m_pCounterUser = nullptr;
};
