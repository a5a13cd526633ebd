#pragma once
// The error-log cleaner: deletes the agent's error logs ("*.log" in the installation folder's
// "errLogs") whose last change lies more than 30 days back. One thread does it, started by the
// first cleaning request; later requests re-arm it (clean now, then every 24 hours from then).
// Stop() ends the thread at once, or after the pass over the folder that is under way.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvel::service {

constexpr std::chrono::seconds kErrorLogMaxAge{30 * 24 * 3600};
constexpr std::chrono::hours kCleanPeriod{24};

// Deletes the regular files named "*.log" directly in `errLogsFolder` whose modification time is
// more than 30 days before `now` (strictly). A file dated after `now` (a clock set back) is kept.
// Links and other kinds of entry are left alone. Returns the number of files deleted.
int CleanErrorLogFolder(const std::string& errLogsFolder, const timespec& now);

class ErrorLogCleaner {
public:
    // `installFolder` is asked at every run: the folder of the installed agent, or empty.
    explicit ErrorLogCleaner(std::function<std::optional<std::string>()> installFolder,
                             std::chrono::milliseconds period = kCleanPeriod);
    ~ErrorLogCleaner();
    ErrorLogCleaner(const ErrorLogCleaner&) = delete;
    ErrorLogCleaner& operator=(const ErrorLogCleaner&) = delete;

    // Starts the thread on the first call; wakes it for a run now on later ones.
    void Arm();
    // Ends the thread and waits for it. Arm() does nothing afterwards.
    void Stop();

    // Completed runs (each a pass over the folder, or a skip when there is no installation folder).
    int Runs() const;

private:
    void CleanErrorLogThread();

    std::function<std::optional<std::string>()> installFolder_;
    std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool rearmed_ = false;
    bool stopping_ = false;
    int runs_ = 0;
};

} // namespace tarvel::service
