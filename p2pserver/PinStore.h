// Durable UID -> key pins of a p2pserver that is a node of its own.
//
// One SQLite database, pins.db, in the server's state folder, in WAL mode.
// A new pin is committed (synchronous=FULL: on disk) before Pin() returns, so
// a registration answered "ok" outlives a crash or restart of the server and
// the UID is never handed to another key afterwards. When a UID was last
// online is kept in wall-clock seconds so the offline lifetime survives a
// restart too; it is written in batches (Touch), since losing a few minutes of
// it only delays forgetting a UID that long.
//
// Every statement is prepared once with bound parameters; nothing a peer sends
// becomes SQL text. Used by the server's one thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iotc/wire/Crypto.h"

struct sqlite3;
struct sqlite3_stmt;

namespace p2pserver {

class CPinStore {
public:
    struct tagPin {
        std::string uid;
        iotc::wire::tagPublicKey key{};
        int64_t seenSec = 0;  // wall clock, seconds since the epoch: last known online
    };

    // Opens or creates DIR/pins.db (and DIR, mode 0700, when missing); null
    // with error filled when the folder or database cannot be used.
    static std::unique_ptr<CPinStore> Open(const std::string& dir, std::string& error);
    ~CPinStore();
    CPinStore(const CPinStore&) = delete;
    CPinStore& operator=(const CPinStore&) = delete;

    // Every pin; false when the database cannot be read.
    bool Load(std::vector<tagPin>& pins);
    // Pins uid to key, durably when true. A UID already pinned keeps its key
    // (the server never asks for that; the store refuses it all the same).
    bool Pin(const std::string& uid, const iotc::wire::tagPublicKey& key, int64_t seenSec);
    // In one transaction: the UIDs in online were seen at nowSec, those in
    // forget are forgotten, key and all.
    bool Touch(const std::vector<std::string>& online, const std::vector<std::string>& forget,
               int64_t nowSec);
    const std::string& Path() const { return m_path; }

private:
    CPinStore() = default;
    bool Exec(const char* sql);
    // Logs the database's last error once per kind of failure.
    bool Fail(const char* what);

    std::string m_path;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_touch = nullptr;
    sqlite3_stmt* m_forget = nullptr;
    sqlite3_stmt* m_select = nullptr;
};

}  // namespace p2pserver
