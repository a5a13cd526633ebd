// Pushes records through the access-log queue and its writer into a real database file and prints the
// writer's throughput and what one enqueue costs the producer (a drive callback). For comparison it
// also stores records one connection and one commit each, as a caller of InsertAccessLog does.
//
//   bench_accesslog [records]   (default 100000; the database lives in a temporary folder)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "drive/accesslog/AccessLogQueue.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

long long CountRows(const std::string& db)
{
    sqlite3* h = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT count(*) FROM accessLog;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}

std::string FreshDb(const fs::path& dir, const char* name)
{
    std::string db = (dir / name).string();
    if (InitAccessLogDb(db, false) != 0) {
        std::fprintf(stderr, "cannot create %s\n", db.c_str());
        std::exit(1);
    }
    return db;
}

// The drive's path: LogFileAccess per record (path split, /proc/<pid>/exe, clock), writer running.
void QueueAndWriter(const fs::path& dir, int records)
{
    std::string db = FreshDb(dir, "queue.db");
    SetAccessLogDbPath(db);
    StartAccessLogWriter();
    std::vector<std::wstring> paths;
    for (int i = 0; i < 1000; ++i)
        paths.push_back(L"\\Box\\folder " + std::to_wstring(i % 10) + L"\\file" + std::to_wstring(i) +
                        L".docx");
    auto pid = static_cast<ULONG>(getpid());

    auto start = Clock::now();
    for (int i = 0; i < records; ++i)
        LogFileAccess(paths[i % paths.size()].c_str(), nullptr, AccessLogAction::Write, true, pid);
    auto enqueued = Clock::now();
    StopAccessLogWriter();
    auto stored = Clock::now();

    long long rows = CountRows(db);
    std::printf("queue + writer, LogFileAccess:  %d records, %lld stored\n", records, rows);
    std::printf("  producer: %.3f us per enqueue (%.0f enqueues/s)\n",
                Seconds(enqueued - start) * 1e6 / records, records / Seconds(enqueued - start));
    std::printf(
        "  end to end: %.3f s, %.0f records/s stored (writer still busy %.3f s after the last enqueue)\n",
        Seconds(stored - start), rows / Seconds(stored - start), Seconds(stored - enqueued));
}

// The queue alone: PushAccessLog of a prepared record, writer running.
void PushOnly(const fs::path& dir, int records)
{
    std::string db = FreshDb(dir, "push.db");
    SetAccessLogDbPath(db);
    StartAccessLogWriter();
    AccessLogRecord r;
    r.fileName = L"report.docx";
    r.filePath = L"\\Box\\folder";
    r.action = AccessLogAction::Read;
    r.isFile = true;
    r.processName = L"/usr/bin/libreoffice";
    r.accessTime = 1700000000000LL;

    auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        ++r.accessTime;
        PushAccessLog(r);
    }
    auto enqueued = Clock::now();
    StopAccessLogWriter();
    auto stored = Clock::now();
    long long rows = CountRows(db);
    std::printf("queue + writer, PushAccessLog:  %d records, %lld stored\n", records, rows);
    std::printf("  producer: %.3f us per enqueue\n", Seconds(enqueued - start) * 1e6 / records);
    std::printf("  end to end: %.3f s, %.0f records/s stored\n", Seconds(stored - start),
                rows / Seconds(stored - start));
}

// Resident memory of this process in kB (VmRSS), or -1.
long ResidentKb()
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

// A session after one whose bursts ran ahead of the clock: the database already holds a run of
// milliseconds from now on, and every new record's time is taken. The writer must store them all
// past the run, at the pace of a fresh database, and the queue must not grow meanwhile.
void BehindAnEarlierSession(const fs::path& dir, int records, int ahead)
{
    std::string db = FreshDb(dir, "ahead.db");
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        const std::string sql = "WITH RECURSIVE n(t) AS (SELECT " + std::to_string(now) +
                                " UNION ALL SELECT t + 1 FROM n WHERE t < " + std::to_string(now + ahead - 1) +
                                ") INSERT INTO accessLog SELECT t, 'earlier', NULL, '/Box', 2, 1, 0, NULL FROM n;";
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(h);
    }
    SetAccessLogDbPath(db);
    StartAccessLogWriter();
    auto pid = static_cast<ULONG>(getpid());
    const long rssBefore = ResidentKb();
    long rssPeak = rssBefore;
    auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        LogFileAccess(L"\\Box\\folder\\file.docx", nullptr, AccessLogAction::Write, true, pid);
        if (i % 1000 == 0) rssPeak = std::max(rssPeak, ResidentKb());
    }
    auto enqueued = Clock::now();
    StopAccessLogWriter();
    auto stored = Clock::now();
    long long rows = CountRows(db) - ahead;
    std::printf("behind an earlier session %d ms ahead of the clock: %d records, %lld stored\n", ahead, records,
                rows);
    std::printf("  end to end: %.3f s (writer busy %.3f s after the last enqueue); resident %ld kB before, "
                "%ld kB at most while enqueuing\n",
                Seconds(stored - start), Seconds(stored - enqueued), rssBefore, rssPeak);
}

// One connection and one commit per record, as InsertAccessLog does it.
void OneCommitPerRecord(const fs::path& dir, int records)
{
    std::string db = FreshDb(dir, "single.db");
    auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < records; ++i)
        failed += InsertAccessLog(db, L"report.docx", nullptr, L"/Box/folder", 2, 1000 + i, true,
                                  L"/usr/bin/cp") != 0;
    auto done = Clock::now();
    std::printf("InsertAccessLog, one commit each: %d records, %d failed, %.0f records/s\n", records, failed,
                records / Seconds(done - start));
}

} // namespace

int main(int argc, char** argv)
{
    int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (records <= 0) records = 100000;
    std::string pattern = (fs::temp_directory_path() / "bench_accesslog.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    fs::path dir = pattern;

    QueueAndWriter(dir, records);
    PushOnly(dir, records);
    OneCommitPerRecord(dir, std::min(records, 2000));
    BehindAnEarlierSession(dir, records, 50000);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
