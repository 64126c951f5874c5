// One RDT channel of a session: an ordered byte stream on an IOTC channel with
// a bounded receive window, shared by the client API and the device API.
//
// The reader advertises its window when it opens its end and acknowledges the
// bytes it consumed; a writer never has more unacknowledged bytes in flight
// than the peer's window (RDT_ER_SEND_WINDOW_FULL otherwise), so neither end
// buffers without bound. A peer that writes past our window breaks the
// protocol and loses the session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "iotc/wire/Wire.h"

namespace iotc {

class CLink;

class CRdtChannel {
public:
    static constexpr uint32_t kWindow = 1u << 20;

    CRdtChannel(std::shared_ptr<CLink> link, uint8_t channel);

    // Link side (reader thread). OnData false = protocol violation.
    void OnOpen(uint32_t peerWindow);
    bool OnData(const uint8_t* data, size_t size);
    void OnAck(uint32_t bytes);
    void OnClose();
    void OnAbort();
    void OnSessionDown();
    bool PeerOpened() const;
    bool LocallyOpen() const;

    // API side; results are the RDT_* codes of iotc_api.h.
    int Open(int timeoutMs);  // sends our open and waits for the peer's
    int Write(const void* data, size_t size);
    // Waits until a write of size bytes fits the peer's window: 0, RDT_ER_TIMEOUT,
    // RDT_ER_REMOTE_CLOSED or an end code. Lets a writer sleep instead of
    // retrying RDT_ER_SEND_WINDOW_FULL.
    int WaitWritable(size_t size, int timeoutMs);
    int Read(void* buffer, size_t size, int timeoutMs);
    int Flush(int timeoutMs);
    int Abort();
    void Destroy();
    uint8_t Channel() const { return m_channel; }

private:
    int EndCode() const;  // the code for a channel that can no longer move data, or 0

    const std::shared_ptr<CLink> m_link;
    const uint8_t m_channel;

    // Guards every field below.
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<uint8_t> m_ring;  // receive window, allocated on the first data
    size_t m_head = 0;
    size_t m_size = 0;
    int m_readers = 0;        // threads waiting in Read; data wakes only them
    int m_writers = 0;        // threads waiting in WaitWritable; acks wake only them
    uint32_t m_consumed = 0;  // read since the last ack we sent
    uint64_t m_unacked = 0;   // written and not yet acknowledged by the peer
    uint32_t m_peerWindow = kWindow;
    bool m_localOpen = false;
    bool m_peerOpen = false;
    bool m_peerClosed = false;
    bool m_peerAborted = false;
    bool m_localAborted = false;
    bool m_destroyed = false;
    bool m_sessionDown = false;
};

// The RDT channels of one session, by IOTC channel number (1..31).
class CSessionRdt {
public:
    static constexpr uint8_t kMaxChannel = 32;

    explicit CSessionRdt(std::shared_ptr<CLink> link) : m_link(std::move(link)) {}
    // Routes an RDT frame; false = protocol violation.
    bool Dispatch(const wire::tagFrameHeader& header, const uint8_t* payload);
    // The channel for a local open (created when the peer has not opened it yet);
    // null with an RDT_* code in error.
    std::shared_ptr<CRdtChannel> OpenLocal(uint8_t channel, int maxOpen, int& error);
    // Drops the channel from the session once its id is destroyed.
    void Forget(const std::shared_ptr<CRdtChannel>& channel);
    void SessionDown();

private:
    const std::shared_ptr<CLink> m_link;
    // Guards the map and the down flag.
    std::mutex m_lock;
    std::map<uint8_t, std::shared_ptr<CRdtChannel>> m_channels;
    bool m_sessionDown = false;
};

}  // namespace iotc
