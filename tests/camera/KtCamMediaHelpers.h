// Helpers for the ktcam media tests: the frames of a live stream as the
// client SDK hands them out, and a decoder for their Annex-B access units.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "KtCamFixture.h"

namespace camtest {

struct tagFrame {
    tagFrameInfo info;
    Bytes data;
};

// Decodes Annex-B access units; the picture of the last one that gave one.
class CDecoder {
public:
    explicit CDecoder(AVCodecID id) {
        m_ctx = avcodec_alloc_context3(avcodec_find_decoder(id));
        avcodec_open2(m_ctx, avcodec_find_decoder(id), nullptr);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
    }
    ~CDecoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    bool Decode(const Bytes& unit) {
        av_new_packet(m_packet, int(unit.size()));
        std::copy(unit.begin(), unit.end(), m_packet->data);
        const int rc = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        return rc == 0 && avcodec_receive_frame(m_ctx, m_frame) == 0;
    }
    AVFrame* Picture() { return m_frame; }

private:
    AVCodecContext* m_ctx;
    AVFrame* m_frame;
    AVPacket* m_packet;
};

// The next video frame of a session; false after the usual deadline.
inline bool NextVideo(const CSession& s, tagFrame& f) {
    std::vector<char> buf(2 << 20);
    return WaitFor([&] {
        int actual = 0, expected = 0, infoSize = 0;
        unsigned index = 0;
        const int n = avRecvFrameData2(s.av, buf.data(), int(buf.size()), &actual, &expected,
                                       reinterpret_cast<char*>(&f.info), sizeof(f.info), &infoSize, &index);
        if (n < 0) return false;
        f.data.assign(buf.begin(), buf.begin() + n);
        return true;
    });
}

}  // namespace camtest
