// The ONVIF calls recorders (NVRs) make to add a camera and steer it, for
// ktcam's cameras (Profile S): device information, capabilities and
// services, the media profiles (main and sub stream) and their RTSP stream
// addresses, and PTZ (continuous move, stop, status, presets). SOAP over
// HTTP by libsoup at http://HOST:PORT/onvif/<UID>/device_service (the first
// camera also at /onvif/device_service), parsed by libxml2 without network
// access or entity expansion; every call but the time of day needs the
// camera's user and password as a WS-Security UsernameToken (digest or text),
// created within five minutes of the camera's clock.
//
// WS-Discovery: a probe for video transmitters sent to 239.255.255.250:3702
// (joined on the listening address's interface where it takes multicast), or
// to a broadcast or this host's address at that port, gets one match per
// camera naming its device service address; with a listening address, only
// probes that arrive on its interface are answered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camera/CamState.h"

namespace ktcam {

class COnvifService {
public:
    struct tagCamera {
        std::string uid;
        std::function<void(std::string& user, std::string& password)> login;
        std::function<void(std::string& model, std::string& firmware, std::string& maker)> identity;
        std::function<tagPtzView()> view;
        std::function<void(double pan, double tilt, double zoom)> move;  // all 0: stop
        std::function<void(bool set, int point)> preset;
        std::function<std::vector<int>()> presets;
        int width[2] = {0, 0}, height[2] = {0, 0};  // main and sub stream
        std::string codec = "h264";
        int fps = 25;
    };

    // address: the HTTP service's and the discovery's address; rtspPort: where the streams are
    // served (0: none, the stream addresses are refused).
    COnvifService(std::string address, uint16_t port, uint16_t rtspPort, bool discovery);
    ~COnvifService();  // Stop()
    COnvifService(const COnvifService&) = delete;
    COnvifService& operator=(const COnvifService&) = delete;

    bool Start(const std::vector<tagCamera>& cameras, std::string& error);
    void Stop();
    uint16_t Port() const { return m_port; }

    struct tagImpl;

    // The answer to one SOAP request (exposed for the tests): the HTTP status and the envelope.
    // `host` is the address the client reached the service at; `now` the camera's clock (seconds).
    static int Answer(const tagCamera& camera, const std::string& host, uint16_t rtspPort,
                      const std::string& body, int64_t now, std::string& reply);

private:
    void Discover();

    const std::string m_address;
    uint16_t m_port;
    const uint16_t m_rtspPort;
    const bool m_discovery;
    std::unique_ptr<tagImpl> m_impl;
    std::thread m_loop;
    std::thread m_discoverer;
    std::atomic<bool> m_stop{false};
    int m_discoveryFd = -1;
    int m_interface = -1;  // the listening address's interface; probes from others are not answered
};

}  // namespace ktcam
