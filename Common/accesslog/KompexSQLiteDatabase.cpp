#include "Common/accesslog/KompexSQLiteDatabase.h"

#include "Common/accesslog/KompexSQLiteException.h"

namespace Kompex {

SQLiteDatabase::SQLiteDatabase(const std::string& fileName, int flags, const char* zVfs)
{
    Open(fileName, flags, zVfs);
}

SQLiteDatabase::~SQLiteDatabase()
{
    try {
        Close();
    } catch (const SQLiteException&) {
        // A statement outlived us. close_v2 defers the close to its finalisation instead of leaking
        // the connection, and a destructor must not throw.
        sqlite3_close_v2(handle);
        handle = nullptr;
    }
}

void SQLiteDatabase::Open(const std::string& name, int flags, const char* zVfs)
{
    Close();
    sqlite3* opened = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &opened, flags, zVfs);
    if (rc != SQLITE_OK) {
        // SQLite hands back a connection object even when the open fails (only out of memory gives
        // none); it carries the error text and must still be closed.
        std::string message = opened ? sqlite3_errmsg(opened) : sqlite3_errstr(rc);
        int code = opened ? sqlite3_errcode(opened) : rc;
        sqlite3_close(opened);
        KOMPEX_EXCEPT(message, code);
    }
    sqlite3_extended_result_codes(opened, 1);
    sqlite3_busy_timeout(opened, kBusyTimeoutMs);
    handle = opened;
    fileName = name;
}

void SQLiteDatabase::Close()
{
    if (handle) {
        if (sqlite3_close(handle) != SQLITE_OK)
            KOMPEX_EXCEPT(sqlite3_errmsg(handle), sqlite3_errcode(handle));
        handle = nullptr;
        fileName.clear();
    }
}

} // namespace Kompex
