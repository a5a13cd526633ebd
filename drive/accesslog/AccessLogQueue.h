#pragma once
// Who did what to which file on the drive. The drive callbacks must never wait for the database, so
// each access becomes an AccessLogRecord appended to a process-wide queue; one writer thread, running
// from mount to unmount, takes the records out and stores them in the access-log database.
//
// The queue lives for the whole process and is not cleared at unmount: records queued while no writer
// runs are stored by the next one.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/accesslog/AccessLogDb.h"
#include "platform/win/Win32Types.h"

struct AccessLogRecord {
    std::wstring fileName;   // last component of the drive path
    std::wstring fileReName; // last component of the new drive path for a rename, else empty
    std::wstring filePath;   // the drive path without its last component (\Box\dir)
    int action = 0;          // AccessLogAction
    LONGLONG accessTime = 0; // milliseconds since 1970-01-01 UTC
    bool isFile = false;
    std::wstring processName; // the executable of the process behind the access; empty when unreadable
};

// Builds a record for an access to path (and newPath for a rename; null or empty otherwise) by the
// process processId, stamps it with the current time and queues it. Safe from any thread; never
// touches the database.
void LogFileAccess(LPCWSTR path, LPCWSTR newPath, int action, bool isFile, ULONG processId);

// Appends a record at the back of the queue and wakes the writer.
void PushAccessLog(const AccessLogRecord& record);
void PushAccessLog(AccessLogRecord&& record);

// Waits while the queue is empty and not stopped, then takes the front record: true when one was
// taken, false when the queue is stopped and empty.
bool PopAccessLog(AccessLogRecord& record);

// Sets the stop flag and wakes every waiting thread. Records still queued are not dropped: a running
// writer stores what is queued at this moment before it ends.
void StopAccessLogQueue();

// The database file the next writer stores into (the mount parameters' access-log path).
void SetAccessLogDbPath(const std::string& path);

// Starts the writer thread (at mount). Clears the stop flag before the thread exists, so a stop that
// comes before the thread first runs still ends it. False when a writer is already running or no
// database path is set.
bool StartAccessLogWriter();

// Stops the writer and waits for it (at unmount): everything queued at the call is stored first.
// Does nothing when no writer runs.
void StopAccessLogWriter();

// The image file name of a process (the target of /proc/<pid>/exe); empty when it cannot be read.
std::wstring GetProcessImageName(ULONG processId);

// Process names for the access log, kept briefly so that a burst of accesses by one process reads
// /proc/<pid>/exe once rather than once per record. A name is used for at most kLifetime after it
// was read: a pid that a new process takes over within that time may be logged under the name of
// the process that had it before, never longer. Safe from any thread.
class ProcessNameCache {
public:
    using Clock = std::chrono::steady_clock;
    using Resolver = std::function<std::wstring(ULONG)>;
    static constexpr std::chrono::milliseconds kLifetime{200};

    explicit ProcessNameCache(Resolver resolve = GetProcessImageName) : resolve_(std::move(resolve)) {}

    std::wstring Name(ULONG processId, Clock::time_point now = Clock::now());

private:
    struct Entry {
        std::wstring name;
        Clock::time_point readAt;
    };
    // Past this many entries the expired ones are dropped, so the cache never grows with the pids seen.
    static constexpr std::size_t kMaxEntries = 64;

    Resolver resolve_;
    std::mutex mutex_;
    std::unordered_map<ULONG, Entry> entries_;
};

// Splits a drive path into its last component and the folder that holds it:
// \Box\dir\f.txt gives f.txt and \Box\dir; \Box gives Box and \.
void SplitDrivePath(const std::wstring& path, std::wstring& fileName, std::wstring& filePath);
