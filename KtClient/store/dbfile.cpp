// Device store operations over the SQLite layer.
#include "KtClient/store/dbfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/CppSQLite3.h"

// Every byte is zeroed first, so each text field starts as an empty NUL-terminated string and each
// number as 0; then `kind` is set to 1, which marks the record as a device.
tbDevice::tbDevice() {
    std::memset(this, 0, sizeof(*this));
    kind = 1;
}
// Zeroed in the same way as tbDevice, with `kind` left at 0 to mark the record as a group.
tbGroup::tbGroup() {
    std::memset(this, 0, sizeof(*this));
    kind = 0;
}

namespace dbfile {
namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS ov_device ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, "
    "dev_type TINYINT DEFAULT 0, "
    "p2pid CHAR (32) NOT NULL, "
    "desc CHAR (32) default '', "
    "user CHAR (32) default '', "
    "pass CHAR (32) default '', "
    "status TINYINT DEFAULT 0, "
    "groupid\tINTEGER\tdefault 0, "
    "reserve1 integer DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS ov_misc ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, "
    "key CHAR (65) NOT NULL, "
    "value CHAR (65) default '', "
    "param INTEGER default 0, "
    "UNIQUE (key ASC));"
    "CREATE TABLE IF NOT EXISTS ov_group ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, "
    "name CHAR (32) NOT NULL);"
    "CREATE UNIQUE INDEX dev_p2pid on ov_device (p2pid);"
    "CREATE UNIQUE INDEX msc_name ON ov_misc (key);";

// A function-local static, so the handler exists before any store call and is shared by the whole
// process; an empty handler sends reports to stderr (see Report).
std::function<void(const std::string&)>& MessageHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

// Holds only the most recent logged error; each LogError replaces it, and TakeLastError hands it
// out and clears it.
std::unique_ptr<CppSQLite3Exception>& LastError() {
    static std::unique_ptr<CppSQLite3Exception> error;
    return error;
}

void LogError(const CppSQLite3Exception& e) {
    KtClient::ClientTrace().OutErr(__FILE__, __LINE__, "%s", e.errorMessage());
    LastError() = std::make_unique<CppSQLite3Exception>(e);
}

struct Statement {
    std::string sql;
    SqlParams params;
};

// Runs the first statement; when it changes no row or fails, the second.
int ExecEither(const Statement& first, const Statement& second) {
    // The first statement's failure is logged here even when the second then succeeds, so an
    // insert refused by a unique key and then handled by the update still leaves that error for
    // TakeLastError.
    int result;
    try {
        result = Database().execDML(first.sql.c_str(), first.params);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        result = -1;
    }
    // A result of 0 (no row changed) or -1 (failed) goes on to the second statement; with no
    // second statement, that 0 or -1 is returned as it is.
    if (result > 0) return result;
    if (second.sql.empty()) return result;
    try {
        return Database().execDML(second.sql.c_str(), second.params);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return -1;
    }
}

// The schema is a script of several statements: it goes through the one-call execution.
int ExecScript(const char* script) {
    // Returns the layer's row count, or -1 after logging; OpenDeviceStore does not check the
    // result.
    try {
        return Database().execDML(script);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return -1;
    }
}

template <typename Row>
void ReadDevice(const Row& row, tbDevice& device) {
    // The record is reset first so fields that are not read here (`kind`) keep their constructor
    // values; text goes through CopyField into the fixed arrays.
    device = tbDevice();
    device.id = row.getIntField("id", 0);
    device.devType = row.getIntField("dev_type", 0);
    KtClient::CopyField(device.p2pid, sizeof(device.p2pid), row.getStringField("p2pid", ""));
    KtClient::CopyField(device.desc, sizeof(device.desc), row.getStringField("desc", ""));
    KtClient::CopyField(device.user, sizeof(device.user), row.getStringField("user", ""));
    KtClient::CopyField(device.pass, sizeof(device.pass), row.getStringField("pass", ""));
    device.status = row.getIntField("status", 0);
    device.groupId = row.getIntField("groupid", 0);
}

// Bounded copy of a fixed text field of a caller's record.
std::string Field(const char* field, size_t size) {
    // strnlen stops at `size`, so a 32-byte array that is full and has no NUL is read as 32
    // characters and never past its end.
    return std::string(field, strnlen(field, size));
}

// Creates the folder and file owner-only before SQLite opens the file, and tightens
// a store left readable by an earlier version.
void PrepareStoreFile(const std::string& path) {
    // The loop creates each ancestor in turn. Example: for dir "/home/u/.local/share/Quelix", it
    // makes "/home", then "/home/u", and so on down to the full dir when find returns npos; mkdir
    // failing on an existing folder is ignored.
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string partial;
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        ::mkdir(partial.c_str(), 0700);
    }
    ::chmod(dir.c_str(), 0700);
    // Opening with O_CREAT and mode 0600 creates a missing file owner-only; the chmod after it
    // also tightens a file that already exists, because O_CREAT does not change an existing file's
    // mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    ::chmod(path.c_str(), 0600);
}

// The wait is kept apart from the connection so OpenDeviceStore can apply it again each time the
// store is opened.
int& BusyWaitMs() {
    static int ms = kDefaultBusyWaitMs;
    return ms;
}

void Report(const std::string& text) {
    if (MessageHandler()) {
        MessageHandler()(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace

CppSQLite3DB& Database() {
    static CppSQLite3DB db;
    return db;
}

std::string StorePath() {
    return KtClient::GetUserDataDir() + "dbfile.dat";
}

void SetMessageHandler(std::function<void(const std::string&)> handler) {
    MessageHandler() = std::move(handler);
}

void SetBusyWait(int ms) {
    BusyWaitMs() = ms;
    // The wait is applied to the current connection at once and stored for the next open.
    Database().setBusyTimeout(ms);
}

std::string DescribeError(const char* what, const CppSQLite3Exception& e) {
    // Masking to the low byte turns an extended result code into its primary one, so every variant
    // of "busy" or "corrupt" reaches the same explanation.
    const int primary = e.errorCode() & 0xff;
    const char* why =
        primary == SQLITE_BUSY || primary == SQLITE_LOCKED      ? "the file is in use by another program"
        : primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? "the file is damaged or not a store"
                                                                : "";
    // A null `what` leaves the action blank; the reason in parentheses is added only for the busy,
    // locked, corrupt and not-a-database codes, and the layer's own message always comes last, on
    // a line of its own.
    std::string text = StorePath() + ": " + (what ? what : "") + " failed";
    if (*why) text += std::string(" (") + why + ")";
    return text + "\n" + e.errorMessage();
}

bool OpenDeviceStore() {
    const std::string path = StorePath();
    // `step` names the stage that was reached, so the report says whether opening or reading
    // failed.
    const char* step = "opening the device list";
    try {
        PrepareStoreFile(path);
        Database().setBusyTimeout(BusyWaitMs());
        Database().open(path, false);
        // SQLite reads the file only at the first statement: a file that is no store
        // or that another program holds locked fails here, before anything is written.
        step = "reading the device list";
        Database().execQuery("SELECT count(*) FROM sqlite_master");
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        // The connection is closed before the user is told, so a failed open leaves no connection
        // behind.
        CloseDeviceStore();
        Report(std::string(kOpenFailureText) + "\n\n" + DescribeError(step, e));
        return false;
    }
    // The results of the schema steps are ignored: once the file has been read, the open counts as
    // a success.
    ExecScript(kSchema);
    ExecEither({"CREATE TABLE IF NOT EXISTS ov_devkey (p2pid CHAR (32) NOT NULL PRIMARY KEY, "
                "fingerprint CHAR (64) NOT NULL)",
                {}},
               {});
    ExecScript(
        "CREATE TABLE IF NOT EXISTS ov_event (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "p2pid CHAR (32) NOT NULL COLLATE NOCASE, at_ms INTEGER NOT NULL, kind INTEGER NOT NULL, "
        "recorded INTEGER DEFAULT 0, picture TEXT DEFAULT '', UNIQUE (p2pid, at_ms, kind));"
        "CREATE INDEX IF NOT EXISTS ev_time ON ov_event (at_ms);"
        "CREATE TABLE IF NOT EXISTS ov_source (p2pid CHAR (32) NOT NULL PRIMARY KEY COLLATE NOCASE, "
        "main TEXT NOT NULL, sub TEXT DEFAULT '', onvif TEXT DEFAULT '');");
    return true;
}

void CloseDeviceStore() {
    try {
        Database().close();
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
    }
}

int SaveDevices(const tbDevice* devices, int count) {
    int stored = 0;
    // A null array is taken as empty; the result counts each record whose insert or update did not
    // fail, and an update that matched no row returns 0, so it is counted too.
    for (int i = 0; devices && i < count; ++i) {
        const tbDevice& d = devices[i];
        const std::string p2pid = Field(d.p2pid, sizeof(d.p2pid));
        const std::string desc = Field(d.desc, sizeof(d.desc));
        const std::string user = Field(d.user, sizeof(d.user));
        const std::string pass = Field(d.pass, sizeof(d.pass));
        // Numbers are formatted into the SQL and text is bound; in each statement the bound values
        // are listed in the order of their placeholders (the UID first for the insert, last for
        // the update).
        Statement insert{
            RbUtility::FormatString("INSERT INTO ov_device (dev_type, p2pid, desc, user, pass, status, "
                                    "groupid) VALUES (%d, ?, ?, ?, ?, %d, %d)",
                                    d.devType, d.status, d.groupId),
            {{p2pid, desc, user, pass}}};
        Statement update{RbUtility::FormatString("UPDATE ov_device SET dev_type=%d, desc=?, user=?, pass=?, "
                                                 "status=%d, groupid=%d WHERE p2pid=? COLLATE NOCASE",
                                                 d.devType, d.status, d.groupId),
                         {{desc, user, pass, p2pid}}};
        if (ExecEither(insert, update) >= 0) ++stored;
    }
    return stored;
}

tbDevice* GetDevice(const char* p2pid) {
    // If several rows match without regard to case, ORDER BY id returns the oldest one. The caller
    // owns the result and must delete it.
    CppSQLite3Query query = Database().execQuery(
        "SELECT * FROM ov_device WHERE p2pid=? COLLATE NOCASE ORDER BY id", {{p2pid ? p2pid : ""}});
    if (query.eof()) return nullptr;
    auto* device = new tbDevice();
    ReadDevice(query, *device);
    return device;
}

void ReadDevices(std::vector<tbDevice>& devices) {
    devices.clear();
    CppSQLite3Table table = Database().getTable("SELECT * FROM ov_device");
    // A negative row count is treated as none.
    devices.resize(size_t(std::max(table.numRows(), 0)));
    for (int i = 0; i < int(devices.size()); ++i) {
        table.setRow(i);
        ReadDevice(table, devices[size_t(i)]);
    }
}

tbDevice* GetDevices(int& count) {
    count = 0;
    std::vector<tbDevice> read;
    try {
        ReadDevices(read);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return nullptr;
    }
    // A null result with `count` 0 stands both for "no devices" and for a read error; only
    // TakeLastError tells the two apart.
    if (read.empty()) return nullptr;
    count = int(read.size());
    auto* devices = new tbDevice[read.size()];
    std::copy(read.begin(), read.end(), devices);
    return devices;
}

bool DeleteDevice(const char* p2pid, int id) {
    // A non-empty UID deletes by UID without regard to case; a null or empty UID deletes by the
    // numeric id instead.
    if (p2pid && *p2pid)
        return ExecEither({"DELETE FROM ov_device WHERE p2pid=? COLLATE NOCASE", {{p2pid}}}, {}) >= 0;
    return ExecEither({RbUtility::FormatString("DELETE FROM ov_device WHERE id=%d", id), {}}, {}) >= 0;
}

bool DeviceExists(const char* p2pid) {
    return !Database()
                .execQuery("SELECT * FROM ov_device WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}})
                .eof();
}

int SaveGroup(const char* name, int id) {
    const std::string text = name ? name : "";
    // A rename returns the id it was given when the UPDATE does not fail, even if no group has
    // that id.
    if (id > 0) {
        if (ExecEither({RbUtility::FormatString("UPDATE ov_group SET name=? WHERE id=%d", id), {{text}}},
                       {}) < 0)
            return 0;
        return id;
    }
    if (ExecEither({"INSERT INTO ov_group (name) VALUES (?)", {{text}}}, {}) < 0) return 0;
    try {
        // The new id is taken as the highest id in the table once the insert has succeeded.
        CppSQLite3Query query = Database().execQuery("SELECT id FROM ov_group ORDER BY id DESC limit 0,1");
        return query.eof() ? 0 : query.getIntField("id", 0);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return 0;
    }
}

void ReadGroups(std::vector<tbGroup>& groups) {
    groups.clear();
    CppSQLite3Table table = Database().getTable("SELECT * FROM ov_group");
    groups.resize(size_t(std::max(table.numRows(), 0)));
    for (int i = 0; i < int(groups.size()); ++i) {
        table.setRow(i);
        tbGroup& g = groups[size_t(i)];
        g.id = static_cast<uint32_t>(table.getIntField("id", 0));
        KtClient::CopyField(g.name, sizeof(g.name), table.getStringField("name", ""));
    }
}

tbGroup* GetGroups(int& count) {
    count = 0;
    std::vector<tbGroup> read;
    try {
        ReadGroups(read);
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return nullptr;
    }
    if (read.empty()) return nullptr;
    count = int(read.size());
    auto* groups = new tbGroup[read.size()];
    std::copy(read.begin(), read.end(), groups);
    return groups;
}

bool DeleteGroup(int id) {
    return ExecEither({RbUtility::FormatString("DELETE FROM ov_group WHERE id=%d", id), {}}, {}) >= 0;
}

bool TakeLastError(CppSQLite3Exception& error) {
    // The error is copied out and then cleared, so each failure is reported once.
    if (!LastError()) return false;
    error = *LastError();
    LastError().reset();
    return true;
}

bool SetMiscParam(const char* key, int value) {
    const std::string k = key ? key : "";
    // ov_misc has a unique key, so an insert for a key that is already stored fails and the update
    // writes `param` instead.
    return ExecEither(
               {RbUtility::FormatString("INSERT INTO ov_misc (key, param) VALUES (?, %d)", value), {{k}}},
               {RbUtility::FormatString("UPDATE ov_misc SET param=%d WHERE key=?", value), {{k}}}) >= 0;
}

bool SaveDeviceKey(const char* p2pid, const std::string& fingerprintHex) {
    const std::string id = p2pid ? p2pid : "";
    // A second save for the same UID fails the insert on the primary key and replaces the
    // fingerprint through the update.
    return ExecEither({"INSERT INTO ov_devkey (p2pid, fingerprint) VALUES (?, ?)", {{id, fingerprintHex}}},
                      {"UPDATE ov_devkey SET fingerprint=? WHERE p2pid=? COLLATE NOCASE",
                       {{fingerprintHex, id}}}) >= 0;
}

std::string GetDeviceKey(const char* p2pid) {
    CppSQLite3Query query = Database().execQuery(
        "SELECT fingerprint FROM ov_devkey WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}});
    if (query.eof()) return std::string();
    return query.getStringField("fingerprint", "");
}

bool DeleteDeviceKey(const char* p2pid) {
    return ExecEither({"DELETE FROM ov_devkey WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}}}, {}) >=
           0;
}

bool SaveCameraSource(const char* p2pid, const tagCameraSource& source) {
    const std::string id = p2pid ? p2pid : "";
    return ExecEither({"INSERT INTO ov_source (p2pid, main, sub, onvif) VALUES (?, ?, ?, ?)",
                       {{id, source.main, source.sub, source.onvif}}},
                      {"UPDATE ov_source SET main=?, sub=?, onvif=? WHERE p2pid=? COLLATE NOCASE",
                       {{source.main, source.sub, source.onvif, id}}}) >= 0;
}

bool GetCameraSource(const char* p2pid, tagCameraSource& source) {
    CppSQLite3Query query = Database().execQuery(
        "SELECT main, sub, onvif FROM ov_source WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}});
    // A row whose main address is empty still fills `source` but returns false, just as a camera
    // without a row does.
    if (query.eof()) return false;
    source.main = query.getStringField("main", "");
    source.sub = query.getStringField("sub", "");
    source.onvif = query.getStringField("onvif", "");
    return !source.main.empty();
}

bool DeleteCameraSource(const char* p2pid) {
    return ExecEither({"DELETE FROM ov_source WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}}}, {}) >=
           0;
}

int SaveEvent(const tagStoredEvent& event) {
    int added;
    try {
        // With INSERT OR IGNORE, a repeated camera, time and kind changes no row, so `added` is 0
        // and no pruning runs.
        added = Database().execDML(
            RbUtility::FormatString("INSERT OR IGNORE INTO ov_event (p2pid, at_ms, kind, recorded, picture) "
                                    "VALUES (?, %lld, %d, %d, ?)",
                                    static_cast<long long>(event.timeMs), event.kind, event.recorded ? 1 : 0)
                .c_str(),
            {{event.uid, event.picture}});
        // The oldest go once the table holds more than it keeps (the newest rows by id stay).
        if (added > 0)
            Database().execDML(
                RbUtility::FormatString("DELETE FROM ov_event WHERE id < (SELECT id FROM ov_event "
                                        "ORDER BY id DESC LIMIT 1 OFFSET %d)",
                                        kMaxEvents - 1)
                    .c_str());
    } catch (const CppSQLite3Exception& e) {
        LogError(e);
        return -1;
    }
    return added > 0 ? 1 : 0;
}

void ReadEvents(const std::string& uid, int limit, std::vector<tagStoredEvent>& events) {
    events.clear();
    // A negative limit is clamped to LIMIT 0, which returns nothing; in SQLite a negative LIMIT
    // would mean no limit at all. Rows at the same time are ordered newest id first.
    const std::string sql = RbUtility::FormatString(
        "SELECT p2pid, CAST(at_ms AS TEXT) AS at_text, kind, recorded, picture FROM ov_event %s "
        "ORDER BY at_ms DESC, id DESC LIMIT %d",
        uid.empty() ? "" : "WHERE p2pid=? COLLATE NOCASE", std::max(limit, 0));
    CppSQLite3Query query =
        uid.empty() ? Database().execQuery(sql.c_str()) : Database().execQuery(sql.c_str(), {{uid}});
    for (; !query.eof(); query.nextRow()) {
        tagStoredEvent e;
        e.uid = query.getStringField("p2pid", "");
        // The time is read as text and parsed with strtoll so the 64-bit millisecond value comes
        // through whole.
        e.timeMs = std::strtoll(query.getStringField("at_text", "0").c_str(), nullptr, 10);
        e.kind = query.getIntField("kind", 0);
        e.recorded = query.getIntField("recorded", 0) != 0;
        e.picture = query.getStringField("picture", "");
        events.push_back(std::move(e));
    }
}

bool DeleteEvents(const char* p2pid) {
    return ExecEither({"DELETE FROM ov_event WHERE p2pid=? COLLATE NOCASE", {{p2pid ? p2pid : ""}}}, {}) >= 0;
}

int GetMiscParam(const char* key, int defaultValue) {
    // Unlike the UID lookups, the key is compared with its case intact.
    CppSQLite3Query query = Database().execQuery("SELECT param FROM ov_misc WHERE key=?", {{key ? key : ""}});
    if (query.eof()) return defaultValue;
    return query.getIntField("param", defaultValue);
}

}  // namespace dbfile
