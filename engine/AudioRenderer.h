// CAudioRenderer: the sound output of one audio decoder, on an SDL2 audio
// device driven through its queue (SDL_INIT_AUDIO only). Signed 16-bit PCM
// goes out through at most 15 buffers in flight; a buffer counts as done once
// the device has consumed its bytes, and PCM that finds all 15 in flight is
// dropped. Volume 0 plays nothing (nothing is written), 1-99 scale the
// samples, 100 plays them unchanged. The SDL device is held only while the
// volume is above 0: a muted output (every pane but the one with sound) keeps
// no device, and some drivers allow only one at a time. Without a device
// nothing is heard and every call is harmless. Used under the decode object's
// decoder lock.
#pragma once

#include <cstdint>
#include <vector>

class CAudioRenderer {
public:
    static constexpr int kSlots = 15;

    CAudioRenderer() = default;
    ~CAudioRenderer() { Close(); }
    CAudioRenderer(const CAudioRenderer&) = delete;
    CAudioRenderer& operator=(const CAudioRenderer&) = delete;

    // Zero values mean 8000 Hz, 16 bits, 1 channel. The device itself opens
    // with the first volume above 0.
    bool Open(int sampleRate, int bitsPerSample, int channels);
    void Play(const uint8_t* pcm, uint32_t bytes);
    // 0..100; 1 when taken (a volume above 0 needs a device that opens), 0
    // when the output is not open or no device opens.
    int SetVolume(int volume);
    void Close();
    // Milliseconds of sound that may wait at the device; PCM beyond them is
    // dropped (0: only the buffer count limits it).
    void SetMaxQueuedMs(int ms) { m_iMaxQueuedMs = ms; }

    bool HasDevice() const { return m_device != 0; }
    int Volume() const { return m_iVolume; }
    // Bytes handed to the device since Open (diagnostics and tests).
    uint64_t BytesWritten() const { return m_ullWritten; }

private:
    void RetireDoneSlots();
    bool OpenDevice();
    void CloseDevice();

    bool m_bOpen = false;
    int m_iRate = 8000;
    int m_iChannels = 1;

    uint32_t m_device = 0;
    int m_iVolume = 0;
    int m_iMaxQueuedMs = 0;
    uint32_t m_slotBytes[kSlots] = {};  // bytes of the buffers in flight, oldest at m_iFirst
    int m_iFirst = 0;
    int m_iInFlight = 0;
    uint64_t m_ullInFlightBytes = 0;
    std::vector<int16_t> m_scaled;  // volume-scaled copy; only grows
    uint64_t m_ullWritten = 0;
};
