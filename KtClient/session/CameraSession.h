// One camera below the windows: its live stream on the link, the decode object
// the stream feeds, the record tee, PTZ commands and what the camera told at
// login. A pane binds to a session and shows what it reports; the session
// itself knows nothing of windows beyond the handle its pictures go to.
//
// Threads: the stream's callbacks (OnAVFormat, OnAVData) come from the link's
// stream thread; everything else is called from the owner's thread (the
// interface thread in the client). m_lock guards the decode object and the
// latency mode; the tee and the times have their own guards.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "KtClient/link/tutk_net.h"
#include "KtClient/session/RecordTee.h"
#include "KtClient/session/Talker.h"
#include "Pubinc/BasePlaySDK.h"
#include "iotc/iotc_api.h"

class CCameraSession : public CBOnAVData {
public:
    // The live streams of a camera: the main stream at full resolution, the sub stream smaller.
    static constexpr int kMainStream = 0;
    static constexpr int kSubStream = 1;

    // net: the link the camera's node lives in; it outlives the session.
    CCameraSession(const std::string& uid, const std::string& name, CTutkNet& net);
    ~CCameraSession() override;
    CCameraSession(const CCameraSession&) = delete;
    CCameraSession& operator=(const CCameraSession&) = delete;

    const std::string& Uid() const { return m_uid; }
    std::string Name() const;
    void SetName(const std::string& name);

    // What the link knows of the camera: online, the login's device information, the session's path.
    bool Online();
    // The last status the link reported (kStatus..., 0: none).
    int Status();
    ioctrl::tagDevInfo DevInfo();
    bool SessionInfo(tagIOTCSessionInfo& info);
    bool HasPtz();
    // Received bytes per second of the live stream, in KB/s.
    double BitRate();

    // The live stream. Open starts it (the decode object is made when the
    // camera describes the stream); Close stops the recording, the stream and
    // the decode object. Reopen asks the link for the stream again after a
    // new login, keeping the decode object.
    bool Open(int stream);
    void Close();
    void Reopen();
    bool IsOpen() const { return m_open.load(); }
    int Stream() const { return m_stream; }
    StreamHeader Header() const { return m_tee.Header(); }

    // Where pictures go: the video-out object's window (0: none).
    void SetWindow(WindowHandle window);
    CVideoOut* VideoOut() { return m_videoOut; }
    CDecodeVideo* DecodeVideo();
    // Presents the decode object's last picture again (an exposed pane).
    void Refresh();
    // kLatencySmooth or kLatencyLow, for the decode object now and the ones to come.
    void SetLatencyMode(int mode);
    // kDisplayFit (the default: the picture keeps its shape) or kDisplayFill, for
    // the decode object now and the ones to come.
    void SetDisplayMode(int mode);
    int DisplayMode() const { return m_display.load(); }
    bool EnableSound(bool on);
    // Writes the current picture to `path` (folders made); false when nothing plays.
    bool Snapshot(const std::string& path);
    // Milliseconds since the last video frame arrived, or since the stream
    // opened when none has; -1 while closed.
    int64_t MsSinceVideo() const;
    // Wall-clock time of the last video frame (0: none since the stream opened).
    time_t LastVideoTime() const { return m_lastVideoWall.load(); }

    // Local recording of the live stream: Start makes
    // <data>/<date>/rec/<name>_<time>.mp4 and gives its path, or false with the
    // reason in `error`; Stop finalises it and gives the recorder's final state.
    bool StartRecording(std::string& path, std::string& error);
    std::unique_ptr<CRecorder> StopRecording() { return m_tee.Stop(); }
    const CRecorder* Recorder() const { return m_tee.Recorder(); }
    bool Recording() const { return m_tee.Recording(); }

    // A PTZ command (the tags of the PTZ panel) with its speed or preset number.
    int Ptz(uint8_t cmd, int param1, int param2);
    // A control message to the camera (a typed request built by the caller).
    bool SendControl(uint32_t type, const void* data, int length);

    // Talk-back through the camera's speaker. StartTalk asks the camera for it
    // (false when the camera is not reached); the talk begins when the camera
    // grants it, with the named microphone (see Talker.h), and ends by
    // StopTalk (the camera is told), by Close, or when the camera ends it.
    // A refusal or a failure leaves the talk off with its reason.
    enum ETalk { kTalkOff, kTalkAsking, kTalkOn };
    bool StartTalk(const std::string& microphone);
    void StopTalk();
    int TalkState() const { return m_talkState.load(); }
    // Why the last talk was refused or ended by the camera: an STalkReply
    // result (0: it was not), and a text for a failure of this client's.
    int TalkRefusal() const { return m_talkRefusal.load(); }
    std::string TalkError() const;
    uint64_t TalkFramesSent() const;
    // The camera's talk answer (handed over by the registry, on the link's thread).
    void OnTalkReply(uint32_t type, const uint8_t* data, size_t size);
    // The camera's session ended: a talk ends with it (nothing is sent).
    void OnSessionLost();

    void OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                    uint32_t bitsPerSample) override;
    void OnAVData(const uint8_t* block, int length, uint32_t frameType) override;

private:
    void ReleaseDecodeVideo();  // under m_lock

    const std::string m_uid;
    CTutkNet& m_net;
    mutable std::mutex m_nameLock;
    std::string m_name;
    CRecordTee m_tee;
    std::mutex m_lock;  // the decode object and the latency mode
    CDecodeVideo* m_decodeVideo = nullptr;
    int m_latency = kLatencySmooth;
    std::atomic<int> m_display{kDisplayFit};
    CVideoOut* m_videoOut = nullptr;  // made with the session, kept until it goes
    std::atomic<bool> m_open{false};
    int m_stream = kSubStream;
    // Steady-clock milliseconds of the open and of the last video frame.
    std::atomic<int64_t> m_openedMs{0};
    std::atomic<int64_t> m_lastVideoMs{0};
    std::atomic<time_t> m_lastVideoWall{0};
    std::atomic<bool> m_soundOn{false};
    std::atomic<uint32_t> m_audioCodec{0};  // reported code of the camera's sound, and its rate
    std::atomic<uint32_t> m_audioRate{8000};
    mutable std::mutex m_talkLock;  // the talker, the microphone and the error
    std::unique_ptr<CTalker> m_talker;
    std::string m_microphone;
    std::string m_talkError;
    std::atomic<int> m_talkState{kTalkOff};
    std::atomic<int> m_talkRefusal{0};
};
