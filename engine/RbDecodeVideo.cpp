// The decode objects (see MyRbPlaySDK.h): their control operations, the
// admission of blocks to the queue, the decoder set-up from the stream header
// and the two step functions of the play thread.
#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "AudioDecoder.h"
#include "EngineTrace.h"
#include "MyRbPlaySDK.h"
#include "RbUtility/RbAssert.h"
#include "VideoDecoder.h"

using RbUtility::Thread::ScopedLocker;
using RbUtility::Thread::TEvent;

namespace {

// The picture size assumed until the stream header or the window says
// otherwise (CIF, the size of the oldest cameras).
constexpr int kUnknownWidth = 352;
constexpr int kUnknownHeight = 288;

// FFmpeg codec id of a stream header's video codec; 0 when unknown.
int VideoCodecId(uint32_t code) {
    switch (code) {
        case kVideoMJPEG: return AV_CODEC_ID_MJPEG;
        case kVideoMPEG4: return AV_CODEC_ID_MPEG4;
        case kVideoH264:
        case kVideoH264b: return AV_CODEC_ID_H264;
        case kVideoH265: return AV_CODEC_ID_HEVC;
        default: return 0;
    }
}

// FFmpeg codec id of a stream header's audio codec; 0 when unknown.
int AudioCodecId(uint32_t code) {
    switch (code) {
        case kAudioPCMU8: return AV_CODEC_ID_PCM_U8;
        case kAudioADPCM: return AV_CODEC_ID_ADPCM_MS;
        case kAudioG711A: return AV_CODEC_ID_PCM_ALAW;
        case kAudioG726: return AV_CODEC_ID_ADPCM_G726;
        case kAudioAAC: return AV_CODEC_ID_AAC;
        case kAudioG711U: return AV_CODEC_ID_PCM_MULAW;
        default: return 0;
    }
}

bool SameFormat(const StreamHeader& a, const StreamHeader& b) {
    return a.videoCodec == b.videoCodec && a.width == b.width && a.height == b.height &&
           a.audioCodec == b.audioCodec && a.channels == b.channels && a.sampleRate == b.sampleRate &&
           a.bitsPerSample == b.bitsPerSample;
}

}  // namespace

// ---------------------------------------------------------------------------
// CBaseDecodeVideo: the stored values.

CBaseDecodeVideo::CBaseDecodeVideo(CDecodeVideoFactory* factory, int index)
    : m_pFactory(factory), m_iIndex(index), m_iIndexCopy(index) {}

int CBaseDecodeVideo::SetVideoOut(CVideoOut* lpVideoOut) {
    RbAssert(lpVideoOut != NULL);
    m_pVideoOut = lpVideoOut;
    return 0;
}

int CBaseDecodeVideo::SetStreamOption(const uint32_t* pCode) {
    if (pCode) m_uiStreamOption = *pCode;
    return 0;
}

int CBaseDecodeVideo::SetUserValue(int nValue) {
    m_iUserValue = nValue;
    return 0;
}

int CBaseDecodeVideo::SetPictureAdjust(const PictureAdjust* pAdjust, int bDefault) {
    if (!pAdjust) return -1;
    PictureAdjust adjust = *pAdjust;
    if (bDefault) {
        const PictureAdjust defaults = PictureAdjust::Defaults();
        std::copy(std::begin(defaults.value), std::end(defaults.value), std::begin(adjust.value));
    }
    for (int v : adjust.value) {
        if (v < 0 || v > 100) return -1;
    }
    m_adjust = adjust;
    return 0;
}

void CBaseDecodeVideo::GetPictureAdjust(PictureAdjust* pAdjust) {
    if (pAdjust) *pAdjust = m_adjust;
}

int CBaseDecodeVideo::SetReserved25(int nValue) {
    m_iReserved = nValue;
    return m_pFactory ? m_pFactory->Reserved10() : -1;
}

void CBaseDecodeVideo::ClearKeyFramesAndReserved() {
    m_iKeyFrames = 0;
    std::memset(m_reservedAreas, 0, sizeof(m_reservedAreas));
}

// ---------------------------------------------------------------------------
// CRbDecodeVideo: control operations.

CRbDecodeVideo::CRbDecodeVideo(CDecodeVideoFactory* factory, int index)
    : CBaseDecodeVideo(factory, index), m_queue(kQueueBytes) {}

CRbDecodeVideo::~CRbDecodeVideo() {
    Close();
    m_playThread.Stop(false);
    ScopedLocker guard(m_decoderLock);
    DeleteDecoders();
}

bool CRbDecodeVideo::AudioOnly() const {
    return m_bAudioOnly;
}

bool CRbDecodeVideo::HasVideoDecoder() {
    ScopedLocker guard(m_decoderLock);
    return m_pVideoDecoder != nullptr;
}

bool CRbDecodeVideo::HasAudioDecoder() {
    ScopedLocker guard(m_decoderLock);
    return m_pAudioDecoder != nullptr;
}

bool CRbDecodeVideo::TakeHeader(const void* header, int length) {
    if (length != int(sizeof(StreamHeader)) || !header) {
        RbAssert(!"错误的头信息");
        return false;
    }
    std::memcpy(&m_header, header, sizeof(m_header));
    m_bAudioOnly = m_header.audioCodec != 0 && m_header.videoCodec == 0;
    return true;
}

int CRbDecodeVideo::Open(const uint32_t* pMode, const void* pHeader, int nHeaderLen) {
    Close();
    ClearKeyFramesAndReserved();
    {
        ScopedLocker guard(m_decoderLock);
        TakeHeader(pHeader, nHeaderLen);
        if (!m_header.IsValid()) {
            EngineTrace().OutErr(__FILE__, __LINE__, "无效的头帧数据");
            return -1;
        }
        m_uiMode = pMode ? *pMode : FourCC::REAL;
        SetUpDecoders();
        m_uiPlayState = FourCC::PLAY;
        m_clock.Restart();
    }
    m_iShown = 0;
    m_iTaken = 0;
    m_iLate = 0;
    m_playThread.SetUserData(this);
    if (m_uiMode == FourCC::FILE) {
        m_playThread.SetThreadFunc(&CRbDecodeVideo::PlayThread, "CRbDecodeVideo::PlayThread");
    } else {
        m_playThread.SetThreadFunc(&CRbDecodeVideo::RealPlayThread, "CRbDecodeVideo::RealPlayThread");
    }
    m_playThread.Start();
    ScopedLocker guard(m_queueLock);
    m_queue.Reset();
    return 0;
}

int CRbDecodeVideo::InputData(const void* pData, int nLen, const uint32_t* pFrameType, int bFlag) {
    if (nLen < 0 || (nLen > 0 && !pData)) return -1;
    const uint32_t type = pFrameType ? *pFrameType : 0;
    if (!AudioOnly()) {
        const uint32_t state = m_uiPlayState;
        if (state == FourCC::NONE || (state == FourCC::STEP && !m_iStepPending)) return -1;
        if (!(type == FourCC::I_FR && bFlag)) {
            if (m_iKeyFrames == 0 && type != FourCC::I_FR) return 0;  // waiting for a key frame
            if (type == FourCC::I_FR && m_iKeyFrames == 0) m_iKeyFrames = 1;
            if (nLen == 0) return 0;
        }
    }
    int result = 0;
    if (m_uiMode == FourCC::FILE) {
        ScopedLocker guard(m_queueLock);
        if (m_queue.Count() > kFileQueueLimit || !m_queue.Push(pData, uint32_t(nLen))) result = -1;
    } else {
        ScopedLocker guard(m_queueLock);
        if (!m_queue.Push(pData, uint32_t(nLen))) {
            // Drop this block and everything up to the next key frame.
            m_iKeyFrames = 0;
            ENGINE_DEBUG("缓冲区满[%d]，丢掉一部分数据", m_queue.Count());
            result = -1;
        } else if (type == FourCC::I_FR || type == FourCC::P_FR) {
            ++m_iQueuedVideo;
        }
    }
    m_playThread.Signal();
    return result;
}

int CRbDecodeVideo::Close() {
    ClearKeyFramesAndReserved();
    if (m_uiPlayState == FourCC::NONE) return 0;
    ResetBuffer();
    SetVolume(0);
    m_uiPlayState = FourCC::NONE;
    m_adjust = PictureAdjust::Defaults();
    m_playThread.Stop(false);
    // Deleting the video decoder deletes its renderers, which leave their windows black.
    ScopedLocker guard(m_decoderLock);
    DeleteDecoders();
    return 0;
}

int CRbDecodeVideo::SetPlayState(const uint32_t* pState) {
    if (m_uiPlayState == FourCC::NONE || !pState) return -1;
    const uint32_t state = *pState;
    // Closing goes through Close only: a stored "NONE" would leave the play thread running unseen.
    if (state == FourCC::NONE) return -1;
    if (state == m_uiPlayState && state != FourCC::STEP) return 0;
    if (state == FourCC::STEP) m_iStepPending = 1;
    m_uiPlayState = state;
    // A paused play thread sleeps until it is woken; at the end of a file no
    // new block will wake it.
    m_playThread.Signal();
    return 0;
}

int CRbDecodeVideo::SetVolume(int nVolume) {
    if (m_uiPlayState == FourCC::NONE) return -1;
    ScopedLocker guard(m_decoderLock);
    if (m_pAudioDecoder && m_pAudioDecoder->SetVolume(nVolume) == 0) return -1;
    m_iVolume = nVolume;
    return 0;
}

int CRbDecodeVideo::Snapshot(const char* szPath) {
    if (m_uiPlayState == FourCC::NONE) return -1;
    ScopedLocker guard(m_decoderLock);
    if (!m_pVideoDecoder) return 0;
    return m_pVideoDecoder->Snapshot(szPath) ? 0 : -1;
}

// The client calls this when the window was exposed or activated: the last
// picture is presented again even when it was presented before, so a stalled
// or paused stream does not leave what covered the window on screen.
void CRbDecodeVideo::Refresh() {
    if (m_uiPlayState == FourCC::NONE || !m_pVideoOut || !m_pVideoOut->GetHwnd()) return;
    ScopedLocker guard(m_decoderLock);
    if (m_pVideoDecoder) m_pVideoDecoder->Show(true);
}

int CRbDecodeVideo::GetPictureSize(int* pWidth, int* pHeight) {
    if (m_uiPlayState == FourCC::NONE) return -1;
    ScopedLocker guard(m_decoderLock);
    if (!m_pVideoDecoder) return -1;
    return m_pVideoDecoder->GetPictureSize(pWidth, pHeight) ? 0 : -1;
}

int CRbDecodeVideo::SetPictureAdjust(const PictureAdjust* pAdjust, int bDefault) {
    if (m_uiPlayState == FourCC::NONE) return -1;
    return CBaseDecodeVideo::SetPictureAdjust(pAdjust, bDefault);
}

int CRbDecodeVideo::ResetBuffer() {
    if (m_uiPlayState == FourCC::NONE) return -1;
    ScopedLocker decoderGuard(m_decoderLock);
    ScopedLocker queueGuard(m_queueLock);
    m_queue.Reset();
    m_iQueuedVideo = 0;
    m_clock.Restart();
    m_iKeyFrames = 0;
    return 0;
}

int CRbDecodeVideo::SetLatencyMode(int nMode) {
    if (nMode != kLatencySmooth && nMode != kLatencyLow) return -1;
    m_iLatency = nMode;
    ScopedLocker guard(m_decoderLock);
    if (m_pAudioDecoder) m_pAudioDecoder->SetMaxQueuedMs(nMode == kLatencyLow ? kLowDelayAudioMs : 0);
    return 0;
}

int CRbDecodeVideo::SetDisplayMode(int nMode) {
    if (nMode != kDisplayFill && nMode != kDisplayFit) return -1;
    m_iDisplayMode = nMode;
    return 0;
}

int CRbDecodeVideo::GetBufferedCount(int* pCount) {
    if (m_uiPlayState == FourCC::NONE || !pCount) return -1;
    ScopedLocker guard(m_queueLock);
    *pCount += m_queue.Count();
    return 0;
}

// ---------------------------------------------------------------------------
// Decoder set-up. Callers hold the decoder lock (it is recursive).

void CRbDecodeVideo::DeleteDecoders() {
    delete m_pVideoDecoder;
    m_pVideoDecoder = nullptr;
    delete m_pAudioDecoder;
    m_pAudioDecoder = nullptr;
}

// The client may give the video-out object a new window (its native window was
// made anew, as at a full-screen switch): the renderer moves to it before the
// next picture. Called on the play thread with the decoder lock held.
void CRbDecodeVideo::FollowWindow() {
    const HWND now = m_pVideoOut ? m_pVideoOut->GetHwnd() : 0;
    if (now == m_hDrawWindow) return;
    if (m_pVideoDecoder->ReplaceWindow(m_hDrawWindow, now) || !now) m_hDrawWindow = now;
}

int CRbDecodeVideo::SetUpDecoders() {
    if (!m_header.IsValid()) {
        ENGINE_DEBUG("无效的头帧数据");
        return -1;
    }
    ScopedLocker guard(m_decoderLock);
    const HWND window = m_pVideoOut ? m_pVideoOut->GetHwnd() : 0;
    if (m_header.videoCodec != 0) {
        const int codecId = VideoCodecId(m_header.videoCodec);
        if (codecId == 0) {
            EngineTrace().OutErr(__FILE__, __LINE__, "未知编码格式[%x]", m_header.videoCodec);
            return -1;
        }
        int width = kUnknownWidth, height = kUnknownHeight;
        const DisplayInfo* info = m_pVideoOut ? m_pVideoOut->GetDisplayInfo() : nullptr;
        if (m_header.width && m_header.height) {
            width = int(m_header.width);
            height = int(m_header.height);
        } else if (info && info->width && info->height) {
            width = info->width;
            height = info->height;
        }
        CVideoDecoder* decoder = nullptr;
        try {
            decoder = new CVideoDecoder(0, kUnknownWidth, kUnknownHeight);
            if (window) decoder->AddWindow(window, width, height);
            m_hDrawWindow = window;
            const int result = decoder->Open(codecId);
            if (result != 0) {
                delete decoder;
                EngineTrace().OutErrCode(__FILE__, __LINE__, result, "初始化视频解码器[%x]失败",
                                         m_header.videoCodec);
                return -1;
            }
            delete m_pVideoDecoder;
            m_pVideoDecoder = decoder;
        } catch (...) {
            delete decoder;
            EngineTrace().OutErr(__FILE__, __LINE__, "初始化视频解码器[%x]异常", m_header.videoCodec);
        }
        m_clock.SetFrameRate(int(m_header.frameRate));
    }
    if (m_header.audioCodec != 0) {
        const int codecId = AudioCodecId(m_header.audioCodec);
        if (codecId == 0) {
            EngineTrace().OutErr(__FILE__, __LINE__, "初始化音频解码器[%x]失败", m_header.audioCodec);
            return m_pVideoDecoder ? 0 : -1;
        }
        // Never two outputs at once: the old decoder and its device go first.
        // The new one takes the noise setting that fits the decoders now present.
        const bool hadAudio = m_pAudioDecoder != nullptr;
        delete m_pAudioDecoder;
        m_pAudioDecoder = nullptr;
        CAudioDecoder* decoder = nullptr;
        try {
            decoder = new CAudioDecoder(0);
            const int result =
                decoder->Init(window, codecId, nullptr, int(m_header.sampleRate), int(m_header.bitsPerSample),
                              int(m_header.channels), m_pVideoDecoder == nullptr);
            if (result != 0) {
                delete decoder;
                EngineTrace().OutErrCode(__FILE__, __LINE__, result, "初始化音频解码器[%x]失败",
                                         m_header.audioCodec);
            } else {
                m_pAudioDecoder = decoder;
                m_pAudioDecoder->SetMaxQueuedMs(m_iLatency == kLatencyLow ? kLowDelayAudioMs : 0);
                if (hadAudio && m_iVolume > 0) m_pAudioDecoder->SetVolume(m_iVolume);
            }
        } catch (...) {
            delete decoder;
            EngineTrace().OutErr(__FILE__, __LINE__, "初始化音频解码器[%x]异常", m_header.audioCodec);
        }
    }
    return 0;
}

void CRbDecodeVideo::HandleInbandHeader(const uint8_t* block, uint32_t size) {
    ScopedLocker guard(m_decoderLock);
    StreamHeader incoming{};
    if (size != sizeof(StreamHeader)) {
        RbAssert(!"错误的头信息");
        return;
    }
    std::memcpy(&incoming, block, sizeof(incoming));
    if (m_header.IsValid() && incoming.IsValid() && SameFormat(m_header, incoming)) return;
    TakeHeader(&incoming, int(sizeof(incoming)));
    if (m_uiPlayState != FourCC::NONE) {
        m_clock.Restart();
        DeleteDecoders();
    }
    ClearKeyFramesAndReserved();
    if (SetUpDecoders() == -1) return;
    if (m_uiPlayState == FourCC::NONE) m_uiPlayState = FourCC::PLAY;
    SetVolume(m_iVolume);
}

// ---------------------------------------------------------------------------
// The play thread.

uint32_t CRbDecodeVideo::PlayThread(void* user, TEvent* exitEvent, int32_t* exitFlag) {
    return static_cast<CRbDecodeVideo*>(user)->Step(true, exitEvent, exitFlag);
}

void CRbDecodeVideo::ShowPicture(const FrameHeader& frame) {
    ScopedLocker guard(m_decoderLock);
    m_clock.MarkShown(frame.seconds, frame.millis);
    if (m_pVideoDecoder) {
        FollowWindow();
        m_pVideoDecoder->Show();
        ++m_iShown;
    }
}

uint32_t CRbDecodeVideo::RealPlayThread(void* user, TEvent* exitEvent, int32_t* exitFlag) {
    return static_cast<CRbDecodeVideo*>(user)->Step(false, exitEvent, exitFlag);
}

uint32_t CRbDecodeVideo::Step(bool fileMode, TEvent* exitEvent, int32_t* exitFlag) {
    for (;;) {
        const uint32_t state = m_uiPlayState;
        if (state == FourCC::NONE) return 0;
        if (fileMode && (state == FourCC::PAUS || (state == FourCC::STEP && !m_iStepPending))) return 0;
        if (exitEvent->IsSet()) {
            *exitFlag = 1;
            return 0;
        }
        bool ready = false;
        bool video = false;
        int queued = 0;
        int queuedVideo = 0;
        FrameHeader frame{};
        {
            // The block is used in place, so it is read, decoded and removed
            // under the decoder lock, which ResetBuffer takes before it empties the queue.
            ScopedLocker decoderGuard(m_decoderLock);
            const uint8_t* block = nullptr;
            uint32_t size = 0;
            {
                ScopedLocker queueGuard(m_queueLock);
                if (!m_queue.Front(&block, &size)) return 0;
            }
            if (size < sizeof(FrameHeader)) {
                // Too short to carry a header (only an audio-only stream admits such blocks).
                ScopedLocker queueGuard(m_queueLock);
                m_queue.Pop(block);
                continue;
            }
            std::memcpy(&frame, block, sizeof(frame));
            const uint8_t* payload = block + sizeof(FrameHeader);
            const int payloadLen =
                int(std::min<uint32_t>(frame.payloadLen, size - uint32_t(sizeof(FrameHeader))));
            if (frame.frameType == FourCC::HEAD) {
                HandleInbandHeader(block, size);
            } else if (frame.frameType == FourCC::A_FR) {
                // An audio decoder that is not open keeps the block for the next run.
                if (m_pAudioDecoder && m_pAudioDecoder->Input(payload, payloadLen) == 0) return 0;
            } else {
                video = true;
                if (!m_pVideoDecoder && frame.frameType == FourCC::I_FR) SetUpDecoders();
                // A block without a decoder is paced like a picture, but nothing is shown.
                ready = m_pVideoDecoder ? m_pVideoDecoder->Decode(payload, payloadLen, m_iDisplayMode) == 1
                                        : true;
            }
            m_lastFrame = frame;
            ScopedLocker queueGuard(m_queueLock);
            m_queue.Pop(block);
            queued = m_queue.Count();
            if (video && m_iQueuedVideo > 0) --m_iQueuedVideo;
            queuedVideo = m_iQueuedVideo;
            ++m_iTaken;
        }
        if (video && ready && !fileMode && m_iLatency == kLatencyLow) {
            // Low delay: a picture with newer ones queued behind it is late and
            // only decoded (later pictures may refer to it); any other is shown now.
            if (queuedVideo > 0) {
                ++m_iLate;
            } else {
                ShowPicture(frame);
            }
        } else if (video && ready) {
            const float factor =
                fileMode ? CFrameClock::FileSpeedFactor(state) : CFrameClock::LiveSpeedFactor(queued);
            uint32_t wait;
            {
                ScopedLocker guard(m_decoderLock);
                wait = m_clock.FrameWait(frame.seconds, frame.millis, factor);
            }
            // Short waits are slept too (never spun), and no single wait exceeds
            // 100 ms, so a picture is shown at most 100 ms after it was decoded.
            if (wait > 0 && exitEvent->Wait(std::min(wait, CFrameClock::kMaxSleep))) {
                *exitFlag = 1;
                return 0;
            }
            ShowPicture(frame);
        }
        if (state == FourCC::STEP) {
            m_iStepPending = 0;
            return 30;
        }
    }
}
