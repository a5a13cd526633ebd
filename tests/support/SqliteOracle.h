#pragma once
// Direct libsqlite3 access for checking what the code under test stored, independent of the code's
// own SQLite layer. Tests that use it link SQLite::SQLite3.

#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace tarvel::test {

class SqliteOracle {
public:
    explicit SqliteOracle(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            std::string msg = sqlite3_errmsg(db_);
            sqlite3_close(db_);
            throw std::runtime_error("oracle open: " + msg);
        }
    }
    ~SqliteOracle() { sqlite3_close_v2(db_); }
    SqliteOracle(const SqliteOracle&) = delete;
    SqliteOracle& operator=(const SqliteOracle&) = delete;

    // Runs statements; returns SQLite's result code.
    int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // Every row of a query, each column as UTF-8 text ("NULL" for an SQL NULL), joined with '|'.
    std::vector<std::string> Rows(const std::string& sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("oracle prepare: ") + sqlite3_errmsg(db_));
        std::vector<std::string> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += '|';
                auto text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace tarvel::test
