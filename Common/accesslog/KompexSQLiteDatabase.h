#pragma once
// One SQLite connection, owned: opened by the constructor or Open, closed by Close or the destructor.

#include <string>

#include <sqlite3.h>

namespace Kompex {

class SQLiteDatabase {
public:
    // How long a statement that meets another connection's lock waits for it before failing with
    // SQLITE_BUSY. Several threads reach the same file through short-lived connections; without a wait
    // any overlap would fail at once and the write would be lost.
    static constexpr int kBusyTimeoutMs = 2000;

    SQLiteDatabase() = default;
    // Opens at once; raises SQLiteException when the file cannot be opened.
    SQLiteDatabase(const std::string& fileName, int flags, const char* zVfs);
    // Never throws: a connection that still has a live statement is handed to SQLite to close once
    // that statement is finalised.
    virtual ~SQLiteDatabase();

    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Closes an open connection first. Switches extended result codes on and sets the busy time-out.
    void Open(const std::string& fileName, int flags, const char* zVfs);
    // Raises when SQLite refuses to close (for example while a statement is still prepared).
    void Close();

    sqlite3* GetDatabaseHandle() const { return handle; }
    const std::string& GetDatabaseFileName() const { return fileName; }

private:
    sqlite3* handle = nullptr;
    std::string fileName;
};

} // namespace Kompex
