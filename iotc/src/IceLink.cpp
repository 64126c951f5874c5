// ICE attempts and their byte streams; see IceLink.h.
#include "iotc/src/IceLink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <nice/agent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "iotc/src/SctpTransport.h"
#include "iotc/src/Trace.h"
#include "iotc/src/TurnTlsBridge.h"

namespace iotc {

namespace {

constexpr size_t kReadChunk = 65536;
// What the peer sent that the session has not taken yet; a session reads
// continuously, so only a stuck one gets near this.
constexpr size_t kMaxToLocal = 8u << 20;

// The least wait for late STUN/TURN answers once a relayed candidate is in.
constexpr int kMinGraceMs = 20;
// When the grace ends without a reflexive candidate although every TURN
// transport answered (so UDP to the servers works), one more wait of about
// libnice's first STUN retransmission (200 ms) and its answer: on a lossy
// path the first binding request may be the one that was lost, and without
// the reflexive candidate two cone NATs would settle for the relay. Where a
// relay stays silent (UDP blocked), there is nothing to wait for.
constexpr int kStunRetryMs = 250;

// The path watch of a running datagram stream (see IceLink.h): how often
// it looks, after how long without a datagram from the peer it asks for an
// answer (an SCTP heartbeat), after how long it takes the pair for dead and
// restarts the checks, how often it tries again while no pair answers, and
// how often a session on a relayed pair looks for a better one. The first
// look comes soon and the next ones at doubling intervals up to the steady
// one: a session that started on a relay because a check of the better pair
// was lost (a lossy line) finds that pair within seconds even when a look's
// check is lost too.
constexpr int kWatchMs = 100;
constexpr int kProbeAfterMs = 250;
constexpr int kSilentMs = 700;
constexpr int kRestartEveryMs = 2500;
constexpr int kLookUpEveryMs = 10000;
constexpr int kFirstLookUpMs = 2000;
// libnice's retransmissions of a check (its default), which a silent path
// cuts to one.
constexpr guint kStunRetransmissions = 3;

std::atomic<size_t> g_liveAgents{0};

// The process's GLib main loop thread that every agent runs on. Made at the
// first use and kept for the process: agents come and go, the thread stays.
class CIceLoop {
public:
    static CIceLoop& Get() {
        static CIceLoop* loop = new CIceLoop();  // never destroyed: no join at process exit
        return *loop;
    }
    GMainContext* Context() const { return m_ctx; }
    // Runs f on the loop thread when the current round of dispatches is
    // done, before the loop waits again. Loop thread only.
    void BeforeWait(std::function<void()> f) { m_beforeWait.push_back(std::move(f)); }
    // Runs f on the loop thread (at once when called there).
    void Post(std::function<void()> f) {
        auto* heap = new std::function<void()>(std::move(f));
        g_main_context_invoke_full(
            m_ctx, G_PRIORITY_DEFAULT,
            [](gpointer d) -> gboolean {
                (*static_cast<std::function<void()>*>(d))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    }
    // Runs f on the loop thread after the current dispatch (never inline).
    void Later(std::function<void()> f) {
        GSource* idle = g_idle_source_new();
        auto* heap = new std::function<void()>(std::move(f));
        g_source_set_callback(
            idle,
            [](gpointer d) -> gboolean {
                (*static_cast<std::function<void()>*>(d))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
        g_source_attach(idle, m_ctx);
        g_source_unref(idle);
    }
    template <typename T>
    T Call(std::function<T()> f) {
        std::promise<T> done;
        auto result = done.get_future();
        Post([&] { done.set_value(f()); });
        return result.get();
    }

private:
    CIceLoop() {
        // GLib's messages (libnice's, when asked for) never mix into a
        // program's standard output, which may be its result.
        g_log_writer_default_set_use_stderr(TRUE);
        m_ctx = g_main_context_new();
        m_loop = g_main_loop_new(m_ctx, FALSE);
        // A source that is never ready; GLib asks it first (highest
        // priority) in every round whether it is, before it polls.
        static GSourceFuncs hook = {
            [](GSource* source, gint* timeout) -> gboolean {
                *timeout = -1;
                reinterpret_cast<tagHookSource*>(source)->loop->RunBeforeWait();
                return FALSE;
            },
            [](GSource*) -> gboolean { return FALSE; },
            [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
            nullptr,
            nullptr,
            nullptr};
        GSource* source = g_source_new(&hook, sizeof(tagHookSource));
        reinterpret_cast<tagHookSource*>(source)->loop = this;
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_attach(source, m_ctx);
        g_source_unref(source);
        m_thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "ice-loop");  // for top -H and the benchmarks' accounting
            g_main_context_push_thread_default(m_ctx);
            g_main_loop_run(m_loop);
        });
        m_thread.detach();
    }
    struct tagHookSource {
        GSource base;
        CIceLoop* loop;
    };
    void RunBeforeWait() {
        std::vector<std::function<void()>> due;
        due.swap(m_beforeWait);
        for (auto& f : due) f();
    }

    GMainContext* m_ctx;
    GMainLoop* m_loop;
    std::thread m_thread;
    std::vector<std::function<void()>> m_beforeWait;  // loop thread only
};

sockaddr_in ToSockaddr(const NiceAddress& a) {
    sockaddr_storage storage{};
    nice_address_copy_to_sockaddr(&a, reinterpret_cast<sockaddr*>(&storage));
    sockaddr_in out{};
    if (storage.ss_family == AF_INET) std::memcpy(&out, &storage, sizeof(out));
    return out;
}

std::string IpText(const std::array<uint8_t, 4>& ip) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, ip.data(), text, sizeof(text));
    return text;
}

}  // namespace

struct CIceLink::tagState : std::enable_shared_from_this<CIceLink::tagState> {
    tagIceOptions opt;

    // Loop thread only.
    NiceAgent* agent = nullptr;
    bool deliveryDue = false;  // the transport has input for the session's Deliver()
    guint stream = 0;
    int localFd = -1;
    GSource* inSource = nullptr;
    GSource* outSource = nullptr;
    GSource* gatherTimer = nullptr;
    GSource* connectTimer = nullptr;
    GSource* graceTimer = nullptr;
    GSource* watchTimer = nullptr;
    // The path watch (datagram mode, once streaming): when the peer's last
    // datagram came, when we last asked for one and last restarted the
    // checks; what restarts need again: the peer's signalled candidates and
    // credentials, and our own credentials.
    net::Clock::time_point lastIn{};
    net::Clock::time_point lastProbe{};
    net::Clock::time_point lastRestart{};
    std::string remoteSdp;
    std::string localUfrag, localPwd;
    // A second stream, gathered afresh when the path went silent: libnice
    // keeps one relayed candidate per TURN server (a TURN over TCP one goes
    // when the one over UDP came first), so a stream whose UDP is gone has
    // no relay left to go on with, and one whose public address changed has
    // only candidates that are no longer. It checks against the peer's
    // signalled candidates with our credentials, so the peer takes its
    // checks as the first stream's (learning our new address from them, as
    // a peer-reflexive candidate). The stream the transport sends on: the one
    // whose pair was selected last.
    guint spare = 0;
    bool silent = false;            // the watch found the path silent; the next datagram ends it
    int lookUpMs = kFirstLookUpMs;  // the wait before a relayed session's next look for a better pair
    std::function<void()> onResumed;
    const std::shared_ptr<std::atomic<guint>> sendStream = std::make_shared<std::atomic<guint>>(0);
    bool graceExtended = false;  // the one wait for a late reflexive candidate was given
    int64_t graceMs = 0;         // the wait for late answers once a relay is in (loop thread only)
    int relaysConfigured = 0;    // TURN transports asked for (loop thread only)
    int relaysSeen = 0;          // relayed candidates gathered (loop thread only)
    net::Clock::time_point begun{};
    std::string toNice;
    size_t toNiceAt = 0;
    std::string toLocal;
    size_t toLocalAt = 0;
    bool streaming = false;
    bool ended = false;
    bool gatheredSent = false;
    bool streamSent = false;
    std::function<void(const std::string&)> onGathered;
    std::function<void(int, EIcePath, const sockaddr_in&, const wire::tagDigest&, bool)> onStream;

    // Shared with the caller.
    std::mutex lock;  // guards what follows
    net::CWaker changed;
    bool gathered = false;
    std::string localSdp;
    bool failed = false;
    int handFd = -1;  // the session's end until taken
    EIcePath path = kIceHost;
    sockaddr_in remote{};
    bool ownRelayed = false;  // loop thread: our end of the selected pair is our TURN allocation
    tagGathering found;
    wire::tagPublicKey peerKey{};
    wire::tagDigest binding{};
    const std::shared_ptr<tagIcePathNow> pathNow = std::make_shared<tagIcePathNow>();

    // Datagram mode (loop thread): the transport once the pair is ready, and
    // what the peer sent before it was.
    std::unique_ptr<CSctpTransport> transport;
    std::vector<std::string> early;
    // TURN over TLS: libnice's TCP connection to "the TURN server" on
    // loopback goes on through TLS. Kept until the agent is gone (it releases
    // its allocation through it).
    std::unique_ptr<CTurnTlsBridge> turnTls;

    ~tagState() {
        if (handFd >= 0) ::close(handFd);
    }

    void Notify() { changed.Wake(); }

    static void DropSource(GSource*& s) {
        if (!s) return;
        g_source_destroy(s);
        g_source_unref(s);
        s = nullptr;
    }

    // ---- loop thread ----
    bool Begin(std::shared_ptr<tagState> self);
    void Gathered();
    void NewCandidate(const NiceCandidate& c);
    GSource* Timer(int ms, void (*fire)(tagState*));
    void ConnectStream();
    EIcePath SelectedPath(guint id, sockaddr_in& peer);
    void HandOut(int fd, EIcePath kind, const sockaddr_in& peer);
    void StartSecure();
    void SecureNews();
    void FlushToLocal();
    void ResumeReading();
    void OnLocalReadable();
    void OnWritable();
    void StartWatch();
    void Watch();
    void Restart(const char* why);
    void AddSpare();
    void DropSpare();
    void AddRelays(guint id, bool tls);
    bool ApplyRemote(guint id, const std::string& sdp);
    void End(const char* why);
};

namespace {

std::set<std::shared_ptr<CIceLink::tagState>>& Live() {
    static auto* live = new std::set<std::shared_ptr<CIceLink::tagState>>();  // loop thread only
    return *live;
}

// The peer's datagrams before the transport exists (its DTLS hello may
// overtake our side's end of the checks); more are dropped, DTLS resends.
constexpr size_t kMaxEarly = 8;

// A fast sender's window arrives faster than this loop reads when it is
// busy or not scheduled; the default queue of a UDP socket holds only ~90
// full datagrams, and each one it drops costs SCTP half its window. The
// socket of the selected pair gets queues for what SCTP may have in flight
// (as far as the system allows an unprivileged program; more with
// CAP_NET_ADMIN).
constexpr int kSocketBuffer = 4 << 20;

void WidenBuffers(int fd) {
    const struct { int option, forced; } kinds[] = {{SO_RCVBUF, SO_RCVBUFFORCE}, {SO_SNDBUF, SO_SNDBUFFORCE}};
    for (const auto& k : kinds) {
        int have = 0;
        socklen_t len = sizeof(have);
        ::setsockopt(fd, SOL_SOCKET, k.option, &kSocketBuffer, sizeof(kSocketBuffer));
        // The kernel doubles what it grants, for its own bookkeeping.
        if (::getsockopt(fd, SOL_SOCKET, k.option, &have, &len) == 0 && have < 2 * kSocketBuffer)
            ::setsockopt(fd, SOL_SOCKET, k.forced, &kSocketBuffer, sizeof(kSocketBuffer));
    }
}

void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* s = static_cast<CIceLink::tagState*>(data);
    if (s->ended || len == 0) return;
    if (s->opt.datagram) {
        s->lastIn = net::Clock::now();
        if (s->silent) {
            s->silent = false;
            g_object_set(s->agent, "stun-max-retransmissions", kStunRetransmissions, nullptr);
            if (s->onResumed)
                CIceLoop::Get().Later([weak = s->weak_from_this()] {
                    auto self = weak.lock();
                    if (self && !self->ended && self->onResumed) self->onResumed();
                });
        }
        if (s->transport) {
            // libnice reads several datagrams per wake-up and hands them over
            // one by one: what they complete goes to the session together.
            s->transport->Input(reinterpret_cast<const uint8_t*>(buf), len, true);
            if (!s->deliveryDue) {
                s->deliveryDue = true;
                CIceLoop::Get().BeforeWait([weak = s->weak_from_this()] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->deliveryDue = false;
                    if (self->transport) self->transport->Deliver();
                });
            }
        } else if (s->early.size() < kMaxEarly)
            s->early.emplace_back(buf, len);
        return;
    }
    if (s->toLocal.size() - s->toLocalAt + len > kMaxToLocal) {
        s->End("the session stopped reading");
        return;
    }
    s->toLocal.append(buf, len);
    s->FlushToLocal();
}

void OnGatheringDone(NiceAgent*, guint id, gpointer data) {
    auto* s = static_cast<CIceLink::tagState*>(data);
    if (id == s->stream) s->Gathered();
}

void OnNewCandidate(NiceAgent*, NiceCandidate* c, gpointer data) {
    auto* s = static_cast<CIceLink::tagState*>(data);
    if (c && c->stream_id == s->stream) s->NewCandidate(*c);
}

void OnComponentState(NiceAgent*, guint id, guint, guint state, gpointer data) {
    auto* s = static_cast<CIceLink::tagState*>(data);
    if (id != s->stream) return;  // the spare stream only counts once a pair is selected
    // Once the stream runs, a round of checks that found nothing (after a
    // restart on a dead path) is the path watch's to try again; the session
    // waits within its alive time-out.
    if (state == NICE_COMPONENT_STATE_FAILED && s->streaming && s->opt.datagram) return;
    if (state == NICE_COMPONENT_STATE_FAILED) s->End("no pair works");
    // A pair that works is enough to start on (libnice sends on the best one
    // so far); nomination can take the remaining checks' time-outs.
    else if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) &&
             s->opt.datagram)
        s->StartSecure();
}

// The controlling side nominated a pair, or moved to a better one: the
// stream goes on on it.
void OnSelectedPair(NiceAgent*, guint id, guint, NiceCandidate*, NiceCandidate*, gpointer data) {
    auto* s = static_cast<CIceLink::tagState*>(data);
    if (s->ended || (id != s->stream && id != s->spare)) return;
    s->sendStream->store(id);
    sockaddr_in peer{};
    if (s->streaming) s->SelectedPath(id, peer);
    // Back on the first stream (a restart found its pair again): the spare
    // has done its work.
    if (id == s->stream && s->spare)
        CIceLoop::Get().Later([weak = s->weak_from_this()] {
            auto self = weak.lock();
            if (self && !self->ended && self->sendStream->load() == self->stream) self->DropSpare();
        });
}

void OnTransportWritable(NiceAgent*, guint, guint, gpointer data) {
    static_cast<CIceLink::tagState*>(data)->OnWritable();
}

}  // namespace

GSource* CIceLink::tagState::Timer(int ms, void (*fire)(tagState*)) {
    GSource* t = g_timeout_source_new(guint(ms > 0 ? ms : 1));
    struct tagFire {
        tagState* s;
        void (*f)(tagState*);
    };
    g_source_set_callback(
        t,
        [](gpointer d) -> gboolean {
            auto* f = static_cast<tagFire*>(d);
            f->f(f->s);
            return G_SOURCE_REMOVE;
        },
        new tagFire{this, fire}, [](gpointer d) { delete static_cast<tagFire*>(d); });
    g_source_attach(t, CIceLoop::Get().Context());
    return t;
}

// The TURN servers' relays for stream id (TURN over TLS only with tls: its
// bridge serves one stream). relaysConfigured counts the spare's too; only
// the first stream's gathering reads it, over before there is a spare.
void CIceLink::tagState::AddRelays(guint id, bool tls) {
    if (opt.servers.turnPort && !opt.servers.turnUser.empty()) {
        const std::string ip = IpText(opt.servers.turnIp);
        relaysConfigured += ((opt.servers.turnTransports & wire::kTurnUdp) ? 1 : 0) +
                            ((opt.servers.turnTransports & wire::kTurnTcp) ? 1 : 0);
        // Every server over UDP first, then over TCP: libnice asks them in
        // this order, one after the other, and keeps one relay per server
        // (UDP's where both answer), so each server's relay comes soon after
        // the one before and within the wait for late answers.
        for (const auto& [bit, type] : {std::pair{wire::kTurnUdp, NICE_RELAY_TYPE_TURN_UDP},
                                        std::pair{wire::kTurnTcp, NICE_RELAY_TYPE_TURN_TCP}}) {
            if (opt.servers.turnTransports & bit)
                nice_agent_set_relay_info(agent, id, 1, ip.c_str(), opt.servers.turnPort,
                                          opt.servers.turnUser.c_str(), opt.servers.turnPassword.c_str(),
                                          type);
            // Further TURN servers of the service: the same credentials.
            for (const wire::tagIceServers::tagMoreTurn& t : opt.servers.moreTurn) {
                if (!(t.transports & bit)) continue;
                ++relaysConfigured;
                nice_agent_set_relay_info(agent, id, 1, IpText(t.ip).c_str(), t.port,
                                          opt.servers.turnUser.c_str(), opt.servers.turnPassword.c_str(),
                                          type);
            }
        }
        if (tls && (opt.servers.turnTransports & wire::kTurnTls) && opt.servers.turnTlsPort) {
            sockaddr_in server{};
            server.sin_family = AF_INET;
            std::memcpy(&server.sin_addr, opt.servers.turnIp.data(), 4);
            server.sin_port = htons(opt.servers.turnTlsPort);
            turnTls = CTurnTlsBridge::Start(server, opt.servers.turnTlsPin, opt.connectMs);
            if (turnTls) {
                ++relaysConfigured;
                nice_agent_set_relay_info(agent, id, 1, "127.0.0.1", net::Port(turnTls->Local()),
                                          opt.servers.turnUser.c_str(), opt.servers.turnPassword.c_str(),
                                          NICE_RELAY_TYPE_TURN_TCP);
            }
        }
    }
}

bool CIceLink::tagState::Begin(std::shared_ptr<tagState> self) {
    GMainContext* ctx = CIceLoop::Get().Context();
    // Regular nomination: the controlling side picks the best pair that works
    // (a reflexive pair over a relayed one), not merely the first to answer.
    agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245,
                                NiceAgentOption((opt.datagram ? 0 : NICE_AGENT_OPTION_RELIABLE) |
                                                NICE_AGENT_OPTION_REGULAR_NOMINATION));
    if (!agent) return false;
    ++g_liveAgents;
    Live().insert(self);
    // No UPnP: an agent never talks to a router on its own; no ICE-TCP host
    // candidates: a TCP path is the TURN server's business.
    g_object_set(agent, "controlling-mode", opt.controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE,
                 "stun-pacing-timer", guint(std::max(opt.paceMs, 1)), nullptr);
    // A TURN server over UDP reports our mapped address with the allocation;
    // a separate STUN binding to the same server and port from the same socket
    // gets its answer taken for a TURN one, and gathering then waits for the
    // binding's time-out. So STUN only when it is another server or TURN is
    // not over UDP.
    const bool turnUdp = opt.servers.turnPort && !opt.servers.turnUser.empty() &&
                         (opt.servers.turnTransports & wire::kTurnUdp);
    const bool stunIsTurn =
        turnUdp && opt.servers.stunIp == opt.servers.turnIp && opt.servers.stunPort == opt.servers.turnPort;
    if (opt.servers.stunPort && !stunIsTurn) {
        const std::string ip = IpText(opt.servers.stunIp);
        g_object_set(agent, "stun-server", ip.c_str(), "stun-server-port", guint(opt.servers.stunPort),
                     nullptr);
    }
    for (const sockaddr_in& local : opt.localAddrs) {
        sockaddr_in a = local;
        a.sin_port = 0;
        NiceAddress addr;
        nice_address_init(&addr);
        nice_address_set_from_sockaddr(&addr, reinterpret_cast<const sockaddr*>(&a));
        nice_agent_add_local_address(agent, &addr);
    }
    stream = nice_agent_add_stream(agent, 1);
    if (stream == 0) return false;
    nice_agent_set_stream_name(agent, stream, "application");
    AddRelays(stream, true);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), this);
    g_signal_connect(agent, "new-candidate-full", G_CALLBACK(OnNewCandidate), this);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(OnComponentState), this);
    g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(OnSelectedPair), this);
    if (!opt.datagram)
        g_signal_connect(agent, "reliable-transport-writable", G_CALLBACK(OnTransportWritable), this);
    // libnice reads the component's socket (STUN answers included) only while
    // a receiver is attached.
    nice_agent_attach_recv(agent, stream, 1, ctx, OnRecv, this);

    gatherTimer = Timer(opt.gatherMs, [](tagState* s) {
        DropSource(s->gatherTimer);
        s->Gathered();
    });
    connectTimer = Timer(opt.connectMs, [](tagState* s) {
        DropSource(s->connectTimer);
        if (!s->streaming) s->End("no pair in time");
    });
    begun = net::Clock::now();
    return nice_agent_gather_candidates(agent, stream) != FALSE;
}

void CIceLink::tagState::NewCandidate(const NiceCandidate& c) {
    if (ended) return;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (c.type == NICE_CANDIDATE_TYPE_RELAYED) found.relayed = true;
        const sockaddr_in seen = ToSockaddr(c.addr);
        if (c.type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE && !found.reflexiveKnown &&
            seen.sin_family == AF_INET) {
            found.reflexiveKnown = true;
            found.reflexive = seen.sin_addr;
        }
    }
    Notify();
    // A STUN or TURN request that has not been answered in twice the time
    // the first relayed candidate took is lost; gathering would wait out its
    // retransmissions (seconds) for nothing. libnice asks the TURN servers
    // one after the other, so each further server's relay (one per server)
    // starts that wait again: the peer learns every relay, and a session
    // whose relay server goes away has another one it can reach.
    if (c.type == NICE_CANDIDATE_TYPE_RELAYED) ++relaysSeen;
    if (c.type == NICE_CANDIDATE_TYPE_RELAYED && !gatheredSent && !graceExtended) {
        if (graceMs == 0)
            graceMs = std::max<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - begun).count(),
                kMinGraceMs);
        DropSource(graceTimer);
        graceTimer = Timer(int(graceMs), [](tagState* s) {
            DropSource(s->graceTimer);
            bool reflexive;
            {
                std::lock_guard<std::mutex> guard(s->lock);
                reflexive = s->found.reflexiveKnown;
            }
            if (!reflexive && !s->graceExtended && s->relaysSeen >= s->relaysConfigured) {
                s->graceExtended = true;
                s->graceTimer = s->Timer(kStunRetryMs, [](tagState* t) {
                    DropSource(t->graceTimer);
                    t->Gathered();
                });
                return;
            }
            s->Gathered();
        });
    }
}

void CIceLink::tagState::Gathered() {
    if (ended || gatheredSent) return;
    gatheredSent = true;
    DropSource(gatherTimer);
    DropSource(graceTimer);
    gchar* sdp = nice_agent_generate_local_stream_sdp(agent, stream, FALSE);
    std::string text = sdp ? sdp : "";
    g_free(sdp);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
        localUfrag = ufrag ? ufrag : "";
        localPwd = pwd ? pwd : "";
    }
    g_free(ufrag);
    g_free(pwd);
    if (!wire::IceSdpAcceptable(text)) text.clear();
    {
        std::lock_guard<std::mutex> guard(lock);
        gathered = true;
        found.done = true;
        localSdp = text;
    }
    Notify();
    if (onGathered) onGathered(text);
}

EIcePath CIceLink::tagState::SelectedPath(guint id, sockaddr_in& peer) {
    EIcePath kind = kIceHost;
    NiceCandidate* local = nullptr;
    NiceCandidate* far = nullptr;
    if (nice_agent_get_selected_pair(agent, id, 1, &local, &far) && local && far) {
        if (local->type == NICE_CANDIDATE_TYPE_RELAYED || far->type == NICE_CANDIDATE_TYPE_RELAYED)
            kind = kIceRelayed;
        else if (local->type != NICE_CANDIDATE_TYPE_HOST || far->type != NICE_CANDIDATE_TYPE_HOST)
            kind = kIceReflexive;
        // The far candidate's type is whatever the peer wrote in its SDP;
        // only our own end of the pair is known for what it is.
        ownRelayed = local->type == NICE_CANDIDATE_TYPE_RELAYED;
        peer = ToSockaddr(far->addr);
        {
            std::lock_guard<std::mutex> guard(pathNow->lock);
            pathNow->path = kind;
            pathNow->remote = peer;
        }
        char l[INET6_ADDRSTRLEN] = {}, r[INET6_ADDRSTRLEN] = {};
        nice_address_to_string(&local->addr, l);
        nice_address_to_string(&far->addr, r);
        IOTC_INFO("ICE pair %s:%u (type %d) - %s:%u (type %d)", l, nice_address_get_port(&local->addr),
                  int(local->type), r, nice_address_get_port(&far->addr), int(far->type));
    }
    return kind;
}

void CIceLink::tagState::HandOut(int fd, EIcePath kind, const sockaddr_in& peer) {
    streaming = true;
    DropSource(connectTimer);
    if (opt.datagram) StartWatch();
    if (onStream) {
        streamSent = true;
        onStream(fd, kind, peer, binding, ownRelayed);
    } else {
        std::lock_guard<std::mutex> guard(lock);
        handFd = fd;
        path = kind;
        remote = peer;
    }
    Notify();
}

void CIceLink::tagState::ConnectStream() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        End("no socket pair");
        return;
    }
    localFd = pair[0];
    ::fcntl(localFd, F_SETFL, ::fcntl(localFd, F_GETFL) | O_NONBLOCK);
    sockaddr_in peer{};
    const EIcePath kind = SelectedPath(stream, peer);
    HandOut(pair[1], kind, peer);
    FlushToLocal();
    ResumeReading();
}

// A pair works: DTLS (the client starts it) and SCTP over its datagrams.
void CIceLink::tagState::StartSecure() {
    if (ended) return;
    // A relayed pair has none here (its datagrams ride the TURN client's).
    if (GSocket* selected = nice_agent_get_selected_socket(agent, stream, 1)) {
        WidenBuffers(g_socket_get_fd(selected));
        g_object_unref(selected);
    }
    if (transport) return;
    NiceAgent* a = agent;
    sendStream->store(stream);
    // Sends from any thread (libnice locks the agent) on the stream of the
    // pair selected last; the agent outlives the transport, which End frees
    // first. A datagram that meets a stream just removed is lost (libnice
    // refuses it), as on any path.
    auto output = [a, id = sendStream](const uint8_t* d, size_t n) {
        nice_agent_send(a, id->load(), 1, guint(n), reinterpret_cast<const gchar*>(d));
    };
    transport =
        opt.controlling ? CSctpTransport::Client(output) : CSctpTransport::Server(output, opt.dtlsServer);
    if (!transport) {
        End("no DTLS/SCTP transport");
        return;
    }
    std::weak_ptr<tagState> weak = shared_from_this();
    transport->SetNotify([weak] {
        // Never inline: the transport may be inside its own input here.
        CIceLoop::Get().Later([weak] {
            if (auto self = weak.lock()) self->SecureNews();
        });
    });
    std::vector<std::string> held;
    held.swap(early);
    for (const std::string& d : held) transport->Input(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

void CIceLink::tagState::SecureNews() {
    if (ended || !transport) return;
    bool failed = false;
    const int fd = transport->TakeIfUp(failed);
    if (fd >= 0) {
        {
            std::lock_guard<std::mutex> guard(lock);
            peerKey = transport->PeerKey();
            binding = transport->Binding();
        }
        sockaddr_in peer{};
        const EIcePath kind = SelectedPath(sendStream->load(), peer);
        HandOut(fd, kind, peer);
        return;
    }
    // Failed before it was up, or the session closed its end and SCTP ended.
    if (failed) End(streaming ? nullptr : "DTLS/SCTP did not come up");
}

void CIceLink::tagState::FlushToLocal() {
    if (localFd < 0) return;  // before the pair exists, kept until it does
    while (toLocalAt < toLocal.size()) {
        const ssize_t n = ::send(localFd, toLocal.data() + toLocalAt, toLocal.size() - toLocalAt,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                End("the session's end is gone");
                return;
            }
            if (!outSource) {
                outSource = g_unix_fd_source_new(localFd, G_IO_OUT);
                g_source_set_callback(outSource,
                                      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer d) -> gboolean {
                                          auto* s = static_cast<tagState*>(d);
                                          DropSource(s->outSource);
                                          s->FlushToLocal();
                                          return G_SOURCE_REMOVE;
                                      }),
                                      this, nullptr);
                g_source_attach(outSource, CIceLoop::Get().Context());
            }
            return;
        }
        toLocalAt += size_t(n);
    }
    toLocal.clear();
    toLocalAt = 0;
}

void CIceLink::tagState::ResumeReading() {
    if (ended || localFd < 0 || inSource || toNiceAt < toNice.size()) return;
    inSource = g_unix_fd_source_new(localFd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(inSource, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer d) -> gboolean {
                              static_cast<tagState*>(d)->OnLocalReadable();
                              return G_SOURCE_CONTINUE;
                          }),
                          this, nullptr);
    g_source_attach(inSource, CIceLoop::Get().Context());
}

void CIceLink::tagState::OnLocalReadable() {
    char buf[kReadChunk];
    const ssize_t got = ::recv(localFd, buf, sizeof(buf), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        End(nullptr);  // the session closed its end
        return;
    }
    const gint sent = nice_agent_send(agent, stream, 1, guint(got), buf);
    const size_t taken = sent > 0 ? size_t(sent) : 0;
    if (taken < size_t(got)) {
        // PseudoTCP is full: keep the rest and stop reading until it is writable.
        toNice.assign(buf + taken, size_t(got) - taken);
        toNiceAt = 0;
        DropSource(inSource);
    }
}

void CIceLink::tagState::OnWritable() {
    if (ended) return;
    if (!streaming) {
        ConnectStream();
        return;
    }
    while (toNiceAt < toNice.size()) {
        const gint sent =
            nice_agent_send(agent, stream, 1, guint(toNice.size() - toNiceAt), toNice.data() + toNiceAt);
        if (sent <= 0) return;
        toNiceAt += size_t(sent);
    }
    toNice.clear();
    toNiceAt = 0;
    ResumeReading();
}

void CIceLink::tagState::StartWatch() {
    const auto now = net::Clock::now();
    lastIn = lastProbe = lastRestart = now;
    watchTimer = g_timeout_source_new(kWatchMs);
    g_source_set_callback(
        watchTimer,
        [](gpointer d) -> gboolean {
            static_cast<tagState*>(d)->Watch();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(watchTimer, CIceLoop::Get().Context());
}

void CIceLink::tagState::Watch() {
    if (ended || !transport) return;
    using std::chrono::milliseconds;
    const auto now = net::Clock::now();
    const auto quiet = now - lastIn;
    if (quiet >= milliseconds(kProbeAfterMs) && now - lastProbe >= milliseconds(kProbeAfterMs)) {
        lastProbe = now;
        transport->Probe();
    }
    if (quiet >= milliseconds(kSilentMs)) {
        // Both ends see the silence and restart: each one's checks then
        // make pairs the other one takes (a pair below the selected one
        // would not be made by an end that still holds on to it).
        if (!silent) {
            // While the path is silent, checks give up on a pair after one
            // retransmission (0.75 s instead of 2.5): the controlling end
            // nominates once the pairs that will not answer are out of the
            // way, and a pair that works answers within that in any case.
            silent = true;
            g_object_set(agent, "stun-max-retransmissions", guint(1), nullptr);
        }
        if (now - lastRestart >= milliseconds(kRestartEveryMs)) {
            Restart("the path went silent");
            AddSpare();
        }
        return;
    }
    bool relayed;
    {
        std::lock_guard<std::mutex> guard(pathNow->lock);
        relayed = pathNow->path == kIceRelayed;
    }
    // Only the controlling end looks up: a better pair is above the one
    // selected, so the other end makes it and takes the nomination as it is.
    if (relayed && opt.controlling && now - lastRestart >= milliseconds(lookUpMs)) {
        lookUpMs = std::min(lookUpMs * 2, kLookUpEveryMs);
        Restart(nullptr);
    }
}

// Checks again over the candidates both ends signalled at the start, with
// the same credentials (both ends are this code; the DTLS association
// above proves the peer whatever the pair). libnice keeps sending on the
// selected pair until a new one is nominated, so a restart on a path that
// works costs a few checks and no data.
void CIceLink::tagState::Restart(const char* why) {
    lastRestart = net::Clock::now();
    if (remoteSdp.empty() || localUfrag.empty()) return;
    if (why) IOTC_INFO("ICE restart: %s", why);
    if (!nice_agent_restart_stream(agent, stream) ||
        !nice_agent_set_local_credentials(agent, stream, localUfrag.c_str(), localPwd.c_str()) ||
        !ApplyRemote(stream, remoteSdp))
        IOTC_ERR("ICE restart refused");
}

void CIceLink::tagState::AddSpare() {
    if (remoteSdp.empty() || localUfrag.empty()) return;
    DropSpare();
    spare = nice_agent_add_stream(agent, 1);
    if (spare == 0) return;
    nice_agent_set_stream_name(agent, spare, "application");
    AddRelays(spare, false);
    nice_agent_attach_recv(agent, spare, 1, CIceLoop::Get().Context(), OnRecv, this);
    if (!nice_agent_set_local_credentials(agent, spare, localUfrag.c_str(), localPwd.c_str()) ||
        !nice_agent_gather_candidates(agent, spare) || !ApplyRemote(spare, remoteSdp)) {
        IOTC_ERR("ICE: no second stream");
        DropSpare();
    }
}

void CIceLink::tagState::DropSpare() {
    if (!spare) return;
    const guint id = spare;
    spare = 0;
    if (sendStream->load() == id) sendStream->store(stream);
    nice_agent_attach_recv(agent, id, 1, CIceLoop::Get().Context(), nullptr, nullptr);
    nice_agent_remove_stream(agent, id);
}

bool CIceLink::tagState::ApplyRemote(guint id, const std::string& sdp) {
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    GSList* candidates = nice_agent_parse_remote_stream_sdp(agent, id, sdp.c_str(), &ufrag, &pwd);
    const bool ok = ufrag && pwd && candidates && nice_agent_set_remote_credentials(agent, id, ufrag, pwd) &&
                    nice_agent_set_remote_candidates(agent, id, 1, candidates) > 0;
    g_free(ufrag);
    g_free(pwd);
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return ok;
}

void CIceLink::tagState::End(const char* why) {
    if (ended) return;
    ended = true;
    if (why) IOTC_ERR("ICE link ends: %s", why);
    DropSource(inSource);
    DropSource(outSource);
    DropSource(gatherTimer);
    DropSource(connectTimer);
    DropSource(graceTimer);
    DropSource(watchTimer);
    onResumed = nullptr;
    if (localFd >= 0) ::close(localFd);
    localFd = -1;
    transport.reset();
    early.clear();
    {
        std::lock_guard<std::mutex> guard(lock);
        failed = true;
        gathered = true;
    }
    Notify();
    auto gatheredCb = std::move(onGathered);
    auto streamCb = std::move(onStream);
    onGathered = nullptr;
    onStream = nullptr;
    if (gatheredCb && !gatheredSent) gatheredCb(std::string());
    if (streamCb && !streamSent) streamCb(-1, kIceHost, sockaddr_in{}, wire::tagDigest{}, false);
    // The agent may be inside one of its own signals here: it is released
    // once this dispatch is over, and this state with it.
    if (agent) DropSpare();
    NiceAgent* a = agent;
    const guint id = stream;
    agent = nullptr;
    auto self = shared_from_this();
    CIceLoop::Get().Later([a, id, self] {
        if (!a) {
            Live().erase(self);
            return;
        }
        nice_agent_attach_recv(a, id, 1, CIceLoop::Get().Context(), nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(a, self.get());
        if (id) nice_agent_remove_stream(a, id);
        // TURN allocations are released (refreshes pruned) before the agent goes.
        auto* holder = new std::shared_ptr<tagState>(self);
        nice_agent_close_async(
            a,
            [](GObject* agentObject, GAsyncResult*, gpointer d) {
                auto* held = static_cast<std::shared_ptr<tagState>*>(d);
                g_object_unref(agentObject);
                --g_liveAgents;
                Live().erase(*held);
                delete held;
            },
            holder);
    });
}

std::shared_ptr<CIceLink> CIceLink::Start(const tagIceOptions& options) {
    auto state = std::make_shared<tagState>();
    state->opt = options;
    const bool ok = CIceLoop::Get().Call<bool>([state] {
        if (state->Begin(state)) return true;
        if (state->agent) {
            state->End("libnice refused the agent");
        }
        return false;
    });
    if (!ok) return nullptr;
    return std::shared_ptr<CIceLink>(new CIceLink(state));
}

CIceLink::~CIceLink() {
    auto state = m_state;
    CIceLoop::Get().Post([state] {
        // A link whose stream went to its owner lives on with the session;
        // one nobody waits for any more is over.
        bool handedOut = state->streamSent || state->onStream;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            handedOut = handedOut || (state->streaming && state->handFd < 0);
        }
        if (!handedOut) state->End(nullptr);
    });
}

std::string CIceLink::LocalSdp(net::Clock::time_point deadline, int abortFd, bool& aborted) {
    aborted = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            if (m_state->gathered) return m_state->failed ? std::string() : m_state->localSdp;
            m_state->changed.Reset();
        }
        pollfd p[2] = {{m_state->changed.Fd(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int ms = net::MsUntil(deadline);
        if (ms <= 0) return {};
        ::poll(p, abortFd >= 0 ? 2 : 1, ms);
        if (abortFd >= 0 && (p[1].revents & POLLIN)) {
            aborted = true;
            return {};
        }
    }
}

CIceLink::tagGathering CIceLink::Gathering() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->changed.Reset();
    return m_state->found;
}

int CIceLink::ChangedFd() const {
    return m_state->changed.Fd();
}

wire::tagPublicKey CIceLink::PeerKey() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->peerKey;
}

wire::tagDigest CIceLink::Binding() const {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->binding;
}

std::shared_ptr<const tagIcePathNow> CIceLink::PathNow() const {
    return m_state->pathNow;
}

bool CIceLink::SetRemote(const std::string& sdp) {
    if (!wire::IceSdpAcceptable(sdp)) return false;
    auto state = m_state;
    return CIceLoop::Get().Call<bool>([state, sdp] {
        if (state->ended || !state->agent) return false;
        if (!state->ApplyRemote(state->stream, sdp)) return false;
        state->remoteSdp = sdp;
        return true;
    });
}

int CIceLink::WaitStream(net::Clock::time_point deadline, int abortFd, EIcePath& path, sockaddr_in& remote) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            if (m_state->handFd >= 0) {
                const int fd = m_state->handFd;
                m_state->handFd = -1;
                path = m_state->path;
                remote = m_state->remote;
                return fd;
            }
            if (m_state->failed) return -1;
            m_state->changed.Reset();
        }
        pollfd p[2] = {{m_state->changed.Fd(), POLLIN, 0}, {abortFd, POLLIN, 0}};
        const int ms = net::MsUntil(deadline);
        if (ms <= 0) return -1;
        ::poll(p, abortFd >= 0 ? 2 : 1, ms);
        if (abortFd >= 0 && (p[1].revents & POLLIN)) return -2;
    }
}

void CIceLink::OnGathered(std::function<void(const std::string&)> done) {
    auto state = m_state;
    CIceLoop::Get().Post([state, done] {
        if (state->gatheredSent) {
            std::string sdp;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                sdp = state->failed ? std::string() : state->localSdp;
            }
            done(sdp);
        } else if (state->ended) {
            done(std::string());
        } else {
            state->onGathered = done;
        }
    });
}

void CIceLink::OnStream(
    std::function<void(int, EIcePath, const sockaddr_in&, const wire::tagDigest&, bool)> done) {
    auto state = m_state;
    CIceLoop::Get().Post([state, done] {
        int fd = -1;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            std::swap(fd, state->handFd);
        }
        if (fd >= 0) {
            state->streamSent = true;
            done(fd, state->path, state->remote, state->binding, state->ownRelayed);
        } else if (state->ended) {
            done(-1, kIceHost, sockaddr_in{}, wire::tagDigest{}, false);
        } else {
            state->onStream = done;
        }
    });
}

void CIceLink::OnResumed(std::function<void()> resumed) {
    auto state = m_state;
    CIceLoop::Get().Post([state, resumed] {
        if (!state->ended) state->onResumed = resumed;
    });
}

size_t CIceLink::LiveAgents() {
    return g_liveAgents.load();
}

}  // namespace iotc
