/*
 * Removes old error logs from one folder, and runs that removal on a background thread that shares
 * one mutex with Arm, Stop and Runs. Arm starts the thread, or sets rearmed_ to cut its wait
 * short; Stop sets stopping_ and joins the thread unless it is called from that thread. Each pass
 * of the loop drops the lock while it works on the folder, then counts the run and waits up to
 * period_ for either flag.
 */
#include "service/ErrorLogCleaner.h"

#include "platform/service/SafeFile.h"
#include "service/RequestPolicy.h"
#include "service/ServiceTrace.h"

#include <vector>

namespace tarvel::service {

namespace {

// The limit is 2,592,000 s: a file exactly that old, to the nanosecond, is kept, and one a
// nanosecond older is deleted. The __int128 keeps seconds times 1e9 from overflowing for any
// time_t.
bool OlderThanMaxAge(const timespec& mtime, const timespec& now)
{
    // Compare in nanoseconds; a file dated in the future has a negative age and is kept.
    const __int128 age = (static_cast<__int128>(now.tv_sec) - mtime.tv_sec) * 1000000000 +
                         (static_cast<__int128>(now.tv_nsec) - mtime.tv_nsec);
    return age > static_cast<__int128>(kErrorLogMaxAge.count()) * 1000000000;
}

} // namespace

int CleanErrorLogFolder(const std::string& errLogsFolder, const timespec& now)
{
    auto folder = platform::OpenFolderNoFollow(errLogsFolder);
    if (!folder.Valid()) return 0;
    int deleted = 0;
    for (const auto& name : platform::FolderNames(folder.Get())) {
        if (!IsErrorLogName(name)) continue;
        // An empty result, as for an entry that is not a regular file, skips the entry.
        auto mtime = platform::RegularFileTime(folder.Get(), name);
        // A file that cannot be deleted now is tried again at the next run.
        if (mtime && OlderThanMaxAge(*mtime, now) && platform::RemoveFile(folder.Get(), name)) ++deleted;
    }
    return deleted;
}

ErrorLogCleaner::ErrorLogCleaner(std::function<std::optional<std::string>()> installFolder,
                                 std::chrono::milliseconds period)
    : installFolder_(std::move(installFolder)), period_(period)
{
}

ErrorLogCleaner::~ErrorLogCleaner()
{
    Stop();
}

void ErrorLogCleaner::Arm()
{
    std::lock_guard lock(mutex_);
    // Once stopping, no thread is started again.
    if (stopping_) return;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { CleanErrorLogThread(); });
    } else {
        // This makes the wait's predicate true, so a run follows at once and the next period
        // counts from it.
        rearmed_ = true;
        wake_.notify_all();
    }
}

void ErrorLogCleaner::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    // A thread joining itself throws, so the join is skipped when Stop runs on the cleaner's own
    // thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int ErrorLogCleaner::Runs() const
{
    std::lock_guard lock(mutex_);
    return runs_;
}

void ErrorLogCleaner::CleanErrorLogThread()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Cleared while still locked, so an Arm that arrives during the pass sets it again and the
        // wait below returns at once for another run.
        rearmed_ = false;
        lock.unlock();
        std::optional<std::string> folder;
        if (auto install = installFolder_()) {
            if (auto normal = NormalisePath(*install)) folder = *normal + "/" + kErrorLogFolderName;
        }
        if (folder) {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
            timespec now{};
            now.tv_sec = static_cast<std::time_t>(seconds.count());
            // For example, 1.25 s since the epoch gives tv_sec 1 and tv_nsec 250,000,000.
            now.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
            int deleted = CleanErrorLogFolder(*folder, now);
            if (deleted > 0) ServiceDebugPrint("Kestrand: Deleted %d old error logs.", deleted);
        } else {
            ServiceDebugPrint("Kestrand: No installation folder; error logs not cleaned.");
        }
        lock.lock();
        ++runs_;
        wake_.wait_for(lock, period_, [this] { return stopping_ || rearmed_; });
    }
}

} // namespace tarvel::service
