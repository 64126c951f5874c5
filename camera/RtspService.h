// ktcam's streams over RTSP for the recorders people run (NVRs and players
// read rtsp://HOST:PORT/<UID>/main and /<UID>/sub), served by GStreamer's
// RTSP server library on a GLib loop of its own. Each address is one shared
// pipeline fed from the media hub while anyone plays it: the camera's own
// encoded frames (H.264 or H.265, and its sound in A-law, mu-law or AAC) are
// put into RTP as they are, not encoded again. Clients may ask for RTP over
// TCP (interleaved) or UDP. Digest authentication with the camera's user and
// password, read again for every new client (a password changed through the
// camera's settings holds for the next connection).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/MediaHub.h"

namespace ktcam {

class CRtspService {
public:
    // The camera's current login.
    using LoginFn = std::function<void(std::string& user, std::string& password)>;
    struct tagCamera {
        std::string uid;
        LoginFn login;
        std::function<tagPtzView()> view;  // the camera's view when a pipeline starts (null: the default)
    };

    // address: the address to listen on ("0.0.0.0" for all); port: 0 takes a free one.
    CRtspService(CMediaHub& hub, const tagMediaConfig& media, std::string address, uint16_t port);
    ~CRtspService();  // Stop()
    CRtspService(const CRtspService&) = delete;
    CRtspService& operator=(const CRtspService&) = delete;

    // Serves these cameras; false with the reason (the port taken, a GStreamer element missing).
    bool Start(const std::vector<tagCamera>& cameras, std::string& error);
    void Stop();
    uint16_t Port() const { return m_port; }

    struct tagImpl;

private:
    CMediaHub& m_hub;
    const tagMediaConfig m_media;
    const std::string m_address;
    uint16_t m_port;
    std::unique_ptr<tagImpl> m_impl;
    std::thread m_loop;
};

}  // namespace ktcam
