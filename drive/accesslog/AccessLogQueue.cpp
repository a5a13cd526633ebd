#include "drive/accesslog/AccessLogQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "Common/util/Utils.h"
#include "platform/win/DebugOutput.h"
#include "platform/sys/Process.h"
#include "platform/win/Utf8.h"

namespace {

// The process-wide queue. The database is never touched under its mutex.
std::mutex queueMutex;
std::condition_variable queueCondition;
// The writer's wait while a burst gathers; only a stop ends it early, so the records of the burst
// wake nobody.
std::condition_variable stopCondition;
std::deque<AccessLogRecord> AccessLogQueue;
bool queueStopped = false;

// Writer state, separate from the queue so that a join never holds the queue's mutex.
std::mutex writerMutex;
std::string accessLogDbPath;

// A writer still running when the process ends (no unmount came) is stopped and joined rather than
// left to end the process from std::thread's destructor. Defined after the queue, so destroyed before it.
struct WriterThread {
    std::thread thread;
    ~WriterThread()
    {
        if (thread.joinable()) {
            StopAccessLogQueue();
            thread.join();
        }
    }
} writer;

// Records stored per transaction: enough to amortise the commit, few enough that other writers of the
// file (the upload thread, the cloud operations) never wait long for the lock.
constexpr std::size_t kRecordsPerTransaction = 2000;
// A record whose millisecond is taken moves on by 1 ms per try; past this many tries it is given up.
constexpr int kMaxInsertAttempts = 1000;
// How long the writer lets records gather once the first has come: one connection and one commit
// then store a burst instead of one record each, and the callbacks stop waking it per record.
constexpr std::chrono::milliseconds kGatherTime{20};

ProcessNameCache processNames;

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

void ToForwardSlashes(std::wstring& text)
{
    std::replace(text.begin(), text.end(), L'\\', L'/');
}

LONGLONG NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Waits for records or the stop, then takes everything queued. True when the queue was stopped: the
// records taken are then the last this writer stores.
bool TakeQueuedRecords(std::deque<AccessLogRecord>& out)
{
    std::unique_lock lock(queueMutex);
    queueCondition.wait(lock, [] { return !AccessLogQueue.empty() || queueStopped; });
    if (!queueStopped) stopCondition.wait_for(lock, kGatherTime, [] { return queueStopped; });
    out.swap(AccessLogQueue);
    return queueStopped;
}

bool IsLockFailure(int rc)
{
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

// Stores one record, moving its time on while the millisecond is taken. A record whose time is taken
// goes past the latest time stored, by this writer (frontier) or by anyone before it: a burst stamped
// in one millisecond, or an earlier session whose bursts ran ahead of the clock, then costs one
// refused insert per record, never a walk through every millisecond already stored.
int StoreRecord(AccessLogInserter& inserter, const AccessLogRecord& r, LONGLONG& frontier)
{
    LONGLONG time = r.accessTime;
    int rc = SQLITE_CONSTRAINT_PRIMARYKEY;
    for (int attempt = 0; attempt < kMaxInsertAttempts; ++attempt) {
        rc = inserter.Insert(r.fileName.c_str(), r.fileReName.c_str(), r.filePath.c_str(), r.action, time,
                             r.isFile, r.processName.c_str());
        if (rc == 0) {
            frontier = std::max(frontier, time);
            return 0;
        }
        if (rc != SQLITE_CONSTRAINT_PRIMARYKEY) return rc;
        LONGLONG latest = LLONG_MIN;
        if (inserter.LatestTime(latest) == 0) frontier = std::max(frontier, latest);
        time = std::max(time, frontier) + 1;
    }
    return rc;
}

void TraceLost(std::size_t count, int rc)
{
    std::string text = "[ERROR] access log: " + std::to_string(count) +
                       " record(s) not stored, code=" + std::to_string(rc) + "\n";
    OutputDebugStringA(text.c_str());
}

void StoreRecords(const std::string& dbPath, std::deque<AccessLogRecord>& records, LONGLONG& frontier)
{
    if (records.empty()) return; // a stop with nothing queued: no connection to open
    for (auto& r : records) {
        ToForwardSlashes(r.fileName);
        ToForwardSlashes(r.fileReName);
        ToForwardSlashes(r.filePath);
        ToForwardSlashes(r.processName);
    }
    AccessLogInserter inserter(dbPath);
    if (inserter.OpenResult() != 0) {
        TraceLost(records.size(), inserter.OpenResult());
        return;
    }
    for (std::size_t begin = 0; begin < records.size(); begin += kRecordsPerTransaction) {
        std::size_t end = std::min(records.size(), begin + kRecordsPerTransaction);
        LONGLONG savedFrontier = frontier;
        if (inserter.Begin() == 0) {
            for (std::size_t i = begin; i < end; ++i) {
                int rc = StoreRecord(inserter, records[i], frontier);
                if (rc != 0) TraceLost(1, rc);
            }
            if (inserter.Commit() == 0) continue;
            inserter.Rollback();
            frontier = savedFrontier;
        }
        // No transaction could be had or kept: one commit per record. A lock that outlasts the busy
        // time-out once is taken as lasting, so that a stop never waits the time-out once per record.
        for (std::size_t i = begin; i < end; ++i) {
            int rc = StoreRecord(inserter, records[i], frontier);
            if (IsLockFailure(rc)) {
                TraceLost(records.size() - i, rc);
                return;
            }
            if (rc != 0) TraceLost(1, rc);
        }
    }
}

void AccessLogWriterThread(std::string dbPath)
{
    RunAsBackgroundThread();
    LONGLONG frontier = LLONG_MIN;
    std::deque<AccessLogRecord> batch;
    for (;;) {
        bool stopped = TakeQueuedRecords(batch);
        StoreRecords(dbPath, batch, frontier);
        batch.clear();
        if (stopped) return;
    }
}

} // namespace

void SplitDrivePath(const std::wstring& path, std::wstring& fileName, std::wstring& filePath)
{
    auto sep = std::find_if(path.rbegin(), path.rend(), IsSeparator);
    if (sep == path.rend()) {
        fileName = path;
        filePath.clear();
        return;
    }
    std::size_t lastSep = path.size() - 1 - (sep - path.rbegin());
    fileName = path.substr(lastSep + 1);
    // The parent keeps no trailing separator of its own, except when it is the root itself.
    std::size_t parentEnd = lastSep;
    while (parentEnd > 0 && IsSeparator(path[parentEnd - 1])) --parentEnd;
    filePath = parentEnd == 0 ? path.substr(0, 1) : path.substr(0, parentEnd);
}

std::wstring GetProcessImageName(ULONG processId)
{
    const auto path = tarvel::platform::sys::ExecutableOfProcess(processId);
    if (!path) return {};
    return tarvel::platform::DecodeUtf8Lenient(*path);
}

std::wstring ProcessNameCache::Name(ULONG processId, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(processId);
    if (it != entries_.end() && now >= it->second.readAt && now - it->second.readAt < kLifetime)
        return it->second.name;
    std::wstring name = resolve_(processId);
    if (it == entries_.end() && entries_.size() >= kMaxEntries) {
        std::erase_if(entries_, [&](const auto& e) { return now - e.second.readAt >= kLifetime; });
        if (entries_.size() >= kMaxEntries) entries_.clear();
    }
    entries_[processId] = Entry{name, now};
    return name;
}

void LogFileAccess(LPCWSTR path, LPCWSTR newPath, int action, bool isFile, ULONG processId)
{
    AccessLogRecord record;
    SplitDrivePath(path ? path : L"", record.fileName, record.filePath);
    if (newPath && *newPath) {
        std::wstring ignored;
        SplitDrivePath(newPath, record.fileReName, ignored);
    }
    record.action = action;
    record.isFile = isFile;
    record.processName = processId == 0 ? std::wstring() : processNames.Name(processId);
    record.accessTime = NowMs();
    PushAccessLog(std::move(record));
}

void PushAccessLog(const AccessLogRecord& record)
{
    PushAccessLog(AccessLogRecord(record));
}

void PushAccessLog(AccessLogRecord&& record)
{
    {
        std::lock_guard lock(queueMutex);
        AccessLogQueue.push_back(std::move(record));
    }
    queueCondition.notify_one();
}

bool PopAccessLog(AccessLogRecord& record)
{
    std::unique_lock lock(queueMutex);
    queueCondition.wait(lock, [] { return !AccessLogQueue.empty() || queueStopped; });
    if (AccessLogQueue.empty()) return false;
    record = std::move(AccessLogQueue.front());
    AccessLogQueue.pop_front();
    return true;
}

void StopAccessLogQueue()
{
    {
        std::lock_guard lock(queueMutex);
        queueStopped = true;
    }
    queueCondition.notify_all();
    stopCondition.notify_all();
}

void SetAccessLogDbPath(const std::string& path)
{
    std::lock_guard lock(writerMutex);
    accessLogDbPath = path;
}

bool StartAccessLogWriter()
{
    std::lock_guard lock(writerMutex);
    if (writer.thread.joinable() || accessLogDbPath.empty()) return false;
    {
        std::lock_guard queueLock(queueMutex);
        queueStopped = false;
    }
    writer.thread = std::thread(AccessLogWriterThread, accessLogDbPath);
    return true;
}

void StopAccessLogWriter()
{
    std::lock_guard lock(writerMutex);
    if (!writer.thread.joinable()) return;
    StopAccessLogQueue();
    writer.thread.join();
}
