// Receive side of one AV index on the client: control messages, video frames
// reassembled from their pieces, and audio frames, each in a bounded queue.
//
// Losses are kept in order with the frames: a gap in the sender's frame
// numbers (frames it dropped for flow control) or a frame we had to drop
// because the application fell behind becomes one "lost" entry ahead of the
// next frame; a frame the sender abandoned part way becomes an "incomplete"
// entry. After any video loss, frames up to the next key frame are dropped
// here too, so a decoder never starts on a broken reference.
//
// The camera decides what arrives, so memory follows what it sent, never
// what it announced: a frame's buffer grows with its pieces; the video queue
// is bounded by the memory its entries hold (buffers plus bookkeeping) and by
// their number; empty frames are dropped. An application that does not read
// loses the newest frames up to the next key frame that fits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "iotc/wire/Wire.h"

namespace iotc {

class CAvReceiver {
public:
    static constexpr size_t kMaxIoCtrlQueued = 256;
    static constexpr size_t kMaxVideoBytes = 8u << 20;
    static constexpr size_t kMaxVideoQueued = 512;  // about 20 s of a live stream
    static constexpr size_t kMaxAudioQueued = 128;

    // Reader thread.
    void OnIoCtrl(uint32_t type, const uint8_t* data, size_t size);
    void OnVideo(const wire::tagMedia& piece);
    void OnAudio(const wire::tagMedia& frame);
    // proof: the device's proof that came with the answer (null: none).
    void OnLoginAck(int result, uint32_t serviceType, const wire::tagDigest* proof = nullptr);
    // Ends every wait with this code once the queues are empty (0 = still alive).
    void SetEnd(int code);

    // API side; results are AV_* codes of iotc_api.h.
    // Before the login goes out: the proof a device that knows the password
    // answers with; a "yes" without it ends as AV_ER_LOGIN_UNPROVEN.
    void ExpectLoginProof(const wire::tagDigest& proof);
    int WaitLogin(int timeoutMs, uint32_t& serviceType);
    // The device took the login and proved that it knows the password.
    bool LoginProven() const;
    int RecvIoCtrl(uint32_t& type, char* buffer, int maxSize, int timeoutMs);
    int RecvVideo(char* buffer, int maxSize, int* actualSize, int* expectedSize, char* info, int infoMax,
                  int* infoSize, uint32_t* frameIndex);
    int RecvAudio(char* buffer, int maxSize, char* info, int infoMax, uint32_t* frameIndex);
    // Wait until RecvVideo / RecvAudio has an entry to give (0), the index
    // ended (its code) or timeoutMs passed (AV_ER_TIMEOUT); nothing is taken.
    int WaitVideo(int timeoutMs);
    int WaitAudio(int timeoutMs);
    void CleanBuf();
    // Number of the next talk frame this index sends.
    uint32_t NextTalkNo() { return m_talkNo.fetch_add(1); }

private:
    enum EKind { kFrame, kLost, kIncomplete };
    struct tagEntry {
        EKind kind = kFrame;
        uint32_t frameNo = 0;
        uint32_t expected = 0;
        uint8_t info[wire::kFrameInfoSize] = {};
        std::vector<uint8_t> data;
    };
    static tagEntry Entry(EKind kind, uint32_t frameNo = 0, uint32_t expected = 0) {
        tagEntry e;
        e.kind = kind;
        e.frameNo = frameNo;
        e.expected = expected;
        return e;
    }
    int WaitEntry(std::condition_variable& cv, int& waiters, const std::deque<tagEntry>& queue,
                  int timeoutMs);
    // Memory an entry holds, as the video queue counts it.
    static size_t Cost(const tagEntry& entry) { return sizeof(tagEntry) + 32 + entry.data.capacity(); }
    void TakeVideo(const wire::tagMedia& piece);
    void PushVideo(tagEntry&& entry);
    void PushAudio(tagEntry&& entry);
    void FinishPartial();
    void WakeReaders(bool video, bool audio);
    static int Take(std::deque<tagEntry>& queue, char* buffer, int maxSize, int* actualSize,
                    int* expectedSize, char* info, int infoMax, int* infoSize, uint32_t* frameIndex);

    // Guards every field below.
    mutable std::mutex m_lock;
    std::condition_variable m_cv;       // control messages, login answer, end
    std::condition_variable m_videoCv;  // a video entry queued, or the end
    std::condition_variable m_audioCv;  // an audio entry queued, or the end
    int m_videoWaiters = 0;
    int m_audioWaiters = 0;
    bool m_wakeVideo = false;  // a reader waits for what was just queued
    bool m_wakeAudio = false;
    int m_end = 0;
    int m_loginResult = 1;  // 1 = no answer yet
    bool m_expectProof = false;
    wire::tagDigest m_loginProof{};
    uint32_t m_serviceType = 0;
    struct tagIoCtrl {
        uint32_t type;
        std::vector<uint8_t> data;
    };
    std::deque<tagIoCtrl> m_ioCtrl;
    std::deque<tagEntry> m_video;
    size_t m_videoBytes = 0;
    std::deque<tagEntry> m_audio;
    // Frame being reassembled.
    bool m_partialOpen = false;
    bool m_partialBroken = false;
    tagEntry m_partial;
    bool m_haveVideoNo = false;
    uint32_t m_lastVideoNo = 0;
    bool m_needKey = false;
    bool m_haveAudioNo = false;
    uint32_t m_lastAudioNo = 0;
    std::atomic<uint32_t> m_talkNo{0};
};

}  // namespace iotc
