// Connections to the rendezvous servers. Every one runs TLS 1.3 to the
// server's own key, so lookups, relay invitations, ICE signalling and TURN
// credentials never cross the network in clear, and nobody on the path can
// answer in the server's name. A server entry may carry the pin of that key
// ("HOST:PORT#<64 hex digits>", SHA-256 of the key as SubjectPublicKeyInfo);
// an entry without one takes the key the server presents at first contact
// and keeps it (CServerPins, in a file when the program gives one). From then
// on a server presenting another key is refused, with a log line saying so.
#pragma once

#include <netinet/in.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

namespace iotc {

struct tagServerEntry {
    sockaddr_in addr{};
    std::string name;       // "HOST:PORT" as configured: what a learned pin is kept under
    wire::tagDigest pin{};  // the configured pin; all zero = none
    bool pinned = false;
};

// "HOST:PORT" or "HOST:PORT#<64 hex digits>"; false when malformed or HOST does not resolve.
bool ParseServerEntry(const std::string& text, tagServerEntry& out);

// Server keys learned at first contact, by server name; kept in a file (one
// "NAME HEX" line each, written whole and renamed into place) when one is set.
class CServerPins {
public:
    // Reads the pins kept in path (missing = none yet); empty = memory only.
    void SetFile(const std::string& path);
    // Whether a server of entry presenting a key with pin may be spoken to:
    // the configured pin, else the one learned before, else this one, which
    // is learned now. Logs the refusal.
    bool Admit(const tagServerEntry& entry, const wire::tagDigest& pin);

private:
    void Save();
    std::mutex m_lock;  // guards all
    std::string m_path;
    std::map<std::string, wire::tagDigest> m_pins;
};

// Connects to the server and runs TLS 1.3; the tunnel's plain end, or -1
// with reason (kRefused: the server's key is not the one pinned). pins null:
// any key (a relay join, whose worth rests on the device's signature and the
// end-to-end TLS inside it). silenceMs > 0: net::LimitSilence on the TCP
// connection (a long-lived registration).
int ConnectServer(const tagServerEntry& server, CServerPins* pins, net::Clock::time_point deadline,
                  int wakeFd, std::unique_ptr<CTlsTunnel>& tunnel, net::EIo& reason, int silenceMs = 0);

}  // namespace iotc
