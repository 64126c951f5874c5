// Display channels.
#include "KtClient/ui/ChannelP2p.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "KtClient/core/AppEnv.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/WindowMgr.h"
#include "RbUtility/RbAssert.h"

using RbUtility::Thread::ScopedLocker;

namespace {
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

int CP2pPtz::PtzControl(uint8_t cmd, int param1, int param2, int) {
    m_net.sendPTZCtrl(m_uid, cmd, param1, param2);
    return 0;
}

CChannel::CChannel() : m_ptz(new CChPtz()) {}

CChannel::~CChannel() {
    delete m_ptz;
}

void CChannel::AttachWindow(TDisWindow* window) {
    if (m_window && m_window->Channel() == this) m_window->SetChannel(nullptr);
    m_window = window;
    if (m_window) m_window->SetChannel(this);
}

void CChannel::SetPtz(CChPtz* ptz) {
    delete m_ptz;
    m_ptz = ptz;
}

CChannelP2p::CChannelP2p(const std::string& uid, CTutkNet& net)
    : m_header(StreamHeader::Blank()), m_uid(uid), m_net(net) {
    m_header.audioCodec = kAudioG711A;
    m_header.channels = 1;
    m_header.sampleRate = 8000;
    m_header.bitsPerSample = 16;
}

CChannelP2p::~CChannelP2p() {
    // Close takes the lock itself: holding it across the stream stop could meet
    // a stream thread that holds the stream's sink while it waits for our lock.
    Close();
    ScopedLocker guard(m_lock);
    ReleaseDecodeVideo();
    if (m_ptVideoOut) DestroyVideoOut(&m_ptVideoOut);
}

std::shared_ptr<CChannelP2p> CChannelP2p::Create(const std::string& uid, const std::string& name,
                                                 CTutkNet& net) {
    auto channel = std::make_shared<CChannelP2p>(uid, net);
    CVideoOut* out = nullptr;
    CreateVideoOut(&out);
    channel->SetVideoOut(out);
    channel->SetPtz(new CP2pPtz(uid, net));
    channel->SetName(name.empty() ? uid : name);
    return channel;
}

void CChannelP2p::AttachWindow(TDisWindow* window) {
    CChannel::AttachWindow(window);
    if (window) GetVideoOut()->SetHwnd(window->VideoHandle());
}

void CChannelP2p::SetPtz(CChPtz* ptz) {
    RbAssert(ptz != NULL);
    if (ptz) CChannel::SetPtz(ptz);
}

void CChannelP2p::SetVideoOut(CVideoOut* videoOut) {
    RbAssert(videoOut != NULL);
    if (!videoOut) return;
    if (m_ptVideoOut) DestroyVideoOut(&m_ptVideoOut);
    m_ptVideoOut = videoOut;
}

CVideoOut* CChannelP2p::GetVideoOut() {
    RbAssert(m_ptVideoOut != NULL);
    return m_ptVideoOut;
}

void CChannelP2p::SetDecodeVideo(CDecodeVideo* decodeVideo) {
    RbAssert(decodeVideo != NULL);
    ReleaseDecodeVideo();
    m_decodeVideo = decodeVideo;
    if (m_decodeVideo && m_ptVideoOut) m_decodeVideo->SetVideoOut(m_ptVideoOut);
}

CDecodeVideo* CChannelP2p::GetDecodeVideo() {
    ScopedLocker guard(m_lock);
    return m_decodeVideo;
}

void CChannelP2p::ReleaseDecodeVideo() {
    if (!m_decodeVideo) return;
    CDecodeVideoFactory* factory = m_decodeVideo->GetFactory();
    if (factory) factory->DestroyDecodeVideo(&m_decodeVideo);
    m_decodeVideo = nullptr;
}

StreamHeader CChannelP2p::Header() {
    ScopedLocker guard(m_lock);
    return m_header;
}

bool CChannelP2p::Open(int stream) {
    if (IsOpen()) return true;
    GetVideoOut();
    m_lastVideoMs = 0;
    m_lastVideoWall = 0;
    m_openedMs = SteadyMs();
    m_open.exchange(1);
    if (m_window) {
        m_window->SetTitle(QString::fromStdString(m_name));
        m_window->EnableButtons(true);
        m_window->SetPlaying(true);
    }
    m_stream = stream;
    m_net.openAVStream(m_uid, stream, this, nullptr);
    return true;
}

bool CChannelP2p::StartRecording(std::string& path, std::string& error) {
    if (m_recorder) {
        path = m_recorder->Path();
        return true;
    }
    if (!IsOpen()) {
        error = "the camera is not playing";
        return false;
    }
    const time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    path = RecordingPath(KtClient::GetDataDir(), m_name, local);
    auto recorder = std::make_unique<CRecorder>(path, Header());
    if (!recorder->Start()) {
        error = recorder->Error();
        return false;
    }
    ScopedLocker guard(m_lock);
    m_recorder = std::move(recorder);
    return true;
}

std::unique_ptr<CRecorder> CChannelP2p::StopRecording() {
    std::unique_ptr<CRecorder> recorder;
    {
        ScopedLocker guard(m_lock);
        recorder = std::move(m_recorder);
    }
    // Outside the lock: the writer drains its queue while frames keep arriving.
    if (recorder) recorder->Stop();
    return recorder;
}

void CChannelP2p::Close() {
    StopRecording();
    if (IsOpen()) {
        m_net.closeAVStream(m_uid);
        m_open.exchange(0);
        {
            ScopedLocker guard(m_lock);
            if (m_decodeVideo) {
                m_decodeVideo->Close();
                ReleaseDecodeVideo();
            }
        }
        if (m_window) {
            m_window->EnableButtons(false);
            m_window->ShowRecording(false);
            TWindowMgr* panes = m_window->Manager();
            if (panes && panes->SoundPane() == m_window) panes->SetSoundPane(nullptr);
            m_window->SetSoundImage(4);
            m_window->SetTitle(QString());
            m_window->SetPlaying(false);
        }
    }
    CChannel::AttachWindow(nullptr);
}

bool CChannelP2p::EnableSound(bool on) {
    ScopedLocker guard(m_lock);
    if (!IsOpen() || !m_decodeVideo) return false;
    return m_decodeVideo->SetVolume(on ? 100 : 0) == 0;
}

std::string SnapshotPath(const std::string& dataDir, int channelNo, const std::string& prefix,
                         const struct tm& t) {
    return RbUtility::FormatString("%s%04d-%02d-%02d/ch%02d/%s%04d-%02d-%02d_%02d-%02d-%02d.bmp",
                                   dataDir.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                   unsigned(uint8_t(channelNo)), prefix.c_str(), t.tm_year + 1900,
                                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string CChannelP2p::CapturePicture(const std::string& prefix) {
    const time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    if (!IsOpen() || !GetDecodeVideo()) return std::string();
    const std::string path = SnapshotPath(KtClient::GetDataDir(), GetChannelNo(), prefix, local);
    // Every level of the folder, from the first one down.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
    ScopedLocker guard(m_lock);
    if (!m_decodeVideo || m_decodeVideo->Snapshot(path.c_str()) != 0) return std::string();
    return path;
}

void CChannelP2p::OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate, uint32_t channels,
                             uint32_t bitsPerSample) {
    ScopedLocker guard(m_lock);
    if (audioCodec != 0) {
        m_header.audioCodec = audioCodec;
        m_header.channels = channels;
        m_header.sampleRate = sampleRate;
        m_header.bitsPerSample = bitsPerSample;
    }
    if (videoCodec != 0) m_header.videoCodec = videoCodec;
    if (m_recorder) m_recorder->SetHeader(m_header);
    if (videoCodec == 0) return;
    if (!IsOpen() || m_decodeVideo) return;
    const uint32_t code = FourCC::RBCD;
    CDecodeVideoFactory* factory = GetDecodeVideoFactory(&code, 1);
    if (!factory) return;
    ReleaseDecodeVideo();
    CDecodeVideo* decode = factory->CreateDecodeVideo(-1);
    if (!decode) return;
    SetDecodeVideo(decode);
    const uint32_t mode = FourCC::REAL;
    m_decodeVideo->Open(&mode, &m_header, sizeof(m_header));
    m_decodeVideo->SetLatencyMode(m_latency);
}

void CChannelP2p::SetLatencyMode(int mode) {
    ScopedLocker guard(m_lock);
    m_latency = mode;
    if (m_decodeVideo) m_decodeVideo->SetLatencyMode(mode);
}

void CChannelP2p::Refresh() {
    ScopedLocker guard(m_lock);
    if (IsOpen() && m_decodeVideo) m_decodeVideo->Refresh();
}

int64_t CChannelP2p::MsSinceVideo() const {
    if (!IsOpen()) return -1;
    const int64_t last = m_lastVideoMs.load();
    return SteadyMs() - (last ? last : m_openedMs.load());
}

void CChannelP2p::OnAVData(const uint8_t* block, int length, uint32_t frameType) {
    if (frameType == FourCC::I_FR || frameType == FourCC::P_FR) {
        m_lastVideoMs = SteadyMs();
        m_lastVideoWall = std::time(nullptr);
    }
    ScopedLocker guard(m_lock);
    if (!IsOpen()) return;
    if (m_recorder) m_recorder->Push(block, length);
    if (m_decodeVideo) m_decodeVideo->InputData(block, length, &frameType, 0);
}
