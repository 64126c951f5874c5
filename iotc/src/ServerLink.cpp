// TLS to the rendezvous servers; see ServerLink.h.
#include "iotc/src/ServerLink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "iotc/src/Trace.h"

namespace iotc {

// Splits at the first '#': the part before it is the name, which must be non-empty and free of
// whitespace. The part after it must be a digest in hex, which sets pinned. For example,
// "h:443#<hex>" gives the name "h:443". The name must then parse as a host and port, and port 0 is
// refused.
bool ParseServerEntry(const std::string& text, tagServerEntry& out) {
    // Reset first, so that no field of an earlier entry survives whichever step fails.
    out = tagServerEntry{};
    const size_t hash = text.find('#');
    out.name = text.substr(0, hash);
    // A name with whitespace could not be read back as the one NAME field of a line in the pins
    // file.
    if (out.name.empty() || out.name.find_first_of(" \t\r\n") != std::string::npos) return false;
    if (hash != std::string::npos) {
        if (!wire::DigestOfHex(text.substr(hash + 1), out.pin)) return false;
        out.pinned = true;
    }
    return net::ParseHostPort(out.name, out.addr) && out.addr.sin_port != 0;
}

// Replaces every pin in memory with those read from path. A missing or unreadable file leaves
// none, a line whose second field is not a digest is skipped, and a later line for a name
// overwrites an earlier one.
void CServerPins::SetFile(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_path = path;
    m_pins.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, hex;
        wire::tagDigest pin{};
        if (fields >> name >> hex && wire::DigestOfHex(hex, pin)) m_pins[name] = pin;
    }
}

bool CServerPins::Admit(const tagServerEntry& entry, const wire::tagDigest& pin) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A configured pin wins, so a pin learned under the same name is never consulted for a pinned
    // entry.
    const wire::tagDigest* expect = entry.pinned ? &entry.pin : nullptr;
    auto learned = m_pins.find(entry.name);
    if (!expect && learned != m_pins.end()) expect = &learned->second;
    if (!expect) {
        m_pins[entry.name] = pin;
        IOTC_INFO("server %s: key sha256 %s taken at first contact", entry.name.c_str(),
                  wire::HexOf(pin).c_str());
        // Save runs under m_lock, held here. A mismatch further on leaves the stored pin
        // untouched.
        Save();
        return true;
    }
    if (wire::DigestEqual(*expect, pin)) return true;
    IOTC_ERR("refused server %s: it presents key sha256 %s, but its pinned key is sha256 %s",
             entry.name.c_str(), wire::HexOf(pin).c_str(), wire::HexOf(*expect).c_str());
    return false;
}

// Caller holds m_lock. Writes every pin to path.new, then renames it over path, so the file is
// either the old one or the new one whole. With no path, the pins stay in memory only.
void CServerPins::Save() {
    if (m_path.empty()) return;
    const std::string temp = m_path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [name, pin] : m_pins) out << name << ' ' << wire::HexOf(pin) << '\n';
        if (!out.flush()) {
            IOTC_ERR("cannot write the server pins to %s", temp.c_str());
            return;
        }
    }
    ::chmod(temp.c_str(), 0600);
    if (std::rename(temp.c_str(), m_path.c_str()) != 0)
        IOTC_ERR("cannot write the server pins to %s", m_path.c_str());
}

// TCP first, then TLS, then the pin check. On refusal the tunnel is reset, which closes the
// connection. On success the caller owns the returned end, and it is served only while tunnel is
// held.
int ConnectServer(const tagServerEntry& server, CServerPins* pins, net::Clock::time_point deadline,
                  int wakeFd, std::unique_ptr<CTlsTunnel>& tunnel, net::EIo& reason, int silenceMs) {
    const int tcp = net::ConnectTcp(server.addr, nullptr, deadline, wakeFd, reason);
    if (tcp < 0) return -1;
    if (silenceMs > 0) net::LimitSilence(tcp, silenceMs);
    tunnel = CTlsTunnel::Connect(tcp, deadline, wakeFd, reason);
    if (!tunnel) return -1;
    if (pins && !pins->Admit(server, tunnel->PeerPin())) {
        tunnel.reset();
        reason = net::kRefused;
        return -1;
    }
    return tunnel->TakeLocalFd();
}

}  // namespace iotc
