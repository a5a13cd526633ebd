// Folder listing and deletion checks, called as the host calls them, over real backing folders.

#include "drive/callbacks/ListingCallbacks.h"
#include "platform/fileapi/FileTime.h"
#include "tests/drive/callbacks/ListingVolumeFixture.h"

#include <algorithm>
#include <map>

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// The fields the tests read back from each WIN32_FIND_DATAW the listing reports: attributes, the
// 64-bit size and the last write time.
struct Entry {
    DWORD attributes = 0;
    ULONGLONG size = 0;
    FILETIME written{};
};

// Global because the fill function receives only the find data and the file info, with no pointer
// of the caller's own. Each caller points it at a local vector before ZQFsFindFiles and sets it
// back to null afterwards, so Collect must only run between those two steps.
std::vector<std::pair<std::wstring, Entry>>* sink = nullptr;
// A negative value never stops the listing. It is shared by every test, so a test that sets it
// must set it back to -1 before it ends.
int stopAfter = -1; // entries after which the fill function reports a full buffer

// Appends one reported entry to sink, joining the two size halves: high 1 and low 300 give
// 4294967596. It returns 1, the full-buffer answer, once sink holds stopAfter entries, and 0
// otherwise.
int Collect(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO)
{
    Entry e;
    e.attributes = data->dwFileAttributes;
    e.size = (static_cast<ULONGLONG>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
    e.written = data->ftLastWriteTime;
    sink->emplace_back(data->cFileName, e);
    return stopAfter >= 0 && static_cast<int>(sink->size()) >= stopAfter ? 1 : 0;
}

// Tests of ZQFsFindFiles, ZQFsDeleteFile and ZQFsDeleteDirectory against backing folders that the
// fixture's boxes provide.
class ListingTest : public DriveFixture {
protected:
    // Lists a drive path; without an open the path is mapped, with one its context is used.
    std::map<std::wstring, Entry> List(const std::wstring& drivePath, NTSTATUS expected = STATUS_SUCCESS,
                                       DOKAN_FILE_INFO* info = nullptr)
    {
        // Entries are collected in the order the callback reports them and only then moved into
        // the map.
        std::vector<std::pair<std::wstring, Entry>> entries;
        sink = &entries;
        // A zeroed file info carries no context, so the callback has to map the drive path itself.
        DOKAN_FILE_INFO own{};
        EXPECT_EQ(expected, ZQFsFindFiles(drivePath.c_str(), Collect, info ? info : &own))
            << Narrow(drivePath);
        sink = nullptr;
        // The map sorts by wide-character value, so "." and ".." come first, upper case comes
        // before lower case ("REPORT.TXT" before "a.txt") and "~" comes last. A name reported
        // twice fails the emplace check.
        std::map<std::wstring, Entry> out;
        for (auto& [name, e] : entries)
            EXPECT_TRUE(out.emplace(name, e).second) << "listed twice: " << Narrow(name);
        return out;
    }
    // Returns names in the map's sorted order, so the expected vectors in the tests are written
    // sorted, not in listing order.
    static std::vector<std::wstring> Names(const std::map<std::wstring, Entry>& listing)
    {
        std::vector<std::wstring> names;
        for (const auto& [name, e] : listing) names.push_back(name);
        return names;
    }
};

// Bypasses List because it checks the order the callback emits, which the map would lose. The
// boxes follow "." and ".." in the order they were added, not sorted. Each entry's write time must
// fall between the two clock readings taken around the call.
TEST_F(ListingTest, RootListsTheBoxesInTheOrderAddedAsFoldersOfTheCurrentTime)
{
    AddBox(L"Zeta", 0);
    AddBox(L"Alpha", 3);
    AddBox(L"Mid", 255);
    FILETIME before{}, after{};
    GetSystemTimeAsFileTime(&before);
    std::vector<std::pair<std::wstring, Entry>> entries;
    sink = &entries;
    DOKAN_FILE_INFO info{};
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindFiles(L"\\", Collect, &info));
    sink = nullptr;
    GetSystemTimeAsFileTime(&after);

    std::vector<std::wstring> names;
    for (const auto& [name, e] : entries) {
        names.push_back(name);
        EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, e.attributes);
        EXPECT_EQ(0u, e.size);
        EXPECT_GE(platform::FileTimeToTicks(e.written), platform::FileTimeToTicks(before));
        EXPECT_LE(platform::FileTimeToTicks(e.written), platform::FileTimeToTicks(after));
    }
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"Zeta", L"Alpha", L"Mid"}), names);
}

// Four entries are possible here (".", "..", "A" and "B"). Collect answers full after the third,
// and the callback still returns STATUS_SUCCESS without reporting "B".
TEST_F(ListingTest, FullHostBufferEndsTheListing)
{
    AddBox(L"A", 0);
    AddBox(L"B", 0);
    std::vector<std::pair<std::wstring, Entry>> entries;
    sink = &entries;
    stopAfter = 3;
    DOKAN_FILE_INFO info{};
    EXPECT_EQ(STATUS_SUCCESS, ZQFsFindFiles(L"\\", Collect, &info));
    stopAfter = -1;
    sink = nullptr;
    EXPECT_EQ(3u, entries.size());
}

// In a box of level 3, backing files with the suffix are shown without it, at their size less the
// header. The 1324-byte "REPORT.TXT.quorv" shows 300 bytes, so the suffix matches in either case
// and 1024 bytes are taken off. A file shorter than that keeps its size.
TEST_F(ListingTest, LevelBoxShowsSuffixedFilesWithoutHeaderAndFolders)
{
    AddBox(L"L3", 3);
    const fs::path box = BoxDir(L"L3");
    WriteLevelFile(box / "a.txt.QUORV", Bytes(10, 'a'));
    WriteBytes(box / "REPORT.TXT.quorv", Bytes(1024 + 300, 1));
    WriteBytes(box / "damaged.QUORV", Bytes(100, 2)); // below a header: its size as it stands
    WriteBytes(box / "b.txt", Bytes(5, 3));           // a plain copy: not shown
    WriteBytes(box / ".QUORV", Bytes(1030, 4));       // nothing but the suffix: no name to show
    WriteBytes(box / "~sync.record", Bytes(1, 5));
    fs::create_directory(box / "sub");
    fs::create_directory(box / "~Tarvel_MetaData"); // listed by the file rules: no suffix, not shown

    const auto listing = List(L"\\L3");
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"REPORT.TXT", L"a.txt", L"damaged", L"sub"}),
              Names(listing));
    EXPECT_EQ(10u, listing.at(L"a.txt").size);
    EXPECT_EQ(300u, listing.at(L"REPORT.TXT").size);
    EXPECT_EQ(100u, listing.at(L"damaged").size);
    EXPECT_TRUE(listing.at(L"sub").attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(listing.at(L"a.txt").attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A box of level 0 applies no suffix rule and shows backing files at full size. "~sync.record" is
// still hidden, while the "~Tarvel_MetaData" folder is shown.
TEST_F(ListingTest, PlainBoxHidesHiddenNamesAndShowsTheMetadataFolder)
{
    AddBox(L"P", 0);
    const fs::path box = BoxDir(L"P");
    WriteBytes(box / "~sync.record", Bytes(1, 5));
    WriteBytes(box / "notes.txt", Bytes(7, 1));
    WriteBytes(box / "x.QUORV", Bytes(1034, 1)); // a plain box shows backing files as they are
    fs::create_directory(box / "~Tarvel_MetaData");

    const auto listing = List(L"\\P");
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"notes.txt", L"x.QUORV", L"~Tarvel_MetaData"}),
              Names(listing));
    EXPECT_EQ(1034u, listing.at(L"x.QUORV").size);
}

TEST_F(ListingTest, EncryptedNamesAreDecryptedAndEverythingElseIsLeftOut)
{
    AddBox(L"E", 0, true);
    AddBox(L"EL", 3, true);
    const fs::path plain = BoxDir(L"E");
    WriteBytes(plain / Narrow(E("x")), Bytes(3, 1));
    fs::create_directory(plain / Narrow(E("dir")));
    WriteBytes(plain / "plain.txt", Bytes(1, 1)); // not made by the cipher
    WriteBytes(plain / "!!!!@TV", Bytes(1, 1));   // does not decrypt
    WriteBytes(plain / Narrow(E("y")), Bytes(1, 1));
    // Written with a lowercase ending, this name is left out of the listing along with the names
    // that do not decrypt.
    WriteBytes(plain / (Narrow(boxoracle::EncryptedName("z", nameKey)) + "@tv"), Bytes(1, 1)); // suffix case
    // Names that decrypt to something that is no single entry are never shown.
    WriteBytes(plain / Narrow(E("a/b")), Bytes(1, 1));
    WriteBytes(plain / Narrow(E("a\\b")), Bytes(1, 1));
    fs::create_directory(plain / Narrow(E("..")));

    // Only "dir", "x" and "y" remain. Entries whose decrypted name holds a separator or is ".."
    // are dropped, like those that do not decrypt.
    const auto listing = List(L"\\E");
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"dir", L"x", L"y"}), Names(listing));
    EXPECT_EQ(3u, listing.at(L"x").size);

    const fs::path level = BoxDir(L"EL");
    // In an encrypted box of level 3, the decrypted name must also carry the file suffix.
    // "doc.txt" shows at 20 bytes, while "doc2.txt" is left out.
    WriteLevelFile(level / Narrow(E("doc.txt.QUORV")), Bytes(20, 9));
    WriteBytes(level / Narrow(E("doc2.txt")), Bytes(1100, 9)); // decrypts, but lacks the file suffix
    const auto levelListing = List(L"\\EL");
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"doc.txt"}), Names(levelListing));
    EXPECT_EQ(20u, levelListing.at(L"doc.txt").size);
}

TEST_F(ListingTest, SubfoldersByPathOrByContextAndPathsThatDoNotList)
{
    AddBox(L"E", 3, true);
    const fs::path box = BoxDir(L"E");
    fs::create_directories(box / Narrow(E("dir")) / Narrow(E("inner")));
    WriteLevelFile(box / Narrow(E("dir")) / Narrow(E("f.QUORV")), Bytes(4, 1));

    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"f", L"inner"}), Names(List(L"\\E\\dir")));
    // Listing through an open's file info gives the same names as mapping the path.
    auto open = Open(L"\\E\\dir", true);
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"f", L"inner"}),
              Names(List(L"\\E\\dir", STATUS_SUCCESS, &open->info)));

    // An unknown box and a missing folder both give STATUS_OBJECT_PATH_NOT_FOUND and report
    // nothing.
    EXPECT_TRUE(List(L"\\Nobody", STATUS_OBJECT_PATH_NOT_FOUND).empty());
    EXPECT_TRUE(List(L"\\E\\missing", STATUS_OBJECT_PATH_NOT_FOUND).empty());
    DOKAN_FILE_INFO info{};
    // With no fill function the callback returns STATUS_INVALID_PARAMETER.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ZQFsFindFiles(L"\\E", nullptr, &info));
}

TEST_F(ListingTest, AnOpenFolderRenamedThroughAnotherOpenListsUnderItsNewName)
{
    AddBox(L"E", 3, true);
    const fs::path box = BoxDir(L"E");
    fs::create_directories(box / Narrow(E("old")));
    WriteLevelFile(box / Narrow(E("old")) / Narrow(E("f.QUORV")), Bytes(4, 1));

    auto viewer = Open(L"\\E\\old", true); // a file manager showing the folder
    auto mover = Open(L"\\E\\old", true);
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\E\\old", L"\\E\\new", FALSE, &mover->info));
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"f"}),
              Names(List(L"\\E\\new", STATUS_SUCCESS, &viewer->info)));
    // The viewer's context followed the move made through the other open, so its real path now
    // names the backing folder of "new".
    EXPECT_EQ(fs::path(Narrow(viewer->context()->realPath)), box / Narrow(E("new")));

    // Another folder put in the place the open's path names is not what the open holds.
    auto stale = Open(L"\\E\\new", true);
    // "stale" holds the folder now moved to "newer", and a fresh empty folder takes the name
    // "new". Listing through stale shows the moved folder's "f", while listing "\E\new" by path
    // shows only the dots.
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\E\\new", L"\\E\\newer", FALSE, &mover->info));
    fs::create_directories(box / Narrow(E("new")));
    EXPECT_EQ((std::vector<std::wstring>{L".", L"..", L"f"}),
              Names(List(L"\\E\\newer", STATUS_SUCCESS, &stale->info)));
    EXPECT_EQ((std::vector<std::wstring>{L".", L".."}), Names(List(L"\\E\\new")));
    auto gone = Open(L"\\E\\newer", true);
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\E\\newer", L"\\E\\newest", FALSE, &mover->info));
    // The callback refuses instead of listing a folder other than the one the open holds, even
    // though a folder exists at that path.
    EXPECT_TRUE(List(L"\\E\\new", STATUS_OBJECT_PATH_NOT_FOUND, &gone->info).empty())
        << "the path names an empty folder, not the one the open holds";
}

// ---------------------------------------------------------------------------------------------
// Deleting a file: the callback only answers whether it may go; the cleanup removes it.

TEST_F(ListingTest, DeleteFileRefusals)
{
    AddBox(L"P", 0);
    AddBox(L"L3", 3);
    AddBox(L"RO", 0, false, true);
    fs::create_directory(BoxDir(L"P") / "folder");
    fs::create_directory(BoxDir(L"L3") / "folder");
    WriteBytes(BoxDir(L"RO") / "kept.txt", Bytes(3, 1));

    struct Case {
        const wchar_t* path;
        NTSTATUS status;
    } cases[] = {
        {L"\\", STATUS_ACCESS_DENIED},
        {L"\\P", STATUS_ACCESS_DENIED},            // a box's top folder
        {L"\\P\\folder", STATUS_ACCESS_DENIED},    // a folder is no file
        {L"\\L3\\folder", STATUS_ACCESS_DENIED},   // also where files carry the suffix
        {L"\\RO\\kept.txt", STATUS_ACCESS_DENIED}, // read-only box
        {L"\\Nobody\\x", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    // Each call gets a fresh file info with DeleteOnClose set, as the host sets it before asking.
    for (const auto& c : cases) {
        DOKAN_FILE_INFO info{};
        info.DeleteOnClose = TRUE;
        EXPECT_EQ(c.status, ZQFsDeleteFile(c.path, &info)) << Narrow(c.path);
        // Only for the read-only box does the test check that the callback clears DeleteOnClose.
        // The rfind at position 0 is a prefix test.
        if (std::wstring(c.path).rfind(L"\\RO", 0) == 0) {
            EXPECT_FALSE(info.DeleteOnClose) << "cleared";
        }
    }
    // A refusal removes nothing and records nothing.
    EXPECT_TRUE(fs::exists(BoxDir(L"RO") / "kept.txt"));
    EXPECT_TRUE(fs::exists(BoxDir(L"P") / "folder"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(ListingTest, DeleteFileWithAContextLeavesTheRemovalToTheCleanup)
{
    AddBox(L"L3", 3);
    const fs::path backing = BoxDir(L"L3") / "a.txt.QUORV";
    WriteLevelFile(backing, Bytes(10, 1));

    auto open = Open(L"\\L3\\a.txt");
    open->info.DeleteOnClose = TRUE;
    EXPECT_EQ(STATUS_SUCCESS, ZQFsDeleteFile(L"\\L3\\a.txt", &open->info));
    // Success here only grants the delete. The backing file stays until a cleanup runs.
    EXPECT_TRUE(fs::exists(backing));
    // Closing the handle must not take the file with it: the cleanup deletes it by path and
    // records the delete only when that succeeds.
    open.reset();
    // The file is still present because only the close ran and no cleanup did, and with no removal
    // no record is written.
    EXPECT_TRUE(fs::exists(backing));
    EXPECT_TRUE(Records().empty());

    // An open without DELETE access may not delete.
    auto reader = Open(L"\\L3\\a.txt", false, GENERIC_READ);
    reader->info.DeleteOnClose = TRUE;
    // The same call fails when the open's access lacks DELETE.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsDeleteFile(L"\\L3\\a.txt", &reader->info));
}

// ---------------------------------------------------------------------------------------------
// Deleting a folder

TEST_F(ListingTest, DeleteDirectoryRefusesTopFoldersReadOnlyBoxesAndFoldersWithContent)
{
    AddBox(L"P", 0);
    AddBox(L"RO", 0, false, true);
    const fs::path box = BoxDir(L"P");
    fs::create_directories(box / "hidden");
    WriteBytes(box / "hidden" / "~sync.record", Bytes(1, 1)); // not listed, but content all the same
    fs::create_directories(box / "raw");
    WriteBytes(box / "raw" / std::string("\xff\xfe", 2), Bytes(1, 1)); // a name no wide search shows
    fs::create_directories(box / "dotted");
    WriteBytes(box / "dotted" / ".profile", Bytes(1, 1));
    fs::create_directories(BoxDir(L"RO") / "empty");

    struct Case {
        const wchar_t* path;
        NTSTATUS status;
    } cases[] = {
        {L"\\", STATUS_ACCESS_DENIED},
        {L"\\P", STATUS_ACCESS_DENIED},
        {L"\\RO\\empty", STATUS_ACCESS_DENIED},
        {L"\\P\\hidden", STATUS_DIRECTORY_NOT_EMPTY},
        {L"\\P\\raw", STATUS_DIRECTORY_NOT_EMPTY},
        {L"\\P\\dotted", STATUS_DIRECTORY_NOT_EMPTY},
        {L"\\P\\missing", STATUS_OBJECT_PATH_NOT_FOUND},
        {L"\\Nobody\\x", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    // IsDirectory is set as the host sets it for a folder open. Hidden names, names a wide search
    // cannot show and dot names all count as content.
    for (const auto& c : cases) {
        DOKAN_FILE_INFO info{};
        info.IsDirectory = TRUE;
        info.DeleteOnClose = TRUE;
        EXPECT_EQ(c.status, ZQFsDeleteDirectory(c.path, &info)) << Narrow(c.path);
    }
    // After all eight cases nothing is recorded and the guarded content is still in place.
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(fs::exists(box / "hidden" / "~sync.record"));
    EXPECT_TRUE(fs::exists(BoxDir(L"RO") / "empty"));
}

TEST_F(ListingTest, DeleteDirectoryOfAnEmptyFolderQueuesADeleteRecord)
{
    AddBox(L"E", 3, true);
    const fs::path folder = BoxDir(L"E") / Narrow(E("dir")) / Narrow(E("gone"));
    fs::create_directories(folder);

    auto open = Open(L"\\E\\dir\\gone", true);
    open->info.ProcessId = 0;
    // Without a delete asked for, nothing is checked and nothing recorded.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsDeleteDirectory(L"\\E\\dir\\gone", &open->info));
    EXPECT_TRUE(Records().empty());

    open->info.DeleteOnClose = TRUE;
    // Once DeleteOnClose is set, the empty folder passes the check and a delete record is queued
    // at once, before any cleanup.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsDeleteDirectory(L"\\E\\dir\\gone", &open->info));
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    // The record holds the decrypted name and the drive path of the parent, not backing names.
    EXPECT_EQ(L"gone", records[0].fileName);
    EXPECT_EQ(L"\\E\\dir", records[0].filePath);
    EXPECT_EQ(AccessLogAction::Delete, records[0].action);
    EXPECT_FALSE(records[0].isFile);
    EXPECT_TRUE(fs::exists(folder)) << "the cleanup removes it";
}

} // namespace
} // namespace tarvel::test
