/*
 * Drives the read, write, end-of-file, allocation-size, flush and file-information callbacks
 * through opens made by the create callback, or through a bare file information with no context.
 * Files live in the fixture's level, name-encrypting, personal and plain boxes. Results are
 * checked two ways: through the callbacks themselves, and against the backing files. The backing
 * content starts after a 1024-byte header and is decrypted with the oracle's keystream. Records
 * are taken out of the stopped access-log queue after each step, so every check sees only the
 * records of the calls it made.
 */
#include "tests/drive/callbacks/OpenReadWriteFixture.h"

#include "platform/fileapi/FileApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

namespace tarvel::test {
namespace {

using namespace boxoracle;

// Adds a fixed level file to the fixture's Level box and a way to name its backing file; every
// test starts with the fixture's six boxes and level keys 3, 7 and 255.
class ReadWriteCallbacksTest : public OpenReadWriteFixture {
protected:
    // A level file of the given content, opened through the create callback.
    void OpenLevelFile(DriveOpen& open, const std::string& content, const wchar_t* name = L"f.txt")
    {
        // The backing name is the drive name with ".QUORV" added, written with fileKeyA under the
        // key of level 3.
        MakeEncryptedFile(levelDir + name + L".QUORV", fileKeyA, content);
        ASSERT_EQ(Create(open, std::wstring(L"\\Level\\") + name, FILE_OPEN), STATUS_SUCCESS);
        // Drops the create's own record, so a test's first TakeRecords sees only the reads and
        // writes it made.
        TakeRecords();
    }
    std::wstring LevelBacking(const wchar_t* name = L"f.txt") { return levelDir + name + L".QUORV"; }
};

TEST_F(ReadWriteCallbacksTest, WritesAtRandomOffsetsReadBackAndDecryptWithTheOracle)
{
    for (const wchar_t* path : {L"\\Level\\r.bin", L"\\Secret\\r.bin", L"\\Mine\\r.bin"}) {
        SCOPED_TRACE(Narrow(path));
        DriveOpen open;
        ASSERT_EQ(Create(open, path, FILE_CREATE), STATUS_SUCCESS);
        // The key and backing path come from the context the create callback filled in, not from
        // the test.
        const std::wstring backing = open.context()->realPath;
        const Bytes key(open.context()->fileKey, open.context()->fileKey + 32);
        const Bytes header = ReadBacking(backing);
        // A newly created file is its header alone: 1024 bytes, which is also where DecryptBacking
        // starts the content.
        ASSERT_EQ(header.size(), 1024u);

        // A fixed seed gives the same data on every run and in every box.
        std::mt19937 random(7);
        std::string model;
        // Offsets around the keystream's 4096-byte period and past the end (the gap reads as zeros);
        // the last two are encrypted a piece at a time, from odd offsets over the end of the file,
        // one of them exactly two pieces long.
        const std::pair<LONGLONG, size_t> writes[] = {{0, 10},      {4090, 20}, {5000, 300},
                                                      {3, 4},       {8190, 10}, {12000, 1},
                                                      {100, 5000},  {4095, 2},  {4093, 300001},
                                                      {131071, 262144}};
        // The model is the expected content. It grows zero-filled to the end of each write, so its
        // final size is the largest end: 131071 + 262144 = 393215, above 4093 + 300001 = 304094.
        for (const auto& [offset, length] : writes) {
            std::string data(length, '\0');
            for (char& c : data) c = static_cast<char>(random());
            DWORD written = 0;
            ASSERT_EQ(open.Write(data, offset, &written), STATUS_SUCCESS);
            EXPECT_EQ(written, length);
            if (model.size() < offset + length) model.resize(offset + length, '\0');
            model.replace(static_cast<size_t>(offset), length, data);
        }

        const Bytes bytes = ReadBacking(backing);
        // With the model at 393215 bytes, the backing must be 394239 bytes long.
        EXPECT_EQ(bytes.size(), model.size() + 1024);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin())) << "the header never changes";
        EXPECT_EQ(DecryptBacking(bytes, key), model);
        EXPECT_EQ(open.Size(), static_cast<LONGLONG>(model.size()));

        // Reads through the callback at assorted offsets, including one running past the end.
        for (LONGLONG offset : {0LL, 1LL, 4095LL, 4096LL, 5000LL, 11990LL, 135164LL, 304090LL}) {
            std::string out;
            // std::string::substr clamps at the model's end, so the expected text shortens the
            // same way the callback's read would.
            ASSERT_EQ(open.Read(out, 64, offset), STATUS_SUCCESS);
            EXPECT_EQ(out, model.substr(static_cast<size_t>(offset), 64)) << offset;
        }
        std::string out;
        // A read starting exactly at the logical end succeeds and returns no bytes.
        ASSERT_EQ(open.Read(out, 64, static_cast<LONGLONG>(model.size())), STATUS_SUCCESS);
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(ReadWriteCallbacksTest, ReadAtOffset5000UsesKeystreamPosition904)
{
    std::string content(6000, 'q');
    DriveOpen open;
    OpenLevelFile(open, content);
    // Corrupt nothing, but check the raw mapping: backing byte 1024 + 5000 XOR keystream[904] is 'q'.
    const Bytes bytes = ReadBacking(LevelBacking());
    // Content offset 5000 sits at backing byte 1024 + 5000. The keystream repeats every 4096
    // bytes, so it uses keystream position 5000 - 4096 = 904.
    EXPECT_EQ(bytes[1024 + 5000] ^ KeystreamAt(fileKeyA, 904, 1)[0], 'q');
    std::string out;
    ASSERT_EQ(open.Read(out, 10, 5000), STATUS_SUCCESS);
    EXPECT_EQ(out, std::string(10, 'q'));
}

TEST_F(ReadWriteCallbacksTest, LevelFileOfTenBytes)
{
    DriveOpen open;
    OpenLevelFile(open, "0123456789");
    // 1024 header bytes plus 10 content bytes, while the size given by the callback is 10.
    EXPECT_EQ(ReadBacking(LevelBacking()).size(), 1034u);
    EXPECT_EQ(open.Size(), 10);
    std::string out;
    // Asking for 4096 bytes from a 10-byte file returns only the 10 there are.
    ASSERT_EQ(open.Read(out, 4096, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, "0123456789");
    const auto records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, AccessLogAction::Read);
    EXPECT_TRUE(records[0].isFile);
    // The record names the drive file, without the ".QUORV" of the backing name.
    EXPECT_EQ(records[0].fileName, L"f.txt");
}

TEST_F(ReadWriteCallbacksTest, OnlyAccessFromOffsetZeroIsRecorded)
{
    DriveOpen open;
    OpenLevelFile(open, "abcdefgh");
    struct Case {
        bool write;
        LONGLONG offset;
        int action; // 0: no record
    } cases[] = {{false, 0, AccessLogAction::Read},
                 {false, 1, 0},
                 {true, 0, AccessLogAction::Write},
                 {true, 1, 0},
                 {false, 100, 0}};
    for (const Case& c : cases) {
        std::string out;
        // Each case is checked against the records queued by that one call alone.
        ASSERT_EQ(c.write ? open.Write("Z", c.offset) : open.Read(out, 4, c.offset), STATUS_SUCCESS);
        const auto records = TakeRecords();
        ASSERT_EQ(records.size(), c.action ? 1u : 0u) << c.write << " " << c.offset;
        if (c.action) {
            EXPECT_EQ(records[0].action, c.action);
        }
    }
}

TEST_F(ReadWriteCallbacksTest, PagingWritesNeverExtend)
{
    DriveOpen open;
    OpenLevelFile(open, std::string(100, 'a'));
    open.info.PagingIo = TRUE;
    DWORD written = 99;
    // A paging write is clipped at the logical size: of 4096 bytes at offset 0 into a 100-byte
    // file, only 100 are written.
    ASSERT_EQ(open.Write(std::string(4096, 'b'), 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(open.Size(), 100);
    // Starting at the end (100) or beyond it (5000), a paging write writes nothing and still
    // succeeds.
    ASSERT_EQ(open.Write("cc", 100, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(open.Write("cc", 5000, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    // The file stays 100 bytes long, now all 'b'.
    EXPECT_EQ(DecryptBacking(ReadBacking(LevelBacking()), fileKeyA), std::string(100, 'b'));
}

TEST_F(ReadWriteCallbacksTest, AppendLandsAtTheEndEncryptedFromTheLogicalSize)
{
    DriveOpen open;
    OpenLevelFile(open, std::string(100, 'a'));
    open.info.WriteToEndOfFile = TRUE;
    DWORD written = 0;
    // With WriteToEndOfFile set, the data goes to logical offset 100, the size before the write.
    ASSERT_EQ(open.Write("xyz", 7, &written), STATUS_SUCCESS); // the offset does not matter
    EXPECT_EQ(written, 3u);
    const Bytes bytes = ReadBacking(LevelBacking());
    // 1024 + 100 + 3 = 1127. The first written byte is backing byte 1124 and is encrypted with
    // keystream position 100.
    ASSERT_EQ(bytes.size(), 1127u);
    const Bytes stream = KeystreamAt(fileKeyA, 100, 3);
    EXPECT_EQ(bytes[1124] ^ stream[0], 'x');
    EXPECT_EQ(bytes[1126] ^ stream[2], 'z');
    // Cleared so the read uses its own offset again.
    open.info.WriteToEndOfFile = FALSE;
    std::string out;
    ASSERT_EQ(open.Read(out, 10, 100), STATUS_SUCCESS);
    EXPECT_EQ(out, "xyz");
}

TEST_F(ReadWriteCallbacksTest, GrowingALevelFileReadsBackAsZeros)
{
    DriveOpen open;
    OpenLevelFile(open, "head");
    const std::string zeros(20000, '\0');

    // By a write past the end.
    ASSERT_EQ(open.Write("tail", 9000), STATUS_SUCCESS);
    std::string out;
    ASSERT_EQ(open.Read(out, 9004, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, "head" + std::string(8996, '\0') + "tail");

    // By the end of file.
    ASSERT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 30000, &open.info), STATUS_SUCCESS);
    EXPECT_EQ(open.Size(), 30000);
    // 30000 logical bytes plus the 1024-byte header.
    EXPECT_EQ(ReadBacking(LevelBacking()).size(), 31024u);
    // Everything after "tail" (from 9004 up to 30000) decrypts to zeros.
    EXPECT_EQ(DecryptBacking(ReadBacking(LevelBacking()), fileKeyA).substr(9004),
              std::string(30000 - 9004, '\0'));

    // Cutting keeps the header; cutting to 0 leaves the header alone.
    ASSERT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 2, &open.info), STATUS_SUCCESS);
    EXPECT_EQ(DecryptBacking(ReadBacking(LevelBacking()), fileKeyA), "he");
    ASSERT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 0, &open.info), STATUS_SUCCESS);
    // Cutting to 0 leaves exactly the 1024-byte header.
    EXPECT_EQ(ReadBacking(LevelBacking()).size(), 1024u);
    EXPECT_EQ(open.Size(), 0);
}

TEST_F(ReadWriteCallbacksTest, AllocationSizeOnlyCuts)
{
    struct Case {
        const wchar_t* path;
        // Backing bytes before the content: 1024 in a level box, 0 in a plain one.
        size_t header;
    } cases[] = {{L"\\Level\\a.txt", 1024}, {L"\\Plain\\a.txt", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        DriveOpen open;
        ASSERT_EQ(Create(open, c.path, FILE_CREATE), STATUS_SUCCESS);
        ASSERT_EQ(open.Write(std::string(100, 'a'), 0), STATUS_SUCCESS);
        // An allocation size above the current 100 bytes leaves the backing size as it was.
        ASSERT_EQ(ZQFsSetAllocationSize(open.path.c_str(), 4096, &open.info), STATUS_SUCCESS);
        EXPECT_EQ(ReadBacking(open.context()->realPath).size(), c.header + 100);
        // An allocation size below the size cuts the file: 40 content bytes remain after the
        // header, if there is one.
        ASSERT_EQ(ZQFsSetAllocationSize(open.path.c_str(), 40, &open.info), STATUS_SUCCESS);
        EXPECT_EQ(ReadBacking(open.context()->realPath).size(), c.header + 40);
        EXPECT_EQ(open.Size(), 40);
        // A negative allocation size is refused, not turned into a cut.
        EXPECT_EQ(ZQFsSetAllocationSize(open.path.c_str(), -1, &open.info), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(ReadWriteCallbacksTest, PlainFilesAreStoredAsTheyAre)
{
    DriveOpen open;
    ASSERT_EQ(Create(open, L"\\Plain\\p.txt", FILE_CREATE), STATUS_SUCCESS);
    ASSERT_EQ(open.Write("hello", 0), STATUS_SUCCESS);
    // Writing at 10 into a 5-byte plain file leaves five zero bytes in between, for 15 bytes in
    // all.
    ASSERT_EQ(open.Write("world", 10), STATUS_SUCCESS);
    EXPECT_EQ(ReadBacking(plainDir + L"p.txt"), FromString(std::string("hello\0\0\0\0\0world", 15)));
    EXPECT_EQ(open.Size(), 15);
    ASSERT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 3, &open.info), STATUS_SUCCESS);
    std::string out;
    ASSERT_EQ(open.Read(out, 100, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, "hel");

    open.info.WriteToEndOfFile = TRUE;
    // Appends at the end whatever offset is passed: "hel" becomes "help!".
    ASSERT_EQ(open.Write("p!", 0), STATUS_SUCCESS);
    open.info.WriteToEndOfFile = FALSE;
    open.info.PagingIo = TRUE;
    DWORD written = 0;
    // A paging write inside the 5-byte file writes all 4 bytes; one starting at the end (5) writes
    // none.
    ASSERT_EQ(open.Write("HELP", 0, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    ASSERT_EQ(open.Write("more", 5, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(ReadBacking(plainDir + L"p.txt"), FromString("HELP!"));
}

TEST_F(ReadWriteCallbacksTest, WithoutAContextFilesAreOpenedByPath)
{
    MakeEncryptedFile(LevelBacking(), fileKeyA, "by path");
    WriteBacking(plainDir + L"p.txt", FromString("plain"));
    WriteBacking(levelDir + L"bad.txt.QUORV", Pattern(1500, 3));
    // With Context left at 0 the callbacks find the file by its drive path, and DriveOpen::Close
    // does nothing at the end.
    DriveOpen bare; // no create: Context stays 0
    bare.path = L"\\Level\\f.txt";
    std::string out;
    ASSERT_EQ(bare.Read(out, 100, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, "by path");
    // A write by path in a level box opens for reading too, so the header can be read.
    ASSERT_EQ(bare.Write("BY", 0), STATUS_SUCCESS);
    // "BY" replaces the first two bytes of "by path".
    EXPECT_EQ(DecryptBacking(ReadBacking(LevelBacking()), fileKeyA), "BY path");
    // One read record and one write record, both from offset 0.
    EXPECT_EQ(TakeRecords().size(), 2u);

    bare.path = L"\\Plain\\p.txt";
    // A plain file read from offset 1 skips only the first byte: "plain" gives "lain".
    ASSERT_EQ(bare.Read(out, 100, 1), STATUS_SUCCESS);
    EXPECT_EQ(out, "lain");

    bare.path = L"\\Level\\bad.txt";
    // The backing is 1500 bytes of a fill pattern with no hand-made header. Both the read and the
    // write are refused, and the bytes stay as they were.
    EXPECT_EQ(bare.Read(out, 100, 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(bare.Write("x", 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ReadBacking(levelDir + L"bad.txt.QUORV"), Pattern(1500, 3));

    bare.path = L"\\Level\\missing.txt";
    // A missing file in a known box is not found; a box not in the table gives
    // STATUS_FILE_NOT_AVAILABLE instead.
    EXPECT_EQ(bare.Read(out, 100, 0), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(bare.Write("x", 0), STATUS_OBJECT_NAME_NOT_FOUND);
    bare.path = L"\\Nobody\\x.txt";
    EXPECT_EQ(bare.Read(out, 100, 0), STATUS_FILE_NOT_AVAILABLE);
}

TEST_F(ReadWriteCallbacksTest, CallbacksWithoutAContextAndRefusedNames)
{
    DOKAN_FILE_INFO info{};
    const wchar_t* path = L"\\Level\\f.txt";
    BY_HANDLE_FILE_INFORMATION fi{};
    // With no context these callbacks answer differently: file information is denied, both size
    // changes find no handle, and the flush succeeds.
    EXPECT_EQ(ZQFsGetFileInformation(path, &fi, &info), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZQFsSetEndOfFile(path, 0, &info), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZQFsSetAllocationSize(path, 0, &info), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZQFsFlushFileBuffers(path, &info), STATUS_SUCCESS);

    const wchar_t* refused = L"\\Plain\\desktop.ini";
    char buffer[8];
    DWORD count = 0;
    // Context is set to a nonzero value before each call on a refused name. The checks after each
    // call show that the callback answers not-found and sets Context back to 0.
    info.Context = 0x77;
    EXPECT_EQ(ZQFsReadFile(refused, buffer, sizeof(buffer), &count, 0, &info), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(info.Context, 0u);
    info.Context = 0x77;
    EXPECT_EQ(ZQFsWriteFile(refused, buffer, sizeof(buffer), &count, 0, &info), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(info.Context, 0u);
    info.Context = 0x77;
    EXPECT_EQ(ZQFsGetFileInformation(refused, &fi, &info), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(info.Context, 0u);
    info.Context = 0x77;
    EXPECT_EQ(ZQFsSetAllocationSize(refused, 0, &info), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(info.Context, 0u);
    // None of the refused calls created the backing file.
    EXPECT_FALSE(Exists(plainDir + L"desktop.ini"));
}

TEST_F(ReadWriteCallbacksTest, NegativeOffsetsNeverReachTheHeader)
{
    DriveOpen open;
    OpenLevelFile(open, "content");
    const Bytes before = ReadBacking(LevelBacking());
    std::string out;
    // Negative offsets and sizes are refused before any backing byte changes, as the full compare
    // afterwards shows.
    EXPECT_EQ(open.Read(out, 10, -10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(open.Write("x", -10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZQFsSetEndOfFile(open.path.c_str(), -1, &open.info), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReadBacking(LevelBacking()), before);
}

TEST_F(ReadWriteCallbacksTest, FileInformationOfFoldersAndFlush)
{
    DriveOpen folder;
    // Options of 0 make a folder open: Create sets IsDirectory only for FILE_DIRECTORY_FILE and
    // leaves it false here.
    ASSERT_EQ(Create(folder, L"\\Level", FILE_OPEN, GENERIC_READ, 0), STATUS_SUCCESS);
    BY_HANDLE_FILE_INFORMATION fi{};
    ASSERT_EQ(ZQFsGetFileInformation(folder.path.c_str(), &fi, &folder.info), STATUS_SUCCESS);
    EXPECT_TRUE(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

    DriveOpen root;
    ASSERT_EQ(Create(root, L"\\", FILE_OPEN, GENERIC_READ, 0), STATUS_SUCCESS);
    ASSERT_EQ(ZQFsGetFileInformation(root.path.c_str(), &fi, &root.info), STATUS_SUCCESS);
    EXPECT_TRUE(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

    DriveOpen file;
    OpenLevelFile(file, "12345");
    EXPECT_EQ(ZQFsFlushFileBuffers(file.path.c_str(), &file.info), STATUS_SUCCESS);
    ASSERT_EQ(ZQFsGetFileInformation(file.path.c_str(), &fi, &file.info), STATUS_SUCCESS);
    // The size reported is the logical 5 bytes, not the 1029 bytes of the backing file.
    EXPECT_EQ(fi.nFileSizeLow, 5u);
    EXPECT_FALSE(fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace
} // namespace tarvel::test
