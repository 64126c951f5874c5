// Camera sessions: the supervisor, connect and login, the receive and command
// threads, the command queue and the status reports.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "KtClient/core/AppEnv.h"
#include "KtClient/link/RtspCamera.h"
#include "KtClient/link/tutk_net.h"
#include "iotc/iotc_api.h"

using KtClient::ClientTrace;
using RbUtility::Thread::ScopedLocker;
using RbUtility::Thread::ScopedReadLocker;
using RbUtility::Thread::ScopedWriteLocker;

namespace {

std::string Trimmed(const char* text, size_t size) {
    std::string s(text, strnlen(text, size));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// Maps a client PTZ tag to the camera's control code and returns false for any tag not in the
// table. paramIsPoint is true only for preset set and call, so sendPTZCtrl puts param1 in the
// point field for those and in the speed field for every other tag.
bool PtzControlCode(int cmd, uint8_t& code, bool& paramIsPoint) {
    // A function-local static, so the map is built once, on first use, with thread-safe
    // initialisation under C++11 and later.
    static const std::map<int, uint8_t> table = {
        {kPtzTagStop, ioctrl::kPtzStop},
        {kPtzTagUp, ioctrl::kPtzUp},
        {kPtzTagUpRight, ioctrl::kPtzRightUp},
        {kPtzTagRight, ioctrl::kPtzRight},
        {kPtzTagDownRight, ioctrl::kPtzRightDown},
        {kPtzTagDown, ioctrl::kPtzDown},
        {kPtzTagDownLeft, ioctrl::kPtzLeftDown},
        {kPtzTagLeft, ioctrl::kPtzLeft},
        {kPtzTagUpLeft, ioctrl::kPtzLeftUp},
        {kPtzTagAuto, ioctrl::kPtzAuto},
        {kPtzTagAutoStop, ioctrl::kPtzAutoStop},
        {kPtzTagZoomIn, ioctrl::kPtzZoomIn},
        {kPtzTagZoomOut, ioctrl::kPtzZoomOut},
        {kPtzTagFocusFar, ioctrl::kPtzFocusFar},
        {kPtzTagFocusNear, ioctrl::kPtzFocusNear},
        {kPtzTagPresetSet, ioctrl::kPtzPresetSet},
        {kPtzTagPresetCall, ioctrl::kPtzPresetCall},
    };
    auto it = table.find(cmd);
    if (it == table.end()) return false;
    code = it->second;
    paramIsPoint = cmd == kPtzTagPresetSet || cmd == kPtzTagPresetCall;
    return true;
}

// Modes 0 to 2 index their own name. Any other value, negative or 3 and above, falls to the last
// entry, so mode 7 gives "UNKNOW".
const char* SessionModeName(int mode) {
    static const char* const kModes[] = {"P2P", "RELAY", "LAN", "UNKNOW"};
    return kModes[mode >= 0 && mode < 3 ? mode : 3];
}

// ---- CDevNode -----------------------------------------------------------------

CDevNode::CDevNode(CTutkNet* owner, const std::string& uid, const std::string& user,
                   const std::string& password)
    : m_owner(owner),
      m_uid(uid),
      m_user(user),
      m_password(password),
      m_devInfo(ioctrl::tagDevInfo::kSize, 0) {
    // The live channel is bound to this node for its whole life. disconnect, stopSession and
    // shutdown all call its stop.
    m_live = std::make_unique<AVChannel>(this);
}

CDevNode::~CDevNode() {
    // shutdown aborts a connect in flight and waits for the message and command threads, so no
    // thread still uses this node once its members are destroyed.
    shutdown();
}

int64_t CDevNode::NowMs() {
    using namespace std::chrono;
    // A steady clock cannot jump when the wall clock is changed, so the retry, abort and heartbeat
    // intervals built on it stay correct.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The credentials are copied under m_credLock because setCredentials can run on another thread
// while a login reads them.
std::string CDevNode::user() {
    std::lock_guard<std::mutex> guard(m_credLock);
    return m_user;
}

std::string CDevNode::password() {
    std::lock_guard<std::mutex> guard(m_credLock);
    return m_password;
}

void CDevNode::setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> guard(m_credLock);
    m_user = user;
    m_password = password;
    // The generation lets startMsgDeal tell whether the credentials changed while its login was
    // running.
    ++m_credGeneration;
}

void CDevNode::setPin(const std::string& fingerprint) {
    std::lock_guard<std::mutex> guard(m_credLock);
    m_pin = fingerprint;
}

std::string CDevNode::pin() {
    std::lock_guard<std::mutex> guard(m_credLock);
    return m_pin;
}

// Decodes a copy taken under the lock, because the message thread rewrites m_devInfo on each login
// response.
ioctrl::tagDevInfo CDevNode::devInfo() {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return ioctrl::tagDevInfo::Decode(m_devInfo.data(), m_devInfo.size());
}

std::vector<uint8_t> CDevNode::devInfoBytes() {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return m_devInfo;
}

// While offline nothing is queued, and false is returned. A relogin still zeroes m_lastConnectMs
// so that needConnect treats a connect as due at once. Online, any queued command with the same
// cmd and param is dropped and the new one goes to the back, whatever its data. Example: queue
// [HEART, OPEN_AV 1] plus OPEN_AV 1 gives [HEART, OPEN_AV 1(new)].
bool CDevNode::pushCmd(DNCmd cmd) {
    if (!m_online) {
        if (cmd.cmd == DN_CMD_RELOGIN) m_lastConnectMs = 0;
        return false;
    }
    ScopedLocker guard(m_cmdLock);
    for (auto it = m_commands.begin(); it != m_commands.end();) {
        // erase returns the iterator after the removed entry, so the loop advances only when
        // nothing was erased.
        it = (it->cmd == cmd.cmd && it->param == cmd.param) ? m_commands.erase(it) : it + 1;
    }
    m_commands.push_back(std::move(cmd));
    // Wakes cmd_thread if it is waiting on m_cmdQueued.
    m_cmdQueued.Set();
    return true;
}

// Reports false while offline even if commands remain queued, so cmd_thread does not run them for
// a session that has gone.
bool CDevNode::hasCmd() {
    if (!m_online) return false;
    ScopedLocker guard(m_cmdLock);
    return !m_commands.empty();
}

size_t CDevNode::queuedCommands() {
    ScopedLocker guard(m_cmdLock);
    return m_commands.size();
}

// Takes one command under the lock and runs it after the lock is released, so a slow send never
// blocks pushCmd.
void CDevNode::dealCmd() {
    DNCmd cmd;
    {
        ScopedLocker guard(m_cmdLock);
        if (m_commands.empty()) return;
        cmd = std::move(m_commands.front());
        m_commands.pop_front();
        // A heartbeat with work behind it is pointless: the work shows the camera is alive.
        if (cmd.cmd == DN_CMD_HEART && !m_commands.empty()) {
            cmd = std::move(m_commands.front());
            m_commands.pop_front();
        }
    }
    switch (cmd.cmd) {
        // For OPEN_AV, param is the stream number passed in by openAVStream.
        case DN_CMD_OPEN_AV: m_live->startAVDataDeal(cmd.param); break;
        case DN_CMD_IOCTRL:
            // For IOCTRL, param carries the message type. An empty payload is sent as a null
            // pointer with length 0.
            sendIOMsg(uint32_t(cmd.param), cmd.data.empty() ? nullptr : cmd.data.data(),
                      int(cmd.data.size()));
            break;
        case DN_CMD_RELOGIN:
            // Runs on the command thread. stopSession waits until the message thread has closed
            // the session. That cannot deadlock: disconnect sets m_sid to -1 and signals before
            // the message thread joins this thread.
            if (m_online) stopSession();
            // A zero time makes the next supervisor round connect again without waiting out the
            // retry delay.
            m_lastConnectMs = 0;
            break;
        case DN_CMD_HEART: {
            // m_heartCount counts heartbeats sent since the last message received. resetHeart
            // zeroes it, and needSendHeart turns a nonzero count into a relogin.
            const int count = ++m_heartCount;
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            const auto bytes = ioctrl::SHeartbeat{uint32_t(count), now}.Encode();
            sendIOMsg(ioctrl::IOCTRL_HEART_REQ, bytes.data(), int(bytes.size()));
            break;
        }
        case DN_CMD_CLOSE_AV: m_live->stop(); break;
        default: break;
    }
}

// m_avIndex is read once, so a disconnect that sets it to -1 during the call does not change the
// index used here. Heartbeats are not traced, which keeps the log to real requests. The result is
// false with no index or a negative library result.
bool CDevNode::sendIOMsg(uint32_t type, const void* data, int length) {
    const int av = m_avIndex;
    if (av < 0) return false;
    if (type != ioctrl::IOCTRL_HEART_REQ) {
        ClientTrace().OutInfo(__FILE__, __LINE__,
                              "sendIOMsg.avSendIOCtrl(ID=%s, handle=%x, msgCode=0x%x, length=%d)",
                              m_uid.c_str(), av, type, length);
    }
    // A null data pointer is always sent with length 0, whatever length says.
    const int rc = avSendIOCtrl(av, type, static_cast<const char*>(data), data ? length : 0);
    if (rc < 0) {
        ClientTrace().OutErrCode(__FILE__, __LINE__, rc,
                                 "sendIOMsg.avSendIOCtrl(ID=%s, handle=%x, msgCode=0x%x, length=%d)",
                                 m_uid.c_str(), av, type, length);
        return false;
    }
    return true;
}

// Going on or off line always clears the status and restarts the heartbeat timer.
void CDevNode::setOnline(bool online) {
    m_online = online;
    m_status = 0;
    resetHeart();
}

void CDevNode::resetHeart() {
    m_lastHeartMs = NowMs();
    m_heartCount = 0;
}

// Size must be set before IOTC_Session_Check_Ex. The whole struct is copied out, so out must hold
// a tagIOTCSessionInfo.
bool CDevNode::getSessionInfo(void* out) {
    const int sid = m_sid;
    if (sid < 0 || !out) return false;
    tagIOTCSessionInfo info{};
    info.Size = sizeof(info);
    if (IOTC_Session_Check_Ex(sid, &info) < 0) return false;
    std::memcpy(out, &info, sizeof(info));
    return true;
}

// No connect while online, after a refused login (until addDevice or setDevicePin clears the
// status), or while a session runs. While a connect is in flight it is aborted once connectAbortMs
// has passed since startMsgDeal stamped m_lastConnectMs. A new connect needs the last message
// thread to have finished.
bool CDevNode::needConnect() {
    if (m_online || m_status == kStatusLoginRefused || m_running) return false;
    const int64_t now = NowMs();
    if (m_busy) {
        const int connecting = m_connectingSid;
        if (connecting >= 0 && now - m_lastConnectMs >= m_owner->timings().connectAbortMs) {
            IOTC_Connect_Stop_BySID(connecting);
        }
        return false;
    }
    if (!m_msgThreadDone) return false;
    return m_lastConnectMs == 0 || now - m_lastConnectMs >= m_retryDelayMs;
}

// Exponential back-off with cap retryMs. Here step is cap/20 (at least 1), and base is step
// shifted by failures-1, capped at the cap; the shift is limited to 20 so it cannot overflow. With
// cap 60000 the bases run 3000, 6000, 12000, 24000, 48000, 60000.
void CDevNode::connectFailed() {
    const int failed = ++m_failedConnects;
    const int64_t cap = m_owner->timings().retryMs;
    const int64_t step = std::max<int64_t>(cap / 20, 1);
    const int64_t base = std::min<int64_t>(cap, step << std::min(failed - 1, 20));
    // +-20 %: cameras lost together (a router's restart) do not come back in step.
    thread_local std::minstd_rand random(std::random_device{}());
    const int64_t jitter = base / 5;
    // Takes a value in [0, 2*jitter] and subtracts jitter, giving -jitter to +jitter. For base
    // 12000, jitter is 2400 and the delay falls in 9600..14400. At the cap, min keeps it in
    // 48000..60000.
    const int64_t delay = base + (jitter > 0 ? int64_t(random() % uint64_t(2 * jitter + 1)) - jitter : 0);
    m_retryDelayMs = std::min(cap, delay);
}

// Checked every heartMs while online and not busy. A count of zero means the last heartbeat was
// answered (or none was sent), so the supervisor queues a new one. Otherwise a relogin is queued
// and false is returned.
bool CDevNode::needSendHeart() {
    if (!m_online || m_busy) return false;
    const int64_t now = NowMs();
    if (now - m_lastHeartMs < m_owner->timings().heartMs) return false;
    // The timer moves on in both outcomes, so a relogin is not queued again on every round.
    m_lastHeartMs = now;
    if (m_heartCount <= 0) return true;
    pushCmd(DNCmd{DN_CMD_RELOGIN, 0, {}});
    ClientTrace().OutInfo(__FILE__, __LINE__, "needSendHeart() DN_CMD_RELOGIN");
    return false;
}

// Does nothing while the previous message thread runs. A finished thread is joined before its
// std::thread is reused, since assigning to a joinable thread would end the program.
void CDevNode::startConnect() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_msgThreadDone) return;
    if (m_msgThread.joinable()) m_msgThread.join();
    m_busy = true;  // before the supervisor looks again
    m_msgThreadDone = false;
    // The unary plus turns the captureless lambda into a function pointer for StartThread.
    // m_msgThreadDone is set only after msg_thread returns, and signalEnded then wakes shutdown's
    // wait.
    auto run = +[](CDevNode* node) {
        node->msg_thread();
        node->m_msgThreadDone = true;
        node->signalEnded();
    };
    if (!KtClient::StartThread(m_msgThread, run, this)) {
        // Nothing runs for this camera: the next supervisor round tries again.
        m_msgThreadDone = true;
        m_busy = false;
        m_lastConnectMs = 0;
    }
}

// Maps a library error to a status and reports it only when the status changes, so repeated failed
// retries with the same error give one OnDeviceError. Nothing is reported once the client is
// stopping.
void CDevNode::sendErrToHandler(int code) {
    if (!m_owner->running()) return;
    int status;
    switch (code) {
        case AV_ER_LOGIN_REFUSED: status = kStatusLoginRefused; break;
        case IOTC_ER_DEVICE_OFFLINE: status = kStatusOffline; break;
        case IOTC_ER_DEVICE_BUSY: status = kStatusTooManyClients; break;
        case IOTC_ER_UNKNOWN_UID: status = kStatusUnknownDevice; break;
        case IOTC_ER_DEVICE_KEY_MISMATCH:
            // Shown as a refused login: the camera answering for this UID is not the one
            // logged in to before. It stays refused until the user edits or re-adds it.
            status = kStatusLoginRefused;
            ClientTrace().OutErr(
                __FILE__, __LINE__,
                "camera identity key changed, devid[%s]: not the camera logged in to before; "
                "edit or re-add it to trust the new key",
                m_uid.c_str());
            break;
        case IOTC_ER_DEVICE_NOT_TRUSTED:
            // Found on the LAN alone, with no key kept for it: nothing was sent to it. Tried again,
            // as a rendezvous server may vouch for it later.
            status = kStatusOffline;
            ClientTrace().OutErr(__FILE__, __LINE__,
                                 "camera devid[%s] answered on the LAN only and its key is not known: not "
                                 "logged in to (re-add it from a share link, or allow lan_first_use in "
                                 "sys.xml on a trusted LAN)",
                                 m_uid.c_str());
            break;
        case AV_ER_LOGIN_UNPROVEN:
            // Whatever answered took the password without knowing it: not the camera, and
            // its key was not learnt.
            status = kStatusLoginRefused;
            ClientTrace().OutErr(__FILE__, __LINE__,
                                 "device answering for devid[%s] did not prove it knows the password",
                                 m_uid.c_str());
            break;
        default:
            status = kStatusOffline;
            ClientTrace().OutErr(__FILE__, __LINE__, "sendErrToHandler(), 未转义的错误码[%d], devid[%s]",
                                 code, m_uid.c_str());
            break;
    }
    if (status == m_status) return;
    m_status = status;
    if (CBOnMessage* sink = m_owner->messageSink()) sink->OnDeviceError(m_uid, status);
}

// Connects a session only when none is kept (m_sid < 0), then logs in over it. m_lastConnectMs is
// stamped first, so needConnect's abort time counts from here.
bool CDevNode::startMsgDeal() {
    m_lastConnectMs = NowMs();
    if (m_sid < 0) {
        const int sid = IOTC_Get_SessionID();
        if (sid < 0) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, sid, "IOTC_Get_SessionID()");
            return false;
        }
        const std::string pinned = pin();
        // A pin is applied only if it has exactly the fingerprint size. With no pin, nothing is
        // expected and the first login learns the key.
        if (pinned.size() == IOTC_FINGERPRINT_SIZE) {
            IOTC_Session_Expect_Fingerprint(sid, reinterpret_cast<const unsigned char*>(pinned.data()),
                                            IOTC_FINGERPRINT_SIZE);
        }
        // Published while the blocking connect runs, so needConnect and shutdown can abort it by
        // its id. It is cleared as soon as the call returns.
        m_connectingSid = sid;
        const int rc = IOTC_Connect_ByUID_Parallel(m_uid.c_str(), sid);
        m_lastConnectRc = rc;
        m_connectingSid = -1;
        if (rc < 0) {
            sendErrToHandler(rc);
            ClientTrace().OutErrCode(__FILE__, __LINE__, rc, "IOTC_Connect_ByUID_Parallel(%s, %d)",
                                     m_uid.c_str(), sid);
            return false;
        }
        // A non-negative result is the session id used from here on.
        m_sid = rc;
        tagIOTCSessionInfo info{};
        // Logs the session's endpoints only for modes below 4. Trimmed bounds the fixed char
        // fields.
        if (getSessionInfo(&info) && info.Mode < 4) {
            ClientTrace().OutInfo(
                __FILE__, __LINE__,
                "startMsgDeal() sid=%d, uid: %s, remote:%s:%d, wan:%s:%d, Mode=%s, NAT[%d], "
                "RemoteNAT[%d], Relaytype[%d], IOTCVersion[%d.%d.%d.%d], ",
                int(m_sid), m_uid.c_str(), Trimmed(info.RemoteIP, sizeof(info.RemoteIP)).c_str(),
                info.RemotePort, Trimmed(info.WanIP, sizeof(info.WanIP)).c_str(), info.WanPort,
                SessionModeName(info.Mode), info.NatType, info.RemoteNatType, info.RelayType,
                info.IOTCVersion[0], info.IOTCVersion[1], info.IOTCVersion[2], info.IOTCVersion[3]);
        }
    }
    {
        ScopedLocker guard(m_cmdLock);
        // Commands left from an earlier session are not replayed on the new one.
        m_commands.clear();
    }
    unsigned int serviceType = 0;
    int resend = 0;
    std::string loginUser, loginPassword;
    uint64_t generation;
    {
        // User, password and generation are read under one lock, so the generation matches the
        // credentials that are sent.
        std::lock_guard<std::mutex> guard(m_credLock);
        loginUser = m_user;
        loginPassword = m_password;
        generation = m_credGeneration;
    }
    const int av =
        avClientStart2(m_sid, loginUser.c_str(), loginPassword.c_str(), 10, &serviceType, 0, &resend);
    if (av < 0) {
        const int sid = m_sid;
        // A failed login closes the session, so the next attempt connects afresh. signalEnded
        // wakes a stopSession waiting for m_sid < 0.
        IOTC_Session_Close(sid);
        m_sid = -1;
        signalEnded();
        bool stale;
        {
            std::lock_guard<std::mutex> guard(m_credLock);
            stale = generation != m_credGeneration;
        }
        // A refusal of credentials that changed while this login ran says nothing about
        // the new ones: it is not kept, and the next round logs in with them.
        if (!stale) sendErrToHandler(av);
        // The password is never written to a log.
        ClientTrace().OutErrCode(__FILE__, __LINE__, av, "avClientStart2: [%s], sid[%d],  user[%s], pass[%s]",
                                 m_uid.c_str(), sid, loginUser.c_str(), "***");
        return false;
    }
    m_avIndex = av;
    // The first login learns the camera's key; every later connect must reach it.
    if (pin().empty()) {
        unsigned char fingerprint[IOTC_FINGERPRINT_SIZE];
        // The key is kept only when exactly IOTC_FINGERPRINT_SIZE bytes come back. The sink is
        // handed it through OnDeviceKey.
        if (IOTC_Session_Get_Fingerprint(m_sid, fingerprint, sizeof(fingerprint)) == IOTC_FINGERPRINT_SIZE) {
            const std::string learnt(reinterpret_cast<const char*>(fingerprint), sizeof(fingerprint));
            setPin(learnt);
            if (CBOnMessage* sink = m_owner->messageSink()) sink->OnDeviceKey(m_uid, learnt);
        }
    }
    return true;
}

// On a failed connect or login, the attempt time and back-off are recorded and busy is cleared.
// The thread wrapper then marks the thread done, so needConnect can try again.
void CDevNode::msg_thread() {
    m_busy = true;
    if (!startMsgDeal()) {
        m_lastConnectMs = NowMs();
        connectFailed();
        m_busy = false;
        return;
    }
    // The heartbeat timer starts from the login, before busy clears and needSendHeart can look.
    resetHeart();
    m_busy = false;
    // m_running must be true before the command thread starts, or cmd_thread's loop ends at once.
    m_running = true;
    bool started;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // Joins a command thread left from an earlier session before its std::thread is reused.
        if (m_cmdThread.joinable()) m_cmdThread.join();
        started = KtClient::StartThread(
            m_cmdThread, +[](CDevNode* node) { node->cmd_thread(); }, this);
    }
    if (!started) {
        // A session that cannot take commands is no session: it ends, and the next
        // supervisor round connects again.
        disconnect();
        m_lastConnectMs = 0;
        return;
    }
    // Only the camera's LOGIN_RESP sets the node online. Until then pushCmd refuses commands and
    // needSendHeart stays quiet.
    sendIOMsg(ioctrl::IOCTRL_LOGIN_REQ, nullptr, 0);

    std::vector<char> buffer(16384);  // the largest control message (an event notice with its picture)
    // Each receive waits at most 300 ms, so a stop of the client or the session is seen within
    // about that time.
    while (m_owner->running() && m_running) {
        unsigned int type = 0;
        const int rc = avRecvIOCtrl(m_avIndex, &type, buffer.data(), int(buffer.size()), 300);
        if (rc >= 0) {
            // Any message received counts as a sign of life and zeroes the unanswered heartbeat
            // count.
            resetHeart();
            const auto* data = reinterpret_cast<const uint8_t*>(buffer.data());
            if (type == ioctrl::IOCTRL_LOGIN_RESP) {
                {
                    std::lock_guard<std::mutex> guard(m_infoLock);
                    // The buffer is zeroed and then min(rc, size) bytes are copied. A 40-byte
                    // reply into 64 bytes leaves bytes 40..63 zero; a longer reply is cut to size.
                    std::fill(m_devInfo.begin(), m_devInfo.end(), 0);
                    std::memcpy(m_devInfo.data(), data, std::min<size_t>(rc, m_devInfo.size()));
                }
                setOnline(true);
                // A completed login resets the back-off, so a later loss retries at the first
                // step.
                m_failedConnects = 0;
                m_retryDelayMs = 0;
                if (CBOnMessage* sink = m_owner->messageSink()) sink->OnDeviceState(m_uid, 1);
            } else if (ioctrl::IsConfigReply(type) || ioctrl::IsCameraNotice(type)) {
                if (CBOnCfgMsg* sink = m_owner->cfgSink()) sink->OnCfgMsg(m_uid, int(type), data, rc);
            } else if (type == 0x31B || type == 0x321 || type == ioctrl::IOCTRL_HEART_RESP) {
                // acknowledged by nobody
            } else {
                ClientTrace().OutInfo(__FILE__, __LINE__, "avRecvIOCtrl(unknow msgcode=%#x) = %d, devID=%s",
                                      type, rc, m_uid.c_str());
            }
        } else if (rc == AV_ER_INVALID_INDEX || rc == AV_ER_SESSION_CLOSED || rc == AV_ER_ALIVE_TIMEOUT) {
            ClientTrace().OutErrCode(__FILE__, __LINE__, rc, "MsgRunnable() exit, devID=%s", m_uid.c_str());
            break;
        }
    }
    // A session that ended before its login counts as a failed connect.
    if (!m_online) connectFailed();
    // disconnect clears m_running and signals m_cmdQueued, so the command thread leaves its wait
    // and the join below returns.
    disconnect();
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        if (m_cmdThread.joinable()) m_cmdThread.join();
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "msg_thread() exit, devID=%s", m_uid.c_str());
}

// m_busy is set while a command runs, so needConnect and needSendHeart hold off during it.
void CDevNode::cmd_thread() {
    while (m_running && m_owner->running()) {
        if (hasCmd()) {
            m_busy = true;
            dealCmd();
            m_busy = false;
        } else {
            // Woken by the next command or by the end of the session; the bound only
            // covers the client being stopped as a whole, which ends sessions anyway.
            m_cmdQueued.Wait(uint32_t(m_owner->timings().commandPollMs) * 20);
        }
    }
}

void CDevNode::disconnect() {
    m_running = false;
    // Wakes the command thread so it sees m_running is false.
    m_cmdQueued.Set();
    // The media threads end on the closed index; wait for them before the index goes.
    const int av = m_avIndex;
    if (av >= 0) avClientStop(av);
    m_live->stop();
    setOnline(false);
    // State 0 is reported on every disconnect, including one for a session that never logged in.
    if (CBOnMessage* sink = m_owner->messageSink()) sink->OnDeviceState(m_uid, 0);
    m_avIndex = -1;
    const int sid = m_sid;
    // The session is closed last. m_sid is set to -1 only afterwards, which is what stopSession
    // waits for.
    if (sid >= 0) IOTC_Session_Close(sid);
    m_sid = -1;
    signalEnded();
}

void CDevNode::signalEnded() {
    // Taking the lock orders this after a waiter's look at the state, so the
    // waiter either saw the new state or is already waiting when told.
    { std::lock_guard<std::mutex> guard(m_endLock); }
    // notify_all wakes both stopSession and shutdown waiters.
    m_ended.notify_all();
}

// Blocks until the message thread has closed the session. It returns at once if m_sid is already
// negative.
void CDevNode::stopSession() {
    m_live->stop();
    m_running = false;
    m_cmdQueued.Set();  // the message thread notices at once, then closes the session
    std::unique_lock<std::mutex> lock(m_endLock);
    m_ended.wait(lock, [this] { return m_sid < 0; });
}

void CDevNode::shutdown() {
    m_running = false;
    m_cmdQueued.Set();
    // A connect in flight is aborted -- again should one have started after the
    // first abort, which the wait's time-out gives the chance to see.
    {
        std::unique_lock<std::mutex> lock(m_endLock);
        // Each pass aborts any connect in flight and re-clears m_running, then waits up to 50 ms
        // for the message thread to finish.
        while (!m_msgThreadDone) {
            const int connecting = m_connectingSid;
            if (connecting >= 0) IOTC_Connect_Stop_BySID(connecting);
            m_running = false;
            m_ended.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_msgThreadDone.load(); });
        }
    }
    // The thread is moved out under the lock and joined without it. msg_thread takes m_threadLock
    // to join the command thread, so joining while holding the lock could deadlock.
    std::thread msg;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        msg = std::move(m_msgThread);
    }
    if (msg.joinable()) msg.join();
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // Normally the message thread has already joined the command thread. This catches one it
        // did not.
        if (m_cmdThread.joinable()) m_cmdThread.join();
    }
    m_live->stop();
}

// ---- CTutkNet -----------------------------------------------------------------

CTutkNet::~CTutkNet() {
    uninit();
}

void CTutkNet::setMessageSink(CBOnMessage* sink) {
    m_msgSink = sink;
}
void CTutkNet::setCfgSink(CBOnCfgMsg* sink) {
    m_cfgSink = sink;
}

// Returns true at once if already running. All setup calls come before IOTC_Initialize2. The
// pointer arrays point into settings' strings and are used only during these calls.
bool CTutkNet::init(const tagLinkSettings& settings) {
    if (m_running) return true;
    std::vector<const char*> servers;
    for (const auto& s : settings.servers) servers.push_back(s.c_str());
    IOTC_Setup_Servers(servers.data(), int(servers.size()));
    IOTC_Setup_Server_Pin_File(settings.serverPinFile.c_str());
    IOTC_Setup_Ticket_File(settings.ticketFile.c_str());
    IOTC_Setup_LAN_Lookup(settings.lanBroadcast.c_str(),
                          settings.lanPort ? settings.lanPort : IOTC_DEFAULT_LAN_PORT);
    IOTC_Setup_LAN_First_Use(settings.lanFirstUse ? 1 : 0);
    std::vector<const char*> locals;
    for (const auto& a : settings.localAddrs) locals.push_back(a.c_str());
    IOTC_Setup_Local_Addresses(locals.data(), int(locals.size()));
    // A positive aliveTimeoutMs is passed in milliseconds. Otherwise the non-millisecond call is
    // made with 10.
    if (settings.aliveTimeoutMs > 0) {
        IOTC_Setup_Session_Alive_Timeout_Ms(unsigned(settings.aliveTimeoutMs));
    } else {
        IOTC_Setup_Session_Alive_Timeout(10);
    }
    const int rc = IOTC_Initialize2(0);
    if (rc < 0) {
        ClientTrace().OutErrCode(__FILE__, __LINE__, rc, "IOTC_Initialize2()");
        return false;
    }
    avInitialize(200);
    IOTC_Setup_P2PConnection_Timeout(20000);
    IOTC_Setup_LANConnection_Timeout(3000);
    RDT_Set_Max_Channel_Number(4);
    const int rdt = RDT_Initialize();
    // An RDT failure is only traced; init goes on.
    if (rdt < 0) ClientTrace().OutErrCode(__FILE__, __LINE__, rdt, "RDT_Initialize()");
    // Set before the supervisor starts, since its loop runs only while m_running holds. If the
    // thread fails to start, the libraries are torn down in reverse order.
    m_running = true;
    if (!KtClient::StartThread(
            m_workThread, +[](CTutkNet* net) { net->work_thread(); }, this)) {
        m_running = false;
        RDT_DeInitialize();
        avDeInitialize();
        IOTC_DeInitialize();
        return false;
    }
    return true;
}

// Each round, under the read lock, either starts a connect or queues a heartbeat for each device.
// add and remove take the write lock, so they wait for the round. startConnect only joins a
// finished thread and spawns a new one.
void CTutkNet::work_thread() {
    while (m_running) {
        {
            ScopedReadLocker guard(m_mapLock);
            for (auto& [uid, node] : m_devices) {
                if (node->needConnect()) {
                    node->startConnect();
                } else if (node->needSendHeart()) {
                    node->pushCmd(DNCmd{DN_CMD_HEART, 0, {}});
                }
            }
        }
        ++m_rounds;
        std::unique_lock<std::mutex> lock(m_wakeLock);
        // Sleeps supervisorMs, or until uninit clears m_running. uninit changes it under
        // m_wakeLock, so the wake-up cannot be missed between the check and the wait.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_timings.supervisorMs),
                        [this] { return !m_running; });
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "work_thread() exit");
}

void CTutkNet::uninit() {
    if (!m_running) return;
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_running = false;
    }
    m_wake.notify_all();
    // Aborts connects in flight, so message threads blocked in a connect return.
    IOTC_Connect_Stop();
    // The supervisor is joined before the maps are emptied, so no new connect starts on a node
    // being shut down.
    if (m_workThread.joinable()) m_workThread.join();
    std::map<std::string, std::shared_ptr<CDevNode>> devices;
    {
        ScopedWriteLocker guard(m_mapLock);
        devices.swap(m_devices);
    }
    std::map<std::string, std::shared_ptr<CRtspCamera>> rtsp;
    {
        ScopedWriteLocker guard(m_mapLock);
        rtsp.swap(m_rtsp);
    }
    // Nodes are shut down outside the map lock because shutdown blocks on their threads.
    for (auto& [uid, node] : devices) node->shutdown();
    devices.clear();
    for (auto& [uid, camera] : rtsp) camera->shutdown();
    rtsp.clear();
    // The libraries are released only after every node and camera has stopped, in reverse order of
    // init.
    RDT_DeInitialize();
    avDeInitialize();
    IOTC_DeInitialize();
}

// The shared_ptr keeps the node alive after the lock is released.
void CTutkNet::setDevicePin(const std::string& uid, const std::string& fingerprint, bool retry) {
    std::shared_ptr<CDevNode> node;
    {
        ScopedReadLocker guard(m_mapLock);
        auto it = m_devices.find(uid);
        if (it == m_devices.end()) return;
        node = it->second;
    }
    node->setPin(fingerprint);
    // Clearing the status lifts a refused login's block in needConnect. The relogin then
    // reconnects, or, while offline, just makes a connect due at once.
    if (retry) {
        node->m_status = 0;
        node->pushCmd(DNCmd{DN_CMD_RELOGIN, 0, {}});
    }
}

// A new node, or new credentials for an existing one, clears the status and queues a relogin. For
// a new offline node that only zeroes m_lastConnectMs, so the next supervisor round connects. The
// result is always true.
bool CTutkNet::addDevice(const std::string& uid, const std::string& user, const std::string& password) {
    std::shared_ptr<CDevNode> node;
    bool changed = false;
    {
        ScopedWriteLocker guard(m_mapLock);
        auto it = m_devices.find(uid);
        if (it == m_devices.end()) {
            node = std::make_shared<CDevNode>(this, uid, user, password);
            m_devices[uid] = node;
            changed = true;
        } else {
            node = it->second;
            if (node->user() != user || node->password() != password) {
                node->setCredentials(user, password);
                changed = true;
            }
        }
    }
    if (changed) {
        node->m_status = 0;
        node->pushCmd(DNCmd{DN_CMD_RELOGIN, 0, {}});
    }
    return true;
}

bool CTutkNet::addRtspDevice(const std::string& uid, const std::string& main, const std::string& sub,
                             const std::string& user, const std::string& password, const std::string& onvif) {
    ScopedWriteLocker guard(m_mapLock);
    // A UID already listed as a P2P camera is refused. An existing RTSP entry is updated in place.
    if (m_devices.count(uid)) return false;  // a P2P camera of this UID is listed
    auto it = m_rtsp.find(uid);
    if (it == m_rtsp.end()) {
        m_rtsp[uid] = std::make_shared<CRtspCamera>(this, uid, main, sub, user, password, onvif);
    } else {
        it->second->setAddress(main, sub, user, password, onvif);
    }
    return true;
}

std::shared_ptr<CRtspCamera> CTutkNet::findRtsp(const std::string& uid) {
    ScopedReadLocker guard(m_mapLock);
    auto it = m_rtsp.find(uid);
    return it == m_rtsp.end() ? nullptr : it->second;
}

bool CTutkNet::isRtspDevice(const std::string& uid) {
    return findRtsp(uid) != nullptr;
}

bool CTutkNet::deviceHasPtz(const std::string& uid) {
    if (auto camera = findRtsp(uid)) return camera->hasPtz();
    auto node = findDevice(uid);
    if (!node) return false;
    // For a P2P camera, PTZ comes from the last login response. The result is false when that info
    // is not valid.
    const ioctrl::tagDevInfo info = node->devInfo();
    return info.IsValid() && info.ptzFlag != 0;
}

bool CTutkNet::deviceOnline(const std::string& uid) {
    if (auto camera = findRtsp(uid)) return camera->online();
    auto node = findDevice(uid);
    return node && node->online();
}

int CTutkNet::deviceStatus(const std::string& uid) {
    if (auto camera = findRtsp(uid)) return camera->status();
    auto node = findDevice(uid);
    // An unknown UID reports status 0.
    return node ? node->status() : 0;
}

// RTSP cameras are looked up first. Each entry is erased under the lock and shut down after the
// lock is released, since shutdown blocks.
void CTutkNet::removeDevice(const std::string& uid) {
    std::shared_ptr<CRtspCamera> camera;
    {
        ScopedWriteLocker guard(m_mapLock);
        auto it = m_rtsp.find(uid);
        if (it != m_rtsp.end()) {
            camera = it->second;
            m_rtsp.erase(it);
        }
    }
    if (camera) {
        camera->shutdown();
        return;
    }
    std::shared_ptr<CDevNode> node;
    {
        ScopedWriteLocker guard(m_mapLock);
        auto it = m_devices.find(uid);
        if (it == m_devices.end()) return;
        node = it->second;
        m_devices.erase(it);
    }
    node->shutdown();  // aborts a connect in flight and waits for every thread
}

std::shared_ptr<CDevNode> CTutkNet::findDevice(const std::string& uid) {
    ScopedReadLocker guard(m_mapLock);
    auto it = m_devices.find(uid);
    return it == m_devices.end() ? nullptr : it->second;
}

// An RTSP camera starts its stream directly. A P2P camera must be online. Its sink is set before
// the open is queued, and the open then runs on the command thread.
bool CTutkNet::openAVStream(const std::string& uid, int stream, CBOnAVData* sink, CBOnStreamEnd* listener) {
    if (auto camera = findRtsp(uid)) {
        camera->startStream(stream, sink);
        return true;
    }
    auto node = findDevice(uid);
    if (!node || !node->online()) return false;
    node->liveStream()->setSink(sink, listener);
    ClientTrace().OutInfo(__FILE__, __LINE__, "openAVStream: %d", stream);
    return node->pushCmd(DNCmd{DN_CMD_OPEN_AV, stream, {}});
}

bool CTutkNet::closeAVStream(const std::string& uid) {
    if (auto camera = findRtsp(uid)) {
        camera->stopStream();
        return true;
    }
    auto node = findDevice(uid);
    if (!node || !node->online()) return false;
    // The sink is cleared before the close is queued, so no data reaches the caller while the
    // close waits in the queue.
    node->liveStream()->clearSink();
    return node->pushCmd(DNCmd{DN_CMD_CLOSE_AV, 0, {}});
}

bool CTutkNet::postIOMsg(const std::string& uid, uint32_t type, const void* data, int length) {
    auto node = findDevice(uid);
    if (!node || !node->online()) return false;
    // The type travels in param. The payload is copied, so the caller's buffer may go once this
    // returns.
    DNCmd cmd{DN_CMD_IOCTRL, int(type), {}};
    if (data && length > 0)
        cmd.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return node->pushCmd(std::move(cmd));
}

// For P2P cameras the command is sent at once on the caller's thread, not through the queue.
// param1 becomes a byte: preset call with 3 sets point 3, up with 5 sets speed 5.
bool CTutkNet::sendPTZCtrl(const std::string& uid, int cmd, int param1, int param2) {
    if (auto camera = findRtsp(uid)) return camera->ptz(cmd, param1);
    auto node = findDevice(uid);
    if (!node || !node->online()) return false;
    uint8_t code = 0;
    bool isPoint = false;
    if (!PtzControlCode(cmd, code, isPoint)) {
        ClientTrace().OutErr(__FILE__, __LINE__, "sendPTZCtrl(cmd=%d, param1=%d, param2=%d)未处理", cmd,
                             param1, param2);
        return false;
    }
    ioctrl::SPtzCommand ptz;
    ptz.control = code;
    (isPoint ? ptz.point : ptz.speed) = uint8_t(param1);
    ptz.channel = 0;
    const auto bytes = ptz.Encode();
    return node->sendIOMsg(ioctrl::IOCTRL_PTZ_COMMAND, bytes.data(), int(bytes.size()));
}

// Reports 0 for an offline camera or an unknown UID.
double CTutkNet::getBitRate(const std::string& uid) {
    if (auto camera = findRtsp(uid)) return camera->online() ? camera->bitRate() : 0;
    auto node = findDevice(uid);
    if (!node || !node->online()) return 0;
    return node->liveStream()->getBitRate();
}
