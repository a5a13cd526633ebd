/*
 * Uploads the access-log database's pending records, then deletes the uploaded ones;
 * AccessLogUploadThread runs the two passes in a loop. Each pass checks the session snapshot at
 * its start and again before every record. It stops as soon as the user is no longer online,
 * meaning state 1 with sign-in data and a profile, or as soon as Pause reports a stop. The thread
 * object's Start, Stop and Pause share one mutex and condition variable. The passes reach that
 * Pause only through Options.pause, which the constructor binds to the object.
 */
#include "agent/session/AccessLogUpload.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/server/ServerClient.h"
#include "agent/core/ErrorLog.h"
#include "agent/session/ServerFallback.h"

#include <map>
#include <vector>

namespace accesslogupload {

namespace {

constexpr int kBusy = 5;
constexpr int kMarkTries = 3;
constexpr std::chrono::milliseconds kBusyPause{300};

bool Online(const std::shared_ptr<const SessionSnapshot>& s)
{
    return s && s->userState == 1 && s->loginInfo && s->userProfile;
}

// Tries the mark at most three times while the answer is busy, pausing 300 ms after each busy
// answer, so 900 ms at worst. Any other answer, or a stop during the pause, ends the tries at
// once.
void MarkUploaded(const Options& options, LONGLONG accessTime)
{
    for (int attempt = 0; attempt < kMarkTries; ++attempt) {
        if (SetAccessLogUploaded(options.dbPath, accessTime) != kBusy) return;
        if (!options.pause(kBusyPause)) return;
    }
}

} // namespace

std::wstring RecordKey(const std::wstring& fileName, const std::wstring& fileReName, const std::wstring& filePath,
                       int action, int isFile)
{
    // Each part is followed by U+0000, the last one too. Name "a", rename "", path "c", action 1
    // and isFile 0 give a key of nine characters.
    std::wstring key;
    for (const std::wstring& part :
         {fileName, fileReName, filePath, std::to_wstring(action), std::to_wstring(isFile)}) {
        key += part;
        key.push_back(L'\0');
    }
    return key;
}

void UploadPass(const Options& options)
{
    if (!Online(options.snapshot())) return;
    std::vector<LONGLONG> times;
    if (GetAccessLogTimes(options.dbPath, false, times) != 0) {
        WriteErrorLog("[INFOR] %s, %s(%d)", kProgramVersion, "CConsoleApp::UploadFileAccessLog", __LINE__);
        return;
    }
    // Holds the last second in which each key was sent, for this pass only; a record whose key
    // already went out in the same second is only marked. Times are taken as milliseconds: 5000
    // and 5999 share second 5, while 6000 is second 6 and is sent again.
    std::map<std::wstring, LONGLONG> sentSecond;
    for (LONGLONG accessTime : times) {
        if (!options.pause(std::chrono::milliseconds(0))) return; // stopped
        // The snapshot is held for the whole record, so the sign-in data the request reads stays
        // alive even if the UI thread replaces the session meanwhile.
        const auto session = options.snapshot();
        if (!Online(session)) return;
        std::wstring fileName, fileReName, filePath;
        int action = 0, isFile = 0;
        if (GetAccessLogRecord(options.dbPath, accessTime, fileName, fileReName, filePath, action, isFile) != 0)
            continue;
        const std::wstring key = RecordKey(fileName, fileReName, filePath, action, isFile);
        const LONGLONG second = accessTime / 1000;
        auto seen = sentSecond.find(key);
        if (seen == sentSecond.end() || seen->second != second) {
            sentSecond[key] = second;
            std::int32_t errcode = 0;
            std::string msg;
            // The lambda receives a URL from RequestWithServerFallback and sends this one record
            // there with the session's account and token.
            const std::int32_t result = RequestWithServerFallback(
                *session->loginInfo,
                [&](const std::string& url, std::int32_t& code, std::string& text) {
                    return static_cast<std::int32_t>(RequestWriteLog(
                        url, session->loginInfo->account, session->userProfile->token, fileName,
                        fileReName.c_str(), filePath, action, static_cast<std::uint64_t>(accessTime), isFile != 0,
                        code, text));
                },
                errcode, msg);
            // A failed send is logged and the record is left unmarked.
            if (result != 0) {
                WriteErrorLog("[ERROR] %s, %s(%d), msg=[%d]%s", kProgramVersion, "CConsoleApp::UploadFileAccessLog",
                              __LINE__, errcode, msg.c_str());
                continue;
            }
        }
        MarkUploaded(options, accessTime);
    }
}

void DeletePass(const Options& options)
{
    // Passing true lists the records already marked uploaded. DeleteAccessLog's answers are not
    // checked.
    if (!Online(options.snapshot())) return;
    std::vector<LONGLONG> times;
    if (GetAccessLogTimes(options.dbPath, true, times) != 0) {
        WriteErrorLog("[INFOR] %s, %s(%d)", kProgramVersion, "CConsoleApp::DeleteUploadedRecordsInDB", __LINE__);
        return;
    }
    for (LONGLONG accessTime : times) DeleteAccessLog(options.dbPath, accessTime);
}

} // namespace accesslogupload

AccessLogUploadThread::AccessLogUploadThread(std::string dbPath,
                                             std::function<std::shared_ptr<const SessionSnapshot>()> snapshot,
                                             Periods periods)
    : periods_(periods)
{
    options_.dbPath = std::move(dbPath);
    options_.snapshot = std::move(snapshot);
    // Bound to this object so that Stop cuts the passes' waits short; options_ is therefore only
    // usable while this object lives.
    options_.pause = [this](std::chrono::milliseconds period) { return Pause(period); };
}

AccessLogUploadThread::~AccessLogUploadThread() { Stop(); }

void AccessLogUploadThread::Start()
{
    std::lock_guard lock(mutex_);
    // stopping_ is never reset, so a stopped thread cannot be started again; a Start while the
    // thread runs does nothing.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { Run(); });
}

void AccessLogUploadThread::Stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex before the notify, so a Pause that is about to wait sees it and
        // cannot miss the wake.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool AccessLogUploadThread::Pause(std::chrono::milliseconds period)
{
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns the predicate's value. Pause therefore answers false once
    // stopping_ is set, and true when the period simply ran out.
    return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

void AccessLogUploadThread::Run()
{
    for (;;) {
        accesslogupload::UploadPass(options_);
        if (!Pause(periods_.afterUpload)) return;
        accesslogupload::DeletePass(options_);
        if (!Pause(periods_.afterDelete)) return;
    }
}
