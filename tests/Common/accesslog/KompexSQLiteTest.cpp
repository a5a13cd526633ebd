/*
 * Exercises the C++ wrapper over SQLite on files in a temporary directory, mostly through the
 * exceptions it raises. Failures reported by SQLite carry SQLite's own code and message, extended
 * codes included, while the wrapper's own checks raise code -1 with a fixed text. A statement
 * belongs to a database object: closing the database while a statement is prepared raises
 * SQLITE_BUSY, while destroying it does not.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "Common/accesslog/KompexSQLiteDatabase.h"
#include "Common/accesslog/KompexSQLiteException.h"
#include "Common/accesslog/KompexSQLiteStatement.h"
#include "tests/support/TempDir.h"

using namespace Kompex;
using tarvel::test::TempDir;

namespace {

// Flags that open the file for writing and create it when missing.
constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Runs f, expecting it to raise; returns the exception.
template <typename F> SQLiteException Raised(F f)
{
    try {
        f();
    } catch (const SQLiteException& e) {
        return e;
    }
    ADD_FAILURE() << "no SQLiteException";
    // When nothing is raised, the returned placeholder has code 0 and no text, so the caller's own
    // checks fail as well as this one.
    return SQLiteException("", 0, "", 0);
}

class KompexSQLiteTest : public ::testing::Test {
protected:
    TempDir dir{"kompex"};
    std::string path = (dir / "t.db").string();
};

TEST_F(KompexSQLiteTest, FailedOpenRaisesSqlitesCodeAndLeavesNoConnection)
{
    SQLiteDatabase db;
    // Opening for writing without the create flag on a missing file fails with SQLITE_CANTOPEN and
    // SQLite's own message text.
    auto e = Raised([&] { db.Open(path, SQLITE_OPEN_READWRITE, nullptr); });
    EXPECT_EQ(SQLITE_CANTOPEN, e.GetSqliteResultCode());
    EXPECT_EQ("unable to open database file", e.GetErrorDescription());
    // A failed open leaves no handle and no stored name, and creates no file.
    EXPECT_EQ(nullptr, db.GetDatabaseHandle());
    EXPECT_EQ("", db.GetDatabaseFileName());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(KompexSQLiteTest, OpenGivesExtendedCodesAndStoresTheName)
{
    SQLiteDatabase db(path, kCreate, nullptr);
    EXPECT_EQ(path, db.GetDatabaseFileName());
    SQLiteStatement st(&db);
    st.Prepare("CREATE TABLE t (k INTEGER PRIMARY KEY);");
    // A CREATE gives false from Execute.
    EXPECT_FALSE(st.Execute());
    st.Prepare("INSERT INTO t VALUES (1);");
    st.Execute();
    // Reset lets the same prepared insert run again, this time into the key it already wrote.
    st.Reset();
    // SQLITE_CONSTRAINT_PRIMARYKEY rather than plain SQLITE_CONSTRAINT shows extended result codes
    // are on for this connection.
    EXPECT_EQ(SQLITE_CONSTRAINT_PRIMARYKEY, Raised([&] { st.Execute(); }).GetSqliteResultCode());
    // The statement is freed before Close, which raises SQLITE_BUSY while a statement is still
    // prepared, as another test shows.
    st.FreeQuery();
    db.Close();
    EXPECT_EQ("", db.GetDatabaseFileName());
}

TEST_F(KompexSQLiteTest, LayerChecksRaiseTheirFixedTexts)
{
    SQLiteDatabase db(path, kCreate, nullptr);
    SQLiteStatement st(&db);
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { st.Prepare("  -- only a comment"); }, "Prepare() SQL statement failed"},
        {[&] { st.Execute(); }, "empty statement pointer"},
        {[&] { st.GetColumnInt(0); }, "empty statement pointer"},
        {[&] {
             // A statement made with no database raises the wrapper's own error as soon as it
             // prepares.
             SQLiteStatement orphan(nullptr);
             orphan.Prepare("SELECT 1;");
         },
         "database pointer invalid"},
        {[&] {
             // Two result columns, so index 2 is one past the end; -1 in the next case is out of
             // range on the low side.
             st.Prepare("SELECT 1, 2;");
             st.GetColumnInt(2);
         },
         "GetColumnInt() column number does not exists"},
        {[&] { st.GetColumnString16(-1); }, "GetColumnString16() column number does not exists"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = Raised(c.call);
        EXPECT_EQ(c.text, e.GetErrorDescription());
        // -1 marks errors raised by the wrapper itself, not by SQLite.
        EXPECT_EQ(-1, e.GetSqliteResultCode());
    }
}

TEST_F(KompexSQLiteTest, CloseWithALiveStatementRaisesButTheDestructorDoesNot)
{
    auto db = std::make_unique<SQLiteDatabase>(path, kCreate, nullptr);
    auto st = std::make_unique<SQLiteStatement>(db.get());
    st->Prepare("SELECT 1;");
    // Close refuses while the statement is prepared and leaves the database open.
    EXPECT_EQ(SQLITE_BUSY, Raised([&] { db->Close(); }).GetSqliteResultCode());
    // The database object is destroyed before its statement, and the test requires neither step to
    // throw.
    EXPECT_NO_THROW(db.reset());
    // The connection is closed once its last statement goes; nothing here may crash or leak.
    EXPECT_NO_THROW(st.reset());
}

TEST_F(KompexSQLiteTest, FetchRowReportsACorruptPageInsteadOfTheEndOfRows)
{
    {
        // 2000 rows of 200 characters each fill many more pages than the ten overwritten below, so
        // the scan must cross them.
        SQLiteDatabase db(path, kCreate, nullptr);
        SQLiteStatement st(&db);
        st.Prepare("CREATE TABLE t (x TEXT);");
        st.Execute();
        st.Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                   "INSERT INTO t SELECT printf('%0200d', i) FROM n;");
        st.Execute();
    }
    // Scribble over the leaf pages in the middle of the table (pages are 4096 bytes).
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Pages are numbered from 1, so offset 4096 * 20 starts page 21 and the write covers pages
        // 21 to 30.
        f.seekp(4096 * 20);
        std::string junk(4096 * 10, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    SQLiteDatabase db(path, SQLITE_OPEN_READONLY, nullptr);
    SQLiteStatement st(&db);
    st.Prepare("SELECT x FROM t;");
    int rows = 0;
    auto e = Raised([&] {
        while (st.FetchRow()) ++rows;
    });
    // Masking with 0xFF reduces an extended code to its primary code, so any kind of corruption
    // report passes.
    EXPECT_EQ(SQLITE_CORRUPT, e.GetSqliteResultCode() & 0xFF);
    // Fewer than 2000 rows shows the scan stopped at the damage rather than reading on.
    EXPECT_LT(rows, 2000);
}

TEST(KompexSQLiteException, ShowWritesFileLineAndDescription)
{
    std::ostringstream captured;
    // std::cerr's buffer is swapped for a string buffer and put back before the check, so later
    // output and failures go to the real stream.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    SQLiteException("src.cpp", 42, "disk I/O error", 10).Show();
    std::cerr.rdbuf(old);
    EXPECT_EQ("file: src.cpp\nline number: 42\nerror: disk I/O error\n", captured.str());
}

} // namespace
