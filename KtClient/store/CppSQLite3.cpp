// SQLite access layer of the client's device store.
#include "KtClient/store/CppSQLite3.h"

#include <cstdlib>
#include <cstring>

#include "RbUtility/RbAssert.h"

// The stored message is the code's name, the code in brackets, then the text. For example, code 5
// with "database is locked" gives "OVDB_BUSY[5]: database is locked". A null message leaves the
// text after the colon empty.
CppSQLite3Exception::CppSQLite3Exception(int code, const char* message) : m_nErrCode(code) {
    m_strMessage =
        RbUtility::FormatString("%s[%d]: %s", errorCodeAsString(code), code, message ? message : "");
}

// Codes 0 to 25 index the table, which follows SQLite's primary result-code order. 100 and 101 are
// the step results for a row and for done, and CPPSQLITE_ERROR marks the layer's own errors. Any
// other code, including an extended one such as 266, gets the unknown name.
const char* CppSQLite3Exception::errorCodeAsString(int code) {
    static const char* const kNames[] = {
        "OVDB_OK",       "OVDB_ERROR",      "OVDB_INTERNAL", "OVDB_PERM",      "OVDB_ABORT", "OVDB_BUSY",
        "OVDB_LOCKED",   "OVDB_NOMEM",      "OVDB_READONLY", "OVDB_INTERRUPT", "OVDB_IOERR", "OVDB_CORRUPT",
        "OVDB_NOTFOUND", "OVDB_FULL",       "OVDB_CANTOPEN", "OVDB_PROTOCOL",  "OVDB_EMPTY", "OVDB_SCHEMA",
        "OVDB_TOOBIG",   "OVDB_CONSTRAINT", "OVDB_MISMATCH", "OVDB_MISUSE",    "OVDB_NOLFS", "OVDB_AUTH",
        "OVDB_FORMAT",   "OVDB_RANGE",
    };
    if (code >= 0 && code < int(sizeof(kNames) / sizeof(kNames[0]))) return kNames[code];
    switch (code) {
        case 100: return "OVDB_ROW";
        case 101: return "OVDB_DONE";
        case CPPSQLITE_ERROR: return "OVDB_CPP_ERROR";
        default: return "OVDB_UNKNOWN_ERROR";
    }
}

// ---- query ------------------------------------------------------------------

CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownStatement)
    : m_pDB(db), m_pVM(stmt), m_bEof(eof), m_nCols(sqlite3_column_count(stmt)), m_bOwnVM(ownStatement) {}

// The members start at their defaults, so the move assignment's finalize finds no statement and
// only takes over the other's fields.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept {
    *this = std::move(other);
}

// The held statement is finalized first so it does not leak; a failure there is swallowed because
// the operator is noexcept. The source keeps its db pointer and flags but loses the statement and
// its ownership, so its destructor finalizes nothing.
CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept {
    if (this != &other) {
        try {
            finalize();
        } catch (...) {
        }
        m_pDB = other.m_pDB;
        m_pVM = other.m_pVM;
        m_bEof = other.m_bEof;
        m_nCols = other.m_nCols;
        m_bOwnVM = other.m_bOwnVM;
        other.m_pVM = nullptr;
        other.m_bOwnVM = false;
    }
    return *this;
}

// Errors are swallowed because an exception leaving a destructor would terminate the program.
CppSQLite3Query::~CppSQLite3Query() {
    try {
        finalize();
    } catch (...) {
    }
}

void CppSQLite3Query::checkVM() const {
    if (!m_pVM) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

// Valid indexes run from 0 to numFields()-1, a count taken from sqlite3_column_count when the
// query was built.
void CppSQLite3Query::checkIndex(int index) const {
    if (index < 0 || index >= m_nCols)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
}

// This is a linear, case-sensitive strcmp search over the result's column names. When two columns
// share a name, the first one wins. A null or unknown name throws instead of returning an index.
int CppSQLite3Query::fieldIndex(const char* name) const {
    checkVM();
    if (name) {
        for (int i = 0; i < m_nCols; ++i) {
            const char* column = sqlite3_column_name(m_pVM, i);
            if (column && std::strcmp(name, column) == 0) return i;
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

// Once the cursor is past the last row, or the column holds SQL NULL, the caller's nullValue comes
// back without the statement being read.
int CppSQLite3Query::getIntField(const char* name, int nullValue) const {
    const int index = fieldIndex(name);
    checkIndex(index);
    if (m_bEof || sqlite3_column_type(m_pVM, index) == SQLITE_NULL) return nullValue;
    return sqlite3_column_int(m_pVM, index);
}

// A null nullValue becomes an empty string. The text is copied into the returned string because
// SQLite's buffer is only valid until the next step.
std::string CppSQLite3Query::getStringField(const char* name, const char* nullValue) const {
    const int index = fieldIndex(name);
    checkIndex(index);
    if (m_bEof || sqlite3_column_type(m_pVM, index) == SQLITE_NULL) return nullValue ? nullValue : "";
    const unsigned char* text = sqlite3_column_text(m_pVM, index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Steps the statement once: a row keeps the cursor on it, and done sets eof. Any other result
// finalizes the statement and throws with finalize's code, which carries the error of the failed
// step.
void CppSQLite3Query::nextRow() {
    checkVM();
    const int rc = sqlite3_step(m_pVM);
    if (rc == SQLITE_DONE) {
        m_bEof = true;
    } else if (rc != SQLITE_ROW) {
        const int frc = sqlite3_finalize(m_pVM);
        m_pVM = nullptr;
        throw CppSQLite3Exception(frc, sqlite3_errmsg(m_pDB));
    }
}

// Only an owned statement is finalized; a borrowed one is just dropped. The pointer is cleared
// before the throw, so calling again after a failure does nothing.
void CppSQLite3Query::finalize() {
    if (m_pVM && m_bOwnVM) {
        const int rc = sqlite3_finalize(m_pVM);
        m_pVM = nullptr;
        if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_pDB));
    }
    m_pVM = nullptr;
}

// ---- table ------------------------------------------------------------------

CppSQLite3Table::CppSQLite3Table(char** results, int rows, int cols)
    : m_nCols(cols), m_nRows(rows), m_paszResults(results) {}

// As with the query, the members start empty, so the move assignment frees nothing.
CppSQLite3Table::CppSQLite3Table(CppSQLite3Table&& other) noexcept {
    *this = std::move(other);
}

// This table's own result array is freed before the other's is taken over. The source keeps its
// counts but holds no results, so its numRows, numFields and fields throw afterwards.
CppSQLite3Table& CppSQLite3Table::operator=(CppSQLite3Table&& other) noexcept {
    if (this != &other) {
        if (m_paszResults) sqlite3_free_table(m_paszResults);
        m_nCols = other.m_nCols;
        m_nRows = other.m_nRows;
        m_nCurrentRow = other.m_nCurrentRow;
        m_paszResults = other.m_paszResults;
        other.m_paszResults = nullptr;
    }
    return *this;
}

// An array from sqlite3_get_table must be released with sqlite3_free_table.
CppSQLite3Table::~CppSQLite3Table() {
    if (m_paszResults) sqlite3_free_table(m_paszResults);
}

void CppSQLite3Table::checkResults() const {
    if (!m_paszResults) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Results pointer");
}

int CppSQLite3Table::numRows() const {
    checkResults();
    return m_nRows;
}

int CppSQLite3Table::numFields() const {
    checkResults();
    return m_nCols;
}

// Rows run from 0 to numRows()-1 and exclude the header row. With no rows, every index throws.
void CppSQLite3Table::setRow(int row) {
    checkResults();
    if (row < 0 || row > m_nRows - 1)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid row index requested");
    m_nCurrentRow = row;
}

// sqlite3_get_table puts the column names in the first m_nCols entries, then each row's values, so
// row r's column i sits at (r + 1) * cols + i. For example, with 3 columns, row 0's second column
// is entry 4. A SQL NULL value comes back as a null pointer.
const char* CppSQLite3Table::fieldValue(const char* name) const {
    checkResults();
    if (name) {
        for (int i = 0; i < m_nCols; ++i) {
            if (m_paszResults[i] && std::strcmp(name, m_paszResults[i]) == 0) {
                return m_paszResults[(m_nCurrentRow + 1) * m_nCols + i];
            }
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

// atoi turns non-numeric text into 0 and ignores trailing characters; only SQL NULL gives
// nullValue.
int CppSQLite3Table::getIntField(const char* name, int nullValue) const {
    const char* value = fieldValue(name);
    return value ? std::atoi(value) : nullValue;
}

std::string CppSQLite3Table::getStringField(const char* name, const char* nullValue) const {
    const char* value = fieldValue(name);
    return value ? value : (nullValue ? nullValue : "");
}

// ---- connection -------------------------------------------------------------

CppSQLite3DB::CppSQLite3DB() = default;

// close() can throw while writing a memory copy back or while closing. The error is swallowed
// here, and the copy's path is freed either way.
CppSQLite3DB::~CppSQLite3DB() {
    try {
        close();
    } catch (...) {
    }
    std::free(m_pszMemoryPath);
    m_pszMemoryPath = nullptr;
}

void CppSQLite3DB::checkDB() const {
    if (!m_pDB) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
}

// Copies the whole main database of from into to in a single step (-1 means all pages).
// sqlite3_backup_finish returns the error of a failed step, so only its code is checked.
void CppSQLite3DB::backup(sqlite3* from, sqlite3* to) {
    sqlite3_backup* job = sqlite3_backup_init(to, "main", from, "main");
    if (!job) throw CppSQLite3Exception(sqlite3_errcode(to), sqlite3_errmsg(to));
    sqlite3_backup_step(job, -1);
    const int rc = sqlite3_backup_finish(job);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(to));
}

// Closing any open database first also writes a previous memory copy back to its file.
void CppSQLite3DB::open(const std::string& path, bool memoryCopy) {
    close();
    // Paths are UTF-8 already on this platform.
    if (!memoryCopy) {
        const int rc = sqlite3_open(path.c_str(), &m_pDB);
        if (rc != SQLITE_OK) {
            // sqlite3_open can return a handle even when it fails, and that handle must still be
            // closed. The message is read before closing it.
            const std::string message = m_pDB ? sqlite3_errmsg(m_pDB) : sqlite3_errstr(rc);
            sqlite3_close(m_pDB);
            m_pDB = nullptr;
            throw CppSQLite3Exception(rc, message.c_str());
        }
    } else {
        // Memory mode opens the file, copies it into a fresh ":memory:" database, then closes the
        // file, keeping only its path for the write-back in close(). Each failure closes both
        // handles and leaves the connection closed.
        sqlite3* file = nullptr;
        int rc = sqlite3_open(path.c_str(), &file);
        if (rc == SQLITE_OK) rc = sqlite3_open(":memory:", &m_pDB);
        if (rc != SQLITE_OK) {
            const std::string message = sqlite3_errstr(rc);
            sqlite3_close(file);
            sqlite3_close(m_pDB);
            m_pDB = nullptr;
            throw CppSQLite3Exception(rc, message.c_str());
        }
        try {
            backup(file, m_pDB);
        } catch (...) {
            sqlite3_close(file);
            sqlite3_close(m_pDB);
            m_pDB = nullptr;
            throw;
        }
        sqlite3_close(file);
        std::free(m_pszMemoryPath);
        m_pszMemoryPath = strdup(path.c_str());
    }
    // The busy timeout belongs to the handle, so it is applied again to each new connection; it
    // starts at 60000 ms.
    setBusyTimeout(m_nBusyTimeoutMs);
}

// For a memory copy, the in-memory database is copied back over the file before the handle is
// closed. A failed copy throws with the connection and the path still kept.
void CppSQLite3DB::close() {
    if (!m_pDB) return;
    if (m_pszMemoryPath) {
        sqlite3* file = nullptr;
        if (sqlite3_open(m_pszMemoryPath, &file) == SQLITE_OK) {
            try {
                backup(m_pDB, file);
            } catch (...) {
                sqlite3_close(file);
                throw;
            }
        }
        sqlite3_close(file);
        std::free(m_pszMemoryPath);
        m_pszMemoryPath = nullptr;
    }
    // sqlite3_close fails while statements are not finalized, for example while an owning
    // CppSQLite3Query is still alive. The handle then stays open.
    if (sqlite3_close(m_pDB) != SQLITE_OK)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Unable to close database");
    m_pDB = nullptr;
}

// sqlite3_exec runs each statement of the text in turn. The error message it allocates is copied
// into the exception before it is freed with sqlite3_free.
int CppSQLite3DB::execDML(const char* sql) {
    checkDB();
    char* error = nullptr;
    const int rc = sqlite3_exec(m_pDB, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception e(rc, error);
        sqlite3_free(error);
        throw e;
    }
    return sqlite3_changes(m_pDB);
}

// Only the first statement of sql is prepared. Each text is bound by position ("?" counts from 1)
// with SQLITE_TRANSIENT, so SQLite copies it. The counts must match exactly: two "?" with three
// texts throws. Without params nothing is bound, and placeholders read as NULL.
sqlite3_stmt* CppSQLite3DB::compile(const char* sql, const SqlParams* params) {
    checkDB();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(m_pDB, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) throw CppSQLite3Exception(rc, sqlite3_errmsg(m_pDB));
    if (params) {
        const int slots = sqlite3_bind_parameter_count(stmt);
        if (slots != int(params->texts.size())) {
            sqlite3_finalize(stmt);
            throw CppSQLite3Exception(CPPSQLITE_ERROR, "Parameter count does not match the statement");
        }
        for (int i = 0; i < slots; ++i) {
            const std::string& text = params->texts[i];
            sqlite3_bind_text(stmt, i + 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
        }
    }
    return stmt;
}

// A statement that yields a row is stepped once and still counts as success. The error code is cut
// to its low byte, so 2067 for a unique constraint becomes 19.
int CppSQLite3DB::execDML(const char* sql, const SqlParams& params) {
    sqlite3_stmt* stmt = compile(sql, &params);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        sqlite3_finalize(stmt);
        throw CppSQLite3Exception(sqlite3_extended_errcode(m_pDB) & 0xFF, sqlite3_errmsg(m_pDB));
    }
    sqlite3_finalize(stmt);
    return sqlite3_changes(m_pDB);
}

// The first step runs here, so the returned query already stands on its first row or at eof. The
// query owns the statement.
CppSQLite3Query CppSQLite3DB::execQuery(const char* sql) {
    sqlite3_stmt* stmt = compile(sql, nullptr);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return CppSQLite3Query(m_pDB, stmt, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(m_pDB, stmt, false);
    const int frc = sqlite3_finalize(stmt);
    throw CppSQLite3Exception(frc, sqlite3_errmsg(m_pDB));
}

CppSQLite3Query CppSQLite3DB::execQuery(const char* sql, const SqlParams& params) {
    sqlite3_stmt* stmt = compile(sql, &params);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return CppSQLite3Query(m_pDB, stmt, true);
    if (rc == SQLITE_ROW) return CppSQLite3Query(m_pDB, stmt, false);
    const int frc = sqlite3_finalize(stmt);
    throw CppSQLite3Exception(frc, sqlite3_errmsg(m_pDB));
}

// The whole result is loaded into memory; rows counts the data rows without the header.
CppSQLite3Table CppSQLite3DB::getTable(const char* sql) {
    checkDB();
    char* error = nullptr;
    char** results = nullptr;
    int rows = 0;
    int cols = 0;
    const int rc = sqlite3_get_table(m_pDB, sql, &results, &rows, &cols, &error);
    if (rc != SQLITE_OK) {
        CppSQLite3Exception e(rc, error);
        sqlite3_free(error);
        throw e;
    }
    return CppSQLite3Table(results, rows, cols);
}

// The value is kept even while closed, so the next open applies it.
void CppSQLite3DB::setBusyTimeout(int ms) {
    m_nBusyTimeoutMs = ms;
    if (m_pDB) sqlite3_busy_timeout(m_pDB, ms);
}
