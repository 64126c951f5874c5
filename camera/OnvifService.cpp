// ktcam's ONVIF service and WS-Discovery answers; see OnvifService.h.
#include "camera/OnvifService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ktcam {

namespace {

// These are the namespaces every reply may use. Body and Fault wrap their content between this
// opening and kEnvelopeClose.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\"><s:Body>";
constexpr const char* kEnvelopeClose = "</s:Body></s:Envelope>";
// A digest's Created time must lie within 300 s of the server clock, on either side.
constexpr int64_t kCreatedWindowSec = 300;
// These are the WS-Discovery multicast group and port that probes are sent to.
constexpr const char* kMulticast = "239.255.255.250";
constexpr uint16_t kDiscoveryPort = 3702;

// All five predefined entities are replaced, so a value can go into element text or into
// attributes quoted with either quote mark.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// Four decimals, for example 0.5 gives "0.5000".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.4f", v);
    return text;
}

// A parsed request: no network access, no entity expansion, no DTD loading.
struct CXml {
    // A body that fails to parse leaves doc null; every caller checks this before taking the root.
    // Errors and warnings are silenced, so malformed requests print nothing.
    explicit CXml(const std::string& body)
        : doc(xmlReadMemory(body.data(), int(body.size()), "request.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
    ~CXml() {
        if (doc) xmlFreeDoc(doc);
    }
    CXml(const CXml&) = delete;
    CXml& operator=(const CXml&) = delete;
    xmlDocPtr doc;
};

// Only the local name is compared, so "s:Body", "soap:Body" and an unprefixed Body all match.
bool Named(xmlNodePtr n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// The first element named `local` at or below n (depth first).
xmlNodePtr Find(xmlNodePtr n, const char* local) {
    // Searches siblings and their subtrees in turn, so the first match in document order wins.
    for (; n; n = n->next) {
        if (Named(n, local)) return n;
        if (xmlNodePtr inside = Find(n->children, local)) return inside;
    }
    return nullptr;
}

// Returns the whole text content, descendants included, trimmed of blanks. A null node or one
// holding only blanks gives an empty string.
std::string Text(xmlNodePtr n) {
    if (!n) return std::string();
    xmlChar* content = xmlNodeGetContent(n);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    if (content) xmlFree(content);
    const size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

std::string Attribute(xmlNodePtr n, const char* name) {
    if (!n) return std::string();
    xmlChar* value = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    if (value) xmlFree(value);
    return text;
}

// A missing, empty, non-numeric, infinite or NaN value gives 0. For example, a Velocity without a
// Zoom element means no zoom.
double AttributeNumber(xmlNodePtr n, const char* name) {
    const std::string text = Attribute(n, name);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end != text.c_str() && std::isfinite(v) ? v : 0.0;
}

// The code, subcode and reason are inserted without escaping. Every caller here passes literal
// text.
std::string Fault(const char* code, const char* subcode, const char* reason) {
    return std::string(kEnvelopeOpen) + "<s:Fault><s:Code><s:Value>" + code +
           "</s:Value><s:Subcode><s:Value>" + subcode +
           "</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">" + reason +
           "</s:Text></s:Reason></s:Fault>" + kEnvelopeClose;
}

std::string Body(const std::string& inner) {
    return std::string(kEnvelopeOpen) + inner + kEnvelopeClose;
}

// "2026-12-14T05:00:00Z" (fractions and offsets other than Z are not taken), or -1.
int64_t ParseUtc(const std::string& text) {
    std::tm tm{};
    int year, month, day, hour, minute;
    double second;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &year, &month, &day, &hour, &minute, &second) != 6)
        return -1;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // The seconds are read as a number and truncated, so "05:00:07.9" gives 7. The text after the
    // seconds is not checked.
    tm.tm_sec = int(second);
    // timegm reads the fields as UTC, unlike mktime.
    return int64_t(timegm(&tm));
}

std::string Base64(const unsigned char* data, size_t size) {
    gchar* text = g_base64_encode(data, size);
    std::string out = text;
    g_free(text);
    return out;
}

// The WS-Security UsernameToken of the request holds the camera's login.
bool Authorized(xmlNodePtr root, const std::string& user, const std::string& password, int64_t now) {
    // A request without a UsernameToken is refused. In Answer, only GetSystemDateAndTime is
    // reached without this check.
    xmlNodePtr token = Find(root, "UsernameToken");
    if (!token) return false;
    const std::string name = Text(Find(token->children, "Username"));
    xmlNodePtr passwordNode = Find(token->children, "Password");
    const std::string given = Text(passwordNode);
    const std::string type = Attribute(passwordNode, "Type");
    // A wrong user name is refused before any password work is done.
    if (name != user) return false;
    // A Password whose Type does not name PasswordDigest, or that has no Type, is compared as
    // plain text. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (type.find("PasswordDigest") == std::string::npos) {
        return given.size() == password.size() &&
               CRYPTO_memcmp(given.data(), password.data(), given.size()) == 0;
    }
    const std::string created = Text(Find(token->children, "Created"));
    const int64_t at = ParseUtc(created);
    // A missing, unparsable, or stale Created time is refused before the digest is computed. For
    // example, Created 400 s before now fails.
    if (at < 0 || std::llabs(at - now) > kCreatedWindowSec) return false;
    gsize nonceSize = 0;
    guchar* nonce = g_base64_decode(Text(Find(token->children, "Nonce")).c_str(), &nonceSize);
    std::string input(reinterpret_cast<const char*>(nonce), nonceSize);
    g_free(nonce);
    // The digest input is the decoded nonce bytes, then the Created text as sent, then the
    // password. It is hashed with SHA-1, base64-encoded, and compared with the Password text.
    input += created + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr)) return false;
    const std::string expected = Base64(digest, digestSize);
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Both profiles share one source configuration sized to the main stream; only the encoder
// resolution follows the stream. Any codec other than "h265" is reported as H264.
std::string Profile(const COnvifService::tagCamera& c, int stream) {
    const std::string token = stream == 0 ? "main" : "sub";
    const std::string encoding = c.codec == "h265" ? "H265" : "H264";
    return "<trt:Profiles token=\"" + token + "\" fixed=\"true\"><tt:Name>" + token +
           "</tt:Name><tt:VideoSourceConfiguration token=\"source\"><tt:Name>source</tt:Name><tt:UseCount>2</"
           "tt:UseCount><tt:SourceToken>video</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"" +
           std::to_string(c.width[0]) + "\" height=\"" + std::to_string(c.height[0]) +
           "\"/></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"" + token +
           "\"><tt:Name>" + token + "</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>" + encoding +
           "</tt:Encoding><tt:Resolution><tt:Width>" + std::to_string(c.width[stream]) +
           "</tt:Width><tt:Height>" + std::to_string(c.height[stream]) +
           "</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>" +
           std::to_string(c.fps) +
           "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>2048</"
           "tt:BitrateLimit></tt:RateControl><tt:SessionTimeout>PT60S</tt:SessionTimeout></"
           "tt:VideoEncoderConfiguration><tt:PTZConfiguration "
           "token=\"ptz\"><tt:Name>ptz</tt:Name><tt:UseCount>2</"
           "tt:UseCount><tt:NodeToken>ptz</tt:NodeToken><tt:DefaultContinuousPanTiltVelocitySpace>http://"
           "www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace</"
           "tt:DefaultContinuousPanTiltVelocitySpace><tt:DefaultContinuousZoomVelocitySpace>http://"
           "www.onvif.org/"
           "ver10/tptz/ZoomSpaces/VelocityGenericSpace</"
           "tt:DefaultContinuousZoomVelocitySpace><tt:DefaultPTZTimeout>"
           "PT5S</tt:DefaultPTZTimeout></tt:PTZConfiguration></trt:Profiles>";
}

// Maps the view onto the ONVIF generic spaces. x from 0..1 becomes pan from -1..1, y is inverted
// (y 0 gives tilt +1), and zoom 1..8 becomes 0..1, all clamped. For example, x 0.75, y 0.25, zoom
// 4.5 gives 0.5, 0.5, 0.5.
std::string Status(const tagPtzView& v) {
    const double pan = std::clamp((v.x - 0.5) * 2.0, -1.0, 1.0);
    const double tilt = std::clamp((0.5 - v.y) * 2.0, -1.0, 1.0);
    const double zoom = std::clamp((v.zoom - 1.0) / 7.0, 0.0, 1.0);
    char utc[32];
    // UtcTime comes from the system clock here, not from the now passed to Answer.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(utc, sizeof(utc), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"" + Number(pan) + "\" y=\"" +
           Number(tilt) +
           "\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/><tt:Zoom x=\"" +
           Number(zoom) +
           "\" space=\"http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace\"/></"
           "tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom></"
           "tt:MoveStatus><tt:UtcTime>" +
           utc + "</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>";
}

// A preset number of a token ("1".."255"), or -1.
int PresetPoint(const std::string& token) {
    // The whole token must be a number from 1 to 255. "12a", "0" and "256" all give -1.
    char* end = nullptr;
    const long n = std::strtol(token.c_str(), &end, 10);
    return end != token.c_str() && *end == '\0' && n >= 1 && n <= 255 ? int(n) : -1;
}

}  // namespace

// Works only from its arguments and the camera's callbacks. It returns 200, 400 or 401 and puts a
// SOAP body or fault in reply; Handle turns the status into the HTTP status.
int COnvifService::Answer(const tagCamera& camera, const std::string& host, uint16_t rtspPort,
                          const std::string& body, int64_t now, std::string& reply) {
    CXml xml(body);
    xmlNodePtr root = xml.doc ? xmlDocGetRootElement(xml.doc) : nullptr;
    xmlNodePtr bodyNode = root ? Find(root->children, "Body") : nullptr;
    xmlNodePtr call = bodyNode ? bodyNode->children : nullptr;
    while (call && call->type != XML_ELEMENT_NODE) call = call->next;
    if (!call) {
        reply = Fault("s:Sender", "ter:WellFormed", "not a SOAP request");
        return 400;
    }
    // The operation is matched by its local name; any namespace prefix is ignored.
    const std::string op = reinterpret_cast<const char*>(call->name);
    // This is answered without a login, so a client can read the clock before building a digest
    // whose Created time falls within the 300 s window.
    if (op == "GetSystemDateAndTime") {
        const std::time_t t = std::time_t(now);
        std::tm tm{};
        gmtime_r(&t, &tm);
        reply = Body(
            "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</"
            "tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></"
            "tt:TimeZone><tt:UTCDateTime><tt:Time><tt:Hour>" +
            std::to_string(tm.tm_hour) + "</tt:Hour><tt:Minute>" + std::to_string(tm.tm_min) +
            "</tt:Minute><tt:Second>" + std::to_string(tm.tm_sec) +
            "</tt:Second></tt:Time><tt:Date><tt:Year>" + std::to_string(tm.tm_year + 1900) +
            "</tt:Year><tt:Month>" + std::to_string(tm.tm_mon + 1) + "</tt:Month><tt:Day>" +
            std::to_string(tm.tm_mday) +
            "</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></"
            "tds:GetSystemDateAndTimeResponse>");
        return 200;
    }
    std::string user, password;
    camera.login(user, password);
    if (!Authorized(root, user, password, now)) {
        reply = Fault("s:Sender", "ter:NotAuthorized", "Sender not Authorized");
        return 401;
    }
    // Built from the Host the client used, so the advertised addresses lead back to this camera's
    // own handler path.
    const std::string service = "http://" + host + "/onvif/" + Escape(camera.uid) + "/device_service";
    if (op == "GetCapabilities") {
        reply = Body(
            "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>" + service +
            "</tt:XAddr></tt:Device><tt:Media><tt:XAddr>" + service +
            "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</"
            "tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></"
            "tt:Media><tt:PTZ><tt:XAddr>" +
            service + "</tt:XAddr></tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>");
        return 200;
    }
    if (op == "GetServices") {
        auto entry = [&](const char* ns, int major, int minor) {
            return std::string("<tds:Service><tds:Namespace>") + ns + "</tds:Namespace><tds:XAddr>" +
                   service + "</tds:XAddr><tds:Version><tt:Major>" + std::to_string(major) +
                   "</tt:Major><tt:Minor>" + std::to_string(minor) +
                   "</tt:Minor></tds:Version></tds:Service>";
        };
        reply = Body("<tds:GetServicesResponse>" + entry("http://www.onvif.org/ver10/device/wsdl", 2, 60) +
                     entry("http://www.onvif.org/ver10/media/wsdl", 2, 60) +
                     entry("http://www.onvif.org/ver20/ptz/wsdl", 2, 60) + "</tds:GetServicesResponse>");
        return 200;
    }
    if (op == "GetDeviceInformation") {
        std::string model, firmware, maker;
        camera.identity(model, firmware, maker);
        reply = Body("<tds:GetDeviceInformationResponse><tds:Manufacturer>" + Escape(maker) +
                     "</tds:Manufacturer><tds:Model>" + Escape(model) + "</tds:Model><tds:FirmwareVersion>" +
                     Escape(firmware) + "</tds:FirmwareVersion><tds:SerialNumber>" + Escape(camera.uid) +
                     "</tds:SerialNumber><tds:HardwareId>" + Escape(model) +
                     "</tds:HardwareId></tds:GetDeviceInformationResponse>");
        return 200;
    }
    if (op == "GetScopes") {
        std::string model, firmware, maker;
        camera.identity(model, firmware, maker);
        auto scope = [](const std::string& item) {
            return "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>" + Escape(item) +
                   "</tt:ScopeItem></tds:Scopes>";
        };
        reply = Body("<tds:GetScopesResponse>" + scope("onvif://www.onvif.org/type/video_encoder") +
                     scope("onvif://www.onvif.org/Profile/Streaming") +
                     scope("onvif://www.onvif.org/name/" + camera.uid) +
                     scope("onvif://www.onvif.org/hardware/" + model) + "</tds:GetScopesResponse>");
        return 200;
    }
    if (op == "GetProfiles") {
        reply = Body("<trt:GetProfilesResponse>" + Profile(camera, 0) + Profile(camera, 1) +
                     "</trt:GetProfilesResponse>");
        return 200;
    }
    // Read once here; only GetProfile and GetStreamUri use it.
    const std::string profileToken = Text(Find(call->children, "ProfileToken"));
    if (op == "GetProfile") {
        if (profileToken != "main" && profileToken != "sub") {
            reply = Fault("s:Sender", "ter:InvalidArgVal", "no such profile");
            return 400;
        }
        std::string profile = Profile(camera, profileToken == "main" ? 0 : 1);
        // Reuses Profile's markup with the outer element renamed from the list's <trt:Profiles> to
        // the single <trt:Profile>.
        profile.replace(0, std::strlen("<trt:Profiles"), "<trt:Profile");
        profile.replace(profile.size() - std::strlen("</trt:Profiles>"), std::strlen("</trt:Profiles>"),
                        "</trt:Profile>");
        reply = Body("<trt:GetProfileResponse>" + profile + "</trt:GetProfileResponse>");
        return 200;
    }
    if (op == "GetVideoSources") {
        reply = Body("<trt:GetVideoSourcesResponse><trt:VideoSources token=\"video\"><tt:Framerate>" +
                     std::to_string(camera.fps) + "</tt:Framerate><tt:Resolution><tt:Width>" +
                     std::to_string(camera.width[0]) + "</tt:Width><tt:Height>" +
                     std::to_string(camera.height[0]) +
                     "</tt:Height></tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>");
        return 200;
    }
    if (op == "GetStreamUri") {
        // An rtspPort of 0 means no streams are served, so no URI is given out.
        if ((profileToken != "main" && profileToken != "sub") || rtspPort == 0) {
            reply = Fault("s:Sender", "ter:InvalidArgVal",
                          rtspPort ? "no such profile" : "streams are not served");
            return 400;
        }
        const size_t colon = host.rfind(':');
        const std::string hostName = colon == std::string::npos ? host : host.substr(0, colon);
        reply = Body(
            "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://" + hostName + ":" +
            std::to_string(rtspPort) + "/" + Escape(camera.uid) + "/" + profileToken +
            "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</"
            "tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
        return 200;
    }
    if (op == "GetNodes" || op == "GetConfigurations") {
        const bool nodes = op == "GetNodes";
        reply = Body(
            nodes ? "<tptz:GetNodesResponse><tptz:PTZNode token=\"ptz\" FixedHomePosition=\"false\"><tt:Name>"
                    "ptz</tt:Name><tt:SupportedPTZSpaces/><tt:MaximumNumberOfPresets>255</"
                    "tt:MaximumNumberOfPresets><tt:HomeSupported>false</tt:HomeSupported></tptz:PTZNode></"
                    "tptz:GetNodesResponse>"
                  : "<tptz:GetConfigurationsResponse><tptz:PTZConfiguration token=\"ptz\"><tt:Name>ptz</"
                    "tt:Name><tt:UseCount>2</tt:UseCount><tt:NodeToken>ptz</tt:NodeToken></"
                    "tptz:PTZConfiguration></tptz:GetConfigurationsResponse>");
        return 200;
    }
    if (op == "GetStatus") {
        reply = Body(Status(camera.view()));
        return 200;
    }
    if (op == "ContinuousMove") {
        xmlNodePtr velocity = Find(call->children, "Velocity");
        xmlNodePtr panTilt = velocity ? Find(velocity->children, "PanTilt") : nullptr;
        xmlNodePtr zoom = velocity ? Find(velocity->children, "Zoom") : nullptr;
        // Missing PanTilt or Zoom elements give 0 velocities. The values go to camera.move
        // unchanged, and any Timeout in the request is not read.
        camera.move(AttributeNumber(panTilt, "x"), AttributeNumber(panTilt, "y"), AttributeNumber(zoom, "x"));
        reply = Body("<tptz:ContinuousMoveResponse/>");
        return 200;
    }
    if (op == "Stop") {
        // Stop is a move with zero velocity on all axes.
        camera.move(0, 0, 0);
        reply = Body("<tptz:StopResponse/>");
        return 200;
    }
    if (op == "GetPresets") {
        std::string list;
        for (int point : camera.presets()) {
            list += "<tptz:Preset token=\"" + std::to_string(point) + "\"><tt:Name>" + std::to_string(point) +
                    "</tt:Name></tptz:Preset>";
        }
        reply = Body("<tptz:GetPresetsResponse>" + list + "</tptz:GetPresetsResponse>");
        return 200;
    }
    if (op == "GotoPreset" || op == "SetPreset") {
        const bool set = op == "SetPreset";
        std::string token = Text(Find(call->children, "PresetToken"));
        // SetPreset without a token takes the lowest free number: with {1, 2, 4} taken it gets 3.
        // When all 255 are taken, the token stays empty and PresetPoint rejects it below.
        if (set && token.empty()) {
            // A new preset takes the first free number.
            const auto taken = camera.presets();
            for (int n = 1; n <= 255; ++n) {
                if (std::find(taken.begin(), taken.end(), n) == taken.end()) {
                    token = std::to_string(n);
                    break;
                }
            }
        }
        const int point = PresetPoint(token);
        const auto taken = camera.presets();
        // SetPreset may overwrite an existing number, but GotoPreset needs a preset that exists.
        if (point < 0 || (!set && std::find(taken.begin(), taken.end(), point) == taken.end())) {
            reply = Fault("s:Sender", "ter:InvalidArgVal", "no such preset");
            return 400;
        }
        camera.preset(set, point);
        reply = Body(set ? "<tptz:SetPresetResponse><tptz:PresetToken>" + token +
                               "</tptz:PresetToken></tptz:SetPresetResponse>"
                         : std::string("<tptz:GotoPresetResponse/>"));
        return 200;
    }
    // Every operation not handled above gets ActionNotSupported.
    reply = Fault("s:Receiver", "ter:ActionNotSupported", "not supported by this camera");
    return 400;
}

// This is the state shared between the caller and the loop thread. lock, ready and started carry
// the loop thread's report of error or port back to Start.
struct COnvifService::tagImpl {
    std::vector<tagCamera> cameras;
    uint16_t rtspPort = 0;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* server = nullptr;
    std::mutex lock;
    std::condition_variable ready;
    bool started = false;
    std::string error;
    uint16_t port = 0;
};

namespace {

// The user data of one handler: the index into impl.cameras. The loop thread's routes vector owns
// these, and the server is disconnected before that vector goes away.
struct tagRoute {
    COnvifService::tagImpl* impl;
    size_t camera;
};

// Runs on the loop thread. Only POST is answered; any other method gets 405.
void Handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* route = static_cast<tagRoute*>(data);
    if (soup_server_message_get_method(msg) != SOUP_METHOD_POST) {
        soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    SoupMessageBody* request = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(request);
    gsize size = 0;
    const char* data_ = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The body is copied with its exact size, so embedded NUL bytes do not cut it short.
    const std::string body(data_ ? data_ : "", size);
    g_bytes_unref(bytes);
    // The address the client reached: the stream addresses name it back.
    const char* hostHeader =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    std::string host = hostHeader ? hostHeader : "";
    // A missing Host header, or one containing characters that would break the URI or the XML, is
    // replaced by the local address and port the connection arrived on.
    if (host.empty() || host.find_first_of("/\"<>& ") != std::string::npos) {
        GSocketAddress* local = soup_server_message_get_local_address(msg);
        gchar* address =
            g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
        host = std::string(address) + ":" +
               std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)));
        g_free(address);
    }
    std::string reply;
    const int status = COnvifService::Answer(route->impl->cameras[route->camera], host, route->impl->rtspPort,
                                             body, int64_t(std::time(nullptr)), reply);
    // 200 and 401 map directly; every other status Answer returns becomes 400.
    soup_server_message_set_status(msg,
                                   status == 200   ? SOUP_STATUS_OK
                                   : status == 401 ? SOUP_STATUS_UNAUTHORIZED
                                                   : SOUP_STATUS_BAD_REQUEST,
                                   nullptr);
    // The reply is copied because the local string is freed when Handle returns.
    soup_server_message_set_response(msg, "application/soap+xml; charset=utf-8", SOUP_MEMORY_COPY,
                                     reply.data(), reply.size());
}

}  // namespace

COnvifService::COnvifService(std::string address, uint16_t port, uint16_t rtspPort, bool discovery)
    : m_address(std::move(address)), m_port(port), m_rtspPort(rtspPort), m_discovery(discovery) {}

COnvifService::~COnvifService() {
    Stop();
}

// The loop thread builds the server, listens, and reports back while the caller waits for started.
// On any failure Start calls Stop and returns false with the reason.
bool COnvifService::Start(const std::vector<tagCamera>& cameras, std::string& error) {
    m_impl = std::make_unique<tagImpl>();
    m_impl->cameras = cameras;
    m_impl->rtspPort = m_rtspPort;
    m_impl->context = g_main_context_new();
    m_impl->loop = g_main_loop_new(m_impl->context, FALSE);
    m_loop = std::thread([this] {
        tagImpl& impl = *m_impl;
        // Making the context the thread default makes libsoup attach its sources to impl.context,
        // the context the loop runs and Stop posts its quit to.
        g_main_context_push_thread_default(impl.context);
        impl.server = soup_server_new("server-header", "ktcam", nullptr);
        std::vector<std::unique_ptr<tagRoute>> routes;
        for (size_t i = 0; i < impl.cameras.size(); ++i) {
            routes.push_back(std::make_unique<tagRoute>(tagRoute{&impl, i}));
            const std::string path = "/onvif/" + impl.cameras[i].uid + "/device_service";
            soup_server_add_handler(impl.server, path.c_str(), Handle, routes.back().get(), nullptr);
            // The first camera also answers at the generic path /onvif/device_service.
            if (i == 0)
                soup_server_add_handler(impl.server, "/onvif/device_service", Handle, routes.back().get(),
                                        nullptr);
        }
        GError* failure = nullptr;
        GSocketAddress* where = g_inet_socket_address_new_from_string(m_address.c_str(), m_port);
        const bool listening =
            where && soup_server_listen(impl.server, where, SoupServerListenOptions(0), &failure);
        if (where) g_object_unref(where);
        {
            std::lock_guard<std::mutex> guard(impl.lock);
            if (!listening) {
                impl.error = "the ONVIF service cannot listen on " + m_address + ":" +
                             std::to_string(m_port) +
                             (failure ? std::string(": ") + failure->message : std::string());
            } else {
                GSList* uris = soup_server_get_uris(impl.server);
                // The port actually bound is read back from the server's URIs, which matters when
                // port 0 lets the system choose one.
                if (uris) impl.port = uint16_t(g_uri_get_port(static_cast<GUri*>(uris->data)));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
            // started is set even on failure so the waiting caller wakes up; error tells it the
            // outcome.
            impl.started = true;
        }
        if (failure) g_error_free(failure);
        impl.ready.notify_all();
        // The loop runs only when the server is listening. Otherwise the thread cleans up and ends
        // at once, so Stop's join returns.
        if (listening) g_main_loop_run(impl.loop);
        // The server is disconnected before routes goes out of scope, so no handler can run with a
        // freed route.
        soup_server_disconnect(impl.server);
        g_object_unref(impl.server);
        impl.server = nullptr;
        g_main_context_pop_thread_default(impl.context);
    });
    {
        std::unique_lock<std::mutex> lock(m_impl->lock);
        m_impl->ready.wait(lock, [this] { return m_impl->started; });
        if (!m_impl->error.empty()) {
            error = m_impl->error;
            lock.unlock();
            Stop();
            return false;
        }
        // m_port now holds the bound port, which Discover puts in the XAddrs.
        m_port = m_impl->port;
    }
    if (!m_discovery) return true;
    m_discoveryFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_discoveryFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound to every address so multicast, broadcast and unicast probes all arrive on this socket.
    if (::bind(m_discoveryFd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
        error = "WS-Discovery cannot listen on port 3702: " + std::string(std::strerror(errno));
        Stop();
        return false;
    }
    // Probes are answered only on the interface of the listening address (on every one without it):
    // a camera kept to loopback never answers a network it does not serve.
    if (m_address != "0.0.0.0") {
        in_addr wanted{};
        inet_pton(AF_INET, m_address.c_str(), &wanted);
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            // Finds the interface whose IPv4 address equals the listening address. When none
            // matches, m_interface keeps its earlier value.
            for (ifaddrs* i = list; i; i = i->ifa_next) {
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                    reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
                    m_interface = int(if_nametoindex(i->ifa_name));
            }
            freeifaddrs(list);
        }
        ::setsockopt(m_discoveryFd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    }
    // The group is joined where the interface takes multicast; broadcast and unicast probes come anyway.
    ip_mreq group{};
    inet_pton(AF_INET, kMulticast, &group.imr_multiaddr);
    inet_pton(AF_INET, m_address.c_str(), &group.imr_interface);
    // Failing to join is only logged; discovery still runs for the probes that reach the socket.
    if (::setsockopt(m_discoveryFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)
        std::fprintf(stderr, "ktcam: WS-Discovery hears no multicast on %s: %s\n", m_address.c_str(),
                     std::strerror(errno));
    // The discovery thread starts only after the socket is fully set up.
    m_discoverer = std::thread([this] { Discover(); });
    return true;
}

void COnvifService::Discover() {
    std::vector<char> buffer(65536);
    while (!m_stop) {
        pollfd p{m_discoveryFd, POLLIN, 0};
        // The 200 ms timeout makes the loop check m_stop at least that often, which bounds how
        // long Stop waits in join.
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromSize = sizeof(from);
        const ssize_t n = ::recvfrom(m_discoveryFd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n <= 0) continue;
        CXml xml(std::string(buffer.data(), size_t(n)));
        xmlNodePtr root = xml.doc ? xmlDocGetRootElement(xml.doc) : nullptr;
        xmlNodePtr probe = root ? Find(root->children, "Probe") : nullptr;
        if (!probe) continue;
        // A probe for other kinds of device is not ours to answer.
        const std::string types = Text(Find(probe->children, "Types"));
        // A probe with no Types matches; otherwise it must name NetworkVideoTransmitter or Device.
        // The match is by substring, so any prefix passes.
        if (!types.empty() && types.find("NetworkVideoTransmitter") == std::string::npos &&
            types.find("Device") == std::string::npos)
            continue;
        // RelatesTo echoes the probe's MessageID so the prober can pair the reply with its
        // request.
        const std::string relatesTo = Escape(Text(Find(root->children, "MessageID")));
        // The address the prober reaches this host at, when the service listens on every address.
        std::string here = m_address;
        if (here == "0.0.0.0") {
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            socklen_t localSize = sizeof(local);
            char text[INET_ADDRSTRLEN] = "127.0.0.1";
            // Connecting a UDP socket sends nothing; it only makes the kernel pick a route, and
            // getsockname then gives the local address on that route. On failure the address falls
            // back to 127.0.0.1.
            if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&from), fromSize) == 0 &&
                ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localSize) == 0)
                inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
            if (probe >= 0) ::close(probe);
            here = text;
        }
        // Each camera answers with its own ProbeMatch in a separate datagram, sent back to the
        // prober's address and port.
        for (const tagCamera& camera : m_impl->cameras) {
            std::string model, firmware, maker;
            camera.identity(model, firmware, maker);
            // The endpoint UUID is the MD5 of the uid laid out as 8-4-4-4-12 hex digits, so a
            // camera keeps the same address across restarts. MessageID is random for each reply.
            gchar* uuid = g_compute_checksum_for_string(G_CHECKSUM_MD5, camera.uid.c_str(), -1);
            const std::string id = std::string(uuid).substr(0, 8) + "-" + std::string(uuid).substr(8, 4) +
                                   "-" + std::string(uuid).substr(12, 4) + "-" +
                                   std::string(uuid).substr(16, 4) + "-" + std::string(uuid).substr(20, 12);
            g_free(uuid);
            gchar* message = g_uuid_string_random();
            const std::string reply =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
                "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
                "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><s:Header><a:MessageID>uuid:" +
                std::string(message) + "</a:MessageID><a:RelatesTo>" + relatesTo +
                "</a:RelatesTo><a:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</"
                "a:To><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action></"
                "s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:" +
                id +
                "</a:Address></a:EndpointReference><d:Types>dn:NetworkVideoTransmitter tds:Device</"
                "d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder "
                "onvif://www.onvif.org/Profile/Streaming "
                "onvif://www.onvif.org/name/" +
                Escape(camera.uid) + " onvif://www.onvif.org/hardware/" + Escape(model) +
                "</d:Scopes><d:XAddrs>http://" + here + ":" + std::to_string(m_port) + "/onvif/" +
                Escape(camera.uid) +
                "/device_service</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></"
                "d:ProbeMatches></"
                "s:Body></s:Envelope>";
            g_free(message);
            ::sendto(m_discoveryFd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     fromSize);
        }
    }
}

// The discovery thread is joined before its socket is closed, so recvfrom never sees a closed
// descriptor. A second call finds the descriptor at -1 and m_impl null, and returns.
void COnvifService::Stop() {
    m_stop = true;
    if (m_discoverer.joinable()) m_discoverer.join();
    if (m_discoveryFd >= 0) ::close(m_discoveryFd);
    m_discoveryFd = -1;
    if (!m_impl) return;
    if (m_loop.joinable()) {
        // Queued into the loop's context: a quit before the loop runs would be lost.
        g_main_context_invoke(
            m_impl->context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_impl->loop);
        m_loop.join();
    }
    // The loop and context are released only after the join, once the loop thread no longer uses
    // them.
    if (m_impl->loop) g_main_loop_unref(m_impl->loop);
    if (m_impl->context) g_main_context_unref(m_impl->context);
    m_impl.reset();
}

}  // namespace ktcam
