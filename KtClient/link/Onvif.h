// ONVIF cameras for the client: found by WS-Discovery with the LAN search,
// and read by their stream addresses (GetProfiles, GetStreamUri over SOAP
// with a WS-Security digest of the login), after which they are RTSP cameras
// like any other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct tagOnvifDevice {
    std::string service;  // the device service address (http://...)
    std::string name;     // from the scopes: its name, else its hardware, else the service's host
    std::string address;  // the host that answered, dotted
};

// Probes for video transmitters from localAddress ("" for any) to `target` at `port` (the WS-Discovery
// port 3702 unless a test says otherwise) and files every answer by service address for windowMs.
// A loopback target is probed alone; another also gets the ONVIF multicast group.
void OnvifProbe(const std::string& localAddress, const std::string& target, uint16_t port, int windowMs,
                std::map<std::string, tagOnvifDevice>& found);

// The RTSP addresses of a device's first two profiles (sub empty when it has one); false with the
// reason (unreachable, refused login, no profiles) in error. The addresses carry no credentials.
bool OnvifStreamAddresses(const std::string& service, const std::string& user, const std::string& password,
                          std::string& main, std::string& sub, std::string& error);

// PTZ of a device's first profile: a continuous move (pan right, tilt up, zoom in positive, -1..1;
// all 0 stops), a preset called or set to the view now, and the head's position (pan and tilt -1..1,
// zoom 0..1). False with the reason in error.
bool OnvifMove(const std::string& service, const std::string& user, const std::string& password, double pan,
               double tilt, double zoom, std::string& error);
bool OnvifPreset(const std::string& service, const std::string& user, const std::string& password, bool set,
                 int point, std::string& error);
bool OnvifPosition(const std::string& service, const std::string& user, const std::string& password,
                   double& pan, double& tilt, double& zoom);

// The WS-Security UsernameToken of a request: Base64(SHA-1(nonce + created + password)) (exposed for tests).
std::string OnvifSecurityHeader(const std::string& user, const std::string& password,
                                const std::string& nonce, const std::string& created);
