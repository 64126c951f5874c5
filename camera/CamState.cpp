// Settings file and folders of a camera; see CamState.h.
#include "camera/CamState.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "iotc/iotc_device.h"

namespace ktcam {

namespace fs = std::filesystem;

// Copies the identity settings into the device record, using the camera's UID as its id.
ioctrl::tagDevInfo tagCamSettings::DevInfo(const std::string& uid) const {
    ioctrl::tagDevInfo d;
    d.deviceKind = deviceKind;
    d.lang = lang;
    d.odm = odm;
    d.devId = uid;
    d.musicFlag = musicFlag;
    d.ptzFlag = ptzFlag;
    d.streamFlag69 = streamFlag69;
    d.version = version;
    d.model = model;
    // At most four vendor characters go into a zeroed five-byte buffer, so the buffer always ends
    // in a zero; "AB" becomes 'A', 'B' and then zeros.
    char code[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < 4 && i < vendor.size(); ++i) code[i] = vendor[i];
    d.vendor = ioctrl::tagDevInfo::VendorCode(code);
    return d;
}

// Trailing slashes are dropped, but "/" alone is kept: "/data/cam//" becomes "/data/cam".
CCamState::CCamState(std::string dir) : m_dir(std::move(dir)) {
    while (m_dir.size() > 1 && m_dir.back() == '/') m_dir.pop_back();
}

bool CCamState::Open(const std::string& user, const std::string& password, std::string& error) {
    std::error_code ec;
    // The error code of create_directories is not consulted. Whether each path ends up as a
    // directory is the test, so folders that already exist pass.
    for (const std::string& d : {m_dir, RecordingsDir(), UploadsDir()}) {
        fs::create_directories(d, ec);
        if (!fs::is_directory(d)) {
            error = "cannot create the state folder " + d;
            return false;
        }
    }
    // Settings start from defaults, the caller's login and a seeded list of visible access points
    // before the file is read. Anything the file holds replaces these, including the caller's user
    // and password when the file has an account section.
    m_settings = tagCamSettings{};
    m_settings.user = user;
    m_settings.password = password;
    m_settings.visibleAps = {
        {"Quelix-Office", 0, 4, 82, 0}, {"Quelix-Guest", 0, 0, 47, 0}, {"Warehouse-5G", 0, 3, 64, 0}};
    std::ifstream in(SettingsPath(), std::ios::binary);
    bool loaded = false;
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // The text is parsed into a copy, so m_settings changes only when FromJson accepts it.
        tagCamSettings s = m_settings;
        if (FromJson(text.str(), s)) {
            m_settings = s;
            loaded = true;
        }
    }
    // A missing file, or one that does not parse, is replaced by the defaults. A file that parses
    // is not rewritten, even when some of its members were ignored.
    if (!loaded && !Save()) {
        error = "cannot write " + SettingsPath();
        return false;
    }
    return true;
}

// Returns errno when open fails: ENOENT for a missing file, and with O_NOFOLLOW also a failure
// when path is a symbolic link. Otherwise it returns 0. Only a regular file under 16384 bytes is
// read into text; any other file still gives 0 with text unchanged, and callers then judge it by
// that content.
int CCamState::ReadSecret(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 16384) {
        // Any group or other permission bit is reported, and the mode is set to 0600.
        if (st.st_mode & 077) {
            std::fprintf(stderr, "ktcam: %s was readable by others; now 0600\n", path.c_str());
            ::fchmod(fd, 0600);
        }
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
    }
    ::close(fd);
    return 0;
}

bool CCamState::TicketKey(std::string& hex, std::string& error) {
    const std::string path = TicketKeyPath();
    std::string text;
    // ENOENT is the first start. Any other failure to open stops here instead of making a new key.
    const int rc = ReadSecret(path, text);
    if (rc != 0 && rc != ENOENT) {
        error = "cannot read the ticket key " + path + ": " + std::strerror(rc);
        return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A valid key is exactly 64 lowercase hex digits once line ends are stripped. Uppercase digits
    // or a file of another length do not count.
    if (rc == 0 && text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos) {
        hex = text;
        return true;
    }
    // An existing but malformed file is reported and replaced. A missing file is created without a
    // message.
    if (rc == 0) std::fprintf(stderr, "ktcam: %s is damaged; a new ticket key replaces it\n", path.c_str());
    hex = iotc::MakeTicketKey();
    // The key is written with a trailing newline, which the stripping above removes on the next
    // read.
    if (!WriteFileAtomic(path, hex + "\n")) {
        error = "cannot write the ticket key " + path;
        return false;
    }
    return true;
}

bool CCamState::PrivateKey(std::string& pem, std::string& error) {
    const std::string path = KeyPath();
    std::string text;
    const int rc = ReadSecret(path, text);
    if (rc != 0 && rc != ENOENT) {
        error = "cannot read the device key " + path + ": " + std::strerror(rc);
        return false;
    }
    // A new device key is made only when the file is missing.
    if (rc == ENOENT) {
        pem = iotc::MakePrivateKey();
        if (!WriteFileAtomic(path, pem)) {
            error = "cannot write the device key " + path;
            return false;
        }
        return true;
    }
    // Unlike the ticket key, a key file that is present but yields no fingerprint is not
    // overwritten: Open fails and the file stays as it is.
    if (iotc::KeyFingerprintHex(text).empty()) {
        error = "the device key " + path + " is damaged (not an Ed25519 private key); it was left as it is";
        return false;
    }
    pem = text;
    return true;
}

bool CCamState::Save() const {
    return WriteFileAtomic(SettingsPath(), ToJson(m_settings));
}

// Writes path.tmp beside the target, forces it to disk with fsync, then renames it over path, so
// path holds either the old bytes or the whole new ones. Keeping the temp file in the same folder
// keeps the rename on one file system. It is created with mode 0600.
bool CCamState::WriteFileAtomic(const std::string& path, const std::string& bytes) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write that returns 0 or an error ends the loop. done then falls short, and the write
        // counts as failed.
        if (n <= 0) break;
        done += size_t(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temp file is removed and the file at path is left as it was.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Accepts one path component of 1..maxLen bytes. It refuses ".", any name containing ".." (so
// "a..b" too), control characters, DEL and both kinds of slash. "clip.mp4" passes.
bool CCamState::IsPlainName(const std::string& name, size_t maxLen) {
    if (name.empty() || name.size() > maxLen || name == "." || name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

// Serialises every setting as JSON with two-space indentation. Times of day are stored as minutes
// after midnight, so 07:30 becomes 450. Presets are keyed by their number as text, such as "3",
// because JSON object keys are strings.
std::string CCamState::ToJson(const tagCamSettings& s) {
    Json::Value root;
    Json::Value& dev = root["device"];
    dev["model"] = s.model;
    dev["version"] = s.version;
    dev["vendor"] = s.vendor;
    dev["kind"] = s.deviceKind;
    dev["odm"] = s.odm;
    dev["lang"] = s.lang;
    dev["ptz"] = s.ptzFlag;
    dev["music"] = s.musicFlag;
    dev["streamFlag"] = s.streamFlag69;
    root["account"]["user"] = s.user;
    root["account"]["password"] = s.password;
    Json::Value& wifi = root["wifi"];
    wifi["ssid"] = s.wifi.ssid;
    wifi["password"] = s.wifi.password;
    wifi["mode"] = s.wifi.mode;
    wifi["encType"] = s.wifi.encType;
    wifi["visible"] = Json::arrayValue;
    for (const auto& ap : s.visibleAps) {
        Json::Value a;
        a["ssid"] = ap.ssid;
        a["mode"] = ap.mode;
        a["encType"] = ap.encType;
        a["signal"] = ap.signal;
        wifi["visible"].append(a);
    }
    Json::Value& alarm = root["alarm"];
    alarm["enabled"] = s.alarm.enabled;
    alarm["sensitivity"] = s.alarm.sensitivity;
    alarm["buzzer"] = s.alarm.buzzer;
    alarm["record"] = s.alarm.record;
    alarm["push"] = s.alarm.push;
    alarm["start"] = s.alarm.startHour * 60 + s.alarm.startMinute;
    alarm["end"] = s.alarm.endHour * 60 + s.alarm.endMinute;
    Json::Value& rec = root["record"];
    rec["mode"] = s.record.mode;
    rec["start"] = s.record.startHour * 60 + s.record.startMinute;
    rec["end"] = s.record.endHour * 60 + s.record.endMinute;
    root["sound"]["microphone"] = s.sound.microphone;
    root["sound"]["speaker"] = s.sound.speaker;
    root["time"]["zoneMinutes"] = s.timeZoneMinutes;
    // Json::Int64 selects JsonCpp's 64-bit integer constructor for the offset.
    root["time"]["clockOffsetSeconds"] = Json::Int64(s.clockOffsetSeconds);
    root["card"]["capacityMB"] = s.cardCapacityMB;
    root["card"]["state"] = s.cardState;
    Json::Value& presets = root["presets"];
    presets = Json::objectValue;
    for (const auto& [point, v] : s.presets) {
        Json::Value p;
        p["x"] = v.x;
        p["y"] = v.y;
        p["zoom"] = v.zoom;
        presets[std::to_string(point)] = p;
    }
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    return Json::writeString(b, root) + "\n";
}

namespace {

// Members that are missing or of the wrong kind keep the value already in place.
template <typename T>
void Take(const Json::Value& v, const char* key, T& out, long lo, long hi) {
    // Only an integer member inside lo..hi is taken. A number out of range (such as sensitivity 7
    // against 0..4), a string or a missing key keeps out as it was.
    const Json::Value& m = v[key];
    if (m.isInt64() && m.asInt64() >= lo && m.asInt64() <= hi) out = T(m.asInt64());
}
void TakeStr(const Json::Value& v, const char* key, std::string& out, size_t maxLen) {
    const Json::Value& m = v[key];
    if (m.isString() && m.asString().size() <= maxLen) out = m.asString();
}
void TakeMinutes(const Json::Value& v, const char* key, uint8_t& hour, uint8_t& minute) {
    // m stays -1 when the member is absent or outside 0..1439, and then hour and minute are left
    // alone. 450 gives hour 7 and minute 30.
    int m = -1;
    Take(v, key, m, 0, 24 * 60 - 1);
    if (m >= 0) hour = uint8_t(m / 60), minute = uint8_t(m % 60);
}
void TakeMinutes(const Json::Value& v, const char* key, uint32_t& hour, uint32_t& minute) {
    int m = -1;
    Take(v, key, m, 0, 24 * 60 - 1);
    if (m >= 0) hour = uint32_t(m / 60), minute = uint32_t(m % 60);
}

}  // namespace

// Returns false only when the text is not JSON or its root is not an object, and s is then
// untouched. Otherwise each section that is an object is read member by member; missing sections
// and rejected members keep what s already held.
bool CCamState::FromJson(const std::string& text, tagCamSettings& s) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
        return false;
    const Json::Value& dev = root["device"];
    if (dev.isObject()) {
        // Length limits are in bytes: 19 for the model, 15 for the version and 4 for the vendor
        // code that DevInfo packs. Longer strings are ignored, not truncated.
        TakeStr(dev, "model", s.model, 19);
        TakeStr(dev, "version", s.version, 15);
        TakeStr(dev, "vendor", s.vendor, 4);
        Take(dev, "kind", s.deviceKind, 0, 255);
        Take(dev, "odm", s.odm, 0, 0xFFFFFFFFL);
        Take(dev, "lang", s.lang, 0, 255);
        Take(dev, "ptz", s.ptzFlag, 0, 255);
        Take(dev, "music", s.musicFlag, 0, 255);
        Take(dev, "streamFlag", s.streamFlag69, 0, 255);
    }
    const Json::Value& account = root["account"];
    if (account.isObject()) {
        TakeStr(account, "user", s.user, 31);
        TakeStr(account, "password", s.password, 31);
    }
    const Json::Value& wifi = root["wifi"];
    if (wifi.isObject()) {
        TakeStr(wifi, "ssid", s.wifi.ssid, 31);
        TakeStr(wifi, "password", s.wifi.password, 31);
        Take(wifi, "mode", s.wifi.mode, 0, 255);
        Take(wifi, "encType", s.wifi.encType, 0, 255);
        // A "visible" array replaces the whole list, even when the array is empty. Entries that
        // are not objects or have no ssid are skipped.
        if (wifi["visible"].isArray()) {
            s.visibleAps.clear();
            for (const auto& a : wifi["visible"]) {
                if (!a.isObject()) continue;
                ioctrl::SWifiAp ap;
                TakeStr(a, "ssid", ap.ssid, 31);
                Take(a, "mode", ap.mode, 0, 255);
                Take(a, "encType", ap.encType, 0, 255);
                Take(a, "signal", ap.signal, 0, 100);
                if (!ap.ssid.empty()) s.visibleAps.push_back(ap);
            }
        }
    }
    const Json::Value& alarm = root["alarm"];
    if (alarm.isObject()) {
        Take(alarm, "enabled", s.alarm.enabled, 0, 1);
        Take(alarm, "sensitivity", s.alarm.sensitivity, 0, 4);
        Take(alarm, "buzzer", s.alarm.buzzer, 0, 1);
        Take(alarm, "record", s.alarm.record, 0, 1);
        Take(alarm, "push", s.alarm.push, 0, 1);
        TakeMinutes(alarm, "start", s.alarm.startHour, s.alarm.startMinute);
        TakeMinutes(alarm, "end", s.alarm.endHour, s.alarm.endMinute);
    }
    const Json::Value& rec = root["record"];
    if (rec.isObject()) {
        Take(rec, "mode", s.record.mode, 0, 255);
        TakeMinutes(rec, "start", s.record.startHour, s.record.startMinute);
        TakeMinutes(rec, "end", s.record.endHour, s.record.endMinute);
    }
    if (root["sound"].isObject()) {
        Take(root["sound"], "microphone", s.sound.microphone, 0, 1);
        Take(root["sound"], "speaker", s.sound.speaker, 0, 1);
    }
    if (root["time"].isObject()) {
        // Zones from -720 to 840 minutes span UTC-12:00 to UTC+14:00.
        Take(root["time"], "zoneMinutes", s.timeZoneMinutes, -720, 840);
        Take(root["time"], "clockOffsetSeconds", s.clockOffsetSeconds, -(1L << 40), 1L << 40);
    }
    if (root["card"].isObject()) {
        Take(root["card"], "capacityMB", s.cardCapacityMB, 0, 0x7FFFFFFFL);
        Take(root["card"], "state", s.cardState, 0, 4);
    }
    // A presets object replaces all presets. Keys must be whole decimal numbers in 0..255, so "7"
    // is taken but "7a" and "300" are not. A coordinate missing from an entry keeps tagPtzView's
    // default.
    if (root["presets"].isObject()) {
        s.presets.clear();
        for (const auto& key : root["presets"].getMemberNames()) {
            const Json::Value& p = root["presets"][key];
            char* end = nullptr;
            const long point = std::strtol(key.c_str(), &end, 10);
            if (*end || point < 0 || point > 255 || !p.isObject()) continue;
            tagPtzView v;
            if (p["x"].isNumeric()) v.x = p["x"].asDouble();
            if (p["y"].isNumeric()) v.y = p["y"].asDouble();
            if (p["zoom"].isNumeric()) v.zoom = p["zoom"].asDouble();
            s.presets[int(point)] = v;
        }
    }
    return true;
}

}  // namespace ktcam
