/*
 * Tests how the mount base folder and drive-letter folders are chosen from the environment, and
 * which letters GetFreeDriveLetters offers. ScopedEnv sets TARVEL_MOUNT_BASE and XDG_RUNTIME_DIR
 * for one block and puts them back afterwards, so cases do not leak into one another. The /tmp
 * fallback is exercised as root inside forked children, each with a private mount namespace and
 * two unprivileged users acting in turn. Each child reports its result back to the parent as a
 * single text line. The letter tests fill the output buffer with 0x55 first, so only letters and
 * zero bytes written by the call can match.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "tests/support/ForkChild.h"
#include "tests/support/Mounts.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tarvel::test::BytesFromChild;
using tarvel::test::ScopedTmpfs;
using tarvel::test::TextFromChildAs;
using tarvel::test::TempDir;
using tarvel::platform::IsMountPoint;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    // Remembers whether the variable was set, and its old value, so the destructor restores
    // exactly that state; a null value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The value is copied before setenv runs, since setenv may replace the storage the
        // returned pointer refers to.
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
    // Copying is deleted so the saved value is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A non-empty TARVEL_MOUNT_BASE wins; otherwise XDG_RUNTIME_DIR plus "tarvel" is used; with
// neither, /tmp/tarvel-<uid>. The third block shows that an empty base counts as unset.
TEST(MountBase, EnvironmentDecidesTheBase)
{
    {
        ScopedEnv base("TARVEL_MOUNT_BASE", "/srv/mounts");
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(GetMountBaseFolder(), fs::path("/srv/mounts"));
        // A letter is upper-cased into the folder name, while a digit or a non-ASCII letter yields
        // an empty path.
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

// Without $XDG_RUNTIME_DIR the base lies in /tmp, where another local user can make the folder
// first, to catch the volumes the user mounts there. Each case runs in a /tmp of its own (a tmpfs
// in a mount namespace of a child), with the other user (65534) moving first and the user (65533)
// asking after.
TEST(MountBase, TheTmpFallbackIsUsedOnlyWhenItIsTheUsersOwnClosedFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a /tmp of its own and to become two users";
    // Two fixed unprivileged ids play the user and the other user.
    constexpr uid_t kUser = 65533, kOther = 65534;
    const std::string fallback = "/tmp/tarvel-" + std::to_string(kUser);
    ScopedEnv base("TARVEL_MOUNT_BASE", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    auto mkdirMode = [](const std::string& path, mode_t mode) {
        return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
    };

    struct Case {
        const char* what;
        std::function<bool()> other; // the other user's move
        std::function<bool()> user;  // the user's own doing before
        bool used;
        unsigned mode; // the fallback's mode afterwards
        uid_t owner;
    };
    // Each row gives the other user's step, the user's own step, whether the fallback ends up
    // used, and the mode and owner that lstat must find on it afterwards.
    const Case cases[] = {
        {"nothing there: made", [] { return true; }, [] { return true; }, true, 0700, kUser},
        {"the user's own, open to all: narrowed", [] { return true; },
         [&] { return mkdirMode(fallback, 0777); }, true, 0700, kUser},
        {"the other user's, open to all", [&] { return mkdirMode(fallback, 0777); }, [] { return true; }, false,
         0777, kOther},
        {"the other user's, closed", [&] { return mkdirMode(fallback, 0700); }, [] { return true; }, false, 0700,
         kOther},
        {"the other user's link to a folder of the user's",
         [&] { return ::symlink("/tmp/mine", fallback.c_str()) == 0; }, [&] { return mkdirMode("/tmp/mine", 0700); },
         false, 0777, kOther},
        {"the other user's file", [&] { return ::close(::open(fallback.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; },
         [] { return true; }, false, 0600, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
            auto say = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
            // Unsharing the mount namespace and making / recursively private keeps the tmpfs on
            // /tmp out of the host's mount table; a child that cannot do this reports "skip"
            // instead of failing.
            if (::unshare(CLONE_NEWNS) != 0) return say("skip: no mount namespace");
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return say("skip: private mounts");
            if (::mount("tarvel-test", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0) return say("skip: tmpfs");
            // The other user acts first in a child of its own, so the fallback already exists when
            // the user's child asks for it.
            if (TextFromChildAs(kOther, [&] { return std::string(c.other() ? "ok" : "failed"); }) != "ok")
                return say("the other user's move failed");
            const auto answer = TextFromChildAs(kUser, [&]() -> std::string {
                if (!c.user()) return "the user's step failed";
                char letters[kDriveLetterBufferSize];
                if (!GetFreeDriveLetters(letters)) return "no letters";
                // The reply joins base, E folder and free letters with '|'; a refused fallback
                // yields two empty paths and no letters while the call still succeeds, so the
                // expected text then starts with "||".
                return GetMountBaseFolder().string() + "|" + GetDriveLetterFolder(L'e').string() + "|" +
                       std::string(letters);
            });
            struct stat st{};
            // lstat does not follow a link, so the symlink row sees the link itself, owned by the
            // other user, with the 0777 mode Linux gives symlinks.
            if (::lstat(fallback.c_str(), &st) != 0) return say("the fallback is gone");
            char mode[64];
            std::snprintf(mode, sizeof mode, "|%o|%u", static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<unsigned>(st.st_uid));
            return say(answer.value_or("the user's child failed") + mode);
        });
        ASSERT_TRUE(result.has_value());
        const std::string verdict(result->begin(), result->end());
        // The child's skip reasons begin with "skip", so a missing privilege skips the test rather
        // than failing it.
        if (verdict.rfind("skip", 0) == 0) GTEST_SKIP() << verdict;
        char mode[64];
        std::snprintf(mode, sizeof mode, "|%o|%u", c.mode, static_cast<unsigned>(c.owner));
        const std::string expected =
            c.used ? fallback + "|" + fallback + "/E|CDEFGHIJKLMNOPQRSTUVWXYZ" + mode : std::string("||") + mode;
        EXPECT_EQ(verdict, expected);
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
    // Filling with 0x55 shows that the call itself wrote each byte checked below: 24 letters, then
    // 4 zero bytes.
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
    // Each ScopedTmpfs mounts a tmpfs on a letter folder for its lifetime; if the first mount is
    // refused the test skips, while a later refusal is a failure.
    ScopedTmpfs c(base / "C");
    if (!c.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(c.error());
    ScopedTmpfs d(base / "D");
    ASSERT_TRUE(d.mounted());
    // E exists only as a plain folder, which must not count as a mount point nor mark the letter
    // used.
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
