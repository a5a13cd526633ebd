/*
 * Wraps one SQLite prepared statement on a borrowed SQLiteDatabase connection and turns each
 * failed SQLite call into a SQLiteException with SQLite's text and result code. Prepare finalises
 * any earlier statement before compiling new text. Execute or FetchRow then step it, Reset readies
 * it for fresh bindings and another run, and FreeQuery or the destructor finalise it. Column reads
 * and binds first check that a statement is prepared, and column reads also check the index.
 */
#include "Common/accesslog/KompexSQLiteStatement.h"

#include <string>

#include "Common/accesslog/KompexSQLiteDatabase.h"
#include "Common/accesslog/KompexSQLiteException.h"

namespace Kompex {

SQLiteStatement::SQLiteStatement(SQLiteDatabase* db) : database(db) {}

SQLiteStatement::~SQLiteStatement()
{
    FreeQuery();
}

sqlite3* SQLiteStatement::DbHandle() const
{
    return database ? database->GetDatabaseHandle() : nullptr;
}

void SQLiteStatement::Prepare(const char* sql)
{
    CheckDatabase();
    // Finalising first lets one object be prepared again with other text; otherwise the old handle
    // would leak and keep the connection from closing.
    FreeQuery();
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v2(DbHandle(), sql, -1, &prepared, nullptr);
    if (rc != SQLITE_OK) KOMPEX_EXCEPT(sqlite3_errmsg(DbHandle()), rc);
    // Text holding only whitespace or a comment gives SQLITE_OK with a null statement.
    if (!prepared) KOMPEX_EXCEPT("Prepare() SQL statement failed", -1);
    handle = prepared;
}

bool SQLiteStatement::Execute()
{
    CheckStatement();
    int rc = sqlite3_step(handle);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    KOMPEX_EXCEPT(sqlite3_errmsg(DbHandle()), rc);
}

bool SQLiteStatement::FetchRow()
{
    CheckStatement();
    int rc = sqlite3_step(handle);
    switch (rc) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    case SQLITE_BUSY: KOMPEX_EXCEPT("FetchRow() SQLITE_BUSY", SQLITE_BUSY);
    case SQLITE_MISUSE: KOMPEX_EXCEPT("FetchRow() SQLITE_MISUSE", SQLITE_MISUSE);
    default:
        // An I/O error or a corrupt page is a failure, not the end of the rows: reading it as "no more
        // rows" would hand the caller a silently shortened result.
        KOMPEX_EXCEPT(sqlite3_errmsg(DbHandle()), rc);
    }
}

void SQLiteStatement::Reset()
{
    if (!handle) return;
    // reset repeats the error of a failed step; that error was already raised by the step.
    sqlite3_reset(handle);
    // Cleared parameters read as NULL, so a parameter not bound again on the next run stores NULL
    // rather than the previous record's value.
    sqlite3_clear_bindings(handle);
}

void SQLiteStatement::FreeQuery()
{
    if (handle) {
        sqlite3_finalize(handle);
        handle = nullptr;
    }
}

int SQLiteStatement::GetColumnCount()
{
    CheckStatement();
    return sqlite3_column_count(handle);
}

const char* SQLiteStatement::GetColumnName(int column)
{
    CheckStatement();
    CheckColumnNumber(column, "GetColumnName()");
    return sqlite3_column_name(handle, column);
}

int SQLiteStatement::GetColumnInt(int column)
{
    CheckStatement();
    CheckColumnNumber(column, "GetColumnInt()");
    return sqlite3_column_int(handle, column);
}

std::int64_t SQLiteStatement::GetColumnInt64(int column)
{
    CheckStatement();
    CheckColumnNumber(column, "GetColumnInt64()");
    return sqlite3_column_int64(handle, column);
}

const char16_t* SQLiteStatement::GetColumnString16(int column)
{
    CheckStatement();
    CheckColumnNumber(column, "GetColumnString16()");
    return static_cast<const char16_t*>(sqlite3_column_text16(handle, column));
}

void SQLiteStatement::BindInt(int param, int value)
{
    CheckStatement();
    CheckBindResult(sqlite3_bind_int(handle, param, value));
}

void SQLiteStatement::BindInt64(int param, std::int64_t value)
{
    CheckStatement();
    CheckBindResult(sqlite3_bind_int64(handle, param, value));
}

void SQLiteStatement::BindString16(int param, const char16_t* text)
{
    CheckStatement();
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary buffer like the one
    // BindRecord passes may die right after this call.
    CheckBindResult(sqlite3_bind_text16(handle, param, text, -1, SQLITE_TRANSIENT));
}

void SQLiteStatement::CheckBindResult(int rc) const
{
    if (rc != SQLITE_OK) KOMPEX_EXCEPT(sqlite3_errmsg(DbHandle()), rc);
}

void SQLiteStatement::CheckStatement() const
{
    if (!handle) KOMPEX_EXCEPT("empty statement pointer", -1);
}

void SQLiteStatement::CheckDatabase() const
{
    // A closed database is as unusable as none: SQLite would only report misuse.
    if (!database || !database->GetDatabaseHandle()) KOMPEX_EXCEPT("database pointer invalid", -1);
}

void SQLiteStatement::CheckColumnNumber(int column, const char* callerName)
{
    // The count comes from the prepared statement, not a fetched row, so names can be checked
    // before any step; with 8 columns, 0 to 7 pass and 8 raises with code -1.
    if (column < 0 || column >= GetColumnCount())
        throw SQLiteException(__FILE__, std::string(callerName) + " column number does not exists", -1);
}

} // namespace Kompex
