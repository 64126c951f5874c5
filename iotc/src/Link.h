// One established session connection: a TCP socket carrying frames, with a
// reader thread that decodes and dispatches them and a writer thread that
// drains a bounded outgoing queue in large writes.
//
// Both ends send a ping when idle, and a link that hears nothing for the alive
// time-out goes down. The owner (a client or device session) starts the link,
// may call Send from any thread, and must Shutdown and Join it; Join must not
// be called from the link's own threads (that is, not from the handler).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"

namespace iotc {

class CLink {
public:
    enum EDown { kUp = 0, kPeerClosed = 1, kAliveTimeout = 2, kProtocolError = 3, kLocalClose = 4 };

    class IHandler {
    public:
        virtual ~IHandler() = default;
        // Called on the reader thread for every frame except pings and close.
        // Returning false is a protocol error: the link goes down.
        virtual bool OnLinkFrame(const wire::tagFrameHeader& header, const uint8_t* payload) = 0;
        // Called once on the reader thread when the link has gone down.
        virtual void OnLinkDown(EDown reason) = 0;
    };

    // Queue bound for data that may be dropped (live video checks it itself);
    // control, acks and RDT data are bounded by their own windows and go up to
    // the hard bound, past which the link is considered broken.
    static constexpr size_t kHardQueueLimit = 32u << 20;
    // Bytes asked of the socket per read: large reads keep bulk transfers cheap.
    static constexpr size_t kReadSize = 256u << 10;
    // Largest payload Send may write to the socket itself when the writer has
    // nothing to do.
    static constexpr size_t kDirectSend = 64;

    // Takes the socket and the decoder holding any bytes read past the handshake.
    CLink(int fd, std::unique_ptr<wire::CFrameDecoder> decoder, int aliveMs);
    ~CLink();
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;

    void Start(IHandler* handler);
    // Queues one frame made of head and body; false when the link is down or
    // the queue would pass limit.
    bool Send(uint8_t type, uint8_t channel, const void* head, size_t headSize, const void* body = nullptr,
              size_t bodySize = 0, size_t limit = kHardQueueLimit);
    // Queues bytes of an ordered stream (RDT data): they are appended to the
    // last queued frame when that frame carries the same type and channel and
    // stays within maxPayload, so a writer's small writes leave as few large
    // frames. The peer sees the same bytes in the same order. Bounded by the
    // hard queue limit like Send.
    bool SendStream(uint8_t type, uint8_t channel, const void* data, size_t size, size_t maxPayload);
    // Bytes queued and not yet handed to the socket.
    size_t Queued() const;
    // Waits until everything queued went to the socket; false on time-out or when down.
    bool WaitDrained(int timeoutMs);
    // Ends the link from any thread; with sayClose the queue and a close frame
    // are flushed first (bounded by a short deadline).
    void Shutdown(bool sayClose);
    void Join();
    EDown DownReason() const { return m_down.load(); }
    bool IsDown() const { return m_down.load() != kUp; }
    // Frames of types this end does not know are skipped, which a newer peer
    // may rely on now and then; each costs its size (header included) against
    // a budget of kIgnoredBurst bytes refilled at kIgnoredPerSecond. Returns
    // false once a peer sends them faster, so the handler ends the session
    // instead of reading them for ever. Reader thread only.
    bool CountIgnored(const wire::tagFrameHeader& header);
    static constexpr double kIgnoredBurst = 1u << 20;
    static constexpr double kIgnoredPerSecond = 64u << 10;
    uint64_t BytesSent() const { return m_bytesSent.load(); }
    uint64_t BytesReceived() const { return m_bytesReceived.load(); }

private:
    static constexpr size_t kNoFrame = ~size_t(0);

    void ReaderMain();
    void WriterMain();
    void GoDown(EDown reason);
    // With m_queueLock held: room under limit for size more bytes (the hard
    // limit stops the link when passed).
    bool QueueRoom(size_t size, size_t limit);
    // With m_queueLock held: appends one frame and wakes an idle writer.
    void Append(uint8_t type, uint8_t channel, const void* head, size_t headSize, const void* body,
                size_t bodySize);
    void AppendBytes(const void* data, size_t size);
    void WakeWriter();

    int m_fd;
    std::unique_ptr<wire::CFrameDecoder> m_decoder;
    const int m_aliveMs;
    IHandler* m_handler = nullptr;
    std::atomic<EDown> m_down{kUp};
    std::atomic<bool> m_localClose{false};
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_bytesReceived{0};
    net::CWaker m_wakeReader;
    double m_ignoredBudget = kIgnoredBurst;  // reader thread only, like m_ignoredAt
    net::Clock::time_point m_ignoredAt{};

    // Guards the outgoing queue and the writer's state.
    mutable std::mutex m_queueLock;
    std::condition_variable m_queueCv;
    std::condition_variable m_drainedCv;
    std::vector<uint8_t> m_out;
    size_t m_lastFrame = kNoFrame;      // offset in m_out of the last frame's header
    wire::tagFrameHeader m_lastHeader;  // that frame's header, as encoded there
    size_t m_inFlight = 0;
    bool m_stop = false;
    bool m_flushOnStop = false;
    bool m_writerIdle = false;  // waiting for work and not yet woken

    std::thread m_reader;
    std::thread m_writer;
};

}  // namespace iotc
