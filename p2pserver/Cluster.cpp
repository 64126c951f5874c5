// Shared state of the p2pserver nodes in Redis; see Cluster.h.
#include "p2pserver/Cluster.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace p2pserver {

using iotc::net::Clock;

namespace {
constexpr int kConnectMs = 500;
constexpr int kCommandMs = 1000;
constexpr int kRetryMs = 1000;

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
const char* const kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end\n"
    "return 0\n";

timeval Tv(int ms) {
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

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

std::string KeyKey(const std::string& uid) {
    return "qx:key:" + Hex(reinterpret_cast<const uint8_t*>(uid.data()), uid.size());
}
std::string DevKey(const std::string& uid) {
    return "qx:dev:" + Hex(reinterpret_cast<const uint8_t*>(uid.data()), uid.size());
}

}  // namespace

std::string HexText(const void* data, size_t size) {
    return Hex(static_cast<const uint8_t*>(data), size);
}
bool FromHex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2) return false;
    bytes.resize(hex.size() / 2);
    return Unhex(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
}

namespace {
std::string Text(const redisReply* r) {
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
}

struct tagReplyFree {
    void operator()(void* r) const {
        if (r) freeReplyObject(r);
    }
};
using Reply = std::unique_ptr<redisReply, tagReplyFree>;
}  // namespace

CClusterStore::CClusterStore(std::string host, uint16_t port, std::string node, int64_t pinTtlMs,
                             int64_t liveTtlMs)
    : m_host(std::move(host)),
      m_port(port),
      m_node(std::move(node)),
      m_channel("qx:node:" + m_node),
      m_pinTtlMs(pinTtlMs),
      m_liveTtlMs(liveTtlMs) {}

CClusterStore::~CClusterStore() {
    if (m_cmd) redisFree(m_cmd);
    if (m_sub) redisFree(m_sub);
}

void CClusterStore::Down(const char* what) {
    m_lastError = "redis " + m_host + ":" + std::to_string(m_port) + ": " + what;
    if (!m_downLogged)
        std::fprintf(
            stderr,
            "p2pserver: redis %s:%u unavailable (%s); new registrations are refused until it is back\n",
            m_host.c_str(), unsigned(m_port), what);
    m_downLogged = true;
    if (m_cmd) redisFree(m_cmd);
    if (m_sub) redisFree(m_sub);
    m_cmd = m_sub = nullptr;
    m_nextTry = iotc::net::After(kRetryMs);
}

bool CClusterStore::Reconnect(bool* justCameBack) {
    if (justCameBack) *justCameBack = false;
    if (m_cmd) return true;
    if (Clock::now() < m_nextTry) return false;
    m_nextTry = iotc::net::After(kRetryMs);
    m_refused = false;
    bool authRefused = false;
    auto open = [&]() -> redisContext* {
        redisContext* c = redisConnectWithTimeout(m_host.c_str(), m_port, Tv(kConnectMs));
        if (!c || c->err || redisSetTimeout(c, Tv(kCommandMs)) != REDIS_OK) {
            if (c) redisFree(c);
            return nullptr;
        }
        if (!m_password.empty()) {
            const char* argv[] = {"AUTH", m_password.data()};
            const size_t lens[] = {4, m_password.size()};
            Reply r(static_cast<redisReply*>(redisCommandArgv(c, 2, argv, lens)));
            if (!r || r->type != REDIS_REPLY_STATUS) {
                authRefused = r != nullptr;
                redisFree(c);
                return nullptr;
            }
        }
        return c;
    };
    m_cmd = open();
    std::string problem;
    if (m_cmd && m_requirePersistence) problem = PersistenceProblem(m_cmd);
    if (!problem.empty()) {
        m_refused = true;
        Down(problem.c_str());
        return false;
    }
    m_sub = m_cmd ? open() : nullptr;
    if (authRefused) {
        m_refused = true;
        Down("the password (--redis-password-file) was refused");
        return false;
    }
    bool ok = m_cmd && m_sub;
    if (ok) {
        Reply r(static_cast<redisReply*>(
            redisCommand(m_sub, "SUBSCRIBE %b", m_channel.data(), m_channel.size())));
        ok = r && r->type == REDIS_REPLY_ARRAY;
    }
    if (!ok) {
        Down("no connection");
        return false;
    }
    if (m_downLogged)
        std::fprintf(stderr, "p2pserver: redis %s:%u is back\n", m_host.c_str(), unsigned(m_port));
    if (justCameBack) *justCameBack = true;
    m_downLogged = false;
    return true;
}

std::string CClusterStore::PersistenceProblem(redisContext* c) {
    std::string refusal;
    auto config = [&](const char* name, std::string& value) {
        Reply r(static_cast<redisReply*>(redisCommand(c, "CONFIG GET %s", name)));
        if (r && r->type == REDIS_REPLY_ERROR) refusal = std::string(r->str, r->len);
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
        value = Text(r->element[1]);
        return true;
    };
    std::string appendonly, save;
    if (!config("appendonly", appendonly) || !config("save", save))
        return "cannot tell whether it keeps its data on disk (CONFIG GET: " +
               (refusal.empty() ? std::string("no answer") : refusal) +
               "); pass --allow-volatile-redis to use it anyway";
    if (appendonly == "yes" || !save.empty()) return "";
    return "it keeps nothing on disk (appendonly no, save \"\"), so a restart of it would forget every key "
           "pin; turn on appendonly or snapshots, or pass --allow-volatile-redis";
}

void* CClusterStore::Command(const std::vector<std::string>& args) {
    if (!m_cmd) return nullptr;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    void* r = redisCommandArgv(m_cmd, int(argv.size()), argv.data(), lens.data());
    if (!r || m_cmd->err) {
        if (r) freeReplyObject(r);
        Down(m_cmd->errstr[0] ? m_cmd->errstr : "no answer");
        return nullptr;
    }
    if (static_cast<redisReply*>(r)->type == REDIS_REPLY_ERROR) {
        std::fprintf(stderr, "p2pserver: redis error: %s\n", static_cast<redisReply*>(r)->str);
        freeReplyObject(r);
        return nullptr;
    }
    return r;
}

int CClusterStore::PinnedKey(const std::string& uid, iotc::wire::tagPublicKey& key) {
    Reply r(static_cast<redisReply*>(Command({"GET", KeyKey(uid)})));
    if (!r) return -1;
    return Unhex(Text(r.get()), key.data(), key.size()) ? 1 : 0;
}

CClusterStore::EPin CClusterStore::Claim(const std::string& uid, const iotc::wire::tagPublicKey& key,
                                         const std::string& record, std::string& previous) {
    Reply r(static_cast<redisReply*>(
        Command({"EVAL", kClaimScript, "2", KeyKey(uid), DevKey(uid), Hex(key.data(), key.size()), record,
                 std::to_string(m_pinTtlMs), std::to_string(m_liveTtlMs)})));
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_INTEGER)
        return kPinUnavailable;
    if (r->element[0]->integer != 0) return kPinRefused;
    previous = Text(r->element[1]);
    return kPinned;
}

int CClusterStore::Refresh(const std::string& uid, const iotc::wire::tagPublicKey& key,
                           const std::string& record) {
    Reply r(static_cast<redisReply*>(
        Command({"EVAL", kRefreshScript, "2", KeyKey(uid), DevKey(uid), Hex(key.data(), key.size()), record,
                 std::to_string(m_pinTtlMs), std::to_string(m_liveTtlMs)})));
    if (!r || r->type != REDIS_REPLY_INTEGER) return -1;
    return r->integer == 1 ? 1 : 0;
}

void CClusterStore::Release(const std::string& uid, const std::string& record) {
    Reply r(static_cast<redisReply*>(Command({"EVAL", kReleaseScript, "1", DevKey(uid), record})));
}

CClusterStore::tagLookup CClusterStore::Lookup(const std::string& uid) {
    tagLookup out;
    Reply r(static_cast<redisReply*>(Command({"MGET", KeyKey(uid), DevKey(uid)})));
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return out;
    out.found = Unhex(Text(r->element[0]), out.key.data(), out.key.size()) ? 1 : 0;
    if (out.found == 1) out.online = ParseRecord(Text(r->element[1]), out.node, out.regId, out.addr);
    return out;
}

bool CClusterStore::Publish(const std::string& node, const std::string& message) {
    Reply r(static_cast<redisReply*>(Command({"PUBLISH", "qx:node:" + node, message})));
    return r != nullptr;
}

int CClusterStore::SubscriberFd() const {
    return m_sub ? m_sub->fd : -1;
}

bool CClusterStore::ReadMessages(std::vector<std::string>& messages) {
    if (!m_sub) return false;
    if (redisBufferRead(m_sub) != REDIS_OK) {
        Down(m_sub->errstr[0] ? m_sub->errstr : "connection closed");
        return false;
    }
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(m_sub, &raw) != REDIS_OK) {
            Down("bad reply");
            return false;
        }
        if (!raw) return true;
        Reply r(static_cast<redisReply*>(raw));
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && Text(r->element[0]) == "message")
            messages.push_back(Text(r->element[2]));
    }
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
    if (!(in >> node >> regId >> ip >> port) || port == 0 || port > 65535) return false;
    return iotc::net::ParseHost(ip, uint16_t(port), addr);
}

}  // namespace p2pserver
