// The camera sessions of the program.
#include "KtClient/session/SessionRegistry.h"

#include <algorithm>

#include "KtClient/core/AppEnv.h"
#include "iotc/iotc_api.h"

namespace {
// Two lower-case digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff", and an empty
// vector gives "".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

// Accepts either case. An odd length or any non-hex character returns false, and `bytes` may then
// hold the bytes decoded so far.
bool FromHex(const std::string& hex, std::string& bytes) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "fF" gives 15 * 16 + 15 = 255, stored as one char.
        bytes += char(hi * 16 + lo);
    }
    return true;
}
}  // namespace

CSessionRegistry::CSessionRegistry(CTutkNet& net, CDeviceList& devices) : m_net(net), m_devices(devices) {}

CSessionRegistry::~CSessionRegistry() {
    Stop();
}

// The sinks are attached whether or not init succeeded; the caller only learns the result from the
// return value.
bool CSessionRegistry::Start(const tagLinkSettings& settings) {
    const bool started = m_net.init(settings);
    m_net.setMessageSink(this);
    m_net.setCfgSink(this);
    return started;
}

void CSessionRegistry::Stop() {
    // Sessions() returns a copy, so each Close runs without m_sessionLock held. The sessions are
    // closed before the link loses its sinks and stops.
    for (auto& session : Sessions()) session->Close();
    m_net.setMessageSink(nullptr);
    m_net.setCfgSink(nullptr);
    m_net.uninit();
}

std::shared_ptr<CCameraSession> CSessionRegistry::Keep(const tbDevice& device) {
    // The map is keyed by the canonical uid, so Find and Drop match whatever form the caller
    // passes. An empty desc makes the uid the display name.
    const std::string uid = KtClient::CanonicalUid(device.p2pid);
    const std::string name = device.desc[0] ? device.desc : uid;
    std::shared_ptr<CCameraSession> session;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // For a new uid, operator[] inserts an empty pointer that is filled just below; an
        // existing session is reused, so repeated calls return the same object.
        auto& kept = m_sessions[uid];
        if (!kept) {
            kept = std::make_shared<CCameraSession>(uid, name, m_net);
            // A new session takes the registry's current mode, so the mode set before it existed
            // still applies to it.
            kept->SetLatencyMode(m_latency);
        }
        session = kept;
    }
    session->SetName(name);
    // The link logs in again only when the credentials changed.
    dbfile::tagCameraSource source;
    // A camera with a stored source goes to the link as an RTSP device and gets no pinned key; any
    // other camera is added as a P2P device and its stored key is pinned.
    if (m_devices.IsOpen() && m_devices.Source(uid, source)) {
        m_net.addRtspDevice(uid, source.main, source.sub, device.user, device.pass, source.onvif);
        return session;
    }
    m_net.addDevice(uid, device.user, device.pass);
    PinKey(uid);
    return session;
}

void CSessionRegistry::Drop(const std::string& name) {
    const std::string uid = KtClient::CanonicalUid(name);
    std::shared_ptr<CCameraSession> session;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        auto it = m_sessions.find(uid);
        // An unknown uid leaves the link untouched.
        if (it == m_sessions.end()) return;
        session = it->second;
        m_sessions.erase(it);
    }
    // The session is closed after the lock is released, then its node is removed from the link.
    session->Close();
    m_net.removeDevice(uid);
}

std::shared_ptr<CCameraSession> CSessionRegistry::Find(const std::string& uid) const {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    auto it = m_sessions.find(KtClient::CanonicalUid(uid));
    return it != m_sessions.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<CCameraSession>> CSessionRegistry::Sessions() const {
    std::vector<std::shared_ptr<CCameraSession>> all;
    std::lock_guard<std::mutex> guard(m_sessionLock);
    // Copies of the shared pointers let callers use sessions without the lock, and keep each
    // session alive even if Drop removes it meanwhile.
    for (auto& entry : m_sessions) all.push_back(entry.second);
    return all;
}

void CSessionRegistry::SetLatencyMode(int mode) {
    // Stored first, so sessions made by Keep from now on start with it.
    m_latency = mode;
    for (auto& session : Sessions()) session->SetLatencyMode(mode);
}

void CSessionRegistry::PinKey(const std::string& uid) {
    std::string hex, fingerprint;
    if (!m_devices.IsOpen() || !m_devices.Key(uid, hex)) return;
    // A key is pinned only when it decodes and has exactly IOTC_FINGERPRINT_SIZE bytes; anything
    // else leaves the camera unpinned without a report.
    if (FromHex(hex, fingerprint) && fingerprint.size() == IOTC_FINGERPRINT_SIZE)
        m_net.setDevicePin(uid, fingerprint, false);
}

void CSessionRegistry::SaveKey(const std::string& uid, const std::vector<uint8_t>& fingerprint) {
    // Stored as lower-case hex, the form PinKey decodes later; nothing is kept when the store is
    // closed.
    if (m_devices.IsOpen()) m_devices.SaveKey(uid, Hex(fingerprint));
}

void CSessionRegistry::ForgetKey(const std::string& uid) {
    m_devices.ForgetKey(uid);
    // The link's pin is replaced with an empty fingerprint for the canonical uid.
    m_net.setDevicePin(KtClient::CanonicalUid(uid), std::string(), true);
}

void CSessionRegistry::AddObserver(ISessionObserver* observer) {
    std::lock_guard<std::mutex> guard(m_observerLock);
    // A second add of the same observer is ignored, so each observer gets a report once;
    // RemoveObserver erases it wherever it stands.
    if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void CSessionRegistry::RemoveObserver(ISessionObserver* observer) {
    std::lock_guard<std::mutex> guard(m_observerLock);
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

std::vector<ISessionObserver*> CSessionRegistry::Observers() {
    std::lock_guard<std::mutex> guard(m_observerLock);
    // Dispatch runs over this copy without m_observerLock, so an observer removed during a report
    // may still receive that report.
    return m_observers;
}

void CSessionRegistry::OnDeviceState(const std::string& uid, int online) {
    // A talk does not outlive its session: the camera forgot it with the session.
    if (!online) {
        // On a drop the session hears of it before any observer does.
        if (auto session = Find(uid)) session->OnSessionLost();
    }
    for (auto* o : Observers()) o->OnDeviceState(uid, online);
}

void CSessionRegistry::OnDeviceError(const std::string& uid, int status) {
    for (auto* o : Observers()) o->OnDeviceError(uid, status);
}

void CSessionRegistry::OnDeviceKey(const std::string& uid, const std::string& fingerprint) {
    for (auto* o : Observers()) o->OnDeviceKey(uid, fingerprint);
}

void CSessionRegistry::OnCfgMsg(const std::string& uid, int type, const uint8_t* data, int length) {
    // Talk replies go to the camera's session first; observers still receive every message,
    // replies included.
    if (ioctrl::IsTalkReply(uint32_t(type))) {
        if (auto session = Find(uid)) session->OnTalkReply(uint32_t(type), data, size_t(length));
    }
    for (auto* o : Observers()) o->OnCfgMsg(uid, type, data, length);
}
