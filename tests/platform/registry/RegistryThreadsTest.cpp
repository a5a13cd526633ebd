#include "platform/registry/WinRegistryKey.h"

#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using tarvel::platform::WinRegistryKey;
using tarvel::test::TempDir;

namespace {
const std::string kProduct = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";
}

// The writer replaces the value file again and again; the reader must always find the old value or
// the new one, whole, never an empty or cut one.
TEST(RegistryThreads, ReaderNeverSeesATornOrEmptyValue)
{
    TempDir dir("tarvel-reg");
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    WinRegistryKey(kProduct, false, 0, dir.path()).setString("Big", a);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        WinRegistryKey key(kProduct, false, 0, dir.path());
        for (int i = 0; i < 300; ++i) {
            key.setString("Big", i % 2 ? a : b);
            key.setInt("Counter", i);
        }
        done = true;
    });
    int reads = 0;
    int lastCounter = -1;
    while (!done) {
        WinRegistryKey key(kProduct, true, 0, dir.path());
        const std::string v = key.getString("Big");
        ASSERT_TRUE(v == a || v == b) << "torn value of " << v.size() << " bytes";
        if (key.exists("Counter")) {
            const int c = key.getInt("Counter");
            EXPECT_GE(c, lastCounter); // never goes back: no older file reappears
            lastCounter = c;
        }
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(WinRegistryKey(kProduct, true, 0, dir.path()).getInt("Counter"), 299);
}

// Writers on threads of one process change the same key file; the lock keeps every update.
TEST(RegistryThreads, ConcurrentWritersLoseNoUpdate)
{
    TempDir dir("tarvel-reg");
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            WinRegistryKey key(kProduct + "\\Account", false, 0, dir.path());
            for (int i = 0; i < kEach; ++i) key.setInt("T" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    // A reader walks the key meanwhile; it may see any prefix of the updates, never a failure.
    std::thread reader([&] {
        // Every value read opens and parses the key's whole file, so each pass reads one value:
        // reading them all takes minutes under a sanitizer.
        for (int i = 0; i < 200; ++i) {
            WinRegistryKey key(kProduct + "\\Account", true, 0, dir.path());
            if (!key.exists()) continue;
            WinRegistryKey::Values vals;
            key.values(vals);
            if (!vals.empty()) {
                EXPECT_GE(key.getInt(vals[i % vals.size()]), 0);
            }
        }
    });
    for (auto& w : writers) w.join();
    reader.join();
    WinRegistryKey::Values vals;
    WinRegistryKey(kProduct + "\\Account", true, 0, dir.path()).values(vals);
    EXPECT_EQ(vals.size(), static_cast<size_t>(kThreads * kEach));
}

// A writer waits for the writers' lock a bounded time, and a cancel ends the wait at once.
TEST(RegistryThreads, AWaitForTheLockEndsAtItsLimitOrWhenCancelled)
{
    TempDir dir("tarvel-reg");
    WinRegistryKey key(kProduct, false, 0, dir.path());
    key.setInt("A", 1);
    const std::string lockFile = (dir.path() / ".lock").string();
    struct stat st;
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Another open of the lock file conflicts with the writer's, as another process's would.
    const int held = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_THROW(key.setInt("A", 2), Poco::TimeoutException);

    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tarvel::platform::CancelRegistryWaits(true);
    });
    EXPECT_THROW(key.setInt("A", 3), Poco::SystemException);
    canceller.join();
    tarvel::platform::CancelRegistryWaits(false);
    close(held);
    key.setInt("A", 4);
    EXPECT_EQ(WinRegistryKey(kProduct, true, 0, dir.path()).getInt("A"), 4);
}
