#include "tests/drive/box/BoxFixture.h"

#include "platform/win/DebugOutput.h"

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

} // namespace
} // namespace tarvel::test
