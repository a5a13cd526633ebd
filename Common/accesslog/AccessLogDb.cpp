#include "Common/accesslog/AccessLogDb.h"

#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <strings.h>
#include <thread>

#include "Common/accesslog/KompexSQLiteDatabase.h"
#include "Common/accesslog/KompexSQLiteException.h"
#include "Common/accesslog/KompexSQLiteStatement.h"
#include "platform/win/Utf16.h"

namespace {

constexpr const char* kCreateTableSql =
    "CREATE TABLE accessLog (accessTime INTEGER NOT NULL PRIMARY KEY, fileName TEXT NOT NULL, fileReName "
    "TEXT, filePath TEXT NOT NULL, action INTEGER NOT NULL, isFile INTEGER NOT NULL, isUpload INTEGER NOT "
    "NULL, processName TEXT);";
constexpr const char* kSelectAllSql = "SELECT * FROM accessLog;";
constexpr const char* kInsertSql =
    "INSERT INTO accessLog (accessTime, fileName, fileReName, filePath, action, isFile, isUpload, "
    "processName) VALUES(?, ?, ?, ?, ?, ?, ?, ?);";
// Any schema object already called accessLog (names compare without case in SQLite).
constexpr const char* kTableExistsSql =
    "SELECT count(*) FROM sqlite_master WHERE name = 'accessLog' COLLATE NOCASE;";

constexpr std::array<const char*, 8> kColumns = {"accessTime", "fileName", "fileReName", "filePath",
                                                 "action",     "isFile",   "isUpload",   "processName"};

constexpr int kReadOnly = SQLITE_OPEN_READONLY;
constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int kWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
constexpr int kPrimaryKeyConflict = SQLITE_CONSTRAINT_PRIMARYKEY;

// Wide text here is UTF-32; SQLite is given and gives back UTF-16 in native byte order. Values that
// are no Unicode scalar (lone surrogates, beyond U+10FFFF) become U+FFFD rather than corrupt the text.
std::u16string ToUtf16(LPCWSTR text)
{
    return text ? tarvel::platform::EncodeUtf16Lenient(text) : std::u16string();
}

std::wstring FromUtf16(const char16_t* text)
{
    // a NULL column reads as empty text
    return text ? tarvel::platform::DecodeUtf16Lenient(text) : std::wstring();
}

int Fail(const Kompex::SQLiteException& e)
{
    e.Show();
    return e.GetSqliteResultCode();
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Deletes the database and its rollback journal. A journal left behind would be taken for the hot
// journal of the next file created under the same name and "rolled back" into it.
void RemoveDatabaseFiles(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path + "-journal", ec);
}

enum class TableState { Matches, Differs, Missing };

TableState CheckTable(const std::string& path)
{
    // Opened for writing where the file allows it: a writer killed inside a transaction leaves a hot
    // journal, which only a writing connection rolls back; read-only, the check would fail with 776
    // at every later start and the drive could never mount again.
    Kompex::SQLiteDatabase db(path, kWrite, nullptr);
    {
        Kompex::SQLiteStatement exists(&db);
        exists.Prepare(kTableExistsSql);
        // Reading the schema is the first read of the file, so a file that is not a database fails
        // here with 26, before anything else is concluded.
        if (exists.FetchRow() && exists.GetColumnInt64(0) == 0) return TableState::Missing;
    }
    Kompex::SQLiteStatement stmt(&db);
    stmt.Prepare(kSelectAllSql);
    if (stmt.GetColumnCount() != static_cast<int>(kColumns.size())) return TableState::Differs;
    for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
        if (strcasecmp(stmt.GetColumnName(i), kColumns[i]) != 0) return TableState::Differs;
    }
    return TableState::Matches;
}

void BindRecord(Kompex::SQLiteStatement& stmt, LPCWSTR fileName, LPCWSTR fileReName, LPCWSTR filePath,
                int action, LONGLONG accessTime, bool isFile, LPCWSTR processName)
{
    stmt.BindInt64(1, accessTime);
    stmt.BindString16(2, ToUtf16(fileName).c_str());
    stmt.BindString16(3, ToUtf16(fileReName).c_str());
    stmt.BindString16(4, ToUtf16(filePath).c_str());
    stmt.BindInt(5, action);
    stmt.BindInt(6, isFile ? 1 : 0);
    stmt.BindInt(7, 0);
    stmt.BindString16(8, ToUtf16(processName).c_str());
}

// Runs one statement built as text on a fresh writing connection.
int ExecuteOnce(const std::string& path, const std::string& sql)
{
    try {
        Kompex::SQLiteDatabase db(path, kWrite, nullptr);
        Kompex::SQLiteStatement stmt(&db);
        stmt.Prepare(sql.c_str());
        stmt.Execute();
        stmt.FreeQuery();
        return 0;
    } catch (const Kompex::SQLiteException& e) {
        return Fail(e);
    }
}

} // namespace

int InitAccessLogDb(const std::string& path, bool reset)
{
    try {
        if (reset) {
            RemoveDatabaseFiles(path);
            SleepMs(300);
        } else {
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) {
                switch (CheckTable(path)) {
                case TableState::Matches: return 0;
                case TableState::Differs:
                    RemoveDatabaseFiles(path);
                    SleepMs(300);
                    break;
                case TableState::Missing:
                    // An empty file or a database without the table: create the table in place rather
                    // than leave a file that refuses every insert.
                    break;
                }
            }
        }
        Kompex::SQLiteDatabase db(path, kCreate, nullptr);
        Kompex::SQLiteStatement stmt(&db);
        stmt.Prepare(kCreateTableSql);
        stmt.Execute();
        stmt.FreeQuery();
        return 0;
    } catch (const Kompex::SQLiteException& e) {
        return Fail(e);
    }
}

int InsertAccessLog(const std::string& path, LPCWSTR fileName, LPCWSTR fileReName, LPCWSTR filePath,
                    int action, LONGLONG accessTime, bool isFile, LPCWSTR processName)
{
    try {
        Kompex::SQLiteDatabase db(path, kWrite, nullptr);
        Kompex::SQLiteStatement stmt(&db);
        stmt.Prepare(kInsertSql);
        BindRecord(stmt, fileName, fileReName, filePath, action, accessTime, isFile, processName);
        stmt.Execute();
        stmt.FreeQuery();
        return 0;
    } catch (const Kompex::SQLiteException& e) {
        return Fail(e);
    }
}

int GetAccessLogTimes(const std::string& path, bool uploaded, std::vector<LONGLONG>& times)
{
    times.clear();
    try {
        Kompex::SQLiteDatabase db(path, kReadOnly, nullptr);
        Kompex::SQLiteStatement stmt(&db);
        stmt.Prepare(uploaded ? "SELECT accessTime FROM accessLog WHERE isUpload = 1;"
                              : "SELECT accessTime FROM accessLog WHERE isUpload = 0;");
        while (stmt.FetchRow()) times.push_back(stmt.GetColumnInt64(0));
        stmt.FreeQuery();
        return 0;
    } catch (const Kompex::SQLiteException& e) {
        return Fail(e);
    }
}

int GetAccessLogRecord(const std::string& path, LONGLONG accessTime, std::wstring& fileName,
                       std::wstring& fileReName, std::wstring& filePath, int& action, int& isFile)
{
    int result = 1;
    try {
        Kompex::SQLiteDatabase db(path, kReadOnly, nullptr);
        Kompex::SQLiteStatement stmt(&db);
        std::string sql =
            "SELECT fileName, fileReName, filePath, action, isFile FROM accessLog WHERE accessTime = " +
            std::to_string(accessTime) + ";";
        stmt.Prepare(sql.c_str());
        if (stmt.FetchRow()) {
            fileName = FromUtf16(stmt.GetColumnString16(0));
            fileReName = FromUtf16(stmt.GetColumnString16(1));
            filePath = FromUtf16(stmt.GetColumnString16(2));
            action = stmt.GetColumnInt(3);
            isFile = stmt.GetColumnInt(4) == 1 ? 1 : 0;
            result = 0;
        }
        stmt.FreeQuery();
        return result;
    } catch (const Kompex::SQLiteException& e) {
        return Fail(e);
    }
}

int SetAccessLogUploaded(const std::string& path, LONGLONG accessTime)
{
    return ExecuteOnce(
        path, "UPDATE accessLog SET isUpload = 1 WHERE accessTime = " + std::to_string(accessTime) + ";");
}

int DeleteAccessLog(const std::string& path, LONGLONG accessTime)
{
    return ExecuteOnce(path, "DELETE FROM accessLog WHERE accessTime = " + std::to_string(accessTime) + ";");
}

// Declared in this order so that the statement is finalised before its connection closes.
struct AccessLogInserter::Impl {
    Kompex::SQLiteDatabase db;
    Kompex::SQLiteStatement insert{&db};
    // Prepared at its first use: a burst stamped in one millisecond asks for it once per record.
    Kompex::SQLiteStatement latest{&db};
    bool inTransaction = false;

    int Run(const char* sql)
    {
        try {
            Kompex::SQLiteStatement stmt(&db);
            stmt.Prepare(sql);
            stmt.Execute();
            return 0;
        } catch (const Kompex::SQLiteException& e) {
            return Fail(e);
        }
    }
};

AccessLogInserter::AccessLogInserter(const std::string& path) : impl(std::make_unique<Impl>())
{
    try {
        impl->db.Open(path, kWrite, nullptr);
        impl->insert.Prepare(kInsertSql);
    } catch (const Kompex::SQLiteException& e) {
        openResult = Fail(e);
    }
}

AccessLogInserter::~AccessLogInserter()
{
    Rollback();
}

int AccessLogInserter::Begin()
{
    if (openResult != 0) return openResult;
    int rc = impl->Run("BEGIN IMMEDIATE;");
    impl->inTransaction = rc == 0;
    return rc;
}

int AccessLogInserter::Insert(LPCWSTR fileName, LPCWSTR fileReName, LPCWSTR filePath, int action,
                              LONGLONG accessTime, bool isFile, LPCWSTR processName)
{
    if (openResult != 0) return openResult;
    try {
        BindRecord(impl->insert, fileName, fileReName, filePath, action, accessTime, isFile, processName);
        // A taken time is the common refusal (every record of a burst after the first); it is told
        // by its code rather than raised, which would cost more than the insert itself.
        const int rc = sqlite3_step(impl->insert.GetStatementHandle());
        if (rc != SQLITE_DONE && rc != kPrimaryKeyConflict)
            KOMPEX_EXCEPT(sqlite3_errmsg(impl->db.GetDatabaseHandle()), rc);
        impl->insert.Reset();
        return rc == SQLITE_DONE ? 0 : kPrimaryKeyConflict;
    } catch (const Kompex::SQLiteException& e) {
        impl->insert.Reset();
        return Fail(e);
    }
}

int AccessLogInserter::Commit()
{
    if (openResult != 0) return openResult;
    if (!impl->inTransaction) return 0;
    int rc = impl->Run("COMMIT;");
    // A refused commit keeps the transaction open; the caller decides whether to roll it back.
    if (rc == 0) impl->inTransaction = false;
    return rc;
}

int AccessLogInserter::LatestTime(LONGLONG& latest)
{
    latest = LLONG_MIN;
    if (openResult != 0) return openResult;
    try {
        // The time is the row id: the largest is found without a scan.
        Kompex::SQLiteStatement& stmt = impl->latest;
        if (stmt.GetStatementHandle() == nullptr)
            stmt.Prepare("SELECT accessTime FROM accessLog ORDER BY accessTime DESC LIMIT 1;");
        if (stmt.FetchRow()) latest = stmt.GetColumnInt64(0);
        stmt.Reset();
        return 0;
    } catch (const Kompex::SQLiteException& e) {
        impl->latest.FreeQuery();
        return Fail(e);
    }
}

int AccessLogInserter::Rollback()
{
    if (openResult != 0 || !impl->inTransaction) return 0;
    impl->inTransaction = false;
    // SQLite may have rolled back on its own (after an I/O error, say); then there is nothing to undo.
    if (sqlite3_get_autocommit(impl->db.GetDatabaseHandle())) return 0;
    return impl->Run("ROLLBACK;");
}
