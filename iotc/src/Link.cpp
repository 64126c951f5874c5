// Session connection threads; see Link.h.
#include "iotc/src/Link.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace iotc {

using net::Clock;

CLink::CLink(int fd, std::unique_ptr<wire::CFrameDecoder> decoder, int aliveMs)
    : m_fd(fd),
      m_decoder(decoder ? std::move(decoder) : std::make_unique<wire::CFrameDecoder>(kReadSize)),
      m_aliveMs(aliveMs > 0 ? aliveMs : 10000) {}

CLink::~CLink() {
    Shutdown(false);
    Join();
    net::CloseFd(m_fd);
}

void CLink::Start(IHandler* handler) {
    m_handler = handler;
    m_reader = std::thread(&CLink::ReaderMain, this);
    m_writer = std::thread(&CLink::WriterMain, this);
}

bool CLink::Send(uint8_t type, uint8_t channel, const void* head, size_t headSize, const void* body,
                 size_t bodySize, size_t limit) {
    const size_t size = headSize + bodySize;
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_stop || IsDown()) return false;
    if (m_out.size() + m_inFlight + wire::kHeaderSize + size > limit) {
        if (limit >= kHardQueueLimit) {
            // A peer that stops reading while we owe it acks and control
            // replies is treated as gone rather than buffered without bound.
            m_stop = true;
            m_queueCv.notify_all();
            m_wakeReader.Wake();
        }
        return false;
    }
    const size_t at = m_out.size();
    m_out.resize(at + wire::kHeaderSize + size);
    uint8_t* p = m_out.data() + at;
    wire::EncodeHeader(p, type, channel, uint32_t(size));
    if (headSize) std::memcpy(p + wire::kHeaderSize, head, headSize);
    if (bodySize) std::memcpy(p + wire::kHeaderSize + headSize, body, bodySize);
    if (m_writerIdle) m_queueCv.notify_one();
    return true;
}

size_t CLink::Queued() const {
    std::lock_guard<std::mutex> guard(m_queueLock);
    return m_out.size() + m_inFlight;
}

bool CLink::WaitDrained(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_queueLock);
    return m_drainedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return (m_out.empty() && m_inFlight == 0) || m_stop; }) &&
           !m_stop;
}

void CLink::Shutdown(bool sayClose) {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_stop) return;
        if (sayClose && !IsDown()) {
            wire::AppendFrame(m_out, wire::kClose, 0, nullptr, 0);
            m_flushOnStop = true;
        }
        m_stop = true;
        m_localClose = true;
        m_queueCv.notify_all();
        m_drainedCv.notify_all();
    }
    if (!sayClose) m_wakeReader.Wake();
}

void CLink::Join() {
    if (m_reader.joinable()) m_reader.join();
    if (m_writer.joinable()) m_writer.join();
}

void CLink::GoDown(EDown reason) {
    EDown expected = kUp;
    m_down.compare_exchange_strong(expected, reason);
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_stop = true;
    m_queueCv.notify_all();
    m_drainedCv.notify_all();
}

void CLink::ReaderMain() {
    auto lastRx = Clock::now();
    const int slice = m_aliveMs < 400 ? (m_aliveMs / 4 > 0 ? m_aliveMs / 4 : 1) : 100;
    EDown reason = kUp;
    while (reason == kUp) {
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_stop && !m_flushOnStop) {
                reason = kLocalClose;
                break;
            }
        }
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wakeReader.Fd(), POLLIN, 0}};
        const int n = ::poll(p, 2, slice);
        if (n < 0 && errno != EINTR) {
            reason = kPeerClosed;
            break;
        }
        if (n > 0 && (p[1].revents & POLLIN)) {
            reason = kLocalClose;
            break;
        }
        if (n <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (Clock::now() - lastRx > std::chrono::milliseconds(m_aliveMs)) reason = kAliveTimeout;
            continue;
        }
        size_t room = 0;
        uint8_t* dst = m_decoder->WriteSpace(room);
        const ssize_t got = ::recv(m_fd, dst, room, MSG_DONTWAIT);
        if (got == 0) {
            reason = kPeerClosed;
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            reason = kPeerClosed;
            break;
        }
        m_decoder->Commit(size_t(got));
        m_bytesReceived += uint64_t(got);
        lastRx = Clock::now();
        wire::tagFrameHeader header;
        const uint8_t* payload = nullptr;
        for (;;) {
            const auto r = m_decoder->Next(header, payload);
            if (r == wire::CFrameDecoder::kNeedMore) break;
            if (r != wire::CFrameDecoder::kFrame) {
                reason = kProtocolError;
                break;
            }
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
    if (m_localClose.load()) reason = kLocalClose;
    if (reason == kLocalClose && m_down.load() != kUp) reason = m_down.load();
    GoDown(reason);
    m_handler->OnLinkDown(m_down.load());
}

void CLink::WriterMain() {
    const auto pingEvery = std::chrono::milliseconds(m_aliveMs / 4 > 0 ? m_aliveMs / 4 : 1);
    std::vector<uint8_t> sending;
    std::unique_lock<std::mutex> lock(m_queueLock);
    Clock::time_point stopDeadline{};
    for (;;) {
        if (m_out.empty() && !m_stop) {
            m_writerIdle = true;
            const bool woke = m_queueCv.wait_for(lock, pingEvery, [&] { return !m_out.empty() || m_stop; });
            m_writerIdle = false;
            if (!woke) wire::AppendFrame(m_out, wire::kPing, 0, nullptr, 0);
        }
        if (m_stop && (!m_flushOnStop || m_out.empty() || IsDown())) break;
        if (m_stop && stopDeadline == Clock::time_point{}) stopDeadline = net::After(1000);
        sending.swap(m_out);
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
                GoDown(io == net::kWoken ? kLocalClose : kPeerClosed);
                lock.lock();
            }
            break;
        }
    }
    m_out.clear();
    m_out.shrink_to_fit();
    lock.unlock();
    // Wakes the reader: the socket's read side ends once the writer is done.
    ::shutdown(m_fd, SHUT_RDWR);
    m_wakeReader.Wake();
}

}  // namespace iotc
