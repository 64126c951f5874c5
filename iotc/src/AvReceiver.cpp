// Client AV receive queues; see AvReceiver.h.
#include "iotc/src/AvReceiver.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "iotc/iotc_api.h"

namespace iotc {

// Copies the payload because the caller's data is valid only during this call. Once 256 messages
// wait unread, the oldest is dropped to make room, so the newest always get in. notify_all on m_cv
// also wakes a login waiter, which rechecks its own condition and sleeps again.
void CAvReceiver::OnIoCtrl(uint32_t type, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ioCtrl.size() >= kMaxIoCtrlQueued) m_ioCtrl.pop_front();  // an application that never reads
    m_ioCtrl.push_back({type, std::vector<uint8_t>(data, data + size)});
    m_cv.notify_all();
}

// Must come before the login is sent (avClientStart2 does so). An answer that arrives while
// m_expectProof is still false is taken without any proof.
void CAvReceiver::ExpectLoginProof(const wire::tagDigest& proof) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_expectProof = true;
    m_loginProof = proof;
}

// Only an acceptance (0) is checked against the expected proof; a refusal code is kept as the
// device sent it.
void CAvReceiver::OnLoginAck(int result, uint32_t serviceType, const wire::tagDigest* proof) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_loginResult != 1) return;  // one answer per login
    // Anyone can say yes; only the camera that knows the password proves it.
    if (result == 0 && m_expectProof && (!proof || !wire::DigestEqual(*proof, m_loginProof)))
        result = AV_ER_LOGIN_UNPROVEN;
    m_loginResult = result;
    m_serviceType = serviceType;
    m_cv.notify_all();
}

// Client.cpp stores a resumption ticket only when this is true, so a device that never proved the
// password never leaves a ticket behind.
bool CAvReceiver::LoginProven() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_loginResult == 0 && m_expectProof;
}

// The first end code sticks. All three condition variables are woken so that every kind of waiter
// rechecks. Queued entries stay readable: the Recv calls return the end code only once their queue
// is empty.
void CAvReceiver::SetEnd(int code) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_end == 0) m_end = code;
    m_cv.notify_all();
    m_videoCv.notify_all();
    m_audioCv.notify_all();
}

// Called with m_lock held. Order matters: first an empty incomplete frame or a frame that
// overflows the queue becomes a loss. The loss then arms the key-frame gate. Example: with 512
// entries queued, an arriving key frame turns into a loss, so the delta frames after it are
// dropped too until a key frame fits.
void CAvReceiver::PushVideo(tagEntry&& entry) {
    if (entry.kind == kIncomplete && entry.data.empty()) entry = Entry(kLost, entry.frameNo);
    if (entry.kind != kLost &&
        (m_video.size() >= kMaxVideoQueued || m_videoBytes + Cost(entry) > kMaxVideoBytes)) {
        entry = Entry(kLost, entry.frameNo);  // the application fell behind
    }
    // The key bit is bit 0 of byte 2 of the frame information, the flags byte after the 16-bit
    // codec.
    const bool key = entry.kind == kFrame && (entry.info[2] & 1);
    // An incomplete entry is still queued with its bytes, but like a loss it makes every later
    // frame wait for a key frame.
    if (entry.kind != kFrame) {
        m_needKey = true;
    } else if (m_needKey && !key) {
        entry = Entry(kLost, entry.frameNo);
    } else {
        m_needKey = false;
    }
    // A run of losses collapses into its first entry, which keeps the frame number where the gap
    // began.
    if (entry.kind == kLost && !m_video.empty() && m_video.back().kind == kLost) return;  // one per gap
    m_videoBytes += Cost(entry);
    m_video.push_back(std::move(entry));
    // The flag is set only when a reader waits. The caller notifies after unlocking.
    if (m_videoWaiters > 0) m_wakeVideo = true;
}

// Closes the frame under reassembly. A frame announced with 0 bytes leaves no entry and no loss;
// m_lastVideoNo has already moved past it, so the next frame is not seen as a gap. A broken or
// short frame is queued as incomplete with the in-order prefix gathered so far.
void CAvReceiver::FinishPartial() {
    if (!m_partialOpen) return;
    m_partialOpen = false;
    if (m_partial.expected == 0) {
        m_partial = tagEntry{};  // an empty frame carries no picture
        return;
    }
    if (m_partialBroken || m_partial.data.size() != m_partial.expected) m_partial.kind = kIncomplete;
    PushVideo(std::move(m_partial));
    m_partial = tagEntry{};
}

// Both wake flags are read and cleared under the lock so that a wake-up is neither lost nor sent
// twice.
void CAvReceiver::OnVideo(const wire::tagMedia& piece) {
    bool video = false, audio = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        TakeVideo(piece);
        video = std::exchange(m_wakeVideo, false);
        audio = std::exchange(m_wakeAudio, false);
    }
    WakeReaders(video, audio);
}

// Pieces of one frame must arrive in offset order. A piece with another frame number closes the
// open frame first. Example: frame 7 holds 3000 of 5000 bytes and a piece of frame 8 arrives, so 7
// is queued as incomplete; 8 follows 7, so no loss entry is added.
void CAvReceiver::TakeVideo(const wire::tagMedia& piece) {
    if (m_partialOpen && piece.frameNo != m_partial.frameNo) FinishPartial();
    if (!m_partialOpen) {
        // Pieces left over from a frame already closed as broken are ignored instead of opening a
        // new partial frame.
        if (m_haveVideoNo && piece.frameNo == m_lastVideoNo) return;  // tail of a frame already given up
        // Example: after frame 10, a piece of frame 13 queues one loss numbered 11 for the missing
        // 11 and 12. Unsigned arithmetic makes 0xFFFFFFFF followed by 0 count as consecutive.
        if (m_haveVideoNo && piece.frameNo != m_lastVideoNo + 1) PushVideo(Entry(kLost, m_lastVideoNo + 1));
        m_haveVideoNo = true;
        m_lastVideoNo = piece.frameNo;
        m_partialOpen = true;
        // A frame whose first piece seen is not at offset 0 has lost its start and is broken from
        // the outset.
        m_partialBroken = piece.offset != 0;
        m_partial = Entry(kFrame, piece.frameNo, piece.total);
        std::memcpy(m_partial.info, piece.info, wire::kFrameInfoSize);
    }
    // Each piece must continue exactly where the data ends and repeat the same total. After any
    // mismatch, no further bytes of the frame are kept.
    if (piece.offset != m_partial.data.size() || piece.total != m_partial.expected) m_partialBroken = true;
    if (!m_partialBroken) {
        // Grows with what arrived (doubling, capped at the announced size),
        // so a frame announced big and abandoned costs only its pieces.
        auto& data = m_partial.data;
        // Example: announced 100000 bytes in 1400-byte pieces. Capacity goes 1400, 2800, 5600 and
        // so on, and reservations stop at 100000.
        const size_t need = data.size() + piece.size;
        if (need > data.capacity()) {
            size_t grow = data.capacity() * 2;
            if (grow < need) grow = need;
            if (grow > m_partial.expected) grow = m_partial.expected;
            data.reserve(grow);
        }
        data.insert(data.end(), piece.data, piece.data + piece.size);
    }
    // The frame is closed as soon as all announced bytes are in or it broke, so a broken frame is
    // reported without waiting for the next frame number.
    if (m_partialBroken || m_partial.data.size() == m_partial.expected) FinishPartial();
}

// Called with m_lock held. Example for a full queue of 128: the oldest entries are dropped down to
// 126, a loss entry is put in front (127), then the new entry is added (128).
void CAvReceiver::PushAudio(tagEntry&& entry) {
    if (entry.kind == kLost && !m_audio.empty() && m_audio.back().kind == kLost) return;  // one per gap
    if (m_audio.size() >= kMaxAudioQueued) {
        // The oldest go; one lost entry ahead of what is left tells the gap.
        while (m_audio.size() >= kMaxAudioQueued - 1) m_audio.pop_front();
        if (m_audio.empty() || m_audio.front().kind != kLost) m_audio.push_front(Entry(kLost));
    }
    m_audio.push_back(std::move(entry));
    if (m_audioWaiters > 0) m_wakeAudio = true;
}

// A reader is told of a new entry once the lock is released: woken under it,
// it would only block on the lock again (two thread switches per frame).
void CAvReceiver::WakeReaders(bool video, bool audio) {
    if (video) m_videoCv.notify_one();
    if (audio) m_audioCv.notify_one();
}

// Each audio frame arrives whole in one message. The frame number advances even for an empty
// frame, so skipping that frame does not count as a gap.
void CAvReceiver::OnAudio(const wire::tagMedia& frame) {
    bool audio = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_haveAudioNo && frame.frameNo != m_lastAudioNo + 1) PushAudio(Entry(kLost, m_lastAudioNo + 1));
        m_haveAudioNo = true;
        m_lastAudioNo = frame.frameNo;
        if (frame.size != 0) {  // an empty one has nothing to play
            tagEntry entry = Entry(kFrame, frame.frameNo, frame.total);
            std::memcpy(entry.info, frame.info, wire::kFrameInfoSize);
            entry.data.assign(frame.data, frame.data + frame.size);
            PushAudio(std::move(entry));
        }
        audio = std::exchange(m_wakeAudio, false);
    }
    WakeReaders(false, audio);
}

// A login answer that arrived before the session ended is still returned. Without an answer, the
// end code is returned, or AV_ER_TIMEOUT. serviceType is written only when an answer came,
// including a refusal.
int CAvReceiver::WaitLogin(int timeoutMs, uint32_t& serviceType) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                  [&] { return m_loginResult != 1 || m_end != 0; });
    if (m_loginResult == 1) return m_end != 0 ? m_end : AV_ER_TIMEOUT;
    serviceType = m_serviceType;
    return m_loginResult;
}

// Messages already queued are handed out before the end code. The message is removed before the
// size check, so on AV_ER_BUFFER_TOO_SMALL its type is still reported but its data is gone.
int CAvReceiver::RecvIoCtrl(uint32_t& type, char* buffer, int maxSize, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                  [&] { return !m_ioCtrl.empty() || m_end != 0; });
    if (m_ioCtrl.empty()) return m_end != 0 ? m_end : AV_ER_TIMEOUT;
    tagIoCtrl msg = std::move(m_ioCtrl.front());
    m_ioCtrl.pop_front();
    type = msg.type;
    if (msg.data.size() > size_t(maxSize)) return AV_ER_BUFFER_TOO_SMALL;
    if (!msg.data.empty()) std::memcpy(buffer, msg.data.data(), msg.data.size());
    return int(msg.data.size());
}

// The caller holds m_lock and has checked that the queue is not empty. A loss reports only its
// frame number. Sizes and frame information are written before the buffer check, so a too-small
// buffer still tells how much is needed; the entry is gone either way.
int CAvReceiver::Take(std::deque<tagEntry>& queue, char* buffer, int maxSize, int* actualSize,
                      int* expectedSize, char* info, int infoMax, int* infoSize, uint32_t* frameIndex) {
    tagEntry entry = std::move(queue.front());
    queue.pop_front();
    if (frameIndex) *frameIndex = entry.frameNo;
    if (entry.kind == kLost) return AV_ER_LOSED_THIS_FRAME;
    const int size = int(entry.data.size());
    if (actualSize) *actualSize = size;
    if (expectedSize) *expectedSize = int(entry.expected);
    if (info && infoMax > 0) {
        // The frame information copy is limited to whichever is smaller, infoMax or
        // wire::kFrameInfoSize.
        const int n = infoMax < int(wire::kFrameInfoSize) ? infoMax : int(wire::kFrameInfoSize);
        std::memcpy(info, entry.info, size_t(n));
        if (infoSize) *infoSize = n;
    }
    if (size > maxSize) return AV_ER_BUFFER_TOO_SMALL;
    if (size) std::memcpy(buffer, entry.data.data(), size_t(size));
    // Example: 3000 of an announced 5000 bytes gives actualSize 3000, expectedSize 5000, the 3000
    // bytes copied, and AV_ER_INCOMPLETE_FRAME.
    return entry.kind == kIncomplete ? AV_ER_INCOMPLETE_FRAME : size;
}

// Does not block; avWaitFrameData waits.
int CAvReceiver::RecvVideo(char* buffer, int maxSize, int* actualSize, int* expectedSize, char* info,
                           int infoMax, int* infoSize, uint32_t* frameIndex) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_video.empty()) return m_end != 0 ? m_end : AV_ER_NO_FRAME;
    // The cost is subtracted before Take moves the entry out, because Cost reads the buffer's
    // capacity, which the move empties.
    m_videoBytes -= Cost(m_video.front());
    return Take(m_video, buffer, maxSize, actualSize, expectedSize, info, infoMax, infoSize, frameIndex);
}

// Audio has no byte budget, only a count, so nothing is subtracted here.
int CAvReceiver::RecvAudio(char* buffer, int maxSize, char* info, int infoMax, uint32_t* frameIndex) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_audio.empty()) return m_end != 0 ? m_end : AV_ER_NO_FRAME;
    return Take(m_audio, buffer, maxSize, nullptr, nullptr, info, infoMax, nullptr, frameIndex);
}

// While a waiter is counted, PushVideo and PushAudio set the wake flag so that the producer
// notifies. An entry waiting in the queue yields 0 even after the end.
int CAvReceiver::WaitEntry(std::condition_variable& cv, int& waiters, const std::deque<tagEntry>& queue,
                           int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    ++waiters;
    cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !queue.empty() || m_end != 0; });
    --waiters;
    if (!queue.empty()) return 0;
    return m_end != 0 ? m_end : AV_ER_TIMEOUT;
}

int CAvReceiver::WaitVideo(int timeoutMs) {
    return WaitEntry(m_videoCv, m_videoWaiters, m_video, timeoutMs);
}

int CAvReceiver::WaitAudio(int timeoutMs) {
    return WaitEntry(m_audioCv, m_audioWaiters, m_audio, timeoutMs);
}

// Drops queued video and audio and the frame under reassembly. m_needKey is set so that the first
// video handed out afterwards is a key frame. Frame numbering is kept, so the next piece is not
// taken as a gap. Control messages are left in place.
void CAvReceiver::CleanBuf() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_video.clear();
    m_videoBytes = 0;
    m_audio.clear();
    m_partialOpen = false;
    m_partial = tagEntry{};
    m_needKey = true;
}

}  // namespace iotc
