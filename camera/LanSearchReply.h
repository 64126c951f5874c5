// Answers the LAN search of the clients: a UDP socket on the search port
// (39048 unless set) that replies to every 8-byte search request with one
// 116-byte reply per camera of the process, sent to the request's sender only.
// A reply is many times the request and UDP senders can be forged, so each
// source address is answered at most four times a second; further requests
// and anything else that arrives are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camera/SourceRate.h"
#include "iotc/ioctrl/IOCtrl.h"
#include "iotc/wire/Net.h"

namespace ktcam {

class CLanSearchReply {
public:
    using Records = std::function<std::vector<ioctrl::SLanSearchReply>()>;
    CLanSearchReply(uint16_t port, Records records) : m_port(port), m_records(std::move(records)) {}
    ~CLanSearchReply() { Stop(); }
    CLanSearchReply(const CLanSearchReply&) = delete;
    CLanSearchReply& operator=(const CLanSearchReply&) = delete;

    // Binds the port on every interface (broadcasts arrive there); false with the reason.
    bool Start(std::string& error);
    void Stop();

private:
    void Main();

    uint16_t m_port;
    Records m_records;
    CSourceRate m_rate;  // only the serving thread uses it
    int m_fd = -1;
    iotc::net::CWaker m_stop;
    std::thread m_thread;
};

}  // namespace ktcam
