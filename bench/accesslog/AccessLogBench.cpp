// Pushes records through the access-log queue and its writer into a real database file and prints the
// writer's throughput and what one enqueue costs the producer (a drive callback). For comparison it
// also stores records one connection and one commit each, as a caller of InsertAccessLog does.
//
//   bench_accesslog [records]   (default 100000; the database lives in a temporary folder)

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
