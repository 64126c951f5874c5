// An RTSP camera on the link: the connection thread, the online state reported
// like a P2P camera's, and the frame blocks handed to the stream's sink.
#include "KtClient/link/RtspCamera.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "KtClient/core/AppEnv.h"
#include "KtClient/link/Onvif.h"
#include "KtClient/link/RtspStream.h"
#include "KtClient/link/tutk_net.h"
#include "Pubinc/BasePlaySDK.h"

using KtClient::ClientTrace;

namespace {

// No packet for this long ends a connection (the camera or the way to it is gone).
constexpr int kReadTimeoutMs = 5000;
// Open sets a single deadline of now plus this value, and it covers the whole connect, describe
// and stream probing together. A camera that is reachable but slow to answer therefore fails after
// 8 seconds, not after each socket timeout.
constexpr int kConnectTimeoutMs = 8000;

// The steady clock does not jump when the system time is changed, so back-off lengths and bit-rate
// intervals measured with it stay right.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Each char is cast to unsigned char before tolower, because a negative char value given to
// tolower is undefined behaviour.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The address with the credentials put in, percent-encoded, for FFmpeg alone.
std::string WithCredentials(const std::string& address, const std::string& user,
                            const std::string& password) {
    if (user.empty() && password.empty()) return address;
    const size_t scheme = address.find("://");
    // Text without "://" has nowhere to put the credentials, so it is returned unchanged.
    if (scheme == std::string::npos) return address;
    const QByteArray u = QUrl::toPercentEncoding(QString::fromStdString(user));
    const QByteArray p = QUrl::toPercentEncoding(QString::fromStdString(password));
    return address.substr(0, scheme + 3) + u.toStdString() + ":" + p.toStdString() + "@" +
           address.substr(scheme + 3);
}

}  // namespace

namespace KtClient {

bool IsRtspAddress(const std::string& text) {
    const std::string lower = Lower(text.substr(0, 8));
    return lower.rfind("rtsp://", 0) == 0 || lower.rfind("rtsps://", 0) == 0;
}

bool SplitRtspAddress(const std::string& text, std::string& address, std::string* user,
                      std::string* password) {
    if (!IsRtspAddress(text)) return false;
    const size_t start = text.find("://") + 3;
    // The authority stops at the first '/', '?' or '#', so an '@' in the path or query is never
    // taken for credentials.
    const size_t end = text.find_first_of("/?#", start);
    const std::string authority =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at == std::string::npos) {
        address = text;
        // Without credentials, the result is true only if something follows "://".
        return start < text.size();
    }
    const std::string info = authority.substr(0, at);
    // Only the first colon splits user from password, so a password may itself hold ':'. With no
    // colon, everything is the user and the password is empty.
    const size_t colon = info.find(':');
    auto decode = [](const std::string& s) {
        return QUrl::fromPercentEncoding(QByteArray::fromStdString(s)).toStdString();
    };
    if (user) *user = decode(info.substr(0, colon));
    if (password) *password = colon == std::string::npos ? std::string() : decode(info.substr(colon + 1));
    address = text.substr(0, start) + text.substr(start + at + 1);
    // The result is true only when a host remains after the '@'.
    return at + 1 < authority.size();
}

std::string RtspCameraId(const std::string& address) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(address), QCryptographicHash::Sha256);
    // The 16 hex digits are the first 8 bytes of the digest, uppercased, so every identity is 20
    // characters long.
    return "RTSP" + digest.toHex().left(16).toUpper().toStdString();
}

}  // namespace KtClient

CRtspCamera::CRtspCamera(CTutkNet* owner, const std::string& uid, const std::string& main,
                         const std::string& sub, const std::string& user, const std::string& password,
                         const std::string& onvif)
    : m_owner(owner),
      m_uid(uid),
      m_main(main),
      m_sub(sub),
      m_user(user),
      m_password(password),
      m_onvif(onvif) {
    m_rateTimeMs = NowMs();
    // The thread starts inside the constructor, after all members are set. If it cannot start, the
    // failure is only logged: the camera then never connects and stays offline.
    if (!KtClient::StartThread(
            m_thread, +[](CRtspCamera* c) { c->Run(); }, this)) {
        ClientTrace().OutErr(__FILE__, __LINE__, "rtsp camera %s: no thread", m_uid.c_str());
    }
}

CRtspCamera::~CRtspCamera() {
    shutdown();
}

void CRtspCamera::shutdown() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_quit is set under m_lock so that a thread inside Wait or PtzRun cannot check its
        // predicate, miss the flag and then sleep. The dropped check also ends any FFmpeg call
        // that is blocked. After the joins, a second call does nothing.
        m_quit = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_ptzThread.joinable()) m_ptzThread.join();
}

bool CRtspCamera::setAddress(const std::string& main, const std::string& sub, const std::string& user,
                             const std::string& password, const std::string& onvif) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The ONVIF service is stored even when the rest is unchanged. So a new PTZ service alone
        // takes effect but returns false and does not reconnect.
        m_onvif = onvif;
        if (main == m_main && sub == m_sub && user == m_user && password == m_password) return false;
        m_main = main;
        m_sub = sub;
        m_user = user;
        m_password = password;
        // A new generation wakes Wait and makes the current connection abandon. m_status is reset
        // so that a later refusal differs from it and is reported again by SetState.
        ++m_generation;
        m_status = 0;
    }
    m_changed.notify_all();
    return true;
}

void CRtspCamera::startStream(int stream, CBOnAVData* sink) {
    {
        std::lock_guard<std::mutex> sinkGuard(m_sinkLock);
        // The sink is replaced even when the stream stays the same, so a new sink takes over
        // without reconnecting.
        m_sink = sink;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Any value other than 1 selects the main stream. The generation change ends the probe or
        // the other stream, and Run reconnects to the address Wanted picks.
        const int wanted = stream == 1 ? 1 : 0;
        if (m_stream == wanted) return;
        m_stream = wanted;
        ++m_generation;
    }
    m_changed.notify_all();
}

void CRtspCamera::stopStream() {
    {
        std::lock_guard<std::mutex> sinkGuard(m_sinkLock);
        // Frames are delivered under m_sinkLock, so once this returns no frame reaches the old
        // sink.
        m_sink = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stream < 0) return;
        m_stream = -1;
        ++m_generation;
    }
    m_changed.notify_all();
}

bool CRtspCamera::hasPtz() {
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_onvif.empty();
}

bool CRtspCamera::ptz(int cmd, int param) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_quit is checked under the lock, so no PTZ thread is started after shutdown has joined.
        // The thread starts on the first command and lives until shutdown. A failed start clears
        // the whole queue.
        if (m_onvif.empty() || m_quit) return false;
        m_ptzQueue.emplace_back(cmd, param);
        if (!m_ptzThread.joinable() && !KtClient::StartThread(
                                           m_ptzThread, +[](CRtspCamera* c) { c->PtzRun(); }, this)) {
            m_ptzQueue.clear();
            return false;
        }
    }
    m_changed.notify_all();
    return true;
}

void CRtspCamera::PtzRun() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_quit) {
        m_changed.wait(lock, [this] { return m_quit.load() || !m_ptzQueue.empty(); });
        if (m_quit) break;
        const auto [cmd, param] = m_ptzQueue.front();
        m_ptzQueue.erase(m_ptzQueue.begin());
        // The service and credentials are copied and the lock is dropped, so a slow ONVIF request
        // does not block setAddress or Wanted. Commands run in the order they were queued.
        const std::string service = m_onvif, user = m_user, password = m_password;
        lock.unlock();
        // A param of 1..10 maps to 0.1..1.0, and anything else to 0.5. For example, 3 gives 0.3
        // and 0 gives 0.5.
        const double v = param >= 1 && param <= 10 ? param / 10.0 : 0.5;
        double pan = 0, tilt = 0, zoom = 0;
        bool move = true;
        switch (cmd) {
            // Stop sends a move with pan, tilt and zoom all zero.
            case kPtzTagStop: break;
            case kPtzTagUp: tilt = v; break;
            case kPtzTagUpRight: pan = v, tilt = v; break;
            case kPtzTagRight: pan = v; break;
            case kPtzTagDownRight: pan = v, tilt = -v; break;
            case kPtzTagDown: tilt = -v; break;
            case kPtzTagDownLeft: pan = -v, tilt = -v; break;
            case kPtzTagLeft: pan = -v; break;
            case kPtzTagUpLeft: pan = -v, tilt = v; break;
            case kPtzTagZoomIn: zoom = v; break;
            case kPtzTagZoomOut: zoom = -v; break;
            // A non-move tag only does anything when it is a preset set or call. Any other tag is
            // skipped and counts as done.
            default: move = false; break;
        }
        std::string error;
        bool done = true;
        if (move)
            done = OnvifMove(service, user, password, pan, tilt, zoom, error);
        else if (cmd == kPtzTagPresetSet || cmd == kPtzTagPresetCall)
            done = OnvifPreset(service, user, password, cmd == kPtzTagPresetSet, param, error);
        if (!done)
            ClientTrace().OutErr(__FILE__, __LINE__, "rtsp camera %s: PTZ %d: %s", m_uid.c_str(), cmd,
                                 error.c_str());
        lock.lock();
    }
}

double CRtspCamera::bitRate() {
    const int64_t now = NowMs();
    // Whole seconds are used, with a minimum of 1. Example: 512000 bytes over 2500 ms counts as 2
    // s and gives 250 KB/s. exchange(0) takes and resets the count in one step, so bytes arriving
    // meanwhile go to the next call.
    const int64_t seconds = std::max<int64_t>((now - m_rateTimeMs) / 1000, 1);
    const double kb = double(m_byteCount.exchange(0)) / 1024.0 / double(seconds);
    m_rateTimeMs = now;
    return kb;
}

CRtspCamera::tagWanted CRtspCamera::Wanted() {
    std::lock_guard<std::mutex> guard(m_lock);
    tagWanted w;
    w.stream = m_stream;
    // Sub is used only for stream 1 with a sub address set. A probe (stream -1) uses main.
    w.address = (m_stream == 1 && !m_sub.empty()) ? m_sub : m_main;
    w.generation = m_generation;
    return w;
}

void CRtspCamera::SetState(bool online, int status) {
    // The exchanges return the old values, so only changes are reported. The state is stored even
    // when there is no sink or the owner is not running. A zero status is never reported as an
    // error.
    const bool was = m_online.exchange(online);
    const int before = m_status.exchange(status);
    CBOnMessage* sink = m_owner->messageSink();
    if (!sink || !m_owner->running()) return;
    if (status != 0 && status != before) sink->OnDeviceError(m_uid, status);
    if (was != online) sink->OnDeviceState(m_uid, online ? 1 : 0);
}

void CRtspCamera::Wait(int64_t ms, uint64_t generation) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_quit.load() || m_generation != generation; });
}

void CRtspCamera::Run() {
    int failures = 0;
    // Each camera thread seeds its own generator once. The jitter spreads out the reconnects of
    // many cameras that fail together.
    thread_local std::minstd_rand random(std::random_device{}());
    while (!m_quit) {
        const tagWanted wanted = Wanted();
        const int64_t began = NowMs();
        const int rc = Connect(wanted);
        if (m_quit) break;
        if (rc == 0) {
            // Asked to stop, or a probe that found the camera: rest until the next look.
            failures = 0;
            // If what is wanted changed, the loop reconnects at once. Otherwise, after a probe or
            // a stop, it waits kProbeMs before the next look.
            if (Wanted().generation == wanted.generation) Wait(kProbeMs, wanted.generation);
            continue;
        }
        if (CRtspStream::Refused(rc)) {
            ClientTrace().OutErr(__FILE__, __LINE__, "rtsp camera %s: login refused", m_uid.c_str());
            SetState(false, kStatusLoginRefused);
            // Tried again when the credentials change, else at the longest interval.
            Wait(std::max(m_owner->timings().retryMs, kProbeMs), wanted.generation);
            continue;
        }
        SetState(false, kStatusOffline);
        // A connection that ran a while before it broke starts the back-off anew.
        if (NowMs() - began > 10000) failures = 0;
        // Example with retryMs 60000: the step is 3000, and the delays are 3000, 6000, 12000,
        // 24000, 48000, then 60000 from then on. The shift is capped at 20 so it cannot overflow.
        const int64_t cap = m_owner->timings().retryMs;
        const int64_t step = std::max<int64_t>(cap / 20, 1);
        const int64_t base = std::min<int64_t>(cap, step << std::min(failures, 20));
        ++failures;
        // The jitter is ±20% of the base. For example, a base of 3000 gives a delay between 2400
        // and 3600.
        const int64_t jitter = base / 5;
        const int64_t delay = base + (jitter > 0 ? int64_t(random() % uint64_t(2 * jitter + 1)) - jitter : 0);
        Wait(delay, wanted.generation);
    }
    // When the thread ends, the state is cleared; it is reported only if the owner is still
    // running.
    SetState(false, 0);
}

int CRtspCamera::Connect(const tagWanted& wanted) {
    std::string user, password;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        user = m_user;
        password = m_password;
    }
    // FFmpeg's interrupt callback checks this lambda during blocking calls, so a quit or a new
    // generation ends Open or Next with kAbandoned. It reads only atomics.
    auto dropped = [&] { return m_quit || m_generation != wanted.generation; };
    CRtspStream stream(dropped);
    int rc = stream.Open(WithCredentials(wanted.address, user, password), kConnectTimeoutMs);
    // An abandoned open returns 0 so that Run does not count it as a failure.
    if (rc == CRtspStream::kAbandoned) return 0;
    if (rc < 0) {
        ClientTrace().OutErr(__FILE__, __LINE__, "rtsp camera %s: %s not reached: %s", m_uid.c_str(),
                             wanted.address.c_str(), CRtspStream::ErrorText(rc).c_str());
        return rc;
    }
    SetState(true, 0);
    // For a probe, the connection closes when the stream object goes out of scope.
    if (wanted.stream < 0) return 0;
    ClientTrace().OutInfo(__FILE__, __LINE__, "rtsp camera %s: streaming %s (%s%s)", m_uid.c_str(),
                          wanted.address.c_str(), stream.VideoCodec() == kVideoH265 ? "H.265" : "H.264",
                          stream.AudioCodec() ? " with sound" : "");
    {
        std::lock_guard<std::mutex> guard(m_sinkLock);
        if (m_sink) {
            // The audio format, with 16 bits per sample, goes before the video format. This is
            // sent on every connection, so the sink relearns the format after each reconnect.
            if (stream.AudioCodec())
                m_sink->OnAVFormat(0, stream.AudioCodec(), stream.SampleRate(), stream.Channels(), 16);
            m_sink->OnAVFormat(stream.VideoCodec(), 0, 0, 0, 0);
        }
    }
    std::vector<uint8_t> block;
    int64_t counted = 0;
    for (;;) {
        uint32_t type = 0;
        rc = stream.Next(block, type, kReadTimeoutMs);
        // The difference is added before rc is checked, so bytes read just before an error are
        // still counted.
        m_byteCount += stream.Bytes() - counted;
        counted = stream.Bytes();
        if (rc != 0) break;
        // The lock is held per block, so stopStream can clear the sink between frames. Frames read
        // while the sink is null are dropped until the generation changes.
        std::lock_guard<std::mutex> guard(m_sinkLock);
        if (m_sink) m_sink->OnAVData(block.data(), int(block.size()), type);
    }
    // An abandoned stream returns 0, so a wanted change does not look like a lost connection.
    if (rc == CRtspStream::kAbandoned) return 0;
    ClientTrace().OutErr(__FILE__, __LINE__, "rtsp camera %s: stream ended: %s", m_uid.c_str(),
                         CRtspStream::ErrorText(rc).c_str());
    return rc;
}
