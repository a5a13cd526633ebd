/*
 * Checks OpenForAppend and AppendWhole. Given a folder handle from OpenFolderNoFollow,
 * OpenForAppend opens only a regular file that has one link, reports each refused case in errno,
 * and creates a name only when asked to and only if it is missing. AppendWhole either adds the
 * whole record or, when the write stops part way, leaves the file as it was.
 */
#include "platform/service/SafeFile.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace tarvel::platform;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;
namespace fs = std::filesystem;

// Only a regular file of one name is opened for appending, and only a missing one is created.
TEST(SafeFile, AppendOpensOnlyAPlainFileOfOneName)
{
    TempDir dir("safefile");
    std::ofstream((dir / "plain").string()) << "abc";
    fs::create_symlink(dir / "plain", dir / "link");
    std::ofstream((dir / "linked").string()) << "x";
    // A second hard link gives both names a link count of two, and the table expects EMLINK for
    // it.
    fs::create_hard_link(dir / "linked", dir / "second");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    fs::create_directory(dir / "folder");
    auto folder = OpenFolderNoFollow(dir.str());
    ASSERT_TRUE(folder.Valid());

    struct Case {
        const char* name;
        bool create;
        int error; // 0: opens
    } cases[] = {
        {"plain", false, 0}, {"plain", true, EEXIST}, {"missing", false, ENOENT}, {"link", false, ELOOP},
        {"second", false, EMLINK}, {"fifo", false, ENXIO}, {"folder", false, EISDIR}, {"new", true, 0},
    };
    for (const auto& c : cases) {
        // Cleared so that a value left by an earlier case can't pass the errno check.
        errno = 0;
        auto file = OpenForAppend(folder.Get(), c.name, c.create);
        EXPECT_EQ(file.has_value(), c.error == 0) << c.name;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
    }
    auto file = OpenForAppend(folder.Get(), "plain", false);
    ASSERT_TRUE(file);
    // size starts at the bytes already there, which is 3 for "abc".
    EXPECT_EQ(file->size, 3u);
    EXPECT_TRUE(AppendWhole(*file, "def", 3));
    EXPECT_EQ(ReadFileBytes(dir / "plain"), "abcdef");
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    // The new file was created with mode 0644, compared here over the permission and special bits
    // only.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A record that goes in only in part (here: the file-size limit) is cut back off.
TEST(SafeFile, AnAppendThatFailsHalfWayLeavesNothing)
{
    TempDir dir("safefile");
    std::ofstream((dir / "log").string()) << "1234";
    // Forked so that the file-size limit and the ignored signal stay with the child.
    pid_t child = fork();
    if (child == 0) {
        // Ignored, so a write past the limit fails instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        // An 8-byte limit: the 4 bytes already there leave room for only half of "abcdefgh".
        rlimit limit{8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto folder = OpenFolderNoFollow(dir.str());
        auto file = OpenForAppend(folder.Get(), "log", false);
        _exit(file && !AppendWhole(*file, "abcdefgh", 8) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFileBytes(dir / "log"), "1234");
}
