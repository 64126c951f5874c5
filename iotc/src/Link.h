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
    uint64_t BytesSent() const { return m_bytesSent.load(); }
    uint64_t BytesReceived() const { return m_bytesReceived.load(); }

private:
    void ReaderMain();
    void WriterMain();
    void GoDown(EDown reason);

    int m_fd;
    std::unique_ptr<wire::CFrameDecoder> m_decoder;
    const int m_aliveMs;
    IHandler* m_handler = nullptr;
    std::atomic<EDown> m_down{kUp};
    std::atomic<bool> m_localClose{false};
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_bytesReceived{0};
    net::CWaker m_wakeReader;

    // Guards the outgoing queue and the writer's state.
    mutable std::mutex m_queueLock;
    std::condition_variable m_queueCv;
    std::condition_variable m_drainedCv;
    std::vector<uint8_t> m_out;
    size_t m_inFlight = 0;
    bool m_stop = false;
    bool m_flushOnStop = false;
    bool m_writerIdle = false;

    std::thread m_reader;
    std::thread m_writer;
};

}  // namespace iotc
