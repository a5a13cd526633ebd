#pragma once
// Sending the drive's access records to the company server while the user is signed in online.
//
// A pass reads the session from a snapshot before every record and ends as soon as the user is no
// longer online, so it never holds on to sign-in data that the UI thread has already dropped. The
// background thread runs a pass, waits a second, deletes the uploaded records, waits ten seconds,
// and so on; its waits end at once when it is stopped, so stopping it costs at most the request in
// flight.

#include "agent/core/ConsoleAppData.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace accesslogupload {

struct Options {
    std::string dbPath;                                               // the access-log database
    std::function<std::shared_ptr<const SessionSnapshot>()> snapshot; // the current session
    // Waits up to the given time (none: only asks); false when the work should stop.
    std::function<bool(std::chrono::milliseconds)> pause;
};

// The duplicate filter's key of one record: the five fields joined by U+0000, which none of them
// can hold, so that different records never share a key.
std::wstring RecordKey(const std::wstring& fileName, const std::wstring& fileReName, const std::wstring& filePath,
                       int action, int isFile);

// One upload pass: every pending record is sent, except a repeat of a record already sent in this
// pass within the same second, which is only marked uploaded.
void UploadPass(const Options& options);
// One deletion pass: every uploaded record is deleted.
void DeletePass(const Options& options);

} // namespace accesslogupload

// The background thread of the passes above. Stop (also run by the destructor) ends the wait at
// once and joins the thread.
class AccessLogUploadThread {
public:
    // Periods between the passes; tests shorten them.
    struct Periods {
        std::chrono::milliseconds afterUpload{1000};
        std::chrono::milliseconds afterDelete{10000};
    };
    AccessLogUploadThread(std::string dbPath, std::function<std::shared_ptr<const SessionSnapshot>()> snapshot,
                          Periods periods);
    AccessLogUploadThread(std::string dbPath, std::function<std::shared_ptr<const SessionSnapshot>()> snapshot)
        : AccessLogUploadThread(std::move(dbPath), std::move(snapshot), Periods{})
    {
    }
    ~AccessLogUploadThread();
    AccessLogUploadThread(const AccessLogUploadThread&) = delete;
    AccessLogUploadThread& operator=(const AccessLogUploadThread&) = delete;

    void Start();
    void Stop();

private:
    void Run();
    bool Pause(std::chrono::milliseconds period);

    accesslogupload::Options options_;
    Periods periods_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
