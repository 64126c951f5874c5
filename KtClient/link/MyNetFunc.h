// LAN search: UDP sockets, the search thread and the shared result map. Every
// local address gets a thread that broadcasts the 8-byte search request and
// files each answering camera once, by UID, for about 3 seconds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KtClient/link/Onvif.h"
#include "RbUtility/Thread/Lock.h"

class CUdpSocket {
public:
    CUdpSocket();
    virtual ~CUdpSocket();
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    bool IsOpen() const { return m_socket >= 0; }
    void Close();
    bool SendPacket(const std::string& address, uint16_t port, const void* data, int length);
    // Byte count, or -1 no socket, -2 time-out, -3 not readable, -4 receive error, -5 select error.
    int RecvPacket(std::string& fromAddress, uint16_t& fromPort, void* buffer, int size, int timeoutMs);
    // Local port the socket is bound to (0 when not bound).
    uint16_t LocalPort() const;

protected:
    int m_socket = -1;
};

class CMultiSocket : public CUdpSocket {
public:
    bool Bind(const std::string& localAddress, const std::string& remoteAddress, uint16_t port);

private:
    std::string m_remoteAddress;
    uint16_t m_remotePort = 0;
};

#pragma pack(push, 1)
struct tagMyP2P_DEVICE_INFO {
    uint8_t record[108];  // the camera's record: UID string at 0, device kind at 33
    char address[32];     // sender's IPv4 address, dotted
};
#pragma pack(pop)
static_assert(sizeof(tagMyP2P_DEVICE_INFO) == 140);

// Where and how long a search goes; tests use 127.255.255.255 and 127.0.0.1.
struct tagLanSearchSettings {
    std::string broadcast = "255.255.255.255";
    uint16_t localPort = 34952;
    uint16_t cameraPort = 39048;
    int windowMs = 3000;
    int silenceMs = 1000;       // the request is sent again after this long without an answer
    uint16_t onvifPort = 3702;  // WS-Discovery probes for ONVIF cameras (0: none)
};

class CLanSearchResult {
public:
    RbUtility::Thread::TCSLock lock;
    std::map<std::string, tagMyP2P_DEVICE_INFO> devices;  // by UID
    std::map<std::string, tagOnvifDevice> onvif;          // ONVIF cameras, by device service address
};

// One search from a local IPv4 address ("" or "0.0.0.0": any interface).
void lanSearchThread(const std::string& localAddress, CLanSearchResult* result,
                     const tagLanSearchSettings& settings = tagLanSearchSettings());

// The host's IPv4 addresses, without 127.0.0.1, at most 20.
std::vector<std::string> GetLocalAddresses();

// One thread per address (one on any interface when the list is empty), and one
// more per address for the ONVIF probe, all waited for; the maps then hold every
// camera found.
void RunLanSearch(const std::vector<std::string>& localAddresses, CLanSearchResult* result,
                  const tagLanSearchSettings& settings = tagLanSearchSettings());
