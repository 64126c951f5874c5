// One camera's session below the windows.
#include "KtClient/session/CameraSession.h"

#include <sys/stat.h>

#include <chrono>

#include "KtClient/core/AppEnv.h"

namespace {
// Steady-clock time, unaffected by changes to the wall clock, so the intervals that MsSinceVideo
// computes never jump.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// An empty name falls back to the uid. The video-out object is made once here, so SetWindow works
// before any Open; the destructor is the only place that destroys it.
CCameraSession::CCameraSession(const std::string& uid, const std::string& name, CTutkNet& net)
    : m_uid(uid), m_net(net), m_name(name.empty() ? uid : name) {
    CreateVideoOut(&m_videoOut);
}

CCameraSession::~CCameraSession() {
    // Close stops the stream first: its thread may be inside OnAVData waiting for m_lock.
    Close();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Close releases the decode object only when the stream was open, so this covers a session
        // that was already closed; it does nothing when the object is already gone.
        ReleaseDecodeVideo();
    }
    // The video-out is destroyed after the decode object it was handed to in OnAVFormat.
    if (m_videoOut) DestroyVideoOut(&m_videoOut);
}

std::string CCameraSession::Name() const {
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_name;
}

void CCameraSession::SetName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_nameLock);
    // Same rule as the constructor: an empty name restores the uid.
    m_name = name.empty() ? m_uid : name;
}

bool CCameraSession::Online() {
    return m_net.deviceOnline(m_uid);
}

int CCameraSession::Status() {
    return m_net.deviceStatus(m_uid);
}

ioctrl::tagDevInfo CCameraSession::DevInfo() {
    auto node = m_net.findDevice(m_uid);
    // An unknown uid gives default-constructed device information.
    return node ? node->devInfo() : ioctrl::tagDevInfo();
}

bool CCameraSession::SessionInfo(tagIOTCSessionInfo& info) {
    auto node = m_net.findDevice(m_uid);
    // getSessionInfo is only asked of a node that exists and is online.
    return node && node->online() && node->getSessionInfo(&info);
}

bool CCameraSession::HasPtz() {
    return m_net.deviceHasPtz(m_uid);
}

double CCameraSession::BitRate() {
    return m_net.getBitRate(m_uid);
}

bool CCameraSession::Open(int stream) {
    // A second Open keeps the running stream even when another stream number is asked for;
    // switching needs Close first. The link's answer is not checked, so Open always returns true.
    if (IsOpen()) return true;
    // Zeroed so MsSinceVideo counts from this open, not from the previous stream's last frame.
    m_lastVideoMs = 0;
    m_lastVideoWall = 0;
    m_openedMs = SteadyMs();
    m_stream = stream;
    // Set before the stream is requested, so callbacks that come during openAVStream pass the
    // IsOpen checks in OnAVFormat and OnAVData.
    m_open = true;
    m_net.openAVStream(m_uid, stream, this, nullptr);
    return true;
}

void CCameraSession::Reopen() {
    // Keeps m_stream and the decode object; does nothing when closed.
    if (IsOpen()) m_net.openAVStream(m_uid, m_stream, this, nullptr);
}

void CCameraSession::Close() {
    // Talk and recording are stopped even when the stream is already closed, so neither outlives
    // Close.
    StopTalk();
    m_soundOn = false;
    m_tee.Stop();
    if (!IsOpen()) return;
    // Not under m_lock: the stream thread may hold the stream's sink while it waits for it.
    m_net.closeAVStream(m_uid);
    m_open = false;
    std::lock_guard<std::mutex> guard(m_lock);
    // Closed and released, so a later Open makes a fresh decode object in OnAVFormat.
    if (m_decodeVideo) m_decodeVideo->Close();
    ReleaseDecodeVideo();
}

void CCameraSession::SetWindow(WindowHandle window) {
    if (m_videoOut) m_videoOut->SetHwnd(window);
}

CDecodeVideo* CCameraSession::DecodeVideo() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_decodeVideo;
}

void CCameraSession::ReleaseDecodeVideo() {
    if (!m_decodeVideo) return;
    // Destroyed through the factory that made it; the pointer is cleared either way.
    if (CDecodeVideoFactory* factory = m_decodeVideo->GetFactory())
        factory->DestroyDecodeVideo(&m_decodeVideo);
    m_decodeVideo = nullptr;
}

void CCameraSession::Refresh() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Does nothing while closed or before the first video format has made a decode object.
    if (IsOpen() && m_decodeVideo) m_decodeVideo->Refresh();
}

void CCameraSession::SetDisplayMode(int mode) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Stored so a decode object made later in OnAVFormat gets the same mode.
    m_display = mode;
    if (m_decodeVideo) m_decodeVideo->SetDisplayMode(mode);
}

void CCameraSession::SetLatencyMode(int mode) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_latency = mode;
    if (m_decodeVideo) m_decodeVideo->SetLatencyMode(mode);
}

bool CCameraSession::EnableSound(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!IsOpen() || !m_decodeVideo) return false;
    // m_soundOn changes only when the decode object accepts the volume (returns 0); it also gates
    // the echo-canceller feed in OnAVData.
    const bool done = m_decodeVideo->SetVolume(on ? 100 : 0) == 0;
    if (done) m_soundOn = on;
    return done;
}

bool CCameraSession::StartTalk(const std::string& microphone) {
    {
        std::lock_guard<std::mutex> guard(m_talkLock);
        // While asking or talking, a repeat call sends nothing and reports success.
        if (m_talkState != kTalkOff) return true;
        m_microphone = microphone;
        m_talkError.clear();
        m_talkRefusal = 0;
        // Set before the request goes out, so a reply arriving on the link's thread finds
        // kTalkAsking; a failed post resets it below.
        m_talkState = kTalkAsking;
    }
    const auto request = ioctrl::STalkRequest{0}.Encode();
    if (!Online() ||
        !m_net.postIOMsg(m_uid, ioctrl::IOCTRL_TALK_START_REQ, request.data(), int(request.size()))) {
        m_talkState = kTalkOff;
        return false;
    }
    return true;
}

void CCameraSession::StopTalk() {
    std::unique_ptr<CTalker> talker;
    {
        std::lock_guard<std::mutex> guard(m_talkLock);
        // Nothing is sent when the talk is already off. The talker is taken out under the lock and
        // stopped outside it, so OnAVData, which takes m_talkLock for each audio frame, is not
        // held up by Stop.
        if (m_talkState == kTalkOff) return;
        talker = std::move(m_talker);
        m_talkState = kTalkOff;
    }
    if (talker) talker->Stop();
    const auto request = ioctrl::STalkRequest{0}.Encode();
    // The camera is told even when it had not yet answered the start request.
    m_net.postIOMsg(m_uid, ioctrl::IOCTRL_TALK_STOP_REQ, request.data(), int(request.size()));
}

void CCameraSession::OnSessionLost() {
    std::unique_ptr<CTalker> talker;
    {
        std::lock_guard<std::mutex> guard(m_talkLock);
        // Same handover as StopTalk, but nothing is posted because the session is gone.
        talker = std::move(m_talker);
        m_talkState = kTalkOff;
    }
    if (talker) talker->Stop();
}

std::string CCameraSession::TalkError() const {
    std::lock_guard<std::mutex> guard(m_talkLock);
    return m_talkError;
}

uint64_t CCameraSession::TalkFramesSent() const {
    std::lock_guard<std::mutex> guard(m_talkLock);
    return m_talker ? m_talker->FramesSent() : 0;
}

void CCameraSession::OnTalkReply(uint32_t type, const uint8_t* data, size_t size) {
    const ioctrl::STalkReply reply = ioctrl::STalkReply::Decode(data, size);
    std::unique_ptr<CTalker> ended;
    bool tellCamera = false;
    {
        std::lock_guard<std::mutex> guard(m_talkLock);
        if (type == ioctrl::IOCTRL_TALK_STOP_RESP) {
            // The camera ended the talk itself (its speaker was switched off).
            if (reply.result == ioctrl::STalkReply::kGranted || m_talkState == kTalkOff) return;
            ended = std::move(m_talker);
            m_talkRefusal = reply.result;
            m_talkState = kTalkOff;
        } else if (m_talkState == kTalkAsking) {
            if (reply.result != ioctrl::STalkReply::kGranted) {
                m_talkRefusal = reply.result;
                m_talkState = kTalkOff;
                return;
            }
            tagTalkFormat format;
            format.codec = reply.codec;
            format.flags = reply.flags;
            // A frame length of 0 falls back to 20 ms.
            format.frameMs = reply.frameMs ? reply.frameMs : 20;
            const std::string uid = m_uid;
            CTutkNet& net = m_net;
            // The send callback copies the uid and looks the node up at each send, so a node that
            // is gone yields AV_ER_INVALID_INDEX instead of using an old index; net is held by
            // reference because the link outlives the session.
            auto talker = std::make_unique<CTalker>(
                format, [uid, &net](const uint8_t* p, size_t n, const uint8_t* info) {
                    auto node = net.findDevice(uid);
                    if (!node) return AV_ER_INVALID_INDEX;
                    return avSendAudioData(node->avIndex(), reinterpret_cast<const char*>(p), int(n),
                                           reinterpret_cast<const char*>(info), 16);
                });
            std::string error;
            // On failure the error text is kept and, after the lock is released, the camera is
            // told to stop because it had granted the talk.
            if (!talker->Start(m_microphone, error)) {
                m_talkError = error;
                m_talkState = kTalkOff;
                tellCamera = true;
            } else {
                m_talker = std::move(talker);
                m_talkState = kTalkOn;
            }
        }
    }
    // Stopping and posting happen outside m_talkLock.
    if (ended) ended->Stop();
    if (tellCamera) {
        const auto request = ioctrl::STalkRequest{0}.Encode();
        m_net.postIOMsg(m_uid, ioctrl::IOCTRL_TALK_STOP_REQ, request.data(), int(request.size()));
    }
}

bool CCameraSession::Snapshot(const std::string& path) {
    if (!IsOpen() || !DecodeVideo()) return false;
    // Every level of the folder, from the first one down.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return m_decodeVideo && m_decodeVideo->Snapshot(path.c_str()) == 0;
}

int64_t CCameraSession::MsSinceVideo() const {
    if (!IsOpen()) return -1;
    const int64_t last = m_lastVideoMs.load();
    // Opened at 1000 ms with no frame yet and now 4000 ms gives 3000.
    return SteadyMs() - (last ? last : m_openedMs.load());
}

bool CCameraSession::StartRecording(std::string& path, std::string& error) {
    // A second start gives the running recording's path.
    if (m_tee.Recording()) {
        path = m_tee.Path();
        return true;
    }
    if (!IsOpen()) {
        error = "the camera is not playing";
        return false;
    }
    const time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // Local time names both the date folder and the file.
    path = RecordingPath(KtClient::GetDataDir(), Name(), local);
    return m_tee.Start(path, error);
}

int CCameraSession::Ptz(uint8_t cmd, int param1, int param2) {
    // The link's boolean is mapped to 0 on success and -1 otherwise.
    return m_net.sendPTZCtrl(m_uid, cmd, param1, param2) ? 0 : -1;
}

bool CCameraSession::SendControl(uint32_t type, const void* data, int length) {
    return m_net.postIOMsg(m_uid, type, data, length);
}

void CCameraSession::OnAVFormat(uint32_t videoCodec, uint32_t audioCodec, uint32_t sampleRate,
                                uint32_t channels, uint32_t bitsPerSample) {
    m_tee.OnAVFormat(videoCodec, audioCodec, sampleRate, channels, bitsPerSample);
    // A report with video codec 0 only updates the sound's codec and rate (0 becomes 8000), which
    // the talk's echo feed uses.
    if (videoCodec == 0) {
        m_audioCodec = audioCodec;
        m_audioRate = sampleRate ? sampleRate : 8000;
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the first video format while open makes a decode object; later reports, such as those
    // after Reopen, keep it.
    if (!IsOpen() || m_decodeVideo) return;
    const uint32_t code = FourCC::RBCD;
    CDecodeVideoFactory* factory = GetDecodeVideoFactory(&code, 1);
    if (!factory) return;
    CDecodeVideo* decode = factory->CreateDecodeVideo(-1);
    if (!decode) return;
    m_decodeVideo = decode;
    if (m_videoOut) m_decodeVideo->SetVideoOut(m_videoOut);
    const StreamHeader header = m_tee.Header();
    const uint32_t mode = FourCC::REAL;
    m_decodeVideo->Open(&mode, &header, sizeof(header));
    m_decodeVideo->SetLatencyMode(m_latency);
    m_decodeVideo->SetDisplayMode(m_display);
}

void CCameraSession::OnAVData(const uint8_t* block, int length, uint32_t frameType) {
    // Updated before the IsOpen check, so frames arriving during Close still count.
    if (frameType == FourCC::I_FR || frameType == FourCC::P_FR) {
        m_lastVideoMs = SteadyMs();
        m_lastVideoWall = std::time(nullptr);
    }
    if (!IsOpen()) return;
    // The payload after the frame header is fed to the talker only while sound plays and the talk
    // is on.
    if (frameType == FourCC::A_FR && m_soundOn && m_talkState == kTalkOn &&
        length > int(sizeof(FrameHeader))) {
        // What the speakers play is the far end of the echo canceller.
        std::lock_guard<std::mutex> guard(m_talkLock);
        if (m_talker)
            m_talker->FarEncoded(m_audioCodec, int(m_audioRate), block + sizeof(FrameHeader),
                                 size_t(length) - sizeof(FrameHeader));
    }
    // The recorder sees each block before the decode object does.
    m_tee.OnAVData(block, length, frameType);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_decodeVideo) m_decodeVideo->InputData(block, length, &frameType, 0);
}
