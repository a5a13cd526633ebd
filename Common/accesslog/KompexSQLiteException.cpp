#include "Common/accesslog/KompexSQLiteException.h"

#include <iostream>

namespace Kompex {

namespace {
// The column-number check raises without a line of its own; this is the line it reports.
constexpr int kColumnCheckLine = 0;
} // namespace

SQLiteException::SQLiteException(const std::string& file, int line, const std::string& description, int code)
    : description(description), file(file), line(line), code(code)
{
}

SQLiteException::SQLiteException(const std::string& file, const std::string& description, int code)
    : description(description), file(file), line(kColumnCheckLine), code(code)
{
}

void SQLiteException::Show() const
{
    std::cerr << "file: " << file << "\nline number: " << line << "\nerror: " << description << std::endl;
}

} // namespace Kompex
