/*
 * Tests the helpers that read, write and append whole files through wide or narrow paths and
 * report errors through the Win32-style last-error value. GetFolderSize, which walks a folder
 * tree, is tested here too. The file tests cover binary content, truncation on write, creation on
 * append, and refusal of FIFOs, folders and NUL-bearing paths. They also cover short writes to
 * /dev/full and a read too large for memory. ReadFileData returns a new[] array the caller frees
 * with delete[], and on failure it leaves both output arguments as they were. Tests that need
 * reduced privileges or a small address space run inside gtest death-test children, so those
 * limits stay out of the rest of the run.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/win/Win32Error.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;

// Writes content verbatim through a temporary stream that closes, and so flushes, at the end of
// the statement.
void WriteRaw(const fs::path& p, const std::string& content)
{
    std::ofstream(p, std::ios::binary) << content;
}

const unsigned char* U(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Checks only the owner's write bit, the one the helpers under test are expected to add.
bool OwnerWritable(const fs::path& p)
{
    return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

TEST(FileData, AppendAfterWriteKeepsHeaderFirst)
{
    TempDir dir;
    const std::wstring path = (dir.path() / "file.bin").wstring();
    std::string header(1024, '\0');
    // i*7 wraps within a char, so the header holds a wide spread of byte values starting with a
    // zero, which checks that nothing stops at a NUL or treats the data as text.
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<char>(i * 7);
    const std::string tail = "appended tail";

    ASSERT_TRUE(WriteFileData(path, U(header), header.size()));
    ASSERT_TRUE(AppendFileData(path, U(tail), tail.size()));

    unsigned char* data = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(ReadFileData(path, &data, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), header + tail);
    delete[] data;

    // Writing again truncates.
    ASSERT_TRUE(WriteFileData(path, U(tail), tail.size()));
    EXPECT_EQ(ReadFileBytes(dir.path() / "file.bin"), tail);
}

TEST(FileData, AppendCreatesMissingFileAndEmptyFileReadsAsEmpty)
{
    TempDir dir;
    const std::string path = (dir.path() / "new.log").string();
    ASSERT_TRUE(AppendFileData(path, U("line\n"), 5));
    EXPECT_EQ(ReadFileBytes(path), "line\n");

    WriteRaw(dir.path() / "empty", "");
    unsigned char* data = nullptr;
    std::size_t length = 99;
    ASSERT_TRUE(ReadFileData((dir.path() / "empty").string(), &data, &length));
    EXPECT_EQ(length, 0u);
    // An empty file still yields a non-null array, so callers can delete[] it just as they would
    // after any other read.
    EXPECT_NE(data, nullptr);
    delete[] data;
}

TEST(FileData, NonAsciiWidePathIsUtf8OnDisk)
{
    TempDir dir;
    const std::wstring name = L"\u6587\u4ef6\U0001F600.bin";
    ASSERT_TRUE(WriteFileData((dir.path().wstring() + L"/" + name), U("x"), 1));
    EXPECT_TRUE(fs::exists(dir.path() / "\xe6\x96\x87\xe4\xbb\xb6\xf0\x9f\x98\x80.bin"));
}

TEST(FileData, MissingFileFailsAndLeavesOutputs)
{
    TempDir dir;
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    std::size_t length = 7;
    // The last error is cleared first, so the check below sees the value set by this failed read.
    SetLastError(0);
    EXPECT_FALSE(ReadFileData((dir.path() / "missing").wstring(), &data, &length));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(length, 7u);
    // A write or append into a folder that does not exist fails instead of creating the path.
    EXPECT_FALSE(WriteFileData((dir.path() / "no" / "such" / "dir").string(), U("x"), 1));
    EXPECT_FALSE(AppendFileData((dir.path() / "no" / "such" / "dir").string(), U("x"), 1));
}

TEST(FileData, FifoOrFolderIsRefusedWithoutWaiting)
{
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    EXPECT_FALSE(ReadFileData(fifo.string(), &data, &length));
    // Opening a FIFO for writing with no reader would normally block, so the write has to be
    // refused without waiting on the open.
    EXPECT_FALSE(WriteFileData(fifo.string(), U("x"), 1)); // no reader: must not block
    EXPECT_FALSE(ReadFileData(dir.path().wstring(), &data, &length));
    EXPECT_EQ(data, nullptr);
}

TEST(FileData, EmbeddedNulInPathIsRefused)
{
    TempDir dir;
    // The NUL sits right after "a", so a path cut at the NUL would create "a"; the check after the
    // call shows nothing was created.
    const std::string path = (dir.path() / "a").string() + std::string(1, '\0') + "b";
    EXPECT_FALSE(WriteFileData(path, U("x"), 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(FileData, ShortWriteIsReportedAsFailure)
{
    // /dev/full opens fine and refuses every byte: the write must not be reported as done.
    const std::string data(4096, 'x');
    SetLastError(0);
    // /dev/full accepts the open and fails each write, which must come back as ERROR_DISK_FULL.
    EXPECT_FALSE(WriteFileData(std::string("/dev/full"), U(data), data.size()));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(AppendFileData(std::wstring(L"/dev/full"), U(data), data.size()));
}

TEST(FileData, ReadOnlyFileIsMadeOwnerWritable)
{
    TempDir dir;
    const fs::path p = dir.path() / "ro.txt";
    WriteRaw(p, "old");
    // Leaves owner read and group read only, so the write must add owner write while keeping the
    // group bit.
    fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
    ASSERT_TRUE(WriteFileData(p.string(), U("new"), 3));
    EXPECT_TRUE(OwnerWritable(p));
    // Only the owner's write bit is added.
    EXPECT_EQ(fs::status(p).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(ReadFileBytes(p), "new");
}

TEST(FileData, FileLargerThanMemoryFailsCleanly)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit cannot be combined with a sanitizer's shadow memory";
#else
    // A sparse 3 GiB file is past what a signed 32-bit size can describe; in a child limited to 1 GiB
    // of address space the read must fail with an error instead of crashing or reading garbage.
    TempDir dir;
    const fs::path p = dir.path() / "big.bin";
    {
        std::ofstream(p, std::ios::binary);
    }
    // 3ull << 30 is 3 GiB; the file is sparse, so it takes no real disk space.
    fs::resize_file(p, 3ull << 30);
    // The threadsafe style runs the block in a freshly started copy of the test program, so the
    // address-space limit set inside stays in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if, under a 1 GiB address-space limit, the read failed, left data
    // null and set ERROR_NOT_ENOUGH_MEMORY; a crash or any other outcome fails the test.
    EXPECT_EXIT(
        {
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 1ull << 30;
            setrlimit(RLIMIT_AS, &limit);
            unsigned char* data = nullptr;
            std::size_t length = 0;
            const bool ok = ReadFileData(p.string(), &data, &length);
            _exit(!ok && data == nullptr && GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// Builds a three-level tree of 10, 20 and 30 bytes, so a full walk totals 60.
class FolderSizeTest : public ::testing::Test {
protected:
    // root/a (10) , root/sub/b (20), root/sub/deeper/c (30)
    void SetUp() override
    {
        fs::create_directories(root / "sub" / "deeper");
        WriteRaw(root / "a", std::string(10, 'a'));
        WriteRaw(root / "sub" / "b", std::string(20, 'b'));
        WriteRaw(root / "sub" / "deeper" / "c", std::string(30, 'c'));
    }
    TempDir dir;
    // Declared after dir, so it is built from the temporary folder that already exists.
    fs::path root = dir.path() / "root";
};

TEST_F(FolderSizeTest, SumsEveryDepthAndMakesFoldersWritable)
{
    // sub loses its write bit, and the walk is expected to give it back.
    fs::permissions(root / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    ULONGLONG size = 0;
    EXPECT_EQ(GetFolderSize(root.wstring(), size), ERROR_SUCCESS);
    EXPECT_EQ(size, 60u);
    EXPECT_TRUE(OwnerWritable(root / "sub"));
}

TEST_F(FolderSizeTest, SymbolicLinksAreNotFollowed)
{
    // Following these links would loop forever through "loop", count sub's 50 bytes again through
    // "again" and add 10 through "link-to-file"; a total of 60 shows none was followed.
    fs::create_directory_symlink(root, root / "sub" / "deeper" / "loop"); // a cycle back to the top
    fs::create_directory_symlink(root / "sub", root / "again");
    fs::create_symlink(root / "a", root / "link-to-file");
    ULONGLONG size = 0;
    EXPECT_EQ(GetFolderSize(root.wstring(), size), ERROR_SUCCESS);
    EXPECT_EQ(size, 60u);
}

TEST_F(FolderSizeTest, SizesAreSummedIn64Bits)
{
    {
        std::ofstream(root / "sub" / "sparse", std::ios::binary);
    }
    // 5 GiB alone exceeds the 4 GiB that 32 bits can hold, so a narrower sum would wrap and miss 5
    // GiB plus 60.
    fs::resize_file(root / "sub" / "sparse", 5ull << 30);
    ULONGLONG size = 0;
    EXPECT_EQ(GetFolderSize(root.wstring(), size), ERROR_SUCCESS);
    EXPECT_EQ(size, (5ull << 30) + 60u);
}

TEST_F(FolderSizeTest, MissingFolderReportsErrorAndLeavesSize)
{
    ULONGLONG size = 77;
    // The two codes tell a missing path from one that exists but is a file, and size keeps its 77
    // in both cases.
    EXPECT_EQ(GetFolderSize((root / "missing").wstring(), size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(GetFolderSize((root / "a").wstring(), size), ERROR_PATH_NOT_FOUND); // a file, not a folder
    EXPECT_EQ(size, 77u);
}

TEST_F(FolderSizeTest, UnlistableSubFolderCountsZero)
{
    // Root can list any folder, so the walk runs in a child that gives up root (or, when the tests
    // do not run as root, simply cannot read a mode-000 folder).
    fs::permissions(root / "sub" / "deeper", fs::perms::none);
    // dir itself gets full access so that the unprivileged child can reach root through it.
    fs::permissions(dir.path(), fs::perms::all);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The group is dropped before the user, since after setuid the group could no longer change;
    // exit 2 marks a failed drop. With deeper unreadable, only a and b count: 10 + 20 = 30.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            ULONGLONG size = 0;
            const DWORD rc = GetFolderSize(root.wstring(), size);
            _exit(rc == ERROR_SUCCESS && size == 30 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Giving deeper its owner rights back lets TempDir remove the tree afterwards.
    fs::permissions(root / "sub" / "deeper", fs::perms::owner_all);
}

TEST(ModuleDirectory, IsFolderOfRunningProgramWithTrailingSlash)
{
    std::wstring dir;
    ASSERT_TRUE(GetModuleDirectory(dir));
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), L'/');
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Appending an empty component adds a trailing slash to the executable's folder, matching the
    // form GetModuleDirectory returns.
    EXPECT_EQ(fs::path(dir), exe.parent_path() / "");
}

} // namespace
