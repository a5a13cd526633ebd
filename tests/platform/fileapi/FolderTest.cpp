#include <cerrno>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "tests/platform/fileapi/FileApiFixture.h"

namespace tarvel::test {
namespace {

using platform::FileHandle;

struct Entry {
    DWORD attributes;
    ULONGLONG size;
};

// Every entry a search gives, by name; fails the test when the search does not end with
// ERROR_NO_MORE_FILES.
std::map<std::wstring, Entry> List(const std::wstring& pattern)
{
    std::map<std::wstring, Entry> out;
    WIN32_FIND_DATAW data{};
    FileHandle find(FindFirstFileW(pattern.c_str(), &data));
    if (!find.valid()) return out;
    do {
        out[data.cFileName] =
            Entry{data.dwFileAttributes, (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow};
    } while (FindNextFileW(find.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    return out;
}

TEST_F(FileApiTest, ListsAFolderWithAttributesAndSizes)
{
    MakeFile("a.txt", "12345");
    MakeFile("b.QUORV", std::string(1034, 'x'));
    MakeFile(".hidden", "");
    MakeFile("Caf\xc3\xa9", "");
    MakeFile("bad\xff", ""); // not UTF-8: no wide name reaches it
    MakeFile("[x]", "");
    std::filesystem::create_directory(Posix("sub"));

    auto entries = List(Wide("*"));
    std::set<std::wstring> names;
    for (const auto& [name, e] : entries) names.insert(name);
    EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"a.txt", L"b.QUORV", L".hidden", L"Caf\u00e9",
                                             L"[x]", L"sub"}));
    EXPECT_EQ(entries[L"a.txt"].size, 5u);
    EXPECT_EQ(entries[L"a.txt"].attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(entries[L"b.QUORV"].size, 1034u);
    EXPECT_EQ(entries[L".hidden"].attributes, FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(entries[L"sub"].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(entries[L"sub"].size, 0u);
    EXPECT_EQ(entries[L"."].attributes, FILE_ATTRIBUTE_DIRECTORY);

    // The drive's form, a separator and "*" after the folder, also with a doubled separator.
    EXPECT_EQ(List(dir_.str().empty() ? L"" : Wide("") + L"\\*").size(), entries.size());
    EXPECT_EQ(List(Wide("*.*")).size(), entries.size());
}

// A listing server reads attributes for the first entries only; the others carry the name and
// whether they are folders, and say so. Links and dot names are looked at in full all the same.
TEST_F(FileApiTest, AnAttributeLimitLeavesLaterEntriesWithNamesAndKindsOnly)
{
    MakeFile("a.txt", "12345");
    MakeFile("b.txt", "123");
    MakeFile(".hidden", "");
    std::filesystem::create_directory(Posix("sub"));
    std::filesystem::create_directory(Posix("target"));
    std::filesystem::create_directory_symlink(Posix("target"), Posix("link"));

    struct Seen {
        DWORD attributes;
        ULONGLONG size;
        bool nameOnly;
    };
    auto list = [&] {
        std::map<std::wstring, Seen> out;
        WIN32_FIND_DATAW data{};
        FileHandle find(FindFirstFileW(Wide("*").c_str(), &data));
        EXPECT_TRUE(find.valid());
        if (!find.valid()) return out;
        do {
            out[data.cFileName] = Seen{data.dwFileAttributes, (ULONGLONG{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
                                       data.dwReserved1 == platform::kFindDataNameOnly};
        } while (FindNextFileW(find.get(), &data));
        return out;
    };

    std::map<std::wstring, Seen> limited;
    {
        const platform::ScopedFindAttributeLimit outer(5);
        const platform::ScopedFindAttributeLimit none(0);
        limited = list();
    }
    ASSERT_EQ(limited.size(), 8u);
    for (const wchar_t* name : {L"a.txt", L"b.txt"}) {
        EXPECT_TRUE(limited[name].nameOnly) << name;
        EXPECT_EQ(limited[name].attributes, FILE_ATTRIBUTE_NORMAL) << name;
        EXPECT_EQ(limited[name].size, 0u) << name;
    }
    EXPECT_TRUE(limited[L"sub"].nameOnly);
    EXPECT_EQ(limited[L"sub"].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(limited[L"target"].nameOnly);
    // The link's kind is its target's: only a look tells it.
    EXPECT_FALSE(limited[L"link"].nameOnly);
    EXPECT_EQ(limited[L"link"].attributes, FILE_ATTRIBUTE_DIRECTORY);
    for (const wchar_t* name : {L".", L"..", L".hidden"}) EXPECT_FALSE(limited[name].nameOnly) << name;
    EXPECT_EQ(limited[L".hidden"].attributes, FILE_ATTRIBUTE_HIDDEN);

    // Out of the scopes (the outer one undone as well) every entry is read in full.
    auto full = list();
    ASSERT_EQ(full.size(), 8u);
    for (const auto& [name, seen] : full) EXPECT_FALSE(seen.nameOnly) << name;
    EXPECT_EQ(full[L"a.txt"].size, 5u);
    EXPECT_EQ(full[L"b.txt"].size, 3u);
}

TEST_F(FileApiTest, SearchPatternsAndSingleEntries)
{
    MakeFile("one.txt", "1");
    MakeFile("two.txt", "22");
    MakeFile("three.doc", "333");
    MakeFile("[x]", "");
    auto txt = List(Wide("*.txt"));
    EXPECT_EQ(txt.size(), 2u);
    EXPECT_TRUE(txt.count(L"one.txt") && txt.count(L"two.txt"));
    EXPECT_EQ(List(Wide("t?o.txt")).size(), 1u);
    EXPECT_EQ(List(Wide("[*")).size(), 1u); // brackets are plain characters

    // Without a wildcard the search names one entry (the drive looks files up this way).
    WIN32_FIND_DATAW data{};
    FileHandle one(FindFirstFileW(Wide("three.doc").c_str(), &data));
    ASSERT_TRUE(one.valid());
    EXPECT_STREQ(data.cFileName, L"three.doc");
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_FALSE(FindNextFileW(one.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);

    EXPECT_EQ(FindFirstFileW(Wide("*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(Wide("missing.txt").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(Wide("nofolder/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // A search handle is not a file handle.
    FileHandle listing(FindFirstFileW(Wide("*").c_str(), &data));
    EXPECT_FALSE(CloseHandle(listing.get()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A folder larger than one read of the folder is listed whole, two searches taken in turns on one
// thread keep apart, and a search closed after use is refused, also on the thread that used it last.
TEST_F(FileApiTest, LargeFoldersAndInterleavedSearchesOnOneThread)
{
    // Names near the longest a folder takes: 1,200 entries of about 270 bytes need more than one
    // read of the folder's entries.
    const std::string stem(245, 'n');
    std::set<std::wstring> made{L".", L".."};
    for (int i = 0; i < 1200; ++i) {
        const std::string name = stem + std::to_string(i);
        MakeFile(name, "");
        made.insert(std::wstring(name.begin(), name.end()));
    }
    std::filesystem::create_directory(Posix("sub"));
    MakeFile("sub/x", "");
    MakeFile("sub/y", "");

    WIN32_FIND_DATAW big{}, small{};
    HANDLE bigFind = FindFirstFileW(Wide("*").c_str(), &big);
    HANDLE smallFind = FindFirstFileW(Wide("sub/*").c_str(), &small);
    ASSERT_NE(bigFind, INVALID_HANDLE_VALUE);
    ASSERT_NE(smallFind, INVALID_HANDLE_VALUE);
    std::multiset<std::wstring> bigNames{big.cFileName}, smallNames{small.cFileName};
    bool bigMore = true, smallMore = true;
    while (bigMore || smallMore) {
        if (bigMore && (bigMore = FindNextFileW(bigFind, &big))) bigNames.insert(big.cFileName);
        if (smallMore && (smallMore = FindNextFileW(smallFind, &small))) smallNames.insert(small.cFileName);
    }
    made.insert(L"sub");
    EXPECT_EQ(std::set<std::wstring>(bigNames.begin(), bigNames.end()), made);
    EXPECT_EQ(bigNames.size(), made.size()); // each name once
    EXPECT_EQ(smallNames, (std::multiset<std::wstring>{L".", L"..", L"x", L"y"}));

    EXPECT_TRUE(FindClose(smallFind));
    EXPECT_FALSE(FindNextFileW(smallFind, &small));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindNextFileW(bigFind, &big));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(bigFind));
    EXPECT_FALSE(FindNextFileW(bigFind, &big));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileApiTest, StreamsAreTheUnnamedDataStreamOnly)
{
    MakeFile("f", "12345");
    std::filesystem::create_directory(Posix("d"));
    WIN32_FIND_STREAM_DATA data{};
    FileHandle find(FindFirstStreamW(Wide("f").c_str(), FindStreamInfoStandard, &data, 0));
    ASSERT_TRUE(find.valid());
    EXPECT_STREQ(data.cStreamName, L"::$DATA");
    EXPECT_EQ(data.StreamSize.QuadPart, 5);
    EXPECT_FALSE(FindNextStreamW(find.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(FindFirstStreamW(Wide("d").c_str(), FindStreamInfoStandard, &data, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
}

TEST_F(FileApiTest, DeleteFileAndRemoveDirectory)
{
    // Deleting takes another way while no file of the process is open: both must answer alike.
    for (const bool otherOpen : {false, true}) {
        SCOPED_TRACE(otherOpen ? "another file open" : "nothing open");
        const std::string at = otherOpen ? "held/" : "free/";
        std::filesystem::create_directory(Posix(at));
        MakeFile(at + "f", "x");
        std::filesystem::create_directory(Posix(at + "d"));
        MakeFile(at + "d/inner", "");
        std::filesystem::create_directory(Posix(at + "empty"));
        MakeFile(at + "other", "");
        FileHandle other;
        if (otherOpen) {
            other = Open(at + "other", GENERIC_READ, 0, OPEN_EXISTING);
            ASSERT_TRUE(other.valid());
        }

        EXPECT_TRUE(DeleteFileW(Wide(at + "f").c_str()));
        EXPECT_FALSE(Exists(at + "f"));
        EXPECT_FALSE(DeleteFileW(Wide(at + "f").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(DeleteFileW(Wide(at + "none/f").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
        EXPECT_FALSE(DeleteFileW(Wide(at + "d").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(Exists(at + "d/inner"));

        EXPECT_FALSE(RemoveDirectoryW(Wide(at + "d").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
        EXPECT_TRUE(Exists(at + "d/inner"));
        EXPECT_FALSE(RemoveDirectoryW(Wide(at + "d/inner").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
        EXPECT_TRUE(RemoveDirectoryW(Wide(at + "empty").c_str()));
        EXPECT_FALSE(Exists(at + "empty"));
        EXPECT_FALSE(RemoveDirectoryW(Wide(at + "empty").c_str()));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(FileApiTest, RenameWithAndWithoutReplace)
{
    MakeFile("a", "A");
    MakeFile("b", "B");
    std::filesystem::create_directory(Posix("d"));

    EXPECT_FALSE(MoveFileExW(Wide("a").c_str(), Wide("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadPosix("a"), "A");
    EXPECT_EQ(ReadPosix("b"), "B");

    EXPECT_TRUE(MoveFileExW(Wide("a").c_str(), Wide("b").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists("a"));
    EXPECT_EQ(ReadPosix("b"), "A");

    // A folder is never replaced.
    EXPECT_FALSE(MoveFileExW(Wide("b").c_str(), Wide("d").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(MoveFileExW(Wide("b").c_str(), Wide("d/b").c_str(), 0));
    EXPECT_EQ(ReadPosix("d/b"), "A");
    EXPECT_TRUE(MoveFileExW(Wide("d").c_str(), Wide("e").c_str(), 0));
    EXPECT_EQ(ReadPosix("e/b"), "A");

    EXPECT_TRUE(MoveFileExW(Wide("e").c_str(), Wide("e").c_str(), 0)); // onto itself: nothing to do
    EXPECT_FALSE(MoveFileExW(Wide("missing").c_str(), Wide("x").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExW(Wide("e/b").c_str(), Wide("nofolder/b").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// The drive renames through the open handle with a rename record.
BOOL RenameByHandle(HANDLE h, const std::wstring& target, bool replace)
{
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(WCHAR) + 16);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::wmemcpy(info->FileName, target.data(), target.size());
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size()));
}

TEST_F(FileApiTest, RenameAnOpenFileThroughItsHandle)
{
    MakeFile("a", "A");
    MakeFile("b", "B");
    FileHandle h = Open("a", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    EXPECT_FALSE(RenameByHandle(h.get(), Wide("b"), false));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(RenameByHandle(h.get(), Wide("c"), false));
    EXPECT_FALSE(Exists("a"));

    // The handle stays on the moved file, and a later rename starts from the new name.
    DWORD n;
    OVERLAPPED end{};
    end.Offset = end.OffsetHigh = 0xFFFFFFFF;
    ASSERT_TRUE(WriteFile(h.get(), "+", 1, &n, &end));
    EXPECT_EQ(ReadPosix("c"), "A+");
    ASSERT_TRUE(RenameByHandle(h.get(), Wide("b"), true));
    EXPECT_EQ(ReadPosix("b"), "A+");
    EXPECT_FALSE(Exists("c"));

    FILE_DISPOSITION_INFO yes{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(h.get(), FileDispositionInfo, &yes, sizeof yes));
    h.reset();
    EXPECT_FALSE(Exists("b"));

    MakeFile("r", "R");
    FileHandle noDelete = Open("r", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_FALSE(RenameByHandle(noDelete.get(), Wide("s"), false));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileApiTest, ARenameRecordMustHoldItsName)
{
    MakeFile("a", "A");
    FileHandle h = Open("a", DELETE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_TRUE(h.valid());
    FILE_RENAME_INFO info{};
    info.FileNameLength = 400; // more than the record holds
    EXPECT_FALSE(SetFileInformationByHandle(h.get(), FileRenameInfo, &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    info.FileNameLength = 3; // not a whole number of wide characters
    EXPECT_FALSE(SetFileInformationByHandle(h.get(), FileRenameInfo, &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Exists("a"));
}

// The one scan both the host's mount check and the deletion of a folder rely on: a hidden entry
// counts, and what cannot be read as a folder is an error, never "empty".
TEST_F(FileApiTest, FolderIsEmptyCountsEveryEntryButDotsAndTellsWhyItCannotLook)
{
    std::filesystem::create_directory(Posix("empty"));
    std::filesystem::create_directory(Posix("hidden"));
    MakeFile("hidden/.x", "");
    std::filesystem::create_directories(Posix("nested/sub"));
    MakeFile("file", "x");
    const struct {
        const char* name;
        bool empty;
        int err;
    } cases[] = {
        {"empty", true, 0}, {"hidden", false, 0}, {"nested", false, 0}, {"missing", false, ENOENT},
        {"file", false, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err = -1;
        EXPECT_EQ(platform::FolderIsEmpty(AT_FDCWD, Posix(c.name).c_str(), err), c.empty);
        EXPECT_EQ(err, c.err);
    }
    // Through an open folder's descriptor, which stays open and sees what comes later.
    const int fd = ::open(Posix("empty").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int err = -1;
    EXPECT_TRUE(platform::FolderIsEmpty(fd, ".", err));
    MakeFile("empty/now", "");
    EXPECT_FALSE(platform::FolderIsEmpty(fd, ".", err));
    EXPECT_EQ(err, 0);
    ::close(fd);
}

} // namespace
} // namespace tarvel::test
