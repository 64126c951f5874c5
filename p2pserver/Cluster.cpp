// Shared state of the p2pserver nodes in Redis; see Cluster.h.
#include "p2pserver/Cluster.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <utility>

namespace p2pserver {

using iotc::net::Clock;

namespace {
constexpr int kRetryMs = 1000;
// Delay between reconnect attempts; both Down and Reconnect move m_nextTry this far ahead, so a
// failing Redis is tried at most about once a second.
constexpr size_t kReadChunk = 64 * 1024;

// Takes the UID unless another key holds it; makes the record the live registration.
const char* const kClaimScript =
    "local k = redis.call('GET', KEYS[1])\n"
    "if k and k ~= ARGV[1] then return {-1, ''} end\n"
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])\n"
    "local old = redis.call('GET', KEYS[2]) or ''\n"
    "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])\n"
    "return {0, old}\n";
// Extends a registration that is still ours (or has lapsed and may be ours again).
const char* const kRefreshScript =
    "local d = redis.call('GET', KEYS[2])\n"
    "if d and d ~= ARGV[2] then return 0 end\n"
    "local k = redis.call('GET', KEYS[1])\n"
    "if k and k ~= ARGV[1] then return 0 end\n"
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])\n"
    "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])\n"
    "return 1\n";
// Deletes the registration record only while it still equals the record given, so a node releasing
// late cannot remove a newer registration written by another node; returns the DEL count or 0.
const char* const kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";

// Lowercase, two characters per byte, high nibble first; for example byte 0x3f gives "3f", and n
// of 0 gives an empty string.
std::string Hex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

// Accepts exactly 2*n lowercase hex digits; uppercase or any other character fails. Bytes are
// written as they decode, so out may be partly filled when it returns false.
bool Unhex(const std::string& s, uint8_t* out, size_t n) {
    if (s.size() != 2 * n) return false;
    auto nib = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// The raw UID bytes are hex-encoded, so any binary UID becomes a printable key; this key holds the
// pinned public key in hex, and DevKey's holds the live registration record.
std::string KeyKey(const std::string& uid) {
    return "qx:key:" + Hex(reinterpret_cast<const uint8_t*>(uid.data()), uid.size());
}
std::string DevKey(const std::string& uid) {
    return "qx:dev:" + Hex(reinterpret_cast<const uint8_t*>(uid.data()), uid.size());
}

}  // namespace

// Public wrapper over Hex for callers outside this file.
std::string HexText(const void* data, size_t size) {
    return Hex(static_cast<const uint8_t*>(data), size);
}
// Odd lengths are rejected before resizing; for example "0aff" yields the two bytes 0x0a 0xff,
// while "0a1" fails. On failure bytes keeps its new size and any bytes already decoded.
bool FromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2) return false;
    bytes.resize(hex.size() / 2);
    return Unhex(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
}

namespace {
// Gives an empty string for a null reply, nil, integer, array or error, so a missing key and an
// empty value read the same.
std::string Text(const redisReply* r) {
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
}

// Deleter that lets replies taken from the reader be freed on every path out of Read, including
// the early returns.
struct tagReplyFree {
    void operator()(void* r) const {
        if (r) freeReplyObject(r);
    }
};
using Reply = std::unique_ptr<redisReply, tagReplyFree>;
}  // namespace

// One non-blocking connection to Redis: commands are formatted into an
// output buffer and their callbacks wait in order; replies are parsed with
// hiredis' reader and handed to the oldest callback. A subscriber connection
// hands the channel's messages to onPush instead. Failures are reported by
// the return values; whoever owns the link then takes what waits (Close) and
// fails it.
class CRedisLink {
public:
    using Answer = std::function<void(const redisReply*)>;
    // A queued command's callback, its send time (for the timing hook) and its deadline, sent plus
    // kAnswerMs, which Overdue checks.
    struct tagWaiting {
        Answer done;
        Clock::time_point sent;
        Clock::time_point by;
    };

    // If the hiredis reader cannot be created, m_reader stays null and Open then fails.
    CRedisLink(bool subscriber, std::function<void(const redisReply*)> onPush)
        : m_subscriber(subscriber), m_onPush(std::move(onPush)), m_reader(redisReaderCreate()) {}
    // Waiting callbacks are not run here; owners take them with Close first.
    ~CRedisLink() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_reader) redisReaderFree(m_reader);
    }
    // The object owns a socket and a reader, so copies are forbidden.
    CRedisLink(const CRedisLink&) = delete;
    CRedisLink& operator=(const CRedisLink&) = delete;

    // Starts the connect; false when it failed at once.
    bool Open(const sockaddr_in& to) {
        if (!m_reader) return false;
        // The socket is non-blocking, so connect normally returns EINPROGRESS; Write later detects
        // when it completes.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return true;
        // Any errno other than EINPROGRESS is an immediate failure.
        m_connecting = errno == EINPROGRESS;
        return m_connecting;
    }
    int Fd() const { return m_fd; }
    // Always asks for input; asks for output only while the connect is pending or unsent bytes
    // remain.
    short Events() const { return short(POLLIN | (m_connecting || m_outAt < m_out.size() ? POLLOUT : 0)); }
    size_t Waiting() const { return m_waiting.size(); }

    // Only queues: bytes leave in Write. Arguments are passed with explicit lengths, so binary
    // values go through intact, and because Redis answers one connection in order, callbacks are
    // queued in the same order as their commands.
    void Send(const std::vector<std::string>& args, Answer done, Clock::time_point now) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        char* cmd = nullptr;
        const int n = redisFormatCommandArgv(&cmd, int(argv.size()), argv.data(), lens.data());
        if (n > 0) m_out.append(cmd, size_t(n));
        if (cmd) redisFreeCommand(cmd);
        m_waiting.push_back(
            {std::move(done), now, now + std::chrono::milliseconds(CClusterStore::kAnswerMs)});
    }

    // Writes what it can; false when the connection broke (why says how).
    bool Write(std::string& why) {
        // A zero-timeout poll tells whether the connect has finished; SO_ERROR then tells whether
        // it succeeded.
        if (m_connecting) {
            int err = 0;
            socklen_t len = sizeof(err);
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1) return true;  // still connecting
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                // Uses the socket's own error, or errno if getsockopt itself failed.
                why = std::strerror(err ? err : errno);
                return false;
            }
            m_connecting = false;
        }
        // Sends until the kernel buffer is full; whatever remains waits for the next POLLOUT.
        while (m_outAt < m_out.size()) {
            const ssize_t n = ::send(m_fd, m_out.data() + m_outAt, m_out.size() - m_outAt, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n <= 0) {
                why = std::strerror(errno);
                return false;
            }
            m_outAt += size_t(n);
        }
        // A fully sent buffer is cleared. Otherwise the sent prefix is erased only past 64 KiB,
        // avoiding a large move after every partial send; for example, with 70 KiB of 100 KiB
        // sent, 30 KiB remain at offset 0.
        if (m_outAt == m_out.size()) {
            m_out.clear();
            m_outAt = 0;
        } else if (m_outAt > kReadChunk) {
            m_out.erase(0, m_outAt);
            m_outAt = 0;
        }
        return true;
    }

    // Reads and answers what arrived; false when the connection broke.
    bool Read(std::string& why, const std::function<void(Clock::duration)>& timing) {
        // While connecting, readiness may be the connect finishing or failing, so Write settles
        // it.
        if (m_connecting) return Write(why);
        char buf[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            // Reads until the socket is drained.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            if (n <= 0) {
                why = n == 0 ? "connection closed" : std::strerror(errno);
                return false;
            }
            // A partial reply stays buffered inside the reader until the rest of its bytes arrive.
            if (redisReaderFeed(m_reader, buf, size_t(n)) != REDIS_OK) {
                why = "bad reply";
                return false;
            }
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(m_reader, &raw) != REDIS_OK) {
                    why = "bad reply";
                    return false;
                }
                // A null reply means no complete reply is buffered yet.
                if (!raw) break;
                Reply r(static_cast<redisReply*>(raw));
                // Subscriber pushes are ["message", channel, payload]; other replies on that
                // connection, such as the AUTH and SUBSCRIBE confirmations, still go to waiting
                // callbacks.
                if (m_subscriber && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
                    Text(r->element[0]) == "message") {
                    m_onPush(r.get());
                    // The push handler may have closed this link through Down; then the reader
                    // must not be touched further.
                    if (m_closed) return true;
                    continue;
                }
                // A reply with no waiter means the stream is out of step, so the connection is
                // dropped.
                if (m_waiting.empty()) {
                    why = "a reply nobody asked for";
                    return false;
                }
                // Popped before the callback runs, so commands the callback sends queue after the
                // remaining ones.
                tagWaiting w = std::move(m_waiting.front());
                m_waiting.pop_front();
                if (timing) timing(Clock::now() - w.sent);
                w.done(r.get());
                if (m_closed) return true;  // the callback ended the store
            }
            // A read shorter than the buffer means the socket was drained; a full buffer loops for
            // more.
            if (size_t(n) < sizeof(buf)) return true;
        }
    }

    // The oldest request has waited too long (or the connect has).
    bool Overdue(Clock::time_point now) const { return !m_waiting.empty() && now > m_waiting.front().by; }
    // Ends the link: what waits goes to the caller; the object lives on
    // until its owner's next round, as a callback may run inside Read.
    std::deque<tagWaiting> Close() {
        // Marks the link closed so Read stops after the current callback, and hands back every
        // waiting callback.
        m_closed = true;
        return std::exchange(m_waiting, {});
    }

private:
    bool m_subscriber;
    std::function<void(const redisReply*)> m_onPush;
    redisReader* m_reader;
    int m_fd = -1;
    bool m_connecting = false;
    bool m_closed = false;
    std::string m_out;
    size_t m_outAt = 0;
    std::deque<tagWaiting> m_waiting;
};

// Nothing connects here; Reconnect or ConnectNow does. The channel name is the one other nodes'
// Publish targets for this node.
CClusterStore::CClusterStore(std::string host, uint16_t port, std::string node, int64_t pinTtlMs,
                             int64_t liveTtlMs)
    : m_host(std::move(host)),
      m_port(port),
      m_node(std::move(node)),
      m_channel("qx:node:" + m_node),
      m_pinTtlMs(pinTtlMs),
      m_liveTtlMs(liveTtlMs) {}

// Destroying the store destroys both links without running their waiting callbacks.
CClusterStore::~CClusterStore() = default;

// Fails everything that waits (its callbacks run from here, after the store
// is marked down, so what they ask fails at once too).
void CClusterStore::Down(const std::string& what, bool refused) {
    m_lastError = "redis " + m_host + ":" + std::to_string(m_port) + ": " + what;
    // Stays set until the next Reconnect and marks failures where Redis answered but refused
    // (password, persistence), as opposed to being unreachable.
    m_refused = m_refused || refused;
    // Only the first failure of a streak is logged; HandshakeDone clears the flag when Redis is
    // back.
    if (!m_downLogged)
        std::fprintf(
            stderr,
            "p2pserver: redis %s:%u unavailable (%s); new registrations are refused until it is back\n",
            m_host.c_str(), unsigned(m_port), what.c_str());
    m_downLogged = true;
    m_state = kOff;
    m_nextTry = iotc::net::After(kRetryMs);
    std::deque<CRedisLink::tagWaiting> failed;
    // Links are parked in m_dead rather than destroyed, because Down may be running inside one of
    // their Read calls; OnPoll or Flush clears them next round.
    for (auto* link : {&m_cmd, &m_sub}) {
        if (!*link) continue;
        for (auto& w : (*link)->Close()) failed.push_back(std::move(w));
        m_dead.push_back(std::move(*link));
    }
    // These run after the state is off, so anything they Ask is queued as kDown instead of going
    // to a closed link.
    for (auto& w : failed) w.done(nullptr);
}

void CClusterStore::Reconnect() {
    // The next try is pushed back first, so even a failed attempt waits kRetryMs before another.
    if (m_state != kOff || Clock::now() < m_nextTry) return;
    m_nextTry = iotc::net::After(kRetryMs);
    m_refused = false;
    // The resolved address in m_to is reused later for the subscriber connection.
    if (!iotc::net::ParseHost(m_host, m_port, m_to)) {
        Down("not an address");
        return;
    }
    // The command connection first: what Redis is (password, persistence)
    // is settled there before the subscriber connects.
    m_cmd = std::make_unique<CRedisLink>(false, nullptr);
    if (!m_cmd->Open(m_to)) {
        Down("no connection");
        return;
    }
    m_state = kConnecting;
    // Two steps: the command connection's check takes this from 2 to 1 and opens the subscriber;
    // the SUBSCRIBE confirmation takes it to 0 and the store is up.
    m_handshakes = 2;
    const auto now = Clock::now();
    // AUTH is queued first, so Redis sees it before the checks that follow.
    Auth(*m_cmd);
    if (m_requirePersistence) {
        // Shared by both CONFIG GET callbacks; only the one for "save" decides.
        auto values = std::make_shared<std::vector<std::string>>();
        auto refusal = std::make_shared<std::string>();
        for (const char* name : {"appendonly", "save"}) {
            const bool last = std::string(name) == "save";
            m_cmd->Send(
                {"CONFIG", "GET", name},
                [this, values, refusal, last](const redisReply* r) {
                    if (m_state != kConnecting) return;
                    // Keeps the first error text for the refusal message.
                    if (r && r->type == REDIS_REPLY_ERROR && refusal->empty())
                        *refusal = std::string(r->str, r->len);
                    // CONFIG GET answers [name, value]; since replies come in order, values[0] is
                    // appendonly and values[1] is save, and a failed first query leaves fewer than
                    // two values.
                    if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2)
                        values->push_back(Text(r->element[1]));
                    if (!last) return;
                    if (!r) return Down("no connection");
                    if (values->size() != 2)
                        return Down("cannot tell whether it keeps its data on disk (CONFIG GET: " +
                                        (refusal->empty() ? std::string("no answer") : *refusal) +
                                        "); pass --allow-volatile-redis to use it anyway",
                                    true);
                    // For example, appendonly "no" with save "" is refused, while appendonly "no"
                    // with save "3600 1" passes.
                    if ((*values)[0] != "yes" && (*values)[1].empty())
                        return Down(
                            "it keeps nothing on disk (appendonly no, save \"\"), so a restart "
                            "of it would forget every key pin; turn on appendonly or "
                            "snapshots, or pass --allow-volatile-redis",
                            true);
                    HandshakeDone();
                },
                now);
        }
    } else {
        // Without the persistence check, a PING is enough to prove the connection and any AUTH
        // before it.
        m_cmd->Send(
            {"PING"},
            [this](const redisReply* r) {
                if (m_state != kConnecting) return;
                if (!r || r->type == REDIS_REPLY_ERROR) return Down("no connection");
                HandshakeDone();
            },
            now);
    }
}

// A connection says who it is first; a refused password ends the attempt.
void CClusterStore::Auth(CRedisLink& link) {
    // With no password configured, no AUTH is sent.
    if (m_password.empty()) return;
    link.Send(
        {"AUTH", m_password},
        [this](const redisReply* r) {
            // Success ("OK") does nothing here; the next command's callback continues the
            // handshake. An error reply counts as a refusal, a lost connection does not.
            if (m_state == kConnecting && (!r || r->type != REDIS_REPLY_STATUS))
                Down(r ? "the password (--redis-password-file) was refused" : "no connection", r != nullptr);
        },
        Clock::now());
}

void CClusterStore::HandshakeDone() {
    if (--m_handshakes == 1) {
        m_sub = std::make_unique<CRedisLink>(true, [this](const redisReply* r) { Push(r); });
        // Down here also parks the command link, since the whole store goes off.
        if (!m_sub->Open(m_to)) return Down("no connection");
        Auth(*m_sub);
        m_sub->Send(
            {"SUBSCRIBE", m_channel},
            [this](const redisReply* r) {
                if (m_state != kConnecting) return;
                // The confirmation is an array ["subscribe", channel, count]; it is not a
                // "message", so Read hands it to this waiter.
                if (!r || r->type != REDIS_REPLY_ARRAY) return Down("no connection");
                HandshakeDone();
            },
            Clock::now());
        return;
    }
    if (m_handshakes > 0) return;
    m_state = kUp;
    // Read once by TakeCameBack.
    m_cameBack = true;
    if (m_downLogged)
        std::fprintf(stderr, "p2pserver: redis %s:%u is back\n", m_host.c_str(), unsigned(m_port));
    m_downLogged = false;
}

bool CClusterStore::ConnectNow() {
    // If the retry time has not come, Reconnect does nothing, the loop below is skipped and the
    // result is false.
    Reconnect();
    while (m_state == kConnecting) {
        pollfd fds[2];
        PollFds(fds);
        ::poll(fds, 2, 100);
        // The Overdue check in Flush guarantees the loop ends within kAnswerMs of a stalled
        // handshake.
        OnPoll(fds);
        Flush();
    }
    return Up();
}

// True once per successful reconnect, then false until the next.
bool CClusterStore::TakeCameBack() {
    return std::exchange(m_cameBack, false);
}

// Slot 0 is the command link and slot 1 the subscriber; a missing link gets fd -1, which poll
// ignores.
void CClusterStore::PollFds(pollfd* fds) const {
    for (int i = 0; i < 2; ++i) {
        const CRedisLink* link = (i == 0 ? m_cmd : m_sub).get();
        fds[i] = {link ? link->Fd() : -1, link ? link->Events() : short(0), 0};
    }
}

void CClusterStore::OnPoll(const pollfd* fds) {
    // Links closed in an earlier round are destroyed here, while none of their code is running.
    m_dead.clear();
    std::string why;
    for (int i = 0; i < 2; ++i) {
        CRedisLink* link = (i == 0 ? m_cmd : m_sub).get();
        // A mismatched fd means the links were replaced since PollFds filled this slot, so its
        // result is stale.
        if (!link || fds[i].fd != link->Fd() || !fds[i].revents) continue;
        bool ok = true;
        if (fds[i].revents & POLLOUT) ok = link->Write(why);
        // Hang-ups and errors go to Read, whose recv reports the cause.
        if (ok && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) ok = link->Read(why, m_onTiming);
        if (!ok) return Down(why);
        // A callback may have ended the store (and both links) meanwhile.
        if (m_state == kOff) return;
    }
}

void CClusterStore::Flush() {
    // Deadlines are checked before writing, so a stalled link is dropped rather than fed more
    // commands.
    m_dead.clear();
    std::string why;
    const auto now = Clock::now();
    for (CRedisLink* link : {m_cmd.get(), m_sub.get()}) {
        if (!link) continue;
        // An overdue reply on either link takes the whole store down.
        if (link->Overdue(now)) return Down("no answer within " + std::to_string(kAnswerMs) + " ms");
        if (!link->Write(why)) return Down(why);
    }
    // Callbacks may ask again (and fail again): only those here now run.
    for (size_t n = m_ready.size(); n > 0 && !m_ready.empty(); --n) {
        auto f = std::move(m_ready.front());
        m_ready.pop_front();
        f();
    }
}

size_t CClusterStore::Room() const {
    // Back-pressure: new commands are accepted only while fewer than m_maxWaiting replies are
    // outstanding, and none while the store is not up.
    if (m_state != kUp || !m_cmd) return 0;
    return m_cmd->Waiting() < m_maxWaiting ? m_maxWaiting - m_cmd->Waiting() : 0;
}

void CClusterStore::Push(const redisReply* r) {
    // Element 2 of a pushed message is the payload.
    if (m_onMessage) m_onMessage(Text(r->element[2]));
}

void CClusterStore::Ask(std::vector<std::string> args, Answer done) {
    // Failures never call done from inside Ask; they are queued in m_ready and run from Flush.
    const int failure = m_state != kUp ? kDown : Room() == 0 ? kBusy : kAnswered;
    if (failure != kAnswered) {
        m_ready.push_back([done = std::move(done), failure] { done(failure, nullptr); });
        return;
    }
    m_cmd->Send(
        args,
        [done = std::move(done)](const redisReply* r) {
            // A Redis error reply is logged and reported as kDown with no reply, so callers see
            // only answered or failed.
            if (r && r->type == REDIS_REPLY_ERROR) {
                std::fprintf(stderr, "p2pserver: redis error: %.*s\n", int(r->len), r->str);
                r = nullptr;
            }
            done(r ? kAnswered : kDown, r);
        },
        Clock::now());
}

void CClusterStore::PinnedKey(const std::string& uid,
                              std::function<void(int, const iotc::wire::tagPublicKey&)> done) {
    // Status 1 when a pin exists and decodes, 0 when it is missing or unreadable; a failed Ask
    // passes its status through with a zeroed key.
    Ask({"GET", KeyKey(uid)}, [done = std::move(done)](int status, const redisReply* r) {
        iotc::wire::tagPublicKey key{};
        if (status != kAnswered) return done(status, key);
        done(Unhex(Text(r), key.data(), key.size()) ? 1 : 0, key);
    });
}

void CClusterStore::Claim(const std::string& uid, const iotc::wire::tagPublicKey& key,
                          const std::string& record, std::function<void(EPin, const std::string&)> done) {
    // ARGV order matches the script: hex key, record, then the pin and registration lifetimes in
    // milliseconds.
    Ask({"EVAL", kClaimScript, "2", KeyKey(uid), DevKey(uid), Hex(key.data(), key.size()), record,
         std::to_string(m_pinTtlMs), std::to_string(m_liveTtlMs)},
        [done = std::move(done)](int status, const redisReply* r) {
            // Only back-pressure maps to busy; being down, a lost connection or an unexpected
            // reply shape all map to unavailable.
            if (status == kBusy) return done(kPinBusy, "");
            if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
                r->element[0]->type != REDIS_REPLY_INTEGER)
                return done(kPinUnavailable, "");
            // -1 from the script means another key holds this UID.
            if (r->element[0]->integer != 0) return done(kPinRefused, "");
            // Passes on the previous registration record, empty when there was none.
            done(kPinned, Text(r->element[1]));
        });
}

void CClusterStore::Refresh(const std::string& uid, const iotc::wire::tagPublicKey& key,
                            const std::string& record, std::function<void(int)> done) {
    Ask({"EVAL", kRefreshScript, "2", KeyKey(uid), DevKey(uid), Hex(key.data(), key.size()), record,
         std::to_string(m_pinTtlMs), std::to_string(m_liveTtlMs)},
        [done = std::move(done)](int status, const redisReply* r) {
            // A failed Ask passes its status through unchanged.
            if (status != kAnswered) return done(status);
            if (r->type != REDIS_REPLY_INTEGER) return done(kDown);
            // 1 when both keys were extended, 0 when another key or another registration now holds
            // the UID.
            done(r->integer == 1 ? 1 : 0);
        });
}

void CClusterStore::Release(const std::string& uid, const std::string& record) {
    // Ignores the result; the pin key is left alone and lapses by its own lifetime.
    Ask({"EVAL", kReleaseScript, "1", DevKey(uid), record}, [](int, const redisReply*) {});
}

void CClusterStore::Lookup(const std::string& uid, std::function<void(const tagLookup&)> done) {
    // One MGET reads both the pin and the registration in a single round trip.
    Ask({"MGET", KeyKey(uid), DevKey(uid)}, [done = std::move(done)](int status, const redisReply* r) {
        tagLookup out;
        if (status != kAnswered) {
            out.found = status;
            return done(out);
        }
        // An unexpected reply shape is reported with the defaults of tagLookup.
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) return done(out);
        out.found = Unhex(Text(r->element[0]), out.key.data(), out.key.size()) ? 1 : 0;
        // online is read only when a pin was found, and only from a record ParseRecord accepts.
        if (out.found == 1) out.online = ParseRecord(Text(r->element[1]), out.node, out.regId, out.addr);
        done(out);
    });
}

void CClusterStore::Publish(const std::string& node, const std::string& message,
                            std::function<void(bool)> done) {
    Ask({"PUBLISH", "qx:node:" + node, message}, [done = std::move(done)](int status, const redisReply*) {
        // True only when Redis answered; how many subscribers got the message is not checked.
        if (done) done(status == kAnswered);
    });
}

std::string CClusterStore::Record(const std::string& node, const std::string& regId,
                                  const sockaddr_in& addr) {
    return node + " " + regId + " " + iotc::net::AddrText(addr) + " " + std::to_string(iotc::net::Port(addr));
}

bool CClusterStore::ParseRecord(const std::string& record, std::string& node, std::string& regId,
                                sockaddr_in& addr) {
    std::istringstream in(record);
    std::string ip;
    unsigned port = 0;
    // Port 0 or above 65535 is rejected; any fields after the port are ignored.
    if (!(in >> node >> regId >> ip >> port) || port == 0 || port > 65535) return false;
    return iotc::net::ParseHost(ip, uint16_t(port), addr);
}

}  // namespace p2pserver
