// WS-Discovery probes and the few SOAP calls that turn an ONVIF camera into an RTSP one.
#include "KtClient/link/Onvif.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>

#include <chrono>

#include "KtClient/core/AppEnv.h"
#include "KtClient/link/MyNetFunc.h"

using KtClient::ClientTrace;

namespace {

// This is the IPv4 multicast group of WS-Discovery. Probes are sent here as well as to the target,
// unless the target is a loopback address.
constexpr const char* kMulticast = "239.255.255.250";

// toHtmlEscaped turns <, >, & and the double quote into entities, so user names and profile tokens
// cannot break the XML they are placed in.
std::string Escape(const std::string& text) {
    return QString::fromStdString(text).toHtmlEscaped().toStdString();
}

// Every element's text by local name, in document order; attributes of an element as "name@attr".
std::multimap<std::string, std::string> Elements(const std::string& xml) {
    // Keys are local names without a namespace prefix, so tt:PanTilt is stored as PanTilt. For
    // example, <tt:PanTilt x="0.5" y="-0.2"/> gives PanTilt@x mapped to 0.5 and PanTilt@y mapped
    // to -0.2.
    std::multimap<std::string, std::string> out;
    QXmlStreamReader reader(QByteArray::fromStdString(xml));
    std::vector<std::string> open;
    // QXmlStreamReader also reports atEnd once it meets an error. A malformed or truncated answer
    // therefore yields the elements read before that point, not nothing.
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const std::string name = reader.name().toString().toStdString();
            for (const auto& a : reader.attributes())
                out.emplace(name + "@" + a.name().toString().toStdString(),
                            a.value().toString().toStdString());
            open.push_back(name);
        } else if (token == QXmlStreamReader::Characters && !open.empty() && !reader.isWhitespace()) {
            out.emplace(open.back(), reader.text().toString().trimmed().toStdString());
        } else if (token == QXmlStreamReader::EndElement && !open.empty()) {
            open.pop_back();
        }
    }
    return out;
}

// An absent key gives an empty string, so callers cannot tell a missing element from an empty one.
std::string First(const std::multimap<std::string, std::string>& e, const std::string& key) {
    auto it = e.find(key);
    return it == e.end() ? std::string() : it->second;
}

// As the curl write callback, returning 0 instead of the byte count makes curl abort the transfer.
// The answer is capped at 1 MiB in total, and a larger one makes Call report status 0.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    auto* text = static_cast<std::string*>(out);
    if (text->size() + size * count > (1u << 20)) return 0;  // an answer this large is no answer
    text->append(data, size * count);
    return size * count;
}

// One SOAP call; the HTTP status (0 when nothing answered) and the answer.
long Call(const std::string& service, const std::string& user, const std::string& password,
          const std::string& body, std::string& answer) {
    // The nonce is the hexadecimal text of a random 64-bit number. The creation time is UTC in
    // whole seconds, in the form the WS-Security header carries.
    const QByteArray nonce = QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const std::string created =
        QDateTime::currentDateTimeUtc().toString("yyyy-MM-ddTHH:mm:ssZ").toStdString();
    const std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
        "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
        "<s:Header>" +
        OnvifSecurityHeader(user, password, nonce.toStdString(), created) + "</s:Header><s:Body>" + body +
        "</s:Body></s:Envelope>";
    // When no curl handle can be made, the result is 0, the same as a camera that does not answer.
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, service.c_str());
    // Only http and https are allowed, so a service address with any other scheme fails instead of
    // being fetched.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(envelope.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // NOSIGNAL keeps curl from using signals for its timeouts and name lookups.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    long status = 0;
    // The HTTP status is read only after a completed transfer. A timeout, a refused connection or
    // an answer over the size cap leaves 0.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

bool IsLoopback(const std::string& address) {
    return address.rfind("127.", 0) == 0;
}

}  // namespace

// The digest covers the nonce's raw bytes, then created, then the password. The nonce is sent as
// the Base64 of the same bytes, so the camera can recompute it: the nonce "1f" is sent as "MWY=".
std::string OnvifSecurityHeader(const std::string& user, const std::string& password,
                                const std::string& nonce, const std::string& created) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(nonce + created + password),
                                                       QCryptographicHash::Sha1);
    return "<Security s:mustUnderstand=\"1\" "
           "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
           "<UsernameToken><Username>" +
           Escape(user) +
           "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           digest.toBase64().toStdString() + "</Password><Nonce>" +
           QByteArray::fromStdString(nonce).toBase64().toStdString() +
           "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           created + "</Created></UsernameToken></Security>";
}

void OnvifProbe(const std::string& localAddress, const std::string& target, uint16_t port, int windowMs,
                std::map<std::string, tagOnvifDevice>& found) {
    CMultiSocket socket;
    // Port 0 lets the kernel choose a free port, and answers come back to it. If the bind fails,
    // the function returns with found unchanged.
    if (!socket.Bind(localAddress.empty() ? "0.0.0.0" : localAddress, target, 0)) return;
    // Each probe gets a fresh UUID as its MessageID. Its Types element asks only for
    // NetworkVideoTransmitter devices.
    const std::string probe =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
        "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header><a:MessageID>uuid:" +
        QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() +
        "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>"
        "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header><s:Body>"
        "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types "
        "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">dn:NetworkVideoTransmitter</Types></Probe>"
        "</s:Body></s:Envelope>";
    auto send = [&] {
        socket.SendPacket(target, port, probe.data(), int(probe.size()));
        if (!IsLoopback(target)) socket.SendPacket(kMulticast, port, probe.data(), int(probe.size()));
    };
    send();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
    std::vector<char> buffer(65536);
    // quiet counts empty 200 ms waits and is never reset. The probe is therefore sent again
    // exactly once, at the fifth empty wait overall.
    int quiet = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::string from;
        uint16_t fromPort = 0;
        // Waits of 200 ms let the loop check the end time five times a second. The 64 KiB buffer
        // holds any UDP datagram whole.
        const int n = socket.RecvPacket(from, fromPort, buffer.data(), int(buffer.size()), 200);
        if (n <= 0) {
            // UDP may lose the probe: once more after a quiet second.
            if (++quiet == 5) send();
            continue;
        }
        const auto e = Elements(std::string(buffer.data(), size_t(n)));
        // Anything without an XAddrs element is skipped, such as a Probe sent by another client.
        if (e.find("XAddrs") == e.end()) continue;  // not a probe match
        tagOnvifDevice device;
        // XAddrs is a list separated by spaces. The first http or https entry becomes the service;
        // an answer with neither is dropped.
        for (const auto& xaddr : QString::fromStdString(First(e, "XAddrs")).split(' ', Qt::SkipEmptyParts)) {
            const QUrl url(xaddr);
            if (url.scheme() == "http" || url.scheme() == "https") {
                device.service = xaddr.toStdString();
                break;
            }
        }
        if (device.service.empty()) continue;
        // The address is the datagram's sender, which may differ from the host named in the
        // service URL.
        device.address = from;
        for (const auto& scope : QString::fromStdString(First(e, "Scopes")).split(' ', Qt::SkipEmptyParts)) {
            const QString name = QUrl::fromPercentEncoding(scope.toUtf8());
            if (name.startsWith("onvif://www.onvif.org/name/")) device.name = name.mid(27).toStdString();
            if (name.startsWith("onvif://www.onvif.org/hardware/") && device.name.empty())
                device.name = name.mid(31).toStdString();
        }
        // Without usable scopes, the name is the host part of the service URL.
        if (device.name.empty())
            device.name = QUrl(QString::fromStdString(device.service)).host().toStdString();
        // Devices are keyed by service address. A device that answers again, after the resend or
        // through both the target and the multicast group, overwrites its own entry.
        found[device.service] = device;
    }
}

namespace {

// The first profile's token, which the PTZ calls name; empty when the device gives none.
std::string FirstProfile(const std::string& service, const std::string& user, const std::string& password,
                         std::string& error) {
    std::string answer;
    const long status = Call(service, user, password,
                             "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", answer);
    // The error is chosen in a fixed order: no answer, then status 401, then no token. The token
    // is returned only when the status is 200.
    const std::string token = First(Elements(answer), "Profiles@token");
    if (status == 0)
        error = "the camera does not answer at " + service;
    else if (status == 401)
        error = "the camera refused the user name or password";
    else if (token.empty())
        error = "the camera has no media profile";
    return status == 200 ? token : std::string();
}

bool PtzCall(const std::string& service, const std::string& user, const std::string& password,
             const std::string& body, std::string& error) {
    std::string answer;
    const long status = Call(service, user, password, body, answer);
    // Any status other than 200 fails; status 0 is reported as no answer.
    if (status == 200) return true;
    error = status == 0 ? "the camera does not answer" : "the camera refused the PTZ command";
    return false;
}

}  // namespace

bool OnvifMove(const std::string& service, const std::string& user, const std::string& password, double pan,
               double tilt, double zoom, std::string& error) {
    // Every call fetches the profiles first, so one move costs two HTTP round trips.
    const std::string profile = FirstProfile(service, user, password, error);
    if (profile.empty()) return false;
    const std::string token = "<ProfileToken>" + Escape(profile) + "</ProfileToken>";
    // When all three speeds are zero, pan/tilt and zoom are stopped with Stop instead of a move at
    // zero speed.
    if (pan == 0 && tilt == 0 && zoom == 0) {
        return PtzCall(service, user, password,
                       "<Stop xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" + token +
                           "<PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>",
                       error);
    }
    // QString::number ignores the locale, so the decimal point is always a dot. Speeds are written
    // with three decimals: 0.5 becomes "0.500" and -1/3 becomes "-0.333".
    auto n = [](double v) { return QString::number(v, 'f', 3).toStdString(); };
    return PtzCall(service, user, password,
                   "<ContinuousMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">" + token +
                       "<Velocity><PanTilt xmlns=\"http://www.onvif.org/ver10/schema\" x=\"" + n(pan) +
                       "\" y=\"" + n(tilt) + "\"/><Zoom xmlns=\"http://www.onvif.org/ver10/schema\" x=\"" +
                       n(zoom) + "\"/></Velocity></ContinuousMove>",
                   error);
}

bool OnvifPreset(const std::string& service, const std::string& user, const std::string& password, bool set,
                 int point, std::string& error) {
    const std::string profile = FirstProfile(service, user, password, error);
    if (profile.empty()) return false;
    // The preset token is the decimal text of point: 3 gives <PresetToken>3</PresetToken>.
    const std::string call = set ? "SetPreset" : "GotoPreset";
    return PtzCall(service, user, password,
                   "<" + call + " xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>" +
                       Escape(profile) + "</ProfileToken><PresetToken>" + std::to_string(point) +
                       "</PresetToken></" + call + ">",
                   error);
}

bool OnvifPosition(const std::string& service, const std::string& user, const std::string& password,
                   double& pan, double& tilt, double& zoom) {
    // The reason is discarded, because this function reports only true or false.
    std::string error;
    const std::string profile = FirstProfile(service, user, password, error);
    if (profile.empty()) return false;
    std::string answer;
    if (Call(service, user, password,
             "<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>" + Escape(profile) +
                 "</ProfileToken></GetStatus>",
             answer) != 200)
        return false;
    const auto e = Elements(answer);
    bool ok = false;
    // Only pan must parse. Tilt and zoom are read unchecked, and a missing value reads as 0.
    pan = QString::fromStdString(First(e, "PanTilt@x")).toDouble(&ok);
    if (!ok) return false;
    tilt = QString::fromStdString(First(e, "PanTilt@y")).toDouble();
    zoom = QString::fromStdString(First(e, "Zoom@x")).toDouble();
    return true;
}

bool OnvifStreamAddresses(const std::string& service, const std::string& user, const std::string& password,
                          std::string& main, std::string& sub, std::string& error) {
    main.clear();
    sub.clear();
    std::string answer;
    const long status = Call(service, user, password,
                             "<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", answer);
    if (status == 0) {
        error = "the camera does not answer at " + service;
        return false;
    }
    // An answer containing NotAuthorized also counts as a refused login, which catches faults
    // reported with a status other than 401.
    if (status == 401 || answer.find("NotAuthorized") != std::string::npos) {
        error = "the camera refused the user name or password";
        return false;
    }
    std::vector<std::string> tokens;
    const auto profiles = Elements(answer);
    // Every profile token is collected in document order.
    for (auto [it, end] = profiles.equal_range("Profiles@token"); it != end; ++it)
        tokens.push_back(it->second);
    // The 401 case has been handled above, so here any status other than 200, or an answer without
    // profile tokens, ends the call.
    if (status != 200 || tokens.empty()) {
        error = "the camera has no media profile";
        return false;
    }
    // Only the first two profiles are asked for. GetStreamUri's status is not checked, because the
    // returned URI itself is judged.
    for (size_t i = 0; i < tokens.size() && i < 2; ++i) {
        answer.clear();
        Call(service, user, password,
             "<GetStreamUri xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><StreamSetup><Stream "
             "xmlns=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</Stream><Transport "
             "xmlns=\"http://www.onvif.org/ver10/schema\"><Protocol>RTSP</Protocol></Transport></StreamSetup>"
             "<ProfileToken>" +
                 Escape(tokens[i]) + "</ProfileToken></GetStreamUri>",
             answer);
        const std::string uri = First(Elements(answer), "Uri");
        // A URI that is missing or not RTSP is skipped. The first usable one becomes main and the
        // next becomes sub. If the first profile gives none, the second becomes main and sub stays
        // empty.
        if (uri.rfind("rtsp://", 0) != 0 && uri.rfind("rtsps://", 0) != 0) continue;
        (main.empty() ? main : sub) = uri;
    }
    if (main.empty()) {
        error = "the camera gives no RTSP address";
        return false;
    }
    ClientTrace().OutInfo(__FILE__, __LINE__, "onvif camera %s: streams %s %s", service.c_str(), main.c_str(),
                          sub.c_str());
    return true;
}
