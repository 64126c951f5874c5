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
// Two connections: one for commands (blocking, with a short time-out: Redis
// is a loopback or LAN neighbour) and one subscribed to the node's channel,
// read when poll finds it readable. Any failure marks the store down (logged
// once); Reconnect() tries again at most once per interval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"
#include "iotc/wire/Net.h"

struct redisContext;

namespace p2pserver {

// Lower-case hex of bytes, and back (false for anything that is not such hex).
std::string HexText(const void* data, size_t size);
bool FromHex(const std::string& hex, std::string& bytes);

class CClusterStore {
public:
    CClusterStore(std::string host, uint16_t port, std::string node, int64_t pinTtlMs, int64_t liveTtlMs);
    ~CClusterStore();
    CClusterStore(const CClusterStore&) = delete;
    CClusterStore& operator=(const CClusterStore&) = delete;

    // Connects both connections when down and the retry interval passed;
    // true when up (also when it already was). justCameBack is set when this
    // call brought the store back.
    bool Reconnect(bool* justCameBack = nullptr);
    bool Up() const { return m_cmd != nullptr; }
    // Before the first Reconnect: the AUTH password ("" = none), and whether
    // a Redis that keeps nothing on disk is refused.
    void SetAuth(std::string password) { m_password = std::move(password); }
    void RequirePersistence(bool require) { m_requirePersistence = require; }
    // The last connect reached Redis but it was refused for what it is (a
    // wrong password, nothing kept on disk); LastError says what.
    bool Refused() const { return m_refused; }
    const std::string& LastError() const { return m_lastError; }
    const std::string& Node() const { return m_node; }

    enum EPin { kPinned = 0, kPinRefused = -1, kPinUnavailable = -2 };
    // The UID's pinned key, if any: 1 pinned (key filled), 0 none, -1 store down.
    int PinnedKey(const std::string& uid, iotc::wire::tagPublicKey& key);
    // Pins key to uid when nothing is pinned, and makes record the UID's live
    // registration, both refreshed; kPinRefused when another key holds the UID.
    // previous gets the record it replaced ("" when none).
    EPin Claim(const std::string& uid, const iotc::wire::tagPublicKey& key, const std::string& record,
               std::string& previous);
    // Extends the registration's life while it is still record: 1 extended
    // (rewritten when it had expired and the pin allows), 0 taken over by
    // another registration, -1 store down.
    int Refresh(const std::string& uid, const iotc::wire::tagPublicKey& key, const std::string& record);
    // Removes the live registration when it is still record.
    void Release(const std::string& uid, const std::string& record);

    struct tagLookup {
        int found = -1;  // -1 store down, 0 unknown UID, 1 known
        iotc::wire::tagPublicKey key{};
        bool online = false;
        std::string node;
        std::string regId;
        sockaddr_in addr{};
    };
    tagLookup Lookup(const std::string& uid);

    // Sends a message to another node's channel; false when the store is down.
    bool Publish(const std::string& node, const std::string& message);
    // Descriptor to poll for messages to this node; -1 when down.
    int SubscriberFd() const;
    // Reads what arrived on this node's channel (call when SubscriberFd polls
    // readable); false when the connection broke (the store is then down).
    bool ReadMessages(std::vector<std::string>& messages);

    static std::string Record(const std::string& node, const std::string& regId, const sockaddr_in& addr);
    static bool ParseRecord(const std::string& record, std::string& node, std::string& regId,
                            sockaddr_in& addr);

private:
    void Down(const char* what);
    void* Command(const std::vector<std::string>& args);
    // Empty when redis c keeps its data on disk, else why it does not.
    std::string PersistenceProblem(redisContext* c);

    std::string m_host;
    uint16_t m_port;
    std::string m_node;
    std::string m_channel;
    int64_t m_pinTtlMs;
    int64_t m_liveTtlMs;
    redisContext* m_cmd = nullptr;
    redisContext* m_sub = nullptr;
    bool m_downLogged = false;
    std::string m_password;
    bool m_requirePersistence = true;
    bool m_refused = false;
    std::string m_lastError;
    iotc::net::Clock::time_point m_nextTry{};
};

}  // namespace p2pserver
