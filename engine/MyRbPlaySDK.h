// The decoder library's factory and decode objects.
//
// CRbDecodeVideoFactory (one per process, held by Singleton) makes up to 256
// decode objects and keeps them in a map by index. CRbDecodeVideo plays one
// stream: the caller's thread queues blocks (FrameHeader + payload) in a 3 MiB
// FIFO, and the object's play thread takes them out, decodes video and audio,
// paces the pictures with the frame clock and has them drawn into the window
// of the attached video-out object.
//
// Locks: the queue lock guards the FIFO only and is held briefly; the decoder
// lock guards both decoders and everything they draw or play. The play thread
// never holds both; ResetBuffer takes the decoder lock, then the queue lock.
// Play state, step flag and mode are written by the caller and read by the
// play thread; they are atomics so that reading them there is well defined.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "BlockQueue.h"
#include "FrameClock.h"
#include "Pubinc/BasePlaySDK.h"
#include "RbUtility/Thread/Lock.h"
#include "RbUtility/Thread/WinThread.h"

class CVideoDecoder;
class CAudioDecoder;

class CBaseDecodeVideoFactory : public CDecodeVideoFactory {
public:
    static constexpr int kMaxObjects = 256;

    ~CBaseDecodeVideoFactory() override;
    CDecodeVideo* CreateDecodeVideo(int nIndex) override;
    void DestroyDecodeVideo(CDecodeVideo** ppVideo) override;
    uint32_t GetSdkType() override { return FourCC::RBCD; }
    int GetFreeCount() override;
    int GetMaxCount() override { return kMaxObjects; }
    int Reserved6() override { return 0; }
    void Reserved7(int, int, int) override {}
    void Reserved8(int, int) override {}
    int Reserved9(int) override { return 1; }
    int Reserved10() override { return -int(!m_bFlag10); }
    int Reserved11() override { return -int(!m_bFlag11); }

protected:
    virtual CDecodeVideo* MakeDecodeVideo(int index) = 0;

private:
    std::map<int, std::shared_ptr<CDecodeVideo>> m_objects;
    RbUtility::Thread::TCSLock m_lock;  // guards m_objects
    bool m_bFlag10 = false;
    bool m_bFlag11 = false;
};

class CRbDecodeVideoFactory : public CBaseDecodeVideoFactory {
public:
    CRbDecodeVideoFactory();

protected:
    CDecodeVideo* MakeDecodeVideo(int index) override;
};

class CBaseDecodeVideo : public CDecodeVideo {
public:
    CBaseDecodeVideo(CDecodeVideoFactory* factory, int index);

    CDecodeVideoFactory* GetFactory() override { return m_pFactory; }
    int SetVideoOut(CVideoOut* pOut) override;
    CVideoOut* GetVideoOut() override { return m_pVideoOut; }
    uint32_t GetSdkType() override { return m_pFactory ? m_pFactory->GetSdkType() : FourCC::RBCD; }
    int GetIndex() override { return m_iIndex; }
    uint32_t GetPlayState() override { return m_uiPlayState; }
    int GetVolume() override { return m_iVolume; }
    int GetHeaderSize() override { return int(sizeof(StreamHeader)); }
    int SetStreamOption(const uint32_t* pCode) override;
    uint32_t GetStreamOption() override { return m_uiStreamOption; }
    int SetUserValue(int nValue) override;
    int GetUserValue() override { return m_iUserValue; }
    int SetPictureAdjust(const PictureAdjust* pAdjust, int bDefault) override;
    void GetPictureAdjust(PictureAdjust* pAdjust) override;
    int SetReserved25(int nValue) override;

    int IndexKey() const { return m_iIndexCopy; }

protected:
    void ClearKeyFramesAndReserved();

    CDecodeVideoFactory* m_pFactory;
    CVideoOut* m_pVideoOut = nullptr;
    int m_iIndex;
    uint32_t m_uiStreamOption = FourCC::LOW_;
    std::atomic<uint32_t> m_uiMode{FourCC::REAL};
    std::atomic<uint32_t> m_uiPlayState{FourCC::NONE};
    std::atomic<int> m_iStepPending{0};
    int m_iUserValue = 0;
    PictureAdjust m_adjust = PictureAdjust::Defaults();
    int m_iVolume = 0;
    std::atomic<int> m_iKeyFrames{0};
    int m_iReserved = 0;
    uint8_t m_reservedAreas[2][32] = {};
    int m_iIndexCopy;
};

class CRbDecodeVideo : public CBaseDecodeVideo {
public:
    static constexpr uint32_t kQueueBytes = CBlockQueue::kCapacity;
    static constexpr int kFileQueueLimit = 10;
    // Sound queued at the output at most in low-delay mode; more is dropped.
    static constexpr int kLowDelayAudioMs = 200;

    CRbDecodeVideo(CDecodeVideoFactory* factory, int index);
    ~CRbDecodeVideo() override;

    int Open(const uint32_t* pMode, const void* pHeader, int nHeaderLen) override;
    int InputData(const void* pData, int nLen, const uint32_t* pFrameType, int bFlag) override;
    int Close() override;
    int SetPlayState(const uint32_t* pState) override;
    int SetVolume(int nVolume) override;
    int Snapshot(const char* szPath) override;
    void Refresh() override;
    int GetPictureSize(int* pWidth, int* pHeight) override;
    int SetPictureAdjust(const PictureAdjust* pAdjust, int bDefault) override;
    int ResetBuffer() override;
    int GetBufferedCount(int* pCount) override;
    int SetLatencyMode(int nMode) override;
    int SetDisplayMode(int nMode) override;

    // Tests drive the frame clock with their own counter.
    CFrameClock& Clock() { return m_clock; }
    bool HasVideoDecoder();
    bool HasAudioDecoder();
    CVideoDecoder* VideoDecoderForTest() { return m_pVideoDecoder; }
    CAudioDecoder* AudioDecoderForTest() { return m_pAudioDecoder; }
    // Pictures shown by the play thread since Open (diagnostics and tests).
    int ShownCount() const { return m_iShown; }
    // Blocks the play thread has taken from the queue since Open.
    int TakenCount() const { return m_iTaken; }
    // Pictures decoded but not shown in low-delay mode, late behind newer ones.
    int LateCount() const { return m_iLate; }

private:
    static uint32_t PlayThread(void* user, RbUtility::Thread::TEvent* exitEvent, int32_t* exitFlag);
    static uint32_t RealPlayThread(void* user, RbUtility::Thread::TEvent* exitEvent, int32_t* exitFlag);
    uint32_t Step(bool fileMode, RbUtility::Thread::TEvent* exitEvent, int32_t* exitFlag);

    bool AudioOnly() const;
    int SetUpDecoders();
    void FollowWindow();
    // Presents the decoded picture of this block now (play thread).
    void ShowPicture(const FrameHeader& frame);
    HWND m_hDrawWindow = 0;  // the window the renderer draws into (play thread)
    void DeleteDecoders();
    void HandleInbandHeader(const uint8_t* block, uint32_t size);
    bool TakeHeader(const void* header, int length);

    CVideoDecoder* m_pVideoDecoder = nullptr;
    CAudioDecoder* m_pAudioDecoder = nullptr;
    RbUtility::Thread::TCSLock m_queueLock;    // guards m_queue
    RbUtility::Thread::TCSLock m_decoderLock;  // guards both decoders and the frame clock
    CBlockQueue m_queue;
    RbUtility::Thread::TSyncThread<> m_playThread;
    CFrameClock m_clock;
    StreamHeader m_header{};
    FrameHeader m_lastFrame{};
    std::atomic<bool> m_bAudioOnly{false};  // copy of the header's shape, read by InputData
    std::atomic<int> m_iShown{0};
    std::atomic<int> m_iTaken{0};
    std::atomic<int> m_iLate{0};
    std::atomic<int> m_iLatency{kLatencySmooth};
    std::atomic<int> m_iDisplayMode{kDisplayFill};
    int m_iQueuedVideo = 0;  // video blocks in m_queue; guarded by m_queueLock
};
