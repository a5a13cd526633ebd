/*
 * Checks the platform's Win32 file calls on Linux by looking at the same file through POSIX calls:
 * reads and writes at offsets, end of file, times, byte-range locks, file information and
 * attributes, free space, and one handle shared by several threads. Each test works in the
 * fixture's folder through its helpers (Open, MakeFile, ReadPosix, Posix, Wide, Exists), so the
 * Win32 side and the POSIX side name the same file. At builds the OVERLAPPED that carries an
 * explicit offset. LockSeenFromOutside asks the kernel which lock a separate open file description
 * would run into.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/fileapi/FileTime.h"
#include "tests/platform/fileapi/FileApiFixture.h"

namespace tarvel::test {
namespace {

using platform::FileHandle;

// Splits a 64-bit offset into the two 32-bit halves OVERLAPPED holds. For example, 1<<33 gives
// Offset 0 and OffsetHigh 2, and ~0 gives 0xFFFFFFFF in both halves, which the test below uses to
// write at the end.
OVERLAPPED At(ULONGLONG offset)
{
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Every open shares reading, writing and deletion, so the lock tests meet lock conflicts rather
// than sharing violations.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST_F(FileApiTest, ReadsAndWritesAtOffsets)
{
    FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_TRUE(h.valid());
    DWORD n = 0;
    OVERLAPPED at10 = At(10);
    // Writing at 10 into an empty file leaves bytes 0 to 9 as zeros until "abc" fills 0 to 2,
    // hence 3 letters, 7 NULs, then the digits.
    ASSERT_TRUE(WriteFile(h.get(), "0123456789", 10, &n, &at10));
    EXPECT_EQ(n, 10u);
    OVERLAPPED at0 = At(0);
    ASSERT_TRUE(WriteFile(h.get(), "abc", 3, &n, &at0));
    EXPECT_EQ(ReadPosix("f"), std::string("abc", 3) + std::string(7, '\0') + "0123456789");

    char buf[32] = {};
    OVERLAPPED at12 = At(12);
    // Reading 4 bytes at 12 gives "2345" from the digits at 10 to 19, and moves the file pointer
    // to 16.
    ASSERT_TRUE(ReadFile(h.get(), buf, 4, &n, &at12));
    EXPECT_EQ(std::string(buf, n), "2345");
    // The file pointer follows the last transfer, as on a synchronous Windows handle.
    ASSERT_TRUE(ReadFile(h.get(), buf, 100, &n, nullptr));
    // Asks for 100 bytes, but only the 4 between the pointer at 16 and the end at 20 are there.
    EXPECT_EQ(std::string(buf, n), "6789");
    // At and past the end: success with nothing read.
    ASSERT_TRUE(ReadFile(h.get(), buf, 4, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // An offset of 2^33, far past the 20-byte end, reads nothing and still succeeds.
    OVERLAPPED far = At(1ull << 33);
    ASSERT_TRUE(ReadFile(h.get(), buf, 4, &n, &far));
    EXPECT_EQ(n, 0u);

    // All ones: append at the end whatever the pointer says.
    OVERLAPPED toEnd = At(~0ull);
    ASSERT_TRUE(WriteFile(h.get(), "END", 3, &n, &toEnd));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
    // The 20 bytes written before, plus the 3 appended, give 23.
    EXPECT_EQ(size.QuadPart, 23);

    LARGE_INTEGER pos{}, dist{};
    dist.QuadPart = -3;
    ASSERT_TRUE(SetFilePointerEx(h.get(), dist, &pos, FILE_END));
    // -3 from the end at 23 is 20, where "END" begins.
    EXPECT_EQ(pos.QuadPart, 20);
    ASSERT_TRUE(ReadFile(h.get(), buf, 10, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "END");
    dist.QuadPart = -1;
    // A position before the start is refused with ERROR_NEGATIVE_SEEK rather than clamped to 0.
    EXPECT_FALSE(SetFilePointerEx(h.get(), dist, &pos, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
}

TEST_F(FileApiTest, AppendOnlyAccessWritesAtTheEnd)
{
    MakeFile("f", "head");
    // FILE_APPEND_DATA without FILE_WRITE_DATA sends every write to the end, so the explicit
    // offset 0 is ignored and "+tail" lands after "head".
    FileHandle h = Open("f", FILE_APPEND_DATA, 0, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    DWORD n;
    OVERLAPPED at0 = At(0);
    ASSERT_TRUE(WriteFile(h.get(), "+tail", 5, &n, &at0));
    EXPECT_EQ(ReadPosix("f"), "head+tail");
}

TEST_F(FileApiTest, EndOfFileMovesUpAndDown)
{
    MakeFile("f", "0123456789");
    FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    LARGE_INTEGER to{};
    to.QuadPart = 4;
    ASSERT_TRUE(SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN));
    // SetEndOfFile cuts the file at the pointer, 4. The second call at 8 grows it, and the new
    // bytes read as zeros.
    ASSERT_TRUE(SetEndOfFile(h.get()));
    EXPECT_EQ(ReadPosix("f"), "0123");
    to.QuadPart = 8;
    ASSERT_TRUE(SetFilePointerEx(h.get(), to, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h.get()));
    EXPECT_EQ(ReadPosix("f"), std::string("0123") + std::string(4, '\0'));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h.get(), &size));
    EXPECT_EQ(size.QuadPart, 8);
    EXPECT_TRUE(FlushFileBuffers(h.get()));
}

TEST_F(FileApiTest, TimesRoundTripThroughFiletime)
{
    MakeFile("f", "x");
    FileHandle h = Open("f", GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    // 2001-02-03 04:05:06.1234567 UTC and 1999-12-31 23:59:59 UTC, worked out by hand:
    // (981173106 + 11644473600) s * 10^7 + 1234567 and (946684799 + 11644473600) s * 10^7.
    const FILETIME write = platform::FileTimeFromTicks(126256467061234567ull);
    const FILETIME access = platform::FileTimeFromTicks(125911583990000000ull);
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, &access, &write));

    struct stat st {};
    ASSERT_EQ(::stat(Posix("f").c_str(), &st), 0);
    // Ticks are 100 ns units, so the 1234567 ticks past the whole second read back as 123456700
    // ns.
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
    EXPECT_EQ(st.st_atim.tv_sec, 946684799);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);

    FILETIME c{}, a{}, w{};
    ASSERT_TRUE(GetFileTime(h.get(), &c, &a, &w));
    EXPECT_EQ(platform::FileTimeToTicks(w), 126256467061234567ull);
    EXPECT_EQ(platform::FileTimeToTicks(a), 125911583990000000ull);

    // A zero time, or none, keeps what is there.
    const FILETIME zero{0, 0};
    const FILETIME later = platform::FileTimeFromTicks(126256467061234567ull + 10000000ull);
    // The zero access time keeps the earlier access time, while the write time moves 10^7 ticks,
    // one second, later.
    ASSERT_TRUE(SetFileTime(h.get(), nullptr, &zero, &later));
    ASSERT_TRUE(GetFileTime(h.get(), nullptr, &a, &w));
    EXPECT_EQ(platform::FileTimeToTicks(a), 125911583990000000ull);
    EXPECT_EQ(platform::FileTimeToTicks(w), 126256467061234567ull + 10000000ull);

    FileHandle readOnly = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // A handle without FILE_WRITE_ATTRIBUTES may not set times.
    EXPECT_FALSE(SetFileTime(readOnly.get(), nullptr, nullptr, &write));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Asks the kernel, through a descriptor of its own, which lock would stop a write lock on one
// byte: F_UNLCK when none would.
short LockSeenFromOutside(const std::filesystem::path& path, off_t byte, off_t* start = nullptr,
                          off_t* len = nullptr)
{
    // A fresh open is its own open file description. F_OFD_GETLK therefore reports locks held
    // through the tested handle even though this process holds them; process-owned F_GETLK would
    // not report them.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    // F_OFD_GETLK rewrites fl: l_type becomes F_UNLCK when nothing conflicts, or else fl describes
    // the blocking lock and its range.
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
    ::close(fd);
    if (start) *start = fl.l_start;
    if (len) *len = fl.l_len;
    return fl.l_type;
}

TEST_F(FileApiTest, LocksAreOpenFileDescriptionLocksAtTheGivenRange)
{
    MakeFile("f", std::string(200, 'x'));
    FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    // Locks bytes 100 to 149: offset 100, length 50, both high halves 0.
    ASSERT_TRUE(LockFile(h.get(), 100, 0, 50, 0));

    off_t start = 0, len = 0;
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), 120, &start, &len), F_WRLCK);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(len, 50);
    // Byte 99 lies just before the range and byte 150 just after it, so neither is taken.
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), 99), F_UNLCK);
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), 150), F_UNLCK);

    // A second open of the same file is another description: the range is taken for it.
    FileHandle other = Open("f", GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    ASSERT_TRUE(other.valid());
    // The range 140 to 159 overlaps 140 to 149, which h holds.
    EXPECT_FALSE(LockFile(other.get(), 140, 0, 20, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // The range 150 to 159 starts right after h's range, so it is free.
    EXPECT_TRUE(LockFile(other.get(), 150, 0, 10, 0));
    // Windows locks are exclusive even against their own handle.
    EXPECT_FALSE(LockFile(h.get(), 149, 0, 1, 0));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

    // Unlocking needs the exact range.
    EXPECT_FALSE(UnlockFile(h.get(), 100, 0, 10, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
    ASSERT_TRUE(UnlockFile(h.get(), 100, 0, 50, 0));
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), 120), F_UNLCK);
    // With h's range gone, other can take 100 to 149 itself.
    EXPECT_TRUE(LockFile(other.get(), 100, 0, 50, 0));

    // Closing a handle releases what it held.
    other.reset();
    // Byte 155 lay in other's lock on 150 to 159, which the close released.
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), 155), F_UNLCK);
}

TEST_F(FileApiTest, LocksBeyondFourGigabytesAndToTheEnd)
{
    MakeFile("f", "x");
    FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    ASSERT_TRUE(LockFile(h.get(), 0, 1, 16, 0)); // offset 2^32
    off_t start = 0, len = 0;
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), (off_t{1} << 32) + 3, &start, &len), F_WRLCK);
    EXPECT_EQ(start, off_t{1} << 32);
    EXPECT_EQ(len, 16);
    // A range that runs past the largest offset is cut there rather than refused.
    ASSERT_TRUE(LockFile(h.get(), 0, 2, 0xFFFFFFFF, 0xFFFFFFFF));
    // Offset high 2 is 2^33, and a length of all ones runs past the largest off_t, so the lock
    // covers everything from 2^33 on; 2^40 lies inside it.
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), off_t{1} << 40), F_WRLCK);
    // The unlock names exactly the range of the lock, as UnlockFile requires.
    ASSERT_TRUE(UnlockFile(h.get(), 0, 2, 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_EQ(LockSeenFromOutside(Posix("f"), off_t{1} << 40), F_UNLCK);
}

TEST_F(FileApiTest, FileInformationFromStat)
{
    MakeFile("f", std::string(5000, 'x'));
    FileHandle h = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info));
    struct stat st {};
    ASSERT_EQ(::stat(Posix("f").c_str(), &st), 0);
    // A plain file with no other mark reports FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(info.nFileSizeLow, 5000u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The file index is the inode number, split across the high and low halves.
    EXPECT_EQ((ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow, st.st_ino);
    EXPECT_EQ(platform::FileTimeToTicks(info.ftLastWriteTime),
              platform::FileTimeToTicks(platform::FileTimeFromTimespec(st.st_mtim)));

    ASSERT_EQ(::chmod(Posix("f").c_str(), 0444), 0);
    // With no write bits left, the file reads as READONLY.
    EXPECT_EQ(GetFileAttributesW(Wide("f").c_str()), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(SetFileAttributesW(Wide("f").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(Wide("f").c_str()), FILE_ATTRIBUTE_NORMAL);
    // Setting READONLY, with ARCHIVE beside it, clears every write bit of the mode (0222).
    ASSERT_TRUE(SetFileAttributesW(Wide("f").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_EQ(::stat(Posix("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);

    MakeFile(".hidden", "");
    // A name that starts with a dot reports HIDDEN.
    EXPECT_EQ(GetFileAttributesW(Wide(".hidden").c_str()), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(GetFileAttributesW(Wide("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A missing file in an existing folder gives FILE_NOT_FOUND. A missing folder on the way gives
    // PATH_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesW(Wide("missing/deeper").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A symbolic link is followed; one to nothing is reported as itself (so it can be listed and
// deleted); a loop is an error.
TEST_F(FileApiTest, AttributesFollowSymbolicLinks)
{
    MakeFile("ro", "");
    ASSERT_EQ(::chmod(Posix("ro").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(Posix("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(Posix("ro").c_str(), Posix("to-file").c_str()), 0);
    ASSERT_EQ(::symlink(Posix("folder").c_str(), Posix("to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(Posix("nowhere").c_str(), Posix("dangling").c_str()), 0);
    // A link that names itself, so resolving it never ends.
    ASSERT_EQ(::symlink(Posix("loop").c_str(), Posix("loop").c_str()), 0);
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"to-file", FILE_ATTRIBUTE_READONLY},     {"to-folder", FILE_ATTRIBUTE_DIRECTORY},
        {"to-folder/", FILE_ATTRIBUTE_DIRECTORY}, {"dangling", FILE_ATTRIBUTE_NORMAL},
        {"loop", INVALID_FILE_ATTRIBUTES},
    };
    // The last error is read once, after the loop, so it belongs to the last case. That case is
    // the loop link, and it must stay last in the table.
    for (const auto& c : cases) EXPECT_EQ(GetFileAttributesW(Wide(c.name).c_str()), c.attributes) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
}

TEST_F(FileApiTest, FreeDiskSpaceComesFromStatvfs)
{
    ULARGE_INTEGER avail{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide("").c_str(), &avail, &total, &free));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir_.str().c_str(), &vfs), 0);
    // Only the total is compared exactly with statvfs of the fixture folder, because free counts
    // can change between the two calls.
    EXPECT_EQ(total.QuadPart, ULONGLONG{vfs.f_blocks} * vfs.f_frsize);
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    // A path through a missing folder fails with PATH_NOT_FOUND.
    EXPECT_FALSE(GetDiskFreeSpaceExW(Wide("missing/x").c_str(), &avail, &total, &free));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileApiTest, OneHandleServesSeveralThreads)
{
    FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_TRUE(h.valid());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::string block(1000, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                // Thread t writes its i-th block at (i*4+t)*1000, so the 4 threads fill 200
                // interleaved blocks of 1000 bytes. For example, block 6 is thread 2's, filled
                // with 'c'.
                OVERLAPPED at = At(static_cast<ULONGLONG>((i * 4 + t) * 1000));
                DWORD n = 0;
                EXPECT_TRUE(WriteFile(h.get(), block.data(), 1000, &n, &at));
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string content = ReadPosix("f");
    ASSERT_EQ(content.size(), 200000u);
    // Only the last byte of each block is checked, which is enough to show that each write landed
    // at its own offset.
    for (size_t b = 0; b < 200; ++b) EXPECT_EQ(content[b * 1000 + 999], static_cast<char>('a' + b % 4));
}

TEST_F(FileApiTest, OpensAndClosesRaceSafelyAcrossThreads)
{
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // OPEN_ALWAYS makes the file again whenever another thread's deletion has removed
                // it.
                FileHandle h = Open("f", GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, OPEN_ALWAYS);
                if (!h.valid()) continue; // only while another thread's deletion is pending
                ++opened;
                OVERLAPPED at = At(static_cast<ULONGLONG>(t));
                DWORD n = 0;
                EXPECT_TRUE(WriteFile(h.get(), "x", 1, &n, &at));
                // Every tenth open marks the file for deletion, so it goes once this handle and
                // any others on it close.
                if (i % 10 == 9) {
                    FILE_DISPOSITION_INFO yes{TRUE};
                    EXPECT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &yes, sizeof yes));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(opened.load(), 0);
    // Every handle is closed, so nothing of this layer holds the file any more.
    FileHandle last = Open("f", GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS);
    ASSERT_TRUE(last.valid());
    FILE_DISPOSITION_INFO yes{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(last.get(), FileDispositionInfo, &yes, sizeof yes));
    last.reset();
    EXPECT_FALSE(Exists("f"));
}

} // namespace
} // namespace tarvel::test
