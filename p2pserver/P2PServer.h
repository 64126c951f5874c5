// Rendezvous and relay server of our P2P network.
//
// Devices keep a registration (UID, public key, session port) on a
// long-lived connection; the address the server sees for that connection plus
// the session port is what clients get when they resolve the UID, together
// with the fingerprint of the UID's key. The first registration of a UID pins
// its public key; every registration (the first too) proves the private key
// by signing a fresh challenge of the server, so nothing a listener saw can be
// replayed, and a UID is never handed to another key. A client that cannot reach the device directly asks for
// a relay: the server invites the device over its registration connection, the device opens a new connection
// and joins with the invitation's token, and from then on the server copies bytes between the two
// connections. A token is random, pairs exactly one waiting client with the one registration connection it
// was sent to, and is gone once used or once either of them is gone; the join
// carries the device's signature over the token, so a token seen on the way
// is of no use to anyone else.
//
// A UID offline for longer than its lifetime is forgotten, so the table
// never fills with the dead; one source address may claim only a few new
// UIDs a minute and make a bounded number of lookups, so a stranger can
// neither take the table nor keep the server busy for everybody.
//
// ICE signalling (when the server is set up for it): a client asks for the
// STUN/TURN servers of its attempt and sends its offer; the server gives the
// offer an id and hands it to the UID's live registration connection, and
// passes the device's answer for that id -- from that connection only -- to
// the client connection that asked, which is then closed. TURN credentials
// are minted per request with the TURN server's shared secret (user
// "expiry:name", password base64(HMAC-SHA1(secret, user))), so they are good
// for turnTtlSec only and the secret never leaves the servers.
//
// Cluster (redisPort set): registrations, key pins and the signalling between
// a client on one node and a device on another live in Redis (see Cluster.h),
// so a client may ask any node. A relay invitation for a device registered
// elsewhere goes to the device's node, which passes it on with this node's
// address: the device joins here, where the client waits, so the bytes of a
// relayed session cross one node only. ICE offers and answers go the same
// way. While Redis is unreachable the node says so once, refuses new
// registrations (kRegisterUnavailable), answers what its own registrations
// allow, and writes its live registrations back when Redis returns.
//
// Every connection runs TLS 1.3 (and nothing else) to the server's own
// Ed25519 key: made at the first start in the state folder (server.key), or
// read from keyFile, else made for this run only. Clients and devices pin the
// key (KeyPin()), so nobody on the path reads a lookup, an invitation, the
// signalling or TURN credentials, or answers in the server's name.
//
// One thread runs everything with poll(). Every connection has a bounded
// input (small frames only until it becomes a pipe) and a bounded output; a
// pipe stops reading from one side while the other side's output is full, so
// a slow reader slows its writer instead of growing the server. Connections
// that send garbage, stall in a handshake or fall silent are closed.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iotc/wire/Admission.h"
#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"
#include "iotc/wire/Wire.h"
#include "p2pserver/Cluster.h"
#include "p2pserver/Metrics.h"
#include "p2pserver/PinStore.h"

namespace p2pserver {

// Result of a registration while the node cannot reach the cluster's store.
inline constexpr int32_t kRegisterUnavailable = -5;

struct tagServerConfig {
    sockaddr_in listen{};
    int handshakeMs = 10000;  // a connection must say what it is (or a relay must pair) within this
    // A registered device silent this long loses its registration (also the
    // life of its record in a cluster's store). Devices that hear the server's
    // heartbeat ping every third of it, at most every 20 s.
    int aliveMs = 60000;
    // 0: as many as the open-file limit leaves room for (set by Open());
    // otherwise this many, still lowered by Open() to that room.
    size_t maxConnections = 0;
    // Connections one source address may hold at once: enough for the cameras
    // of a site behind one NAT, and one address never takes every slot.
    size_t maxPerAddress = 256;
    size_t maxDevices = 100000;                         // UIDs remembered (online or not)
    int64_t forgetOfflineMs = 30ll * 24 * 3600 * 1000;  // a UID offline this long is forgotten, key and all
    int newUidsPerMinute = 10;       // UIDs one source address may claim for the first time, on average
    int newUidBurst = 64;            // and at once (a recorder with many channels behind one address)
    int lookupsPerSecond = 20;       // lookups and relay requests of one source address, on average
    int lookupBurst = 200;           // and at once
    size_t pipeBuffer = 256 * 1024;  // bytes buffered per relay direction
    bool relayMedia = true;          // false: relay requests are refused, media goes through TURN only
    // ICE signalling; off = a client's ICE request is answered "unavailable".
    bool ice = false;
    sockaddr_in stun{};  // port 0 = no STUN server to name
    sockaddr_in turn{};  // port 0 = no TURN server to name
    // Further TURN servers with the same secret and transports (TLS: the first
    // only); named to clients and devices that read several.
    std::vector<sockaddr_in> moreTurn;
    uint8_t turnTransports = iotc::wire::kTurnUdp | iotc::wire::kTurnTcp;
    std::string turnSecret;  // the TURN server's shared secret (never built in)
    // TURN over TLS on the TURN server's address (port 0 = none), and the pin
    // of the key its certificate holds, which clients and devices require.
    uint16_t turnTlsPort = 0;
    std::array<uint8_t, iotc::wire::kTurnPinSize> turnTlsPin{};
    int turnTtlSec = 12 * 3600;  // life of minted TURN credentials
    size_t maxIcePerDevice = 8;  // offers waiting for one device's answer at once
    // ICE offers to one camera: a rate per client address (a connect makes
    // one offer) inside a rate for the camera; an address that rested gets
    // its offer through while others spend the camera's rate. Offers past
    // them are answered kLookupLimited (the client goes on to the relay).
    double offersPerAddress = 1;
    double offerAddressBurst = 4;
    double offersPerCamera = 4;
    double offerCameraBurst = 8;
    // Cluster: several nodes share registrations and signalling through Redis.
    // redisPort 0 = a node of its own, everything in its memory.
    std::string redisHost = "127.0.0.1";
    uint16_t redisPort = 0;
    std::string nodeId;               // unique among the nodes of one Redis; no spaces
    sockaddr_in advertise{};          // where devices reach this node to join a relay; port 0 = the listener
    std::string redisPassword;        // AUTH with it when not empty
    bool allowVolatileRedis = false;  // take a Redis that keeps nothing on disk (tests, trials)
    // Requests to Redis waiting for their answers at most; past that new
    // lookups and registrations are answered limited.
    size_t redisMaxWaiting = CClusterStore::kMaxWaiting;
    // A node of its own keeps its key pins in this folder (see PinStore.h);
    // empty = in memory only, forgotten at every restart.
    std::string stateDir;
    // The server's TLS key (PEM, Ed25519), made there when missing; empty =
    // stateDir/server.key, or without a state folder a key for this run only.
    std::string keyFile;
    // Counters in Prometheus' text format over HTTP (GET /metrics) at metricsAt.
    bool metrics = false;
    sockaddr_in metricsAt{};
};

struct tagServerStats {
    size_t connections = 0;
    size_t devicesOnline = 0;
    size_t relays = 0;         // relay pipes open
    bool storeUp = true;       // cluster: Redis reachable (always true for a node of its own)
    size_t bufferedBytes = 0;  // all output buffers together
    size_t largestBuffer = 0;  // largest single output buffer
};

class CP2PServer {
public:
    explicit CP2PServer(const tagServerConfig& config);
    ~CP2PServer();
    CP2PServer(const CP2PServer&) = delete;
    CP2PServer& operator=(const CP2PServer&) = delete;

    // Opens the pin store and binds the listener; 0 or -1 (OpenError() says
    // why when it was not the listener).
    int Open();
    const std::string& OpenError() const { return m_openError; }
    uint16_t Port() const { return m_port; }
    // After Open(): the pin of the server's key (SHA-256 of its
    // SubjectPublicKeyInfo), which clients and devices put after "#" in the
    // server's address; and where the key lives (empty: made for this run).
    const iotc::wire::tagDigest& KeyPin() const { return m_keyPin; }
    const std::string& KeyPath() const { return m_keyPath; }
    // Reads (or makes) the key only, without opening anything else: its pin
    // in hex, empty on failure (OpenError() says why).
    std::string LoadKeyPin();
    // The connection cap in force after Open().
    size_t MaxConnections() const { return m_config.maxConnections; }
    // The metrics endpoint's port after Open(); 0 without one.
    uint16_t MetricsPort() const { return m_metricsEndpoint ? m_metricsEndpoint->Port() : 0; }
    // Serves until Stop().
    void Run();
    // Any thread, also a signal handler.
    void Stop() { m_stop.Wake(); }
    // Open + Run on an owned thread (tests, benchmarks); Stop and join in the destructor.
    int Start();
    tagServerStats Stats() const;

private:
    enum EState { kNew, kDevice, kRelayWait, kPiped, kIceAsked, kIceOffered };
    struct tagSslFree {
        void operator()(void* ssl) const;
    };
    struct tagConn {
        int fd = -1;
        uint64_t id = 0;       // never reused, unlike fd: what a store request's callback checks
        uint32_t armed = 0;    // epoll events asked for now
        bool touched = false;  // in m_touched: its interest is looked at after this round
        std::unique_ptr<void, tagSslFree> ssl;  // SSL on fd
        bool tlsUp = false;                     // handshake done
        bool tlsWantsWrite = false;             // OpenSSL waits for the socket to take bytes
        EState state = kNew;
        iotc::wire::CFrameDecoder decoder{4096};
        std::vector<uint8_t> out;
        size_t outOffset = 0;
        bool closeWhenFlushed = false;
        iotc::net::Clock::time_point deadline{};
        sockaddr_in addr{};
        std::string uid;
        int peer = -1;
        // A registration waiting for its proof.
        bool challenged = false;
        iotc::wire::tagRegister reg;
        iotc::wire::tagChallenge challenge{};
        // Cluster: this registration's record in the store, and when it was last extended.
        std::string record;
        iotc::net::Clock::time_point refreshed{};
        iotc::net::Clock::time_point beatDue{};  // a registration's next heartbeat
        bool iceList = false;                    // the peer reads several TURN servers (wire::kIceListForm)
        // A store request for it is under way: it reads nothing more until the answer.
        bool waiting = false;
    };
    // A relay invitation: the client waits on its own connection for the
    // device that got the token over registration connection deviceFd.
    struct tagInvite {
        iotc::wire::tagToken token{};
        int deviceFd = -1;               // -1: the device is registered at another node
        iotc::wire::tagPublicKey key{};  // that device's pinned key, which must sign the join
    };
    // An offer sent to a device: its answer goes to clientFd, and only when it
    // comes over registration connection deviceFd.
    // In a cluster one side may be at another node: clientFd -1 = the answer
    // goes to node origin; deviceFd -1 = the offer went to the device's node.
    struct tagIceOffer {
        int clientFd = -1;
        int deviceFd = -1;
        std::string origin;
    };
    struct tagDevice {
        iotc::wire::tagPublicKey key{};  // pinned at the first registration
        int fd = -1;                     // registration connection, -1 = offline
        sockaddr_in addr{};
        iotc::net::Clock::time_point seen{};           // last registered or last online
        std::shared_ptr<iotc::CAdmissionRate> offers;  // ICE offers to it, made at the first
    };
    // What one source address may still do: refilled at a steady rate up to a burst.
    struct tagBucket {
        double tokens = 0;
        iotc::net::Clock::time_point filled{};
    };
    using Buckets = std::map<uint32_t, tagBucket>;
    static bool Take(Buckets& buckets, uint32_t source, double perSecond, double burst);
    // Once a second: offline UIDs past their lifetime and idle buckets go.
    void Sweep();

    void Accept();
    void RefuseWithoutDescriptors();
    bool LoadKey();
    // The TLS handshake's next step; false when it failed.
    bool TlsHandshake(tagConn& c);
    // SSL_read/SSL_write result n: true when the connection lives on (would block).
    bool TlsRetry(tagConn& c, int n);
    bool Read(tagConn& c);
    bool Write(tagConn& c);
    bool OnFrame(tagConn& c, const iotc::wire::tagFrameHeader& h, const uint8_t* p);
    void Queue(tagConn& c, uint8_t type, const std::vector<uint8_t>& payload, uint8_t channel = 0);
    void Beat(tagConn& c);
    void BeatDue();
    bool Register(tagConn& c, const iotc::wire::tagSignature& proof);
    void Pinned(tagConn& c, int pin, const iotc::wire::tagPublicKey& pinned);
    void Registered(tagConn& c, int32_t result, const std::string& record, const std::string& previous);
    void Resolved(tagConn& c, const std::string& uid, const CClusterStore::tagLookup& l);
    // The frames the decoder holds, until one waits for the store; false on a bad one.
    bool Frames(tagConn& c);
    // The connection fd if it is still the one with that id; null when gone.
    tagConn* Live(int fd, uint64_t id);
    // After a store answer: reads on (the frames that came meanwhile first), or closes when !alive.
    void Resume(tagConn& c, bool alive = true);
    bool Join(tagConn& c, const iotc::wire::tagRelayJoin& join);
    bool IceRequest(tagConn& c, const uint8_t* p, size_t n, uint8_t channel);
    bool IceOffer(tagConn& c, const uint8_t* p, size_t n);
    bool IceOfferHere(tagConn& c, const std::string& sdp);
    bool IceAnswer(tagConn& c, const uint8_t* p, size_t n);
    iotc::wire::tagIceServers IceServers(bool list) const;
    void QueueInvite(tagConn& device, const iotc::wire::tagIceInvite& invite);
    void Close(int fd);
    void UpdateStats();
    uint32_t Interest(const tagConn& c) const;
    void Arm(int fd, tagConn& c);
    // Marks a connection whose interest may have changed (output queued,
    // state moved on); Run() arms it before it waits again.
    void Touch(int fd);
    // Cluster.
    bool Clustered() const { return m_store != nullptr; }
    void ClusterTick();
    void OnClusterMessage(const std::string& message);
    // Local registration connection of uid whose store record has this id; null when gone.
    tagConn* LocalRegistration(const std::string& uid, const std::string& regId);
    // Status of uid for a relay or ICE request, given to then: 0 online (here:
    // local set, or lookup filled for another node), else an IOTC code. Runs
    // then at once when this node knows, else when the store answered (c
    // waiting meanwhile; a false from then closes c). Returns what then
    // returned, or true while it waits.
    using Located =
        std::function<bool(tagConn& c, int32_t status, bool local, const CClusterStore::tagLookup&)>;
    bool Locate(tagConn& c, const std::string& uid, Located then);
    // Pin store: loads the pins into m_devices (offline), and writes who is
    // online and who was forgotten (every kPinTouchMs, or now when all is set).
    bool LoadPins();
    void TouchPins(bool all);

    tagServerConfig m_config;
    std::unique_ptr<iotc::wire::CDeviceKey> m_key;
    void* m_tls = nullptr;  // SSL_CTX with the key's certificate
    iotc::wire::tagDigest m_keyPin{};
    std::string m_keyPath;
    int m_listenFd = -1;
    int m_reserveFd = -1;        // kept open to be given up when accept finds no free descriptor
    int m_epoll = -1;            // the connections' events
    std::vector<int> m_held;     // connections OpenSSL holds input for (read without waiting)
    std::vector<int> m_touched;  // connections to arm before the next wait
    iotc::net::Clock::time_point m_acceptPausedUntil{};
    uint16_t m_port = 0;
    iotc::net::CWaker m_stop;
    std::map<int, std::unique_ptr<tagConn>> m_conns;
    uint64_t m_lastConnId = 0;
    std::map<std::string, tagDevice> m_devices;
    std::map<int, tagInvite> m_pending;           // waiting client connection -> its invitation
    std::map<uint32_t, tagIceOffer> m_iceOffers;  // offer id -> who asked, who answers
    Buckets m_newUids;                            // per source address: first registrations of UIDs
    Buckets m_lookups;                            // per source address: lookups and relay requests
    std::map<uint32_t, size_t> m_perAddress;      // connections open per source address
    iotc::net::Clock::time_point m_swept{};
    iotc::net::Clock::time_point m_walked{};  // last walk over every connection (Run)
    std::thread m_thread;
    std::unique_ptr<CClusterStore> m_store;
    std::unique_ptr<CPinStore> m_pins;
    std::vector<std::string> m_forgotten;  // UIDs forgotten since the pin store was last written
    iotc::net::Clock::time_point m_pinsTouched{};
    std::string m_openError;

    mutable std::mutex m_statsLock;  // guards m_stats, written by the serving thread
    tagServerStats m_stats;
    tagMetrics m_metrics;  // added to by the serving thread only
    std::unique_ptr<CMetricsEndpoint> m_metricsEndpoint;
};

}  // namespace p2pserver
