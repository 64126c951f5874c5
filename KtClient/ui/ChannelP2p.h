// Display channels: one per camera, kept in the main window's channel map. A
// channel binds the camera's session (KtClient/session) to a pane and carries
// the camera's PTZ object. A channel is shown in at most one pane.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "KtClient/session/CameraSession.h"
#include "Pubinc/BasePlaySDK.h"

class TDisWindow;

class CChPtz {
public:
    virtual ~CChPtz() = default;
    virtual int IsValid() { return 0; }
    virtual int PtzControl(uint8_t cmd, int param1, int param2, int param3) {
        (void)cmd, (void)param1, (void)param2, (void)param3;
        return -1;
    }
};

// PTZ commands of a camera session.
class CP2pPtz : public CChPtz {
public:
    explicit CP2pPtz(CCameraSession& session) : m_session(session) {}
    int IsValid() override { return 1; }
    int PtzControl(uint8_t cmd, int param1, int param2, int param3) override;

private:
    CCameraSession& m_session;
};

class CChannel {
public:
    CChannel();
    virtual ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    virtual int GetChannelNo() { return m_channelNo; }
    virtual void AttachWindow(TDisWindow* window);
    virtual void SetPtz(CChPtz* ptz);
    virtual std::string CapturePicture(const std::string& prefix) {
        (void)prefix;
        return std::string();
    }
    virtual bool EnableSound(bool on) {
        (void)on;
        return false;
    }
    virtual bool IsBusy() { return false; }
    virtual void Close() { CChannel::AttachWindow(nullptr); }
    virtual bool CloseWhenHidden() { return false; }

    TDisWindow* Window() const { return m_window; }
    CChPtz* Ptz() const { return m_ptz; }
    const std::string& Name() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    bool IsOpen() const { return m_open.load() != 0; }

protected:
    int m_channelNo = -1;
    TDisWindow* m_window = nullptr;
    CChPtz* m_ptz;
    std::string m_name;
    std::atomic<int> m_open{0};
};

// A camera session shown in a pane: the channel binds the session's pictures
// to the pane's window and shows what the session reports (title, buttons,
// recording, sound); the stream, the decoding and the recording are the
// session's.
class CChannelP2p : public CChannel {
public:
    explicit CChannelP2p(std::shared_ptr<CCameraSession> session);
    ~CChannelP2p() override;

    void AttachWindow(TDisWindow* window) override;
    void SetPtz(CChPtz* ptz) override;
    std::string CapturePicture(const std::string& prefix) override;
    bool EnableSound(bool on) override;
    void Close() override;

    CVideoOut* GetVideoOut() { return m_session->VideoOut(); }
    CDecodeVideo* GetDecodeVideo() { return m_session->DecodeVideo(); }
    bool Open(int stream);

    void Refresh() { m_session->Refresh(); }
    void SetLatencyMode(int mode) { m_session->SetLatencyMode(mode); }
    int64_t MsSinceVideo() const { return m_session->MsSinceVideo(); }
    time_t LastVideoTime() const { return m_session->LastVideoTime(); }

    bool StartRecording(std::string& path, std::string& error) {
        return m_session->StartRecording(path, error);
    }
    std::unique_ptr<CRecorder> StopRecording() { return m_session->StopRecording(); }
    const CRecorder* Recorder() const { return m_session->Recorder(); }
    bool Recording() const { return m_session->Recording(); }

    // A recording that ended because the camera went away starts again (in a
    // new file) when the camera returns, unless the user stopped it or closed the pane.
    void SetResumeRecording(bool resume) { m_resumeRecording = resume; }
    bool ResumeRecording() const { return m_resumeRecording; }

    const std::string& Uid() const { return m_session->Uid(); }
    int Stream() const { return m_session->Stream(); }
    StreamHeader Header() { return m_session->Header(); }
    CCameraSession& Session() { return *m_session; }

    // A channel for a camera session: its PTZ object and name.
    static std::shared_ptr<CChannelP2p> Create(std::shared_ptr<CCameraSession> session);

private:
    std::shared_ptr<CCameraSession> m_session;
    bool m_resumeRecording = false;
};

// The snapshot path for a moment: <data>/<yyyy-mm-dd>/ch<nn>/<prefix><yyyy-mm-dd_hh-mm-ss>.bmp
std::string SnapshotPath(const std::string& dataDir, int channelNo, const std::string& prefix,
                         const struct tm& t);
