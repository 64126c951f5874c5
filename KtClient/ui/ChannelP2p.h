// Display channels: one per camera, kept in the main window's channel map. A
// channel owns the camera's video-out object, holds a decode object of the
// engine while it plays, feeds it the frames of the live stream, and carries
// the camera's PTZ object. A channel is shown in at most one pane.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include "KtClient/link/tutk_net.h"
#include "KtClient/rec/Recorder.h"
#include "Pubinc/BasePlaySDK.h"
#include "RbUtility/Thread/Lock.h"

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

class CP2pPtz : public CChPtz {
public:
    CP2pPtz(const std::string& uid, CTutkNet& net) : m_uid(uid), m_net(net) {}
    int IsValid() override { return 1; }
    int PtzControl(uint8_t cmd, int param1, int param2, int param3) override;

private:
    std::string m_uid;
    CTutkNet& m_net;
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

class CChannelP2p : public CChannel, public CBOnAVData {
public:
    // net: the link that carries the camera's live stream.
    CChannelP2p(const std::string& uid, CTutkNet& net);
    ~CChannelP2p() override;

    void AttachWindow(TDisWindow* window) override;
    void SetPtz(CChPtz* ptz) override;
    std::string CapturePicture(const std::string& prefix) override;
    bool EnableSound(bool on) override;
    void Close() override;

    void SetVideoOut(CVideoOut* videoOut);
    CVideoOut* GetVideoOut();
    void SetDecodeVideo(CDecodeVideo* decodeVideo);
    CDecodeVideo* GetDecodeVideo();
    void ReleaseDecodeVideo();
    bool Open(int stream);

    void OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                    uint32_t bitsPerSample) override;
    void OnAVData(const uint8_t* block, int length, uint32_t frameType) override;

    // Presents the decode object's last picture again (an exposed pane).
    void Refresh();
    // kLatencySmooth or kLatencyLow, for the decode object now and the ones to come.
    void SetLatencyMode(int mode);
    // Milliseconds since the last video frame arrived, or since the channel
    // opened when none has; -1 while closed.
    int64_t MsSinceVideo() const;
    // Wall-clock time of the last video frame (0: none since the channel opened).
    time_t LastVideoTime() const { return m_lastVideoWall.load(); }

    // Local recording of the live stream (main thread). Start makes
    // <data>/<date>/rec/<name>_<time>.mp4 and gives its path, or "" with the
    // reason in `error`; Stop finalises the file and gives the recorder's final
    // state (null when none ran).
    bool StartRecording(std::string& path, std::string& error);
    std::unique_ptr<CRecorder> StopRecording();
    // The running recorder (null when not recording), for its state.
    const CRecorder* Recorder() const { return m_recorder.get(); }
    bool Recording() const { return m_recorder != nullptr; }

    const std::string& Uid() const { return m_uid; }
    int Stream() const { return m_stream; }
    StreamHeader Header();

    // Creates a channel for a camera: video-out object, PTZ object and name.
    static std::shared_ptr<CChannelP2p> Create(const std::string& uid, const std::string& name,
                                               CTutkNet& net);

private:
    RbUtility::Thread::TCSLock m_lock;  // every use of the decode object
    StreamHeader m_header;
    CDecodeVideo* m_decodeVideo = nullptr;
    CVideoOut* m_ptVideoOut = nullptr;
    std::string m_uid;
    CTutkNet& m_net;
    int m_stream = 1;
    int m_latency = kLatencySmooth;  // guarded by m_lock
    // Steady-clock milliseconds of the open and of the last video frame.
    std::atomic<int64_t> m_openedMs{0};
    std::atomic<int64_t> m_lastVideoMs{0};
    std::atomic<time_t> m_lastVideoWall{0};
    // Set and cleared on the main thread under m_lock; used by the stream threads under it.
    std::unique_ptr<CRecorder> m_recorder;
};

// The snapshot path for a moment: <data>/<yyyy-mm-dd>/ch<nn>/<prefix><yyyy-mm-dd_hh-mm-ss>.bmp
std::string SnapshotPath(const std::string& dataDir, int channelNo, const std::string& prefix,
                         const struct tm& t);
