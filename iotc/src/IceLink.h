// One ICE attempt (libnice) and, once a pair works, the session's stream over
// it: DTLS+SCTP over the pair's datagrams (CSctpTransport; the session's end
// of its local socket pair is plain, the device's key proven in DTLS), or in
// PseudoTCP mode libnice's reliable byte stream bridged to a local socket
// pair, with the TLS tunnel run on it as on a TCP connection.
//
// All agents of a process live on one GLib main loop thread (started at the
// first use, kept for the process); the datagrams of a pair go to its
// transport from there. In PseudoTCP mode the bridge reads the local socket
// only while PseudoTCP takes more, so a slow path slows the session's writer
// (its backlog rule sees it) instead of growing a buffer; what the peer sends
// is written to the local socket, and a reader that falls more than
// kMaxToLocal behind ends the link.
//
// The path under a running DTLS/SCTP stream may change: a path watch on the
// loop thread asks for a heartbeat when the peer has been quiet for a moment
// and, when nothing comes for 0.7 s, restarts the checks over the candidates
// both ends signalled (both ends do, each on its own silence) and gathers a
// second stream of fresh candidates beside them (a TURN relay over TCP when
// UDP is gone, a new public address), checked with the same credentials, so
// the stream moves to whatever pair works (a relay, the same pair when the
// outage ends) under the same DTLS/SCTP association and session, with no
// signalling and no new login. While on a relayed pair the controlling end
// restarts now and then (every 10 s) to move up to a direct pair that works
// again; the peer makes such a pair and takes its nomination as it is.
//
// Lifetime: a link that never connects ends at its deadline; a connected link
// ends when the session closes its end of the pair, or the session's alive
// time-out (at least kIcePathHoldMs over ICE) ends it while no pair works (the
// session then sees its connection closed). Either way the agent, its
// sockets and the pair are freed on the loop thread; a caller's handle only
// keeps the small shared state alive.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"

namespace iotc {

class CTlsServerContext;

// What kind of path the selected pair is: both ends' host addresses, a
// reflexive address on either side, or a TURN relay on either side.
enum EIcePath { kIceHost = 0, kIceReflexive = 1, kIceRelayed = 2 };

// The pair a stream runs on now. The stream starts on the first pair that
// works; a better one whose check was lost and answered late may take over
// afterwards, and the session's mode follows it.
struct tagIcePathNow {
    mutable std::mutex lock;
    EIcePath path = kIceHost;
    sockaddr_in remote{};
};

// A session over an ICE stream outlives a silent path this long (its alive
// time-out is at least this): time for the checks to find a pair again, or
// for the path to return; a peer gone for good is let go after it.
constexpr int kIcePathHoldMs = 30000;

struct tagIceOptions {
    bool controlling = false;             // the client controls, the device is controlled
    wire::tagIceServers servers;          // STUN/TURN for this attempt
    std::vector<sockaddr_in> localAddrs;  // host candidates only from these; empty = every interface
    int gatherMs = 3000;                  // candidates gathered so far are used after this
    // Pacing of STUN requests and checks (ICE's Ta); libnice's 20 ms spreads
    // a handful of candidates over a tenth of a second.
    int paceMs = 5;
    int connectMs = 8000;  // from Start: no selected pair by then = failed
    // The stream: DTLS+SCTP over the pair's datagrams (the session's end is
    // plain, the peer proven), or libnice's PseudoTCP byte stream (the
    // caller runs TLS on it). The device side of DTLS needs its certificate.
    bool datagram = true;
    std::shared_ptr<CTlsServerContext> dtlsServer;
};

class CIceLink {
public:
    struct tagState;
    // Null when no agent can be made. Starts gathering at once.
    static std::shared_ptr<CIceLink> Start(const tagIceOptions& options);
    // Ends the attempt unless its stream was handed out.
    ~CIceLink();
    CIceLink(const CIceLink&) = delete;
    CIceLink& operator=(const CIceLink&) = delete;

    // Our credentials and candidates once gathering is done, its time is up,
    // or a relayed candidate is in and the rest is late (longer again than
    // the relay took: an answer that slow is lost); empty on failure, on deadline or when abortFd became
    // readable (aborted then set).
    std::string LocalSdp(net::Clock::time_point deadline, int abortFd, bool& aborted);
    // What gathering found so far: our address as a STUN or TURN server saw
    // it (when one answered), whether a TURN server gave a relayed candidate,
    // whether gathering is over. ChangedFd is quiet after the call until the
    // attempt has news.
    struct tagGathering {
        bool reflexiveKnown = false;
        in_addr reflexive{};
        bool relayed = false;
        bool done = false;
    };
    tagGathering Gathering();
    // Readable when gathering or the stream moved on; for a caller's own poll.
    int ChangedFd() const;

    // The peer's credentials and candidates; false when they do not read.
    bool SetRemote(const std::string& sdp);
    // The stream's local socket once a pair is selected and PseudoTCP is up
    // (the caller owns it), -1 on failure or deadline, -2 when aborted.
    int WaitStream(net::Clock::time_point deadline, int abortFd, EIcePath& path, sockaddr_in& remote);

    // Datagram mode, once the stream is handed out: the key the device
    // proved in DTLS (client side) and the login binding exported from it.
    wire::tagPublicKey PeerKey() const;
    wire::tagDigest Binding() const;
    // The selected pair, kept up to date while the stream lives.
    std::shared_ptr<const tagIcePathNow> PathNow() const;

    // Asynchronous forms (the device side): called on the loop thread, at
    // most once each; the stream callback gets the socket (owned by it) or -1.
    void OnGathered(std::function<void(const std::string& sdp)> done);
    // binding: as Binding() (zero in PseudoTCP mode); ownRelayed: our end of
    // the selected pair is our own TURN allocation (remote is then only what
    // the TURN server saw, not a peer's own address).
    void OnStream(std::function<void(int fd, EIcePath path, const sockaddr_in& remote,
                                     const wire::tagDigest& binding, bool ownRelayed)>
                      done);

    // Called on the loop thread each time the peer's datagrams come again
    // after the path was silent (on a new pair or the old one back): what was
    // sent meanwhile is lost, so a sender of pictures starts on a key frame.
    // Set before the stream is handed out.
    void OnResumed(std::function<void()> resumed);

    // Agents alive in this process (tests of the lifetime).
    static size_t LiveAgents();

private:
    explicit CIceLink(std::shared_ptr<tagState> state) : m_state(std::move(state)) {}
    std::shared_ptr<tagState> m_state;
};

}  // namespace iotc
