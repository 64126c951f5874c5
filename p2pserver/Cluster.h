// What several p2pserver nodes share, kept in Redis.
//
// Per UID two keys, both with a lifetime so a crashed node leaves nothing
// behind for long:
//   qx:key:<uid>  the pinned public key (hex); lives forgetOfflineMs after the
//                 last registration or refresh, so a UID offline that long is
//                 forgotten, key and all.
//   qx:dev:<uid>  the live registration: "<node> <registration id> <ip> <port>";
//                 lives one alive time-out after the node last refreshed it,
//                 so a registration whose node died reads "offline" once that
//                 time has passed.
// Pinning, takeover and refresh run as Lua scripts, so two nodes racing for
// one UID cannot both win and a node never extends or deletes a registration
// another node has taken over.
//
// Every node listens on its own channel qx:node:<id>; another node publishes
// there what only the node holding a registration connection can pass on
// (relay invitations, ICE offers) and what only the node holding a client
// connection can answer (ICE answers).
//
// The pins are what a cluster must never lose, so a node takes only a Redis
// that keeps its data on disk (append-only file or snapshots, read with
// CONFIG GET at every connect) unless told otherwise; a Redis that asks for a
// password gets it (AUTH) on both connections.
//
// Two connections, one for commands and one subscribed to the node's
// channel, both non-blocking sockets the server's own loop polls (PollFds,
// OnPoll, Flush): the loop never waits for Redis. Every operation is a
// request whose callback runs from the loop when Redis answers, when it has
// not answered within kAnswerMs (the store is then marked down), or at once
// (from the next Flush) when the store is down or too many requests wait.
// Requests go out pipelined: whatever the loop asked for in one round leaves
// in one write. Any failure marks the store down (logged once); Reconnect()
// starts a new connect at most once per interval, and the store is up again
// once both connections have passed AUTH, the persistence check and SUBSCRIBE.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

struct redisReply;
struct pollfd;

namespace p2pserver {

// Lower-case hex of bytes, and back (false for anything that is not such hex).
std::string HexText(const void* data, size_t size);
bool FromHex(const std::string& hex, std::string& bytes);

class CRedisLink;

class CClusterStore {
public:
    // Longest a request waits for its answer before the store counts as down.
    static constexpr int kAnswerMs = 2000;
    // Requests waiting for an answer at most, by default; past that new ones fail busy.
    static constexpr size_t kMaxWaiting = 32768;

    CClusterStore(std::string host, uint16_t port, std::string node, int64_t pinTtlMs, int64_t liveTtlMs);
    ~CClusterStore();
    CClusterStore(const CClusterStore&) = delete;
    CClusterStore& operator=(const CClusterStore&) = delete;

    // Starts connecting both connections when down and the retry interval
    // passed; never waits. The store is up once both are through.
    void Reconnect();
    // Reconnect() and waits for its end (before the loop runs): true when up.
    bool ConnectNow();
    bool Up() const { return m_state == kUp; }
    // True once after the store came (back) up: what it holds may be gone.
    bool TakeCameBack();
    // Before the first Reconnect: the AUTH password ("" = none), and whether
    // a Redis that keeps nothing on disk is refused.
    void SetAuth(std::string password) { m_password = std::move(password); }
    void RequirePersistence(bool require) { m_requirePersistence = require; }
    void SetMaxWaiting(size_t n) { m_maxWaiting = n; }
    // The last connect reached Redis but it was refused for what it is (a
    // wrong password, nothing kept on disk); LastError says what.
    bool Refused() const { return m_refused; }
    const std::string& LastError() const { return m_lastError; }
    const std::string& Node() const { return m_node; }
    // What arrives on this node's channel, and how long each answered request took.
    void OnMessage(std::function<void(const std::string&)> f) { m_onMessage = std::move(f); }
    void OnTiming(std::function<void(iotc::net::Clock::duration)> f) { m_onTiming = std::move(f); }

    // The loop: fills up to two pollfds (fd -1 when unused), handles what
    // poll found on them, and after every round sends what was asked, fails
    // what waited too long and runs the callbacks of requests that failed at once.
    void PollFds(pollfd* fds) const;
    void OnPoll(const pollfd* fds);
    void Flush();
    // True while callbacks wait for the next Flush (the loop should not sleep).
    bool HasReady() const { return !m_ready.empty(); }
    // Requests that may still be made before new ones fail busy.
    size_t Room() const;

    // Status of a request beside its answer: answered, store down, too busy.
    enum EStatus { kAnswered = 0, kDown = -1, kBusy = -2 };
    // The UID's pinned key, if any: 1 pinned (key filled), 0 none, or an EStatus failure.
    void PinnedKey(const std::string& uid, std::function<void(int, const iotc::wire::tagPublicKey&)> done);
    enum EPin { kPinned = 0, kPinRefused = -1, kPinUnavailable = -2, kPinBusy = -3 };
    // Pins key to uid when nothing is pinned, and makes record the UID's live
    // registration, both refreshed; kPinRefused when another key holds the UID.
    // The callback gets the record it replaced ("" when none).
    void Claim(const std::string& uid, const iotc::wire::tagPublicKey& key, const std::string& record,
               std::function<void(EPin, const std::string& previous)> done);
    // Extends the registration's life while it is still record: 1 extended
    // (rewritten when it had expired and the pin allows), 0 taken over by
    // another registration, or an EStatus failure.
    void Refresh(const std::string& uid, const iotc::wire::tagPublicKey& key, const std::string& record,
                 std::function<void(int)> done);
    // Removes the live registration when it is still record.
    void Release(const std::string& uid, const std::string& record);

    struct tagLookup {
        int found = kDown;  // an EStatus failure, 0 unknown UID, 1 known
        iotc::wire::tagPublicKey key{};
        bool online = false;
        std::string node;
        std::string regId;
        sockaddr_in addr{};
    };
    void Lookup(const std::string& uid, std::function<void(const tagLookup&)> done);

    // Sends a message to another node's channel; done (when given) hears
    // whether Redis took it.
    void Publish(const std::string& node, const std::string& message, std::function<void(bool)> done = {});

    static std::string Record(const std::string& node, const std::string& regId, const sockaddr_in& addr);
    static bool ParseRecord(const std::string& record, std::string& node, std::string& regId,
                            sockaddr_in& addr);

private:
    enum EState { kOff, kConnecting, kUp };
    using Answer = std::function<void(int status, const redisReply*)>;
    void Down(const std::string& what, bool refused = false);
    // Sends args; done runs with kAnswered and the reply (never an error
    // reply: those count as kDown, the store staying up), or with a failure.
    void Ask(std::vector<std::string> args, Answer done);
    void Auth(CRedisLink& link);
    // One connection through its handshake: the command connection's opens the subscriber's.
    void HandshakeDone();
    void Push(const redisReply* r);

    std::string m_host;
    uint16_t m_port;
    std::string m_node;
    std::string m_channel;
    int64_t m_pinTtlMs;
    int64_t m_liveTtlMs;
    EState m_state = kOff;
    std::unique_ptr<CRedisLink> m_cmd;
    std::unique_ptr<CRedisLink> m_sub;
    std::vector<std::unique_ptr<CRedisLink>> m_dead;  // ended, freed at the next round
    sockaddr_in m_to{};
    int m_handshakes = 0;  // connections still in their handshake
    bool m_cameBack = false;
    bool m_downLogged = false;
    std::string m_password;
    bool m_requirePersistence = true;
    size_t m_maxWaiting = kMaxWaiting;
    bool m_refused = false;
    std::string m_lastError;
    iotc::net::Clock::time_point m_nextTry{};
    iotc::net::Clock::time_point m_handshakeBy{};
    std::deque<std::function<void()>> m_ready;  // callbacks of requests that failed at once
    std::function<void(const std::string&)> m_onMessage;
    std::function<void(iotc::net::Clock::duration)> m_onTiming;
};

}  // namespace p2pserver
