// The video decoder of a decode object (see VideoDecoder.h).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "EngineTrace.h"
#include "RbUtility/RbAssert.h"
#include "Snapshot.h"
#include "VideoDecoder.h"
#include "VideoRenderer.h"

using RbUtility::Thread::ScopedLocker;

namespace {
// Turns an FFmpeg error code into its text for the debug traces of Decode; the zeroed buffer keeps
// the returned string terminated.
std::string ErrorText(int code) {
    char text[1024] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}
}  // namespace

// A null window gives a decoder with no renderer; windows can still come later through AddWindow
// or ReplaceWindow.
CVideoDecoder::CVideoDecoder(HWND hWnd, int width, int height) {
    if (hWnd) AddWindow(hWnd, width, height);
}

// Close deletes the renderers only when the decoder was opened, so the loop here covers a decoder
// that was never opened or is already closed.
CVideoDecoder::~CVideoDecoder() {
    Close();
    ScopedLocker guard(m_lock);
    for (int i = 0; i < m_iRendererCount; ++i) delete m_renderers[i];
    m_iRendererCount = 0;
}

// A renderer is kept only when Attach succeeds, so every stored renderer was bound to an existing
// window when it was added. A second renderer for the same window is refused.
int CVideoDecoder::AddWindow(HWND hWnd, int width, int height) {
    (void)width;
    (void)height;
    RbAssert(hWnd);
    if (!hWnd || m_iRendererCount >= kMaxRenderers) return 0;
    ScopedLocker guard(m_lock);
    for (int i = 0; i < m_iRendererCount; ++i) {
        if (m_renderers[i]->BoundWindow() == hWnd) return 0;
    }
    auto* renderer = new CVideoRenderer();
    if (!renderer->Attach(hWnd)) {
        delete renderer;
        return 0;
    }
    m_renderers[m_iRendererCount++] = renderer;
    return 1;
}

// The first renderer bound to `from` is deleted and the later entries move down one place, keeping
// the array packed and in order: with three renderers and `from` at index 0, entries 1 and 2
// become 0 and 1, slot 2 is cleared and the count drops to 2. The window `to` is added after the
// lock is released because AddWindow takes the lock itself; it is added even when no renderer had
// `from`.
int CVideoDecoder::ReplaceWindow(HWND from, HWND to) {
    if (from == to) return 1;
    {
        ScopedLocker guard(m_lock);
        for (int i = 0; i < m_iRendererCount; ++i) {
            if (m_renderers[i]->BoundWindow() != from) continue;
            delete m_renderers[i];
            for (int j = i + 1; j < m_iRendererCount; ++j) m_renderers[j - 1] = m_renderers[j];
            m_renderers[--m_iRendererCount] = nullptr;
            break;
        }
    }
    return to ? AddWindow(to, 0, 0) : 0;
}

// Opening an opened decoder reports success without changing anything. Every failure frees what
// was made so far and leaves m_bOpened false, so Open can be tried again.
int CVideoDecoder::Open(int codecId) {
    if (m_bOpened) return 0;
    m_pCodec = avcodec_find_decoder(AVCodecID(codecId));
    if (!m_pCodec) return -1;
    m_pContext = avcodec_alloc_context3(m_pCodec);
    if (!m_pContext) return -2;
    m_pContext->bit_rate = 0;
    m_pContext->codec_type = AVMEDIA_TYPE_VIDEO;
    m_pContext->pix_fmt = AV_PIX_FMT_YUV420P;
    m_pContext->gop_size = 10;
    m_pContext->max_b_frames = 1;
    // Lets the decoder take payloads that end at any packet boundary, not only at whole frames.
    m_pContext->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    // One decoding thread: frame threading would hold pictures back by the
    // thread count, and one packet gives at most one picture here.
    m_pContext->thread_count = 1;
    if (avcodec_open2(m_pContext, m_pCodec, nullptr) < 0) {
        avcodec_free_context(&m_pContext);
        return -3;
    }
    m_pPicture = av_frame_alloc();
    m_pLastPicture = av_frame_alloc();
    m_pPacket = av_packet_alloc();
    if (!m_pPicture || !m_pLastPicture || !m_pPacket) {
        av_frame_free(&m_pPicture);
        av_frame_free(&m_pLastPicture);
        av_packet_free(&m_pPacket);
        avcodec_free_context(&m_pContext);
        return -4;
    }
    m_bOpened = true;
    return 0;
}

// One send, then one receive: each call hands at most one picture to the renderer. A picture the
// decoder keeps back comes out with a later payload.
int CVideoDecoder::Decode(const void* data, int len, int displayMode) {
    if (!m_bOpened) return 0;
    ScopedLocker guard(m_lock);
    if (displayMode != m_iLastDisplayMode) m_iLastDisplayMode = displayMode;
    // The packet borrows the payload: no time stamps, no reference-counted buffer.
    m_pPacket->data = static_cast<uint8_t*>(const_cast<void*>(data));
    m_pPacket->size = len;
    int result = avcodec_send_packet(m_pContext, m_pPacket);
    m_pPacket->data = nullptr;
    m_pPacket->size = 0;
    // EAGAIN means the decoder still holds output, and the receive below drains it; EOF is passed
    // on to the receive as well.
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF) {
        ENGINE_DEBUG("ffmpeg,avcodec_send_packet() fail=0x%x, len:%d,\n%s", result, len,
                     ErrorText(result).c_str());
        return 0;
    }
    result = avcodec_receive_frame(m_pContext, m_pPicture);
    if (result < 0) {
        if (result != AVERROR_EOF) {
            ENGINE_DEBUG("ffmpeg,avcodec_receive_frame() fail=0x%x, len:%d,\n%s", result, len,
                         ErrorText(result).c_str());
        }
        // End of stream hands back no frame: nothing to show.
        return 0;
    }
    // The destination of av_frame_ref must be empty, hence the unref first. The next receive
    // overwrites m_pPicture, so Snapshot reads this second reference instead.
    av_frame_unref(m_pLastPicture);
    av_frame_ref(m_pLastPicture, m_pPicture);
    // Only the first renderer gets the picture here; Show presents every renderer's pending
    // picture.
    if (m_iRendererCount > 0) {
        CVideoRenderer* renderer = m_renderers[0];
        renderer->SetSize(m_pPicture->width, m_pPicture->height);
        renderer->DrawYUV(m_pContext, m_pPicture, displayMode);
    }
    return 1;
}

// Close does not clear m_pCodec, so the last opened id stays readable after Close.
int CVideoDecoder::CodecId() const {
    return m_pCodec ? int(m_pCodec->id) : 0;
}

void CVideoDecoder::Show(bool again) {
    if (!m_bOpened) return;
    ScopedLocker guard(m_lock);
    for (int i = 0; i < m_iRendererCount; ++i) {
        if (again) {
            m_renderers[i]->Redraw();
        } else {
            m_renderers[i]->Refresh();
        }
    }
}

// Reports the context's coded size, which the decoder fills once it has parsed the stream; before
// that it can be 0 by 0.
int CVideoDecoder::GetPictureSize(int* width, int* height) {
    if (!m_bOpened) return 0;
    if (width) *width = m_pContext->width;
    if (height) *height = m_pContext->height;
    return 1;
}

int CVideoDecoder::Snapshot(const char* path) {
    if (!m_bOpened || !path) return 0;
    ScopedLocker guard(m_lock);
    // No data plane means no picture has been decoded since Open.
    if (!m_pLastPicture->data[0]) return 0;
    const bool ok = IsJpegPath(path) ? WriteJpegSnapshot(m_pLastPicture, path)
                                     : WriteBitmapSnapshot(m_pLastPicture, path);
    return ok ? 1 : 0;
}

// Close also deletes the renderers, so a decoder opened again has no window until AddWindow.
// m_pCodec stays set; the FFmpeg objects are freed and their pointers nulled.
void CVideoDecoder::Close() {
    if (!m_bOpened) return;
    m_bOpened = false;
    {
        ScopedLocker guard(m_lock);
        for (int i = 0; i < m_iRendererCount; ++i) {
            delete m_renderers[i];
            m_renderers[i] = nullptr;
        }
        m_iRendererCount = 0;
    }
    avcodec_free_context(&m_pContext);
    av_frame_free(&m_pPicture);
    av_frame_free(&m_pLastPicture);
    av_packet_free(&m_pPacket);
}
