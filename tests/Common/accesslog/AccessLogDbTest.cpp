/*
 * Tests the access-log store against a real SQLite file in a temporary directory, reading results
 * back through a separate connection so SQLite itself judges what the functions wrote.
 * InitAccessLogDb runs first in most tests: it keeps a table whose column names match in order,
 * replaces one that does not, adds the table to a file that lacks it, and refuses a file that is
 * not a database unless told to reset. The other calls report SQLite's result codes as the tests
 * pin them: 0 on success, 14 (SQLITE_CANTOPEN) for a missing file, 5 (SQLITE_BUSY) when a lock
 * outlasts the wait, 1555 (SQLITE_CONSTRAINT_PRIMARYKEY) for a second record at the same time.
 * Rows are compared as columns joined by '|', so "1000|a.txt||/Box|3|1|0|" reads as time 1000,
 * name a.txt, no rename, path /Box, action 3, isFile 1, not uploaded, no process.
 */
#include "Common/accesslog/AccessLogDb.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using tarvel::test::SqliteOracle;
using tarvel::test::TempDir;

namespace {

// The table as SQLite records it in sqlite_master (the statement without its final semicolon).
const std::string kTableSql =
    "CREATE TABLE accessLog (accessTime INTEGER NOT NULL PRIMARY KEY, fileName TEXT NOT NULL, fileReName "
    "TEXT, "
    "filePath TEXT NOT NULL, action INTEGER NOT NULL, isFile INTEGER NOT NULL, isUpload INTEGER NOT NULL, "
    "processName TEXT)";

// Replaces the file's content with exactly these bytes; binary mode keeps them unchanged, an empty
// string leaves a 0-byte file, and the temporary stream closes the file before the next statement
// runs.
void WriteFile(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary) << content;
}

class AccessLogDbTest : public ::testing::Test {
protected:
    TempDir dir{"accesslog"};
    // The database lives in the test's own temporary directory under the name the store uses, so
    // each test starts with no file at all.
    std::string db = (dir / kAccessLogDbFileName).string();

    // Returns the CREATE statement SQLite stored for accessLog, or an empty string when there is
    // no such table; the read-only open cannot create the file.
    std::string Schema()
    {
        SqliteOracle o(db, SQLITE_OPEN_READONLY);
        auto rows = o.Rows("SELECT sql FROM sqlite_master WHERE name = 'accessLog';");
        return rows.empty() ? "" : rows[0];
    }
    // Ordered by accessTime so the expected vectors do not depend on insertion order; a record at
    // -4 comes before one at 1700000000123.
    std::vector<std::string> AllRows()
    {
        SqliteOracle o(db, SQLITE_OPEN_READONLY);
        return o.Rows("SELECT * FROM accessLog ORDER BY accessTime;");
    }
};

TEST_F(AccessLogDbTest, CreatesMissingFileAndLeavesAMatchingOneAlone)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    EXPECT_EQ(kTableSql, Schema());
    // Argument order is name, rename, path, action, time, isFile, process; true for isFile shows
    // as 1 in the row and the upload flag starts at 0.
    ASSERT_EQ(0, InsertAccessLog(db, L"a.txt", nullptr, L"/Box", 3, 1000, true, nullptr));

    // A second init on a file whose table already matches must keep the table and its row.
    EXPECT_EQ(0, InitAccessLogDb(db, false));
    EXPECT_EQ(std::vector<std::string>{"1000|a.txt||/Box|3|1|0|"}, AllRows());
}

TEST_F(AccessLogDbTest, AcceptsTheColumnsInAnotherLetterCase)
{
    {
        SqliteOracle o(db);
        // Upper-case names and no NOT NULL constraints: the check goes by column names without
        // regard to letter case, so this table is kept rather than replaced.
        ASSERT_EQ(SQLITE_OK, o.Exec("CREATE TABLE ACCESSLOG (ACCESSTIME INTEGER PRIMARY KEY, FILENAME TEXT, "
                                    "filerename TEXT, FilePath TEXT, ACTION INTEGER, isfile INTEGER, "
                                    "ISUPLOAD INTEGER, processname TEXT);"
                                    "INSERT INTO accessLog VALUES (7, 'k', '', '/B', 1, 1, 0, '');"));
    }
    EXPECT_EQ(0, InitAccessLogDb(db, false));
    // The row inserted before init survives, showing the table was accepted as it stands.
    EXPECT_EQ(std::vector<std::string>{"7|k||/B|1|1|0|"}, AllRows());
}

TEST_F(AccessLogDbTest, ReplacesATableWithOtherColumnsAndItsStaleJournal)
{
    // None of these schemas has NOT NULL, so the insert of only accessTime below succeeds; each
    // differs from the expected columns in one way the check must catch.
    const char* cases[] = {
        // no processName
        "CREATE TABLE accessLog (accessTime INTEGER PRIMARY KEY, fileName TEXT, fileReName TEXT, filePath "
        "TEXT, "
        "action INTEGER, isFile INTEGER, isUpload INTEGER);",
        // one name different
        "CREATE TABLE accessLog (accessTime INTEGER PRIMARY KEY, fileName TEXT, fileReName TEXT, folder "
        "TEXT, "
        "action INTEGER, isFile INTEGER, isUpload INTEGER, processName TEXT);",
        // right names, two out of order
        "CREATE TABLE accessLog (accessTime INTEGER PRIMARY KEY, fileReName TEXT, fileName TEXT, filePath "
        "TEXT, "
        "action INTEGER, isFile INTEGER, isUpload INTEGER, processName TEXT);",
    };
    for (const char* create : cases) {
        SCOPED_TRACE(create);
        // Removed so each case starts from a file holding only its own schema.
        fs::remove(db);
        {
            SqliteOracle o(db);
            ASSERT_EQ(SQLITE_OK, o.Exec(create));
            ASSERT_EQ(SQLITE_OK, o.Exec("INSERT INTO accessLog (accessTime) VALUES (5);"));
        }
        // Written after the oracle has closed, so the empty journal is a leftover beside a closed
        // database that init must delete together with the old table.
        WriteFile(db + "-journal", "");
        EXPECT_EQ(0, InitAccessLogDb(db, false));
        EXPECT_EQ(kTableSql, Schema());
        // Replacing the table drops its rows: the record at 5 must not survive.
        EXPECT_TRUE(AllRows().empty());
        EXPECT_FALSE(fs::exists(db + "-journal"));
    }
}

TEST_F(AccessLogDbTest, GarbageGives26ThenResetRecreatesWithoutTheJournal)
{
    // 4096 bytes of one letter carry no SQLite header, so SQLite reads the file as not a database.
    const std::string garbage(4096, 'x');
    WriteFile(db, garbage);

    // 26 is SQLITE_NOTADB; without reset the file is refused, and the next check proves it was
    // neither rewritten nor truncated.
    EXPECT_EQ(26, InitAccessLogDb(db, false));
    std::ifstream in(db, std::ios::binary);
    EXPECT_EQ(garbage, std::string(std::istreambuf_iterator<char>(in), {})) << "the file must be left alone";

    // A journal left from the old file must not be played into the new one.
    WriteFile(db + "-journal", std::string(1024, 'j'));
    // With reset the garbage file is recreated from scratch and the stale journal removed before
    // SQLite could read it.
    EXPECT_EQ(0, InitAccessLogDb(db, true));
    EXPECT_FALSE(fs::exists(db + "-journal"));
    EXPECT_EQ(kTableSql, Schema());
    // The recreated file takes records straight away.
    EXPECT_EQ(0, InsertAccessLog(db, L"f", nullptr, L"/B", 1, 1, true, nullptr));
}

TEST_F(AccessLogDbTest, FileWithoutTheTableGetsItAndKeepsItsOtherData)
{
    // A 0-byte file is an empty database to SQLite.
    WriteFile(db, "");
    // 1 because the empty database has no accessLog table yet; the insert does not create it.
    EXPECT_EQ(1, InsertAccessLog(db, L"f", nullptr, L"/B", 1, 1, true, nullptr));
    EXPECT_EQ(0, InitAccessLogDb(db, false));
    EXPECT_EQ(kTableSql, Schema());
    EXPECT_EQ(0, InsertAccessLog(db, L"f", nullptr, L"/B", 1, 1, true, nullptr));

    fs::remove(db);
    {
        SqliteOracle o(db);
        ASSERT_EQ(SQLITE_OK, o.Exec("CREATE TABLE other (x TEXT); INSERT INTO other VALUES ('kept');"));
    }
    // Init adds accessLog beside the existing table rather than replacing the file, so the other
    // table's row is still read back below.
    EXPECT_EQ(0, InitAccessLogDb(db, false));
    EXPECT_EQ(kTableSql, Schema());
    SqliteOracle o(db, SQLITE_OPEN_READONLY);
    EXPECT_EQ(std::vector<std::string>{"kept"}, o.Rows("SELECT x FROM other;"));
}

TEST_F(AccessLogDbTest, AWriterKilledInsideATransactionDoesNotBlockTheNextStart)
{
    // The committed record at time 5 is what must remain once the half-written transaction is
    // undone.
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    ASSERT_EQ(0, InsertAccessLog(db, L"kept", nullptr, L"/Box", 3, 5, true, nullptr));
    // A writer killed with its transaction half written to the file leaves a hot journal.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        sqlite3* conn = nullptr;
        // If the child cannot open the file it exits with 1, which the parent's WIFSIGNALED check
        // then reports.
        if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
        // cache_size = 1 leaves SQLite almost no page cache, so inserting 3000 rows of about a
        // thousand bytes each forces changed pages into the file before any commit, and the
        // SIGKILL that follows leaves a hot journal; _exit after it keeps the child from running
        // the test process's exit handlers.
        sqlite3_exec(conn,
                     "PRAGMA cache_size = 1; BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                     "WHERE i < 3000) INSERT INTO accessLog SELECT i + 10, printf('%.1000c', 'x'), NULL, '/p', 1, "
                     "1, 0, NULL FROM c;",
                     nullptr, nullptr, nullptr);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    // The parent waits for the child and requires that it died from a signal, not by returning or
    // exiting.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    std::error_code ec;
    ASSERT_GT(fs::file_size(db + "-journal", ec), 0u) << "no hot journal to show the fault";

    // The next start rolls the journal back instead of refusing the database for good.
    EXPECT_EQ(0, InitAccessLogDb(db, false));
    // Only the committed record remains: the 3000 uncommitted rows were rolled back from the
    // journal.
    EXPECT_EQ(std::vector<std::string>{"5|kept||/Box|3|1|0|"}, AllRows());
    // A write after recovery must succeed, so the database is usable again and not just readable.
    EXPECT_EQ(0, InsertAccessLog(db, L"next", nullptr, L"/Box", 3, 6, true, nullptr));
}

TEST_F(AccessLogDbTest, StoresAndReadsBackRecords)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    // U+00E9 and U+1F600 (a surrogate pair in UTF-16).
    ASSERT_EQ(0, InsertAccessLog(db, L"r\u00e9sum\u00e9.txt", L"\U0001F600.txt", L"/Box/dir", 5,
                                 1700000000123LL, false, L"/usr/bin/cp"));
    // A negative time is accepted and sorts first.
    ASSERT_EQ(0, InsertAccessLog(db, L"plain", nullptr, L"/Box", 2, -4, true, nullptr));

    EXPECT_EQ((std::vector<std::string>{
                  "-4|plain||/Box|2|1|0|",
                  "1700000000123|r\xC3\xA9sum\xC3\xA9.txt|\xF0\x9F\x98\x80.txt|/Box/dir|5|0|0|"
                  "/usr/bin/cp"}),
              AllRows());

    std::wstring name, rename, path;
    // isFile starts at 7 so the read must overwrite it; the record was stored with false and must
    // read back as 0.
    int action = 0, isFile = 7;
    ASSERT_EQ(0, GetAccessLogRecord(db, 1700000000123LL, name, rename, path, action, isFile));
    EXPECT_EQ(L"r\u00e9sum\u00e9.txt", name);
    EXPECT_EQ(L"\U0001F600.txt", rename);
    EXPECT_EQ(L"/Box/dir", path);
    EXPECT_EQ(5, action);
    EXPECT_EQ(0, isFile);

    // A stale value here proves the read clears a NULL rename to empty instead of skipping it.
    rename = L"stale";
    // The record at -4 was stored with true, so isFile must change from 0 to 1.
    ASSERT_EQ(0, GetAccessLogRecord(db, -4, name, rename, path, action, isFile));
    EXPECT_EQ(L"", rename);
    EXPECT_EQ(1, isFile);
}

TEST_F(AccessLogDbTest, NullTextStoredByAnotherWriterReadsAsEmpty)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    {
        SqliteOracle o(db);
        // A raw insert leaves fileReName and processName NULL, as a writer other than
        // InsertAccessLog could.
        ASSERT_EQ(SQLITE_OK, o.Exec("INSERT INTO accessLog VALUES (9, 'n', NULL, '/B', 1, 1, 0, NULL);"));
    }
    // rename starts as "x" so an untouched output would show; the NULL must read back as an empty
    // string.
    std::wstring name, rename = L"x", path;
    int action = 0, isFile = 0;
    ASSERT_EQ(0, GetAccessLogRecord(db, 9, name, rename, path, action, isFile));
    EXPECT_EQ(L"", rename);
}

TEST_F(AccessLogDbTest, SecondRecordInTheSameMillisecondIsRefusedWith1555)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    EXPECT_EQ(0, InsertAccessLog(db, L"first", nullptr, L"/B", 4, 42, false, nullptr));
    // accessTime is the primary key, so two records in millisecond 42 collide; the second is
    // refused with the extended constraint code and the first stays as it was.
    EXPECT_EQ(1555, InsertAccessLog(db, L"second", nullptr, L"/B", 4, 42, false, nullptr));
    EXPECT_EQ(std::vector<std::string>{"42|first||/B|4|0|0|"}, AllRows());
}

TEST_F(AccessLogDbTest, MissingRecordGives1AndLeavesTheOutputs)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    // Every output holds a sentinel so the check below shows that a missing record assigns none of
    // them.
    std::wstring name = L"n", rename = L"r", path = L"p";
    int action = 9, isFile = 9;
    EXPECT_EQ(1, GetAccessLogRecord(db, 123, name, rename, path, action, isFile));
    EXPECT_EQ(L"n", name);
    EXPECT_EQ(L"r", rename);
    EXPECT_EQ(L"p", path);
    EXPECT_EQ(9, action);
    EXPECT_EQ(9, isFile);
}

TEST_F(AccessLogDbTest, TimesFollowTheUploadStateThroughMarkAndDelete)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    // Three records, all stored with the upload flag still 0.
    for (LONGLONG t : {10, 20, 30})
        ASSERT_EQ(0, InsertAccessLog(db, L"f", nullptr, L"/B", 1, t, true, nullptr));

    // Prefilled with 99 and 98 so the result shows the call replaces the vector's contents rather
    // than appending.
    std::vector<LONGLONG> times{99, 98};
    ASSERT_EQ(0, GetAccessLogTimes(db, false, times));
    // Sorted because the test does not rely on the order the times come back in.
    std::sort(times.begin(), times.end());
    EXPECT_EQ((std::vector<LONGLONG>{10, 20, 30}), times);

    EXPECT_EQ(0, SetAccessLogUploaded(db, 20));
    EXPECT_EQ(0, SetAccessLogUploaded(db, 777)); // no such record: not an error
    ASSERT_EQ(0, GetAccessLogTimes(db, true, times));
    // Marking 20 moves it to the uploaded list only.
    EXPECT_EQ(std::vector<LONGLONG>{20}, times);
    ASSERT_EQ(0, GetAccessLogTimes(db, false, times));
    // 10 and 30 are still listed as not uploaded.
    EXPECT_EQ(2u, times.size());

    // Deleting the uploaded record empties the uploaded list; deleting a missing one, like marking
    // one, returns 0.
    EXPECT_EQ(0, DeleteAccessLog(db, 20));
    EXPECT_EQ(0, DeleteAccessLog(db, 777));
    ASSERT_EQ(0, GetAccessLogTimes(db, true, times));
    EXPECT_TRUE(times.empty());
    // The two not-uploaded records are still there.
    EXPECT_EQ(2u, AllRows().size());
}

TEST_F(AccessLogDbTest, MissingFileGives14AndCreatesNothing)
{
    std::wstring s;
    int i = 0;
    // Holds a value so the check below shows the vector is emptied even when the call fails.
    std::vector<LONGLONG> times{1};
    EXPECT_EQ(14, InsertAccessLog(db, L"f", nullptr, L"/B", 1, 1, true, nullptr));
    EXPECT_EQ(14, GetAccessLogTimes(db, false, times));
    EXPECT_TRUE(times.empty());
    EXPECT_EQ(14, GetAccessLogRecord(db, 1, s, s, s, i, i));
    EXPECT_EQ(14, SetAccessLogUploaded(db, 1));
    EXPECT_EQ(14, DeleteAccessLog(db, 1));
    // No call created the database, a journal or any other file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Another connection holds the write lock for a while; the insert waits for it instead of failing.
TEST_F(AccessLogDbTest, WriteWaitsForAnotherConnectionsExclusiveLock)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    // This connection takes the write lock, and a thread releases it on the same connection after
    // 400 ms while the main thread is blocked in the insert.
    SqliteOracle holder(db);
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE;"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder.Exec("COMMIT;");
    });
    // The insert must keep retrying for longer than 400 ms to succeed here.
    int insert = InsertAccessLog(db, L"late", nullptr, L"/B", 1, 5, true, nullptr);
    // Joined before checking, so the commit has finished and the holder is no longer in use on the
    // other thread.
    release.join();
    EXPECT_EQ(0, insert);
    EXPECT_EQ(std::vector<std::string>{"5|late||/B|1|1|0|"}, AllRows());
}

// A lock that outlasts the wait still fails, with 5, rather than hang the caller.
TEST_F(AccessLogDbTest, LockHeldPastTheBusyTimeoutGives5)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    ASSERT_EQ(0, InsertAccessLog(db, L"f", nullptr, L"/B", 1, 5, true, nullptr));
    SqliteOracle holder(db);
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE;"));
    // Nothing releases the lock during these calls, so each waits out its timeout and then returns
    // 5, SQLITE_BUSY; reads fail as well as writes.
    EXPECT_EQ(5, SetAccessLogUploaded(db, 5));
    std::vector<LONGLONG> times;
    EXPECT_EQ(5, GetAccessLogTimes(db, false, times));
    // The lock is released only after both calls have returned.
    holder.Exec("COMMIT;");
}

TEST_F(AccessLogDbTest, InserterKeepsItsTransactionAcrossARefusedRecord)
{
    ASSERT_EQ(0, InitAccessLogDb(db, false));
    {
        AccessLogInserter ins(db);
        // 0 shows the inserter opened the existing database.
        ASSERT_EQ(0, ins.OpenResult());
        ASSERT_EQ(0, ins.Begin());
        EXPECT_EQ(0, ins.Insert(L"a", nullptr, L"/B", 1, 1, true, nullptr));
        // The refused duplicate at time 1 leaves the open transaction and its first insert in
        // place.
        EXPECT_EQ(1555, ins.Insert(L"b", nullptr, L"/B", 1, 1, true, nullptr));
        LONGLONG latest = 0;
        EXPECT_EQ(0, ins.LatestTime(latest));
        // LatestTime sees the uncommitted record at 1 inside the same transaction.
        EXPECT_EQ(1, latest);
        // The same name at time 2 is accepted: only the time has to be unique.
        EXPECT_EQ(0, ins.Insert(L"b", nullptr, L"/B", 1, 2, true, nullptr));
        // Asked again, within the transaction and after it: each answer is the present one, and
        // the statement kept between the questions holds nothing that would refuse the commit.
        EXPECT_EQ(0, ins.LatestTime(latest));
        EXPECT_EQ(2, latest);
        EXPECT_EQ(0, ins.Commit());
        EXPECT_EQ(0, ins.LatestTime(latest));
        EXPECT_EQ(2, latest);

        ASSERT_EQ(0, ins.Begin());
        EXPECT_EQ(0, ins.Insert(L"c", nullptr, L"/B", 1, 3, true, nullptr));
        // Rolling back drops the record at 3, so the latest time is still 2.
        EXPECT_EQ(0, ins.Rollback());
        EXPECT_EQ(0, ins.LatestTime(latest));
        EXPECT_EQ(2, latest);
        // An open transaction is rolled back by the destructor as well.
        ASSERT_EQ(0, ins.Begin());
        EXPECT_EQ(0, ins.Insert(L"d", nullptr, L"/B", 1, 4, true, nullptr));
    }
    // Only a and b were committed; c was rolled back explicitly and d by the destructor.
    EXPECT_EQ((std::vector<std::string>{"1|a||/B|1|1|0|", "2|b||/B|1|1|0|"}), AllRows());
    // A missing file gives 14 from the constructor's open, and no file is created for it.
    EXPECT_EQ(14, AccessLogInserter((dir / "none.db").string()).OpenResult());
}

} // namespace
