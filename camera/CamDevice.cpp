// One camera's control messages, viewers, PTZ, card format and reboot; see CamDevice.h.
#include "camera/CamDevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "iotc/iotc_api.h"

namespace ktcam {

using namespace ioctrl;
using Clock = std::chrono::steady_clock;

namespace {

// While the view is moving or a card format is running, the worker wakes at this interval to step
// the view and check the format's progress; otherwise it sleeps until notified.
constexpr auto kTick = std::chrono::milliseconds(40);

// Requests the client only routes the replies of: each is answered with the
// next type up and a result word 0.
bool IsRoutedRequest(uint32_t type) {
    // A request qualifies when its type is even and the type one above it is a routed-only
    // response. The reboot response is left out because reboot requests are handled by their own
    // case, which also schedules the restart.
    return type % 2 == 0 && IsRoutedOnly(type + 1) && type + 1 != IOCTRL_REBOOT_RESP;
}

// Each field is checked only against its own range, so the day may go up to 31 in any month. The
// offset must exactly equal one of the entries in TimeZoneOffsets().
bool ValidTime(const STimeSet& t) {
    const auto& zones = TimeZoneOffsets();
    return t.year >= 1970 && t.year <= 2099 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour < 24 && t.minute < 60 && t.second < 60 &&
           std::find(zones.begin(), zones.end(), t.offsetMinutes) != zones.end();
}

// Only the field ranges are checked; a start later than the end, such as 22:00 to 06:00, is
// accepted.
bool ValidDayTime(uint32_t sh, uint32_t sm, uint32_t eh, uint32_t em) {
    return sh < 24 && sm < 60 && eh < 24 && em < 60;
}

}  // namespace

// m_recordings is built from m_state.RecordingsDir(), so m_state must be declared before
// m_recordings in the class, because members initialize in declaration order.
CCamDevice::CCamDevice(std::string uid, const tagCamOptions& options, std::string stateDir, CMediaHub& hub)
    : m_uid(std::move(uid)),
      m_options(options),
      m_state(std::move(stateDir)),
      m_recordings(m_state.RecordingsDir()),
      m_hub(hub),
      m_speaker(options.speakerOut) {
    // The talk codec is set before any client can start talking, so StartTalk always reports this
    // codec.
    m_speaker.SetCodec(options.talkCodec);
}

CCamDevice::~CCamDevice() {
    Stop();
}

// The order matters: stored state first (it provides keys and account), then the SDK device, the
// transfers that use it, the event recorder, and last the worker thread that uses all of them. It
// returns false with error filled on the first failure.
bool CCamDevice::Start(std::string& error) {
    if (!m_state.Open(m_options.user, m_options.password, error)) return false;
    std::string seedError;
    // Failing to seed recordings is logged but does not stop the start; seedError is only filled
    // when something went wrong.
    m_recordings.SeedIfEmpty(m_options.videoCodec, 3, seedError);
    if (!seedError.empty()) std::fprintf(stderr, "ktcam %s: %s\n", m_uid.c_str(), seedError.c_str());
    iotc::tagDeviceConfig c;
    c.uid = m_uid;
    // Missing or unreadable keys are fatal, and the error comes from m_state.
    if (!m_state.PrivateKey(c.privateKey, error)) return false;
    if (!m_state.TicketKey(c.ticketKey, error)) return false;
    c.ticketLifetimeSec = m_options.ticketLifetimeSec;
    // The account comes from the saved settings, which may differ from the command-line options
    // once a client has changed the password.
    c.user = m_state.Settings().user;
    c.password = m_state.Settings().password;
    c.maxClients = m_options.maxClients;
    c.servers = m_options.servers;
    c.serverPinFile = m_state.ServerPinsPath();
    c.oneRegistration = m_options.oneRegistration;
    c.lanPort = m_options.lanPort;
    c.localAddrs = m_options.localAddrs;
    m_device = std::make_unique<iotc::CIotcDevice>(c, this);
    // The transfers hold a reference to *m_device, so they are created only after it.
    m_transfers = std::make_unique<CFileTransfers>(*m_device, m_state.UploadsDir(), m_options.uploadLimit);
    // A non-zero rc is turned into an error that points at the network options.
    const int rc = m_device->Start();
    if (rc != 0) {
        error = "camera " + m_uid + " cannot start (" + std::to_string(rc) +
                "): check --local-addr, --server, --lan-port";
        return false;
    }
    tagEventConfig events;
    events.uid = m_uid;
    events.codec = m_options.videoCodec;
    // Megabytes become bytes by shifting left 20 bits, so 64 MB becomes 67108864 bytes.
    events.quotaBytes = m_options.cardQuotaMB << 20;
    m_events = std::make_unique<CEventRecorder>(events, m_recordings);
    // Each event is encoded once and sent to every connected client. told counts only the sends
    // that returned 0, so the log shows how many clients were actually reached.
    m_events->SetOnEvent([this](int64_t captureMs, bool recorded, const std::vector<uint8_t>& jpeg) {
        SEventNotice notice;
        notice.timeMs = uint64_t(captureMs);
        notice.recorded = recorded;
        notice.jpeg = jpeg;
        const auto bytes = notice.Encode();
        int told = 0;
        for (int client : m_device->Clients())
            if (m_device->SendIOCtrl(client, IOCTRL_EVENT_NOTIFY, bytes.data(), bytes.size()) == 0) ++told;
        std::printf("ktcam: event %s pushed %d\n", m_uid.c_str(), told);
        std::fflush(stdout);
    });
    {
        // UpdateEvents reads the settings and m_stopping, which m_lock guards.
        std::lock_guard<std::mutex> guard(m_lock);
        UpdateEvents();
    }
    // The worker starts last because WorkerMain uses m_device, m_transfers and m_events without
    // checking them for null.
    m_worker = std::thread([this] { WorkerMain(); });
    return true;
}

// The caller must hold m_lock. Before m_events exists this does nothing, which is why Start calls
// it again once the recorder is built.
void CCamDevice::UpdateEvents() {
    if (!m_events) return;
    const tagCamSettings& s = m_state.Settings();
    // The alarm clock offset is the set-time correction plus the time zone, in milliseconds. For
    // example, an offset of 0 s with zone +120 min gives 7200000 ms.
    m_events->SetAlarm(s.alarm, s.clockOffsetSeconds * 1000 + int64_t(s.timeZoneMinutes) * 60000);
    m_events->SetSchedule(s.record);
    // Pictures of the sub stream are judged while the alarm is on; the main
    // stream fills the ring only when the alarm records, or the schedule does.
    const bool want[2] = {
        !m_stopping && ((s.alarm.enabled != 0 && s.alarm.record != 0) || s.record.mode != 0),
        !m_stopping && s.alarm.enabled != 0};
    // m_eventsWatching records what the recorder is subscribed to now, so Watch and Leave are
    // called only when a stream's wanted state changes and never twice in a row.
    for (int stream = 0; stream < 2; ++stream) {
        if (want[stream] == m_eventsWatching[stream]) continue;
        // A new subscription starts from the current view, so the recorder sees the same crop as
        // the viewers.
        if (want[stream])
            m_hub.Watch(m_events.get(), stream, m_view);
        else
            m_hub.Leave(m_events.get(), stream);
        m_eventsWatching[stream] = want[stream];
    }
}

// The caller holds m_lock. The event recorder is moved together with the live viewers so that its
// pictures match what clients see.
void CCamDevice::MoveView() {
    m_hub.MoveView(this, m_view);
    if (m_events) m_hub.MoveView(m_events.get(), m_view);
}

// m_stopping is set under the lock and then every waiter is notified, so the worker leaves its
// wait and exits. It is joined before the device and transfers are torn down because it uses both.
void CCamDevice::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
    if (m_transfers) m_transfers->AbortAll();
    if (m_device) m_device->Stop();
    // Both streams and the audio are left without checking m_live, so nothing stays subscribed to
    // the hub after a stop.
    m_hub.Leave(this, 0);
    m_hub.Leave(this, 1);
    m_hub.ListenAudio(this, false);
    if (m_events) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            UpdateEvents();  // m_stopping: leaves both streams
        }
        // The recorder stops only after it has left both streams.
        m_events->Stop();
    }
}

// The reply is built under m_lock because a client may change the settings at the same time.
SLanSearchReply CCamDevice::LanRecord() {
    std::lock_guard<std::mutex> guard(m_lock);
    return SLanSearchReply{m_uid, m_state.Settings().deviceKind};
}

void CCamDevice::Login(std::string& user, std::string& password) {
    std::lock_guard<std::mutex> guard(m_lock);
    user = m_state.Settings().user;
    password = m_state.Settings().password;
}

tagPtzView CCamDevice::View() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_view;
}

// For example, pan 2 is clamped to 1, giving a rate of 0.25; tilt 1 gives -0.25, which moves up.
// The notify wakes a worker that is sleeping with no motion.
void CCamDevice::PtzVelocity(double pan, double tilt, double zoom) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The rates of the direction pad's default speed at full deflection; the scene's y grows downwards.
    m_panRate = std::clamp(pan, -1.0, 1.0) * 0.25;
    m_tiltRate = -std::clamp(tilt, -1.0, 1.0) * 0.25;
    m_zoomRate = std::clamp(zoom, -1.0, 1.0);
    m_wake.notify_all();
}

// Presets go through OnPtz, just like client commands. point is cut to 8 bits, so 300 becomes 44.
void CCamDevice::PtzPreset(bool set, int point) {
    SPtzCommand cmd;
    cmd.control = uint8_t(set ? kPtzPresetSet : kPtzPresetCall);
    cmd.point = uint8_t(point);
    OnPtz(cmd);
}

// Only the stored point numbers are returned, not their views.
std::vector<int> CCamDevice::Presets() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<int> points;
    for (const auto& [point, view] : m_state.Settings().presets) points.push_back(int(point));
    return points;
}

void CCamDevice::Identity(std::string& model, std::string& firmware, std::string& maker) {
    std::lock_guard<std::mutex> guard(m_lock);
    model = m_state.Settings().model;
    firmware = m_state.Settings().version;
    maker = m_state.Settings().vendor;
}

// The result of SendIOCtrl is ignored, so a reply to a client that has gone is silently lost.
void CCamDevice::Reply(int client, uint32_t type, const std::vector<uint8_t>& payload) {
    m_device->SendIOCtrl(client, type, payload.data(), payload.size());
}

// Every shown caller holds m_lock. A failed write is only logged, and the in-memory settings keep
// the change anyway.
void CCamDevice::Save() {
    if (!m_state.Save())
        std::fprintf(stderr, "ktcam %s: cannot write %s\n", m_uid.c_str(), m_state.SettingsPath().c_str());
}

void CCamDevice::OnClientLogin(int client, const std::string& user) {
    std::fprintf(stderr, "ktcam %s: client %d logged in as %s\n", m_uid.c_str(), client, user.c_str());
}

// Talk is ended first, under m_talkLock alone, and only then is m_lock taken to drop the client's
// viewing.
void CCamDevice::OnClientGone(int client, iotc::EClientGone) {
    EndTalk(client, "left");
    std::lock_guard<std::mutex> guard(m_lock);
    SetLive(client, -1);
}

// m_talkLock keeps starts and ends from running at the same time. m_lock is held only briefly to
// read the speaker setting, so talk setup never blocks the control path. If the current holder
// asks again, it gets the codec reply without its talk being restarted.
STalkReply CCamDevice::StartTalk(int client) {
    std::lock_guard<std::mutex> talk(m_talkLock);
    STalkReply reply;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_state.Settings().sound.speaker) {
            reply.result = STalkReply::kSpeakerOff;
            return reply;
        }
    }
    // A holder of 0 means nobody is talking, which matches EndTalk's treatment of client 0.
    const int holder = m_device->TalkClient();
    if (holder == 0 && m_talkOwner != 0) {
        // The SDK let the last talker go (it left the AV channel): so do we.
        m_speaker.End();
        m_talkOwner = 0;
        std::printf("ktcam: talk %s end\n", m_uid.c_str());
        std::fflush(stdout);
    }
    if (holder != 0 && holder != client) {
        reply.result = STalkReply::kBusy;
        return reply;
    }
    // The speaker is opened before the SDK claim, so a claim is never granted for a speaker that
    // cannot play.
    if (holder == 0) {
        std::string error;
        if (!m_speaker.Begin(error)) {
            std::fprintf(stderr, "ktcam %s: talk refused: %s\n", m_uid.c_str(), error.c_str());
            reply.result = STalkReply::kNoSpeaker;
            return reply;
        }
        if (!m_device->ClaimTalk(client)) {  // the client left meanwhile, or someone was quicker
            m_speaker.End();
            reply.result = STalkReply::kBusy;
            return reply;
        }
        m_talkOwner = client;
        std::printf("ktcam: talk %s start\n", m_uid.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "ktcam %s: client %d talks\n", m_uid.c_str(), client);
    }
    // frameMs is narrowed to 8 bits for the reply.
    reply.codec = m_speaker.Codec();
    reply.flags = m_speaker.Flags();
    reply.frameMs = uint8_t(m_speaker.FrameMs());
    return reply;
}

// Only the recorded owner can end the talk. Client 0 and clients that never talked return without
// any effect.
void CCamDevice::EndTalk(int client, const char* why) {
    std::lock_guard<std::mutex> talk(m_talkLock);
    if (client == 0 || m_talkOwner != client) return;
    // The SDK may have let go already (the session ended before we heard of it).
    m_device->ReleaseTalk(client);
    m_speaker.End();
    m_talkOwner = 0;
    std::printf("ktcam: talk %s end\n", m_uid.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "ktcam %s: client %d stopped talking (%s)\n", m_uid.c_str(), client, why);
}

void CCamDevice::OnTalkAudio(int client, const iotc::tagDeviceFrame& frame, uint32_t frameNo,
                             const uint8_t* data, size_t size) {
    (void)client;  // the SDK hands over the talking client's frames only
    m_speaker.Play(frame.codec, frameNo, data, size);
}

// Any stream number other than 0 or 1 counts as no longer viewing.
void CCamDevice::OnLiveChanged(int client, int stream) {
    std::lock_guard<std::mutex> guard(m_lock);
    SetLive(client, stream == 0 || stream == 1 ? stream : -1);
}

// The caller holds m_lock. m_live maps each client to its stream. The hub is watched when a stream
// gets its first viewer and left when its last viewer goes. For example, if the sole viewer moves
// from 0 to 1, the counts go from (1,0) to (0,1), so stream 0 is left and stream 1 is watched.
void CCamDevice::SetLive(int client, int stream) {
    auto viewers = [&](int s) {
        return std::count_if(m_live.begin(), m_live.end(), [&](const auto& kv) { return kv.second == s; });
    };
    const auto before0 = viewers(0), before1 = viewers(1);
    const bool anyBefore = !m_live.empty();
    if (stream < 0)
        m_live.erase(client);
    else
        m_live[client] = stream;
    for (int s = 0; s < 2; ++s) {
        const auto before = s == 0 ? before0 : before1;
        const auto now = viewers(s);
        if (before == 0 && now > 0) m_hub.Watch(this, s, m_view);
        if (before > 0 && now == 0) m_hub.Leave(this, s);
    }
    // Audio is switched only when the map goes between empty and non-empty; it does not depend on
    // which streams are watched.
    if (anyBefore != !m_live.empty()) m_hub.ListenAudio(this, !m_live.empty());
    // A new viewer starts on a key frame; ask for one now rather than wait a whole interval.
    if (stream >= 0) m_hub.RequestKeyFrame(this);
}

void CCamDevice::OnVideoFrame(int stream, const iotc::tagDeviceFrame& info, const uint8_t* data,
                              size_t size) {
    m_device->SendVideoFrame(stream, info, data, size);
}

void CCamDevice::OnAudioFrame(const iotc::tagDeviceFrame& info, const uint8_t* data, size_t size) {
    m_device->SendAudioFrame(info, data, size);
}

// The caller holds m_lock. While formatting, the card reports state 5 and a progress percentage
// that stops at 99 until the worker finishes. For example, with 10 s set and 4 s gone, progress is
// 40. The 0.001 floor keeps a zero formatSeconds from dividing by zero.
STfStatus CCamDevice::CardStatus() {
    const tagCamSettings& s = m_state.Settings();
    STfStatus st;
    if (m_formatting) {
        const double total = std::max(0.001, m_options.formatSeconds);
        const double done = std::chrono::duration<double>(Clock::now() - m_formatStart).count();
        st.state = 5;
        st.progress = uint32_t(std::clamp(done / total * 100.0, 0.0, 99.0));
        return st;
    }
    st.state = s.cardState;
    // A card state of 0 returns with no sizes filled in.
    if (st.state == 0) return st;
    // Used space is rounded up to whole megabytes, so a single byte counts as 1 MB, and free space
    // floors at 0 once use reaches capacity.
    const uint64_t usedMB = (m_recordings.TotalBytes() + (1u << 20) - 1) >> 20;
    st.capacityMB = s.cardCapacityMB;
    st.freeMB = usedMB >= s.cardCapacityMB ? 0 : uint32_t(s.cardCapacityMB - usedMB);
    return st;
}

// sized requires the payload to be exactly the expected length. Setters reply with result 0 or 1,
// while malformed PTZ, date and file queries get no reply at all.
void CCamDevice::OnIOCtrl(int client, uint32_t type, const uint8_t* data, size_t size) {
    auto sized = [&](size_t n) { return size == n; };
    const SResult ok{0}, failed{1};
    switch (type) {
        case IOCTRL_LOGIN_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_LOGIN_RESP, m_state.Settings().DevInfo(m_uid).Encode());
            return;
        }
        case IOCTRL_HEART_REQ: {
            // The client's heartbeat is echoed back with the camera's wall clock, in seconds, put
            // in its time field.
            SHeartbeat beat = SHeartbeat::Decode(data, size);
            beat.time = double(std::time(nullptr));
            Reply(client, IOCTRL_HEART_RESP, beat.Encode());
            return;
        }
        case IOCTRL_LIVE_START:
        case IOCTRL_LIVE_STOP: return;  // the SDK tracks the viewers and calls OnLiveChanged
        case IOCTRL_PTZ_COMMAND:
            // A payload of the wrong size is dropped without a reply.
            if (sized(SPtzCommand::kSize)) OnPtz(SPtzCommand::Decode(data, size));
            return;
        // The joined network is marked as connected in the scan list. If the scan does not show
        // it, it is appended, so a client always sees the joined network.
        case IOCTRL_WIFI_LIST_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            const tagCamSettings& s = m_state.Settings();
            SWifiList list;
            list.aps = s.visibleAps;
            bool joinedListed = false;
            for (SWifiAp& ap : list.aps)
                if (!s.wifi.ssid.empty() && ap.ssid == s.wifi.ssid) ap.status = 1, joinedListed = true;
            if (!s.wifi.ssid.empty() && !joinedListed)
                list.aps.push_back(SWifiAp{s.wifi.ssid, s.wifi.mode, s.wifi.encType, 70, 1});
            Reply(client, IOCTRL_WIFI_LIST_RESP, list.Encode());
            return;
        }
        case IOCTRL_WIFI_SET_REQ: {
            const SWifiSet set = SWifiSet::Decode(data, size);
            // The decoded set is used only after the size check passes, and an empty SSID is
            // refused.
            const bool good = sized(SWifiSet::kSize) && !set.ssid.empty();
            if (good) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_state.Settings().wifi = set;
                Save();
            }
            Reply(client, IOCTRL_WIFI_SET_RESP, (good ? ok : failed).Encode());
            return;
        }
        case IOCTRL_ALARM_GET_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_ALARM_GET_RESP, m_state.Settings().alarm.Encode());
            return;
        }
        case IOCTRL_ALARM_SET_REQ: {
            const SAlarm a = SAlarm::Decode(data, size);
            // Every flag must be 0 or 1 and the sensitivity at most 4. The times are checked by
            // field range only.
            const bool good = sized(SAlarm::kSize) && a.enabled <= 1 && a.sensitivity <= 4 && a.buzzer <= 1 &&
                              a.record <= 1 && a.push <= 1 &&
                              ValidDayTime(a.startHour, a.startMinute, a.endHour, a.endMinute);
            if (good) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_state.Settings().alarm = a;
                Save();
                // UpdateEvents runs after the save so the recorder's alarm and stream
                // subscriptions follow the new settings.
                UpdateEvents();
            }
            Reply(client, IOCTRL_ALARM_SET_RESP, (good ? ok : failed).Encode());
            return;
        }
        case IOCTRL_RECORD_GET_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_RECORD_GET_RESP, m_state.Settings().record.Encode());
            return;
        }
        case IOCTRL_RECORD_SET_REQ: {
            SRecordSchedule r = SRecordSchedule::Decode(data, size);
            // Only channel 0 is accepted.
            const bool good = sized(SRecordSchedule::kSize) && r.channel == 0 && r.mode <= 255 &&
                              ValidDayTime(r.startHour, r.startMinute, r.endHour, r.endMinute);
            if (good) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_state.Settings().record = r;
                Save();
                UpdateEvents();
            }
            Reply(client, IOCTRL_RECORD_SET_RESP, (good ? ok : failed).Encode());
            return;
        }
        case IOCTRL_SOUND_GET_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_SOUND_GET_RESP, m_state.Settings().sound.Encode());
            return;
        }
        case IOCTRL_SOUND_SET_REQ: {
            const SSound snd = SSound::Decode(data, size);
            const bool good = sized(SSound::kSize) && snd.microphone <= 1 && snd.speaker <= 1;
            if (good) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_state.Settings().sound = snd;
                Save();
            }
            Reply(client, IOCTRL_SOUND_SET_RESP, (good ? ok : failed).Encode());
            if (good && !snd.speaker) {
                // A speaker switched off silences whoever talks, and tells them why.
                const int talker = m_device->TalkClient();
                if (talker != 0) {
                    EndTalk(talker, "speaker switched off");
                    STalkReply off;
                    off.result = STalkReply::kSpeakerOff;
                    Reply(talker, IOCTRL_TALK_STOP_RESP, off.Encode());
                }
            }
            return;
        }
        case IOCTRL_RECORD_SPANS_REQ: {
            // A wrong size or a reversed range gets one reply with result 1. Otherwise the spans
            // are sent in pages of kPerReply. The do-while sends one reply even when there are no
            // spans (total 0, first 0, last set). If kPerReply were 10, 25 spans would go out as
            // 10, 10 and 5, with last set on the third.
            const SRecordSpansRequest q = SRecordSpansRequest::Decode(data, size);
            SRecordSpans reply;
            if (!sized(SRecordSpansRequest::kSize) || q.from > q.to) {
                reply.result = 1;
                Reply(client, IOCTRL_RECORD_SPANS_RESP, reply.Encode());
                return;
            }
            const auto spans = m_recordings.Spans(q.from, q.to, m_options.fps);
            reply.total = uint32_t(spans.size());
            size_t at = 0;
            do {
                const size_t n = std::min(SRecordSpans::kPerReply, spans.size() - at);
                reply.first = uint32_t(at);
                reply.spans.assign(spans.begin() + std::ptrdiff_t(at),
                                   spans.begin() + std::ptrdiff_t(at + n));
                at += n;
                reply.last = at == spans.size();
                Reply(client, IOCTRL_RECORD_SPANS_RESP, reply.Encode());
            } while (at < spans.size());
            return;
        }
        case IOCTRL_TALK_START_REQ: {
            STalkReply reply;
            // A request of the wrong size is refused without touching the talk state.
            if (!sized(STalkRequest::kSize))
                reply.result = STalkReply::kBadRequest;
            else
                reply = StartTalk(client);
            Reply(client, IOCTRL_TALK_START_RESP, reply.Encode());
            return;
        }
        case IOCTRL_TALK_STOP_REQ: {
            EndTalk(client, "asked");
            // The stop reply is sent even if this client was not talking.
            Reply(client, IOCTRL_TALK_STOP_RESP, STalkReply{}.Encode());
            return;
        }
        case IOCTRL_TF_STATUS_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_TF_STATUS_RESP, CardStatus().Encode());
            return;
        }
        // Formatting is refused for card states 0 and 4. A second request while a format is
        // running answers success without restarting the timer. The worker does the actual
        // clearing once formatSeconds have passed.
        case IOCTRL_TF_FORMAT_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            const bool good = m_state.Settings().cardState != 0 && m_state.Settings().cardState != 4;
            if (good && !m_formatting) {
                m_formatting = true;
                m_formatStart = Clock::now();
                m_wake.notify_all();
            }
            Reply(client, IOCTRL_TF_FORMAT_RESP, SFormatResult{uint8_t(good ? 0 : 1)}.Encode());
            return;
        }
        case IOCTRL_TIMEZONE_GET_REQ: {
            std::lock_guard<std::mutex> guard(m_lock);
            Reply(client, IOCTRL_TIMEZONE_GET_RESP, STimeZone{m_state.Settings().timeZoneMinutes}.Encode());
            return;
        }
        // timegm reads the fields as UTC. The stored correction is that time minus the system
        // clock, so a time 3600 s ahead gives clockOffsetSeconds 3600. The zone is saved on its
        // own, and UpdateEvents passes both to the recorder.
        case IOCTRL_TIME_SET_REQ: {
            const STimeSet t = STimeSet::Decode(data, size);
            const bool good = sized(STimeSet::kSize) && ValidTime(t);
            if (good) {
                std::tm tm{};
                tm.tm_year = t.year - 1900;
                tm.tm_mon = t.month - 1;
                tm.tm_mday = t.day;
                tm.tm_hour = t.hour;
                tm.tm_min = t.minute;
                tm.tm_sec = t.second;
                std::lock_guard<std::mutex> guard(m_lock);
                m_state.Settings().timeZoneMinutes = t.offsetMinutes;
                m_state.Settings().clockOffsetSeconds = int64_t(timegm(&tm)) - int64_t(std::time(nullptr));
                Save();
                UpdateEvents();
            }
            Reply(client, IOCTRL_TIME_SET_RESP, (good ? ok : failed).Encode());
            return;
        }
        case IOCTRL_PASSWORD_SET_REQ: {
            const SPasswordSet p = SPasswordSet::Decode(data, size);
            bool good = false;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                tagCamSettings& s = m_state.Settings();
                // The user and old password must match the stored ones exactly, and an empty new
                // password is refused.
                good = sized(SPasswordSet::kSize) && p.user == s.user && p.oldPassword == s.password &&
                       !p.newPassword.empty();
                if (good) {
                    s.password = p.newPassword;
                    Save();
                    // Other sessions that logged in with the old password end; this one stays.
                    m_device->SetAccount(s.user, s.password, client);
                }
            }
            Reply(client, IOCTRL_PASSWORD_SET_RESP, (good ? ok : failed).Encode());
            return;
        }
        // The reply goes out before the reboot is flagged, so the client hears back before the
        // worker stops the device.
        case IOCTRL_REBOOT_REQ: {
            Reply(client, IOCTRL_REBOOT_RESP, ok.Encode());
            std::lock_guard<std::mutex> guard(m_lock);
            m_rebootWanted = true;
            m_wake.notify_all();
            return;
        }
        case IOCTRL_UPDATE_REQ:
            // The firmware is the newest this camera knows of; the reply says it took the request.
            Reply(client, IOCTRL_UPDATE_RESP, ok.Encode());
            return;
        case IOCTRL_UPLOAD_REQ: {
            // Channel 0 means the upload was not started, and the reply then carries result 1.
            const uint8_t ch = m_transfers->StartUpload(client);
            Reply(client, IOCTRL_UPLOAD_RESP, STransferReply{ch ? 0u : 1u, ch}.Encode());
            return;
        }
        case IOCTRL_RECORD_DATE_REQ:
            // Like PTZ, a query of the wrong size gets no reply.
            if (sized(SRecordQuery::kSize)) SendDates(client, SRecordQuery::Decode(data, size));
            return;
        case IOCTRL_RECORD_FILE_REQ:
            if (sized(SRecordQuery::kSize)) SendFiles(client, SRecordQuery::Decode(data, size));
            return;
        case IOCTRL_DOWNLOAD_REQ: {
            const SDownloadRequest req = SDownloadRequest::Decode(data, size);
            // An empty path, whether from a bad size or an unknown file name, refuses the download
            // without starting a transfer.
            const std::string path = sized(SDownloadRequest::kSize) ? m_recordings.PathOf(req.fileName) : "";
            const uint8_t ch = path.empty() ? 0 : m_transfers->StartDownload(client, path, req.fileName);
            if (path.empty())
                std::fprintf(stderr, "ktcam %s: download of \"%s\" refused\n", m_uid.c_str(),
                             req.fileName.c_str());
            Reply(client, IOCTRL_DOWNLOAD_RESP, STransferReply{ch ? 0u : 1u, ch}.Encode());
            return;
        }
        default:
            // Routed requests are acknowledged with their paired response. Everything else is
            // logged and left unanswered.
            if (IsRoutedRequest(type)) {
                Reply(client, type + 1, ok.Encode());
                return;
            }
            std::fprintf(stderr, "ktcam %s: control message 0x%X (%zu bytes) ignored\n", m_uid.c_str(), type,
                         size);
            return;
    }
}

// The dates are paged like the spans. The do-while sends one reply even for an empty list, with
// lastPart set to 1.
void CCamDevice::SendDates(int client, const SRecordQuery& q) {
    const std::vector<SRecordDate> dates = m_recordings.Dates(q);
    size_t at = 0;
    do {
        SDateList part;
        const size_t n = std::min(kDatesPerReply, dates.size() - at);
        part.dates.assign(dates.begin() + long(at), dates.begin() + long(at + n));
        at += n;
        part.lastPart = at == dates.size() ? 1 : 0;
        Reply(client, IOCTRL_RECORD_DATE_RESP, part.Encode());
    } while (at < dates.size());
}

// The file names are paged the same way, with at least one reply and lastPart 1 on the final page.
void CCamDevice::SendFiles(int client, const SRecordQuery& q) {
    const std::vector<std::string> files = m_recordings.Files(q);
    size_t at = 0;
    do {
        SFileList part;
        const size_t n = std::min(kFilesPerReply, files.size() - at);
        part.names.assign(files.begin() + long(at), files.begin() + long(at + n));
        at += n;
        part.lastPart = at == files.size() ? 1 : 0;
        Reply(client, IOCTRL_RECORD_FILE_RESP, part.Encode());
    } while (at < files.size());
}

// The speed maps to a multiplier: 0 gives 1.0, otherwise the clamped speed divided by 4 plus 0.5,
// so 1 gives 0.75, 2 gives 1.0 and 10 gives 3.0. Pan and tilt use 0.25 times that, the same base
// as PtzVelocity. A negative tilt moves up.
void CCamDevice::OnPtz(const SPtzCommand& cmd) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Speed 0 means the default; the scale tops out at 10.
    const double speed = cmd.speed == 0 ? 1.0 : std::clamp(double(cmd.speed), 1.0, 10.0) / 4.0 + 0.5;
    const double pan = 0.25 * speed;
    auto move = [&](double p, double t, double z) {
        m_panRate = p * pan;
        m_tiltRate = t * pan;
        m_zoomRate = z * speed;
    };
    switch (cmd.control) {
        case kPtzStop: move(0, 0, 0); break;
        case kPtzUp: move(0, -1, 0); break;
        case kPtzDown: move(0, 1, 0); break;
        case kPtzLeft: move(-1, 0, 0); break;
        case kPtzRight: move(1, 0, 0); break;
        case kPtzLeftUp: move(-1, -1, 0); break;
        case kPtzLeftDown: move(-1, 1, 0); break;
        case kPtzRightUp: move(1, -1, 0); break;
        case kPtzRightDown: move(1, 1, 0); break;
        case kPtzZoomIn: move(0, 0, 1); break;
        case kPtzZoomOut: move(0, 0, -1); break;
        case kPtzPresetSet:
            // The current view is stored under the point, replacing any earlier preset at that
            // point, and saved straight away.
            m_state.Settings().presets[cmd.point] = m_view;
            Save();
            break;
        // An unknown point is ignored. A known one stops all motion and jumps the view there at
        // once.
        case kPtzPresetCall: {
            auto it = m_state.Settings().presets.find(cmd.point);
            if (it == m_state.Settings().presets.end()) break;
            move(0, 0, 0);
            m_view = it->second;
            MoveView();
            break;
        }
        default: break;  // focus and the automatic modes have nothing to act on here
    }
    // The notify runs for every command, including ones that change nothing, and the worker's
    // predicate sends it back to sleep.
    m_wake.notify_all();
}

// The loop holds m_lock except while waiting and while the device is shut down for a reboot. Each
// pass handles a reboot, a finished format, and one step of PTZ motion, then waits.
void CCamDevice::WorkerMain() {
    std::unique_lock<std::mutex> lock(m_lock);
    auto last = Clock::now();
    while (!m_stopping) {
        if (m_rebootWanted) {
            m_rebootWanted = false;
            // The lock is released while transfers abort and the device stops, so handlers that
            // take m_lock can still run.
            lock.unlock();
            std::fprintf(stderr, "ktcam %s: rebooting\n", m_uid.c_str());
            m_transfers->AbortAll();
            m_device->Stop();
            lock.lock();
            // The iterator is advanced before SetLive erases its entry, which keeps it valid.
            // Every viewer is dropped, so the hub subscriptions and audio end.
            for (auto it = m_live.begin(); it != m_live.end();) SetLive((it++)->first, -1);
            // The worker waits out the reboot time unless stopped, then retries Start every second
            // until it succeeds or a stop is asked for.
            m_wake.wait_for(lock, std::chrono::duration<double>(m_options.rebootSeconds),
                            [&] { return m_stopping; });
            while (!m_stopping && m_device->Start() != 0)
                m_wake.wait_for(lock, std::chrono::seconds(1), [&] { return m_stopping; });
            std::fprintf(stderr, "ktcam %s: back after reboot\n", m_uid.c_str());
            continue;
        }
        // dt is the time since the last pass, so motion depends on elapsed time and not on the
        // number of ticks.
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        // When the format time is up, the recordings are cleared, a running event recording is
        // stopped, and the card is marked state 1 and saved.
        if (m_formatting &&
            std::chrono::duration<double>(now - m_formatStart).count() >= m_options.formatSeconds) {
            m_recordings.Clear();
            m_events->Stop();  // a recording running now lost its file: the event goes on unrecorded
            m_formatting = false;
            m_state.Settings().cardState = 1;
            Save();
        }
        const bool moving = m_panRate != 0 || m_tiltRate != 0 || m_zoomRate != 0;
        if (moving) {
            tagPtzView v = m_view;
            // A zoom rate of 1 multiplies the zoom by 1.5 each second; for example, zoom 2 over
            // 0.04 s becomes about 2.033. The zoom is kept between 1 and 8.
            v.zoom = std::clamp(v.zoom * std::pow(1.5, m_zoomRate * dt), 1.0, 8.0);
            // half is half the visible width, so the center stays far enough from the edges to
            // keep the view inside 0..1. At zoom 2 the center is held within 0.25..0.75.
            const double half = 0.5 / v.zoom;
            // Dividing by zoom keeps the on-screen pan speed constant. For example, a rate of 0.25
            // over 0.04 s at zoom 1 moves x by 0.01.
            v.x = std::clamp(v.x + m_panRate * dt / v.zoom, half, 1.0 - half);
            v.y = std::clamp(v.y + m_tiltRate * dt / v.zoom, half, 1.0 - half);
            // At a clamped edge the view does not change, so no move is sent to the hub.
            if (v.x != m_view.x || v.y != m_view.y || v.zoom != m_view.zoom) {
                m_view = v;
                MoveView();
            }
        }
        // While moving or formatting, the worker ticks every kTick. Otherwise it sleeps until a
        // stop, reboot, format or nonzero rate wakes it.
        if (moving || m_formatting)
            m_wake.wait_for(lock, kTick);
        else
            m_wake.wait(lock, [&] {
                return m_stopping || m_rebootWanted || m_formatting || m_panRate != 0 || m_tiltRate != 0 ||
                       m_zoomRate != 0;
            });
        // After an idle sleep, last is reset so the idle time is not counted as motion in the next
        // step.
        if (!moving) last = Clock::now();
    }
}

}  // namespace ktcam
