#include "tests/drive/box/BoxFixture.h"

#include "drive/box/FolderNameIndex.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Win32Error.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fstream>

namespace tarvel::test {
namespace {

void Touch(const std::wstring& path)
{
    std::ofstream(WideToUtf8(path)) << "x";
}

TEST(BoxNameOfPath, TextBetweenTheFirstTwoBackslashes)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {
        {L"\\", L""},
        {L".", L""},
        {L"..", L""},
        {L"\\Team", L"Team"},
        {L"\\Team\\a\\b", L"Team"},
        {L"\\Team/a", L"Team/a"},
        {L"/Team/a", L""},
        {L"Team", L""},
        {L"\\\\a", L""},
        {L"x\\Team\\a", L"Team"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetSafeboxNameOfPath(c.path), c.name) << WideToUtf8(c.path);
}

class PathMappingTest : public BoxFixture {
protected:
    void SetUp() override
    {
        BoxFixture::SetUp();
        plain = Folder("plain");
        level3 = Folder("level3");
        secret = Folder("secret");
        personal = Folder("personal");
        plainEnc = Folder("plainenc");
        ASSERT_TRUE(AddSafebox(MakeBox(L"Plain", 0, false, plain)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Level3", 3, false, level3)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Secret", 3, true, secret)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"Personal", 255, true, personal)));
        ASSERT_TRUE(AddSafebox(MakeBox(L"PlainEnc", 0, true, plainEnc)));
    }

    std::wstring plain, level3, secret, personal, plainEnc;

    // The two boxes with a level: with encrypted names and without.
    struct BoxCase {
        const wchar_t* box;
        std::wstring folder;
        std::function<std::wstring(const std::string&)> stored; // shown name -> backing name
    };
    std::vector<BoxCase> LevelBoxes() const
    {
        return {
            {L"Secret", secret, [this](const std::string& n) { return E(n); }},
            {L"Level3", level3, [](const std::string& n) { return Utf8ToWide(n); }},
        };
    }
};

TEST_F(PathMappingTest, TableOfPaths)
{
    struct Case {
        std::wstring path;
        bool isFile;
        int result;
        std::wstring backing;
        std::wstring box;
    };
    const std::vector<Case> cases = {
        {L"\\", true, 0, L"/", L""},
        {L"\\Plain", true, 0, plain, L"Plain"},
        {L"\\Level3", true, 0, level3, L"Level3"},
        {L"\\Secret", false, 0, secret, L"Secret"},
        {L"\\Plain\\a.txt", true, 0, plain + L"a.txt", L"Plain"},
        {L"\\Plain\\a.txt", false, 0, plain + L"a.txt", L"Plain"},
        {L"\\Level3\\a.txt", true, 0, level3 + L"a.txt.QUORV", L"Level3"},
        {L"\\Level3\\dir", false, 0, level3 + L"dir", L"Level3"},
        {L"\\Level3\\dir\\a.txt", true, 0, level3 + L"dir/a.txt.QUORV", L"Level3"},
        {L"\\Secret\\dir", false, 0, secret + E("dir"), L"Secret"},
        {L"\\Secret\\dir\\a.txt", true, 0, secret + E("dir") + L"/" + E("a.txt.QUORV"), L"Secret"},
        {L"\\Secret\\dir/a.txt", true, 0, secret + E("dir") + L"/" + E("a.txt.QUORV"), L"Secret"},
        {L"\\Personal\\notes.txt", true, 0, personal + E("notes.txt.QUORV"), L"Personal"},
        {L"\\Personal\\\u6587\u4ef6.txt", true, 0, personal + E("\xe6\x96\x87\xe4\xbb\xb6.txt.QUORV"),
         L"Personal"},
        {L"\\PlainEnc\\a.txt", true, 0, plainEnc + E("a.txt"), L"PlainEnc"},
        // Hidden names only change the listing, not the mapping.
        {L"\\Plain\\~sync.record", true, 0, plain + L"~sync.record", L"Plain"},
        {L"\\Plain\\dir/a.txt", true, 0, plain + L"dir/a.txt", L"Plain"},
        // Only '\' ends the box name.
        {L"/Plain", true, -1, L"", L""},
        {L"/Plain/a.txt", true, -1, L"", L""},
        {L"\\Plain/a.txt", true, -1, L"", L"Plain/a.txt"},
        {L"\\plain\\a.txt", true, -1, L"", L"plain"},
        {L"\\Nobox", false, -1, L"", L"Nobox"},
        {L"\\Nobox\\a.txt", true, -1, L"", L"Nobox"},
        // Nothing may leave the box's folder.
        {L"\\Plain\\..\\level3\\a.txt", true, -1, L"", L"Plain"},
        {L"\\Plain\\.", false, -1, L"", L"Plain"},
        {L"\\Secret\\..", false, -1, L"", L"Secret"},
        // A doubled separator is harmless in a plain box and fatal where names are encrypted.
        {L"\\Plain\\a\\\\b", true, 0, plain + L"a//b", L"Plain"},
        {L"\\Secret\\a\\\\b", true, -1, L"", L"Secret"},
    };
    for (const Case& c : cases) {
        std::wstring backing = L"stale", box = L"stale";
        testing::internal::CaptureStdout();
        int result = MapVirtualPath(c.path, backing, box, c.isFile, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << Narrow(c.path);
        EXPECT_EQ(backing, c.backing) << Narrow(c.path);
        EXPECT_EQ(box, c.box) << Narrow(c.path);
    }
    EXPECT_EQ(GetSafeboxTable()->boxes.size(), 5u) << "an unknown box must not be added";
}

TEST_F(PathMappingTest, FailedNameEncryptionSaysSo)
{
    std::wstring backing, box;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MapVirtualPath(L"\\Secret\\dir\\", backing, box, false, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "enc file name failed....\n");
    EXPECT_EQ(backing, L"");
    EXPECT_EQ(box, L"Secret");

    testing::internal::CaptureStdout();
    EXPECT_EQ(MapVirtualPath(L"\\Plain\\dir\\", backing, box, false, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(backing, plain + L"dir/");
}

TEST_F(PathMappingTest, AttributesOfTheBackingPath)
{
    std::filesystem::create_directories(WideToUtf8(level3 + L"dir"));
    Touch(level3 + L"dir/a.txt.QUORV");
    std::wstring backing, box;

    int folder = MapVirtualPath(L"\\Level3\\dir", backing, box, false, true);
    ASSERT_NE(folder, -1);
    EXPECT_NE(static_cast<DWORD>(folder) & FILE_ATTRIBUTE_DIRECTORY, 0u);

    int file = MapVirtualPath(L"\\Level3\\dir\\a.txt", backing, box, true, true);
    ASSERT_NE(file, -1);
    EXPECT_EQ(static_cast<DWORD>(file) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(backing, level3 + L"dir/a.txt.QUORV");

    // Mapped as a folder the suffix is missing, so the file is not found: the create callback then
    // maps again as a file.
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\dir\\a.txt", backing, box, false, true), -1);
    EXPECT_EQ(backing, level3 + L"dir/a.txt");

    int top = MapVirtualPath(L"\\Level3", backing, box, true, true);
    EXPECT_NE(static_cast<DWORD>(top) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    int root = MapVirtualPath(L"\\", backing, box, false, true);
    EXPECT_NE(static_cast<DWORD>(root) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(PathMappingTest, SuffixInAnotherCaseIsFoundWhenTheExactNameIsMissing)
{
    Touch(level3 + L"Report.quorv");
    Touch(level3 + L"both.QUORV");
    Touch(level3 + L"both.quorv");
    Touch(level3 + L"report.Quorv.QUORV.x");
    std::filesystem::create_directories(WideToUtf8(level3 + L"folder.quorv"));
    std::wstring backing, box;

    EXPECT_EQ(MapVirtualPath(L"\\Level3\\Report", backing, box, true, false), 0);
    EXPECT_EQ(backing, level3 + L"Report.quorv");
    // The exact name wins when it exists.
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\both", backing, box, true, false), 0);
    EXPECT_EQ(backing, level3 + L"both.QUORV");
    // The part before the suffix still compares exactly; folders are not files.
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\report", backing, box, true, true), -1);
    EXPECT_EQ(backing, level3 + L"report.QUORV");
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\folder", backing, box, true, true), -1);
    EXPECT_EQ(backing, level3 + L"folder.QUORV");
    // A miss tells a missing file from a missing folder on its way, as the file layer does.
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\none", backing, box, true, true), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\nodir\\none", backing, box, true, true), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A caller that does not ask why gets the same answer and path, and a missing name either way.
    for (bool isFile : {true, false}) {
        EXPECT_EQ(MapVirtualPath(L"\\Level3\\nodir\\none", backing, box, isFile, true, false), -1);
        EXPECT_EQ(backing, level3 + (isFile ? L"nodir/none.QUORV" : L"nodir/none"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\Report", backing, box, true, true, false),
              static_cast<int>(GetFileAttributesW((level3 + L"Report.quorv").c_str())));
    EXPECT_EQ(backing, level3 + L"Report.quorv");
}

TEST_F(PathMappingTest, SuffixInAnotherCaseIsFoundBehindEncryptedNames)
{
    std::filesystem::create_directories(WideToUtf8(secret + E("dir")));
    const std::wstring stored = secret + E("dir") + L"/" + E("Memo.Quorv");
    Touch(stored);
    std::wstring backing, box;
    EXPECT_NE(MapVirtualPath(L"\\Secret\\dir\\Memo", backing, box, true, true), -1);
    EXPECT_EQ(backing, stored);
    // A name of another case is another file.
    EXPECT_EQ(MapVirtualPath(L"\\Secret\\dir\\memo", backing, box, true, true), -1);
    EXPECT_EQ(backing, secret + E("dir") + L"/" + E("memo.QUORV"));
}

TEST_F(PathMappingTest, EachBoxFindsVariantsUnderItsOwnNameKey)
{
    // Two boxes that encrypt names under different keys, asked in turn: a variant is found only
    // under the key of the box it is stored in.
    const std::wstring other = Folder("other");
    SafeboxData box = MakeBox(L"Other", 3, true, other);
    const Bytes otherKey = boxoracle::Pattern(32, 0x5a);
    std::copy(otherKey.begin(), otherKey.end(), box.nameKey);
    ASSERT_TRUE(AddSafebox(box));
    auto otherStored = [&](const std::string& name) {
        return boxoracle::EncryptedName(name, otherKey) + L"@TV";
    };
    Touch(secret + E("Memo.Quorv"));
    Touch(other + otherStored("Memo.qUORV"));
    // The name the other box would give, stored in this one, is not a variant here.
    Touch(secret + otherStored("Plan.quorv"));

    std::wstring backing, boxName;
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(MapVirtualPath(L"\\Secret\\Memo", backing, boxName, true, true), -1);
        EXPECT_EQ(backing, secret + E("Memo.Quorv"));
        EXPECT_NE(MapVirtualPath(L"\\Other\\Memo", backing, boxName, true, true), -1);
        EXPECT_EQ(backing, other + otherStored("Memo.qUORV"));
        EXPECT_EQ(MapVirtualPath(L"\\Secret\\Plan", backing, boxName, true, true), -1);
    }
}

// The variant search answers from an index that inotify keeps current; these pin that its answers
// are those of reading the folder: the smallest stored name among files, whoever changed the folder.
TEST_F(PathMappingTest, SuffixVariantIsTheSmallestStoredFileWhoeverChangedTheFolder)
{
    for (const BoxCase& b : LevelBoxes()) {
        SCOPED_TRACE(Narrow(b.box));
        const std::wstring drivePath = std::wstring(L"\\") + b.box + L"\\Memo";
        auto lookup = [&](std::wstring& backing) {
            std::wstring box;
            return MapVirtualPath(drivePath, backing, box, true, true);
        };
        std::wstring backing;
        EXPECT_EQ(lookup(backing), -1) << "nothing there yet";

        std::vector<std::wstring> variants;
        for (const char* n : {"Memo.quorv", "Memo.Quorv", "Memo.QuorV", "Memo.qUORV"})
            variants.push_back(b.folder + b.stored(n));
        for (const std::wstring& v : variants) Touch(v);
        std::sort(variants.begin(), variants.end());
        // The smallest is a folder: passed by.
        std::filesystem::remove(WideToUtf8(variants[0]));
        std::filesystem::create_directory(WideToUtf8(variants[0]));
        EXPECT_NE(lookup(backing), -1);
        EXPECT_EQ(backing, variants[1]);

        // Changes made straight in the backing folder, after the folder was indexed.
        std::filesystem::remove(WideToUtf8(variants[1]));
        EXPECT_NE(lookup(backing), -1);
        EXPECT_EQ(backing, variants[2]);
        std::filesystem::remove(WideToUtf8(variants[0]));
        Touch(variants[0]);
        EXPECT_NE(lookup(backing), -1);
        EXPECT_EQ(backing, variants[0]);
        // A rename that exchanges two names reports one of them as gone; it is still there.
        std::filesystem::create_directory(WideToUtf8(b.folder + L"aside"));
        const std::wstring aside = b.folder + L"aside/x";
        Touch(aside);
        ASSERT_EQ(renameat2(AT_FDCWD, WideToUtf8(variants[0]).c_str(), AT_FDCWD, WideToUtf8(aside).c_str(),
                            RENAME_EXCHANGE),
                  0);
        EXPECT_NE(lookup(backing), -1);
        EXPECT_EQ(backing, variants[0]);
        // A variant moved in from elsewhere, the others gone.
        for (std::size_t i = 0; i < 4; ++i) std::filesystem::remove(WideToUtf8(variants[i]));
        EXPECT_EQ(lookup(backing), -1);
        std::filesystem::rename(WideToUtf8(aside), WideToUtf8(variants[3]));
        EXPECT_NE(lookup(backing), -1);
        EXPECT_EQ(backing, variants[3]);
        std::filesystem::remove(WideToUtf8(variants[3]));
        EXPECT_EQ(lookup(backing), -1);
    }
}

TEST_F(PathMappingTest, SuffixVariantsInFormsTheCipherNeverWrites)
{
    // The name decoder takes blanks inside the text, '+' for '-' and other padding bits; the listing
    // shows such names, so the search finds them too.
    const std::wstring exact = E("Memo.quorv");
    ASSERT_GT(exact.size(), 8u);
    const std::wstring blank = exact.substr(0, 4) + L" " + exact.substr(4);
    Touch(secret + blank);
    std::wstring backing, box;
    EXPECT_NE(MapVirtualPath(L"\\Secret\\Memo", backing, box, true, true), -1);
    EXPECT_EQ(backing, secret + blank);
    // The exact form is larger than the one with a blank at 4 (' ' sorts before any Base64 letter).
    Touch(secret + exact);
    EXPECT_NE(MapVirtualPath(L"\\Secret\\Memo", backing, box, true, true), -1);
    EXPECT_EQ(backing, secret + blank);
}

TEST_F(PathMappingTest, FillingAFolderReadsItOnce)
{
    // Every create of a new file asks for a variant; the folder is read once, not once per file.
    std::filesystem::create_directories(WideToUtf8(secret + E("many")));
    const std::wstring folder = secret + E("many") + L"/";
    std::wstring backing, box;
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\many\\f0", backing, box, true, true), -1);
    const std::size_t reads = SuffixVariantIndex().FolderReads();
    for (int i = 0; i < 300; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::wstring drivePath = L"\\Secret\\many\\" + Utf8ToWide(name);
        ASSERT_EQ(MapVirtualPath(drivePath, backing, box, true, true), -1) << name;
        ASSERT_EQ(backing, folder + E(name + ".QUORV"));
        Touch(backing);
    }
    EXPECT_EQ(SuffixVariantIndex().FolderReads(), reads);
    // And what it holds is right: one name created in another case is found, behind more events
    // than one read of the queue takes.
    for (int i = 0; i < 3000; ++i) Touch(folder + E("other" + std::to_string(i)));
    Touch(folder + E("f300.quorv"));
    EXPECT_NE(MapVirtualPath(L"\\Secret\\many\\f300", backing, box, true, true), -1);
    EXPECT_EQ(backing, folder + E("f300.quorv"));
}

// Where the name index follows a folder it answers for names missing there, as a folder and as a
// file, without a look at the disk. A name another program makes in the backing folder right after
// such an answer is found at the next mapping.
TEST_F(PathMappingTest, NamesMadeBesideTheDriveRightAfterAMissAreFound)
{
    for (const BoxCase& b : LevelBoxes()) {
        SCOPED_TRACE(Narrow(b.box));
        const std::wstring top = std::wstring(L"\\") + b.box + L"\\";
        std::wstring backing, box;
        // A new name: the index now follows the folder.
        ASSERT_EQ(MapVirtualPath(top + L"first", backing, box, true, true), -1);
        const std::size_t reads = SuffixVariantIndex().FolderReads();

        ASSERT_EQ(MapVirtualPath(top + L"sub", backing, box, false, true), -1);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        std::filesystem::create_directory(WideToUtf8(b.folder + b.stored("sub")));
        const int folder = MapVirtualPath(top + L"sub", backing, box, false, true);
        ASSERT_NE(folder, -1);
        EXPECT_NE(static_cast<DWORD>(folder) & FILE_ATTRIBUTE_DIRECTORY, 0u);

        for (const char* stored : {"made.QUORV", "other.quorv"}) {
            const std::string name = std::string(stored).substr(0, std::string(stored).find('.'));
            const std::wstring drivePath = top + Utf8ToWide(name);
            ASSERT_EQ(MapVirtualPath(drivePath, backing, box, true, true, false), -1) << name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            ASSERT_EQ(MapVirtualPath(drivePath, backing, box, false, true, false), -1) << name;
            Touch(b.folder + b.stored(stored));
            EXPECT_NE(MapVirtualPath(drivePath, backing, box, true, true, false), -1) << name;
            EXPECT_EQ(backing, b.folder + b.stored(stored));
            // Mapped as a folder it is still missing: its backing name has the suffix.
            EXPECT_EQ(MapVirtualPath(drivePath, backing, box, false, true), -1) << name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
        // Gone again from outside: missing at once.
        std::filesystem::remove(WideToUtf8(b.folder + b.stored("made.QUORV")));
        EXPECT_EQ(MapVirtualPath(top + L"made", backing, box, true, true), -1);
        std::filesystem::remove(WideToUtf8(b.folder + b.stored("sub")));
        EXPECT_EQ(MapVirtualPath(top + L"sub", backing, box, false, true), -1);
        EXPECT_EQ(SuffixVariantIndex().FolderReads(), reads) << "answered by the index, not by reading again";
    }
}

// The index files names made and removed as their events come, without looking at them; a rename
// that exchanges two names in one folder reports them moved out and in again in an order that,
// taken as it comes, leaves one of them gone. Both stay found, and so do names made and removed
// again before the index looks.
TEST_F(PathMappingTest, NamesExchangedOrMadeAndRemovedBesideTheDriveAreSeenAsTheyAre)
{
    for (const BoxCase& b : LevelBoxes()) {
        SCOPED_TRACE(Narrow(b.box));
        const std::wstring top = std::wstring(L"\\") + b.box + L"\\";
        std::wstring backing, box;
        Touch(b.folder + b.stored("one.QUORV"));
        Touch(b.folder + b.stored("two.QUORV"));
        // A miss first each time: the index then answers for the names that follow.
        int misses = 0;
        auto found = [&](const wchar_t* name) {
            EXPECT_EQ(MapVirtualPath(top + L"missing" + std::to_wstring(++misses), backing, box, true, true), -1);
            return MapVirtualPath(top + name, backing, box, true, true) != -1;
        };
        ASSERT_TRUE(found(L"one"));
        ASSERT_EQ(renameat2(AT_FDCWD, WideToUtf8(b.folder + b.stored("one.QUORV")).c_str(), AT_FDCWD,
                            WideToUtf8(b.folder + b.stored("two.QUORV")).c_str(), RENAME_EXCHANGE),
                  0);
        EXPECT_TRUE(found(L"two"));
        EXPECT_TRUE(found(L"one"));

        Touch(b.folder + b.stored("brief.QUORV"));
        std::filesystem::remove(WideToUtf8(b.folder + b.stored("brief.QUORV")));
        std::filesystem::remove(WideToUtf8(b.folder + b.stored("one.QUORV")));
        Touch(b.folder + b.stored("one.QUORV"));
        EXPECT_FALSE(found(L"brief"));
        EXPECT_TRUE(found(L"one"));
        EXPECT_TRUE(found(L"two"));
    }
}

TEST_F(PathMappingTest, SuffixTestIgnoresOnlyLetterCase)
{
    EXPECT_TRUE(EndsWithSuffixNoCase(L"a.QUORV", L".QUORV"));
    EXPECT_TRUE(EndsWithSuffixNoCase(L"a.quorv", L".QUORV"));
    EXPECT_TRUE(EndsWithSuffixNoCase(L"a.qUoRv", L".QUORV"));
    EXPECT_FALSE(EndsWithSuffixNoCase(L".QUORV", L".QUORV"));
    EXPECT_FALSE(EndsWithSuffixNoCase(L"a.QUORW", L".QUORV"));
    EXPECT_FALSE(EndsWithSuffixNoCase(L"a_QUORV", L".QUORV"));
    EXPECT_FALSE(EndsWithSuffixNoCase(L"a", L""));
}

TEST_F(PathMappingTest, EncryptPathComponentsAgainstTheOracle)
{
    std::wstring out = L"stale";
    ASSERT_TRUE(EncryptPathComponents(out, L"\\a\\b.txt.QUORV", nameKey.data()));
    EXPECT_EQ(out, L"/" + E("a") + L"/" + E("b.txt.QUORV"));

    ASSERT_TRUE(EncryptPathComponents(out, L"", nameKey.data()));
    EXPECT_EQ(out, L"");
    ASSERT_TRUE(EncryptPathComponents(out, L"lead\\a", nameKey.data()));
    EXPECT_EQ(out, L"/" + E("a"));

    for (const wchar_t* bad : {L"\\a\\", L"\\a\\\\b", L"\\"}) {
        out = L"stale";
        EXPECT_FALSE(EncryptPathComponents(out, bad, nameKey.data())) << Narrow(bad);
        EXPECT_EQ(out, L"");
    }
    EXPECT_FALSE(EncryptPathComponents(out, L"\\a", nullptr));
}

TEST_F(PathMappingTest, EncryptedNamesFollowEachBoxKey)
{
    // Encrypted components are remembered between mappings; never across keys.
    const Bytes otherKey = boxoracle::Pattern(32, 0x5A);
    const std::wstring other = Folder("other");
    SafeboxData box = MakeBox(L"Other", 3, true, other);
    std::copy(otherKey.begin(), otherKey.end(), box.nameKey);
    ASSERT_TRUE(AddSafebox(box));
    std::wstring backing, boxName;
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, boxName, true, false), 0);
        EXPECT_EQ(backing, secret + E("dir") + L"/" + E("a.txt.QUORV"));
        ASSERT_EQ(MapVirtualPath(L"\\Other\\dir\\a.txt", backing, boxName, true, false), 0);
        EXPECT_EQ(backing, other + boxoracle::EncryptedName("dir", otherKey) + L"@TV/" +
                               boxoracle::EncryptedName("a.txt.QUORV", otherKey) + L"@TV");
    }
}

TEST_F(PathMappingTest, NoActiveParametersMapsOnlyTheRootAndTopFolders)
{
    ActiveMappingDiskPara = nullptr;
    std::wstring backing, box;
    EXPECT_EQ(MapVirtualPath(L"\\Level3", backing, box, true, false), 0);
    EXPECT_EQ(backing, level3);
    EXPECT_EQ(MapVirtualPath(L"\\Level3\\a.txt", backing, box, true, false), -1);
    EXPECT_EQ(backing, L"");
}

TEST(DriveTrace, OnlyWithTheDebugFlag)
{
    std::vector<std::string> lines;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view text) { lines.emplace_back(text); });

    DriveDebugFlag = false;
    DokanDbgPrint("%d:%s, ", 1, "ZQFsCreateFile");
    EXPECT_TRUE(lines.empty());

    DriveDebugFlag = true;
    DokanDbgPrint("%d:%s, ", 1, "ZQFsCreateFile");
    DokanDbgPrint("%s", std::string(5000, 'x').c_str());
    DriveDebugFlag = false;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Dokany]1:ZQFsCreateFile, ");
    EXPECT_EQ(lines[1], "[Dokany]" + std::string(2047, 'x'));
}

TEST(SecurityPrivilege, FollowsTheAuditCapability)
{
    // Oracle: the effective capability set as the kernel reports it.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long effective = 0;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) effective = std::stoull(line.substr(7), nullptr, 16);
    const bool expected = (effective >> 30) & 1; // CAP_AUDIT_CONTROL

    std::vector<std::string> lines;
    tarvel::platform::ScopedTraceSink sink([&](std::string_view text) { lines.emplace_back(text); });
    DriveDebugFlag = true;
    EXPECT_EQ(AddSeSecurityNamePrivilege(), expected);
    DriveDebugFlag = false;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[Dokany]1:AddSeSecurityNamePrivilege, \n");
}

TEST_F(PathMappingTest, RememberedMappingsFollowTheTableAndTheParameters)
{
    std::wstring backing, box;
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, box, true, false), 0);
    EXPECT_EQ(backing, secret + E("dir") + L"/" + E("a.txt.QUORV"));

    // The same box name over another folder and key: the next mapping uses them.
    const Bytes otherKey = boxoracle::Pattern(32, 0x77);
    const std::wstring moved = Folder("moved");
    ClearSafeboxTable();
    SafeboxData replaced = MakeBox(L"Secret", 3, true, moved);
    std::copy(otherKey.begin(), otherKey.end(), replaced.nameKey);
    ASSERT_TRUE(AddSafebox(replaced));
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, box, true, false), 0);
    EXPECT_EQ(backing, moved + boxoracle::EncryptedName("dir", otherKey) + L"@TV/" +
                           boxoracle::EncryptedName("a.txt.QUORV", otherKey) + L"@TV");

    // New suffixes in the same parameters, then other parameters.
    para.fileSuffix = L".ZZ";
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, box, true, false), 0);
    EXPECT_EQ(backing, moved + boxoracle::EncryptedName("dir", otherKey) + L"@TV/" +
                           boxoracle::EncryptedName("a.txt.ZZ", otherKey) + L"@TV");
    MappingDiskPara other;
    other.fileSuffix = L".QUORV";
    other.nameSuffix = L"#N";
    ActiveMappingDiskPara = &other;
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, box, true, false), 0);
    EXPECT_EQ(backing, moved + boxoracle::EncryptedName("dir", otherKey) + L"#N/" +
                           boxoracle::EncryptedName("a.txt.QUORV", otherKey) + L"#N");
    ActiveMappingDiskPara = &para;

    // A folder and a file of one drive path are remembered apart.
    ASSERT_EQ(MapVirtualPath(L"\\Secret\\dir\\a.txt", backing, box, false, false), 0);
    EXPECT_EQ(backing, moved + boxoracle::EncryptedName("dir", otherKey) + L"@TV/" +
                           boxoracle::EncryptedName("a.txt", otherKey) + L"@TV");
}

TEST_F(PathMappingTest, RememberedDecryptionsNeverBecomeTheStoredFormOfANewName)
{
    // A stored name in a form the cipher never writes decrypts to a plain name; the plain name
    // must still map to the cipher's own form afterwards, and decrypting keeps giving what the
    // decoder gives.
    const std::wstring exact = boxoracle::EncryptedName("Plan.txt", nameKey);
    const std::wstring blank = exact.substr(0, 4) + L" " + exact.substr(4);
    for (int round = 0; round < 2; ++round) {
        std::wstring plain;
        ASSERT_TRUE(DecryptNameComponent(blank, nameKey.data(), plain));
        EXPECT_EQ(plain, L"Plan.txt");
        std::wstring backing, box;
        ASSERT_EQ(MapVirtualPath(L"\\Secret\\Plan.txt", backing, box, false, false), 0);
        EXPECT_EQ(backing, secret + exact + L"@TV");
        ASSERT_TRUE(DecryptNameComponent(exact, nameKey.data(), plain));
        EXPECT_EQ(plain, L"Plan.txt");
    }
    // Under another key the same stored text is another name (or none), never the remembered one.
    const Bytes otherKey = boxoracle::Pattern(32, 0x3C);
    std::wstring other;
    if (DecryptNameComponent(exact, otherKey.data(), other)) {
        EXPECT_NE(other, L"Plan.txt");
    }
    std::wstring plain;
    EXPECT_FALSE(DecryptNameComponent(L"!!", nameKey.data(), plain));
}

} // namespace
} // namespace tarvel::test
