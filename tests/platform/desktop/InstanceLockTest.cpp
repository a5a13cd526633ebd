// The single-instance lock: one holder at a time, and a program the holder starts never holds it.

#include "platform/desktop/DesktopSystem.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
using platform::desktop::InstanceLock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Destroying a holder releases the lock. A second InstanceLock on the same path in one process
// reports HeldElsewhere. A path under a missing folder reports Unavailable.
TEST(InstanceLock, OneHolderAtATime)
{
    TempDir dir{"lock"};
    const std::string path = (dir / "agent.lock").string();
    {
        InstanceLock first(path);
        ASSERT_EQ(first.state(), InstanceLock::State::Held);
        InstanceLock second(path); // a separate open of the file conflicts like another process
        EXPECT_EQ(second.state(), InstanceLock::State::HeldElsewhere);
    }
    // Both locks ended with the inner scope, so the path is free for a new holder.
    InstanceLock again(path);
    EXPECT_EQ(again.state(), InstanceLock::State::Held) << "the lock went with its holder";

    EXPECT_EQ(InstanceLock((dir / "missing" / "agent.lock").string()).state(), InstanceLock::State::Unavailable);
}

TEST(InstanceLock, AStartedProgramDoesNotKeepIt)
{
    TempDir dir{"lock"};
    const std::string path = (dir / "agent.lock").string();
    // The lock is held through a unique_ptr so it can be released at a chosen point while the
    // child still runs.
    auto lock = std::make_unique<InstanceLock>(path);
    ASSERT_EQ(lock->state(), InstanceLock::State::Held);

    // A forked child gets copies of this process's descriptors, so the checks below look for the
    // lock file among the child's open files after exec.
    ChildProcess child({"sleep", "60"}, dir / "child.out");
    // Wait until the child is the other program, not the copy of this one before exec.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::error_code error;
    // Reads the child's exe link every 20 ms for up to 30 s. A failed read yields an empty path,
    // so the loop keeps waiting until the name is sleep.
    while (fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error).filename() != "sleep" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(child.Running());
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", error))
        EXPECT_NE(fs::read_symlink(fd.path(), error), fs::path(path)) << "the child holds the lock file open";

    // If the child had kept the lock, next would report HeldElsewhere instead of Held.
    lock.reset();
    InstanceLock next(path);
    EXPECT_EQ(next.state(), InstanceLock::State::Held) << "the running child keeps no lock";
    EXPECT_TRUE(child.Running());
}

TEST(PrivateFolders, OnlyTheUsersOwnClosedFolderCounts)
{
    TempDir dir{"private"};
    // With umask 0, the mode bits come only from what MakePrivateFolders asks for, so the 0700
    // check tests that code and not the environment.
    const mode_t previous = ::umask(0); // the folders must be private whatever the umask
    const std::string made = (dir / "a" / "b" / "c").string();
    const bool madeAll = platform::desktop::MakePrivateFolders(made);
    ::umask(previous);
    ASSERT_TRUE(madeAll);
    // owner_all is 0700, and each created level must have exactly that, not only the last one.
    for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(fs::status(dir / sub).permissions(), fs::perms::owner_all) << sub;
    EXPECT_TRUE(platform::desktop::IsOwnPrivateFolder(made));

    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    EXPECT_FALSE(platform::desktop::IsOwnPrivateFolder((dir / "open").string()));
    // The link's target passes the check, yet the link itself must not.
    fs::create_directory_symlink(made, dir / "link");
    EXPECT_FALSE(platform::desktop::IsOwnPrivateFolder((dir / "link").string()));
    EXPECT_FALSE(platform::desktop::MakePrivateFolder((dir / "link").string())) << "a link is no folder of its own";
    if (::geteuid() == 0) {
        // This copies the attributes of made; only root can then hand the folder to another owner,
        // and the check must refuse it.
        fs::create_directory(dir / "theirs", made);
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::desktop::IsOwnPrivateFolder((dir / "theirs").string()));
    }
}
