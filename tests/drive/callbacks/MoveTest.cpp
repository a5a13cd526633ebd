// Renames on the drive, called as the host calls them, checked against the backing folders.

#include "drive/callbacks/ListingCallbacks.h"
#include "tests/drive/callbacks/ListingVolumeFixture.h"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// Each test starts from DriveFixture's set-up: key of level 3 in the table, no security privilege,
// and an emptied, stopped queue, so Records() returns only what the test's own calls queued.
class MoveTest : public DriveFixture {};

TEST_F(MoveTest, RenameWithinALevelBoxMovesTheStoredFileAndRecordsIt)
{
    AddBox(L"L3", 3);
    const fs::path box = BoxDir(L"L3");
    fs::create_directory(box / "sub");
    WriteLevelFile(box / "a.txt.QUORV", Bytes(10, 'a'));
    // The stored bytes are kept from before the move, so they can be compared byte for byte with
    // the moved file.
    const Bytes stored = ReadBytes(box / "a.txt.QUORV");

    auto open = Open(L"\\L3\\a.txt");
    open->info.ProcessId = 0;
    // The callback receives the drive names of source and target, the replace flag and the open
    // made for the source.
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\L3\\a.txt", L"\\L3\\sub\\b.txt", FALSE, &open->info));
    EXPECT_FALSE(fs::exists(box / "a.txt.QUORV"));
    // The backing file keeps its ".QUORV" suffix under the new name, and its header and content
    // are unchanged.
    EXPECT_EQ(stored, ReadBytes(box / "sub" / "b.txt.QUORV")) << "moved as stored, header and all";
    // The open follows the file: later calls and the cleanup find it at its new place.
    EXPECT_EQ(fs::path(Narrow(open->context()->realPath)), box / "sub" / "b.txt.QUORV");

    // Exactly one record for the rename. fileName and fileReName hold the bare drive names, and
    // filePath holds the source's drive folder.
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"a.txt", records[0].fileName);
    EXPECT_EQ(L"b.txt", records[0].fileReName);
    EXPECT_EQ(L"\\L3", records[0].filePath);
    EXPECT_EQ(AccessLogAction::Rename, records[0].action);
    EXPECT_TRUE(records[0].isFile);

    // A folder keeps its name as it is: no suffix.
    auto folder = Open(L"\\L3\\sub", true);
    // Renaming a folder in a level box changes only its name, and the file stored inside moves
    // with it.
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\L3\\sub", L"\\L3\\moved", FALSE, &folder->info));
    EXPECT_TRUE(fs::is_directory(box / "moved"));
    EXPECT_TRUE(fs::exists(box / "moved" / "b.txt.QUORV"));
    // The folder's record comes alone, since the file's record was drained above; isFile follows
    // the open being a folder.
    const auto folderRecords = Records();
    ASSERT_EQ(1u, folderRecords.size());
    EXPECT_FALSE(folderRecords[0].isFile);
}

TEST_F(MoveTest, RenameInABoxThatEncryptsNamesStoresTheNewNameEncrypted)
{
    AddBox(L"E", 3, true);
    const fs::path box = BoxDir(L"E");
    WriteLevelFile(box / Narrow(E("old.QUORV")), Bytes(4, 1));
    auto open = Open(L"\\E\\old");
    // Both checks below pass the drive name with ".QUORV" added through E, the same way the source
    // file was written.
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\E\\old", L"\\E\\new", FALSE, &open->info));
    EXPECT_FALSE(fs::exists(box / Narrow(E("old.QUORV"))));
    EXPECT_TRUE(fs::exists(box / Narrow(E("new.QUORV"))));
}

TEST_F(MoveTest, BetweenBoxesOnlyWhereLevelAndNameRulesAgree)
{
    AddBox(L"A", 3);
    AddBox(L"B", 3);
    AddBox(L"P", 0);
    AddBox(L"EA", 3, true);
    AddBox(L"Mine", 255);
    // One move per pair of boxes: the source box, the target box and the status the move must
    // return.
    struct Case {
        const wchar_t* from; // box of the source
        const wchar_t* to;
        NTSTATUS status;
    } cases[] = {
        {L"A", L"B", STATUS_SUCCESS},
        {L"A", L"P", STATUS_NOT_SAME_DEVICE},    // a header would land in a plain box
        {L"P", L"A", STATUS_NOT_SAME_DEVICE},    // a plain file would land in an encrypted box
        {L"A", L"EA", STATUS_NOT_SAME_DEVICE},   // a plain name where names are encrypted
        {L"A", L"Mine", STATUS_NOT_SAME_DEVICE}, // no personal slot in the header
        {L"Mine", L"A", STATUS_NOT_SAME_DEVICE},
    };
    // n gives each case its own name, f0 to f5, so no case finds a file left behind by another.
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring name = L"f" + std::to_wstring(n++);
        std::wstring from = std::wstring(L"\\") + c.from + L"\\" + name;
        std::wstring to = std::wstring(L"\\") + c.to + L"\\" + name;
        std::wstring fromReal, toReal, box;
        // Maps the drive path as a file, giving the backing path the file is written to, suffix
        // included where the box adds one.
        MapVirtualPath(from, fromReal, box, true, false);
        WriteBytes(Narrow(fromReal), Bytes(1030, 1));
        auto open = Open(from);
        EXPECT_EQ(c.status, ZQFsMoveFile(from.c_str(), to.c_str(), FALSE, &open->info))
            << Narrow(from + L" -> " + to);
        // Releases the context and its backing handle before the existence checks and the next
        // case's open.
        open.reset();
        MapVirtualPath(to, toReal, box, true, false);
        // Exactly one of the two backing paths exists afterwards: the target on success, the
        // source on refusal.
        EXPECT_EQ(c.status == STATUS_SUCCESS, fs::exists(Narrow(toReal))) << Narrow(to);
        EXPECT_EQ(c.status != STATUS_SUCCESS, fs::exists(Narrow(fromReal))) << Narrow(from);
    }
    // Only the A-to-B case succeeds, so refused moves queue no records.
    EXPECT_EQ(1u, Records().size());
}

TEST_F(MoveTest, TopFoldersAndTheRootStayWhereTheyAre)
{
    AddBox(L"A", 0);
    AddBox(L"B", 0);
    WriteBytes(BoxDir(L"A") / "f", Bytes(1, 1));
    auto top = Open(L"\\A", true);
    auto file = Open(L"\\A\\f");
    // A top folder may not be renamed or moved into another box. A file may not replace a top
    // folder, become a new top-level name, or replace the root.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A", L"\\Renamed", FALSE, &top->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A", L"\\B\\inside", FALSE, &top->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A\\f", L"\\B", TRUE, &file->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A\\f", L"\\NewTop", FALSE, &file->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A\\f", L"\\", TRUE, &file->info));
    DOKAN_FILE_INFO info{};
    info.IsDirectory = TRUE;
    // Moving the root with no context in the file information is still denied, rather than the
    // STATUS_INVALID_HANDLE a missing open gives in the last test.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\", L"\\A\\root", FALSE, &info));
    EXPECT_TRUE(fs::exists(BoxDir(L"A") / "f"));
    EXPECT_TRUE(fs::is_directory(BoxDir(L"B")));
    EXPECT_FALSE(fs::exists(BoxDir(L"B") / "inside"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, ReadOnlyBoxesNeitherTakeNorGive)
{
    AddBox(L"RO", 3, false, true);
    AddBox(L"A", 3);
    WriteLevelFile(BoxDir(L"RO") / "kept.QUORV", Bytes(3, 1));
    WriteLevelFile(BoxDir(L"A") / "mine.QUORV", Bytes(3, 1));
    auto kept = Open(L"\\RO\\kept");
    auto mine = Open(L"\\A\\mine");
    // Denied moves out of a read-only box, inside it, and into it.
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\RO\\kept", L"\\A\\kept", FALSE, &kept->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\RO\\kept", L"\\RO\\renamed", FALSE, &kept->info));
    EXPECT_EQ(STATUS_ACCESS_DENIED, ZQFsMoveFile(L"\\A\\mine", L"\\RO\\mine", FALSE, &mine->info));
    EXPECT_TRUE(fs::exists(BoxDir(L"RO") / "kept.QUORV"));
    EXPECT_TRUE(fs::exists(BoxDir(L"A") / "mine.QUORV"));
    EXPECT_FALSE(fs::exists(BoxDir(L"A") / "kept.QUORV"));
    EXPECT_FALSE(fs::exists(BoxDir(L"RO") / "mine.QUORV"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, ExistingTargetsAreReplacedOnlyWhenAsked)
{
    AddBox(L"P", 0);
    const fs::path box = BoxDir(L"P");
    WriteBytes(box / "a", FromString("AAA"));
    WriteBytes(box / "b", FromString("BB"));
    auto open = Open(L"\\P\\a");
    // Without the replace flag an existing target is kept as it was.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, ZQFsMoveFile(L"\\P\\a", L"\\P\\b", FALSE, &open->info));
    EXPECT_EQ(FromString("BB"), ReadBytes(box / "b"));
    // With the replace flag the same open replaces b, and a's name is gone.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\P\\a", L"\\P\\b", TRUE, &open->info));
    EXPECT_EQ(FromString("AAA"), ReadBytes(box / "b"));
    EXPECT_FALSE(fs::exists(box / "a"));
    // The refused attempt queued nothing; only the replacing move is recorded.
    EXPECT_EQ(1u, Records().size());
}

TEST_F(MoveTest, InALevelBoxAFileAndAFolderCannotShareAName)
{
    // A file x is stored as x.QUORV, a folder x as x: without this check both would be listed as x.
    AddBox(L"L3", 3);
    const fs::path box = BoxDir(L"L3");
    fs::create_directory(box / "taken");
    WriteLevelFile(box / "file.QUORV", Bytes(1, 1));
    WriteLevelFile(box / "busy.QUORV", Bytes(1, 1));
    fs::create_directory(box / "folder");

    auto file = Open(L"\\L3\\file");
    // No backing "taken.QUORV" exists, yet the folder "taken" already holds the drive name.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, ZQFsMoveFile(L"\\L3\\file", L"\\L3\\taken", FALSE, &file->info));
    // Even with the replace flag, a file cannot replace a folder.
    EXPECT_EQ(STATUS_FILE_IS_A_DIRECTORY, ZQFsMoveFile(L"\\L3\\file", L"\\L3\\taken", TRUE, &file->info));
    auto folder = Open(L"\\L3\\folder", true);
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              ZQFsMoveFile(L"\\L3\\folder", L"\\L3\\busy", FALSE, &folder->info));
    // A folder cannot replace a file either; the backing busy.QUORV stays, and so does the folder.
    EXPECT_EQ(STATUS_NOT_A_DIRECTORY, ZQFsMoveFile(L"\\L3\\folder", L"\\L3\\busy", TRUE, &folder->info));
    EXPECT_TRUE(fs::exists(box / "file.QUORV"));
    EXPECT_TRUE(fs::is_directory(box / "folder"));
    EXPECT_FALSE(fs::exists(box / "taken.QUORV"));
}

TEST_F(MoveTest, NamesTooLongOnceStoredAreRefused)
{
    // Level 0 with encrypted names: the backing name has no suffix.
    AddBox(L"E", 0, true);
    AddBox(L"P", 0);
    WriteBytes(BoxDir(L"E") / Narrow(E("f")), Bytes(1, 1));
    WriteBytes(BoxDir(L"P") / "f", Bytes(1, 1));
    // 70 characters of three UTF-8 bytes each: 210 bytes on the drive, 280 once encrypted.
    const std::wstring cjk70(70, L'\u6587');
    auto e = Open(L"\\E\\f");
    EXPECT_EQ(STATUS_NAME_TOO_LONG, ZQFsMoveFile(L"\\E\\f", (L"\\E\\" + cjk70).c_str(), FALSE, &e->info));
    EXPECT_TRUE(fs::exists(BoxDir(L"E") / Narrow(E("f"))));
    // 40 such characters: 120 bytes, 160 encrypted plus "@TV": within the limits.
    const std::wstring cjk40(40, L'\u6587');
    // The same open still points at f after the refused move, so the shorter name can be tried
    // with it.
    EXPECT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\E\\f", (L"\\E\\" + cjk40).c_str(), FALSE, &e->info));
    EXPECT_TRUE(fs::exists(BoxDir(L"E") / Narrow(E(Narrow(cjk40)))));

    // A plain box stores the name as it is: 90 such characters are 270 bytes.
    auto p = Open(L"\\P\\f");
    // Nothing is encrypted in the plain box, so the limit applies to the 270 bytes of the name
    // itself.
    EXPECT_EQ(STATUS_NAME_TOO_LONG,
              ZQFsMoveFile(L"\\P\\f", (L"\\P\\" + std::wstring(90, L'\u6587')).c_str(), FALSE, &p->info));
    EXPECT_TRUE(fs::exists(BoxDir(L"P") / "f"));
}

TEST_F(MoveTest, NamesTheDriveNeverOpensAreRefused)
{
    AddBox(L"P", 0);
    WriteBytes(BoxDir(L"P") / "f", Bytes(1, 1));
    auto open = Open(L"\\P\\f");
    // Each target is refused by its name alone, before anything is touched: an ini name, a stream
    // name and an ini name with another suffix.
    for (const wchar_t* target : {L"\\P\\desktop.ini", L"\\P\\a:stream", L"\\P\\desktop.ini.bak"})
        EXPECT_EQ(STATUS_OBJECT_NAME_INVALID, ZQFsMoveFile(L"\\P\\f", target, FALSE, &open->info))
            << Narrow(target);
    EXPECT_TRUE(fs::exists(BoxDir(L"P") / "f"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(MoveTest, WithoutAnOpenOrATargetBoxNothingMoves)
{
    AddBox(L"P", 0);
    WriteBytes(BoxDir(L"P") / "f", Bytes(1, 1));
    DOKAN_FILE_INFO info{};
    // With no context the callback answers STATUS_INVALID_HANDLE before it looks at the target at
    // all.
    EXPECT_EQ(STATUS_INVALID_HANDLE, ZQFsMoveFile(L"\\P\\f", L"\\P\\g", FALSE, &info));
    auto open = Open(L"\\P\\f");
    // An unknown target box and a missing folder inside a known box give the same status.
    EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, ZQFsMoveFile(L"\\P\\f", L"\\Nobody\\g", FALSE, &open->info));
    EXPECT_EQ(STATUS_OBJECT_PATH_NOT_FOUND, ZQFsMoveFile(L"\\P\\f", L"\\P\\missing\\g", FALSE, &open->info));
    EXPECT_TRUE(fs::exists(BoxDir(L"P") / "f"));
    EXPECT_TRUE(Records().empty());
}

} // namespace
} // namespace tarvel::test
