/*
 * Checks that CleanErrorLogFolder removes only regular ".log" files whose modification time is
 * strictly more than thirty days before the time it is given. It also checks that ErrorLogCleaner
 * runs such cleanings on one background thread. MakeFile writes a small file and then sets both of
 * its times, so every age below is exact to the second. TaskCount counts this process's threads,
 * which lets the second test check that repeated Arm calls reuse one thread and that Stop ends it.
 */
#include "service/ErrorLogCleaner.h"

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::service;
using tarvel::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr time_t kThirtyDays = 30 * 24 * 3600;

void MakeFile(const fs::path& p, time_t mtime)
{
    {
        // The stream is a temporary, so the file is flushed and closed before utimensat sets the
        // times; a write after that would move the modification time again.
        std::ofstream(p.string()) << "log";
    }
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

int TaskCount()
{
    int n = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

} // namespace

TEST(ErrorLogCleaner, DeletesOnlyLogsOlderThanThirtyDays)
{
    TempDir dir("cleaner");
    const fs::path logs = dir / "errLogs";
    fs::create_directories(logs);
    const time_t now = 1'800'000'000;
    // With now = 1,800,000,000, this file's time is 1,797,408,000, exactly 2,592,000 s old; that
    // is not older than thirty days, so it stays, while older.log, one second older, is removed.
    MakeFile(logs / "exactly30days.log", now - kThirtyDays);
    MakeFile(logs / "older.log", now - kThirtyDays - 1);
    MakeFile(logs / "future.log", now + 3600);
    MakeFile(logs / "recent.log", now - 5);
    // A wrong suffix, a symbolic link to an old file and a folder are all kept, even when old.
    MakeFile(logs / "old.txt", now - 2 * kThirtyDays);
    MakeFile(dir / "target.log", now - 2 * kThirtyDays);
    fs::create_symlink(dir / "target.log", logs / "link.log");
    fs::create_directory(logs / "folder.log");

    // The result counts removed files: only older.log here.
    EXPECT_EQ(CleanErrorLogFolder(logs.string(), timespec{now, 0}), 1);
    EXPECT_FALSE(fs::exists(logs / "older.log"));
    for (const char* kept : {"exactly30days.log", "future.log", "recent.log", "old.txt", "folder.log"})
        EXPECT_TRUE(fs::exists(logs / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(logs / "link.log"));
    EXPECT_TRUE(fs::exists(dir / "target.log"));

    // One nanosecond more makes the thirty-day file old enough.
    EXPECT_EQ(CleanErrorLogFolder(logs.string(), timespec{now, 1}), 1);
    EXPECT_FALSE(fs::exists(logs / "exactly30days.log"));
    // A folder that does not exist removes nothing and gives 0.
    EXPECT_EQ(CleanErrorLogFolder((dir / "missing").string(), timespec{now, 0}), 0);
}

TEST(ErrorLogCleaner, OneThreadRearmedByLaterRequestsAndStoppedOnRequest)
{
    TempDir dir("cleaner");
    const fs::path logs = dir / "errLogs";
    fs::create_directories(logs);
    std::atomic<int> lookups{0};
    int tasksWithCleaner = 0;
    {
        // Every run calls the lookup; the removal of old.log below shows that the cleaner works in
        // the errLogs folder under the path it returns.
        ErrorLogCleaner cleaner([&]() -> std::optional<std::string> {
            ++lookups;
            return dir.str();
        });
        auto waitForRuns = [&](int n) {
            // Polls for up to 500 × 10 ms = 5 s.
            for (int i = 0; i < 500 && cleaner.Runs() < n; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return cleaner.Runs();
        };
        cleaner.Arm();
        EXPECT_EQ(waitForRuns(1), 1);
        // Counted once the thread runs (a sanitizer may add a helper thread at the first start).
        tasksWithCleaner = TaskCount();

        // A later request cleans again at once, on the same thread.
        MakeFile(logs / "old.log", time(nullptr) - kThirtyDays - 10);
        cleaner.Arm();
        EXPECT_EQ(waitForRuns(2), 2);
        EXPECT_FALSE(fs::exists(logs / "old.log"));
        // Two requests in a row may be served by one run, so only at least three runs are
        // expected.
        cleaner.Arm();
        cleaner.Arm();
        EXPECT_GE(waitForRuns(3), 3);
        EXPECT_EQ(TaskCount(), tasksWithCleaner);

        auto start = std::chrono::steady_clock::now();
        cleaner.Stop();
        // Stop returns at once rather than after the cleaner's period.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        cleaner.Arm(); // after a stop nothing starts again
    }
    // A joined thread may still be listed for a moment: the system wakes the joiner before it
    // removes the thread's entry.
    for (int i = 0; i < 200 && TaskCount() != tasksWithCleaner - 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Leaving the scope destroys the cleaner, which ends its one thread.
    EXPECT_EQ(TaskCount(), tasksWithCleaner - 1);
    EXPECT_GE(lookups, 3);
}

TEST(ErrorLogCleaner, RepeatsAfterEachPeriod)
{
    TempDir dir("cleaner");
    // The lookup finds no folder and the period is 20 ms; with a single Arm, three runs within 5 s
    // show that the thread repeats on its own.
    ErrorLogCleaner cleaner([&]() -> std::optional<std::string> { return std::nullopt; },
                            std::chrono::milliseconds(20));
    cleaner.Arm();
    for (int i = 0; i < 500 && cleaner.Runs() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(cleaner.Runs(), 3);
}
