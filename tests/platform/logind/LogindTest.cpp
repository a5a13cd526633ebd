// The logind watcher against a fake logind that the test serves on its own D-Bus daemon.

#include "platform/logind/Logind.h"
#include "tests/support/FakeLogin1.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace std::chrono_literals;

namespace {

// Gathers the strings the power callbacks add, possibly from another thread, so the test can wait
// for a count and then compare them under the same mutex.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;

    // Notifies after the lock is released, so a woken waiter does not block again on the mutex at
    // once.
    void Add(std::string event)
    {
        {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(event));
        }
        changed.notify_all();
    }
    bool WaitForCount(std::size_t n)
    {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups; the result is false when fewer than n events
        // arrived within 30 seconds.
        return changed.wait_for(lock, 30s, [&] { return seen.size() >= n; });
    }
};

platform::logind::InhibitRequest Request()
{
    platform::logind::InhibitRequest r;
    r.who = "Tarvel";
    r.why = "Closing Safebox...";
    return r;
}

TEST(LogindWatcher, InhibitsAndHandsOnShutdownAndSleep)
{
    TempDir dir{"logind"};
    FakeLogin1 login1(dir.path());
    ASSERT_TRUE(login1.ok());
    ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", login1.Address()};
    Events events;
    platform::logind::PowerEvents callbacks;
    callbacks.prepareForShutdown = [&](bool s) { events.Add(std::string("shutdown ") + (s ? "1" : "0")); };
    callbacks.prepareForSleep = [&](bool s) { events.Add(std::string("sleep ") + (s ? "1" : "0")); };
    platform::logind::LogindWatcher watcher(Request(), callbacks);
    ASSERT_TRUE(watcher.Watching());
    EXPECT_TRUE(watcher.HoldsInhibitor());
    // The Inhibit call reaches the fake asynchronously, so the test waits for it; the recorded
    // call holds what, who, why and mode in that order.
    ASSERT_TRUE(login1.WaitForInhibit(30s));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"shutdown", "Tarvel", "Closing Safebox...", "delay"}}),
              login1.InhibitCalls());

    login1.EmitPrepareForSleep(true);
    login1.EmitPrepareForSleep(false);
    login1.EmitPrepareForShutdown(true);
    // All three signals are awaited together; the expected list shows they arrive in the order
    // they were emitted.
    ASSERT_TRUE(events.WaitForCount(3));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ((std::vector<std::string>{"sleep 1", "sleep 0", "shutdown 1"}), events.seen);
    }
    // A zero wait checks at once that the inhibitor is still open after the shutdown signal.
    EXPECT_FALSE(login1.WaitForInhibitorsClosed(0ms));
    watcher.ReleaseInhibitor();
    EXPECT_FALSE(watcher.HoldsInhibitor());
    EXPECT_TRUE(login1.WaitForInhibitorsClosed(30s));
}

TEST(LogindWatcher, WithoutABusNothingIsWatchedOrHeld)
{
    TempDir dir{"logind"};
    // Points the system bus at a socket path that nobody serves, inside an empty temp folder, so
    // every connection attempt fails.
    ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "none").string()};
    platform::logind::LogindWatcher watcher(Request(), {});
    EXPECT_FALSE(watcher.Watching());
    EXPECT_FALSE(watcher.HoldsInhibitor());
}

} // namespace
