// Display channels.
#include "KtClient/ui/ChannelP2p.h"

#include <ctime>

#include "KtClient/core/AppEnv.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/WindowMgr.h"
#include "RbUtility/RbAssert.h"

// The fourth argument is ignored; the command and two parameters go straight to the session, and
// its result is returned.
int CP2pPtz::PtzControl(uint8_t cmd, int param1, int param2, int) {
    return m_session.Ptz(cmd, param1, param2);
}

// The channel owns its PTZ object: it deletes it in the destructor and when SetPtz replaces it.
CChannel::CChannel() : m_ptz(new CChPtz()) {}

CChannel::~CChannel() {
    delete m_ptz;
}

void CChannel::AttachWindow(TDisWindow* window) {
    // The old window is unlinked only if it still points back at this channel, so a window that
    // another channel has taken keeps that link.
    if (m_window && m_window->Channel() == this) m_window->SetChannel(nullptr);
    m_window = window;
    if (m_window) m_window->SetChannel(this);
}

void CChannel::SetPtz(CChPtz* ptz) {
    delete m_ptz;
    m_ptz = ptz;
}

CChannelP2p::CChannelP2p(std::shared_ptr<CCameraSession> session) : m_session(std::move(session)) {
    m_name = m_session->Name();
}

CChannelP2p::~CChannelP2p() {
    Close();
}

std::shared_ptr<CChannelP2p> CChannelP2p::Create(std::shared_ptr<CCameraSession> session) {
    auto channel = std::make_shared<CChannelP2p>(session);
    // The PTZ object is built after the channel, from the same session the channel keeps.
    channel->SetPtz(new CP2pPtz(*session));
    return channel;
}

void CChannelP2p::AttachWindow(TDisWindow* window) {
    CChannel::AttachWindow(window);
    if (window) m_session->SetWindow(window->VideoHandle());
}

void CChannelP2p::SetPtz(CChPtz* ptz) {
    // A null PTZ is refused and the current one kept, so m_ptz is never set to null through this
    // override.
    RbAssert(ptz != NULL);
    if (ptz) CChannel::SetPtz(ptz);
}

bool CChannelP2p::Open(int stream) {
    if (IsOpen()) return true;
    // The open flag and the window's title, buttons and playing state are set before the session
    // opens, and are not undone here if the session's Open returns false.
    m_open.exchange(1);
    if (m_window) {
        m_window->SetTitle(QString::fromStdString(m_name));
        m_window->EnableButtons(true);
        m_window->SetPlaying(true);
    }
    return m_session->Open(stream);
}

void CChannelP2p::Close() {
    m_resumeRecording = false;
    // A channel that is not open only stops the session's recording. Either way, the window is
    // detached at the end.
    if (IsOpen()) {
        m_session->Close();
        m_open.exchange(0);
        if (m_window) {
            m_window->EnableButtons(false);
            m_window->ShowRecording(false);
            TWindowMgr* panes = m_window->Manager();
            // The sound pane is cleared only if this window holds it.
            if (panes && panes->SoundPane() == m_window) panes->SetSoundPane(nullptr);
            m_window->SetSoundImage(4);
            m_window->SetTitle(QString());
            m_window->SetPlaying(false);
        }
    } else {
        m_session->StopRecording();
    }
    CChannel::AttachWindow(nullptr);
}

bool CChannelP2p::EnableSound(bool on) {
    return IsOpen() && m_session->EnableSound(on);
}

std::string SnapshotPath(const std::string& dataDir, int channelNo, const std::string& prefix,
                         const struct tm& t) {
    // Snapshots go into a folder per day and then per channel. The channel number is cut to one
    // byte before formatting, so channel 259 becomes "ch03".
    return RbUtility::FormatString("%s%04d-%02d-%02d/ch%02d/%s%04d-%02d-%02d_%02d-%02d-%02d.bmp",
                                   dataDir.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                   unsigned(uint8_t(channelNo)), prefix.c_str(), t.tm_year + 1900,
                                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string CChannelP2p::CapturePicture(const std::string& prefix) {
    // The time is taken before the open check. A closed channel, or a snapshot the session fails
    // to write, gives an empty path.
    const time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    if (!IsOpen()) return std::string();
    const std::string path = SnapshotPath(KtClient::GetDataDir(), GetChannelNo(), prefix, local);
    return m_session->Snapshot(path) ? path : std::string();
}
