// One camera: a device of our SDK with its state folder, answering every
// control message a client sends, feeding its viewers from the media hub,
// steering its virtual PTZ, formatting its memory card, rebooting, and moving
// files over RDT. Replies follow the catalogue in iotc/ioctrl/IOCtrl.h.
//
// Bad input: a request whose payload the camera reads must have its exact
// length; otherwise it gets an error reply (result 1) where its reply has a
// result, and nothing where it has none. Unknown types get nothing.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/CamOptions.h"
#include "camera/CamState.h"
#include "camera/EventRecorder.h"
#include "camera/FileTransfer.h"
#include "camera/MediaHub.h"
#include "camera/Recordings.h"
#include "camera/TalkSpeaker.h"
#include "iotc/iotc_device.h"

namespace ktcam {

class CCamDevice : public iotc::IDeviceListener, public IMediaSink {
public:
    // Replies of a query carry at most this many entries each.
    static constexpr size_t kDatesPerReply = 50;
    static constexpr size_t kFilesPerReply = 19;

    CCamDevice(std::string uid, const tagCamOptions& options, std::string stateDir, CMediaHub& hub);
    ~CCamDevice() override;  // Stop()

    // Opens the state folder (seeding recordings when there are none) and
    // starts the device; false with the reason.
    bool Start(std::string& error);
    // Ends transfers, sessions and timers; no callback runs after it.
    void Stop();

    const std::string& Uid() const { return m_uid; }
    ioctrl::SLanSearchReply LanRecord();
    // The login clients use now (a password changed through the settings included), and the view
    // the camera's pictures are cut to now.
    void Login(std::string& user, std::string& password);
    tagPtzView View();
    // PTZ from other protocols: a continuous move (pan right, tilt up and zoom in positive, each -1..1;
    // all 0 stops), presets set to the view now or called, and the numbers of the presets kept.
    void PtzVelocity(double pan, double tilt, double zoom);
    void PtzPreset(bool set, int point);
    std::vector<int> Presets();
    // What the camera says it is: its model, firmware version and maker.
    void Identity(std::string& model, std::string& firmware, std::string& maker);
    iotc::CIotcDevice* Device() { return m_device.get(); }

    // iotc::IDeviceListener
    void OnClientLogin(int client, const std::string& user) override;
    void OnClientGone(int client, iotc::EClientGone reason) override;
    void OnIOCtrl(int client, uint32_t type, const uint8_t* data, size_t size) override;
    void OnLiveChanged(int client, int stream) override;
    void OnTalkAudio(int client, const iotc::tagDeviceFrame& frame, uint32_t frameNo, const uint8_t* data,
                     size_t size) override;
    // IMediaSink
    void OnVideoFrame(int stream, const iotc::tagDeviceFrame& info, const uint8_t* data,
                      size_t size) override;
    void OnAudioFrame(const iotc::tagDeviceFrame& info, const uint8_t* data, size_t size) override;

private:
    void Reply(int client, uint32_t type, const std::vector<uint8_t>& payload);
    void OnPtz(const ioctrl::SPtzCommand& cmd);
    void SendDates(int client, const ioctrl::SRecordQuery& q);
    void SendFiles(int client, const ioctrl::SRecordQuery& q);
    ioctrl::STfStatus CardStatus();        // m_lock held
    void SetLive(int client, int stream);  // m_lock held
    void Save();                           // m_lock held
    void UpdateEvents();                   // m_lock held: the alarm's watching follows the settings
    void MoveView();                       // m_lock held: every feed of this camera follows m_view
    void WorkerMain();
    // Talk: a client asks for the speaker; the answer is an STalkReply.
    ioctrl::STalkReply StartTalk(int client);
    void EndTalk(int client, const char* why);  // when that client holds the talk

    const std::string m_uid;
    const tagCamOptions m_options;
    CCamState m_state;
    CRecordings m_recordings;
    CMediaHub& m_hub;
    std::unique_ptr<iotc::CIotcDevice> m_device;
    std::unique_ptr<CFileTransfers> m_transfers;
    std::unique_ptr<CEventRecorder> m_events;
    CTalkSpeaker m_speaker;
    std::mutex m_talkLock;  // taken before m_lock where both are; orders talk starts and ends
    int m_talkOwner = 0;    // client the speaker plays for (m_talkLock)

    // Settings, viewers, PTZ, card format and reboot state; the worker waits on m_wake.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::map<int, int> m_live;  // client -> stream index it watches
    tagPtzView m_view;
    double m_panRate = 0, m_tiltRate = 0, m_zoomRate = 0;  // per second, while a PTZ move runs
    bool m_formatting = false;
    std::chrono::steady_clock::time_point m_formatStart;
    bool m_rebootWanted = false;
    bool m_stopping = false;
    bool m_eventsWatching[2] = {false, false};  // the recorder watches stream 0 / 1
    std::thread m_worker;
};

}  // namespace ktcam
