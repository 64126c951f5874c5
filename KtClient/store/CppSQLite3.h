// A thin C++ layer over SQLite: a connection, a forward cursor, a whole-result
// table and the exception every failure of the layer throws. The exception never
// leaves the client's store module, which catches it where its callers expect a
// plain result.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

class CppSQLite3Exception {
public:
    CppSQLite3Exception(int code, const char* message);
    int errorCode() const { return m_nErrCode; }
    const char* errorMessage() const { return m_strMessage.c_str(); }
    static const char* errorCodeAsString(int code);

private:
    int m_nErrCode;
    std::string m_strMessage;
};

// Errors of the layer itself.
constexpr int CPPSQLITE_ERROR = 1000;

class CppSQLite3Query {
public:
    CppSQLite3Query() = default;
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownStatement = true);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    ~CppSQLite3Query();

    int numFields() const { return m_nCols; }
    int fieldIndex(const char* name) const;
    int getIntField(const char* name, int nullValue = 0) const;
    std::string getStringField(const char* name, const char* nullValue = "") const;
    bool eof() const { return m_bEof; }
    void nextRow();
    void finalize();

private:
    void checkVM() const;
    void checkIndex(int index) const;

    sqlite3* m_pDB = nullptr;
    sqlite3_stmt* m_pVM = nullptr;
    bool m_bEof = true;
    int m_nCols = 0;
    bool m_bOwnVM = false;
};

class CppSQLite3Table {
public:
    CppSQLite3Table() = default;
    CppSQLite3Table(char** results, int rows, int cols);
    CppSQLite3Table(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table& operator=(CppSQLite3Table&& other) noexcept;
    CppSQLite3Table(const CppSQLite3Table&) = delete;
    CppSQLite3Table& operator=(const CppSQLite3Table&) = delete;
    ~CppSQLite3Table();

    int numRows() const;
    int numFields() const;
    void setRow(int row);
    int getIntField(const char* name, int nullValue = 0) const;
    std::string getStringField(const char* name, const char* nullValue = "") const;

private:
    void checkResults() const;
    const char* fieldValue(const char* name) const;

    int m_nCols = 0;
    int m_nRows = 0;
    int m_nCurrentRow = 0;
    char** m_paszResults = nullptr;
};

// A text value bound to a statement's next "?" (values never become SQL text).
struct SqlParams {
    std::vector<std::string> texts;
};

class CppSQLite3DB {
public:
    CppSQLite3DB();
    ~CppSQLite3DB();
    CppSQLite3DB(const CppSQLite3DB&) = delete;
    CppSQLite3DB& operator=(const CppSQLite3DB&) = delete;

    // memoryCopy: work on an in-memory copy of the file, written back by close().
    void open(const std::string& path, bool memoryCopy = false);
    void close();
    bool isOpen() const { return m_pDB != nullptr; }

    // One or several statements; rows changed by the last one.
    int execDML(const char* sql);
    // One statement with its "?" placeholders bound to params in order.
    int execDML(const char* sql, const SqlParams& params);
    CppSQLite3Query execQuery(const char* sql);
    CppSQLite3Query execQuery(const char* sql, const SqlParams& params);
    CppSQLite3Table getTable(const char* sql);
    void setBusyTimeout(int ms);

private:
    void checkDB() const;
    sqlite3_stmt* compile(const char* sql, const SqlParams* params);
    void backup(sqlite3* from, sqlite3* to);

    sqlite3* m_pDB = nullptr;
    char* m_pszMemoryPath = nullptr;
    int m_nBusyTimeoutMs = 60000;
};
