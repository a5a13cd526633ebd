#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "tests/support/Mounts.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tarvel::test::ScopedTmpfs;
using tarvel::test::TempDir;
using tarvel::platform::IsMountPoint;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(MountBase, EnvironmentDecidesTheBase)
{
    {
        ScopedEnv base("TARVEL_MOUNT_BASE", "/srv/mounts");
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(GetMountBaseFolder(), fs::path("/srv/mounts"));
        EXPECT_EQ(GetDriveLetterFolder(L'd'), fs::path("/srv/mounts/D"));
        EXPECT_EQ(GetDriveLetterFolder(L'Z'), fs::path("/srv/mounts/Z"));
        EXPECT_EQ(GetDriveLetterFolder(L'1'), fs::path());
        EXPECT_EQ(GetDriveLetterFolder(L'\u00c4'), fs::path());
    }
    {
        ScopedEnv base("TARVEL_MOUNT_BASE", nullptr);
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(GetMountBaseFolder(), fs::path("/run/user/1000/tarvel"));
    }
    {
        ScopedEnv base("TARVEL_MOUNT_BASE", "");
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(GetMountBaseFolder(), fs::path("/tmp/tarvel-" + std::to_string(::getuid())));
    }
}

TEST(FreeDriveLetters, NullBufferFails)
{
    EXPECT_FALSE(GetFreeDriveLetters(nullptr));
}

TEST(FreeDriveLetters, AllFreeWithoutMounts)
{
    TempDir dir;
    ScopedEnv base("TARVEL_MOUNT_BASE", dir.str().c_str());
    fs::create_directories(dir.path() / "C"); // a folder alone does not make the letter used
    char buffer[kDriveLetterBufferSize];
    std::memset(buffer, 0x55, sizeof(buffer));
    ASSERT_TRUE(GetFreeDriveLetters(buffer));
    EXPECT_EQ(std::string(buffer, 24), "CDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(std::string(buffer + 24, 4), std::string(4, '\0'));
}

TEST(FreeDriveLetters, MountedLettersAreInUse)
{
    // A space in the base shows up as "\040" in the mount table and must still match.
    TempDir dir;
    const fs::path base = dir.path() / "mount base";
    ScopedEnv env("TARVEL_MOUNT_BASE", base.c_str());
    ScopedTmpfs c(base / "C");
    if (!c.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(c.error());
    ScopedTmpfs d(base / "D");
    ASSERT_TRUE(d.mounted());
    fs::create_directories(base / "E");

    EXPECT_TRUE(IsMountPoint(base / "C"));
    EXPECT_TRUE(IsMountPoint(GetDriveLetterFolder(L'd')));
    EXPECT_FALSE(IsMountPoint(base / "E"));
    EXPECT_FALSE(IsMountPoint(base / "F"));

    char buffer[kDriveLetterBufferSize];
    std::memset(buffer, 0x55, sizeof(buffer));
    ASSERT_TRUE(GetFreeDriveLetters(buffer));
    // With A, C and D in use: the 22 letters E to Z, then zero bytes; B is never offered.
    EXPECT_EQ(std::string(buffer, 22), "EFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(std::string(buffer + 22, 6), std::string(6, '\0'));
}

} // namespace
