/*
 * Checks the mount helpers from DokanMount.h by their visible results: the text printed for each
 * Dokan result code, how a drive letter or path becomes a mount folder, which folders may take a
 * volume, and which box's backing folder collides with a mount folder. The folder and overlap
 * tests build real directories, symlinks and mounts in a TempDir, so their outcome depends on the
 * file system and not on strings alone. The bind-mount case needs root and stops the test when the
 * mount fails. The FUSE case runs in a child process, so its mount namespace and any hang stay out
 * of the test process.
 */
#include "drive/mount/DokanMount.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tests/support/ForkChild.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;

namespace {

TEST(PrintfDokanError, WritesEachResultsText)
{
    const struct {
        int result;
        const char* text;
    } cases[] = {
        {0, "Success\n"},
        {-1, "Error\n"},
        {-2, "Bad Drive letter\n"},
        {-3, "Can't install driver\n"},
        {-4, "Driver something wrong\n"},
        {-5, "==============================\nCan't assign a drive letter\n==============================\n"},
        {-6, "Mount point error\n"},
        {-7, "Version error\n"},
        {-8, "Unknown error: -8\n"},
        {42, "Unknown error: 42\n"},
    };
    // Stderr is captured and read back once per case, so each expectation sees only that call's
    // output; -8 and 42 show that a code outside those listed gets the generic "Unknown error"
    // line with its number.
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        printfDokanError(c.result);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text) << c.result;
    }
}

TEST(MountFolder, DriveLettersMapToTheirFolderUnderTheBase)
{
    // With the base set to /tmp/base, a single letter, with or without a colon and in either case,
    // becomes the upper-case folder under the base; anything else, even two letters, is kept as
    // the path it is.
    ScopedEnv base("TARVEL_MOUNT_BASE", "/tmp/base");
    EXPECT_EQ(GetMountFolder(L"E"), std::filesystem::path("/tmp/base/E"));
    EXPECT_EQ(GetMountFolder(L"e:"), std::filesystem::path("/tmp/base/E"));
    EXPECT_EQ(GetMountFolder(L"/mnt/drive"), std::filesystem::path("/mnt/drive"));
    EXPECT_EQ(GetMountFolder(L"EF"), std::filesystem::path("EF"));
    // Only a letter alone or followed by a colon counts as a drive letter; a digit or a trailing
    // slash does not.
    EXPECT_TRUE(IsDriveLetterMountPoint(L"Z:"));
    EXPECT_FALSE(IsDriveLetterMountPoint(L"1"));
    EXPECT_FALSE(IsDriveLetterMountPoint(L"E:/"));
}

// A folder bind-mounted onto itself for the life of the object.
class BindMount {
public:
    // MS_BIND makes the folder a mount point of itself without changing its content, which is what
    // CheckMountFolder must refuse; ok_ stays false when the call fails, as it does without the
    // right to mount.
    explicit BindMount(const std::filesystem::path& folder) : folder_(folder)
    {
        ok_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        // MNT_DETACH detaches lazily, so the mount goes even if something still uses the folder;
        // nothing is unmounted when the mount never happened.
        if (ok_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    std::filesystem::path folder_;
    bool ok_ = false;
};

TEST(MountFolder, OnlyAnEmptyFolderThatIsNoMountPointTakesAVolume)
{
    TempDir dir("mountcheck");
    std::filesystem::create_directory(dir / "empty");
    std::filesystem::create_directory(dir / "full");
    std::ofstream(dir / "full" / "f") << "x";
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "mounted");

    // Only the empty folder is accepted; a folder holding a file, a plain file, a missing path and
    // an empty path are all refused with the same code.
    EXPECT_EQ(CheckMountFolder(dir / "empty"), DOKAN_SUCCESS);
    EXPECT_EQ(CheckMountFolder(dir / "full"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(dir / "file"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(dir / "missing"), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_EQ(CheckMountFolder(""), DOKAN_MOUNT_POINT_ERROR);
    {
        BindMount bind(dir / "mounted");
        ASSERT_TRUE(bind.ok()) << "bind mount needs root";
        EXPECT_EQ(CheckMountFolder(dir / "mounted"), DOKAN_MOUNT_POINT_ERROR);
    }
    // Once the bind mount is detached at the end of the inner scope, the same folder is accepted
    // again, so the refusal came from the mount alone.
    EXPECT_EQ(CheckMountFolder(dir / "mounted"), DOKAN_SUCCESS);
}

// The backing path is widened one char per byte, with no UTF-8 decoding, so only ASCII paths keep
// their meaning in realPath.
SafeboxData BoxAt(const std::wstring& name, const std::filesystem::path& backing)
{
    SafeboxData box;
    box.name = name;
    const std::string text = backing.string();
    box.realPath = std::wstring(text.begin(), text.end());
    return box;
}

// A box that is, holds or lies in the mount folder is found, however either path is spelt.
TEST(BoxOverlap, ABoxOnTheMountFoldersPathIsFound)
{
    TempDir dir("overlap");
    namespace fs = std::filesystem;
    // The base is made canonical so that a symlinked temp directory cannot make the expected
    // prefixes differ from what the code under test resolves.
    const fs::path base = fs::canonical(dir.path());
    fs::create_directory(base / "mnt");
    fs::create_directory(base / "data");
    fs::create_directory(base / "mnt-data");
    fs::create_directory_symlink(base / "mnt", base / "link-to-mnt");
    // "alias" points back at the base, and "link-to-link" is a relative link to "link-to-mnt", so
    // reaching mnt through it takes two symlink hops.
    fs::create_directory_symlink(base, base / "alias");
    fs::create_directory_symlink("link-to-mnt", base / "link-to-link");
    const struct Case {
        fs::path mount;
        fs::path backing;
        bool overlaps;
    } cases[] = {
        {base / "mnt", base / "mnt", true},
        {base / "mnt/", base / "mnt", true},
        {base / "mnt", base / "mnt" / "inner", true},
        {base / "mnt", base, true},
        {base / "mnt", "/", true},
        {base / "mnt", base / "link-to-mnt", true},
        {base / "mnt", base / "link-to-link" / "inner", true},
        {base / "alias" / "mnt", base / "mnt", true},
        {base / "mnt", base / "alias" / "data" / ".." / "mnt", true},
        {base / "mnt" / "letter", base / "mnt", true}, // a mount folder that is not there yet
        {base / "mnt", base / "data", false},
        {base / "mnt", base / "mnt-data", false},
        {base / "mnt", base / "mnt" / ".." / "data", false},
        {base / "mnt-data", base / "mnt", false},
    };
    // "mnt-data" shares a string prefix with "mnt" but is a different component, so it must not
    // count; "mnt/../data" folds to the sibling "data", which does not overlap either.
    for (const Case& c : cases) {
        const auto found = BoxOverlappingMountFolder(c.mount, {BoxAt(L"Box", c.backing)});
        EXPECT_EQ(found.has_value(), c.overlaps) << c.mount << " and " << c.backing;
    }
    // The first box that overlaps is named.
    const auto found = BoxOverlappingMountFolder(
        base / "mnt", {BoxAt(L"Data", base / "data"), BoxAt(L"Outer", base), BoxAt(L"Same", base / "mnt")});
    ASSERT_TRUE(found.has_value());
    // Data is passed over, and Outer, which holds mnt, is returned ahead of Same even though Same
    // matches exactly: the first box in list order wins.
    EXPECT_EQ(*found, L"Outer");
}

// Paths on a FUSE file system whose server never answers are compared as written: the question
// returns. The mount lives in a mount namespace of a child process, so it goes with the child.
TEST(BoxOverlap, NothingOnAFuseMountIsAskedAbout)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDir dir("overlapfuse");
    namespace fs = std::filesystem;
    const fs::path base = fs::canonical(dir.path());
    const fs::path silent = base / "silent";
    fs::create_directory(silent);
    fs::create_directory(base / "data");
    // An answer of 'n' alone means the silent FUSE mount could not be set up in the child.
    const auto answer = tarvel::test::BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
        // SIGALRM's default action ends the child, so a hang shows up as no answer instead of a
        // stuck test.
        alarm(20); // a question that reached the silent server would never return
        // Making / recursively private keeps the new mount from propagating back into the parent's
        // namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::vector<unsigned char>{'n'};
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::vector<unsigned char>{'n'};
        // The fd is the open /dev/fuse handle; nothing in the child ever reads it, so any request
        // the kernel sends to this file system waits for good.
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("silent", silent.c_str(), "fuse.silent", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return std::vector<unsigned char>{'n'};
        std::vector<unsigned char> out;
        auto ask = [&](const fs::path& mount, const fs::path& backing) {
            out.push_back(BoxOverlappingMountFolder(mount, {BoxAt(L"Box", backing)}) ? '1' : '0');
        };
        ask(base / "mnt", silent);                         // the server's mount point as a backing folder
        ask(base / "mnt", silent / "box");                 // a backing folder inside it
        ask(silent / "mnt", base / "data");                // a mount folder inside it
        ask(silent / "box" / "mnt", silent / "box");       // both inside it: compared as written
        ask(silent / "mnt", silent / "other" / ".." / "mnt");
        return out;
    });
    ASSERT_TRUE(answer.has_value()) << "the question hung, or no silent FUSE mount could be made";
    if (*answer == std::vector<unsigned char>{'n'}) GTEST_SKIP() << "no FUSE mount could be made here";
    // The first three pairs have the FUSE mount on one side only and do not overlap as written;
    // the last two overlap, the fifth only after "other/.." is folded lexically, so ".." is still
    // removed without asking the file system.
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "00011");
}

} // namespace
