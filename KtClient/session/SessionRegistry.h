// The camera sessions of the program, kept in step with the device list: a
// listed camera has one session and one node on the link, a camera that
// leaves the list loses both. The registry also turns the link's reports into
// calls of its observers and keeps the cameras' identity keys with the store.
//
// Threads: Keep, Drop and the key calls run on the owner's thread (the
// interface thread); the look-ups (Find, Sessions) also on the link's threads
// (the camera's talk answers go to its session); observers are called on the
// link's threads and must hand the report over to their own thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KtClient/link/tutk_net.h"
#include "KtClient/session/CameraSession.h"
#include "KtClient/store/DeviceList.h"

// What the link reports of the cameras, in the link's threads.
class ISessionObserver : public CBOnMessage, public CBOnCfgMsg {};

class CSessionRegistry : private CBOnMessage, private CBOnCfgMsg {
public:
    // net: the program's link (started by Start, stopped by Stop); devices: the
    // store the cameras' identity keys live in. Both outlive the registry.
    CSessionRegistry(CTutkNet& net, CDeviceList& devices);
    ~CSessionRegistry() override;
    CSessionRegistry(const CSessionRegistry&) = delete;
    CSessionRegistry& operator=(const CSessionRegistry&) = delete;

    bool Start(const tagLinkSettings& settings);
    // Closes every session's stream, detaches from the link and stops it.
    void Stop();

    // A listed camera: its session is made (or renamed), its credentials go to
    // the link (a change logs in again) and its stored key is pinned.
    std::shared_ptr<CCameraSession> Keep(const tbDevice& device);
    // A camera that left the list: its stream ends, its node leaves the link.
    void Drop(const std::string& uid);
    std::shared_ptr<CCameraSession> Find(const std::string& uid) const;
    std::vector<std::shared_ptr<CCameraSession>> Sessions() const;

    // Live pacing of every session, now and for the ones to come.
    void SetLatencyMode(int mode);
    int LatencyMode() const { return m_latency; }

    // A camera's identity key reached at its first login (SHA-256 fingerprint): kept in the store.
    void SaveKey(const std::string& uid, const std::vector<uint8_t>& fingerprint);
    // Forgets the stored key; the next login takes the key it meets.
    void ForgetKey(const std::string& uid);

    void AddObserver(ISessionObserver* observer);
    void RemoveObserver(ISessionObserver* observer);

    CTutkNet& Link() { return m_net; }

private:
    void PinKey(const std::string& uid);
    void OnDeviceState(const std::string& uid, int online) override;
    void OnDeviceError(const std::string& uid, int status) override;
    void OnDeviceKey(const std::string& uid, const std::string& fingerprint) override;
    void OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) override;
    std::vector<ISessionObserver*> Observers();

    CTutkNet& m_net;
    CDeviceList& m_devices;
    mutable std::mutex m_sessionLock;  // the map; never held while a session is called
    std::map<std::string, std::shared_ptr<CCameraSession>> m_sessions;
    int m_latency = kLatencySmooth;
    std::mutex m_observerLock;  // the observer list, read from the link's threads
    std::vector<ISessionObserver*> m_observers;
};
