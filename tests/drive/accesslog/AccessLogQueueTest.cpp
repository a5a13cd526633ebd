#include "drive/accesslog/AccessLogQueue.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/win/DebugOutput.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvel::test::SqliteOracle;
using tarvel::test::TempDir;

namespace {

// Runs f on another thread and tells whether it finished within the limit, so that a hang fails the
// test with a message instead of running into the test's time-out.
template <typename F> bool FinishesWithin(std::chrono::milliseconds limit, F f)
{
    auto done = std::async(std::launch::async, f);
    bool finished = done.wait_for(limit) == std::future_status::ready;
    if (!finished) ADD_FAILURE() << "still running after " << limit.count() << " ms";
    return finished;
}

// A child process that does nothing for a while; its executable is known from outside the code.
class SleepingChild {
public:
    explicit SleepingChild(const char* exe = "/bin/sleep")
    {
        char arg0[] = "sleep", arg1[] = "30";
        char* argv[] = {arg0, arg1, nullptr};
        if (posix_spawn(&pid_, exe, nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    }
    ~SleepingChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

AccessLogRecord Record(const std::wstring& name, LONGLONG time)
{
    AccessLogRecord r;
    r.fileName = name;
    r.filePath = L"\\Box\\dir";
    r.action = AccessLogAction::Write;
    r.accessTime = time;
    r.isFile = true;
    return r;
}

class AccessLogQueueTest : public ::testing::Test {
protected:
    TempDir dir{"alogq"};
    std::string db = (dir / kAccessLogDbFileName).string();

    void SetUp() override
    {
        // The queue is process-wide: start every test with it empty and no writer running.
        StopAccessLogWriter();
        StopAccessLogQueue();
        AccessLogRecord r;
        while (PopAccessLog(r)) {}
        ASSERT_EQ(0, InitAccessLogDb(db, false));
        SetAccessLogDbPath(db);
    }
    void TearDown() override { StopAccessLogWriter(); }

    std::vector<std::string> Rows(const std::string& columns)
    {
        SqliteOracle o(db, SQLITE_OPEN_READONLY);
        return o.Rows("SELECT " + columns + " FROM accessLog ORDER BY accessTime;");
    }
    std::size_t Count() { return Rows("accessTime").size(); }
};

TEST(SplitDrivePath, GivesTheLastComponentAndItsFolder)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* folder;
    } cases[] = {
        {L"\\Box\\dir\\f.txt", L"f.txt", L"\\Box\\dir"},
        {L"\\Box", L"Box", L"\\"},
        {L"\\", L"", L"\\"},
        {L"\\Box\\dir\\", L"", L"\\Box\\dir"},
        {L"\\Box\\\\f", L"f", L"\\Box"},
        {L"f.txt", L"f.txt", L""},
    };
    for (const auto& c : cases) {
        std::wstring name = L"?", folder = L"?";
        SplitDrivePath(c.path, name, folder);
        EXPECT_EQ(c.name, name) << "path " << testing::PrintToString(std::wstring(c.path));
        EXPECT_EQ(c.folder, folder) << "path " << testing::PrintToString(std::wstring(c.path));
    }
}

TEST_F(AccessLogQueueTest, LogFileAccessQueuesTheRecordWithTheCallersExecutable)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    const std::wstring sleepExe = fs::canonical("/bin/sleep").wstring();

    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    LogFileAccess(L"\\Box\\dir\\a.txt", nullptr, AccessLogAction::Create, true,
                  static_cast<ULONG>(child.pid()));
    LogFileAccess(L"\\Box\\a.txt", L"\\Box\\b.txt", AccessLogAction::Rename, false, 0);

    AccessLogRecord r;
    ASSERT_TRUE(PopAccessLog(r));
    EXPECT_EQ(L"a.txt", r.fileName);
    EXPECT_EQ(L"", r.fileReName);
    EXPECT_EQ(L"\\Box\\dir", r.filePath);
    EXPECT_EQ(3, r.action);
    EXPECT_TRUE(r.isFile);
    EXPECT_EQ(sleepExe, r.processName);
    EXPECT_GE(r.accessTime, before);
    EXPECT_LE(r.accessTime, before + 60000);

    ASSERT_TRUE(PopAccessLog(r));
    EXPECT_EQ(L"a.txt", r.fileName);
    EXPECT_EQ(L"b.txt", r.fileReName);
    EXPECT_EQ(L"\\Box", r.filePath);
    EXPECT_EQ(5, r.action);
    EXPECT_FALSE(r.isFile);
    EXPECT_EQ(L"", r.processName) << "no process 0";
}

TEST_F(AccessLogQueueTest, UnreadableProcessGivesAnEmptyName)
{
    pid_t gone;
    {
        SleepingChild child;
        gone = child.pid();
    }
    EXPECT_EQ(L"", GetProcessImageName(static_cast<ULONG>(gone)));
    EXPECT_EQ(L"", GetProcessImageName(0x7FFFFFF0u));
}

// Executable names are bytes on Linux; the wide name decodes them as UTF-8 and marks what is not.
TEST_F(AccessLogQueueTest, ProcessNameDecodesTheExecutablesPathAsUtf8)
{
    const std::string folder = fs::canonical(dir.path()).string();
    struct Case {
        std::string file;
        std::wstring expected;
    } cases[] = {
        {"sl\xC3\xA9\xF0\x9F\x98\x80p", L"sl\u00e9\U0001F600p"},
        {"bad\xFF\xC3(", L"bad\uFFFD\uFFFD("},
        {"overlong\xC0\xAF", L"overlong\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        std::string exe = folder + "/" + c.file;
        fs::copy_file("/bin/sleep", exe);
        SleepingChild child(exe.c_str());
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(fs::path(folder).wstring() + L"/" + c.expected,
                  GetProcessImageName(static_cast<ULONG>(child.pid())));
    }
}

TEST_F(AccessLogQueueTest, WriterStoresRowsWithForwardSlashes)
{
    SleepingChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(StartAccessLogWriter());
    LogFileAccess(L"\\Box\\dir\\a.txt", nullptr, AccessLogAction::Create, true,
                  static_cast<ULONG>(child.pid()));
    AccessLogRecord rename = Record(L"x.txt", 1);
    rename.fileReName = L"y\\z.txt"; // separators are turned in every text column
    rename.processName = L"C:\\bin\\tool";
    PushAccessLog(rename);
    StopAccessLogWriter();

    const std::string sleepExe = fs::canonical("/bin/sleep").string();
    EXPECT_EQ((std::vector<std::string>{"x.txt|y/z.txt|/Box/dir|2|1|0|C:/bin/tool",
                                        "a.txt||/Box/dir|3|1|0|" + sleepExe}),
              Rows("fileName, fileReName, filePath, action, isFile, isUpload, processName"));
}

TEST_F(AccessLogQueueTest, StopWakesAnIdleWriterAtOnce)
{
    ASSERT_TRUE(StartAccessLogWriter());
    std::this_thread::sleep_for(100ms); // let it settle into waiting on the empty queue
    EXPECT_TRUE(FinishesWithin(2000ms, [] { StopAccessLogWriter(); }));
}

// A stop that comes before the new thread first runs must still end it.
TEST_F(AccessLogQueueTest, StopRightAfterStartIsNotLost)
{
    EXPECT_TRUE(FinishesWithin(20000ms, [] {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(StartAccessLogWriter());
            StopAccessLogWriter();
        }
    }));
}

TEST_F(AccessLogQueueTest, StopStoresEverythingStillQueued)
{
    for (int i = 0; i < 500; ++i) PushAccessLog(Record(L"f" + std::to_wstring(i), 1000 + i * 7));
    ASSERT_TRUE(StartAccessLogWriter());
    StopAccessLogWriter();
    EXPECT_EQ(500u, Count());

    // Records queued while no writer runs wait for the next one.
    PushAccessLog(Record(L"later", 5));
    EXPECT_EQ(500u, Count());
    ASSERT_TRUE(StartAccessLogWriter());
    StopAccessLogWriter();
    EXPECT_EQ(501u, Count());
}

TEST_F(AccessLogQueueTest, RecordsOfOneMillisecondAllLand)
{
    // One record of that millisecond is already stored (by a cloud operation, say).
    ASSERT_EQ(0, InsertAccessLog(db, L"cloud", nullptr, L"/Box", 3, 5000, true, nullptr));
    for (int i = 0; i < 50; ++i) PushAccessLog(Record(L"f" + std::to_wstring(i), 5000));
    ASSERT_TRUE(StartAccessLogWriter());
    StopAccessLogWriter();

    auto rows = Rows("accessTime, fileName");
    ASSERT_EQ(51u, rows.size());
    EXPECT_EQ("5000|cloud", rows[0]);
    // Moved on 1 ms at a time, in queue order.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(std::to_string(5001 + i) + "|f" + std::to_string(i), rows[i + 1]);
}

// An earlier session stored a long run of milliseconds ahead of the clock (bursts moved on 1 ms per
// record). Records stamped inside that run go past its end, however long it is, and none is lost.
TEST_F(AccessLogQueueTest, RecordsInsideAnEarlierSessionsRunGoPastIt)
{
    {
        SqliteOracle o(db);
        ASSERT_EQ(SQLITE_OK, o.Exec("WITH RECURSIVE n(t) AS (SELECT 5000 UNION ALL SELECT t + 1 FROM n WHERE t < 7999) "
                                    "INSERT INTO accessLog SELECT t, 'earlier', NULL, '/Box', 2, 1, 0, NULL FROM n;"));
    }
    for (int i = 0; i < 20; ++i) PushAccessLog(Record(L"f" + std::to_wstring(i), 5000 + i));
    ASSERT_TRUE(StartAccessLogWriter());
    StopAccessLogWriter();

    auto rows = Rows("accessTime, fileName");
    ASSERT_EQ(3020u, rows.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(std::to_string(8000 + i) + "|f" + std::to_string(i), rows[3000 + i]);
}

TEST_F(AccessLogQueueTest, WriterWaitsForAnotherConnectionsLock)
{
    SqliteOracle holder(db);
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE;"));
    ASSERT_TRUE(StartAccessLogWriter());
    for (int i = 0; i < 20; ++i) PushAccessLog(Record(L"f", 100 + i));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(SQLITE_OK, holder.Exec("COMMIT;"));
    StopAccessLogWriter();
    EXPECT_EQ(20u, Count());
}

// A lock that never clears costs the writer one busy time-out for the transaction and one for the first
// record, not one per record: unmount must not wait minutes. The records are reported lost.
TEST_F(AccessLogQueueTest, LockThatNeverClearsDoesNotHoldUpTheStop)
{
    std::vector<std::string> traces;
    std::mutex tracesMutex;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view text) {
        std::lock_guard lock(tracesMutex);
        traces.emplace_back(text);
    });
    SqliteOracle holder(db);
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN EXCLUSIVE;"));
    for (int i = 0; i < 100; ++i) PushAccessLog(Record(L"f", 100 + i));
    ASSERT_TRUE(StartAccessLogWriter());
    EXPECT_TRUE(FinishesWithin(15000ms, [] { StopAccessLogWriter(); }));
    holder.Exec("COMMIT;");
    EXPECT_EQ(0u, Count());
    std::lock_guard lock(tracesMutex);
    ASSERT_EQ(1u, traces.size()) << testing::PrintToString(traces);
    EXPECT_EQ("[ERROR] access log: 100 record(s) not stored, code=5\n", traces[0]);
}

TEST_F(AccessLogQueueTest, MissingDatabaseLosesTheRecordsLoudlyAndCreatesNothing)
{
    std::vector<std::string> traces;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view text) { traces.emplace_back(text); });
    std::string missing = (dir / "gone" / "x.db").string();
    SetAccessLogDbPath(missing);
    for (int i = 0; i < 3; ++i) PushAccessLog(Record(L"f", 100 + i));
    ASSERT_TRUE(StartAccessLogWriter());
    StopAccessLogWriter();
    EXPECT_FALSE(fs::exists(dir / "gone"));
    EXPECT_EQ(std::vector<std::string>{"[ERROR] access log: 3 record(s) not stored, code=14\n"}, traces);
}

TEST_F(AccessLogQueueTest, SeveralProducersLoseNothing)
{
    ASSERT_TRUE(StartAccessLogWriter());
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (int i = 0; i < kEach; ++i) {
                std::wstring path = L"\\Box\\p" + std::to_wstring(p) + L"\\f" + std::to_wstring(i);
                LogFileAccess(path.c_str(), nullptr, AccessLogAction::Read, true,
                              static_cast<ULONG>(getpid()));
            }
        });
    }
    for (auto& t : producers) t.join();
    StopAccessLogWriter();
    EXPECT_EQ(static_cast<std::size_t>(kProducers * kEach), Count());
}

TEST_F(AccessLogQueueTest, OnlyOneWriterAndOnlyWithADatabase)
{
    ASSERT_TRUE(StartAccessLogWriter());
    EXPECT_FALSE(StartAccessLogWriter());
    StopAccessLogWriter();
    SetAccessLogDbPath("");
    EXPECT_FALSE(StartAccessLogWriter());
}

} // namespace

// A pid taken over by a new process must not keep the old name past the cache's bound; within it, a
// burst of accesses reads the name once. Each pid has its own entry.
TEST(ProcessNameCacheTest, NameIsReadAgainOnceItsLifetimeHasPassed)
{
    std::map<ULONG, std::wstring> processes{{100, L"/usr/bin/old"}, {200, L"/usr/bin/other"}};
    int reads = 0;
    ProcessNameCache cache([&](ULONG pid) {
        ++reads;
        return processes[pid];
    });
    const auto t0 = ProcessNameCache::Clock::now();
    const auto bound = ProcessNameCache::kLifetime;

    EXPECT_EQ(L"/usr/bin/old", cache.Name(100, t0));
    EXPECT_EQ(L"/usr/bin/other", cache.Name(200, t0));
    processes[100] = L"/usr/bin/new"; // pid 100 reused
    EXPECT_EQ(L"/usr/bin/old", cache.Name(100, t0 + bound - 1ms));
    EXPECT_EQ(2, reads);
    EXPECT_EQ(L"/usr/bin/new", cache.Name(100, t0 + bound));
    EXPECT_EQ(L"/usr/bin/new", cache.Name(100, t0 + bound + 1ms));
    EXPECT_EQ(3, reads);
    // A clock that went backwards never extends an entry's life.
    EXPECT_EQ(L"/usr/bin/other", cache.Name(200, t0 - 1ms));
    EXPECT_EQ(4, reads);
}

// Many pids in a short time: the cache stays bounded and still names each correctly.
TEST(ProcessNameCacheTest, ManyPidsEachGetTheirOwnName)
{
    ProcessNameCache cache([](ULONG pid) { return std::to_wstring(pid); });
    const auto t0 = ProcessNameCache::Clock::now();
    for (ULONG pid = 1; pid <= 1000; ++pid) ASSERT_EQ(std::to_wstring(pid), cache.Name(pid, t0));
    for (ULONG pid = 1; pid <= 1000; ++pid) ASSERT_EQ(std::to_wstring(pid), cache.Name(pid, t0 + 1ms));
}
