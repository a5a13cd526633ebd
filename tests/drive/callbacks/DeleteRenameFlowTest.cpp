// Deletes and renames as the host runs them: create, the deciding callback, cleanup and close, each
// on the same file information. Checks that the pieces agree: what is asked and answered is what
// the cleanup removes and what the access log records.

#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/ListingCallbacks.h"
#include "tests/drive/callbacks/ListingVolumeFixture.h"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

class DeleteRenameFlowTest : public DriveFixture {
protected:
    // An open made by the create callback itself, as the host makes it for unlink, rmdir and rename.
    NTSTATUS Create(const std::wstring& path, DOKAN_FILE_INFO& info, bool folder)
    {
        info = DOKAN_FILE_INFO{};
        info.IsDirectory = folder;
        return ZQFsCreateFile(path.c_str(), nullptr, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              FILE_OPEN, folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, &info);
    }
    static void Finish(const std::wstring& path, DOKAN_FILE_INFO& info)
    {
        ZQFsCleanup(path.c_str(), &info);
        ZQFsCloseFile(path.c_str(), &info);
        EXPECT_EQ(0u, info.Context);
    }
};

TEST_F(DeleteRenameFlowTest, FileDeleteRemovesTheBackingFileAndRecordsItOnce)
{
    AddBox(L"L3", 3);
    const fs::path backing = BoxDir(L"L3") / "a.txt.QUORV";
    WriteLevelFile(backing, Bytes(10, 1));

    DOKAN_FILE_INFO info;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\L3\\a.txt", info, false));
    info.DeleteOnClose = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, ZQFsDeleteFile(L"\\L3\\a.txt", &info));
    Finish(L"\\L3\\a.txt", info);

    EXPECT_FALSE(fs::exists(backing));
    const auto records = Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"a.txt", records[0].fileName);
    EXPECT_EQ(AccessLogAction::Delete, records[0].action);
    EXPECT_TRUE(records[0].isFile);
}

TEST_F(DeleteRenameFlowTest, FolderDeleteGivesTwoRecords)
{
    AddBox(L"E", 3, true);
    const fs::path folder = BoxDir(L"E") / Narrow(E("old"));
    fs::create_directory(folder);

    DOKAN_FILE_INFO info;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\E\\old", info, true));
    info.DeleteOnClose = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, ZQFsDeleteDirectory(L"\\E\\old", &info));
    Finish(L"\\E\\old", info);

    EXPECT_FALSE(fs::exists(folder));
    const auto records = Records();
    ASSERT_EQ(2u, records.size());
    for (const auto& r : records) {
        EXPECT_EQ(L"old", r.fileName);
        EXPECT_EQ(L"\\E", r.filePath);
        EXPECT_EQ(AccessLogAction::Delete, r.action);
        EXPECT_FALSE(r.isFile);
    }
}

TEST_F(DeleteRenameFlowTest, FolderWithOnlyAHiddenNameIsKept)
{
    AddBox(L"P", 0);
    const fs::path folder = BoxDir(L"P") / "dir";
    fs::create_directory(folder);
    WriteBytes(folder / "~sync.record", Bytes(1, 1));

    DOKAN_FILE_INFO info;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\P\\dir", info, true));
    info.DeleteOnClose = TRUE;
    EXPECT_EQ(STATUS_DIRECTORY_NOT_EMPTY, ZQFsDeleteDirectory(L"\\P\\dir", &info));
    info.DeleteOnClose = FALSE; // the host drops the delete it was refused
    Finish(L"\\P\\dir", info);
    EXPECT_TRUE(fs::exists(folder / "~sync.record"));
    EXPECT_TRUE(Records().empty());
}

TEST_F(DeleteRenameFlowTest, AnOpenMovedAndThenDeletedTakesTheMovedFile)
{
    AddBox(L"L3", 3);
    const fs::path box = BoxDir(L"L3");
    WriteLevelFile(box / "a.QUORV", Bytes(10, 1));

    DOKAN_FILE_INFO info;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\L3\\a", info, false));
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\L3\\a", L"\\L3\\b", FALSE, &info));
    // A file is put where the old name was; the open must not take it when it deletes.
    WriteLevelFile(box / "a.QUORV", Bytes(3, 2));
    info.DeleteOnClose = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, ZQFsDeleteFile(L"\\L3\\b", &info));
    Finish(L"\\L3\\b", info);

    EXPECT_FALSE(fs::exists(box / "b.QUORV"));
    EXPECT_TRUE(fs::exists(box / "a.QUORV"));
    const auto records = Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(AccessLogAction::Rename, records[0].action);
    EXPECT_EQ(AccessLogAction::Delete, records[1].action);
    EXPECT_EQ(L"b", records[1].fileName);
}

TEST_F(DeleteRenameFlowTest, AnOpenFindsItsFileAfterAnotherOpenMovedIt)
{
    AddBox(L"L3", 3);
    const fs::path box = BoxDir(L"L3");
    WriteLevelFile(box / "a.QUORV", Bytes(10, 1));

    // The second open is the latest; the first one moves the file without a create in between.
    DOKAN_FILE_INFO mover;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\L3\\a", mover, false));
    DOKAN_FILE_INFO deleter;
    ASSERT_EQ(STATUS_SUCCESS, Create(L"\\L3\\a", deleter, false));
    ASSERT_EQ(STATUS_SUCCESS, ZQFsMoveFile(L"\\L3\\a", L"\\L3\\b", FALSE, &mover));
    Finish(L"\\L3\\b", mover);

    deleter.DeleteOnClose = TRUE;
    ASSERT_EQ(STATUS_SUCCESS, ZQFsDeleteFile(L"\\L3\\b", &deleter));
    Finish(L"\\L3\\b", deleter);
    EXPECT_FALSE(fs::exists(box / "b.QUORV"));
    EXPECT_FALSE(fs::exists(box / "a.QUORV"));
}

} // namespace
} // namespace tarvel::test
