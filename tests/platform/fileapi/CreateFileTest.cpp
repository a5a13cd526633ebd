/*
 * Tests how CreateFileW and the calls around it open, create, share, refuse and delete files on
 * Linux: dispositions and their last errors, access rights and share modes, folders,
 * delete-on-close and disposition marks, handle validity and UTF-8 names. It also covers
 * DeferredWorkScope, whose nested scopes hold back closes and deferred calls until the outermost
 * one ends. It covers ProbeFileAttributes too, whose result an open made later in the same request
 * may reuse. Each test works in the fixture's folder and checks results through POSIX calls on the
 * same files.
 */
#include <optional>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/platform/fileapi/FileApiFixture.h"

namespace tarvel::test {
namespace {

using platform::DeferredWorkScope;
using platform::FileHandle;

// Reads up to 64 bytes from offset 0 through a zeroed OVERLAPPED, so the result does not depend on
// the handle's file pointer. Content longer than 64 bytes would be cut off.
std::string ReadAll(HANDLE h)
{
    std::string out(64, '\0');
    DWORD n = 0;
    OVERLAPPED at{};
    EXPECT_TRUE(ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, &at));
    out.resize(n);
    return out;
}

TEST_F(FileApiTest, DispositionsOnNewAndExistingFiles)
{
    const struct {
        bool exists;
        DWORD disposition;
        bool opens;
        DWORD lastError;
        const char* contentAfter; // nullptr: no file afterwards
    } cases[] = {
        {false, CREATE_NEW, true, ERROR_SUCCESS, ""},
        {false, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
        {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {false, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
        {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {true, CREATE_NEW, false, ERROR_FILE_EXISTS, "abc"},
        {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
        {true, OPEN_EXISTING, true, ERROR_SUCCESS, "abc"},
        {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "abc"},
        {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(n++);
        if (c.exists) MakeFile(name, "abc");
        // A value no case expects, so each expected code, ERROR_SUCCESS included, must have been
        // set by the open itself.
        SetLastError(12345);
        FileHandle h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
        SCOPED_TRACE("exists=" + std::to_string(c.exists) + " disposition=" + std::to_string(c.disposition));
        EXPECT_EQ(h.valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (c.opens) {
            // Reading through the new handle shows whether the content was kept or truncated; for
            // example, CREATE_ALWAYS on "abc" reads empty.
            EXPECT_EQ(ReadAll(h.get()), c.contentAfter);
        }
        h.reset();
        // A null contentAfter means the failed open must not have made the file.
        if (c.contentAfter) {
            EXPECT_EQ(ReadPosix(name), c.contentAfter);
        } else {
            EXPECT_FALSE(Exists(name));
        }
    }
}

TEST_F(FileApiTest, RefusesBadDispositionsAndReportsAMissingFolder)
{
    // 0 and 6 lie outside the dispositions CREATE_NEW to TRUNCATE_EXISTING, which are 1 to 5.
    for (DWORD bad : {0u, 6u}) {
        EXPECT_FALSE(Open("x", GENERIC_READ, 0, bad).valid());
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A missing folder gives PATH_NOT_FOUND whether the call opens or creates.
    EXPECT_FALSE(Open("nofolder/x", GENERIC_READ, 0, OPEN_EXISTING).valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(Open("nofolder/x", GENERIC_WRITE, 0, CREATE_NEW).valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // An empty path counts as a missing path, not as a missing file.
    EXPECT_EQ(CreateFileW(L"", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileApiTest, ALocalFileOpensByItsPathAsItIs)
{
    // A Linux name may hold '\': the local open keeps it, where a drive path would split there.
    std::filesystem::create_directory(Posix("a"));
    // Two distinct files: one whose single Linux name holds a backslash, and b.txt inside folder
    // a.
    MakeFile("a\\b.txt", "one name");
    MakeFile("a/b.txt", "in a folder");
    const auto wide = [&](const std::string& name) { return *platform::Utf8ToWide((dir_ / name).string()); };
    {
        // OpenLocalFileForReading takes the path as one Linux name, so it reaches the file named
        // "a\b.txt".
        FileHandle h(platform::OpenLocalFileForReading(wide("a\\b.txt").c_str()));
        ASSERT_TRUE(h.valid());
        EXPECT_EQ(ReadAll(h.get()), "one name");
        DWORD n = 0;
        EXPECT_FALSE(WriteFile(h.get(), "x", 1, &n, nullptr)) << "opened for reading only";
    }
    {
        // CreateFileW treats '\' as a separator, so the same string reaches a/b.txt instead.
        FileHandle h(CreateFileW(wide("a\\b.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
        ASSERT_TRUE(h.valid());
        EXPECT_EQ(ReadAll(h.get()), "in a folder");
    }
    // A missing name gives FILE_NOT_FOUND, an empty one PATH_NOT_FOUND, and a lone surrogate,
    // which has no UTF-8 form, INVALID_NAME.
    EXPECT_FALSE(FileHandle(platform::OpenLocalFileForReading(wide("a\\missing").c_str())).valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(FileHandle(platform::OpenLocalFileForReading(L"")).valid());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    const std::wstring lone = wide("x") + L'\xD800';
    EXPECT_FALSE(FileHandle(platform::OpenLocalFileForReading(lone.c_str())).valid());
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FileApiTest, AccessRightsDecideWhatAHandleMayDo)
{
    MakeFile("f", "hello");
    char buf[8];
    DWORD n = 0;
    {
        FileHandle r = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_TRUE(r.valid());
        EXPECT_TRUE(ReadFile(r.get(), buf, 5, &n, nullptr));
        // GENERIC_READ alone denies both writing and truncation.
        EXPECT_FALSE(WriteFile(r.get(), "x", 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_FALSE(SetEndOfFile(r.get()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    {
        FileHandle w = Open("f", FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        ASSERT_TRUE(w.valid());
        // FILE_WRITE_DATA alone denies reading. The write below goes to the pointer at 0 and turns
        // "hello" into "Jello".
        EXPECT_FALSE(ReadFile(w.get(), buf, 5, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(WriteFile(w.get(), "J", 1, &n, nullptr));
    }
    {
        // Attributes only: no data access, but information and times are there.
        FileHandle a = Open("f", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING);
        ASSERT_TRUE(a.valid());
        EXPECT_FALSE(ReadFile(a.get(), buf, 5, &n, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(a.get(), &info));
        EXPECT_EQ(info.nFileSizeLow, 5u);
    }
    EXPECT_EQ(ReadPosix("f"), "Jello");
}

TEST_F(FileApiTest, ShareModesBetweenOpens)
{
    MakeFile("f", "content");
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE, D = DELETE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    const struct {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {R, SR, R, SR, true},
        {R, SR, W, SR | SW, false}, // the first does not share writing
        {R, SR | SW, W, SW, false}, // the second does not share the first's reading
        {R, SR | SW, W, SR | SW, true},
        {W, SR, R, SR | SW, true},
        {W, SR, W, SR | SW, false},
        {R, SR, D, SR | SW | SD, false}, // deleting needs FILE_SHARE_DELETE from the first
        {R, SR | SD, D, SR | SW | SD, true},
        {R, 0, FILE_READ_ATTRIBUTES, 0, true}, // attribute-only opens neither check nor restrict
        {FILE_READ_ATTRIBUTES, 0, R | W, 0, true},
    };
    for (const auto& c : cases) {
        // Both handles close at the end of each iteration, so no case affects the next.
        FileHandle first = Open("f", c.firstAccess, c.firstShare, OPEN_EXISTING);
        ASSERT_TRUE(first.valid());
        FileHandle second = Open("f", c.secondAccess, c.secondShare, OPEN_EXISTING);
        SCOPED_TRACE(::testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                          << c.secondAccess << "/" << c.secondShare);
        EXPECT_EQ(second.valid(), c.secondOpens);
        if (!c.secondOpens) {
            // Every refusal in the table must be a sharing violation.
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
    }
}

TEST_F(FileApiTest, ARefusedOpenLeavesTheFileUntouched)
{
    MakeFile("f", "keep me");
    FileHandle reader = Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(reader.valid());
    // CREATE_ALWAYS and TRUNCATE_EXISTING would empty the file, so the share check must refuse
    // them before anything is truncated.
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_FALSE(Open("f", GENERIC_WRITE, FILE_SHARE_READ, disposition).valid());
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Deleting and moving also need the reader to share deletion, which it does not.
    EXPECT_FALSE(DeleteFileW(Wide("f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(Wide("f").c_str(), Wide("g").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadPosix("f"), "keep me");

    // Once the reader is gone the same calls go through.
    reader.reset();
    EXPECT_TRUE(DeleteFileW(Wide("f").c_str()));
    EXPECT_FALSE(Exists("f"));
}

TEST_F(FileApiTest, FoldersOpenOnlyWithBackupSemantics)
{
    std::filesystem::create_directory(Posix("d"));
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused with ACCESS_DENIED.
    EXPECT_FALSE(Open("d", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    FileHandle d = Open("d", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(d.valid());
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(d.get(), &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder reports size 0.
    EXPECT_EQ(info.nFileSizeLow, 0u);
    char buf[4];
    DWORD n;
    EXPECT_FALSE(ReadFile(d.get(), buf, 4, &n, nullptr));
    // Reading through a folder's handle fails with INVALID_FUNCTION, not ACCESS_DENIED.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);

    FileHandle again =
        Open("d", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(again.valid());
    // OPEN_ALWAYS on an existing folder opens it and reports ALREADY_EXISTS.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // CREATE_ALWAYS would replace the folder and is refused. CREATE_NEW reports that the folder
    // exists.
    EXPECT_FALSE(Open("d", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS,
                      FILE_FLAG_BACKUP_SEMANTICS)
                     .valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Open("d", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS).valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST_F(FileApiTest, CreateDirectoryReportsWhatWentWrong)
{
    EXPECT_TRUE(CreateDirectoryW(Wide("d").c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(Posix("d")));
    // A second creation reports ALREADY_EXISTS, and a missing parent reports PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(Wide("d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryW(Wide("none/d").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileApiTest, DeleteOnCloseWaitsForTheLastHandle)
{
    // The reader shares deletion, so it can open beside the delete-on-close handle.
    FileHandle doc = Open("f", GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                          FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_TRUE(doc.valid());
    FileHandle reader =
        Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    ASSERT_TRUE(reader.valid());
    // Closing the deleting handle does not remove the file while the reader still holds it.
    doc.reset();
    EXPECT_TRUE(Exists("f"));
    // Marked for deletion: no new opens.
    EXPECT_FALSE(Open("f", GENERIC_READ, 7, OPEN_EXISTING).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    reader.reset();
    // The last close removes the file.
    EXPECT_FALSE(Exists("f"));
}

TEST_F(FileApiTest, ClosesInADeferredScopeReleaseAtOnceAndCloseAtItsEnd)
{
    MakeFile("f", "content");
    // Fetches the Linux descriptor behind a handle through WithFileDescriptor.
    auto descriptorOf = [](const FileHandle& handle) {
        int fd = -1;
        EXPECT_TRUE(platform::WithFileDescriptor(handle.get(), [&](int d, ACCESS_MASK) {
            fd = d;
            return TRUE;
        }));
        return fd;
    };
    // F_GETFD fails on a closed descriptor, so this tells whether the number is still open.
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };

    int kept = -1, deleted = -1;
    {
        DeferredWorkScope outer;
        int nested = -1;
        {
            DeferredWorkScope inner;
            FileHandle exclusive = Open("f", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
            ASSERT_TRUE(exclusive.valid());
            kept = descriptorOf(exclusive);
            const HANDLE value = exclusive.get();
            exclusive.reset();
            // The handle and its share state are gone at once...
            EXPECT_FALSE(CloseHandle(value));
            FileHandle again = Open("f", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
            EXPECT_TRUE(again.valid());
            // This open with share mode 0 succeeds only because the exclusive handle's share state
            // went at once.
            nested = descriptorOf(again);
            again.reset();
            // ...and unlinking the name leaves the file to the waiting descriptor.
            EXPECT_TRUE(DeleteFileW(Wide("f").c_str()));
            EXPECT_FALSE(Exists("f"));
        }
        // Only the outermost scope closes.
        EXPECT_TRUE(isOpen(kept));
        EXPECT_TRUE(isOpen(nested));
        char byte = 0;
        // The held-back descriptor still reads the unlinked file, whose first byte is 'c'.
        EXPECT_EQ(pread(kept, &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'c');

        // A handle that deletes on close still deletes (and closes) at once.
        FileHandle doc = Open("g", GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
        ASSERT_TRUE(doc.valid());
        deleted = descriptorOf(doc);
        doc.reset();
        EXPECT_FALSE(Exists("g"));
        EXPECT_FALSE(isOpen(deleted));

        // The last of a deleted file waits too, unless the file is large: freeing its pages takes
        // long, and must not run past the reply into the next request.
        int smallFd = -1, largeFd = -1;
        // Each handle is destroyed at the end of its iteration, after DeleteFileW, so its close is
        // the last one of a deleted file: 4 KiB in one case, 512 KiB in the other.
        for (const auto& [name, size, fd] : {std::tuple{"small", 4096, &smallFd}, std::tuple{"large", 512 * 1024, &largeFd}}) {
            MakeFile(name, std::string(static_cast<std::size_t>(size), 'x'));
            FileHandle h = Open(name, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
            ASSERT_TRUE(h.valid());
            *fd = descriptorOf(h);
            EXPECT_TRUE(DeleteFileW(Wide(name).c_str()));
        }
        EXPECT_TRUE(isOpen(smallFd));
        EXPECT_FALSE(isOpen(largeFd));

        // Past the limit descriptors close at once rather than pile up.
        auto openDescriptors = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator{});
        };
        const auto before = openDescriptors();
        // Three times the limit of closes, each coming at the end of its iteration inside the
        // outer scope.
        for (int i = 0; i < 3 * DeferredWorkScope::kMaxDeferredCloses; ++i) {
            FileHandle h = Open("h", GENERIC_READ, 7, OPEN_ALWAYS);
            ASSERT_TRUE(h.valid());
        }
        // However many closes came, at most kMaxDeferredCloses more descriptors stay open.
        EXPECT_LE(openDescriptors(), before + DeferredWorkScope::kMaxDeferredCloses);
    }
    // The end of the outer scope closed the descriptors it held.
    EXPECT_FALSE(isOpen(kept));
    // Without a scope a close is immediate.
    FileHandle plain = Open("h", GENERIC_READ, 7, OPEN_EXISTING);
    const int fd = descriptorOf(plain);
    plain.reset();
    EXPECT_FALSE(isOpen(fd));
}

// Counts the runs of CountDeferredRun; the test that uses it resets it first.
int deferredRuns = 0;
void CountDeferredRun()
{
    ++deferredRuns;
}

TEST(DeferredWork, CallsRunOnceAtTheOutermostEnd)
{
    deferredRuns = 0;
    EXPECT_FALSE(DeferredWorkScope::Defer(CountDeferredRun)); // no scope: the caller does it
    {
        DeferredWorkScope outer;
        {
            DeferredWorkScope inner;
            // The same function deferred twice in one request runs once, as the count of 1 below
            // shows.
            EXPECT_TRUE(DeferredWorkScope::Defer(CountDeferredRun));
            EXPECT_TRUE(DeferredWorkScope::Defer(CountDeferredRun));
        }
        EXPECT_EQ(deferredRuns, 0);
    }
    // The run comes when the outer scope ends, not when the inner one does.
    EXPECT_EQ(deferredRuns, 1);
    {
        DeferredWorkScope again;
        // A new outermost scope runs its own deferrals afresh.
        EXPECT_TRUE(DeferredWorkScope::Defer(CountDeferredRun));
    }
    EXPECT_EQ(deferredRuns, 2);
}

TEST_F(FileApiTest, AnOpenForAttributesAfterAProbeInARequestServesAsAnyOther)
{
    // Within a request, the open that follows the probe of a name may take what the probe found.
    // Whichever way an open is made, it must answer the same.
    MakeFile("f", "content");
    std::filesystem::create_directory(Posix("d"));
    std::filesystem::create_symlink(Posix("f"), Posix("link"));
    auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    // The descriptor count before any probe, to show later that no probe keeps one past its
    // request.
    const auto before = openDescriptors();
    struct Case {
        const char* probe;
        const char* open;
        DWORD access;
        DWORD flags;
    } cases[] = {
        {"f", "f", FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0},
        {"f", "f", DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0},
        {"f", "f", FILE_WRITE_ATTRIBUTES | WRITE_DAC, 0},
        {"f", "f", GENERIC_READ, 0},
        {"d", "d", FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS},
        {"link", "link", FILE_READ_ATTRIBUTES, 0},
        {"d", "f", FILE_READ_ATTRIBUTES, 0},
    };
    // Each case runs outside a request and inside one, where the open may reuse the probe. Both
    // answers must match stat of the name that is opened.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.probe) + " then " + c.open + " " + std::to_string(c.access));
        struct stat expected {};
        ASSERT_EQ(::stat(Posix(c.open).c_str(), &expected), 0);
        for (const bool inRequest : {false, true}) {
            std::optional<DeferredWorkScope> request;
            if (inRequest) request.emplace();
            // The probe must agree with GetFileAttributesW either way.
            const DWORD attributes = platform::ProbeFileAttributes(Wide(c.probe).c_str());
            EXPECT_EQ(attributes, GetFileAttributesW(Wide(c.probe).c_str()));
            FileHandle h = Open(c.open, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, c.flags);
            ASSERT_TRUE(h.valid());
            BY_HANDLE_FILE_INFORMATION info{};
            ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info));
            EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(expected.st_ino & 0xFFFFFFFFu));
            // A folder reports size 0 and a file its stat size.
            EXPECT_EQ(info.nFileSizeLow, S_ISDIR(expected.st_mode) ? 0u : static_cast<DWORD>(expected.st_size));
            if (c.access & GENERIC_READ) {
                EXPECT_EQ(ReadAll(h.get()), "content");
            }
            if (c.access & FILE_WRITE_ATTRIBUTES) {
                // A nonzero write time, since a zero time would keep the old one instead of
                // setting it.
                FILETIME when{};
                when.dwHighDateTime = 0x01D00000;
                EXPECT_TRUE(SetFileTime(h.get(), nullptr, nullptr, &when));
            }
        }
    }
    // A probe whose name is not opened keeps nothing past its request.
    {
        DeferredWorkScope request;
        EXPECT_NE(platform::ProbeFileAttributes(Wide("f").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(openDescriptors(), before);

    // An open that takes the probe's look still refuses what it would refuse without it, and a
    // deletion through it removes the name.
    {
        DeferredWorkScope request;
        platform::ProbeFileAttributes(Wide("d").c_str());
        // The folder opened without backup semantics is refused even though the probe just found
        // it.
        EXPECT_FALSE(Open("d", FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING).valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        platform::ProbeFileAttributes(Wide("f").c_str());
        FileHandle del = Open("f", DELETE | FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING);
        ASSERT_TRUE(del.valid());
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        // Marked through the handle opened after the probe. The name goes when del closes at the
        // end of the block.
        EXPECT_TRUE(SetFileInformationByHandle(del.get(), FileDispositionInfo, &dispose, sizeof dispose));
    }
    EXPECT_FALSE(Exists("f"));
    EXPECT_EQ(openDescriptors(), before);

    // A name this layer changed since the probe is looked at again.
    MakeFile("old", "1");
    MakeFile("new", "22");
    struct stat replaced {};
    ASSERT_EQ(::stat(Posix("new").c_str(), &replaced), 0);
    {
        DeferredWorkScope request;
        platform::ProbeFileAttributes(Wide("old").c_str());
        // Replaces old with new after old was probed, so the open must look at the name again.
        ASSERT_TRUE(MoveFileExW(Wide("new").c_str(), Wide("old").c_str(), MOVEFILE_REPLACE_EXISTING));
        FileHandle h = Open("old", FILE_READ_ATTRIBUTES, 7, OPEN_EXISTING);
        ASSERT_TRUE(h.valid());
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info));
        // The open sees new's inode and its 2 bytes, not what the probe found for old.
        EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(replaced.st_ino & 0xFFFFFFFFu));
        EXPECT_EQ(info.nFileSizeLow, 2u);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileApiTest, DispositionInfoDeletesAtCloseAndCanBeWithdrawn)
{
    MakeFile("f", "x");
    FileHandle h = Open("f", DELETE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    FILE_DISPOSITION_INFO yes{TRUE}, no{FALSE};
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &yes, sizeof yes));
    // Withdrawing the mark before the close keeps the file.
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &no, sizeof no));
    h.reset();
    EXPECT_TRUE(Exists("f"));

    h = Open("f", DELETE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &yes, sizeof yes));
    h.reset();
    EXPECT_FALSE(Exists("f"));

    // Without DELETE access the handle may not mark anything.
    MakeFile("g", "x");
    FileHandle r = Open("g", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    // A handle without DELETE access may not set the mark.
    EXPECT_FALSE(SetFileInformationByHandle(r.get(), FileDispositionInfo, &yes, sizeof yes));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A folder with content cannot be marked.
    std::filesystem::create_directory(Posix("d"));
    MakeFile("d/inner", "");
    FileHandle d = Open("d", DELETE, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_TRUE(d.valid());
    // A folder with content is refused when it is marked, not later at close.
    EXPECT_FALSE(SetFileInformationByHandle(d.get(), FileDispositionInfo, &yes, sizeof yes));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(FileApiTest, ADeletionMarkNeverRemovesAFileThatTookTheNameSince)
{
    MakeFile("f", "old");
    FileHandle h = Open("f", DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    FILE_DISPOSITION_INFO yes{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &yes, sizeof yes));
    // Another program replaces the name behind this layer's back.
    ASSERT_EQ(::unlink(Posix("f").c_str()), 0);
    MakeFile("f", "new");
    h.reset();
    // The close removes nothing, because the name now belongs to another file.
    EXPECT_EQ(ReadPosix("f"), "new");
}

TEST_F(FileApiTest, ClosedAndForgedHandlesAreRefused)
{
    HANDLE h = CreateFileW(Wide("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // A second close of the same value is refused, as is any later use of it.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD n;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A value that no open returned, and INVALID_HANDLE_VALUE, are refused too.
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x7777)));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST_F(FileApiTest, WidePathsAreUtf8WithEitherSeparator)
{
    std::filesystem::create_directory(Posix("dir"));
    // Joins the folder with '/' and wide characters, one of them outside the Basic Multilingual
    // Plane; the name is stored on disk as UTF-8.
    FileHandle h(CreateFileW((Wide("dir") + L"/\u00dcn\u00efc\u00f8d\u00e9 \U0001F600.txt").c_str(),
                             GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(h.valid());
    // The UTF-8 bytes of the same name. The literal is split into pieces so that no hex escape
    // swallows the letters after it.
    EXPECT_TRUE(Exists("dir/\xc3\x9cn\xc3\xaf"
                       "c\xc3\xb8"
                       "d\xc3\xa9 \xf0\x9f\x98\x80.txt"));
    // A lone surrogate has no UTF-8 form.
    std::wstring bad = Wide("dir") + L"\\" + wchar_t(0xD800);
    EXPECT_EQ(CreateFileW(bad.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FileApiTest, MaximumAllowedGrantsReadingAndWriting)
{
    MakeFile("f", "abc");
    // MAXIMUM_ALLOWED is granted both reading and writing here, as the write at offset 3 and the
    // read back show.
    FileHandle h = Open("f", MAXIMUM_ALLOWED, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    DWORD n = 0;
    OVERLAPPED at{};
    at.Offset = 3;
    EXPECT_TRUE(WriteFile(h.get(), "d", 1, &n, &at));
    EXPECT_EQ(ReadAll(h.get()), "abcd");
    // What it was granted counts for sharing.
    EXPECT_FALSE(Open("f", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING).valid());
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
}

TEST_F(FileApiTest, OnlyFilesAndFoldersOpenAndNothingStalls)
{
    // Opening a FIFO for reading would wait for a writer; it is refused at once instead.
    ASSERT_EQ(::mkfifo(Posix("fifo").c_str(), 0600), 0);
    for (DWORD access : {GENERIC_READ, GENERIC_WRITE}) {
        // A FIFO is refused with ACCESS_DENIED whether it is opened for reading or for writing.
        EXPECT_FALSE(Open("fifo", access, 0, OPEN_EXISTING).valid());
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    // A link to nothing cannot be opened, nor created through.
    ASSERT_EQ(::symlink(Posix("nowhere").c_str(), Posix("dangling").c_str()), 0);
    EXPECT_FALSE(Open("dangling", GENERIC_WRITE, 0, OPEN_EXISTING).valid());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // OPEN_ALWAYS would create the link's target. It is refused, and "nowhere" is not made.
    EXPECT_FALSE(Open("dangling", GENERIC_WRITE, 0, OPEN_ALWAYS).valid());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists("nowhere"));

    // Whichever way a file was opened or made, its descriptor blocks as any other does.
    for (DWORD disposition : {CREATE_NEW, OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
        // Each disposition in turn on the same name; CREATE_NEW makes the file that the later ones
        // find.
        FileHandle h = Open("plain", GENERIC_READ | GENERIC_WRITE, 7, disposition);
        ASSERT_TRUE(h.valid()) << disposition;
        // O_NONBLOCK must be clear on the descriptor behind the handle.
        EXPECT_TRUE(platform::WithFileDescriptor(h.get(), [](int fd, ACCESS_MASK) {
            return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 ? TRUE : FALSE;
        })) << disposition;
    }
}

} // namespace
} // namespace tarvel::test
