// Session connection threads; see Link.h.
#include "iotc/src/Link.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace iotc {

using net::Clock;

// A null decoder is replaced by an empty one sized kReadSize, and a non-positive aliveMs falls
// back to 10000 ms, so the reader's poll slice and the writer's ping interval are never derived
// from zero.
CLink::CLink(int fd, std::unique_ptr<wire::CFrameDecoder> decoder, int aliveMs)
    : m_fd(fd),
      m_decoder(decoder ? std::move(decoder) : std::make_unique<wire::CFrameDecoder>(kReadSize)),
      m_aliveMs(aliveMs > 0 ? aliveMs : 10000) {}

// The order matters: Shutdown(false) sets m_stop and wakes the reader, Join waits for both
// threads, and only then is the descriptor closed, so neither thread can touch a closed or reused
// fd.
CLink::~CLink() {
    Shutdown(false);
    Join();
    net::CloseFd(m_fd);
}

void CLink::Start(IHandler* handler) {
    // The handler must be set before the reader thread starts, because that thread calls it for
    // every frame.
    m_handler = handler;
    m_reader = std::thread(&CLink::ReaderMain, this);
    m_writer = std::thread(&CLink::WriterMain, this);
}

bool CLink::QueueRoom(size_t size, size_t limit) {
    // In-flight bytes count too, since the writer has taken them out of m_out but not yet written
    // them. For example, with a 1 MiB limit, 900 KiB queued and 200 KiB in flight, a 10 KiB frame
    // is refused.
    if (m_out.size() + m_inFlight + size <= limit) return true;
    // Only a limit at the hard bound stops the link when it is passed; a smaller limit, used for
    // droppable data, just refuses the frame and leaves the link up.
    if (limit >= kHardQueueLimit) {
        // A peer that stops reading while we owe it acks and control
        // replies is treated as gone rather than buffered without bound.
        m_stop = true;
        m_queueCv.notify_all();
        m_wakeReader.Wake();
    }
    return false;
}

void CLink::Append(uint8_t type, uint8_t channel, const void* head, size_t headSize, const void* body,
                   size_t bodySize) {
    uint8_t header[wire::kHeaderSize];
    wire::EncodeHeader(header, type, channel, uint32_t(headSize + bodySize));
    // The header's offset is recorded before it is appended, and its fields are mirrored in
    // m_lastHeader, so SendStream can later grow this frame's length field in place.
    m_lastFrame = m_out.size();
    m_lastHeader.type = type;
    m_lastHeader.channel = channel;
    m_lastHeader.length = uint32_t(headSize + bodySize);
    AppendBytes(header, wire::kHeaderSize);
    AppendBytes(head, headSize);
    AppendBytes(body, bodySize);
    WakeWriter();
}

void CLink::AppendBytes(const void* data, size_t size) {
    // insert, not resize: the queue is never zero-filled before being overwritten.
    const auto* p = static_cast<const uint8_t*>(data);
    if (size) m_out.insert(m_out.end(), p, p + size);
}

void CLink::WakeWriter() {
    // Only the first frame after the writer went idle pays for a notify.
    if (!m_writerIdle) return;
    m_writerIdle = false;
    m_queueCv.notify_one();
}

bool CLink::Send(uint8_t type, uint8_t channel, const void* head, size_t headSize, const void* body,
                 size_t bodySize, size_t limit) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_stop || IsDown()) return false;
    if (!QueueRoom(wire::kHeaderSize + headSize + bodySize, limit)) return false;
    // The direct path needs an empty queue and nothing in flight; otherwise these bytes would
    // reach the socket ahead of bytes queued earlier and break frame order.
    if (m_writerIdle && m_out.empty() && m_inFlight == 0 && headSize + bodySize <= kDirectSend) {
        // Nothing is queued or being written, so a small frame (an ack, a
        // control reply) goes to the socket from here at once instead of
        // waking the writer thread for it. The socket never blocks us: what
        // it does not take is queued for the writer.
        uint8_t frame[wire::kHeaderSize + kDirectSend];
        wire::EncodeHeader(frame, type, channel, uint32_t(headSize + bodySize));
        if (headSize) std::memcpy(frame + wire::kHeaderSize, head, headSize);
        if (bodySize) std::memcpy(frame + wire::kHeaderSize + headSize, body, bodySize);
        const size_t size = wire::kHeaderSize + headSize + bodySize;
        ssize_t sent = 0;
        do sent = ::send(m_fd, frame, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        // A failed non-blocking send (EAGAIN or any error) counts as zero bytes sent, so the whole
        // frame is queued for the writer.
        const size_t done = sent > 0 ? size_t(sent) : 0;
        m_bytesSent += done;
        if (done == size) return true;
        // The rest goes first in the queue; as part of a frame it can take no more bytes.
        AppendBytes(frame + done, size - done);
        // The queued remainder starts in the middle of a frame, with no header in m_out to
        // rewrite. For example, if 3 bytes of a 20-byte frame went out, 17 bytes are queued, so
        // SendStream must not extend them.
        m_lastFrame = kNoFrame;
        WakeWriter();
        return true;
    }
    Append(type, channel, head, headSize, body, bodySize);
    return true;
}

bool CLink::SendStream(uint8_t type, uint8_t channel, const void* data, size_t size, size_t maxPayload) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_stop || IsDown()) return false;
    if (m_lastFrame != kNoFrame) {
        wire::tagFrameHeader& last = m_lastHeader;
        // Extending keeps the bytes in order under one header. For example, a last frame of the
        // same type and channel holding 800 bytes, plus 500 more with maxPayload 1400, becomes one
        // 1300-byte frame; 1000 plus 500 would start a new frame.
        if (last.type == type && last.channel == channel && last.length + size <= maxPayload) {
            // Extending adds no header, so only the data bytes need room.
            if (!QueueRoom(size, kHardQueueLimit)) return false;
            last.length += uint32_t(size);
            wire::EncodeHeader(m_out.data() + m_lastFrame, last.type, last.channel, last.length);
            AppendBytes(data, size);
            WakeWriter();
            return true;
        }
    }
    if (!QueueRoom(wire::kHeaderSize + size, kHardQueueLimit)) return false;
    Append(type, channel, data, size, nullptr, 0);
    return true;
}

size_t CLink::Queued() const {
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_out.size() + m_inFlight;
}

bool CLink::WaitDrained(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_queueLock);
    // The result is false after a stop even if the queue did drain, so a caller never takes a
    // stopped link's drain as delivery.
    return m_drainedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return (m_out.empty() && m_inFlight == 0) || m_stop;
    }) && !m_stop;
}

void CLink::Shutdown(bool sayClose) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Only the first call acts; later calls, including one asking for sayClose, return at
        // once.
        if (m_stop) return;
        if (sayClose && !IsDown()) {
            Append(wire::kClose, 0, nullptr, 0, nullptr, 0);
            // m_flushOnStop keeps the writer sending until the queue, close frame included, is
            // gone or its deadline passes. It also keeps the reader running until the writer shuts
            // the socket.
            m_flushOnStop = true;
        }
        m_stop = true;
        m_localClose = true;
        m_queueCv.notify_all();
        m_drainedCv.notify_all();
    }
    // Without a flush, the waker pulls the reader out of poll at once. With sayClose, the reader
    // ends when the writer calls shutdown on the socket.
    if (!sayClose) m_wakeReader.Wake();
}

void CLink::Join() {
    if (m_reader.joinable()) m_reader.join();
    if (m_writer.joinable()) m_writer.join();
}

void CLink::GoDown(EDown reason) {
    EDown expected = kUp;
    // Only the first reason is kept: compare_exchange replaces only kUp, and later calls just set
    // m_stop and wake the waiters.
    m_down.compare_exchange_strong(expected, reason);
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_stop = true;
    m_queueCv.notify_all();
    m_drainedCv.notify_all();
}

void CLink::ReaderMain() {
    pthread_setname_np(pthread_self(), "iotc-read");
    auto lastRx = Clock::now();
    // The poll slice bounds how late the alive time-out is noticed: aliveMs 200 gives 50 ms,
    // aliveMs 2 gives 1 ms, and 400 or more gives 100 ms.
    const int slice = m_aliveMs < 400 ? (m_aliveMs / 4 > 0 ? m_aliveMs / 4 : 1) : 100;
    EDown reason = kUp;
    while (reason == kUp) {
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            // While a close frame is being flushed, the reader keeps reading, so the stop alone
            // does not end it.
            if (m_stop && !m_flushOnStop) {
                reason = kLocalClose;
                break;
            }
        }
        // Read first and poll only when the socket is empty: a busy stream
        // costs one system call per read, not two.
        size_t room = 0;
        uint8_t* dst = m_decoder->WriteSpace(room);
        const ssize_t got = ::recv(m_fd, dst, room, MSG_DONTWAIT);
        if (got == 0) {
            reason = kPeerClosed;
            break;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                reason = kPeerClosed;
                break;
            }
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeReader.Fd(), POLLIN, 0}};
            const int n = ::poll(p, 2, slice);
            if (n < 0 && errno != EINTR) {
                reason = kPeerClosed;
                break;
            }
            // A readable waker means a local Shutdown without flush, or the writer having
            // finished; either way the link is ending from this side.
            if (n > 0 && (p[1].revents & POLLIN)) {
                reason = kLocalClose;
                break;
            }
            // The time-out is checked only after a poll that returned nothing, and it sets the
            // reason, so the loop ends on its next test.
            if (n <= 0 && Clock::now() - lastRx > std::chrono::milliseconds(m_aliveMs))
                reason = kAliveTimeout;
            continue;
        }
        m_decoder->Commit(size_t(got));
        m_bytesReceived += uint64_t(got);
        lastRx = Clock::now();
        wire::tagFrameHeader header;
        const uint8_t* payload = nullptr;
        // All complete frames already in the decoder are dispatched before the next recv;
        // kNeedMore means only a partial frame is left.
        for (;;) {
            const auto r = m_decoder->Next(header, payload);
            if (r == wire::CFrameDecoder::kNeedMore) break;
            if (r != wire::CFrameDecoder::kFrame) {
                reason = kProtocolError;
                break;
            }
            // A ping is consumed here. Its bytes already refreshed lastRx, which is all it is for.
            if (header.type == wire::kPing) continue;
            if (header.type == wire::kClose) {
                reason = kPeerClosed;
                break;
            }
            if (!m_handler->OnLinkFrame(header, payload)) {
                reason = kProtocolError;
                break;
            }
        }
    }
    // Any Shutdown turns the reason into a local close. A reason GoDown recorded earlier, for
    // example the writer's kPeerClosed, still wins, so OnLinkDown reports the first cause.
    if (m_localClose.load()) reason = kLocalClose;
    if (reason == kLocalClose && m_down.load() != kUp) reason = m_down.load();
    GoDown(reason);
    m_handler->OnLinkDown(m_down.load());
}

bool CLink::CountIgnored(const wire::tagFrameHeader& header) {
    const auto now = Clock::now();
    // No refill happens on the first call, since m_ignoredAt is still zero. After that, each
    // elapsed second adds kIgnoredPerSecond, capped at kIgnoredBurst. For example, 0.5 s adds 32
    // KiB.
    if (m_ignoredAt != Clock::time_point{}) {
        const double seconds = std::chrono::duration<double>(now - m_ignoredAt).count();
        m_ignoredBudget = std::min(kIgnoredBurst, m_ignoredBudget + seconds * kIgnoredPerSecond);
    }
    m_ignoredAt = now;
    m_ignoredBudget -= double(wire::kHeaderSize + header.length);
    // The budget may go negative and stays below zero until enough time refills it, so every
    // ignored frame in that span also returns false.
    return m_ignoredBudget >= 0;
}

void CLink::WriterMain() {
    pthread_setname_np(pthread_self(), "iotc-write");
    // Pings go out at a quarter of the alive time-out, for example every 2500 ms for 10000 ms, so
    // a peer using the same time-out hears several while idle.
    const auto pingEvery = std::chrono::milliseconds(m_aliveMs / 4 > 0 ? m_aliveMs / 4 : 1);
    std::vector<uint8_t> sending;
    std::unique_lock<std::mutex> lock(m_queueLock);
    Clock::time_point stopDeadline{};
    for (;;) {
        if (m_out.empty() && !m_stop) {
            m_writerIdle = true;
            const bool woke = m_queueCv.wait_for(lock, pingEvery, [&] { return !m_out.empty() || m_stop; });
            m_writerIdle = false;
            // A wait that ended without work or a stop timed out, so a ping is queued and sent
            // like any frame.
            if (!woke) Append(wire::kPing, 0, nullptr, 0, nullptr, 0);
        }
        // A stop ends the writer at once unless a flush is asked for. A flush still ends once the
        // queue is empty or the link is already down.
        if (m_stop && (!m_flushOnStop || m_out.empty() || IsDown())) break;
        // The close flush gets one second, counted from the first pass after the stop.
        if (m_stop && stopDeadline == Clock::time_point{}) stopDeadline = net::After(1000);
        // The swap takes the whole queue while the lock is held. The write then runs unlocked, so
        // senders can keep appending. m_inFlight keeps those bytes counted for QueueRoom and
        // Queued.
        sending.swap(m_out);
        m_lastFrame = kNoFrame;
        m_inFlight = sending.size();
        lock.unlock();
        // While stopping, the close frame gets a short deadline so a peer that
        // does not read cannot hold the shutdown.
        const auto deadline = stopDeadline != Clock::time_point{} ? stopDeadline : Clock::time_point::max();
        const net::EIo io = net::SendAll(m_fd, sending.data(), sending.size(), deadline,
                                         stopDeadline != Clock::time_point{} ? -1 : m_wakeReader.Fd());
        if (io == net::kOk) m_bytesSent += sending.size();
        sending.clear();
        lock.lock();
        m_inFlight = 0;
        m_drainedCv.notify_all();
        if (io != net::kOk) {
            if (!m_stop) {
                lock.unlock();
                // GoDown takes m_queueLock itself, and std::mutex is not recursive, so the lock is
                // dropped around the call.
                GoDown(io == net::kWoken ? kLocalClose : kPeerClosed);
                lock.lock();
            }
            break;
        }
    }
    m_out.clear();
    // Unsent bytes are dropped and their memory released, since nothing will write them.
    m_out.shrink_to_fit();
    m_lastFrame = kNoFrame;
    lock.unlock();
    // Wakes the reader: the socket's read side ends once the writer is done.
    ::shutdown(m_fd, SHUT_RDWR);
    m_wakeReader.Wake();
}

}  // namespace iotc
