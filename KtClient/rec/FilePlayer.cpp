// Playing a recording through the engine's file mode.
#include "KtClient/rec/FilePlayer.h"

#include <chrono>

using namespace std::chrono_literals;

namespace {
// How often a pushed-back block is offered again.
constexpr auto kRetry = 10ms;
}  // namespace

// Index 0 is the slowest speed and 6 the fastest. The speed is clamped to -3..3 and shifted by 3,
// so 5 gives index 6 (FA_3) and -1 gives index 2 (SL_1).
uint32_t CFilePlayer::SpeedCode(int speed) {
    static const uint32_t codes[kSpeeds] = {FourCC::SO_3, FourCC::SL_2, FourCC::SL_1, FourCC::PLAY,
                                            FourCC::FA_1, FourCC::FA_2, FourCC::FA_3};
    return codes[std::max(-3, std::min(3, speed)) + 3];
}

CFilePlayer::CFilePlayer(CDecodeVideoFactory* factory) : m_factory(factory) {}

CFilePlayer::~CFilePlayer() {
    Close();
}

// Close runs first, which ends a running play thread and frees the previous decode object, so Open
// can be called again on an open player.
bool CFilePlayer::Open(const std::string& path, CVideoOut* out, std::string& error) {
    Close();
    if (!m_reader.Open(path, error)) return false;
    // The RBCD factory is looked up only when none was given, and it is kept for later opens.
    if (!m_factory) {
        const uint32_t code = FourCC::RBCD;
        m_factory = GetDecodeVideoFactory(&code, 1);
    }
    if (!m_factory) {
        error = "no decoder library";
        return false;
    }
    CDecodeVideo* decode = m_factory->CreateDecodeVideo(-1);
    if (!decode) {
        error = "no decode object left";
        return false;
    }
    if (out) decode->SetVideoOut(out);
    const uint32_t mode = FourCC::FILE;
    StreamHeader header = m_reader.Header();
    if (decode->Open(&mode, &header, sizeof(header)) != 0) {
        m_factory->DestroyDecodeVideo(&decode);
        error = "the engine cannot play this stream";
        return false;
    }
    // Sound starts off, and SetSound turns it on.
    decode->SetVolume(0);
    decode->SetDisplayMode(kDisplayFit);  // a recording keeps its shape in any window
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_decode = decode;
        m_stop = m_seek = m_end = m_keyFed = m_paused = false;
        m_speed = 0;
        m_queued.clear();
        m_fedVideo.clear();
        m_position = m_videoTaken = m_taken = 0;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

// m_stop is set under the lock and every wait is woken, so Run leaves its loop. The thread is
// joined before the decode object is destroyed because Run calls InputData on it. A second call
// finds no thread to join and no decode object.
void CFilePlayer::Close() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_decode) {
        m_decode->Close();
        CDecodeVideoFactory* factory = m_decode->GetFactory();
        if (factory) factory->DestroyDecodeVideo(&m_decode);
        m_decode = nullptr;
    }
    m_reader.Close();
}

// Pause takes precedence over speed. The speed is kept, so Play resumes at the last speed chosen.
// Callers hold m_lock.
void CFilePlayer::ApplyState() {
    if (!m_decode) return;
    const uint32_t state = m_paused ? FourCC::PAUS : SpeedCode(m_speed);
    m_decode->SetPlayState(&state);
}

void CFilePlayer::Play() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_paused = false;
    ApplyState();
}

void CFilePlayer::Pause() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_paused = true;
    ApplyState();
}

void CFilePlayer::SetSpeed(int speed) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_speed = std::max(-3, std::min(3, speed));
    ApplyState();
}

// The engine takes blocks in the order they were fed and reports how many it still holds, so every
// entry of the copy beyond that count has been taken. For example, five entries with two buffered
// pop three, and the position becomes the time of the last video block among them. When the count
// cannot be read, the copy stays unchanged.
void CFilePlayer::SyncTaken() {
    int buffered = 0;
    if (!m_decode || m_decode->GetBufferedCount(&buffered) != 0) return;
    while (m_queued.size() > size_t(buffered)) {
        const Fed f = m_queued.front();
        m_queued.pop_front();
        ++m_taken;
        if (f.type != FourCC::A_FR) {
            m_position = f.ms;
            ++m_videoTaken;
        }
    }
}

bool CFilePlayer::Step() {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_decode) return false;
    m_paused = true;
    const int64_t before = m_videoTaken;
    // One block per step: sound blocks in front of the next picture are stepped over.
    while (m_videoTaken == before && std::chrono::steady_clock::now() < deadline) {
        SyncTaken();
        if (m_videoTaken != before) break;
        // With nothing fed yet, the step waits for the reader. At the end of the file there is no
        // picture left to step to.
        if (m_queued.empty()) {
            if (m_end) return false;
            m_wake.wait_for(guard, kRetry);
            continue;
        }
        const int64_t taken = m_taken;
        const uint32_t step = FourCC::STEP;
        // Each STEP lets the engine take one block. If that block was sound, the outer loop sends
        // another STEP.
        m_decode->SetPlayState(&step);
        // The play thread runs when the reader offers its next block (taken
        // now that a step is pending, or pushed back with a wake-up).
        while (std::chrono::steady_clock::now() < deadline) {
            SyncTaken();
            if (m_taken != taken) break;
            // Run needs m_lock to offer its block, so the lock is dropped for 2 ms on each round,
            // and the notify ends Run's retry wait early.
            m_wake.notify_all();
            guard.unlock();
            std::this_thread::sleep_for(2ms);
            guard.lock();
        }
    }
    return m_videoTaken != before;
}

// Run carries out the seek. This call returns true once Run has cleared the flag, which Run also
// does when the reader could not seek, and false after five seconds without that.
bool CFilePlayer::Seek(int64_t ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_decode) return false;
    m_seek = true;
    m_seekMs = ms;
    m_wake.notify_all();
    // Done when the reader has gone there.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m_seek && std::chrono::steady_clock::now() < deadline) m_wake.wait_for(guard, kRetry);
    return !m_seek;
}

bool CFilePlayer::SetSound(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_decode && m_decode->SetVolume(on ? 100 : 0) == 0;
}

bool CFilePlayer::Snapshot(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_decode && m_decode->Snapshot(path.c_str()) == 0;
}

// These queries first drop the blocks the engine has taken, so each answer reflects the engine's
// current state.
int64_t CFilePlayer::PositionMs() {
    std::lock_guard<std::mutex> guard(m_lock);
    SyncTaken();
    return m_position;
}

bool CFilePlayer::AtEnd() {
    std::lock_guard<std::mutex> guard(m_lock);
    SyncTaken();
    return m_end && m_queued.empty();
}

int64_t CFilePlayer::VideoTaken() {
    std::lock_guard<std::mutex> guard(m_lock);
    SyncTaken();
    return m_videoTaken;
}

std::vector<FrameHeader> CFilePlayer::FedVideo() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fedVideo;
}

// Run holds m_lock except while it waits, so the other methods get the lock only during a retry
// wait or at the end. A block read from the reader stays in block until the engine accepts it, so
// a pushed-back block is offered again rather than read anew.
void CFilePlayer::Run() {
    std::vector<uint8_t> block;
    bool holding = false;
    int64_t ms = 0;
    std::unique_lock<std::mutex> guard(m_lock);
    while (!m_stop) {
        if (m_seek) {
            int64_t keyMs = 0;
            if (m_reader.Seek(m_seekMs, keyMs)) {
                // The engine's buffer and the copy are emptied together so that SyncTaken's count
                // keeps matching. The held block belongs to the old place and is dropped. A failed
                // reader seek changes nothing, but the flag is still cleared.
                m_decode->ResetBuffer();
                m_queued.clear();
                m_fedVideo.clear();
                m_videoTaken = 0;
                m_taken = 0;
                m_position = keyMs;
                m_keyFed = false;
                m_end = false;
                holding = false;
            }
            m_seek = false;
            m_wake.notify_all();
        }
        if (!holding) {
            // At the end the thread polls every 50 ms. Only a successful seek clears m_end and
            // lets reading start again.
            if (m_end || !m_reader.Next(block, ms)) {
                m_end = true;
                m_wake.wait_for(guard, 50ms);
                continue;
            }
            holding = true;
        }
        FrameHeader h;
        // Every block starts with its FrameHeader, which MakeBlock writes first, and the frame
        // type is read from it.
        std::memcpy(&h, block.data(), sizeof(h));
        const uint32_t type = h.frameType;
        const int rc = m_decode->InputData(block.data(), int(block.size()), &type, 0);
        if (rc == 0) {
            holding = false;
            // Before the first key frame the engine takes nothing.
            if (type == FourCC::I_FR) m_keyFed = true;
            if (m_keyFed) {
                m_queued.push_back({type, ms});
                if (type != FourCC::A_FR) m_fedVideo.push_back(h);
            }
            continue;
        }
        // Pushed back: the engine holds enough, or waits for a step.
        m_wake.wait_for(guard, kRetry);
    }
}
