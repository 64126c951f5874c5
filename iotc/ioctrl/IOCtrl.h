// The catalogue of camera control messages: every message type the client and
// the camera exchange, and every payload as a struct with its exact length and
// explicit little-endian Encode/Decode. Decode reads a short payload as
// zero-padded and never past the bytes received; list replies bound their entry
// count by the received length. Used by both sides, the client's device link
// and the camera program, so the layouts live in this one place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ByteCodec.h"

namespace ioctrl {

// Message types ("Req" to the camera, "Resp" from it).
enum : uint32_t {
    IOCTRL_LOGIN_REQ = 0x880,
    IOCTRL_LOGIN_RESP = 0x881,
    IOCTRL_HEART_REQ = 0x890,
    IOCTRL_HEART_RESP = 0x891,
    IOCTRL_LIVE_START = 0x1FF,
    IOCTRL_LIVE_STOP = 0x2FF,
    IOCTRL_PTZ_COMMAND = 0x1001,
    IOCTRL_WIFI_LIST_REQ = 0x340,
    IOCTRL_WIFI_LIST_RESP = 0x341,
    IOCTRL_WIFI_SET_REQ = 0x342,
    IOCTRL_WIFI_SET_RESP = 0x343,
    IOCTRL_ALARM_GET_REQ = 0x882,
    IOCTRL_ALARM_GET_RESP = 0x883,
    IOCTRL_ALARM_SET_REQ = 0x884,
    IOCTRL_ALARM_SET_RESP = 0x885,
    IOCTRL_RECORD_GET_REQ = 0x312,
    IOCTRL_RECORD_GET_RESP = 0x313,
    IOCTRL_RECORD_SET_REQ = 0x310,
    IOCTRL_RECORD_SET_RESP = 0x311,
    IOCTRL_SOUND_GET_REQ = 0x886,
    IOCTRL_SOUND_GET_RESP = 0x887,
    IOCTRL_SOUND_SET_REQ = 0x888,
    IOCTRL_SOUND_SET_RESP = 0x889,
    IOCTRL_TF_STATUS_REQ = 0x856,
    IOCTRL_TF_STATUS_RESP = 0x857,
    IOCTRL_TF_FORMAT_REQ = 0x380,
    IOCTRL_TF_FORMAT_RESP = 0x381,
    IOCTRL_TIMEZONE_GET_REQ = 0x3A0,
    IOCTRL_TIMEZONE_GET_RESP = 0x3A1,
    IOCTRL_TIME_SET_REQ = 0x816,
    IOCTRL_TIME_SET_RESP = 0x817,
    IOCTRL_PASSWORD_SET_REQ = 0x332,
    IOCTRL_PASSWORD_SET_RESP = 0x333,
    IOCTRL_REBOOT_REQ = 0x852,
    IOCTRL_REBOOT_RESP = 0x853,
    IOCTRL_UPDATE_REQ = 0x88A,
    IOCTRL_UPDATE_RESP = 0x88B,
    IOCTRL_UPLOAD_REQ = 0x8A2,
    IOCTRL_UPLOAD_RESP = 0x8A3,
    IOCTRL_RECORD_DATE_REQ = 0x892,
    IOCTRL_RECORD_DATE_RESP = 0x893,
    IOCTRL_RECORD_FILE_REQ = 0x89E,
    IOCTRL_RECORD_FILE_RESP = 0x89F,
    IOCTRL_DOWNLOAD_REQ = 0x8A0,
    IOCTRL_DOWNLOAD_RESP = 0x8A1,
    // Talk-back: the client asks for the camera's speaker, then sends its voice
    // as talk frames of the AV layer; the camera answers every request.
    IOCTRL_TALK_START_REQ = 0x7A0,
    IOCTRL_TALK_START_RESP = 0x7A1,
    IOCTRL_TALK_STOP_REQ = 0x7A2,
    IOCTRL_TALK_STOP_RESP = 0x7A3,
    // The recordings on the camera's card as spans of time (for a timeline).
    IOCTRL_RECORD_SPANS_REQ = 0x7B0,
    IOCTRL_RECORD_SPANS_RESP = 0x7B1,
    // An event the camera tells its logged-in users of, unasked.
    IOCTRL_EVENT_NOTIFY = 0x7C0,
    // Received but not acted on by the client.
    IOCTRL_PLAYBACK_CTRL_RESP = 0x31B,
    IOCTRL_IGNORED_321 = 0x321,
};

// Types the client hands to the configuration sink although no dialog reads them.
inline bool IsRoutedOnly(uint32_t type) {
    switch (type) {
        case 0x319:
        case 0x331:
        case 0x371:
        case 0x373:
        case 0x3B1:
        case 0x819:
        case 0x853:
        case 0x88D: return true;
        default: return false;
    }
}

// Replies the client hands to its configuration sink (the settings and
// download dialogs), whether a dialog reads them or not.
inline bool IsConfigReply(uint32_t type) {
    switch (type) {
        case IOCTRL_RECORD_SET_RESP:
        case IOCTRL_RECORD_GET_RESP:
        case IOCTRL_PASSWORD_SET_RESP:
        case IOCTRL_WIFI_LIST_RESP:
        case IOCTRL_WIFI_SET_RESP:
        case IOCTRL_TF_FORMAT_RESP:
        case IOCTRL_TIMEZONE_GET_RESP:
        case IOCTRL_TIME_SET_RESP:
        case IOCTRL_TF_STATUS_RESP:
        case IOCTRL_ALARM_GET_RESP:
        case IOCTRL_ALARM_SET_RESP:
        case IOCTRL_SOUND_GET_RESP:
        case IOCTRL_SOUND_SET_RESP:
        case IOCTRL_UPDATE_RESP:
        case IOCTRL_RECORD_DATE_RESP:
        case IOCTRL_RECORD_FILE_RESP:
        case IOCTRL_DOWNLOAD_RESP:
        case IOCTRL_UPLOAD_RESP: return true;
        default: return IsRoutedOnly(type);
    }
}

// The camera's talk answers, which the client hands to the camera's session.
inline bool IsTalkReply(uint32_t type) {
    return type == IOCTRL_TALK_START_RESP || type == IOCTRL_TALK_STOP_RESP;
}

// Messages of the camera's own accord that the client hands on like replies.
inline bool IsCameraNotice(uint32_t type) {
    return IsTalkReply(type) || type == IOCTRL_EVENT_NOTIFY;
}

// Fixed request lengths of the messages that carry no fields of interest.
inline constexpr size_t kRebootReqSize = 12;
inline constexpr size_t kUpdateReqSize = 320;
inline constexpr size_t kUploadReqSize = 136;

// Login reply, kept by the client's session (156 bytes).
struct tagDevInfo {
    static constexpr size_t kSize = 156;
    uint8_t deviceKind = 0;    // 3 sets the stream flag of the stream request
    uint8_t lang = 0;          // sent as "lang" in the update check
    uint32_t odm = 0;          // sent as "odm"
    std::string devId;         // 32 bytes, sent as "devid"
    uint8_t musicFlag = 0;     // shows the music upload
    uint8_t ptzFlag = 0;       // shows the PTZ panel
    uint8_t streamFlag69 = 0;  // non-zero sets the stream flag
    std::string version;       // 16 bytes: 14 digits, yyyymmddhhmmss
    std::string model;         // 20 bytes
    uint32_t vendor = 0;       // four ASCII letters; 0: record not valid

    std::vector<uint8_t> Encode() const {
        ByteWriter w(kSize);
        w.U8(0, deviceKind).U8(3, lang).U32(4, odm).Str(8, 32, devId).U8(40, musicFlag).U8(68, ptzFlag);
        w.U8(69, streamFlag69).Str(76, 16, version).Str(92, 20, model).U32(112, vendor);
        return w.Take();
    }
    static tagDevInfo Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        tagDevInfo d;
        d.deviceKind = r.U8(0);
        d.lang = r.U8(3);
        d.odm = r.U32(4);
        d.devId = r.Str(8, 32);
        d.musicFlag = r.U8(40);
        d.ptzFlag = r.U8(68);
        d.streamFlag69 = r.U8(69);
        d.version = r.Str(76, 16);
        d.model = r.Str(92, 20);
        d.vendor = r.U32(112);
        return d;
    }
    bool IsValid() const { return vendor != 0; }
    // The stream flag of a stream request made for a session holding this record.
    uint8_t StreamFlag() const { return IsValid() && (deviceKind == 3 || streamFlag69 != 0) ? 1 : 0; }
    // A vendor's four letters as the record holds them (the first in the lowest byte).
    static uint32_t VendorCode(std::string_view letters) {
        return ByteReader(letters.data(), std::min<size_t>(letters.size(), 4)).U32(0);
    }
};

// Heartbeat (32 bytes).
struct SHeartbeat {
    static constexpr size_t kSize = 32;
    uint32_t count = 0;  // the session's heartbeat count after the increment
    double time = 0;     // seconds since 1970
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U32(0, count).F64(8, time).Take(); }
    static SHeartbeat Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SHeartbeat{r.U32(0), r.F64(8)};
    }
};

// Live start and stop (8 bytes); the stop repeats the start's bytes.
struct SStreamRequest {
    static constexpr size_t kSize = 8;
    uint32_t channel = 0;
    uint8_t streamIndex = 0;  // 0 main, 1 sub
    uint8_t streamFlag = 0;
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).U32(0, channel).U8(4, streamIndex).U8(5, streamFlag).Take();
    }
    static SStreamRequest Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SStreamRequest{r.U32(0), r.U8(4), r.U8(5)};
    }
};

// PTZ command (8 bytes).
struct SPtzCommand {
    static constexpr size_t kSize = 8;
    uint8_t control =
        0;  // control code (0 stop, 1 up, 2 down, 3 left, 6 right, 10 preset set, 12 preset call ...)
    uint8_t speed = 0;
    uint8_t point = 0;
    uint8_t channel = 0;
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).U8(0, control).U8(1, speed).U8(2, point).U8(5, channel).Take();
    }
    static SPtzCommand Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SPtzCommand{r.U8(0), r.U8(1), r.U8(2), r.U8(5)};
    }
};

// PTZ control codes of the command.
enum : uint8_t {
    kPtzStop = 0,
    kPtzUp = 1,
    kPtzDown = 2,
    kPtzLeft = 3,
    kPtzLeftUp = 4,
    kPtzLeftDown = 5,
    kPtzRight = 6,
    kPtzRightUp = 7,
    kPtzRightDown = 8,
    kPtzPresetSet = 10,
    kPtzPresetCall = 12,
    kPtzAuto = 21,
    kPtzAutoStop = 22,
    kPtzZoomIn = 23,
    kPtzZoomOut = 24,
    kPtzFocusNear = 25,
    kPtzFocusFar = 26,
};

// One access point of the Wi-Fi list (36 bytes).
struct SWifiAp {
    static constexpr size_t kSize = 36;
    std::string ssid;  // 32 bytes, UTF-8
    uint8_t mode = 0;
    uint8_t encType = 0;
    uint8_t signal = 0;  // percent
    uint8_t status = 0;
};

// Wi-Fi list reply: u32 count, then count records.
struct SWifiList {
    std::vector<SWifiAp> aps;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(4 + SWifiAp::kSize * aps.size());
        w.U32(0, uint32_t(aps.size()));
        for (size_t i = 0; i < aps.size(); ++i) {
            const size_t at = 4 + SWifiAp::kSize * i;
            w.Str(at, 32, aps[i].ssid).U8(at + 32, aps[i].mode).U8(at + 33, aps[i].encType);
            w.U8(at + 34, aps[i].signal).U8(at + 35, aps[i].status);
        }
        return w.Take();
    }
    static SWifiList Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        SWifiList list;
        const size_t fits = size >= 4 ? (size - 4) / SWifiAp::kSize : 0;
        const size_t n = std::min<size_t>(r.U32(0), fits);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = 4 + SWifiAp::kSize * i;
            list.aps.push_back(
                SWifiAp{r.Str(at, 32), r.U8(at + 32), r.U8(at + 33), r.U8(at + 34), r.U8(at + 35)});
        }
        return list;
    }
};

// Wi-Fi set (76 bytes).
struct SWifiSet {
    static constexpr size_t kSize = 76;
    std::string ssid;      // 32 bytes
    std::string password;  // 32 bytes
    uint8_t mode = 0;
    uint8_t encType = 0;
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).Str(0, 32, ssid).Str(32, 32, password).U8(64, mode).U8(65, encType).Take();
    }
    static SWifiSet Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SWifiSet{r.Str(0, 32), r.Str(32, 32), r.U8(64), r.U8(65)};
    }
};

// Alarm settings, get reply and set request (22 bytes).
struct SAlarm {
    static constexpr size_t kSize = 22;
    uint8_t enabled = 0;
    uint8_t sensitivity = 2;  // 0 very low .. 4 very high
    uint8_t buzzer = 0;
    uint8_t record = 0;
    uint8_t push = 0;
    uint8_t startHour = 0, startMinute = 0, endHour = 23, endMinute = 59;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(kSize);
        w.U8(0, enabled).U8(1, sensitivity).U8(2, buzzer).U8(3, record).U8(4, push);
        w.U8(18, startHour).U8(19, startMinute).U8(20, endHour).U8(21, endMinute);
        return w.Take();
    }
    static SAlarm Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SAlarm{r.U8(0), r.U8(1), r.U8(2), r.U8(3), r.U8(4), r.U8(18), r.U8(19), r.U8(20), r.U8(21)};
    }
};

// Record schedule, get reply and set request (28 bytes).
struct SRecordSchedule {
    static constexpr size_t kSize = 28;
    uint32_t channel = 0;
    uint32_t mode = 0;  // sent as 4 when on, 0 when off; read as on when non-zero
    uint32_t startHour = 0, startMinute = 0, endHour = 23, endMinute = 59;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(kSize);
        w.U32(0, channel)
            .U32(4, mode)
            .U32(8, startHour)
            .U32(12, startMinute)
            .U32(16, endHour)
            .U32(20, endMinute);
        return w.Take();
    }
    static SRecordSchedule Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SRecordSchedule{r.U32(0), r.U32(4), r.U32(8), r.U32(12), r.U32(16), r.U32(20)};
    }
};

// Sound settings (2 bytes).
struct SSound {
    static constexpr size_t kSize = 2;
    uint8_t microphone = 0;
    uint8_t speaker = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U8(0, microphone).U8(1, speaker).Take(); }
    static SSound Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SSound{r.U8(0), r.U8(1)};
    }
};

// Talk request (start or stop, 8 bytes): u32 channel at 0.
struct STalkRequest {
    static constexpr size_t kSize = 8;
    uint32_t channel = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U32(0, channel).Take(); }
    static STalkRequest Decode(const void* data, size_t size) {
        return STalkRequest{ByteReader(data, size).U32(0)};
    }
};

// Talk answer (8 bytes): result at 0, and for a granted start the format the
// camera wants its talk frames in: audio codec (as in frame information) at 4,
// frame-information flags (sample rate, bits, channels) at 6, frame length in
// milliseconds at 7.
struct STalkReply {
    static constexpr size_t kSize = 8;
    enum : int32_t {
        kGranted = 0,
        kBusy = 1,        // another client is talking
        kSpeakerOff = 2,  // the speaker is switched off in the camera's sound settings
        kNoSpeaker = 3,   // the camera cannot play sound
        kBadRequest = 4,  // the request was not understood
    };
    int32_t result = kGranted;
    uint16_t codec = 0;
    uint8_t flags = 0;
    uint8_t frameMs = 0;
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).I32(0, result).U16(4, codec).U8(6, flags).U8(7, frameMs).Take();
    }
    static STalkReply Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return STalkReply{r.I32(0), r.U16(4), r.U8(6), r.U8(7)};
    }
};

// Spans request (8 bytes): the recordings that overlap [from, to], UTC seconds since 1970.
struct SRecordSpansRequest {
    static constexpr size_t kSize = 8;
    uint32_t from = 0;
    uint32_t to = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U32(0, from).U32(4, to).Take(); }
    static SRecordSpansRequest Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SRecordSpansRequest{r.U32(0), r.U32(4)};
    }
};

// One recording as a span of time: its start (UTC seconds), its length in
// milliseconds and its file name (as the file list names it).
struct SRecordSpan {
    static constexpr size_t kSize = 44;
    static constexpr size_t kNameSize = 36;
    uint32_t start = 0;
    uint32_t durationMs = 0;
    std::string name;
};

// Spans reply (16-byte head, then SRecordSpan entries): u32 result at 0 (0,
// or 1 for a request not understood), u32 total spans at 4, u32 index of the
// first entry at 8, u8 entries in this reply at 12, u8 1 on the last reply at
// 13. A long answer comes in several replies, oldest spans first.
struct SRecordSpans {
    static constexpr size_t kHeadSize = 16;
    static constexpr size_t kPerReply = 64;
    uint32_t result = 0;
    uint32_t total = 0;
    uint32_t first = 0;
    bool last = true;
    std::vector<SRecordSpan> spans;
    std::vector<uint8_t> Encode() const {
        const size_t n = std::min(spans.size(), kPerReply);
        ByteWriter w(kHeadSize + n * SRecordSpan::kSize);
        w.U32(0, result).U32(4, total).U32(8, first).U8(12, uint8_t(n)).U8(13, last ? 1 : 0);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = kHeadSize + i * SRecordSpan::kSize;
            w.U32(at, spans[i].start)
                .U32(at + 4, spans[i].durationMs)
                .Str(at + 8, SRecordSpan::kNameSize, spans[i].name);
        }
        return w.Take();
    }
    static SRecordSpans Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        SRecordSpans s{r.U32(0), r.U32(4), r.U32(8), r.U8(13) != 0, {}};
        const size_t n =
            std::min<size_t>(r.U8(12), size < kHeadSize ? 0 : (size - kHeadSize) / SRecordSpan::kSize);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = kHeadSize + i * SRecordSpan::kSize;
            s.spans.push_back({r.U32(at), r.U32(at + 4), r.Str(at + 8, SRecordSpan::kNameSize)});
        }
        return s;
    }
};

// Event notice (16-byte head, then a JPEG of the moment): capture time in ms
// since 1970 at 0, kind at 8 (1 motion), at 9 bit 0 set when the camera
// records the event on its card, JPEG length at 12.
struct SEventNotice {
    static constexpr size_t kHeadSize = 16;
    static constexpr size_t kMaxJpeg = 16384 - kHeadSize;
    enum : uint8_t { kMotion = 1 };
    uint64_t timeMs = 0;
    uint8_t kind = kMotion;
    bool recorded = false;
    std::vector<uint8_t> jpeg;  // empty: no picture (one too large for a message is left out)
    std::vector<uint8_t> Encode() const {
        const size_t n = jpeg.size() <= kMaxJpeg ? jpeg.size() : 0;
        ByteWriter w(kHeadSize + n);
        w.U64(0, timeMs).U8(8, kind).U8(9, recorded ? 1 : 0).U32(12, uint32_t(n));
        auto bytes = w.Take();
        std::copy(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(n), bytes.begin() + kHeadSize);
        return bytes;
    }
    static SEventNotice Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        SEventNotice e{r.U64(0), r.U8(8), (r.U8(9) & 1) != 0, {}};
        const size_t n = r.U32(12);
        if (size >= kHeadSize && n <= size - kHeadSize) {
            const auto* p = static_cast<const uint8_t*>(data) + kHeadSize;
            e.jpeg.assign(p, p + n);
        }
        return e;
    }
};

// Memory-card status (16 bytes).
struct STfStatus {
    static constexpr size_t kSize = 16;
    uint32_t state = 0;  // 0 no card, 1 normal, 2 not formatted, 3 formatted, 4 read-only, 5 formatting
    uint32_t capacityMB = 0;
    uint32_t freeMB = 0;
    uint32_t progress = 0;  // percent, in state 5
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).U32(0, state).U32(4, capacityMB).U32(8, freeMB).U32(12, progress).Take();
    }
    static STfStatus Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return STfStatus{r.U32(0), r.U32(4), r.U32(8), r.U32(12)};
    }
};

// Replies that carry a u32 result at 0 (0 = success).
struct SResult {
    static constexpr size_t kSize = 4;
    uint32_t result = 0;
    std::vector<uint8_t> Encode(size_t size = kSize) const { return ByteWriter(size).U32(0, result).Take(); }
    static SResult Decode(const void* data, size_t size) { return SResult{ByteReader(data, size).U32(0)}; }
};

// Memory-card format reply: u8 result at 4.
struct SFormatResult {
    static constexpr size_t kSize = 8;
    uint8_t result = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U8(4, result).Take(); }
    static SFormatResult Decode(const void* data, size_t size) {
        return SFormatResult{ByteReader(data, size).U8(4)};
    }
};

// Time zone reply: i32 offset in minutes east of UTC at 8.
struct STimeZone {
    static constexpr size_t kSize = 12;
    int32_t offsetMinutes = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).I32(8, offsetMinutes).Take(); }
    static STimeZone Decode(const void* data, size_t size) {
        return STimeZone{ByteReader(data, size).I32(8)};
    }
};

// The offsets a camera takes, minutes east of UTC.
inline const std::vector<int>& TimeZoneOffsets() {
    static const std::vector<int> offsets = {-720, -660, -600, -540, -480, -420, -360, -300, -240, -210,
                                             -180, -150, -120, -60,  0,    60,   120,  180,  210,  240,
                                             270,  300,  360,  390,  420,  480,  540,  600,  660,  720};
    return offsets;
}

// Time set (12 bytes), UTC.
struct STimeSet {
    static constexpr size_t kSize = 12;
    uint16_t year = 1970;
    uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
    uint8_t flag = 1;
    int32_t offsetMinutes = 0;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(kSize);
        w.U16(0, year).U8(2, month).U8(3, day).U8(4, hour).U8(5, minute).U8(6, second).U8(7, flag);
        return w.I32(8, offsetMinutes).Take();
    }
    static STimeSet Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return STimeSet{r.U16(0), r.U8(2), r.U8(3), r.U8(4), r.U8(5), r.U8(6), r.U8(7), r.I32(8)};
    }
};

// Password set (96 bytes).
struct SPasswordSet {
    static constexpr size_t kSize = 96;
    std::string user, oldPassword, newPassword;  // 32 bytes each
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).Str(0, 32, user).Str(32, 32, oldPassword).Str(64, 32, newPassword).Take();
    }
    static SPasswordSet Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return SPasswordSet{r.Str(0, 32), r.Str(32, 32), r.Str(64, 32)};
    }
};

// A point in time of a record query (8 bytes).
struct STimeDay {
    uint16_t year = 0;
    uint8_t month = 0, day = 0, weekday = 0, hour = 0, minute = 0, second = 0;
};

// Record date and file queries (24 bytes).
struct SRecordQuery {
    static constexpr size_t kSize = 24;
    uint32_t channel = 0;
    STimeDay start, end;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(kSize);
        w.U32(0, channel);
        for (const auto& [at, t] : {std::pair<size_t, const STimeDay&>{4, start}, {12, end}}) {
            w.U16(at, t.year).U8(at + 2, t.month).U8(at + 3, t.day).U8(at + 4, t.weekday);
            w.U8(at + 5, t.hour).U8(at + 6, t.minute).U8(at + 7, t.second);
        }
        return w.Take();
    }
    static SRecordQuery Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        auto day = [&](size_t at) {
            return STimeDay{r.U16(at),    r.U8(at + 2), r.U8(at + 3), r.U8(at + 4),
                            r.U8(at + 5), r.U8(at + 6), r.U8(at + 7)};
        };
        return SRecordQuery{r.U32(0), day(4), day(12)};
    }
};

// One day with recordings.
struct SRecordDate {
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
};

// Date list reply: last-part flag at 9, entry count at 10, 20-byte entries from 12.
struct SDateList {
    static constexpr size_t kEntry = 20;
    static constexpr size_t kMaxEntries = 255;
    uint8_t lastPart = 0;
    std::vector<SRecordDate> dates;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(12 + kEntry * dates.size());
        w.U8(9, lastPart).U8(10, uint8_t(dates.size()));
        for (size_t i = 0; i < dates.size(); ++i) {
            const size_t at = 12 + kEntry * i;
            w.U16(at, dates[i].year).U8(at + 2, dates[i].month).U8(at + 3, dates[i].day);
        }
        return w.Take();
    }
    static SDateList Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        SDateList list;
        list.lastPart = r.U8(9);
        const size_t fits = size >= 12 ? (size - 12) / kEntry : 0;
        const size_t n = std::min<size_t>(r.U8(10), fits);
        for (size_t i = 0; i < n; ++i) {
            const size_t at = 12 + kEntry * i;
            list.dates.push_back(SRecordDate{r.U16(at), r.U8(at + 2), r.U8(at + 3)});
        }
        return list;
    }
};

// File list reply: last-part flag at 9, entry count at 10, 52-byte entries from
// 12 with the file name 18 bytes into each entry (34 bytes, at most 33 characters).
struct SFileList {
    static constexpr size_t kEntry = 52;
    static constexpr size_t kNameAt = 18;
    static constexpr size_t kNameSize = kEntry - kNameAt;
    static constexpr size_t kMaxEntries = 255;
    uint8_t lastPart = 0;
    std::vector<std::string> names;
    std::vector<uint8_t> Encode() const {
        ByteWriter w(12 + kEntry * names.size());
        w.U8(9, lastPart).U8(10, uint8_t(names.size()));
        for (size_t i = 0; i < names.size(); ++i) w.Str(12 + kEntry * i + kNameAt, kNameSize, names[i]);
        return w.Take();
    }
    static SFileList Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        SFileList list;
        list.lastPart = r.U8(9);
        const size_t fits = size >= 12 ? (size - 12) / kEntry : 0;
        const size_t n = std::min<size_t>(r.U8(10), fits);
        for (size_t i = 0; i < n; ++i) list.names.push_back(r.Str(12 + kEntry * i + kNameAt, kNameSize));
        return list;
    }
};

// Download request (136 bytes): the camera's file name.
struct SDownloadRequest {
    static constexpr size_t kSize = 136;
    std::string fileName;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).Str(0, kSize, fileName).Take(); }
    static SDownloadRequest Decode(const void* data, size_t size) {
        return SDownloadRequest{ByteReader(data, size).Str(0, kSize)};
    }
};

// Download and upload replies: the IOTC channel of the transfer at 4.
struct STransferReply {
    static constexpr size_t kSize = 8;
    uint32_t result = 0;
    uint32_t channel = 0;
    std::vector<uint8_t> Encode() const { return ByteWriter(kSize).U32(0, result).U32(4, channel).Take(); }
    static STransferReply Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return STransferReply{r.U32(0), r.U32(4)};
    }
};

// Header of a file transfer (152 bytes), sent before the file and returned as
// the acknowledgement with the completion flag set.
struct tagFileHead {
    static constexpr size_t kSize = 152;
    static constexpr size_t kNameSize = 128;
    std::string fileName;  // at most 127 bytes, cut on a UTF-8 boundary
    uint64_t fileSize = 0;
    uint32_t complete = 0;  // 1: the receiver has the whole file
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize).Str(0, kNameSize, fileName).U64(136, fileSize).U32(144, complete).Take();
    }
    static tagFileHead Decode(const void* data, size_t size) {
        ByteReader r(data, size);
        return tagFileHead{r.Str(0, kNameSize), r.U64(136), r.U32(144)};
    }
};

// LAN search packets (UDP): the 8-byte request and the reply carrying the
// camera's 108-byte device record (UID at 0, device kind at 33).
struct SLanSearchRequest {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kMagic0 = 0x4844;
    static constexpr uint32_t kMagic1 = 0x113;
    static std::vector<uint8_t> Encode() { return ByteWriter(kSize).U32(0, kMagic0).U32(4, kMagic1).Take(); }
    static bool Matches(const void* data, size_t size) {
        ByteReader r(data, size);
        return size >= kSize && r.U32(0) == kMagic0 && r.U32(4) == kMagic1;
    }
};

struct SLanSearchReply {
    static constexpr size_t kSize = 116;
    static constexpr size_t kRecordSize = 108;
    static constexpr uint32_t kMagic0 = 116;
    static constexpr uint32_t kMagic1 = 0x03404324;
    std::string uid;         // string at record offset 0
    uint8_t deviceKind = 0;  // record offset 33
    std::vector<uint8_t> Encode() const {
        return ByteWriter(kSize)
            .U32(0, kMagic0)
            .U32(4, kMagic1)
            .Str(8, 33, uid)
            .U8(8 + 33, deviceKind)
            .Take();
    }
    static bool Matches(const void* data, size_t size) {
        ByteReader r(data, size);
        return size >= kSize && r.U32(0) == kMagic0 && r.U32(4) == kMagic1;
    }
};

}  // namespace ioctrl
