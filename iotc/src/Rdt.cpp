// RDT channel state; see Rdt.h.
#include "iotc/src/Rdt.h"

#include <chrono>
#include <cstring>

#include "iotc/iotc_api.h"
#include "iotc/src/Link.h"
#include "iotc/wire/Wire.h"

namespace iotc {

CRdtChannel::CRdtChannel(std::shared_ptr<CLink> link, uint8_t channel)
    : m_link(std::move(link)), m_channel(channel) {}

void CRdtChannel::OnOpen(uint32_t peerWindow) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_peerOpen = true;
    // The peer's window is raised to at least RDT_MAX_WRITE, so one maximal write always fits an
    // empty window. Without this, WaitWritable for a size above the advertised window could only
    // time out.
    m_peerWindow = peerWindow < RDT_MAX_WRITE ? RDT_MAX_WRITE : peerWindow;
    m_cv.notify_all();
}

bool CRdtChannel::OnData(const uint8_t* data, size_t size) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Bytes before the peer's open belong to an earlier use of the channel
        // number. A peer writes only once both ends opened (its open waits for
        // ours), so bytes on a channel we never opened get no window: a peer
        // cannot make us hold buffers for channels nobody asked for.
        if (!m_peerOpen || !m_localOpen || m_peerAborted || m_localAborted || m_destroyed) return true;
        // Read-but-unacked bytes (m_consumed) still count against the window the peer was given.
        // For example, with 1000 bytes buffered and 500 read but not acked, a 100-byte frame needs
        // 1600 to be at most kWindow. Past that, false reports a protocol error.
        if (m_size + m_consumed + size > kWindow) return false;
        // The ring is allocated only when a channel's first data arrives, and Destroy frees it.
        if (m_ring.empty()) m_ring.resize(kWindow);
        size_t tail = (m_head + m_size) % kWindow;
        // The copy wraps at the ring's end. For example, if kWindow were 8 with head 6 and size 1,
        // tail is 7: a 3-byte frame puts 1 byte at index 7 and 2 at index 0.
        const size_t first = size < kWindow - tail ? size : kWindow - tail;
        std::memcpy(m_ring.data() + tail, data, first);
        std::memcpy(m_ring.data(), data + first, size - first);
        m_size += size;
        // A notify is needed only when a Read is waiting; m_readers counts those waiters.
        wake = m_readers > 0;
    }
    // Notified after unlocking so the woken reader does not block on our lock.
    if (wake) m_cv.notify_all();
    return true;
}

void CRdtChannel::OnAck(uint32_t bytes) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // An ack larger than what is outstanding clamps m_unacked to zero instead of wrapping it
        // around.
        m_unacked = bytes > m_unacked ? 0 : m_unacked - bytes;
        wake = m_writers > 0;
    }
    if (wake) m_cv.notify_all();
}

void CRdtChannel::OnClose() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_peerOpen) return;  // the end of an earlier use of the channel number
    m_peerClosed = true;
    m_cv.notify_all();
}

void CRdtChannel::OnAbort() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_peerOpen) return;
    m_peerAborted = true;
    // An abort discards buffered bytes, and Read then returns the abort code instead of data.
    m_size = 0;
    m_cv.notify_all();
}

void CRdtChannel::OnSessionDown() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessionDown = true;
    m_cv.notify_all();
}

bool CRdtChannel::PeerOpened() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peerOpen;
}

bool CRdtChannel::LocallyOpen() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_localOpen && !m_destroyed;
}

int CRdtChannel::EndCode() const {
    // Callers hold m_lock. The order sets precedence: destroyed, then local abort, then peer
    // abort, then session gone. A peer's orderly close is not an end code; callers check it
    // separately.
    if (m_destroyed) return RDT_ER_DESTROYED;
    if (m_localAborted) return RDT_ER_LOCAL_ABORT;
    if (m_peerAborted) return RDT_ER_REMOTE_ABORT;
    if (m_sessionDown) return RDT_ER_SESSION_GONE;
    return 0;
}

int CRdtChannel::Open(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_localOpen) return RDT_ER_CHANNEL_IN_USE;
    // m_localOpen is set before the open frame goes out, so a concurrent second Open gets
    // RDT_ER_CHANNEL_IN_USE.
    m_localOpen = true;
    // Our window is sent as four little-endian bytes, the same layout Dispatch decodes from the
    // peer's open.
    const uint8_t window[4] = {uint8_t(kWindow), uint8_t(kWindow >> 8), uint8_t(kWindow >> 16),
                               uint8_t(kWindow >> 24)};
    if (!m_link->Send(wire::kRdtOpen, m_channel, window, 4)) return RDT_ER_SESSION_GONE;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_peerOpen || EndCode() != 0; });
    // An end code wins over a completed open, so a channel aborted or destroyed during the wait
    // reports that state.
    if (const int end = EndCode()) return end;
    return m_peerOpen ? 0 : RDT_ER_TIMEOUT;
}

int CRdtChannel::Write(const void* data, size_t size) {
    if (!data || size == 0 || size > RDT_MAX_WRITE) return RDT_ER_INVALID_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    if (const int end = EndCode()) return end;
    if (m_peerClosed) return RDT_ER_REMOTE_CLOSED;
    // Write never waits: a write that does not fit under the peer's window fails at once, and
    // WaitWritable is the blocking form.
    if (m_unacked + size > m_peerWindow) return RDT_ER_SEND_WINDOW_FULL;
    if (!m_link->SendStream(wire::kRdtData, m_channel, data, size, wire::kMaxRdtData))
        return RDT_ER_SESSION_GONE;
    // m_unacked grows by each write and shrinks only through the peer's acks in OnAck.
    m_unacked += size;
    return int(size);
}

int CRdtChannel::WaitWritable(size_t size, int timeoutMs) {
    if (size == 0 || size > RDT_MAX_WRITE) return RDT_ER_INVALID_ARG;
    std::unique_lock<std::mutex> lock(m_lock);
    // m_writers lets OnAck skip the notify when nobody is waiting for window space.
    ++m_writers;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                  [&] { return m_unacked + size <= m_peerWindow || EndCode() != 0 || m_peerClosed; });
    --m_writers;
    if (const int end = EndCode()) return end;
    if (m_peerClosed) return RDT_ER_REMOTE_CLOSED;
    return m_unacked + size <= m_peerWindow ? 0 : RDT_ER_TIMEOUT;
}

int CRdtChannel::Read(void* buffer, size_t size, int timeoutMs) {
    if (!buffer || size == 0) return RDT_ER_INVALID_ARG;
    std::unique_lock<std::mutex> lock(m_lock);
    ++m_readers;
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                  [&] { return m_size > 0 || EndCode() != 0 || m_peerClosed; });
    --m_readers;
    // Aborts drop the data; a destroyed channel reads nothing; an orderly close
    // and a lost session still hand out what already arrived.
    if (m_destroyed || m_localAborted || m_peerAborted) return EndCode();
    if (m_size == 0) {
        if (m_sessionDown) return RDT_ER_SESSION_GONE;
        return m_peerClosed ? RDT_ER_REMOTE_CLOSED : RDT_ER_TIMEOUT;
    }
    // A read takes at most what is buffered. For example, a 4096-byte buffer with 1000 bytes
    // buffered returns 1000, copied in two parts when they wrap past the ring's end.
    const size_t n = size < m_size ? size : m_size;
    const size_t first = n < kWindow - m_head ? n : kWindow - m_head;
    std::memcpy(buffer, m_ring.data() + m_head, first);
    std::memcpy(static_cast<uint8_t*>(buffer) + first, m_ring.data(), n - first);
    m_head = (m_head + n) % kWindow;
    m_size -= n;
    m_consumed += uint32_t(n);
    // Acks go out in batches; a full writer always has at least this much
    // consumed behind it, so batching cannot stall it.
    if (m_consumed >= kWindow / 4) {
        const uint8_t ack[4] = {uint8_t(m_consumed), uint8_t(m_consumed >> 8), uint8_t(m_consumed >> 16),
                                uint8_t(m_consumed >> 24)};
        // If the ack cannot be queued, m_consumed is kept, so the same bytes are acked on a later
        // Read.
        if (m_link->Send(wire::kRdtAck, m_channel, ack, 4)) m_consumed = 0;
    }
    return int(n);
}

int CRdtChannel::Flush(int timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (const int end = EndCode()) return end;
    }
    // This waits for the whole session queue, other channels' frames included, not only this
    // channel's bytes.
    return m_link->WaitDrained(timeoutMs) ? 0 : RDT_ER_SESSION_GONE;
}

int CRdtChannel::Abort() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_destroyed) return RDT_ER_DESTROYED;
    // No abort frame goes out when either end already aborted or the session is gone. Repeated
    // calls still return 0.
    if (!m_localAborted && !m_peerAborted && !m_sessionDown)
        m_link->Send(wire::kRdtAbort, m_channel, nullptr, 0);
    m_localAborted = true;
    m_size = 0;
    m_cv.notify_all();
    return 0;
}

void CRdtChannel::Destroy() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_destroyed) return;
    // An orderly close is sent only if no abort happened and the session is up. After this, every
    // call on the object returns RDT_ER_DESTROYED.
    if (!m_localAborted && !m_peerAborted && !m_sessionDown)
        m_link->Send(wire::kRdtClose, m_channel, nullptr, 0);
    m_destroyed = true;
    m_ring.clear();
    m_ring.shrink_to_fit();
    m_size = 0;
    m_cv.notify_all();
}

}  // namespace iotc

namespace iotc {

bool CSessionRdt::Dispatch(const wire::tagFrameHeader& header, const uint8_t* payload) {
    const uint8_t ch = header.channel;
    // Channel 0 and numbers at or above kMaxChannel are protocol errors, not stale frames.
    if (ch == 0 || ch >= kMaxChannel) return false;
    std::shared_ptr<CRdtChannel> channel;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_channels.find(ch);
        if (header.type == wire::kRdtOpen) {
            // A second open from the peer starts a new use of the channel number;
            // the old object stays with whoever still holds its id.
            if (it == m_channels.end() || it->second->PeerOpened()) {
                // Once the session is down, no new channel objects are made.
                if (m_sessionDown) return true;
                it = m_channels.insert_or_assign(ch, std::make_shared<CRdtChannel>(m_link, ch)).first;
            }
        }
        if (it == m_channels.end()) return true;  // stale frame of a channel we already destroyed
        // The channel is copied out so that its handlers run after m_lock is released.
        channel = it->second;
    }
    uint32_t value = 0;
    switch (header.type) {
        case wire::kRdtOpen:
            // A payload that does not decode as a 32-bit value is a protocol error and takes the
            // link down.
            if (!wire::DecodeU32(payload, header.length, value)) return false;
            channel->OnOpen(value);
            return true;
        case wire::kRdtData: return channel->OnData(payload, header.length);
        case wire::kRdtAck:
            if (!wire::DecodeU32(payload, header.length, value)) return false;
            channel->OnAck(value);
            return true;
        case wire::kRdtClose: channel->OnClose(); return true;
        case wire::kRdtAbort: channel->OnAbort(); return true;
        default: return false;
    }
}

// maxOpen of zero or less means no limit. The returned channel is not open yet; its Open sends the
// open frame.
std::shared_ptr<CRdtChannel> CSessionRdt::OpenLocal(uint8_t ch, int maxOpen, int& error) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sessionDown) {
        error = RDT_ER_SESSION_GONE;
        return nullptr;
    }
    auto it = m_channels.find(ch);
    if (it != m_channels.end() && it->second->LocallyOpen()) {
        error = RDT_ER_CHANNEL_IN_USE;
        return nullptr;
    }
    int open = 0;
    for (const auto& [n, c] : m_channels) open += c->LocallyOpen() ? 1 : 0;
    if (maxOpen > 0 && open >= maxOpen) {
        error = RDT_ER_EXCEED_MAX_CHANNEL;
        return nullptr;
    }
    // An entry the peer created by opening first is reused, so its open is already recorded.
    if (it == m_channels.end()) it = m_channels.emplace(ch, std::make_shared<CRdtChannel>(m_link, ch)).first;
    error = 0;
    return it->second;
}

void CSessionRdt::Forget(const std::shared_ptr<CRdtChannel>& channel) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_channels.find(channel->Channel());
    // The entry is erased only if it is still this object: a newer use created by the peer's
    // reopen stays in the map.
    if (it != m_channels.end() && it->second == channel) m_channels.erase(it);
}

void CSessionRdt::SessionDown() {
    std::map<uint8_t, std::shared_ptr<CRdtChannel>> channels;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sessionDown = true;
        // The map is emptied under the lock, and the channels are told after it is released. From
        // here on, Dispatch and OpenLocal make no new channels.
        channels.swap(m_channels);
    }
    for (auto& [n, c] : channels) c->OnSessionDown();
}

}  // namespace iotc
