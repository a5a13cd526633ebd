// The mount table: what it says about folders named in every way a caller may name them, and that
// it answers about a mount whose server never answers without ever waiting on that mount.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "tests/support/Mounts.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvel::platform;
using tarvel::test::AbortFuseConnection;
using tarvel::test::ScopedEnv;
using tarvel::test::ScopedTmpfs;
using tarvel::test::SilentFuseMount;
using tarvel::test::TempDir;

// Formats a path's st_dev as "major:minor", the form MountDevice is compared against; a failed
// stat gives text that no device number can match.
std::string DeviceOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "stat failed";
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

TEST(MountTable, FindsAMountHoweverItsFolderIsNamed)
{
    TempDir dir("mounttable");
    // Space, tab, newline and backslash are escaped in the table; the parent is reached through a
    // link in some of the names.
    const std::string odd = dir.str() + "/a b\tc\nd\\e";
    ScopedTmpfs plain(dir.str() + "/plain");
    if (!plain.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(plain.error());
    ScopedTmpfs escaped(odd);
    ASSERT_TRUE(escaped.mounted());
    fs::create_directory(dir / "empty");
    fs::create_directory_symlink(dir.path(), dir / "link");

    struct Case {
        std::string asked;
        bool mounted;
    };
    // Trailing slashes, dot and dot-dot, a parent reached through the link and the escaped name
    // must all lead to the table's entry; a plain folder, a missing path, a path inside a mount
    // and the link itself are not mount points.
    const Case cases[] = {
        {dir.str() + "/plain", true},
        {dir.str() + "/plain/", true},
        {dir.str() + "/./empty/../plain", true},
        {dir.str() + "/link/plain", true},
        {odd, true},
        {dir.str() + "/link/a b\tc\nd\\e", true},
        {dir.str() + "/empty", false},
        {dir.str() + "/missing", false},
        {dir.str() + "/plain/inside", false},
        {dir.str() + "/link", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(c.mounted, IsMountPoint(c.asked));
        EXPECT_EQ(c.mounted, MountDevice(c.asked).has_value());
        // Every mounted case is a tmpfs; a path that is not a mount point gets no type at all.
        EXPECT_EQ(c.mounted ? std::optional<std::string>("tmpfs") : std::nullopt, MountType(c.asked));
        if (c.mounted) {
            // The reported device must be the one stat sees through the name as the caller gave
            // it.
            EXPECT_EQ(DeviceOf(c.asked), MountDevice(c.asked).value_or("none"));
        }
    }
    // The link is resolved and the trailing slash dropped, giving the name as the table holds it.
    EXPECT_EQ(dir.str() + "/plain", MountTablePath(dir.str() + "/link/plain/"));
    EXPECT_EQ("/", MountTablePath("/"));
    EXPECT_TRUE(IsMountPoint("/"));
}

TEST(MountTable, TheMountOnTopIsTheOneThatShows)
{
    TempDir dir("mounttable");
    const std::string folder = dir.str() + "/stacked";
    ScopedTmpfs below(folder);
    if (!below.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(below.error());
    // Keeps the lower mount's device to compare against the stacked one and against what shows
    // after the stacked one goes.
    const std::string first = MountDevice(folder).value_or("none");
    {
        ScopedTmpfs above(folder);
        ASSERT_TRUE(above.mounted());
        // With a second tmpfs stacked on the same folder, MountDevice must report the upper mount,
        // which is also the one stat sees.
        EXPECT_NE(first, MountDevice(folder).value_or("none"));
        EXPECT_EQ(DeviceOf(folder), MountDevice(folder).value_or("none"));
    }
    // The upper mount is gone once its block ends, so the lower one shows again.
    EXPECT_EQ(first, MountDevice(folder).value_or("none"));
}

// Runs `ask` in a child and returns what it wrote, or nullopt when it had not answered within the
// limit (the child is then killed: a wait on a FUSE request ends with SIGKILL).
std::optional<std::string> AnswerFromChild(const std::function<std::string()>& ask, int closeInChild,
                                           std::chrono::seconds limit)
{
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of any program that this process or the child later runs.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        close(fds[0]);
        // The device stays with the parent, so that its end aborts the connection.
        if (closeInChild >= 0) close(closeInChild);
        const std::string answer = ask();
        const bool ok = write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        // _exit leaves at once, skipping atexit handlers and gtest's own teardown in the forked
        // copy of the test process.
        _exit(ok ? 0 : 1);
    }
    // The parent closes its write end, so the read loop sees end of file as soon as the child's
    // end closes.
    close(fds[1]);
    std::optional<std::string> answer;
    pollfd p{fds[0], POLLIN, 0};
    // poll returns as soon as the pipe has data or the child's end has closed; the read loop then
    // runs until end of file.
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) > 0) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        answer = text;
    } else {
        kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    // The child is reaped in every case, killed or not, and the wait is retried when a signal
    // interrupts it, so no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return answer;
}

TEST(MountTable, AnswersAboutAMountWhoseServerNeverAnswers)
{
    TempDir dir("mounttable");
    // The drive-letter folders are placed under the temp folder through this variable, so C's
    // folder lies inside dir.
    ScopedEnv base("TARVEL_MOUNT_BASE", dir.str());
    const std::string letterC = GetDriveLetterFolder(L'C').string();
    fs::create_directory(letterC);
    // D is an existing folder with nothing mounted on it, so it must still be listed as free.
    fs::create_directory(dir / "D");
    {
        SilentFuseMount silent(letterC);
        if (!silent.mounted()) GTEST_SKIP() << "cannot mount FUSE here: " << std::strerror(silent.error());
        // The questions run in a child, so a hang on the mount can be ended with SIGKILL; the
        // child closes the FUSE device, leaving the parent as its only holder.
        const auto answer = AnswerFromChild(
            [&] {
                char letters[kDriveLetterBufferSize];
                const bool listed = GetFreeDriveLetters(letters);
                return std::string(IsMountPoint(letterC) ? "mounted" : "not mounted") + " " +
                       MountType(letterC).value_or("no type") + " " +
                       (MountDevice(letterC) ? "device" : "no device") + " " +
                       (listed ? std::string(letters) : "no letters");
            },
            silent.deviceFd(), std::chrono::seconds(60));
        ASSERT_TRUE(answer.has_value()) << "the question hung on the silent mount";
        // All four answers must come back: the mount point, its FUSE type, a device, and every
        // letter from D on as free, with only the mounted C missing.
        EXPECT_EQ(std::string("mounted ") + SilentFuseMount::kType + " device DEFGHIJKLMNOPQRSTUVWXYZ", *answer);

        // The teardown's abort lets go of everyone who asks the mount itself.
        ASSERT_TRUE(AbortFuseConnection(letterC));
        const auto afterAbort = AnswerFromChild(
            [&] {
                struct stat st {};
                return std::string(stat(letterC.c_str(), &st) == 0 ? "answered" : std::strerror(errno));
            },
            silent.deviceFd(), std::chrono::seconds(60));
        // After the abort, a stat of the mount itself fails with ENOTCONN instead of hanging;
        // "hung" stands in for no answer, so the comparison fails visibly.
        EXPECT_EQ(std::string(std::strerror(ENOTCONN)), afterAbort.value_or("hung"));
    }
    // SilentFuseMount ends with its block, and its entry must then be gone from the table.
    EXPECT_FALSE(IsMountPoint(letterC)) << "the silent mount was left behind";
}

} // namespace
