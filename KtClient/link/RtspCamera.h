// A camera reached by its RTSP address instead of a UID (an IP camera, a
// recorder's channel): FFmpeg's RTSP client reads its stream, and the packets
// leave here as the same frame blocks a P2P camera's live stream gives (a
// frame header and the payload: Annex-B video as it came, AAC in ADTS form,
// G.711 as it came), so panes, recording and snapshots treat both alike.
//
// One thread per camera. While no stream is asked for, the camera is checked
// every kProbeMs (connect, describe, leave) so the tree shows it online or
// not; while a stream is asked for, the connection stays open and every packet
// goes to the sink. A lost connection is tried again after a back-off (1/20 of
// the link's retry period, doubling up to it); a refused login waits for new
// credentials. Credentials are never written to a log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CTutkNet;
class CBOnAVData;

namespace KtClient {

// True for an address this link reads with RTSP ("rtsp://", "rtsps://", any case).
bool IsRtspAddress(const std::string& text);
// The address with any "user:password@" taken out; user and password (percent-decoded) go to the
// outputs when they are not null. False for a text that is no RTSP address.
bool SplitRtspAddress(const std::string& text, std::string& address, std::string* user = nullptr,
                      std::string* password = nullptr);
// The identity a camera of this address is listed under: "RTSP" and 16 hexadecimal digits of the
// address's SHA-256 (without credentials, so one camera gets one identity whatever login it uses).
std::string RtspCameraId(const std::string& address);

}  // namespace KtClient

class CRtspCamera {
public:
    static constexpr int kProbeMs = 30000;

    // main: the camera's stream address; sub: the smaller stream's (empty: the main one serves both).
    CRtspCamera(CTutkNet* owner, const std::string& uid, const std::string& main, const std::string& sub,
                const std::string& user, const std::string& password, const std::string& onvif = "");
    ~CRtspCamera();
    CRtspCamera(const CRtspCamera&) = delete;
    CRtspCamera& operator=(const CRtspCamera&) = delete;

    const std::string& uid() const { return m_uid; }
    // Changes what the camera is reached with; false when nothing changed. A change connects again at
    // once (a refused login is tried again with the new credentials).
    bool setAddress(const std::string& main, const std::string& sub, const std::string& user,
                    const std::string& password, const std::string& onvif = "");

    // PTZ through the camera's ONVIF service, when it has one: the tags of the main window's PTZ
    // panel (EPtzTag) with their speed (1..10, 0 the default) or preset number. Commands go out in
    // order on a thread of their own; a failure is logged.
    bool hasPtz();
    bool ptz(int cmd, int param);

    bool online() const { return m_online; }
    int status() const { return m_status; }

    // Starts the stream (0 main, 1 sub) into sink; the sink gets the stream's format, then its frames,
    // again after every reconnect. Stop clears the sink and ends the stream.
    void startStream(int stream, CBOnAVData* sink);
    void stopStream();
    double bitRate();

    // Ends the thread (the destructor does it too).
    void shutdown();

private:
    struct tagWanted {
        int stream = -1;  // -1: none
        std::string address;
        uint64_t generation = 0;  // counts changes of what is wanted
    };
    void Run();
    tagWanted Wanted();
    // One connection: opens the address, reports, and while `stream` reads its packets. Gives the
    // FFmpeg error that ended it (0: asked to stop or what was wanted changed).
    int Connect(const tagWanted& wanted);
    void SetState(bool online, int status);
    void Wait(int64_t ms, uint64_t generation);

    CTutkNet* m_owner;
    const std::string m_uid;
    std::mutex m_lock;  // the addresses, the credentials, the wanted stream and the sink
    std::condition_variable m_changed;
    std::string m_main, m_sub, m_user, m_password;
    int m_stream = -1;
    std::atomic<uint64_t> m_generation{1};  // changed under m_lock, read by the reading thread
    std::mutex m_sinkLock;                  // the sink is cleared on the interface thread while frames arrive
    CBOnAVData* m_sink = nullptr;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_online{false};
    std::atomic<int> m_status{0};
    std::atomic<int64_t> m_byteCount{0};
    std::atomic<int64_t> m_rateTimeMs{0};
    std::thread m_thread;
    std::string m_onvif;                          // guarded by m_lock
    std::vector<std::pair<int, int>> m_ptzQueue;  // guarded by m_lock
    std::thread m_ptzThread;
    void PtzRun();
};
