/*
 * Tests the wide-character settings store, whose registry-style keys live in a temporary
 * directory, against direct reads and writes of that same store. Each test points
 * TARVEL_REGISTRY_DIR at its own directory and restores the previous value afterwards, so the
 * store under test and the narrow readers RegReadString and RegReadDword find the same files.
 * SetKeyPath creates nothing; writes create the key and its parents, and failed calls leave their
 * outputs as they were and describe the failure in lastError. Names and texts pass through UTF-8
 * conversion, while the narrow readers widen their key and value names byte by byte.
 */
#include "Common/config/ZQ_Config.h"

#include "tests/support/TempDir.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

using tarvel::platform::WinRegistryKey;
using tarvel::test::TempDir;

namespace {

const std::wstring kProductW = L"HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";
const std::string kProduct = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";

// Each test gets its own store; the readers under test find it through the environment, as the
// programs do.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saves any value already set so TearDown can restore it, rather than unset a variable the
        // test run depended on.
        if (const char* old = std::getenv("TARVEL_REGISTRY_DIR")) saved_ = old;
        ::setenv("TARVEL_REGISTRY_DIR", dir.str().c_str(), 1);
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TARVEL_REGISTRY_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("TARVEL_REGISTRY_DIR");
    }
    // The store seen directly, as the oracle of what the settings store wrote or will read.
    WinRegistryKey Direct(const std::string& path, bool readOnly = false)
    {
        // The same store reached without the settings layer, read-only when asked, as the oracle
        // of what was written.
        return WinRegistryKey(path, readOnly, 0, dir.path());
    }
    // Each call gives a new store object pointed at the path, so a read through it cannot reuse
    // anything an earlier object held.
    std::unique_ptr<ZQ_Config_reg> At(const std::wstring& path)
    {
        auto cfg = MakeConfigReg();
        cfg->SetKeyPath(path);
        return cfg;
    }

    TempDir dir{"tarvel-config"};

private:
    std::optional<std::string> saved_;
};

} // namespace

TEST_F(ConfigTest, HolderMakesTheRegistryStoreAndFreshStoresAreEmpty)
{
    ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
    // The registry kind is 1, and the holder builds the registry-backed store for it.
    EXPECT_EQ(config.kind, 1);
    ASSERT_NE(dynamic_cast<ZQ_Config_reg*>(config.impl.get()), nullptr);
    // An unknown kind gives no store at all.
    EXPECT_EQ(ZQ_Config(7).impl, nullptr);

    auto cfg = MakeConfigReg();
    EXPECT_TRUE(cfg->keyPath.empty());
    EXPECT_TRUE(cfg->reserved.empty());
    EXPECT_TRUE(cfg->lastError.empty());
    EXPECT_EQ(cfg->key, nullptr);
    EXPECT_EQ(MakeHklmRootName(), L"HKEY_LOCAL_MACHINE");

    // The interface's own DeleteKey refuses.
    struct Minimal : ZQ_Config_Imp {
        // Overrides every pure method but DeleteKey, so the DeleteKey call below reaches the
        // interface's own version.
        void SetKeyPath(const std::wstring&) override {}
        bool SetString(const std::wstring&, const std::wstring&) override { return true; }
        bool SetBinary(const std::wstring&, const ByteVec&) override { return true; }
        bool SetInt64(const std::wstring&, const std::int64_t&) override { return true; }
        bool SetInt(const std::wstring&, const int&) override { return true; }
        bool GetString(const std::wstring&, std::wstring&) override { return true; }
        bool GetBinary(const std::wstring&, ByteVec&) override { return true; }
        bool GetInt64(const std::wstring&, std::int64_t&) override { return true; }
        bool GetInt(const std::wstring&, int&) override { return true; }
        bool DeleteValue(const std::wstring&) override { return true; }
    } minimal;
    EXPECT_FALSE(minimal.DeleteKey());
}

TEST_F(ConfigTest, SetKeyPathAloneCreatesNothing)
{
    auto cfg = At(kProductW);
    EXPECT_EQ(cfg->keyPath, kProductW);
    // A key handle is set up, yet the check below finds no key in the store: nothing is created
    // until a write.
    EXPECT_NE(cfg->key, nullptr);
    EXPECT_TRUE(cfg->lastError.empty());
    EXPECT_FALSE(Direct(kProduct, true).exists());
}

TEST_F(ConfigTest, EveryTypeWritesWhatTheStoreHoldsAndReadsItBack)
{
    auto cfg = At(kProductW);
    ASSERT_TRUE(cfg->SetString(L"Server1", L"https://10.0.0.1:8443"));
    ASSERT_TRUE(cfg->SetString(L"Name", L"\u00e9\u4e2d\U0001F600"));
    ASSERT_TRUE(cfg->SetString(L"Empty", L""));
    ASSERT_TRUE(cfg->SetBinary(L"Blob", ByteVec{0x00, 0xFF, 0x10}));
    ASSERT_TRUE(cfg->SetInt(L"DriveLetter", -5));
    ASSERT_TRUE(cfg->SetInt64(L"Big", INT64_MIN + 1));
    // The same values, seen directly in the store (texts as UTF-8 bytes written by hand).
    auto direct = Direct(kProduct, true);
    EXPECT_EQ(direct.getString("Server1"), "https://10.0.0.1:8443");
    EXPECT_EQ(direct.getString("Name"), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(direct.type("Name"), WinRegistryKey::REGT_STRING);
    EXPECT_EQ(direct.getBinary("Blob"), (std::vector<char>{'\x00', '\xFF', '\x10'}));
    EXPECT_EQ(direct.type("DriveLetter"), WinRegistryKey::REGT_DWORD);
    // -5 is stored as a DWORD and read back as a signed int.
    EXPECT_EQ(direct.getInt("DriveLetter"), -5);
    EXPECT_EQ(direct.type("Big"), WinRegistryKey::REGT_QWORD);
    // Values of the other types, written by someone else.
    auto writer = Direct(kProduct);
    writer.setStringExpand("Path", "%SystemRoot%\\x");
    // Writes 0x11223344 with its bytes in big-endian order.
    writer.setIntBigEndian("BE", 0x11223344);

    struct Case {
        const char* label;
        std::function<void(ZQ_Config_reg&)> check;
    };
    const std::vector<Case> cases = {
        {"string",
         [](auto& c) {
             std::wstring s;
             EXPECT_TRUE(c.GetString(L"Server1", s));
             EXPECT_EQ(s, L"https://10.0.0.1:8443");
         }},
        {"non-ASCII string",
         [](auto& c) {
             std::wstring s;
             EXPECT_TRUE(c.GetString(L"Name", s));
             EXPECT_EQ(s, L"\u00e9\u4e2d\U0001F600");
         }},
        {"empty string",
         [](auto& c) {
             std::wstring s = L"old";
             EXPECT_TRUE(c.GetString(L"Empty", s));
             EXPECT_EQ(s, L"");
         }},
        {"expandable string, not expanded",
         [](auto& c) {
             std::wstring s;
             EXPECT_TRUE(c.GetString(L"Path", s));
             EXPECT_EQ(s, L"%SystemRoot%\\x");
         }},
        {"binary",
         [](auto& c) {
             ByteVec b;
             EXPECT_TRUE(c.GetBinary(L"Blob", b));
             EXPECT_EQ(b, (ByteVec{0x00, 0xFF, 0x10}));
         }},
        {"dword",
         [](auto& c) {
             int v = 0;
             EXPECT_TRUE(c.GetInt(L"DriveLetter", v));
             EXPECT_EQ(v, -5);
         }},
        {"big-endian dword, bits as stored",
         [](auto& c) {
             int v = 0;
             EXPECT_TRUE(c.GetInt(L"BE", v));
             // The bytes 11 22 33 44 are read back in little-endian order, giving 0x44332211: no
             // byte swap is done.
             EXPECT_EQ(v, 0x44332211);
         }},
        {"qword",
         [](auto& c) {
             std::int64_t v = 0;
             EXPECT_TRUE(c.GetInt64(L"Big", v));
             EXPECT_EQ(v, INT64_MIN + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new reader per case, with lastError checked empty after each success.
        auto reader = At(kProductW);
        c.check(*reader);
        EXPECT_TRUE(reader->lastError.empty()) << reader->lastError;
    }
}

TEST_F(ConfigTest, MissingKeyValueOrTypeLeavesOutputsUntouched)
{
    auto cfg = At(kProductW);
    std::wstring s = L"keep";
    ByteVec b{1, 2};
    int i = 42;
    std::int64_t q = 43;
    // The key does not exist yet, so the error names the key rather than the value.
    EXPECT_FALSE(cfg->GetString(L"LastAccount", s));
    EXPECT_EQ(cfg->lastError,
              "Not found: Cannot open registry key: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel");
    EXPECT_FALSE(cfg->GetBinary(L"X", b));
    EXPECT_FALSE(cfg->GetInt(L"X", i));
    EXPECT_FALSE(cfg->GetInt64(L"X", q));
    // The failed reads left no key behind.
    EXPECT_FALSE(Direct(kProduct, true).exists()); // reads create nothing

    ASSERT_TRUE(cfg->SetString(L"Text", L"5"));
    // Now the key exists, so the error names the missing value.
    EXPECT_FALSE(cfg->GetString(L"LastAccount", s));
    EXPECT_EQ(
        cfg->lastError,
        "Not found: Registry value not found: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\LastAccount");
    // A string value is not read as a number or as binary, and each failed read leaves its output
    // as it was.
    EXPECT_FALSE(cfg->GetInt(L"Text", i)); // a text is not a number
    EXPECT_FALSE(cfg->GetInt64(L"Text", q));
    EXPECT_FALSE(cfg->GetBinary(L"Text", b));
    EXPECT_EQ(s, L"keep");
    EXPECT_EQ(b, (ByteVec{1, 2}));
    EXPECT_EQ(i, 42);
    EXPECT_EQ(q, 43);
}

TEST_F(ConfigTest, WritingCreatesTheKeyAndItsParents)
{
    auto cfg = At(kProductW + L"\\alice\\Safes");
    ASSERT_TRUE(cfg->SetInt(L"Count", 2));
    // One write created the key, its parent and every key above it that was missing.
    EXPECT_TRUE(Direct("HKEY_LOCAL_MACHINE\\Software\\Holmvard", true).exists());
    EXPECT_TRUE(Direct(kProduct + "\\alice", true).exists());
    EXPECT_EQ(Direct(kProduct + "\\alice\\Safes", true).getInt("Count"), 2);
}

TEST_F(ConfigTest, NamesInAnotherCaseMeetTheSameValue)
{
    ASSERT_TRUE(At(kProductW)->SetString(L"LastAccount", L"alice"));
    std::wstring s;
    auto upper = At(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\HOLMVARD\\TARVEL");
    EXPECT_TRUE(upper->GetString(L"LASTACCOUNT", s));
    EXPECT_EQ(s, L"alice");
    // The write through other-case names replaces the existing value instead of adding a second
    // one.
    ASSERT_TRUE(upper->SetString(L"lastaccount", L"bob"));
    WinRegistryKey::Values names;
    Direct(kProduct, true).values(names);
    // Still one value, under the spelling it was first created with.
    EXPECT_EQ(names, WinRegistryKey::Values{"LastAccount"});
    EXPECT_EQ(Direct(kProduct, true).getString("LastAccount"), "bob");
}

TEST_F(ConfigTest, DeleteValueAndDeleteKey)
{
    auto cfg = At(kProductW);
    // Before the key exists, the error names the key.
    EXPECT_FALSE(cfg->DeleteValue(L"Nothing"));
    EXPECT_EQ(cfg->lastError,
              "Not found: Cannot open registry key: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel");
    ASSERT_TRUE(cfg->SetInt(L"A", 1));
    EXPECT_FALSE(cfg->DeleteValue(L"Nothing"));
    EXPECT_EQ(cfg->lastError,
              "Not found: Registry value not found: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\Nothing");
    // Deleting "a" removes the value stored as "A".
    EXPECT_TRUE(cfg->DeleteValue(L"a"));
    EXPECT_FALSE(Direct(kProduct, true).exists("A"));

    Direct(kProduct + "\\alice\\Safes\\One").setInt("X", 1);
    Direct(kProduct + "\\bob").setInt("Y", 2);
    auto alice = At(kProductW + L"\\alice");
    // Deletes the whole subtree under the key, nested keys and their values included.
    EXPECT_TRUE(alice->DeleteKey());
    EXPECT_FALSE(Direct(kProduct + "\\alice", true).exists());
    EXPECT_FALSE(Direct(kProduct + "\\alice\\Safes\\One", true).exists());
    // A sibling key is left untouched.
    EXPECT_EQ(Direct(kProduct + "\\bob", true).getInt("Y"), 2);
}

TEST_F(ConfigTest, BadRootFillsLastErrorAndEveryLaterOperationFails)
{
    struct Case {
        std::wstring path;
        std::string error;
    };
    // Only full root names are accepted, so the common abbreviation fails, and a root alone is not
    // a key.
    const std::vector<Case> cases = {
        {L"HKEY_NOWHERE\\Software\\Holmvard", "Invalid argument: Not a valid root key: HKEY_NOWHERE"},
        {L"HKLM\\Software", "Invalid argument: Not a valid root key: HKLM"},
        {L"HKEY_LOCAL_MACHINE", "Invalid argument: Not a valid registry key: HKEY_LOCAL_MACHINE"},
    };
    for (const auto& c : cases) {
        auto cfg = MakeConfigReg();
        cfg->SetKeyPath(c.path);
        EXPECT_EQ(cfg->keyPath, c.path);
        // The path is recorded even though it was refused, but no key handle is set.
        EXPECT_EQ(cfg->key, nullptr);
        EXPECT_EQ(cfg->lastError, c.error);
        // Cleared so the checks below show that each later call sets the same error again.
        cfg->lastError.clear();
        std::wstring s = L"keep";
        int i = 9;
        EXPECT_FALSE(cfg->SetString(L"A", L"b"));
        EXPECT_EQ(cfg->lastError, c.error);
        EXPECT_FALSE(cfg->SetInt(L"A", 1));
        EXPECT_FALSE(cfg->SetInt64(L"A", 1));
        EXPECT_FALSE(cfg->SetBinary(L"A", {}));
        EXPECT_FALSE(cfg->GetString(L"A", s));
        EXPECT_FALSE(cfg->GetInt(L"A", i));
        EXPECT_FALSE(cfg->DeleteValue(L"A"));
        EXPECT_FALSE(cfg->DeleteKey());
        EXPECT_EQ(cfg->lastError, c.error);
        EXPECT_EQ(s, L"keep");
        EXPECT_EQ(i, 9);
    }
    // No failed call wrote anything to the store's directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ConfigTest, TextThatIsNotValidWideTextThrowsBadConversion)
{
    auto cfg = At(kProductW);
    // A lone surrogate code unit is not valid text, so it cannot be converted to UTF-8.
    const std::wstring unpaired(1, static_cast<wchar_t>(0xD800));
    try {
        // The conversion error propagates as an exception instead of becoming a false result.
        cfg->SetString(unpaired, L"x");
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
    // A bad value and a bad key path throw just as a bad name does.
    EXPECT_THROW(cfg->SetString(L"A", L"x" + unpaired), std::range_error);
    int unused = 0;
    EXPECT_THROW(cfg->GetInt(std::wstring(1, static_cast<wchar_t>(0xDC00)), unused), std::range_error);
    EXPECT_THROW(cfg->SetKeyPath(kProductW + unpaired), std::range_error);
    EXPECT_THROW(ConfigUtf8ToWide("\xC3"), std::range_error);
    EXPECT_THROW(ConfigUtf8ToWide("\xC0\x80"), std::range_error);     // overlong
    EXPECT_THROW(ConfigUtf8ToWide("\xED\xA0\x80"), std::range_error); // a surrogate
    EXPECT_THROW(ConfigWideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), std::range_error);
    // A surrogate pair in wide text is the character it encodes.
    EXPECT_EQ(ConfigWideToUtf8(std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
              "\xF0\x9F\x98\x80");
    EXPECT_EQ(ConfigUtf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80"), L"a\u00e9\U0001F600");
}

TEST_F(ConfigTest, StoredTextThatIsNotUtf8ReadsAsAFailureNotAThrow)
{
    // Writes bytes that are not valid UTF-8 directly, bypassing the settings layer.
    Direct(kProduct).setString("Bad", "a\xFF");
    std::wstring s = L"keep";
    auto cfg = At(kProductW);
    // Bad stored data gives false with lastError set, unlike bad text passed in, which throws.
    EXPECT_FALSE(cfg->GetString(L"Bad", s));
    EXPECT_EQ(s, L"keep");
    EXPECT_EQ(cfg->lastError, "Bad data format: Registry value is not UTF-8 text: "
                              "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\Bad");
}

TEST_F(ConfigTest, BytesWidenBySignExtension)
{
    // ASCII bytes keep their value.
    EXPECT_EQ(ConfigWidenBytes("Az\x7F"), L"Az\x7F");
    // Each byte above 0x7F becomes 0xFF00 plus the byte, as 16-bit sign extension gives: 0x80
    // becomes 0xFF80.
    const std::wstring wide = ConfigWidenBytes("\x80\xE9\xFF");
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(wide[0]), 0xFF80u);
    EXPECT_EQ(static_cast<std::uint32_t>(wide[1]), 0xFFE9u);
    EXPECT_EQ(static_cast<std::uint32_t>(wide[2]), 0xFFFFu);
}

TEST_F(ConfigTest, RegReadStringResults)
{
    const std::string sub = "Software\\Holmvard\\Tarvel";
    std::string out;
    // Missing key, then missing value: false, and what the caller held stays.
    EXPECT_FALSE(RegReadString(sub, "LastAccount", out));
    // out started empty and stays so.
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_FALSE(RegReadString(sub, "LastAccount", out));
    EXPECT_EQ(out, "stale");
    Direct(kProduct).setString("Other", "x");
    EXPECT_FALSE(RegReadString(sub, "LastAccount", out));
    EXPECT_EQ(out, "stale");
    // An empty value reads as a missing one.
    Direct(kProduct).setString("LastAccount", "");
    EXPECT_FALSE(RegReadString(sub, "LastAccount", out));
    EXPECT_EQ(out, "stale");
    // A value of another type is no string.
    Direct(kProduct).setInt("Number", 3);
    EXPECT_FALSE(RegReadString(sub, "Number", out));
    EXPECT_EQ(out, "stale");
    // A stored value replaces the output, whatever case the service used for the key.
    Direct(kProduct).setString("LastAccount", "\xC3\xA9lise");
    // Both the key path and the value name are matched without regard to letter case.
    EXPECT_TRUE(RegReadString("SOFTWARE\\Holmvard\\Tarvel", "lastaccount", out));
    EXPECT_EQ(out, "\xC3\xA9lise");
}

TEST_F(ConfigTest, NonAsciiSubkeyReachesTheStoreWidenedByteByByte)
{
    // The byte 0xE9 is the unit U+FFE9, whose UTF-8 form is EF BF A9.
    Direct(kProduct + "\\caf\xEF\xBF\xA9").setString("Name", "v");
    std::string out;
    // The reader widens 0xE9 to the same unit the direct writer used, so it reaches that key.
    EXPECT_TRUE(RegReadString("Software\\Holmvard\\Tarvel\\caf\xE9", "Name", out));
    EXPECT_EQ(out, "v");
    DWORD d = 0;
    Direct(kProduct + "\\caf\xEF\xBF\xA9").setInt("N\xEF\xBF\xA9", 17);
    // The value name is widened the same way as the key.
    EXPECT_TRUE(RegReadDword("Software\\Holmvard\\Tarvel\\caf\xE9", "N\xE9", d));
    EXPECT_EQ(d, 17u);
}

// The service's side: narrow key and name widened byte by byte, the text widened as UTF-8; the
// agent's reader gets back exactly what was sent.
TEST_F(ConfigTest, WhatTheServiceWritesTheAgentReads)
{
    const std::string sub = "SOFTWARE\\Holmvard\\Tarvel\\j\xC3\xBCrgen";
    const std::string text = "D:\\Tarvel \xE4\xB8\xAD";
    {
        ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
        // The key is the root name plus the subkey widened byte by byte, as the narrow readers
        // build it.
        config.impl->SetKeyPath(MakeHklmRootName() + L"\\" + ConfigWidenBytes(sub));
        ASSERT_TRUE(config.impl->SetString(ConfigWidenBytes("LocalFolderPath"), ConfigUtf8ToWide(text)));
        ASSERT_TRUE(config.impl->SetInt(ConfigWidenBytes("UserState"), 2));
    }
    std::string out;
    // The reader spells the key "Software" while the writer used "SOFTWARE", and finds it all the
    // same.
    EXPECT_TRUE(RegReadString("Software\\Holmvard\\Tarvel\\j\xC3\xBCrgen", "LocalFolderPath", out));
    EXPECT_EQ(out, text);
    DWORD state = 0;
    EXPECT_TRUE(RegReadDword("Software\\Holmvard\\Tarvel\\j\xC3\xBCrgen", "UserState", state));
    EXPECT_EQ(state, 2u);
}

TEST_F(ConfigTest, RegReadDwordResults)
{
    const std::string sub = "Software\\Holmvard\\Tarvel";
    DWORD v = 77;
    EXPECT_FALSE(RegReadDword(sub, "MDDebug", v));
    // A missing value leaves v at 77.
    EXPECT_EQ(v, 77u);
    Direct(kProduct).setString("MDDebug", "1");
    // A string holding "1" is not a DWORD, so the read fails and v is unchanged.
    EXPECT_FALSE(RegReadDword(sub, "MDDebug", v));
    EXPECT_EQ(v, 77u);
    Direct(kProduct).setInt("MDDebug", 1);
    // The name is matched without regard to letter case.
    EXPECT_TRUE(RegReadDword(sub, "mddebug", v));
    EXPECT_EQ(v, 1u);
    Direct(kProduct).setInt("Negative", -1);
    EXPECT_TRUE(RegReadDword(sub, "Negative", v));
    // -1 stored as a DWORD reads back with every bit set.
    EXPECT_EQ(v, 0xFFFFFFFFu);
}
