// Durable key pins in SQLite; see PinStore.h.
#include "p2pserver/PinStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace p2pserver {

namespace {
// How long, in milliseconds, SQLite keeps retrying a locked database before a statement gives up
// as busy; it is set on the connection as soon as it opens.
constexpr int kBusyMs = 2000;  // another process holding the database (an administrator's sqlite3)

// Binds the UID as a blob rather than text, so every byte is compared exactly. SQLITE_TRANSIENT
// makes SQLite copy the bytes, so the caller's string need not outlive the step.
bool BindUid(sqlite3_stmt* s, int at, const std::string& uid) {
    return sqlite3_bind_blob(s, at, uid.data(), int(uid.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}
}  // namespace

// Every failure returns null with error set. The half-built store then dies with its unique_ptr,
// whose destructor finalizes the statements prepared so far and closes the handle.
std::unique_ptr<CPinStore> CPinStore::Open(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        error = "no state folder";
        return nullptr;
    }
    // EEXIST is accepted so an existing folder is reused; mkdir leaves that folder's mode as it
    // is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<CPinStore> store(new CPinStore);
    store->m_path = dir + "/pins.db";
    // NOFOLLOW refuses pins.db when it is a symbolic link. NOMUTEX drops SQLite's per-connection
    // locking, which matches the single-thread use.
    if (sqlite3_open_v2(
            store->m_path.c_str(), &store->m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
            nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 normally hands back a handle even when it fails, so its message can be
        // read; the null case is when no handle could be allocated at all.
        error = store->m_path + ": " + (store->m_db ? sqlite3_errmsg(store->m_db) : "cannot open");
        return nullptr;
    }
    sqlite3_busy_timeout(store->m_db, kBusyMs);
    // WAL: a commit is one append to the log; FULL: that append is on disk before the commit returns.
    const bool ready =
        store->Exec("PRAGMA journal_mode=WAL") && store->Exec("PRAGMA synchronous=FULL") &&
        store->Exec(
            "CREATE TABLE IF NOT EXISTS pins(uid BLOB PRIMARY KEY NOT NULL, key BLOB NOT NULL, "
            "seen INTEGER NOT NULL) WITHOUT ROWID");
    // The four statements are prepared once and then reset and rebound on each use by Load, Pin
    // and Touch.
    auto prepare = [&](const char* sql, sqlite3_stmt** out) {
        return sqlite3_prepare_v3(store->m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
    };
    // In the insert, the WHERE on the conflict update refreshes seen only when the stored key
    // equals the new one. A different key changes no row, and Pin reads that as zero changes.
    if (!ready ||
        !prepare("INSERT INTO pins(uid, key, seen) VALUES(?1, ?2, ?3) ON CONFLICT(uid) DO UPDATE SET "
                 "seen = excluded.seen WHERE key = excluded.key",
                 &store->m_insert) ||
        !prepare("UPDATE pins SET seen = ?2 WHERE uid = ?1", &store->m_touch) ||
        !prepare("DELETE FROM pins WHERE uid = ?1", &store->m_forget) ||
        !prepare("SELECT uid, key, seen FROM pins", &store->m_select)) {
        error = store->m_path + ": " + sqlite3_errmsg(store->m_db);
        return nullptr;
    }
    // The journal mode is a property of the file: a database that refused WAL would not keep this contract.
    sqlite3_stmt* mode = nullptr;
    std::string journal;
    if (sqlite3_prepare_v2(store->m_db, "PRAGMA journal_mode", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW && sqlite3_column_text(mode, 0))
        journal = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    sqlite3_finalize(mode);
    if (journal != "wal") {
        error = store->m_path + ": cannot use write-ahead logging";
        return nullptr;
    }
    return store;
}

CPinStore::~CPinStore() {
    // sqlite3_finalize on a null statement does nothing, so statements that a failed Open never
    // prepared are harmless here.
    for (sqlite3_stmt* s : {m_insert, m_touch, m_forget, m_select}) sqlite3_finalize(s);
    if (m_db) sqlite3_close(m_db);
}

bool CPinStore::Exec(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Always returns false, so a caller can write return Fail(...) on an error path.
bool CPinStore::Fail(const char* what) {
    std::fprintf(stderr, "p2pserver: pin store %s: %s: %s\n", m_path.c_str(), what, sqlite3_errmsg(m_db));
    return false;
}

bool CPinStore::Load(std::vector<tagPin>& pins) {
    // Resets first in case an earlier read stopped partway through the rows.
    sqlite3_reset(m_select);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(m_select)) == SQLITE_ROW) {
        tagPin pin;
        const void* uid = sqlite3_column_blob(m_select, 0);
        const int uidSize = sqlite3_column_bytes(m_select, 0);
        const void* key = sqlite3_column_blob(m_select, 1);
        // A row that is not a pin this server wrote (edited by hand, damaged) is skipped, not trusted.
        if (!uid || uidSize <= 0 || !key || sqlite3_column_bytes(m_select, 1) != int(pin.key.size()))
            continue;
        pin.uid.assign(static_cast<const char*>(uid), size_t(uidSize));
        std::memcpy(pin.key.data(), key, pin.key.size());
        pin.seenSec = sqlite3_column_int64(m_select, 2);
        pins.push_back(std::move(pin));
    }
    sqlite3_reset(m_select);
    // Rows pushed before a read error stay in pins even though false is returned.
    return rc == SQLITE_DONE || Fail("reading");
}

bool CPinStore::Pin(const std::string& uid, const iotc::wire::tagPublicKey& key, int64_t seenSec) {
    sqlite3_reset(m_insert);
    const bool bound =
        BindUid(m_insert, 1, uid) &&
        sqlite3_bind_blob(m_insert, 2, key.data(), int(key.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_int64(m_insert, 3, seenSec) == SQLITE_OK;
    // When binding fails the step is skipped, and rc is set to SQLITE_ERROR so that Fail still
    // logs it.
    const int rc = bound ? sqlite3_step(m_insert) : SQLITE_ERROR;
    sqlite3_reset(m_insert);
    // Drops the bound copies of uid and key until the next call.
    sqlite3_clear_bindings(m_insert);
    if (rc != SQLITE_DONE) return Fail("pinning");
    // sqlite3_changes is 1 for a new UID or for the same key with seen refreshed. It is 0 when the
    // conflict WHERE rejected the update.
    return sqlite3_changes(m_db) == 1;  // 0: the UID holds another key
}

bool CPinStore::Touch(const std::vector<std::string>& online, const std::vector<std::string>& forget,
                      int64_t nowSec) {
    // Nothing to write, so no transaction or lock is taken.
    if (online.empty() && forget.empty()) return true;
    // IMMEDIATE takes the write lock at the start, so any busy wait happens here and not partway
    // through the batch.
    if (!Exec("BEGIN IMMEDIATE")) return Fail("writing");
    bool ok = true;
    // Once ok turns false, the && short-circuits and the remaining UIDs are skipped. An unknown
    // UID updates or deletes no row and still counts as done.
    for (const std::string& uid : online) {
        sqlite3_reset(m_touch);
        ok = ok && BindUid(m_touch, 1, uid) && sqlite3_bind_int64(m_touch, 2, nowSec) == SQLITE_OK &&
             sqlite3_step(m_touch) == SQLITE_DONE;
    }
    for (const std::string& uid : forget) {
        sqlite3_reset(m_forget);
        ok = ok && BindUid(m_forget, 1, uid) && sqlite3_step(m_forget) == SQLITE_DONE;
    }
    sqlite3_reset(m_touch);
    sqlite3_reset(m_forget);
    if (ok && Exec("COMMIT")) return true;
    // Logs before the rollback so the message reports the step that failed, not the rollback's own
    // result.
    Fail("writing");
    Exec("ROLLBACK");
    return false;
}

}  // namespace p2pserver
