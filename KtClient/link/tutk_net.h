// The P2P device link: one manager (CTutkNet) of every camera session
// (CDevNode), each with its command queue, receive and command threads, live
// stream (AVChannel) and file transfers (RDTChannel). Results reach the user
// interface through the callback interfaces below; the main window turns them
// into window messages, so all interface work stays on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RbUtility/Thread/Event.h"
#include "RbUtility/Thread/Lock.h"
#include "RbUtility/Thread/RWLock.h"
#include "iotc/ioctrl/IOCtrl.h"

// Window messages the link's results become (custom event types of the main window).
enum : int { WM_DEV_MSG = 11020, WM_DEV_ERROR = 11021, WM_DEV_STATE = 11022, WM_AFTER_SHOW = 11023 };
// A camera's identity key learnt at its first login (our addition to the window messages).
enum : int { WM_DEV_KEY = 11024 };

// Status codes reported through OnDeviceError.
enum : int {
    kStatusUnknownDevice = -3,
    kStatusLoginRefused = -4,
    kStatusOffline = -5,
    kStatusTooManyClients = -7,
};

// A control-message reply handed to the interface thread; the receiver frees it.
struct tagMsgData {
    int type = 0;
    std::vector<uint8_t> data;
    int length = 0;
};

class CBOnMessage {
public:
    virtual ~CBOnMessage() = default;
    virtual void OnDeviceState(const std::string& uid, int online) = 0;
    virtual void OnDeviceError(const std::string& uid, int status) = 0;
    // The identity key (SHA-256 fingerprint, 32 bytes) of a camera reached for the
    // first time: the application keeps it and hands it back with setDevicePin.
    virtual void OnDeviceKey(const std::string& uid, const std::string& fingerprint) {
        (void)uid;
        (void)fingerprint;
    }
};

class CBOnCfgMsg {
public:
    virtual ~CBOnCfgMsg() = default;
    // data is valid during the call only.
    virtual void OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) = 0;
};

class CBOnAVData {
public:
    virtual ~CBOnAVData() = default;
    virtual void OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                            uint32_t bitsPerSample) = 0;
    // block: a 36-byte FrameHeader followed by the payload; valid during the call only.
    virtual void OnAVData(const uint8_t* block, int length, uint32_t frameType) = 0;
};

// Sample rate of an audio frame's flags (the rate index in bits 2 and up; 8000 for others).
uint32_t AudioSampleRate(uint8_t flags);

// Told 0 when a live stream's video thread ends.
class CBOnStreamEnd {
public:
    virtual ~CBOnStreamEnd() = default;
    virtual void OnStreamEnd(int code) = 0;
};

enum : int {
    DN_CMD_OPEN_AV = 1,
    DN_CMD_IOCTRL = 4,
    DN_CMD_RELOGIN = 6,
    DN_CMD_HEART = 7,
    DN_CMD_CLOSE_AV = 4097,
};

struct DNCmd {
    int cmd = 0;
    int param = 0;
    std::vector<uint8_t> data;
};

// Periods of the link in milliseconds; tests shorten them, the defaults are the product's.
struct tagLinkTimings {
    int supervisorMs = 500;  // supervisor pass
    int heartMs = 4000;      // heartbeat check
    // Between connect attempts: a camera lost or not reached is tried again
    // at once, then after 1/20 of retryMs, doubling (with jitter) up to retryMs.
    int retryMs = 20000;
    int connectAbortMs = 10000;  // a connect in flight longer than this is aborted
    int videoSilenceMs = 21000;  // a live stream without a frame this long ends
    int commandPollMs = 50;
};

// Network settings the SDK is started with (from sys.xml).
struct tagLinkSettings {
    std::vector<std::string> servers;  // "HOST:PORT", optionally "#" and the pin of the server's key
    std::string serverPinFile;         // server keys taken at first contact; empty = kept in memory
    std::string ticketFile;            // cameras' resumption tickets; empty = kept in memory
    std::string lanBroadcast = "255.255.255.255";
    uint16_t lanPort = 0;      // 0: the SDK's default
    bool lanFirstUse = false;  // trust a camera the LAN lookup alone found (IOTC_Setup_LAN_First_Use)
    std::vector<std::string> localAddrs;
    int aliveTimeoutMs = 0;  // 0: the product's 10 s
};

class CTutkNet;
class CDevNode;
class CRtspCamera;

class AVChannel {
public:
    explicit AVChannel(CDevNode* session);
    ~AVChannel();

    bool startAVDataDeal(int stream);
    void stop();  // returns when the video thread (and with it the audio thread) ended
    double getBitRate();
    bool running() const { return m_running; }
    int avIndex() const { return m_avIndex; }

    void setSink(CBOnAVData* sink, CBOnStreamEnd* listener);
    void clearSink() { setSink(nullptr, nullptr); }

private:
    void VideoRunnable();
    void AudioRunnable();

    CDevNode* m_session;
    std::mutex m_controlLock;  // start and stop come from the command and receive threads
    std::mutex m_sinkLock;     // the sink is cleared on the interface thread while frames arrive
    CBOnAVData* m_sink = nullptr;
    CBOnStreamEnd* m_listener = nullptr;
    int m_channel = 0;
    std::atomic<int> m_avIndex{-1};
    int m_stream = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_sessionAlive{true};
    std::atomic<int64_t> m_byteCount{0};
    std::atomic<int64_t> m_rateTimeMs{0};
    std::vector<uint8_t> m_startRequest;
    std::thread m_videoThread;
    std::thread m_audioThread;
};

class CDevNode {
public:
    CDevNode(CTutkNet* owner, const std::string& uid, const std::string& user, const std::string& password);
    ~CDevNode();

    const std::string& uid() const { return m_uid; }
    std::string user();
    std::string password();
    void setCredentials(const std::string& user, const std::string& password);
    // The fingerprint the next connects must reach (empty: the first key reached is learnt).
    void setPin(const std::string& fingerprint);
    std::string pin();

    bool pushCmd(DNCmd cmd);
    bool hasCmd();
    void dealCmd();
    bool sendIOMsg(uint32_t type, const void* data, int length);
    void setOnline(bool online);
    void resetHeart();
    bool getSessionInfo(void* info);  // a 156-byte tagIOTCSessionInfo

    bool needConnect();
    bool needSendHeart();
    void startConnect();  // starts msg_thread
    void stopSession();

    bool online() const { return m_online; }
    int status() const { return m_status; }
    // A connect is in flight; what the last one returned (a session id or an error code).
    bool connecting() const { return m_connectingSid >= 0; }
    int lastConnectResult() const { return m_lastConnectRc; }
    int sid() const { return m_sid; }
    int avIndex() const { return m_avIndex; }
    ioctrl::tagDevInfo devInfo();
    std::vector<uint8_t> devInfoBytes();
    AVChannel* liveStream() { return m_live.get(); }
    CTutkNet* owner() { return m_owner; }
    size_t queuedCommands();

    // Waits for or aborts a connect in flight, ends every thread; the node can then be deleted.
    void shutdown();

private:
    friend class CTutkNet;
    void msg_thread();
    void cmd_thread();
    bool startMsgDeal();
    void sendErrToHandler(int code);
    void disconnect();
    static int64_t NowMs();

    CTutkNet* m_owner;
    const std::string m_uid;
    std::mutex m_credLock;
    std::string m_user;
    std::string m_password;
    uint64_t m_credGeneration = 0;  // counts credential changes; a login knows which it used
    std::string m_pin;              // guarded by m_credLock
    std::unique_ptr<AVChannel> m_live;
    std::atomic<bool> m_online{false};
    std::atomic<int> m_status{0};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_running{false};
    RbUtility::Thread::TCSLock m_cmdLock;
    std::deque<DNCmd> m_commands;
    RbUtility::Thread::TEvent m_cmdQueued{false};  // a command was queued, or the session ends
    std::atomic<int> m_sid{-1};
    std::atomic<int> m_connectingSid{-1};
    std::atomic<int> m_lastConnectRc{0};
    std::atomic<int> m_avIndex{-1};
    std::atomic<int64_t> m_lastConnectMs{0};
    // Connects that did not end in a login since the last one that did, and the
    // wait before the next one (the back-off, set when a connect fails).
    std::atomic<int> m_failedConnects{0};
    std::atomic<int64_t> m_retryDelayMs{0};
    void connectFailed();
    std::atomic<int64_t> m_lastHeartMs{0};
    std::atomic<int> m_heartCount{0};
    std::mutex m_infoLock;
    std::vector<uint8_t> m_devInfo;  // 156 bytes, zero until the first login
    std::mutex m_threadLock;         // guards the thread objects
    std::thread m_msgThread;
    std::thread m_cmdThread;
    std::atomic<bool> m_msgThreadDone{true};
    // Told when the session closed (m_sid back to -1) or the message thread
    // ended: the waits of stopSession and shutdown end on it, not on a timer.
    std::mutex m_endLock;
    std::condition_variable m_ended;
    void signalEnded();
};

// The link: one per program, made by its owner (the main window's owner) and handed
// to whatever talks to cameras.
class CTutkNet {
public:
    CTutkNet() = default;
    CTutkNet(const CTutkNet&) = delete;
    CTutkNet& operator=(const CTutkNet&) = delete;

    bool init(const tagLinkSettings& settings = tagLinkSettings());
    void uninit();
    bool running() const { return m_running; }

    bool addDevice(const std::string& uid, const std::string& user, const std::string& password);
    // A camera read by its RTSP address (see RtspCamera.h) under `uid`; sub: the smaller stream's
    // address (empty: the main one). A second call with other values reconnects with them.
    // onvif: the camera's ONVIF device service, which takes its PTZ commands (empty: none).
    bool addRtspDevice(const std::string& uid, const std::string& main, const std::string& sub,
                       const std::string& user, const std::string& password, const std::string& onvif = "");
    bool isRtspDevice(const std::string& uid);
    // Whether PTZ commands reach the camera (a P2P camera says so at login; an RTSP one by ONVIF).
    bool deviceHasPtz(const std::string& uid);
    // Online and the last status (kStatus..., 0: none) of a camera of either kind.
    bool deviceOnline(const std::string& uid);
    int deviceStatus(const std::string& uid);
    void removeDevice(const std::string& uid);
    // Pins the identity key of a P2P camera (see CDevNode::setPin); retry: log in again at once
    // (after the user forgot a key that was refused).
    void setDevicePin(const std::string& uid, const std::string& fingerprint, bool retry);
    // The node of a P2P camera (null for an RTSP camera).
    std::shared_ptr<CDevNode> findDevice(const std::string& uid);

    bool openAVStream(const std::string& uid, int stream, CBOnAVData* sink, CBOnStreamEnd* listener);
    bool closeAVStream(const std::string& uid);
    bool postIOMsg(const std::string& uid, uint32_t type, const void* data, int length);
    bool sendPTZCtrl(const std::string& uid, int cmd, int param1, int param2);
    double getBitRate(const std::string& uid);

    void setMessageSink(CBOnMessage* sink);
    void setCfgSink(CBOnCfgMsg* sink);
    CBOnMessage* messageSink() { return m_msgSink.load(); }
    CBOnCfgMsg* cfgSink() { return m_cfgSink.load(); }

    const tagLinkTimings& timings() const { return m_timings; }
    // Rounds the supervisor made so far: a test waits for rounds where a retry
    // would have come due instead of guessing a time.
    uint64_t supervisorRounds() const { return m_rounds; }
    void setTimings(const tagLinkTimings& timings) { m_timings = timings; }

    ~CTutkNet();

private:
    void work_thread();

    std::atomic<CBOnCfgMsg*> m_cfgSink{nullptr};
    std::atomic<CBOnMessage*> m_msgSink{nullptr};
    std::atomic<uint64_t> m_rounds{0};
    std::atomic<bool> m_running{false};
    RbUtility::Thread::TRWLock m_mapLock;
    std::map<std::string, std::shared_ptr<CDevNode>> m_devices;
    std::map<std::string, std::shared_ptr<CRtspCamera>> m_rtsp;
    std::shared_ptr<CRtspCamera> findRtsp(const std::string& uid);
    std::thread m_workThread;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    tagLinkTimings m_timings;
};

// PTZ commands of the main window (the tags of its direction pad, clockwise
// from up, and of its buttons), as PtzControl takes them.
enum EPtzTag : int {
    kPtzTagStop = 0,
    kPtzTagUp = 1,
    kPtzTagUpRight = 2,
    kPtzTagRight = 3,
    kPtzTagDownRight = 4,
    kPtzTagDown = 5,
    kPtzTagDownLeft = 6,
    kPtzTagLeft = 7,
    kPtzTagUpLeft = 8,
    kPtzTagAuto = 12,
    kPtzTagAutoStop = 13,
    kPtzTagZoomIn = 14,
    kPtzTagZoomOut = 15,
    kPtzTagFocusFar = 16,
    kPtzTagFocusNear = 17,
    kPtzTagPresetSet = 33,
    kPtzTagPresetCall = 35,
};

// Maps a PTZ command of the main window to the control code; false for numbers not handled.
bool PtzControlCode(int cmd, uint8_t& code, bool& paramIsPoint);

// The name of a session's mode as tagIOTCSessionInfo.Mode gives it (0 P2P, 1
// RELAY, 2 LAN; "UNKNOW" past them, as the log has always spelt it).
const char* SessionModeName(int mode);
