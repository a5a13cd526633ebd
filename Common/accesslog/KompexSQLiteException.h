#pragma once
// The one error type of the SQLite object layer. It carries SQLite's own text and result code
// (extended codes, because every connection switches them on), or -1 for the layer's own checks.

#include <string>

namespace Kompex {

class SQLiteException {
public:
    SQLiteException(const std::string& file, int line, const std::string& description, int code = -1);
    // Used by the column-number check, which reports no line of its own.
    SQLiteException(const std::string& file, const std::string& description, int code);
    SQLiteException(const SQLiteException& other) = default;

    // Writes file, line and description to standard error and flushes it.
    void Show() const;

    const std::string& GetErrorDescription() const { return description; }
    const std::string& GetFileName() const { return file; }
    int GetLineNumber() const { return line; }
    int GetSqliteResultCode() const { return code; }

private:
    std::string description;
    std::string file;
    int line;
    int code;
};

} // namespace Kompex

#define KOMPEX_EXCEPT(description, code) throw Kompex::SQLiteException(__FILE__, __LINE__, description, code)
