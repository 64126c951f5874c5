// Command-line parsing of ktcam; see CamOptions.h.
#include "camera/CamOptions.h"

#include "camera/RtspSource.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ktcam {

namespace {

// Parses a whole decimal string into lo..hi. errno is cleared first because strtol sets it only on
// overflow. Any characters left after the digits (as in "25fps") or a value out of range fail, and
// out is left untouched on every failure.
bool ToInt(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Works like ToInt for a real number. The range test is negated so that a NaN, for which every
// comparison is false, is refused too: "0.5" passes for lo 0.04 and hi 60, "nan" does not.
bool ToDouble(const std::string& s, double lo, double hi, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (*end || !(v >= lo && v <= hi)) return false;
    out = v;
    return true;
}

// Reads "WxH": "1280x720" gives 1280 and 720. Each side must be 16..4096 and even, so "641x360"
// fails. w and h change only when both sides pass.
bool ToSize(const std::string& s, int& w, int& h) {
    const size_t x = s.find('x');
    long a = 0, b = 0;
    if (x == std::string::npos || !ToInt(s.substr(0, x), 16, 4096, a) || !ToInt(s.substr(x + 1), 16, 4096, b))
        return false;
    if (a % 2 || b % 2) return false;
    w = int(a);
    h = int(b);
    return true;
}

// First line of a small file, without its line end; false for a file that
// cannot be read or holds no line.
bool ReadFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path);
    // getline already drops the '\n'; the loop below also strips a '\r' left by CRLF line ends. A
    // first line that ends up empty counts as no line.
    if (!in || !std::getline(in, line)) return false;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return !line.empty();
}

}  // namespace

// Camera 0, or an empty path, keeps the path as given. Otherwise the uid goes before the
// extension: "out/talk.wav" with uid "C2" gives "out/talk-C2.wav". A dot counts as an extension
// only after the last slash and not as the name's first character, so "a.d/talk" gives
// "a.d/talk-C2" and "out/.wav" gives "out/.wav-C2".
std::string SpeakerPath(const std::string& path, int index, const std::string& uid) {
    if (path.empty() || index == 0) return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return hasExt ? path.substr(0, dot) + "-" + uid + path.substr(dot) : path + "-" + uid;
}

std::string CamUsage() {
    return "usage: ktcam --uid UID (--pass PASS | --pass-file FILE) [--user admin] [--source "
           "testsrc|FILE|/dev/videoN|rtsp://HOST[:PORT]/PATH]\n"
           "             [--source-sub rtsp://HOST[:PORT]/PATH] [--source-credentials FILE]\n"
           "             [--rtsp-port PORT] [--onvif-port PORT]\n"
           "             [--state DIR] [--count N] [--search-port PORT]\n"
           "             [--server HOST:PORT[#PIN]]... [--registration one|each] [--lan-broadcast ADDR] "
           "[--lan-port PORT] [--local-addr "
           "ADDR]...\n"
           "             [--codec h264|h265] [--audio alaw|ulaw|aac|none] [--fps N] [--gop SECONDS]\n"
           "             [--main WxH] [--sub WxH] [--upload-limit BYTES] [--max-clients N]\n"
           "             [--ticket-lifetime SECONDS]\n"
           "             [--reboot-seconds S] [--format-seconds S] [--card-quota-mb N]\n"
           "             [--talk-codec alaw|ulaw|aac] [--speaker-out FILE.wav]\n"
           "With --count N > 1 the cameras keep their state in DIR/<UID> (DIR defaults to\n"
           "$XDG_DATA_HOME/ktcam); with one camera --state DIR is its state folder.\n"
           "The camera's identity (model, firmware, vendor, kind, ODM, language, PTZ and\n"
           "music flags) is the \"device\" object of settings.json in the state folder, its\n"
           "key pair device.key beside it (made at the first start), and ticket.key, which\n"
           "seals the tickets that let a client that logged in before in first (valid\n"
           "--ticket-lifetime SECONDS, 30 days unless told; void after a password change).\n"
           "--server HOST:PORT (HOST an address or a host name) may carry the SHA-256 pin\n"
           "of the server's key after '#' (p2pserver prints it); without one the camera\n"
           "takes the key the server shows at first contact and keeps it in server-pins\n"
           "beside device.key. A server showing another key is refused (logged).\n"
           "--registration one: the servers are nodes of one cluster; the camera keeps one\n"
           "registration, at the first that accepts it, and moves down the list when that\n"
           "node goes (each, the default: it registers at every server).\n"
           "--card-quota-mb N: the recordings the camera makes (on motion, when its alarm\n"
           "says so) keep within N MB (default 2048): the oldest are deleted.\n"
           "--speaker-out FILE.wav: what clients say through the camera (talk) is written\n"
           "to FILE.wav instead of played on the sound card (cameras after the first of\n"
           "--count write FILE-<UID>.wav); --talk-codec is the codec they send it in.\n"
           "The password may come from --pass-file (its first line) or the environment\n"
           "variable KTCAM_PASS instead, so it does not show in the process list.\n"
           "--source rtsp://HOST[:PORT]/PATH bridges an RTSP camera (H.264 or H.265 video,\n"
           "AAC or G.711 sound) under the UID without re-encoding: its packets go to the\n"
           "viewers as the camera sends them, its sound replaces the tone (--audio none\n"
           "drops it; --codec, --main, --fps and --gop do not apply). --source-sub gives\n"
           "the sub stream its own address; without it the sub stream is the main\n"
           "stream's packets, not re-encoded. The camera's login comes from\n"
           "--source-credentials FILE (first line user:password) or KTCAM_SOURCE_USER and\n"
           "KTCAM_SOURCE_PASS, else from the address itself; it is never printed. While\n"
           "the camera is away ktcam stays registered and tries again after 1 s, doubling\n"
           "to 30 s (a refused login every 30 s); viewers get the picture back when it\n"
           "returns.\n"
           "--rtsp-port PORT serves every camera's streams over RTSP for recorders and\n"
           "players: rtsp://HOST:PORT/<UID>/main and /<UID>/sub (RTP over TCP or UDP,\n"
           "digest authentication with the camera's user and password), the frames as\n"
           "the camera sends them to its clients; on the first --local-addr when given.\n"
           "--onvif-port PORT answers the ONVIF calls recorders use to add and steer a\n"
           "camera (http://HOST:PORT/onvif/<UID>/device_service: device information,\n"
           "profiles, stream addresses of --rtsp-port, PTZ) with the camera's login, and\n"
           "WS-Discovery probes (UDP 3702, group 239.255.255.250).\n";
}

bool ParseCamOptions(int argc, const char* const* argv, tagCamOptions& o, std::string& error) {
    error.clear();
    // Every option takes exactly one value, so arguments are consumed in pairs. A stray word in
    // option position is read as an option name and ends as "unknown option". A repeated option
    // overwrites the earlier value, except --server and --local-addr, which collect.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --help counts only when it comes before any error; options after it are not looked at.
        if (arg == "--help" || arg == "-h") return false;
        // The last argument has nothing after it. An option name reports its missing value;
        // anything else is called unexpected.
        if (i + 1 >= argc) {
            error = arg.rfind("--", 0) == 0 ? "missing value after " + arg : "unexpected argument " + arg;
            return false;
        }
        const std::string v = argv[++i];
        long n = 0;
        // Branches either assign directly or set ok with the pattern test && (assign, true), so o
        // changes only when the value passes its test.
        bool ok = true;
        if (arg == "--uid")
            o.uid = v;
        else if (arg == "--user")
            o.user = v;
        else if (arg == "--pass")
            o.password = v;
        else if (arg == "--pass-file")
            ok = ReadFirstLine(v, o.password);
        else if (arg == "--source")
            o.source = v;
        else if (arg == "--source-sub")
            ok = IsRtspUrl(v) && (o.sourceSub = v, true);
        else if (arg == "--source-credentials") {
            std::string line;
            // The first colon splits the line, so the password may itself contain colons. colon >
            // 0 requires a non-empty user, while an empty password is accepted.
            const size_t colon = ReadFirstLine(v, line) ? line.find(':') : std::string::npos;
            ok = colon != std::string::npos && colon > 0;
            if (ok) {
                o.sourceUser = line.substr(0, colon);
                o.sourcePassword = line.substr(colon + 1);
            }
        } else if (arg == "--state")
            o.stateDir = v;
        else if (arg == "--count")
            ok = ToInt(v, 1, 64, n) && (o.count = int(n), true);
        else if (arg == "--search-port")
            ok = ToInt(v, 0, 65535, n) && (o.searchPort = uint16_t(n), true);
        else if (arg == "--server")
            o.servers.push_back(v);
        else if (arg == "--registration")
            ok = (v == "one" || v == "each") && (o.oneRegistration = v == "one", true);
        else if (arg == "--lan-broadcast")
            o.lanBroadcast = v;
        else if (arg == "--onvif-port")
            ok = ToInt(v, 1, 65535, n) && (o.onvifPort = uint16_t(n), true);
        else if (arg == "--rtsp-port")
            ok = ToInt(v, 1, 65535, n) && (o.rtspPort = uint16_t(n), true);
        else if (arg == "--lan-port")
            ok = ToInt(v, 0, 65535, n) && (o.lanPort = uint16_t(n), true);
        else if (arg == "--local-addr")
            o.localAddrs.push_back(v);
        else if (arg == "--codec")
            ok = (v == "h264" || v == "h265") && (o.videoCodec = v, true);
        else if (arg == "--audio")
            ok = (v == "alaw" || v == "ulaw" || v == "aac" || v == "none") && (o.audioCodec = v, true);
        else if (arg == "--fps")
            ok = ToInt(v, 1, 60, n) && (o.fps = int(n), true);
        else if (arg == "--gop")
            ok = ToDouble(v, 0.04, 60, o.gopSeconds);
        else if (arg == "--main")
            ok = ToSize(v, o.mainWidth, o.mainHeight);
        else if (arg == "--sub")
            ok = ToSize(v, o.subWidth, o.subHeight);
        else if (arg == "--upload-limit")
            ok = ToInt(v, 0, 1L << 40, n) && (o.uploadLimit = uint64_t(n), true);
        else if (arg == "--max-clients")
            ok = ToInt(v, 1, 64, n) && (o.maxClients = int(n), true);
        else if (arg == "--ticket-lifetime")
            ok = ToInt(v, 1, 366L * 86400, n) && (o.ticketLifetimeSec = uint32_t(n), true);
        else if (arg == "--reboot-seconds")
            ok = ToDouble(v, 0, 600, o.rebootSeconds);
        else if (arg == "--format-seconds")
            ok = ToDouble(v, 0, 600, o.formatSeconds);
        else if (arg == "--card-quota-mb")
            ok = ToInt(v, 1, 1L << 30, n) && (o.cardQuotaMB = uint64_t(n), true);
        else if (arg == "--talk-codec")
            ok = (v == "alaw" || v == "ulaw" || v == "aac") && (o.talkCodec = v, true);
        else if (arg == "--speaker-out")
            ok = !v.empty() && (o.speakerOut = v, true);
        else {
            error = "unknown option " + arg;
            return false;
        }
        if (!ok) {
            // The value goes through RedactedUrl before it enters the message, since it can be an
            // rtsp address that carries a login.
            error = "bad value for " + arg + ": " + RedactedUrl(v);
            return false;
        }
    }
    // The checks below run after the loop, so they see the final values whatever the order of the
    // options.
    if (o.uid.empty() || o.uid.size() > 32) {
        error = o.uid.empty() ? "--uid is required" : "--uid is longer than 32 characters";
        return false;
    }
    // KTCAM_PASS is used only when neither --pass nor --pass-file gave a password.
    if (o.password.empty())
        if (const char* env = std::getenv("KTCAM_PASS")) o.password = env;
    // The limit of 31 characters for user and password is the same one FromJson applies to the
    // account in the settings file.
    if (o.password.empty() || o.password.size() > 31 || o.user.empty() || o.user.size() > 31) {
        error = o.password.empty() ? "--pass, --pass-file or KTCAM_PASS is required"
                                   : "--user and --pass take 1 to 31 characters";
        return false;
    }
    // This runs before the environment is read, so KTCAM_SOURCE_USER with a non-RTSP source is not
    // an error; only the options are checked here.
    if ((!o.sourceSub.empty() || !o.sourceUser.empty()) && !IsRtspUrl(o.source)) {
        error = "--source-sub and --source-credentials need an rtsp:// --source";
        return false;
    }
    // Credentials from a file win over the environment. The environment is read only for an RTSP
    // source that has no user yet. A KTCAM_SOURCE_USER that is set but empty is ignored, and a
    // missing KTCAM_SOURCE_PASS gives an empty password.
    if (IsRtspUrl(o.source) && o.sourceUser.empty()) {
        const char* user = std::getenv("KTCAM_SOURCE_USER");
        const char* pass = std::getenv("KTCAM_SOURCE_PASS");
        if (user && *user) {
            o.sourceUser = user;
            o.sourcePassword = pass ? pass : "";
        }
    }
    // Index 0 is the base UID, which was checked above. Each later camera's UID must also fit in
    // 32 characters: a 32-character base ending in "99" with --count 2 fails, because 99 + 1 adds
    // a digit.
    for (int i = 1; i < o.count; ++i)
        if (DerivedUid(o.uid, i).size() > 32) {
            error = "--count makes UIDs longer than 32 characters";
            return false;
        }
    return true;
}

std::string DerivedUid(const std::string& base, int index) {
    if (index <= 0) return base;
    // At most 18 trailing digits are counted, so stoull cannot overflow and adding an int index
    // stays below the uint64_t limit.
    size_t digits = 0;
    while (digits < base.size() && digits < 18 &&
           std::isdigit(static_cast<unsigned char>(base[base.size() - 1 - digits])))
        ++digits;
    // "cam" with index 2 gives "cam-2".
    if (digits == 0) return base + "-" + std::to_string(index);
    const std::string head = base.substr(0, base.size() - digits);
    // Zero padding keeps the width: "CAM007" with index 2 gives 7 + 2 = 9, padded back to
    // "CAM009". A carry can widen it: "CAM99" with index 1 gives "CAM100".
    std::string number = std::to_string(std::stoull(base.substr(base.size() - digits)) + uint64_t(index));
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    return head + number;
}

std::string DefaultStateDir(const std::string& uid) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset. With HOME also unset or empty, the root becomes
    // "/tmp/.local/share". HOME=/home/u with uid C1 gives "/home/u/.local/share/ktcam/C1".
    std::string root = xdg && *xdg ? xdg : std::string(home && *home ? home : "/tmp") + "/.local/share";
    return root + "/ktcam/" + uid;
}

}  // namespace ktcam
