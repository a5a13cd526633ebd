/*
 * Drives the create, cleanup and close callbacks through the fixture's Create and DriveOpen
 * helpers and checks each result against the backing folders, the access-log records and a
 * separate header oracle from boxoracle. Each test puts backing files in place directly, with
 * plain bytes, hand-made headers or MakeEncryptedFile, and then calls Create with a disposition,
 * an access mask and options. It then inspects the returned status, the FILE_CONTEXT behind
 * info.Context, the backing bytes and the records. Plain and ROPlain keep bytes as they are;
 * Level, Secret and Mine put a 1024-byte header before the content; Secret also encrypts names; RO
 * and ROPlain are read-only. Shared state sits in the fixture: para holds the level keys and the
 * personal level, and TakeRecords drains the log, so each check sees only what its own step
 * recorded.
 */
#include "drive/callbacks/NewFileKeys.h"
#include "tests/drive/callbacks/OpenReadWriteFixture.h"
#include "platform/win/Win32Error.h"
#include "tests/support/ForkChild.h"

#include "platform/fileapi/FileApi.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace tarvel::test {
namespace {

using namespace boxoracle;

// Adds two helpers to the fixture: a full header check that also returns the unwrapped file key
// for later comparisons, and a hex view of the key held in an open's context.
class CreateCallbacksTest : public OpenReadWriteFixture {
protected:
    // Checks a backing file's header against the oracle: magic, version, level, slot 1 unwrapping
    // with the level key to a key that matches the check value, zero reserved bytes. Returns the key.
    static Bytes ExpectValidHeader(const Bytes& backing, unsigned char level, const Bytes& levelKey)
    {
        // A short buffer is reported once here and then answered with an empty key, so that the
        // fixed offsets below are never read past the end of the vector.
        EXPECT_GE(backing.size(), 1024u);
        if (backing.size() < 1024) return {};
        // The magic is built with an explicit length of 6, so its trailing NUL byte is compared
        // too instead of ending the string early.
        EXPECT_EQ(std::string(backing.begin(), backing.begin() + 6), std::string("QUORV\0", 6));
        EXPECT_EQ(backing[15], 4);
        EXPECT_EQ(backing[60], level);
        EXPECT_EQ(backing[61], 20);
        EXPECT_EQ(backing[62], 0);
        EXPECT_EQ(backing[63], 32);
        // Slot 1's wrapped key starts at offset 64, just after the three descriptor bytes 61 to
        // 63; slot 2 uses the same layout at 96 to 98 and 99.
        const Bytes key = UnwrapSlot(backing, 64, levelKey);
        // The nonce fills offsets 18 to 49 (32 bytes), and the check value fills the 10 bytes from
        // 50 to 59, just before the level byte; both sides are compared as hex, so a mismatch
        // prints readably.
        const Bytes nonce(backing.begin() + 18, backing.begin() + 50);
        EXPECT_EQ(ToHex(CheckValue(key, nonce)), ToHex(Bytes(backing.begin() + 50, backing.begin() + 60)));
        // Slot 2's key ends at 99 + 32 = 131, so every byte from there up to the end of the header
        // at 1024 must be zero, whether the slot is filled or not.
        for (size_t i = 131; i < 1024; ++i) EXPECT_EQ(backing[i], 0) << "reserved byte " << i;
        return key;
    }

    // Gives an empty string when the open has no context, so a refused open makes the key
    // comparisons fail instead of dereferencing null.
    static std::string ContextKey(DriveOpen& open)
    {
        FILE_CONTEXT* context = open.context();
        return context ? ToHex(context->fileKey, sizeof(context->fileKey)) : std::string();
    }
};

// The limits at their edges, for ASCII paths (measured by their length) and for paths that are
// longer in UTF-8 or UTF-16 than in characters.
TEST(BackingPathLimits, EdgesInAsciiAndWiderText)
{
    // This relies on wchar_t holding a code point above 0xFFFF in one unit, so one wchar_t here
    // counts as two units in the limit's UTF-16 measure.
    const std::wstring astral(1, static_cast<wchar_t>(0x1F600)); // 2 UTF-16 units, 4 UTF-8 bytes
    struct Case {
        std::wstring path;
        bool tooLong;
    };
    // The limits traced: a component may take 255 UTF-8 bytes and a whole path 259 UTF-16 units.
    // "/" + 200 + "/" + 57 gives 1 + 200 + 1 + 57 = 259 units; 85 three-byte characters give 255
    // bytes; 63 four-byte characters plus "abc" give 252 + 3 = 255 bytes but only 1 + 126 + 3 =
    // 130 units. Neither limit is a count of characters.
    const Case cases[] = {
        {L"/b/" + std::wstring(255, L'a'), false},
        {L"/b/" + std::wstring(256, L'a'), true},
        {L"/" + std::wstring(255, L'a') + L"\\c", false},
        {L"/" + std::wstring(200, L'a') + L"/" + std::wstring(57, L'a'), false}, // 259 units
        {L"/" + std::wstring(200, L'a') + L"/" + std::wstring(58, L'a'), true},  // 260 units
        {L"/b/" + std::wstring(85, L'\u4e2d'), false},                           // 255 bytes
        {L"/b/" + std::wstring(85, L'\u4e2d') + L"a", true},                     // 256 bytes
        {L"/" + std::wstring(63, astral[0]) + L"abc", false},                    // 255 bytes, 130 units
        {L"/" + std::wstring(63, astral[0]) + L"abcd", true},                    // 256 bytes
        {L"/" + std::wstring(63, astral[0]) + L"/" + std::wstring(63, astral[0]) + L"/aaaa",
         false}, // 259 units
        {L"/" + std::wstring(63, astral[0]) + L"/" + std::wstring(63, astral[0]) + L"/aaaaa",
         true}, // 260 units
    };
    // The streamed size is the count of wchar_t, not of UTF-16 units, so for the astral cases it
    // reads smaller than the unit length the limit measures.
    for (const Case& c : cases) EXPECT_EQ(BackingPathTooLong(c.path), c.tooLong) << c.path.size();
}

TEST_F(CreateCallbacksTest, NewFileInLevelBoxWithEncryptedNamesGetsHeaderKeyAndOneRecord)
{
    DriveOpen open;
    // A new file in the Secret box, whose backing name comes from the fixture's E helper rather
    // than the plain drive name.
    ASSERT_EQ(Create(open, L"\\Secret\\a.txt", FILE_CREATE), STATUS_SUCCESS);
    const std::wstring backing = secretDir + E("a.txt.QUORV");
    ASSERT_TRUE(Exists(backing)) << Narrow(backing);

    const Bytes bytes = ReadBacking(backing);
    // A fresh file with no content is exactly its header, with nothing after offset 1024.
    EXPECT_EQ(bytes.size(), 1024u);
    // Secret is a level-3 box, so slot 1 must unwrap under k3.
    const Bytes key = ExpectValidHeader(bytes, 3, k3);
    EXPECT_EQ(bytes[96], 0) << "slot 2 stays empty outside the personal safe";
    // The key in the open's context must be the one written to the header, or later reads and
    // writes would use another keystream.
    EXPECT_EQ(ContextKey(open), ToHex(key));
    EXPECT_EQ(open.context()->level, 3);
    EXPECT_EQ(open.info.IsDirectory, 0);

    // Exactly one Create record. Its name and folder are the drive-side ones, not the encrypted
    // backing name.
    const auto records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, AccessLogAction::Create);
    EXPECT_TRUE(records[0].isFile);
    EXPECT_EQ(records[0].fileName, L"a.txt");
    EXPECT_EQ(records[0].filePath, L"\\Secret");
}

TEST_F(CreateCallbacksTest, NewFileInPersonalSafeFillsBothSlotsUnderPersonalLevel)
{
    DriveOpen open;
    // Mine is the personal safe: its header uses the personal level (7 here) for slot 1 and also
    // fills slot 2.
    ASSERT_EQ(Create(open, L"\\Mine\\p.txt", FILE_CREATE), STATUS_SUCCESS);
    const Bytes bytes = ReadBacking(mineDir + L"p.txt.QUORV");
    const Bytes key = ExpectValidHeader(bytes, 7, k7);
    // Asserted after ExpectValidHeader, which already returns an empty key for a short file; this
    // stops the test before the slot 2 bytes are indexed.
    ASSERT_EQ(bytes.size(), 1024u);
    // Slot 2 carries the same descriptor bytes as slot 1 (20, 0, 32), and its wrapped key at 99
    // must unwrap under the personal key to the very same file key.
    EXPECT_EQ(bytes[96], 20);
    EXPECT_EQ(bytes[97], 0);
    EXPECT_EQ(bytes[98], 32);
    EXPECT_EQ(ToHex(UnwrapSlot(bytes, 99, kPersonal)), ToHex(key));
    EXPECT_EQ(open.context()->level, 7);
    EXPECT_EQ(TakeRecords().size(), 1u);

    // Opened again it is found through slot 2 with the personal key.
    open.Close();
    DriveOpen again;
    // A plain FILE_OPEN of the existing file must come back with the key the create made.
    ASSERT_EQ(Create(again, L"\\Mine\\p.txt", FILE_OPEN), STATUS_SUCCESS);
    EXPECT_EQ(ContextKey(again), ToHex(key));
}

TEST_F(CreateCallbacksTest, KeysMadeAheadAreFreshValidAndFollowTheLevelKeys)
{
    // Polls for at most 500 rounds of 10 ms, about five seconds, then reports whether any prepared
    // key is ready.
    auto waitForReadyKeys = [] {
        for (int i = 0; i < 500 && ReadyNewFileKeys() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ReadyNewFileKeys() > 0;
    };
    // Every file in this test is made with FILE_CREATE, so a name that already existed would fail
    // rather than reuse an old key.
    auto create = [&](const std::wstring& drivePath, DriveOpen& open) {
        return Create(open, drivePath, FILE_CREATE);
    };

    // Files made one after another take keys the maker prepared: every header verifies, every key
    // is new, and content goes through the key's keystream.
    std::set<std::string> keys;
    for (int i = 0; i < 40; ++i) {
        const std::wstring name = L"f" + std::to_wstring(i);
        DriveOpen open;
        ASSERT_EQ(create(L"\\Level\\" + name, open), STATUS_SUCCESS);
        // The wait comes only after the first create. The later creates can then draw on keys
        // prepared ahead, and the first create does not need a prepared key to succeed.
        if (i == 0) {
            ASSERT_TRUE(waitForReadyKeys()) << "no key was made ahead";
        }
        const std::string content = "content " + std::to_string(i);
        // The content is written at offset 0 through the drive, so the backing must show it after
        // the header, encrypted.
        ASSERT_EQ(open.Write(content, 0), STATUS_SUCCESS);
        const Bytes bytes = ReadBacking(levelDir + name + L".QUORV");
        const Bytes key = ExpectValidHeader(bytes, 3, k3);
        EXPECT_EQ(ContextKey(open), ToHex(key));
        // Content byte b sits at backing offset 1024 + b and must equal the backing byte XORed
        // with the keystream at offset b; any other key or offset breaks this check.
        const Bytes stream = KeystreamAt(key, 0, content.size());
        // The backing grows by exactly the content size, so no padding or trailer follows the
        // content.
        ASSERT_EQ(bytes.size(), 1024 + content.size());
        for (size_t b = 0; b < content.size(); ++b)
            ASSERT_EQ(bytes[1024 + b] ^ stream[b], static_cast<unsigned char>(content[b])) << i << " " << b;
        keys.insert(ToHex(key));
    }
    // Forty distinct hex keys in the set: no prepared key was handed out twice.
    EXPECT_EQ(keys.size(), 40u);

    // New level keys: nothing made under the old ones is handed out.
    const Bytes k3New = Pattern(32, 0x99);
    // The whole map is rebuilt and swapped in, so levels 7 and 255 are added again; the personal
    // key sits under level 255.
    LevelKeyMap replaced;
    AddLevelKey(replaced, 3, Base64Chars(k3New));
    AddLevelKey(replaced, 7, Base64Chars(k7));
    AddLevelKey(replaced, 255, Base64Chars(kPersonal));
    para.levelKeys.Replace(std::move(replaced));
    // Creates right after the swap must already use k3New, so nothing wrapped under the old k3 is
    // handed out.
    for (int i = 0; i < 3; ++i) {
        DriveOpen open;
        ASSERT_EQ(create(L"\\Level\\g" + std::to_wstring(i), open), STATUS_SUCCESS);
        ExpectValidHeader(ReadBacking(levelDir + L"g" + std::to_wstring(i) + L".QUORV"), 3, k3New);
    }

    // The personal safe wraps under the personal level of the moment.
    {
        DriveOpen open;
        ASSERT_EQ(create(L"\\Mine\\p1", open), STATUS_SUCCESS);
        // At this point the personal level is still 7, so slot 1 uses k7.
        ExpectValidHeader(ReadBacking(mineDir + L"p1.QUORV"), 7, k7);
    }
    // Keys are ready again before the personal level changes, so the next Mine create has keys
    // made under the old setting on hand and must not use them.
    ASSERT_TRUE(waitForReadyKeys());
    // With the personal level at 3, slot 1 of a Mine file must use the current level-3 key, k3New,
    // while slot 2 still wraps under the personal key.
    para.personalLevel = 3;
    {
        DriveOpen open;
        ASSERT_EQ(create(L"\\Mine\\p2", open), STATUS_SUCCESS);
        const Bytes bytes = ReadBacking(mineDir + L"p2.QUORV");
        const Bytes key = ExpectValidHeader(bytes, 3, k3New);
        EXPECT_EQ(ToHex(UnwrapSlot(bytes, 99, kPersonal)), ToHex(key));
    }

    // Stopping wipes what was made ahead; creates go on.
    StopNewFileKeyMaker();
    EXPECT_EQ(ReadyNewFileKeys(), 0u);
    DriveOpen last;
    // With nothing ready, the create must still succeed and write a header under the current level
    // key.
    ASSERT_EQ(create(L"\\Level\\last", last), STATUS_SUCCESS);
    ExpectValidHeader(ReadBacking(levelDir + L"last.QUORV"), 3, k3New);
    // Stopped again after the last create, so the test ends with no maker running even if that
    // create started one.
    StopNewFileKeyMaker();
}

TEST_F(CreateCallbacksTest, AForkedChildNeverTakesAKeyItsParentMadeAhead)
{
    {
        // A first create, so that keys get prepared in the parent before the fork.
        DriveOpen first;
        ASSERT_EQ(Create(first, L"\\Level\\first", FILE_CREATE), STATUS_SUCCESS);
    }
    // Waits the same five seconds at most; the assertion below needs keys to be ready in the
    // parent when the child is forked.
    for (int i = 0; i < 500 && ReadyNewFileKeys() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(ReadyNewFileKeys(), 0u);

    // The lambda runs in a forked child and sends back either the child's file key or nothing on
    // failure, which fails the has_value check below.
    const auto childKey = BytesFromChild([this]() -> std::optional<std::vector<unsigned char>> {
        DriveOpen open;
        if (Create(open, L"\\Level\\child", FILE_CREATE) != STATUS_SUCCESS || open.context() == nullptr)
            return std::nullopt;
        const unsigned char* key = open.context()->fileKey;
        // Only kFileKeySize bytes are copied out of the context's key array.
        return std::vector<unsigned char>(key, key + kFileKeySize);
    });
    ASSERT_TRUE(childKey.has_value());
    ASSERT_EQ(childKey->size(), kFileKeySize);
    DriveOpen parent;
    // The parent creates after the child. If the child had taken a key prepared in the parent's
    // memory, the parent's next key could be the same one, and the check below would catch it.
    ASSERT_EQ(Create(parent, L"\\Level\\parent", FILE_CREATE), STATUS_SUCCESS);
    EXPECT_NE(ToHex(childKey->data(), kFileKeySize), ContextKey(parent));
    // The child's file is on the shared backing folder and its header must verify under k3, so the
    // child made a working file, not just a distinct key.
    ExpectValidHeader(ReadBacking(levelDir + L"child.QUORV"), 3, k3);
}

TEST_F(CreateCallbacksTest, PersonalSafeWithoutPersonalKeyRefusesCreateAndLeavesNothing)
{
    // Only level 7 is present. The level-255 personal key is missing, so Mine cannot fill slot 2.
    LevelKeyMap keys;
    AddLevelKey(keys, 7, Base64Chars(k7));
    para.levelKeys.Replace(std::move(keys));
    // Each of these dispositions may create the file, and each must be refused before any backing
    // file appears.
    for (ULONG disposition : {FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE_IF}) {
        DriveOpen open;
        EXPECT_EQ(Create(open, L"\\Mine\\p.txt", disposition), STATUS_ACCESS_DENIED) << disposition;
        EXPECT_EQ(open.info.Context, 0u);
        EXPECT_FALSE(Exists(mineDir + L"p.txt.QUORV"));
    }
    // A refused create logs nothing.
    EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(CreateCallbacksTest, LevelBoxWithoutItsLevelKeyNeverEmptiesAFile)
{
    // An existing file with real content under a level whose key is about to go away.
    MakeEncryptedFile(levelDir + L"keep.txt.QUORV", fileKeyA, "precious");
    const Bytes before = ReadBacking(levelDir + L"keep.txt.QUORV");
    // An empty map removes every level key, level 3 included.
    para.levelKeys.Replace(LevelKeyMap{});
    DriveOpen open;
    // Overwriting would need a new header under the level key, so the open is refused and the old
    // bytes stay exactly as they were.
    EXPECT_EQ(Create(open, L"\\Level\\keep.txt", FILE_OVERWRITE_IF), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ReadBacking(levelDir + L"keep.txt.QUORV"), before);
    // A 0-byte file whose header cannot be written on its first open for writing stays as it is.
    WriteBacking(levelDir + L"unfinished.QUORV", {});
    DriveOpen writer;
    EXPECT_EQ(Create(writer, L"\\Level\\unfinished", FILE_OPEN, GENERIC_WRITE), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(Exists(levelDir + L"unfinished.QUORV"));
}

TEST_F(CreateCallbacksTest, PlainBoxFileHasNoHeaderAndNoRecord)
{
    DriveOpen open;
    ASSERT_EQ(Create(open, L"\\Plain\\a.txt", FILE_CREATE), STATUS_SUCCESS);
    // Plain files keep their drive name with no suffix.
    EXPECT_TRUE(Exists(plainDir + L"a.txt"));
    // Nothing is written into a plain file on creation, so it stays at 0 bytes.
    EXPECT_EQ(ReadBacking(plainDir + L"a.txt").size(), 0u);
    // Level 0 marks the Plain box, which has no header and no key.
    EXPECT_EQ(open.context()->level, 0);
    EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(CreateCallbacksTest, NewFolderIsRecordedOnceInEveryBox)
{
    // One case per kind of box, with the backing path each one must produce; Secret encrypts the
    // folder name through E.
    struct Case {
        const wchar_t* path;
        std::wstring backing;
    } cases[] = {
        {L"\\Plain\\d", plainDir + L"d"},
        {L"\\Level\\d", levelDir + L"d"},
        {L"\\Secret\\d", secretDir + E("d")},
    };
    for (const Case& c : cases) {
        DriveOpen open;
        ASSERT_EQ(Create(open, c.path, FILE_CREATE, GENERIC_READ, FILE_DIRECTORY_FILE), STATUS_SUCCESS)
            << Narrow(c.path);
        // The backing must be a real folder, even in the level box where files carry the .QUORV
        // suffix.
        EXPECT_TRUE(std::filesystem::is_directory(Narrow(c.backing))) << Narrow(c.backing);
        EXPECT_TRUE(open.info.IsDirectory);
        const auto records = TakeRecords();
        // One Create record per folder, marked as not a file.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].action, AccessLogAction::Create);
        EXPECT_FALSE(records[0].isFile);

        // Opening it again creates nothing.
        DriveOpen again;
        // FILE_OPEN_IF on the folder that now exists must succeed and log nothing more.
        EXPECT_EQ(Create(again, c.path, FILE_OPEN_IF, GENERIC_READ, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
        EXPECT_TRUE(TakeRecords().empty());
    }
}

TEST_F(CreateCallbacksTest, DispositionsOnLevelFile)
{
    // The backing state before each case: missing, a valid encrypted file, or a 0-byte file.
    enum Before { None, Valid, Empty };
    struct Case {
        const char* name;
        Before before;
        ULONG disposition;
        NTSTATUS status;
        bool context;
        bool record;
        // Compared as key != fileKeyA, so for cases with no file before it holds for any fresh
        // key.
        bool newKey; // a new header with another key than the file had
        const char* contentAfter;
    } cases[] = {
        {"new file, FILE_CREATE", None, FILE_CREATE, STATUS_SUCCESS, true, true, true, ""},
        {"existing, FILE_CREATE", Valid, FILE_CREATE, STATUS_OBJECT_NAME_COLLISION, false, false, false,
         "old content"},
        {"missing, FILE_OPEN", None, FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND, false, false, false, nullptr},
        {"existing, FILE_OPEN", Valid, FILE_OPEN, STATUS_SUCCESS, true, false, false, "old content"},
        {"new file, FILE_OPEN_IF", None, FILE_OPEN_IF, STATUS_SUCCESS, true, true, true, ""},
        {"existing, FILE_OPEN_IF", Valid, FILE_OPEN_IF, STATUS_SUCCESS, true, false, false, "old content"},
        {"empty, FILE_OPEN_IF", Empty, FILE_OPEN_IF, STATUS_OBJECT_NAME_COLLISION, true, true, true, ""},
        {"existing, FILE_OVERWRITE_IF", Valid, FILE_OVERWRITE_IF, STATUS_OBJECT_NAME_COLLISION, true, true,
         true, ""},
        {"existing, FILE_SUPERSEDE", Valid, FILE_SUPERSEDE, STATUS_OBJECT_NAME_COLLISION, true, true, true,
         ""},
        {"new file, FILE_OVERWRITE_IF", None, FILE_OVERWRITE_IF, STATUS_SUCCESS, true, true, true, ""},
        {"existing, FILE_OVERWRITE", Valid, FILE_OVERWRITE, STATUS_SUCCESS, true, true, true, ""},
        {"missing, FILE_OVERWRITE", None, FILE_OVERWRITE, STATUS_OBJECT_NAME_NOT_FOUND, false, false, false,
         nullptr},
    };
    const std::wstring backing = levelDir + L"f.txt.QUORV";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own backing state; without the removal one case's file would
        // carry into the next.
        std::filesystem::remove(Narrow(backing));
        if (c.before == Valid) MakeEncryptedFile(backing, fileKeyA, "old content");
        if (c.before == Empty) WriteBacking(backing, {});
        // Discards whatever the setup logged, so the count below is the create's alone.
        TakeRecords();

        DriveOpen open;
        EXPECT_EQ(Create(open, L"\\Level\\f.txt", c.disposition), c.status);
        EXPECT_EQ(open.context() != nullptr, c.context);
        const auto records = TakeRecords();
        EXPECT_EQ(records.size(), c.record ? 1u : 0u);
        if (c.record && !records.empty()) {
            EXPECT_EQ(records[0].action, AccessLogAction::Create);
            EXPECT_TRUE(records[0].isFile);
        }
        // A null expected content means no backing file may exist after the call.
        if (c.contentAfter == nullptr) {
            EXPECT_FALSE(Exists(backing));
            continue;
        }
        const Bytes bytes = ReadBacking(backing);
        // Any surviving file must have a header that verifies under k3, including ones that were
        // rewritten.
        const Bytes key = ExpectValidHeader(bytes, 3, k3);
        EXPECT_EQ(key != fileKeyA, c.newKey);
        // After an overwrite the content is empty; after a plain open it is the old text, still
        // decrypting under the header's key.
        EXPECT_EQ(DecryptBacking(bytes, key), c.contentAfter);
        if (open.context()) {
            EXPECT_EQ(ContextKey(open), ToHex(key));
        }
    }
}

TEST_F(CreateCallbacksTest, DamagedOrForeignHeaderIsNeverRewrittenAndItsContentIsRefused)
{
    // 2000 bytes with no valid magic.
    Bytes damaged = Pattern(2000, 0x01);
    // A well-formed header for level 9, for which no key is configured.
    Bytes foreign = HandMadeHeader(9, fileKeyA, Pattern(32, 0x40), Pattern(32, 0x99), {}); // level 9: no key
    foreign.resize(1100, 0xEE);
    Bytes badCheck = HandMadeHeader(3, fileKeyA, Pattern(32, 0x40), k3, {});
    // Flips one bit in the first byte of the check value, offset 50, so the key unwraps but no
    // longer matches.
    badCheck[50] ^= 1;
    badCheck.resize(1100, 0xEE);
    // Shorter than the 1024-byte header.
    Bytes shortFile = Pattern(500, 0x02);
    const std::pair<const char*, Bytes> files[] = {
        {"damaged", damaged}, {"foreign level", foreign}, {"check value", badCheck}, {"short", shortFile}};
    const std::wstring backing = levelDir + L"x.txt.QUORV";
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        WriteBacking(backing, content);
        // Both dispositions succeed and give a context with no keystream, so the name stays
        // visible, while every content operation below is refused.
        for (ULONG disposition : {FILE_OPEN, FILE_OPEN_IF}) {
            DriveOpen open;
            ASSERT_EQ(Create(open, L"\\Level\\x.txt", disposition), STATUS_SUCCESS);
            ASSERT_NE(open.context(), nullptr);
            EXPECT_EQ(open.context()->keystream, nullptr);
            std::string out;
            EXPECT_EQ(open.Read(out, 100, 0), STATUS_ACCESS_DENIED);
            EXPECT_EQ(open.Write("zz", 0), STATUS_ACCESS_DENIED);
            EXPECT_EQ(open.Write("zz", 0, nullptr), STATUS_ACCESS_DENIED);
            EXPECT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 0, &open.info), STATUS_ACCESS_DENIED);
            EXPECT_EQ(ZQFsSetAllocationSize(open.path.c_str(), 0, &open.info), STATUS_ACCESS_DENIED);
            // Its size is still shown, as the listing shows it.
            const LONGLONG expected = content.size() >= 1024 ? static_cast<LONGLONG>(content.size()) - 1024
                                                             : static_cast<LONGLONG>(content.size());
            EXPECT_EQ(open.Size(), expected);
        }
        // Nothing above changed a byte of the backing, and FILE_OPEN_IF did not replace the
        // unreadable header.
        EXPECT_EQ(ReadBacking(backing), content);
        EXPECT_TRUE(TakeRecords().empty());
    }
}

TEST_F(CreateCallbacksTest, WriteOnlyOpenOfLevelFileStillLoadsItsKey)
{
    MakeEncryptedFile(levelDir + L"w.txt.QUORV", fileKeyA, "0123456789");
    DriveOpen open;
    // The open asks only to write or append, with no read access, and must still get the file's
    // key.
    ASSERT_EQ(Create(open, L"\\Level\\w.txt", FILE_OPEN, FILE_WRITE_DATA | FILE_APPEND_DATA), STATUS_SUCCESS);
    EXPECT_EQ(ContextKey(open), ToHex(fileKeyA));
    // Writing "AB" at offset 3 over "0123456789" yields "012AB56789", which only works if the key
    // was loaded for this open.
    EXPECT_EQ(open.Write("AB", 3), STATUS_SUCCESS);
    open.Close();
    EXPECT_EQ(DecryptBacking(ReadBacking(levelDir + L"w.txt.QUORV"), fileKeyA), "012AB56789");
}

TEST_F(CreateCallbacksTest, OnlyOpensThatReachContentOrCreateLoadTheKey)
{
    MakeEncryptedFile(levelDir + L"k.txt.QUORV", fileKeyA, "0123456789");
    // A header with no key for its level, used to see which opens try to load a key.
    Bytes foreign = HandMadeHeader(9, fileKeyA, Pattern(32, 0x40), Pattern(32, 0x99), {}); // level 9: no key
    WriteBacking(levelDir + L"f.txt.QUORV", foreign);
    struct Case {
        ACCESS_MASK access;
        ULONG disposition;
        bool keyed;
    } cases[] = {
        {FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, false},
        {DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, false},
        {FILE_WRITE_ATTRIBUTES, FILE_OPEN, false},
        {FILE_READ_ATTRIBUTES, FILE_OPEN_IF, true},
        {FILE_READ_DATA, FILE_OPEN, true},
        {FILE_APPEND_DATA, FILE_OPEN, true},
        {GENERIC_READ, FILE_OPEN, true},
        {MAXIMUM_ALLOWED, FILE_OPEN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.access << " disposition " << c.disposition);
        {
            DriveOpen open;
            ASSERT_EQ(Create(open, L"\\Level\\k.txt", c.disposition, c.access), STATUS_SUCCESS);
            EXPECT_EQ(ContextKey(open), c.keyed ? ToHex(fileKeyA) : ToHex(Bytes(32, 0)));
            EXPECT_EQ(open.context()->keystream != nullptr, c.keyed);
            // The level is known from the header even when the key was not loaded.
            EXPECT_EQ(open.context()->level, 3);
            // The content size comes from the backing length minus the header, so it needs no key.
            EXPECT_EQ(open.Size(), 10) << "the content size needs no key";
        }
        // A header whose key cannot load says so only to an open that needed the key.
        testing::internal::CaptureStdout();
        {
            DriveOpen open;
            ASSERT_EQ(Create(open, L"\\Level\\f.txt", c.disposition, c.access), STATUS_SUCCESS);
            EXPECT_EQ(open.context()->keystream, nullptr);
        }
        const std::string console = testing::internal::GetCapturedStdout();
        // A message is printed for the unloadable key exactly when the case loads keys, and none
        // otherwise.
        EXPECT_EQ(console.empty(), !c.keyed) << console;
    }
    // No open above rewrote the foreign header.
    EXPECT_EQ(ReadBacking(levelDir + L"f.txt.QUORV"), foreign);
}

TEST_F(CreateCallbacksTest, AttributeOpenBesideAnOpenThatDoesNotShareReadingStillWorks)
{
    MakeEncryptedFile(levelDir + L"busy.txt.QUORV", fileKeyA, "0123456789");
    // Another open of this process that lets others write but not read.
    tarvel::platform::FileHandle writer(CreateFileW((levelDir + L"busy.txt.QUORV").c_str(), GENERIC_WRITE,
                                                    FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer.valid());
    DriveOpen open;
    // An attributes-only open does not load the key, and it still succeeds beside the writer.
    ASSERT_EQ(Create(open, L"\\Level\\busy.txt", FILE_OPEN, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(open.context()->keystream, nullptr);
    // The size is still 10, derived without reading the content.
    EXPECT_EQ(open.Size(), 10);
    // Reading the content is another matter: that open is refused as the share asks.
    DriveOpen reader;
    // A read open is refused with the sharing status itself, not turned into some other error.
    EXPECT_EQ(Create(reader, L"\\Level\\busy.txt", FILE_OPEN, GENERIC_READ), STATUS_SHARING_VIOLATION);
}

TEST_F(CreateCallbacksTest, RefusedNamesUnmappedPathsAndLongNames)
{
    const std::wstring longName(200, L'n');
    struct Case {
        std::wstring path;
        NTSTATUS status;
    } cases[] = {
        {L"\\Plain\\a.txt:stream", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Plain\\desktop.ini", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Plain\\sub\\desktop.ini.bak", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Nobody\\a.txt", STATUS_FILE_NOT_AVAILABLE},
        {L"\\Secret\\a\\\\b", STATUS_FILE_NOT_AVAILABLE}, // empty component: the name cipher refuses it
        // 200 characters encrypt to 268 and the suffix follows: past the file system's 255 bytes.
        {L"\\Secret\\" + longName, STATUS_NAME_TOO_LONG},
        {L"\\Plain\\" + longName + L"\\" + longName, STATUS_NAME_TOO_LONG}, // 260 characters or more
        // 90 characters, but 270 bytes once stored as UTF-8.
        {L"\\Plain\\" + std::wstring(90, L'\u4e2d'), STATUS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        DriveOpen open;
        // A sentinel value in Context, so the check below can tell whether the callback cleared
        // it.
        open.info.Context = 0x1234; // whatever the host had there is dropped for a refused name
        EXPECT_EQ(Create(open, c.path, FILE_OPEN_IF), c.status) << Narrow(c.path);
        // Only the not-found refusals are required to clear Context; the other statuses are not
        // checked for it.
        if (c.status == STATUS_OBJECT_NAME_NOT_FOUND) {
            EXPECT_EQ(open.info.Context, 0u);
        }
        // The sentinel is cleared if it survived, so no fake context value is left in the
        // DriveOpen.
        if (open.info.Context == 0x1234) open.info.Context = 0;
    }
    // The same long name fits where names are stored as they are.
    DriveOpen plain;
    // 200 one-byte characters are 200 bytes, within the limit when the name is stored as it is.
    EXPECT_EQ(Create(plain, L"\\Plain\\" + longName, FILE_CREATE), STATUS_SUCCESS);
    // The Plain box logs no create records.
    EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(CreateCallbacksTest, ReadOnlyBoxRefusesEverythingThatCreatesOrCuts)
{
    MakeEncryptedFile(roDir + L"r.txt.QUORV", fileKeyA, "read only content");
    WriteBacking(roPlainDir + L"p.txt", FromString("plain read only"));
    const Bytes before = ReadBacking(roDir + L"r.txt.QUORV");
    struct Case {
        const wchar_t* path;
        ULONG disposition;
        ULONG options;
    } cases[] = {
        {L"\\RO\\new.txt", FILE_CREATE, FILE_NON_DIRECTORY_FILE},
        {L"\\RO\\r.txt", FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE},
        {L"\\RO\\r.txt", FILE_SUPERSEDE, FILE_NON_DIRECTORY_FILE},
        {L"\\RO\\r.txt", FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE},
        {L"\\RO\\r.txt", FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE},
        {L"\\RO\\r.txt", FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE},
        {L"\\RO\\dir", FILE_CREATE, FILE_DIRECTORY_FILE},
        {L"\\ROPlain\\p.txt", FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE},
        {L"\\ROPlain\\p.txt", FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE},
    };
    for (const Case& c : cases) {
        DriveOpen open;
        EXPECT_EQ(Create(open, c.path, c.disposition, GENERIC_READ | GENERIC_WRITE | DELETE, c.options),
                  STATUS_ACCESS_DENIED)
            << Narrow(c.path) << " " << c.disposition;
        // A refused open leaves no context and no delete-on-close flag, even where
        // FILE_DELETE_ON_CLOSE was asked for.
        EXPECT_EQ(open.info.Context, 0u);
        EXPECT_FALSE(open.info.DeleteOnClose);
    }
    EXPECT_FALSE(Exists(roDir + L"new.txt.QUORV"));
    EXPECT_FALSE(Exists(roDir + L"dir"));

    // An open for reading works; content changes through it are refused.
    DriveOpen open;
    ASSERT_EQ(Create(open, L"\\RO\\r.txt", FILE_OPEN), STATUS_SUCCESS);
    std::string out;
    EXPECT_EQ(open.Read(out, 100, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, "read only content");
    EXPECT_EQ(open.Write("x", 0), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 0, &open.info), STATUS_ACCESS_DENIED);
    // Growing the file is refused just like cutting it.
    EXPECT_EQ(ZQFsSetEndOfFile(open.path.c_str(), 5000, &open.info), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZQFsSetAllocationSize(open.path.c_str(), 1, &open.info), STATUS_ACCESS_DENIED);
    // Cleanup never deletes in a read-only box, even when the host asks.
    open.info.DeleteOnClose = TRUE;
    open.Close();
    // Both read-only files are unchanged byte for byte after the close.
    EXPECT_EQ(ReadBacking(roDir + L"r.txt.QUORV"), before);
    EXPECT_EQ(ReadBacking(roPlainDir + L"p.txt"), FromString("plain read only"));
}

TEST_F(CreateCallbacksTest, FolderAndFileNamesCollide)
{
    // A folder in each box and a file in each box, so every case meets the other kind under its
    // name.
    std::filesystem::create_directories(Narrow(plainDir + L"d"));
    std::filesystem::create_directories(Narrow(levelDir + L"d"));
    WriteBacking(plainDir + L"f", FromString("x"));
    MakeEncryptedFile(levelDir + L"f.QUORV", fileKeyA, "x");
    struct Case {
        const wchar_t* path;
        ULONG disposition;
        ULONG options;
        NTSTATUS status;
    } cases[] = {
        {L"\\Plain\\d", FILE_CREATE, FILE_NON_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {L"\\Level\\d", FILE_CREATE, FILE_NON_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {L"\\Level\\d", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {L"\\Level\\d", FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {L"\\Plain\\d", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {L"\\Plain\\f", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
        {L"\\Plain\\f", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {L"\\Level\\f", FILE_CREATE, FILE_DIRECTORY_FILE, STATUS_OBJECT_NAME_COLLISION},
        {L"\\Level\\f", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
    };
    for (const Case& c : cases) {
        DriveOpen open;
        EXPECT_EQ(Create(open, c.path, c.disposition, GENERIC_READ, c.options), c.status)
            << Narrow(c.path) << " " << c.disposition;
        EXPECT_EQ(open.info.Context, 0u);
    }
    // No refused case created the other kind of entry beside the existing one.
    EXPECT_FALSE(Exists(levelDir + L"d.QUORV"));
    EXPECT_FALSE(std::filesystem::is_directory(Narrow(levelDir + L"f")));
    EXPECT_TRUE(TakeRecords().empty());

    // Both forms of one name, made beside the drive: an open that may be either finds the folder;
    // one for a non-folder (what the kernel sends for a name it was shown as a file) the file.
    std::filesystem::create_directories(Narrow(levelDir + L"both"));
    MakeEncryptedFile(levelDir + L"both.QUORV", fileKeyA, "file");
    DriveOpen either;
    // Options 0 allow either kind, and the folder wins.
    ASSERT_EQ(Create(either, L"\\Level\\both", FILE_OPEN, GENERIC_READ, 0), STATUS_SUCCESS);
    EXPECT_TRUE(either.info.IsDirectory);
    DriveOpen file;
    // The call without the options argument is the non-folder open the comment above describes,
    // and it reaches the file and its decrypted content.
    ASSERT_EQ(Create(file, L"\\Level\\both", FILE_OPEN, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_FALSE(file.info.IsDirectory);
    std::string content;
    EXPECT_EQ(file.Read(content, 16, 0), STATUS_SUCCESS);
    EXPECT_EQ(content, "file");
}

TEST_F(CreateCallbacksTest, MissingNamesAndMissingFoldersAreToldApart)
{
    // Opens of names that are not there end before any backing open; their status must still say
    // whether the name or a folder on its way is missing.
    ASSERT_EQ(::mkdir(Narrow(plainDir + L"sub").c_str(), 0755), 0);
    {
        DriveOpen file;
        // A real plain file and a real level file. The plain file is later used as a folder in a
        // path, which must count as a missing folder.
        ASSERT_EQ(Create(file, L"\\Plain\\file.txt", FILE_CREATE), STATUS_SUCCESS);
        DriveOpen level;
        ASSERT_EQ(Create(level, L"\\Level\\file.txt", FILE_CREATE), STATUS_SUCCESS);
    }
    struct Case {
        const wchar_t* path;
        NTSTATUS status;
    } cases[] = {
        {L"\\Plain\\missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Plain\\sub\\missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Plain\\nofolder\\missing.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {L"\\Plain\\file.txt\\missing.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {L"\\Level\\missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Level\\nofolder\\missing.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {L"\\Secret\\missing.txt", STATUS_OBJECT_NAME_NOT_FOUND},
        {L"\\Secret\\nofolder\\missing.txt", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        for (ULONG disposition : {FILE_OPEN, FILE_OVERWRITE}) {
            // The status must not depend on whether the open asked only for attributes or for
            // data, or on FILE_OPEN against FILE_OVERWRITE.
            for (ACCESS_MASK access : {ACCESS_MASK(FILE_READ_ATTRIBUTES), ACCESS_MASK(GENERIC_READ)}) {
                DriveOpen open;
                EXPECT_EQ(Create(open, c.path, disposition, access), c.status)
                    << Narrow(c.path) << " " << disposition << " " << std::hex << access;
                EXPECT_EQ(open.info.Context, 0u);
            }
        }
    }
}

TEST_F(CreateCallbacksTest, AMissingNameSeenByALookupIsTrustedOnlyByACreateThatMayMakeIt)
{
    // The host looks a new name up and creates it at once; that create may take the lookup's word
    // that the name is missing. Whatever another program put there in between is still found.
    const Bytes fileKey = Pattern(32, 0x21);
    // A lookup such as the host sends: FILE_OPEN with attribute access only, counted as a miss on
    // NAME_NOT_FOUND.
    auto lookupMisses = [&](const std::wstring& path) {
        DriveOpen lookup;
        return Create(lookup, path, FILE_OPEN, FILE_READ_ATTRIBUTES) == STATUS_OBJECT_NAME_NOT_FOUND;
    };
    // Returns a marker string when the open or the read fails, so a failure shows up as a content
    // mismatch.
    auto contentAfterOpen = [&](const std::wstring& path, ULONG disposition) {
        DriveOpen open;
        std::string out;
        if (Create(open, path, disposition) != STATUS_SUCCESS || open.Read(out, 100, 0) != STATUS_SUCCESS)
            return std::string("(not opened)");
        return out;
    };

    // An open of an existing name always looks again.
    ASSERT_TRUE(lookupMisses(L"\\Level\\n1"));
    // The file appears after the lookup missed; a plain open must still find it.
    MakeEncryptedFile(levelDir + L"n1.QUORV", fileKey, "hello");
    EXPECT_EQ(contentAfterOpen(L"\\Level\\n1", FILE_OPEN), "hello");

    // A create that may make the name opens what appeared instead of replacing it, or refuses.
    ASSERT_TRUE(lookupMisses(L"\\Level\\n2"));
    MakeEncryptedFile(levelDir + L"n2.QUORV", fileKey, "kept");
    // FILE_OPEN_IF after the miss opens the file that appeared, keeping its content.
    EXPECT_EQ(contentAfterOpen(L"\\Level\\n2", FILE_OPEN_IF), "kept");
    ASSERT_TRUE(lookupMisses(L"\\Level\\n3"));
    MakeEncryptedFile(levelDir + L"n3.QUORV", fileKey, "mine");
    {
        DriveOpen open;
        // FILE_CREATE after the miss sees the file that appeared and refuses with a collision.
        EXPECT_EQ(Create(open, L"\\Level\\n3", FILE_CREATE), STATUS_OBJECT_NAME_COLLISION);
    }
    // The header still holds fileKey, so the refused create did not replace it.
    EXPECT_EQ(ToHex(ExpectValidHeader(ReadBacking(levelDir + L"n3.QUORV"), 3, k3)), ToHex(fileKey));

    // A name the create made is never taken for missing afterwards.
    ASSERT_TRUE(lookupMisses(L"\\Level\\n4"));
    std::string made;
    {
        DriveOpen open;
        ASSERT_EQ(Create(open, L"\\Level\\n4", FILE_CREATE), STATUS_SUCCESS);
        // Keeps the key the create made, to show that the next open reaches the same file.
        made = ContextKey(open);
    }
    {
        DriveOpen again;
        ASSERT_EQ(Create(again, L"\\Level\\n4", FILE_OPEN_IF), STATUS_SUCCESS);
        // The earlier miss for n4 no longer counts after the create: FILE_OPEN_IF opens the made
        // file instead of making another.
        EXPECT_EQ(ContextKey(again), made);
    }
}

TEST_F(CreateCallbacksTest, TopFolderIsAFolderEvenWhenItsBackingIsGone)
{
    DriveOpen top;
    ASSERT_EQ(Create(top, L"\\Level", FILE_OPEN, GENERIC_READ, 0), STATUS_SUCCESS);
    EXPECT_TRUE(top.info.IsDirectory);
    // The context points at the box's backing folder itself.
    EXPECT_EQ(top.context()->realPath, levelDir);

    // The whole backing folder is gone from now on.
    std::filesystem::remove_all(Narrow(levelDir));
    DriveOpen gone;
    const NTSTATUS status = Create(gone, L"\\Level", FILE_OPEN, GENERIC_READ, 0);
    // The top folder is still reported as a folder, even though the open fails with one of the two
    // not-found statuses.
    EXPECT_TRUE(gone.info.IsDirectory);
    EXPECT_TRUE(status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND)
        << std::hex << status;
    EXPECT_EQ(gone.info.Context, 0u);

    // Creates do not bring the backing folder back, nor make one for the root.
    for (ULONG disposition : {FILE_CREATE, FILE_OPEN_IF}) {
        for (const wchar_t* path : {L"\\Level", L"\\"}) {
            DriveOpen create;
            const NTSTATUS s = Create(create, path, disposition, GENERIC_READ, FILE_DIRECTORY_FILE);
            // The root is there to open; the box's backing folder is not.
            const bool opens = disposition == FILE_OPEN_IF && std::wstring(path) == L"\\";
            EXPECT_EQ(s == STATUS_SUCCESS, opens) << Narrow(path) << " " << disposition;
            if (disposition == FILE_CREATE) {
                EXPECT_EQ(s, STATUS_OBJECT_NAME_COLLISION);
            }
        }
    }
    // No create above brought the backing folder back.
    EXPECT_FALSE(Exists(levelDir));
    EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(CreateCallbacksTest, CleanupDeletesAfterClosingAndRecordsOnlyWhatWentAway)
{
    // A file deleted on close: the record comes from the cleanup, after the handle was closed.
    MakeEncryptedFile(levelDir + L"gone.txt.QUORV", fileKeyA, "bye");
    {
        DriveOpen open;
        // The file is opened for deletion with FILE_DELETE_ON_CLOSE, and the callback passes the
        // flag on in info.
        ASSERT_EQ(Create(open, L"\\Level\\gone.txt", FILE_OPEN, DELETE | GENERIC_READ,
                         FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE),
                  STATUS_SUCCESS);
        EXPECT_TRUE(open.info.DeleteOnClose);
        EXPECT_TRUE(Exists(levelDir + L"gone.txt.QUORV")) << "nothing is deleted before cleanup";
        // Cleanup removes the backing and releases the context, so the close that follows finds
        // none.
        ZQFsCleanup(open.path.c_str(), &open.info);
        EXPECT_EQ(open.info.Context, 0u);
        ZQFsCloseFile(open.path.c_str(), &open.info);
    }
    // The delete record is logged only once the file is really gone.
    EXPECT_FALSE(Exists(levelDir + L"gone.txt.QUORV"));
    auto records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].action, AccessLogAction::Delete);
    EXPECT_TRUE(records[0].isFile);
    EXPECT_EQ(records[0].fileName, L"gone.txt");

    // A folder that still holds something is not removed, and nothing is recorded; the deletion
    // is called off with its reason, so that the host does not report it as done.
    std::filesystem::create_directories(Narrow(plainDir + L"full"));
    // The folder holds one file, so removing it must fail.
    WriteBacking(plainDir + L"full/~sync.record", FromString("x"));
    {
        DriveOpen open;
        ASSERT_EQ(Create(open, L"\\Plain\\full", FILE_OPEN, DELETE | GENERIC_READ, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        open.info.DeleteOnClose = TRUE;
        // Resets the last error so the check below shows that cleanup set it.
        SetLastError(ERROR_SUCCESS);
        ZQFsCleanup(open.path.c_str(), &open.info);
        // The failure reason is left in the last error, and DeleteOnClose is cleared so the host
        // does not report a deletion.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
        EXPECT_FALSE(open.info.DeleteOnClose);
        ZQFsCloseFile(open.path.c_str(), &open.info);
    }
    EXPECT_TRUE(std::filesystem::is_directory(Narrow(plainDir + L"full")));
    EXPECT_TRUE(TakeRecords().empty());

    // An empty folder goes, with a record that says folder.
    std::filesystem::create_directories(Narrow(plainDir + L"empty"));
    {
        DriveOpen open;
        ASSERT_EQ(Create(open, L"\\Plain\\empty", FILE_OPEN, DELETE | GENERIC_READ, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        // The open ends when the scope closes. The folder is gone afterwards, so that path ran the
        // delete with the flag set here.
        open.info.DeleteOnClose = TRUE;
    }
    EXPECT_FALSE(Exists(plainDir + L"empty"));
    records = TakeRecords();
    ASSERT_EQ(records.size(), 1u);
    // The record marks a folder.
    EXPECT_FALSE(records[0].isFile);
}

TEST_F(CreateCallbacksTest, RootAndTopFoldersAreNeverDeleted)
{
    for (const wchar_t* path : {L"\\", L"\\Plain"}) {
        DriveOpen refused;
        // Asking for delete-on-close on the root or on a box's top folder is refused at open.
        EXPECT_EQ(Create(refused, path, FILE_OPEN, DELETE | GENERIC_READ,
                         FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE),
                  STATUS_ACCESS_DENIED)
            << Narrow(path);

        // Even a host that sets the flag itself does not get the folder removed.
        DriveOpen open;
        // The same folder opened without the delete request succeeds, and only then is the flag
        // set.
        ASSERT_EQ(Create(open, path, FILE_OPEN, GENERIC_READ, FILE_DIRECTORY_FILE), STATUS_SUCCESS);
        open.info.DeleteOnClose = TRUE;
        open.Close();
        // And a cleanup that comes without a context (the host lost it) does not either.
        DOKAN_FILE_INFO bare{};
        bare.IsDirectory = TRUE;
        bare.DeleteOnClose = TRUE;
        ZQFsCleanup(path, &bare);
    }
    // The box's backing folder and the real root both still exist after all three attempts.
    EXPECT_TRUE(std::filesystem::is_directory(Narrow(plainDir)));
    EXPECT_TRUE(std::filesystem::is_directory("/"));
    EXPECT_TRUE(TakeRecords().empty());
}

TEST_F(CreateCallbacksTest, CleanupAndCloseReleaseTheContextOnce)
{
    DriveOpen open;
    ASSERT_EQ(Create(open, L"\\Plain\\c.txt", FILE_CREATE), STATUS_SUCCESS);
    // The counter read right after the create equals the sequence stored in that open's context.
    const std::int32_t before = CreateCounter.load();
    EXPECT_EQ(open.context()->openSequence, before);
    ZQFsCleanup(open.path.c_str(), &open.info);
    // Cleanup has already freed the context and zeroed the value.
    EXPECT_EQ(open.info.Context, 0u);
    // Close sees a zero context and has nothing left to free.
    ZQFsCloseFile(open.path.c_str(), &open.info); // finds nothing left
    EXPECT_EQ(open.info.Context, 0u);

    // Close without cleanup frees the context too.
    DriveOpen second;
    ASSERT_EQ(Create(second, L"\\Plain\\c.txt", FILE_OPEN), STATUS_SUCCESS);
    // A second create moves the counter by exactly one.
    EXPECT_EQ(CreateCounter.load(), before + 1);
    // Close alone frees the context when no cleanup came first.
    ZQFsCloseFile(second.path.c_str(), &second.info);
    EXPECT_EQ(second.info.Context, 0u);

    // A refused name only drops the context value.
    DOKAN_FILE_INFO refused{};
    refused.Context = 0x55;
    // desktop.ini is a refused name, so 0x55 was never a context this drive made; cleanup only
    // zeroes it, and reaching the check below shows it was not used as a pointer.
    ZQFsCleanup(L"\\Plain\\desktop.ini", &refused);
    EXPECT_EQ(refused.Context, 0u);
}

} // namespace
} // namespace tarvel::test
