#pragma once
// One prepared statement on a database it does not own. Destroy every statement before its database:
// SQLite refuses to close a connection that still has a prepared statement.

#include <cstdint>

#include <sqlite3.h>

namespace Kompex {

class SQLiteDatabase;

class SQLiteStatement {
public:
    explicit SQLiteStatement(SQLiteDatabase* db);
    // Finalises a statement that is still prepared; never throws.
    virtual ~SQLiteStatement();

    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Prepares the whole text. Raises SQLite's error, or "Prepare() SQL statement failed" when the text
    // holds no statement.
    void Prepare(const char* sql);
    // One step: true for a row, false when done; any other result raises.
    bool Execute();
    // One step: true for a row, false when there are no more rows; a failure raises.
    bool FetchRow();
    // Makes a stepped statement ready to run again and drops its bound values.
    void Reset();
    // Finalises the statement; the handle is cleared.
    void FreeQuery();

    int GetColumnCount();
    // Columns count from 0. Returned pointers stay valid until the next step or finalisation.
    const char* GetColumnName(int column);
    int GetColumnInt(int column);
    std::int64_t GetColumnInt64(int column);
    // Null for an SQL NULL value.
    const char16_t* GetColumnString16(int column);

    // Parameters count from 1. Text is copied by SQLite.
    void BindInt(int param, int value);
    void BindInt64(int param, std::int64_t value);
    void BindString16(int param, const char16_t* text);

    sqlite3_stmt* GetStatementHandle() const { return handle; }

private:
    void CheckStatement() const;
    void CheckDatabase() const;
    void CheckColumnNumber(int column, const char* callerName);
    void CheckBindResult(int rc) const;
    sqlite3* DbHandle() const;

    sqlite3_stmt* handle = nullptr;
    SQLiteDatabase* database;
};

} // namespace Kompex
