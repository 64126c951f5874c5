// The audio output on SDL2 (see AudioRenderer.h).
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "AudioRenderer.h"
#include "EngineTrace.h"
#include "RbUtility/RbAssert.h"

using RbUtility::RbInRange;

namespace {
// SDL's subsystem bookkeeping is not thread-safe; decode objects open and
// close their outputs from different threads.
std::mutex g_sdlLock;
}  // namespace

// Any earlier device is closed first. A muted output succeeds without a device. A volume kept from
// before reopens the device at once.
bool CAudioRenderer::Open(int sampleRate, int bitsPerSample, int channels) {
    Close();
    (void)bitsPerSample;  // the decoder always delivers signed 16-bit PCM
    m_iRate = sampleRate ? sampleRate : 8000;
    m_iChannels = channels ? channels : 1;
    m_bOpen = true;
    m_ullWritten = 0;
    return m_iVolume == 0 || OpenDevice();
}

// Each successful open pairs one SDL_InitSubSystem with the SDL_QuitSubSystem in CloseDevice; a
// failed open quits at once, so the counts stay balanced.
bool CAudioRenderer::OpenDevice() {
    if (m_device) return true;
    std::lock_guard<std::mutex> guard(g_sdlLock);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        ENGINE_DEBUG("SDL_InitSubSystem(audio) fail: %s", SDL_GetError());
        return false;
    }
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = m_iRate;
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(m_iChannels);
    want.samples = 1024;
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (m_device == 0) {
        ENGINE_DEBUG("SDL_OpenAudioDevice fail: %s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    // SDL opens devices paused, so playback is started here; the queue is new and empty, so the
    // buffer bookkeeping restarts.
    SDL_PauseAudioDevice(m_device, 0);
    m_iFirst = m_iInFlight = 0;
    m_ullInFlightBytes = 0;
    return true;
}

void CAudioRenderer::Close() {
    CloseDevice();
    m_bOpen = false;
}

void CAudioRenderer::CloseDevice() {
    if (!m_device) return;
    std::lock_guard<std::mutex> guard(g_sdlLock);
    // Pending sound is cleared before closing, so it is dropped rather than played out.
    SDL_ClearQueuedAudio(m_device);
    SDL_CloseAudioDevice(m_device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    m_device = 0;
    m_iFirst = m_iInFlight = 0;
    m_ullInFlightBytes = 0;
}

int CAudioRenderer::SetVolume(int volume) {
    if (!m_bOpen) return 0;
    // A negative volume becomes a huge unsigned value and is capped to 100: -1 gives 4294967295,
    // which becomes 100.
    const unsigned uiValue = unsigned(volume);
    RbAssert(RbInRange(uiValue, 0u, 100u));
    const int value = int(std::min(uiValue, 100u));
    if (value == 0) {
        CloseDevice();  // muting works by not writing; the device is not needed meanwhile
    } else if (!OpenDevice()) {
        return 0;
    }
    m_iVolume = value;
    return 1;
}

// Example: three buffers of 4000 bytes (12000 in flight) with 5000 bytes still queued. The first
// retires, since 8000 ≥ 5000; the second stays, since 4000 < 5000.
void CAudioRenderer::RetireDoneSlots() {
    const uint64_t queued = SDL_GetQueuedAudioSize(m_device);
    // Bytes still queued belong to the newest buffers: the oldest ones whose
    // bytes lie beyond that have been played.
    while (m_iInFlight > 0 && m_ullInFlightBytes - m_slotBytes[m_iFirst] >= queued) {
        m_ullInFlightBytes -= m_slotBytes[m_iFirst];
        m_iFirst = (m_iFirst + 1) % kSlots;
        --m_iInFlight;
    }
}

void CAudioRenderer::Play(const uint8_t* pcm, uint32_t bytes) {
    if (!m_device || m_iVolume == 0 || !pcm || bytes == 0) return;
    RetireDoneSlots();
    if (m_iInFlight >= kSlots) return;
    // The limit is in bytes of 16-bit PCM: 8000 Hz mono at 200 ms gives 3200 bytes.
    if (m_iMaxQueuedMs > 0 && SDL_GetQueuedAudioSize(m_device) >
                                  uint64_t(m_iRate) * m_iChannels * 2 * uint64_t(m_iMaxQueuedMs) / 1000) {
        return;
    }
    const uint8_t* out = pcm;
    if (m_iVolume < 100) {
        const size_t samples = bytes / 2;
        if (m_scaled.size() < samples) m_scaled.resize(samples);
        for (size_t i = 0; i < samples; ++i) {
            int16_t s;
            std::memcpy(&s, pcm + 2 * i, 2);
            // The product is computed in 32 bits and truncates toward zero: -32768 at volume 50
            // gives -16384.
            m_scaled[i] = int16_t(int32_t(s) * m_iVolume / 100);
        }
        out = reinterpret_cast<const uint8_t*>(m_scaled.data());
        // An odd trailing byte is dropped from the scaled copy.
        bytes = uint32_t(samples * 2);
    }
    if (SDL_QueueAudio(m_device, out, bytes) != 0) return;  // a failed write is done at once
    // The write takes the ring slot just after the newest buffer in flight.
    m_slotBytes[(m_iFirst + m_iInFlight) % kSlots] = bytes;
    ++m_iInFlight;
    m_ullInFlightBytes += bytes;
    m_ullWritten += bytes;
}
