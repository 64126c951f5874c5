// Live stream of a camera session: the start and stop requests, the video and
// audio receive threads, the frame header every block gets, and the bit rate.
#include <chrono>
#include <cstring>

#include "KtClient/core/AppEnv.h"
#include "KtClient/link/tutk_net.h"
#include "Pubinc/BasePlaySDK.h"
#include "iotc/iotc_api.h"

using KtClient::ClientTrace;

namespace {

constexpr int kVideoBuffer = 2097152;
constexpr int kAudioBuffer = 20480;
constexpr int kHeader = sizeof(FrameHeader);
// While no frame is ready a receive thread waits for the next one rather than
// polling: it wakes as the frame arrives, and at least this often to see a
// stop request or the end of the silence allowance.
constexpr unsigned kMediaWaitMs = 50;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void LocalTime(uint32_t& seconds, uint32_t& millis) {
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    seconds = uint32_t(now / 1000);
    millis = uint32_t(now % 1000);
}

FrameHeader InitialHeader() {
    FrameHeader h{};
    h.sdkCode = FourCC::RBCD;
    h.frameType = MakeFourCC("INV_");
    LocalTime(h.seconds, h.millis);
    return h;
}

void StampTime(FrameHeader& h, const tagFrameInfo& info) {
    if (info.timestamp != 0) {
        h.seconds = info.timestamp;
        h.millis = info.msCounter % 1000;
    } else {
        LocalTime(h.seconds, h.millis);
    }
}

uint32_t AudioCodec(uint16_t codec) {
    switch (codec) {
        case IOTC_CODEC_AUDIO_AAC: return kAudioAAC;
        case IOTC_CODEC_AUDIO_G711U: return kAudioG711U;
        case IOTC_CODEC_AUDIO_G711A: return kAudioG711A;
        case 0x8C: return kAudioPCMU8;
        case 0x8F: return kAudioG726;
        default: return 0;
    }
}

}  // namespace

// Sample rate of an audio frame's flags (index in bits 2 and up).
uint32_t AudioSampleRate(uint8_t flags) {
    if (flags > 35) return 8000;
    switch (flags >> 2) {
        case 3: return 16000;
        case 5: return 24000;
        case 6: return 32000;
        case 7: return 44100;
        case 8: return 48000;
        default: return 8000;
    }
}

AVChannel::AVChannel(CDevNode* session) : m_session(session) {}

AVChannel::~AVChannel() {
    stop();
}

void AVChannel::setSink(CBOnAVData* sink, CBOnStreamEnd* listener) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    m_sink = sink;
    m_listener = listener;
}

bool AVChannel::startAVDataDeal(int stream) {
    stop();
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_avIndex = m_session->avIndex();
    if (m_avIndex < 0) return false;
    ClientTrace().OutInfo(__FILE__, __LINE__, "startAVDataDeal()  [%s], sid[%d], ch:%d, ioport:%d",
                          m_session->uid().c_str(), m_session->sid(), m_channel, int(m_avIndex));
    m_stream = stream;
    const ioctrl::SStreamRequest request{uint32_t(m_channel), uint8_t(stream & 0xFF),
                                         m_session->devInfo().StreamFlag()};
    m_startRequest = request.Encode();
    if (!m_session->sendIOMsg(ioctrl::IOCTRL_LIVE_START, m_startRequest.data(), int(m_startRequest.size()))) {
        m_avIndex = -1;
        return false;
    }
    m_byteCount = 0;
    m_rateTimeMs = NowMs();
    m_running = true;  // before the thread, so a stop right away waits for it
    m_sessionAlive = true;
    if (!KtClient::StartThread(
            m_videoThread, +[](AVChannel* c) { c->VideoRunnable(); }, this)) {
        m_running = false;
        m_avIndex = -1;
        return false;
    }
    return true;
}

void AVChannel::stop() {
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_running = false;
    if (m_videoThread.joinable()) m_videoThread.join();
    m_avIndex = -1;
}

double AVChannel::getBitRate() {
    if (m_avIndex < 0) return 0;
    const int64_t now = NowMs();
    const int64_t d = (now - m_rateTimeMs) / 1000;
    int64_t v;
    if (d >= 1) {
        v = (m_byteCount * 100 / d) / 1024;
        m_byteCount = 0;
        m_rateTimeMs = now;
    } else {
        v = m_byteCount * 100 / 1024;
    }
    return double(v) * 0.01;
}

void AVChannel::VideoRunnable() {
    std::vector<uint8_t> block(kHeader + kVideoBuffer);
    const std::string uid = m_session->uid();
    const int av = m_avIndex;
    // Without its audio thread the stream does not start: the video loop is skipped and
    // the stream ends as any other, stopping the camera's sending.
    if (!KtClient::StartThread(
            m_audioThread, +[](AVChannel* c) { c->AudioRunnable(); }, this)) {
        m_running = false;
    }

    int64_t lastFrame = NowMs();
    FrameHeader header = InitialHeader();
    bool needKey = true;
    uint16_t lastCodec = 0;
    while (m_sessionAlive && m_session->owner()->running() && m_running) {
        int actual = 0, expected = 0, infoSize = 0;
        unsigned int frameIndex = 0;
        tagFrameInfo info{};
        const int n =
            avRecvFrameData2(av, reinterpret_cast<char*>(block.data() + kHeader), kVideoBuffer, &actual,
                             &expected, reinterpret_cast<char*>(&info), sizeof(info), &infoSize, &frameIndex);
        if (n == AV_ER_NO_FRAME) {
            if (NowMs() - lastFrame < m_session->owner()->timings().videoSilenceMs) {
                avWaitFrameData(av, kMediaWaitMs);
                continue;
            }
            ClientTrace().OutErr(__FILE__, __LINE__,
                                 "VideoRunnable().avRecvFrameData2(), devID=%s, ch=%d, 超时没数据",
                                 uid.c_str(), m_channel);
            break;
        }
        if (n == AV_ER_INVALID_INDEX || n == AV_ER_SESSION_CLOSED || n == AV_ER_ALIVE_TIMEOUT) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, n,
                                     "VideoRunnable().avRecvFrameData2() exit, devID=%s, ch=%d", uid.c_str(),
                                     m_channel);
            m_sessionAlive = false;
            break;
        }
        if (n == AV_ER_LOSED_THIS_FRAME) {
            ClientTrace().OutInfo(
                __FILE__, __LINE__,
                "VideoRunnable().avRecvFrameData2() AV_ER_LOSED_THIS_FRAME, devID=%s, ch=%d", uid.c_str(),
                m_channel);
            continue;
        }
        if (n == AV_ER_INCOMPLETE_FRAME) {
            ClientTrace().OutInfo(
                __FILE__, __LINE__,
                "VideoRunnable().avRecvFrameData2() AV_ER_INCOMPLETE_FRAME, devID=%s, ch=%d", uid.c_str(),
                m_channel);
            continue;
        }
        if (n < 0) {
            ClientTrace().OutInfo(
                __FILE__, __LINE__,
                "VideoRunnable().avRecvFrameData2() = %d, devID=%s, ch=%d, org size=%d > %d", n, uid.c_str(),
                m_channel, expected, kVideoBuffer);
            continue;
        }
        lastFrame = NowMs();
        m_session->resetHeart();
        m_byteCount += n;
        // The sink may be cleared on the interface thread at any time: deliver under its lock.
        std::lock_guard<std::mutex> guard(m_sinkLock);
        if (info.cam_index != m_channel || !m_sink) continue;
        if (info.codec_id != lastCodec) {
            lastCodec = info.codec_id;
            if (lastCodec == IOTC_CODEC_VIDEO_H264) m_sink->OnAVFormat(kVideoH264b, 0, 0, 0, 0);
            if (lastCodec == IOTC_CODEC_VIDEO_H265) m_sink->OnAVFormat(kVideoH265, 0, 0, 0, 0);
            needKey = true;
        }
        if (needKey) {
            if (info.flags != 1) {
                ClientTrace().OutInfo(
                    __FILE__, __LINE__,
                    "VideoRunnable().avRecvFrameData2() = %d, devID=%s, ch=%d, org size=%d, not "
                    "IPC_FRAME_FLAG_IFRAME",
                    n, uid.c_str(), m_channel, expected);
                continue;
            }
            needKey = false;
        }
        header.frameType = info.flags == 1 ? FourCC::I_FR : FourCC::P_FR;
        header.payloadLen = uint32_t(n);
        StampTime(header, info);
        header.frameCount += 1;
        if (header.frameType == FourCC::I_FR) header.keyFrameCount = header.frameCount;
        std::memset(header.reserved, 0, sizeof(header.reserved));
        std::memcpy(block.data(), &header, kHeader);
        m_sink->OnAVData(block.data(), n + kHeader, header.frameType);
    }
    m_running = false;
    if (m_audioThread.joinable()) m_audioThread.join();
    if (m_sessionAlive) {
        m_session->sendIOMsg(ioctrl::IOCTRL_LIVE_STOP, m_startRequest.data(), int(m_startRequest.size()));
        avClientCleanBuf(av);
    }
    m_avIndex = -1;
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        if (m_listener) m_listener->OnStreamEnd(0);
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "VideoRunnable() exit, devID=%s, ch=%d, liveStream:%d",
                          uid.c_str(), m_channel, 1);
}

void AVChannel::AudioRunnable() {
    std::vector<uint8_t> block(kHeader + kAudioBuffer);
    const std::string uid = m_session->uid();
    const int av = m_avIndex;
    FrameHeader header = InitialHeader();
    uint16_t lastCodec = 0;
    while (m_session->owner()->running() && m_running) {
        tagFrameInfo info{};
        unsigned int frameIndex = 0;
        const int n = avRecvAudioData(av, reinterpret_cast<char*>(block.data() + kHeader), kAudioBuffer,
                                      reinterpret_cast<char*>(&info), sizeof(info), &frameIndex);
        if (n == AV_ER_NO_FRAME) {
            avWaitAudioData(av, kMediaWaitMs);
            continue;
        }
        if (n == AV_ER_INVALID_INDEX || n == AV_ER_SESSION_CLOSED || n == AV_ER_ALIVE_TIMEOUT) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, n,
                                     "AudioRunnable().avRecvAudioData() exit, devID=%s, ch=%d", uid.c_str(),
                                     m_channel);
            break;
        }
        if (n == AV_ER_LOSED_THIS_FRAME || n == AV_ER_INCOMPLETE_FRAME) {
            ClientTrace().OutInfo(
                __FILE__, __LINE__,
                n == AV_ER_LOSED_THIS_FRAME
                    ? "AudioRunnable().avRecvAudioData() AV_ER_LOSED_THIS_FRAME, devID=%s, ch=%d"
                    : "AudioRunnable().avRecvAudioData() AV_ER_INCOMPLETE_FRAME, devID=%s, ch=%d",
                uid.c_str(), m_channel);
            continue;
        }
        if (n < 0) {
            ClientTrace().OutInfo(__FILE__, __LINE__,
                                  "AudioRunnable().avRecvAudioData() = %d, devID=%s, ch=%d, org size= > %d",
                                  n, uid.c_str(), m_channel, kAudioBuffer);
            continue;
        }
        m_byteCount += n;
        std::lock_guard<std::mutex> guard(m_sinkLock);
        if (info.cam_index != m_channel || !m_sink) continue;
        if (info.codec_id != lastCodec) {
            lastCodec = info.codec_id;
            m_sink->OnAVFormat(0, AudioCodec(info.codec_id), AudioSampleRate(info.flags),
                               (info.flags & 1) ? 2 : 1, (info.flags & 2) ? 16 : 8);
        }
        header.frameType = FourCC::A_FR;
        header.payloadLen = uint32_t(n);
        StampTime(header, info);
        header.frameCount += 1;
        std::memcpy(block.data(), &header, kHeader);
        m_sink->OnAVData(block.data(), n + kHeader, FourCC::A_FR);
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "AudioRunnable() exit, devID=%s, ch=%d", uid.c_str(),
                          m_channel);
}
