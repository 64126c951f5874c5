// Finding a device by UID and opening the session connection to it: the LAN
// lookup, the rendezvous servers' answer, ICE through the server's signalling
// (the direct TCP connection instead when the server or the device does no
// ICE) and the server's TCP relay, in that order, then TLS (DTLS+SCTP on an
// ICE pair) and the session handshake inside it. Every wait also watches an abort
// pipe, so IOTC_Connect_Stop_BySID ends a connect at once.
#pragma once

#include <netinet/in.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "iotc/src/IceLink.h"
#include "iotc/src/ServerLink.h"
#include "iotc/src/Ticket.h"
#include "iotc/src/TlsTunnel.h"
#include "iotc/wire/Wire.h"

namespace iotc {

struct tagClientSettings {
    std::vector<tagServerEntry> servers;
    CServerPins* serverPins = nullptr;  // server keys learned at first contact (the process's)
    CTicketStore* tickets = nullptr;    // resumption tickets (the process's); null = none shown
    sockaddr_in lanBroadcast{};
    bool lanOn = false;
    // A device only the LAN lookup found, with nothing tying its key to the UID, is connected to
    // (trust on first use) rather than refused with IOTC_ER_DEVICE_NOT_TRUSTED.
    bool lanFirstUse = false;
    std::vector<sockaddr_in> localAddrs;
    bool forceRelay = false;
    int aliveMs = 10000;
    int p2pTimeoutMs = 20000;
    int lanTimeoutMs = 3000;
};

enum EMode { kModeP2P = 0, kModeRelay = 1, kModeLan = 2 };

// An ICE pair's mode: both hosts on one network LAN, a reflexive address P2P,
// a relay RELAY.
inline EMode ModeOfPath(EIcePath path) {
    return path == kIceHost ? kModeLan : path == kIceReflexive ? kModeP2P : kModeRelay;
}

struct tagConnection {
    int fd = -1;  // the session's plain end of the tunnel
    std::unique_ptr<wire::CFrameDecoder> decoder;
    EMode mode = kModeP2P;
    sockaddr_in remote{};
    sockaddr_in wan{};
    std::array<uint8_t, wire::kNonceSize> nonce{};
    wire::tagDigest fingerprint{};       // of the key the device proved in TLS and in the handshake
    std::unique_ptr<CTlsTunnel> tunnel;  // null on an ICE link (DTLS+SCTP under fd)
    wire::tagDigest binding{};           // the login binding when tunnel is null
    // An ICE link's selected pair: mode and remote follow it.
    std::shared_ptr<const tagIcePathNow> pathNow;
    // The ticket shown to the device before the connect request, when there is one.
    bool admit = false;
    wire::tagTicketGrant grant{};
};

// 0 with the connection filled, or an IOTC_ER_* code. With pinned set, only a
// device proving that key is connected to; without, a device proving the key
// a rendezvous server vouches for (online or offline there). A device found on
// the LAN with neither is not connected to (IOTC_ER_DEVICE_NOT_TRUSTED), unless
// settings.lanFirstUse; then it is reached without a ticket. A ticket the device
// gave earlier (settings.tickets) is shown only to a device whose key is known.
int ConnectByUid(const std::string& uid, const tagClientSettings& settings, const wire::tagDigest* pinned,
                 int abortFd, tagConnection& out);

}  // namespace iotc
