// CVideoDecoder: turns the compressed video payloads of one decode object into
// pictures with FFmpeg's send/receive interface, one picture taken per packet,
// and hands each to the renderer of its window (up to five windows). It also
// answers the picture size and writes snapshots of the last picture. Pictures
// stay in the decoder's own pixel format; the renderer converts.
//
// Called by the decode object under its decoder lock; the decoder's own lock
// serialises decode, show, snapshot and the renderer list as well.
#pragma once

#include "Pubinc/BasePlaySDK.h"
#include "RbUtility/Thread/Lock.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
class CVideoRenderer;

class CVideoDecoder {
public:
    static constexpr int kMaxRenderers = 5;

    CVideoDecoder(HWND hWnd, int width, int height);
    virtual ~CVideoDecoder();
    CVideoDecoder(const CVideoDecoder&) = delete;
    CVideoDecoder& operator=(const CVideoDecoder&) = delete;

    // 1 when a renderer for the window was added; 0 when the handle is not a
    // window, the window has one already or five exist. The size is not used.
    int AddWindow(HWND hWnd, int width, int height);
    // The renderer of window `from` goes (clearing what it can of the old window)
    // and one for `to` takes its place, as when the client's window was made anew.
    // 1 when a renderer for `to` exists afterwards.
    int ReplaceWindow(HWND from, HWND to);
    // codecId is an FFmpeg codec id: 0, or -1 no decoder, -2 no context,
    // -3 the codec does not open, -4 no frame.
    int Open(int codecId);
    // 1 when a picture came out and went to the renderer, else 0.
    int Decode(const void* data, int len, int displayMode);
    // Presents the renderers' pending pictures; again: their last pictures, presented or not.
    void Show(bool again = false);
    int GetPictureSize(int* width, int* height);
    // 1 written, 0 failed: a JPEG for a ".jpg" extension in any case, else a 32-bit bitmap.
    int Snapshot(const char* path);
    void Close();

    // The FFmpeg codec id opened (0 before Open).
    int CodecId() const;
    int RendererCount() const { return m_iRendererCount; }
    CVideoRenderer* Renderer(int i) const {
        return i >= 0 && i < m_iRendererCount ? m_renderers[i] : nullptr;
    }

private:
    CVideoRenderer* m_renderers[kMaxRenderers] = {};
    int m_iRendererCount = 0;
    RbUtility::Thread::TCSLock m_lock;
    int m_iLastDisplayMode = 0;
    const AVCodec* m_pCodec = nullptr;
    AVCodecContext* m_pContext = nullptr;
    AVFrame* m_pPicture = nullptr;         // receives every picture
    AVFrame* m_pLastPicture = nullptr;     // reference to the last picture, for snapshots
    struct AVPacket* m_pPacket = nullptr;  // reused for every payload
    bool m_bOpened = false;
};
