// The Tarvel program under a private X server, with its registry, data, runtime and mount folders
// in the test's own folder: one copy per user, and the start at sign-in.

#include "platform/registry/WinRegistryKey.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbDisplay.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    TempDir dir{"instance"};
    XvfbDisplay display;
    ScopedEnv registry{"TARVEL_REGISTRY_DIR", (dir / "registry").string()};
    ScopedEnv data{"TARVEL_DATA_DIR", (dir / "data").string()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv mounts{"TARVEL_MOUNT_BASE", (dir / "mnt").string()};
    ScopedEnv pipe{"TARVEL_PIPE_PATH", (dir / "no-service").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    // No system bus: the machine's logind is never asked for an inhibitor.
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    fs::path lockFile = dir / "runtime" / "ZQ_QUORV_PC_AGENT.lock";

    void SetUp() override
    {
        ASSERT_TRUE(display.ok()) << "no X server";
        for (const char* d : {"registry", "data", "runtime", "mnt", "home"}) fs::create_directory(dir / d);
        fs::permissions(dir / "runtime", fs::perms::owner_all);
    }

    fs::path Output(const std::string& name) const { return dir / (name + ".out"); }

    std::unique_ptr<ChildProcess> Start(const std::string& name, std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), TARVEL_PATH);
        return std::make_unique<ChildProcess>(InPrivateNetwork(arguments), Output(name));
    }

    // True once the child holds an exclusive flock on the lock file, as the kernel lists it. The
    // test never takes the lock itself: a copy starting at that moment would take it for another.
    bool HoldsLock(pid_t pid, const fs::path& lock)
    {
        struct stat st{};
        if (::stat(lock.c_str(), &st) != 0) return false;
        std::ifstream locks("/proc/locks");
        std::string line;
        const std::string pidText = " " + std::to_string(pid) + " ";
        std::ostringstream inode;
        inode << ":" << st.st_ino << " ";
        while (std::getline(locks, line)) {
            if (line.find("FLOCK") != std::string::npos && line.find("WRITE") != std::string::npos &&
                line.find(pidText) != std::string::npos && line.find(inode.str()) != std::string::npos)
                return true;
        }
        return false;
    }

    // Waits (generously) until the copy holds the lock; false when it ended or never did.
    bool WaitUntilRunning(ChildProcess& child) { return WaitUntilRunning(child, lockFile); }
    bool WaitUntilRunning(ChildProcess& child, const fs::path& lock)
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (HoldsLock(child.pid(), lock)) return true;
            if (!child.Running()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

} // namespace

TEST_F(SingleInstanceTest, ASecondCopyEndsSilentlyAndTheLockGoesWithTheFirst)
{
    auto first = Start("first");
    ASSERT_TRUE(WaitUntilRunning(*first)) << ReadFileBytes(Output("first"));

    auto second = Start("second");
    EXPECT_EQ(second->Wait(60s), 0);
    EXPECT_EQ(ReadFileBytes(Output("second")), "") << "the second copy says nothing";
    EXPECT_TRUE(first->Running());

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(60s), 0) << ReadFileBytes(Output("first"));

    auto third = Start("third");
    ASSERT_TRUE(WaitUntilRunning(*third)) << ReadFileBytes(Output("third"));
    third->Signal(SIGINT);
    EXPECT_EQ(third->Wait(60s), 0) << ReadFileBytes(Output("third"));

    EXPECT_TRUE(fs::is_directory(dir / "data" / "Tarvel"));
    EXPECT_EQ(fs::status(dir / "data" / "Tarvel").permissions(), fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, AStartAtSignInFollowsTheAutoStartSetting)
{
    // No Run value: auto-start is off, and the start ends before the lock, however the switch is
    // spelt (the timers take it in any case too).
    for (const char* spelling : {"-PowerOn", "-poweron", "-POWERON"}) {
        SCOPED_TRACE(spelling);
        auto off = Start("off", {spelling});
        EXPECT_EQ(off->Wait(60s), 0);
        EXPECT_EQ(ReadFileBytes(Output("off")), "");
        EXPECT_FALSE(fs::exists(lockFile));
    }

    tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", false)
        .setString("Tarvel", std::string("\"") + TARVEL_PATH + "\" -PowerOn");
    auto on = Start("on", {"-PowerOn"});
    ASSERT_TRUE(WaitUntilRunning(*on)) << ReadFileBytes(Output("on"));
    on->Signal(SIGTERM);
    EXPECT_EQ(on->Wait(60s), 0) << ReadFileBytes(Output("on"));
}

TEST_F(SingleInstanceTest, EachDesktopUserRunsItsOwnCopy)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting a copy as another user needs root";
    auto mine = Start("mine");
    ASSERT_TRUE(WaitUntilRunning(*mine)) << ReadFileBytes(Output("mine"));

    // The other user's folders, and a way through the test's folder to them.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path other = dir / "other";
    for (const char* d : {"", "/registry", "/data", "/runtime", "/home"}) {
        fs::create_directory(other.string() + d);
        ASSERT_EQ(::chown((other.string() + d).c_str(), 65534, 65534), 0);
    }
    fs::permissions(other / "runtime", fs::perms::owner_all);
    // A copy of the program the other user can reach wherever the build lies.
    fs::copy_file(TARVEL_PATH, other / "Tarvel");
    fs::permissions(other / "Tarvel", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    const fs::path otherLock = other / "runtime" / "ZQ_QUORV_PC_AGENT.lock";
    std::unique_ptr<ChildProcess> theirs, theirSecond;
    {
        ScopedEnv otherRegistry{"TARVEL_REGISTRY_DIR", (other / "registry").string()};
        ScopedEnv otherData{"TARVEL_DATA_DIR", (other / "data").string()};
        ScopedEnv otherRuntime{"XDG_RUNTIME_DIR", (other / "runtime").string()};
        ScopedEnv otherHome{"HOME", (other / "home").string()};
        const std::vector<std::string> asOther = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                  (other / "Tarvel").string()};
        theirs = std::make_unique<ChildProcess>(InPrivateNetwork(asOther), Output("theirs"));
        ASSERT_TRUE(WaitUntilRunning(*theirs, otherLock)) << ReadFileBytes(Output("theirs"));
        theirSecond = std::make_unique<ChildProcess>(InPrivateNetwork(asOther), Output("theirSecond"));
        EXPECT_EQ(theirSecond->Wait(60s), 0);
    }
    EXPECT_TRUE(mine->Running()) << "the other user's copies leave this user's alone";

    struct stat st{};
    ASSERT_EQ(::stat((other / "data" / "Tarvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    for (auto* copy : {mine.get(), theirs.get()}) {
        copy->Signal(SIGTERM);
        EXPECT_EQ(copy->Wait(60s), 0);
    }
}
