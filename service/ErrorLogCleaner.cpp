#include "service/ErrorLogCleaner.h"

#include "service/RequestPolicy.h"
#include "service/SafeFile.h"
#include "service/ServiceTrace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tarvel::service {

namespace {

bool OlderThanMaxAge(const timespec& mtime, const timespec& now)
{
    // Compare in nanoseconds; a file dated in the future has a negative age and is kept.
    const __int128 age = (static_cast<__int128>(now.tv_sec) - mtime.tv_sec) * 1000000000 +
                         (static_cast<__int128>(now.tv_nsec) - mtime.tv_nsec);
    return age > static_cast<__int128>(kErrorLogMaxAge.count()) * 1000000000;
}

bool IsLogName(const char* name)
{
    std::size_t len = std::strlen(name);
    return len > 4 && name[0] != '.' && std::strcmp(name + len - 4, ".log") == 0;
}

} // namespace

int CleanErrorLogFolder(const std::string& errLogsFolder, const timespec& now)
{
    auto folder = OpenFolderNoFollow(errLogsFolder);
    if (!folder.Valid()) return 0;
    int listFd = ::dup(folder.Get());
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (IsLogName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    int deleted = 0;
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(folder.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A file that cannot be deleted now is tried again at the next run.
        if (OlderThanMaxAge(st.st_mtim, now) && ::unlinkat(folder.Get(), name.c_str(), 0) == 0) ++deleted;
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
    if (stopping_) return;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { CleanErrorLogThread(); });
    } else {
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
        rearmed_ = false;
        lock.unlock();
        std::optional<std::string> folder;
        if (auto install = installFolder_()) {
            if (auto normal = NormalisePath(*install)) folder = *normal + "/" + kErrorLogFolderName;
        }
        if (folder) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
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
