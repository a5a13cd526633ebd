// The agent's settings against the real Kestrand on a temporary socket and registry folder: what
// each setter sends, what the service stores, what the getters read back, and the encrypted values
// checked against OpenSSL called directly.

#include "agent/core/RegistrySettings.h"

#include "Common/pipeclient/PipeMessage.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/Bytes.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

// Registry key texts as the settings code names them; kAlice is the per-account subkey under the
// product key that the account-scoped setters below write to.
const std::string kProduct = settings::kProductKey;
const std::string kAlice = kProduct + "\\alice";
const std::string kUninstall = settings::kUninstallKey;
const std::string kRun = settings::kRunKey;

// ---------------------------------------------------------------------------------------------
// OpenSSL as the oracle of the encrypted values: the built-in key and IV are PBKDF2-HMAC-SHA1 of
// the program's fixed texts (512 rounds, 48 bytes: 32 key bytes, then 16 IV bytes).

struct Oracle {
    // The first 32 derived bytes, used as the AES-256 key.
    unsigned char key[32];
    // The last 16 derived bytes, used as the CBC IV.
    unsigned char iv[16];
    Oracle()
    {
        // These two texts must equal the program's built-in ones byte for byte, or Open below
        // yields no readable record and Seal makes texts the program cannot read.
        const std::string salt = "41B7D03F-C85E-SALT-29AE6B71";
        const std::string pass = "3T96L80V-4I7F-SNIE-O3M8F685";
        unsigned char derived[48];
        // PKCS5_PBKDF2_HMAC_SHA1 returns 1 on success; a failure is reported, but construction
        // goes on with whatever derived holds.
        EXPECT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                                            reinterpret_cast<const unsigned char*>(salt.data()),
                                            static_cast<int>(salt.size()), 512, 48, derived));
        std::memcpy(key, derived, 32);
        std::memcpy(iv, derived + 32, 16);
    }

    // One routine serves both directions, with the flag choosing the cipher mode. The output has
    // 32 bytes of headroom, which covers the padding block that encryption adds. A 53-byte record
    // therefore encrypts to 64 bytes.
    Bytes Crypt(const Bytes& in, bool encrypt) const
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n = 0, m = 0;
        // The && chain stops at the first failing step, and the context is freed either way. On
        // decryption, bad padding makes EVP_CipherFinal_ex fail, so a wrong key or damaged text
        // gives an empty result.
        bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return {};
        // n counts the Update output and m the Final output; their sum is the real length,
        // whatever the headroom was.
        out.resize(static_cast<std::size_t>(n + m));
        return out;
    }

    // Base64 text of the stored value → the plain record; empty when any step fails.
    Bytes Open(const std::string& text) const
    {
        // Base64 decodes to at most three quarters of its length, so text.size() bytes always
        // suffice.
        Bytes decoded(text.size());
        // EVP_DecodeBlock returns -1 on characters outside Base64. It counts '=' padding as
        // decoded zero bytes, so its result is always a multiple of 3.
        const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        if (n < 0) return {};
        std::size_t pad = 0;
        // Counts the trailing '=' characters, which the loop below strips from the decoded length.
        // Example: a 64-byte cipher text gives 88 characters ending in "==". EVP_DecodeBlock
        // reports 66 bytes, and 66 - 2 = 64.
        for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
        decoded.resize(static_cast<std::size_t>(n) - pad);
        return Crypt(decoded, false);
    }

    // The inverse of Open: encrypt, then Base64. The result has the same shape as the values the
    // program stores, so it can be put in the registry folder as a forged value.
    std::string Seal(const Bytes& record) const
    {
        const Bytes cipher = Crypt(record, true);
        // Four characters per started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock writes. For 64 bytes this is 4 * 22 + 1 = 89.
        std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), cipher.data(),
                                      static_cast<int>(cipher.size()));
        // Drops the NUL by keeping only the n characters reported; that is 88 for a 64-byte
        // cipher.
        text.resize(static_cast<std::size_t>(n));
        return text;
    }
};

// 16 prefix bytes, the account, the 32-byte field.
Bytes Record(const std::string& account, const Bytes& field)
{
    // The 16 prefix bytes are a fixed filler rather than random. GetUserPersonalKey still accepts
    // such a record, so the reader does not check the prefix contents.
    Bytes record(16 + account.size() + field.size(), 0xA5);
    std::copy(account.begin(), account.end(), record.begin() + 16);
    // The field starts right after the account, at offset 16 + account length. For "bo" that is
    // offset 18, and the record is 50 bytes long.
    std::copy(field.begin(), field.end(), record.begin() + 16 + static_cast<std::ptrdiff_t>(account.size()));
    return record;
}

// Zero-pads the text to 32 bytes; resize would also cut a longer text to 32. Example: "123" gives
// three digits followed by 29 zero bytes.
Bytes Field(const std::string& text)
{
    Bytes field(text.begin(), text.end());
    field.resize(32, 0);
    return field;
}

// A fixed 32-byte key: 0xF0, 0xE9, ... down to 0x17. None of its bytes equals the 0x11 or 0x22
// fillers that later tests use to detect untouched output.
Bytes TestKey()
{
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xF0 - 7 * i);
    return key;
}

// Gives this suite its own name over the shared service fixture.
class SettingsTest : public AgentServiceTest {};

} // namespace

// Every setter, the text it puts on the wire, the value the service stored, and its getter.
TEST_F(SettingsTest, EverySetterStoresWhatItsGetterReads)
{
    // readlink does not NUL-terminate its output; the resize keeps exactly the returned number of
    // characters.
    std::string exe(4096, '\0');
    exe.resize(static_cast<std::size_t>(readlink("/proc/self/exe", exe.data(), exe.size())));
    // SetAutoRun is expected to record the running binary's own path, quoted, followed by
    // -PowerOn.
    const std::string runCommand = "\"" + exe + "\" -PowerOn";
    // The space in the folder name checks that the path travels through the wire text unquoted and
    // unaltered.
    const std::string local = (dir / "safe box").string();

    // A Case may leave stored or read empty; the loop then skips that check.
    struct Case {
        const char* what;
        std::function<bool()> set;
        // Wire text is key|name|type|value, where type 0 marks a string value and 1 a DWORD value.
        // Several requests are joined by newlines.
        std::string wire;             // the registry text sent
        std::function<void()> stored; // the value in the registry folder
        std::function<void()> read;   // the getter's answer
    };
    // The cases run in order and share the registry. For example, "server1 only" relies on the
    // Server2 value that "servers" stored just before it.
    const std::vector<Case> cases = {
        {"language 1", [] { return SetUserLanguageID(1); }, kUninstall + "|NSIS:Language|0|1028",
         [] { EXPECT_EQ(RegGetString(kUninstall, "NSIS:Language"), "1028"); },
         [] { EXPECT_EQ(GetUserLanguageID(), 1); }},
        {"language 2",
         [] { return SetUserLanguageID(2); },
         kUninstall + "|NSIS:Language|0|2052",
         {},
         [] { EXPECT_EQ(GetUserLanguageID(), 2); }},
        {"language other",
         [] { return SetUserLanguageID(7); },
         kUninstall + "|NSIS:Language|0|1033",
         {},
         [] { EXPECT_EQ(GetUserLanguageID(), 0); }},
        {"last account", [] { return SetLastAccount("alice"); }, kProduct + "|LastAccount|0|alice",
         [] { EXPECT_EQ(RegGetString(kProduct, "LastAccount"), "alice"); },
         [] {
             std::string a;
             EXPECT_TRUE(GetLastAccount(a));
             EXPECT_EQ(a, "alice");
         }},
        // The getter makes the folder, so it lies in the test's own folder.
        {"local folder", [local] { return SetLocalFolderPath(local + "/"); },
         kProduct + "|LocalFolderPath|0|" + local + "/",
         [local] { EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), local + "/"); },
         [local] {
             std::string p;
             EXPECT_TRUE(GetLocalFolderPath(p));
             EXPECT_EQ(p, local) << "one trailing separator is dropped";
         }},
        {"drive letter", [] { return SetSafeboxDriveLetter('k'); }, kProduct + "|DriveLetter|0|K",
         [] { EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "K"); },
         [] {
             char c = 'x';
             EXPECT_TRUE(GetSafeboxDriveLetter(c));
             EXPECT_EQ(c, 'K');
         }},
        {"drive letter digit",
         [] { return SetSafeboxDriveLetter('7'); },
         kProduct + "|DriveLetter|0|0",
         {},
         [] {
             char c = 'x';
             EXPECT_TRUE(GetSafeboxDriveLetter(c));
             // A digit letter is stored as "0", and reading "0" back still counts as success.
             EXPECT_EQ(c, '0');
         }},
        {"servers", [] { return SetServerUrl("alice", "10.0.0.1", "10.0.0.2"); },
         kAlice + "|Server1|0|10.0.0.1\n" + kAlice + "|Server2|0|10.0.0.2",
         [] { EXPECT_EQ(RegGetString(kAlice, "Server2"), "10.0.0.2"); },
         [] {
             std::string s1, s2;
             EXPECT_TRUE(GetServerUrl("alice", s1, s2));
             EXPECT_EQ(s1, "10.0.0.1");
             EXPECT_EQ(s2, "10.0.0.2");
         }},
        {"server1 only",
         [] { return SetServerUrl("alice", "10.9.9.9", nullptr); },
         kAlice + "|Server1|0|10.9.9.9",
         {},
         [] {
             std::string s1, s2;
             EXPECT_TRUE(GetServerUrl("alice", s1, s2));
             EXPECT_EQ(s1, "10.9.9.9");
             EXPECT_EQ(s2, "10.0.0.2") << "no second text leaves Server2 as stored";
         }},
        {"proxy",
         [] { return SetProxyUrl("alice", "https://proxy.example:8443/p"); },
         kAlice + "|ProxyURL|0|https://proxy.example:8443/p",
         {},
         [] {
             std::string u;
             EXPECT_TRUE(GetProxyUrl("alice", u));
             EXPECT_EQ(u, "https://proxy.example:8443/p");
         }},
        {"user state",
         [] { return SetREGUserState(2); },
         kProduct + "|UserState|1|2",
         [] { EXPECT_EQ(RegGetDword(kProduct, "UserState"), 2u); },
         {}},
        {"login types -1", [] { return SetLoginTypes("alice", -1); }, kAlice + "|LoginTypes|1|-1",
         [] { EXPECT_EQ(RegGetDword(kAlice, "LoginTypes"), 0xFFFFFFFFu); },
         [] {
             // -1 travels as the text "-1", is stored as the DWORD 0xFFFFFFFF, and reads back as
             // -1.
             int t = 0;
             EXPECT_TRUE(GetLoginTypes("alice", t));
             EXPECT_EQ(t, -1);
         }},
        {"login types",
         [] { return SetLoginTypes("alice", 3); },
         kAlice + "|LoginTypes|1|3",
         {},
         [] {
             int t = 0;
             EXPECT_TRUE(GetLoginTypes("alice", t));
             EXPECT_EQ(t, 3);
         }},
        {"last login type", [] { return SetLastLoginType("alice", 2); }, kAlice + "|LastLoginType|1|2",
         [] { EXPECT_EQ(RegGetDword(kAlice, "LastLoginType"), 2u); },
         [] {
             int t = 0;
             EXPECT_TRUE(GetLastLoginType("alice", t));
             EXPECT_EQ(t, 2);
         }},
        {"last login time", [] { return SetLastLoginTime("alice", 1765500000123LL); },
         kAlice + "|LastLoginTime|0|1765500000123",
         [] { EXPECT_EQ(RegGetString(kAlice, "LastLoginTime"), "1765500000123") << "a string value"; },
         [] {
             // The time is stored as decimal text, not as a DWORD, so 64-bit values survive the
             // round trip.
             std::int64_t t = 0;
             EXPECT_TRUE(GetLastLoginTime("alice", t));
             EXPECT_EQ(t, 1765500000123LL);
         }},
        {"last login time -1",
         [] { return SetLastLoginTime("alice", -1); },
         kAlice + "|LastLoginTime|0|-1",
         {},
         [] {
             std::int64_t t = 0;
             EXPECT_TRUE(GetLastLoginTime("alice", t));
             EXPECT_EQ(t, -1);
         }},
        {"lock notify", [] { return SetLockNotifyTime("alice", 15); }, kAlice + "|LockNotifyTimeout|0|15",
         [] { EXPECT_EQ(RegGetString(kAlice, "LockNotifyTimeout"), "15") << "a string value"; },
         [] {
             int m = -1;
             EXPECT_TRUE(GetLockNotifyTime("alice", m));
             EXPECT_EQ(m, 15);
         }},
        {"lock notify -1",
         [] { return SetLockNotifyTime("alice", -1); },
         kAlice + "|LockNotifyTimeout|0|-1",
         {},
         [] {
             int m = 0;
             EXPECT_TRUE(GetLockNotifyTime("alice", m));
             EXPECT_EQ(m, -1);
         }},
        {"certificate",
         [] { return SetCertificateSN("alice", "01:AB:7F"); },
         kAlice + "|CertSN|0|01:AB:7F",
         [] { EXPECT_EQ(RegGetString(kAlice, "CertSN"), "01:AB:7F"); },
         {}},
        {"auto-run on", [] { return SetAutoRun(true); }, kRun + "|Tarvel|0|" + runCommand,
         [&] { EXPECT_EQ(RegGetString(kRun, "Tarvel"), runCommand); }, [] { EXPECT_TRUE(IsAutoRun()); }},
        {"auto-run off", [] { return SetAutoRun(false); }, kRun + "|Tarvel|0|",
         [] { EXPECT_EQ(RegGetString(kRun, "Tarvel"), "") << "the value stays, empty"; },
         [] { EXPECT_FALSE(IsAutoRun()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first makes the wire hold only the current setter's requests.
        wire->Clear();
        EXPECT_TRUE(c.set());
        std::string sent;
        for (const auto& request : wire->Requests()) {
            // Every request a setter sends must be a registry write; the texts are then compared
            // in order.
            EXPECT_EQ(request.Function(), tarvel::pipe::PipeFunctionRegWrite);
            sent += (sent.empty() ? "" : "\n") + RegText(request);
        }
        EXPECT_EQ(sent, c.wire);
        if (c.stored) c.stored();
        if (c.read) c.read();
    }
    // All setters succeeded, so the error log must be empty.
    EXPECT_TRUE(AllLogLines().empty()) << "nothing failed, so nothing was logged";
}

TEST_F(SettingsTest, GettersOfMissingValues)
{
    // The sentinels show what each getter does with its output on failure. GetLastAccount leaves
    // the text alone. The drive letter is reset to '0', and the times are reset to 0. Callers must
    // therefore check the return value, not the output.
    std::string text = "kept";
    EXPECT_FALSE(GetLastAccount(text));
    EXPECT_EQ(text, "kept");
    char letter = 'x';
    EXPECT_FALSE(GetSafeboxDriveLetter(letter));
    EXPECT_EQ(letter, '0');
    std::int64_t time = 99;
    EXPECT_FALSE(GetLastLoginTime("alice", time));
    EXPECT_EQ(time, 0);
    int minutes = 99;
    EXPECT_FALSE(GetLockNotifyTime("alice", minutes));
    EXPECT_EQ(minutes, 0);
    EXPECT_FALSE(IsAutoRun());

    // Only Server2 present: the read succeeds with Server1 untouched.
    RegPutString(kAlice, "Server2", "10.0.0.2");
    // Both outputs start empty, so s1 staying empty shows that a missing Server1 is not written.
    std::string s1, s2;
    EXPECT_TRUE(GetServerUrl("alice", s1, s2));
    EXPECT_EQ(s1, "");
    EXPECT_EQ(s2, "10.0.0.2");

    // An empty account names no account's key: the product key's own values are not read as one.
    RegPutString(kProduct, "Server1", "product-level");
    // s1 stays empty: the product-level Server1 is not read as an account value.
    EXPECT_FALSE(GetServerUrl("", s1, s2));
    EXPECT_EQ(s1, "");
    // Refused before anything is sent; the loop at the end checks that no write went out.
    EXPECT_FALSE(SetProxyUrl("", "x"));

    // Each failure is logged under the accessor's name; the empty-account setter sent nothing.
    const auto lines = AllLogLines();
    // The count and positions pin down which failures log and in what order. GetLastAccount logs
    // first, the fifth line is from GetServerUrl, and the last is the empty-account SetProxyUrl
    // with code 6.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].rfind(u"[ERROR] 1.4.17.706, GetLastAccount(", 0), 0u);
    EXPECT_EQ(lines[4].rfind(u"[ERROR] 1.4.17.706, GetServerUrl(", 0), 0u);
    EXPECT_NE(lines[7].find(u"SetProxyUrl("), std::u16string::npos);
    EXPECT_NE(lines[7].find(u"), code=6"), std::u16string::npos);
    // No request in this test may be a registry write.
    for (const auto& request : wire->Requests())
        EXPECT_NE(request.Function(), tarvel::pipe::PipeFunctionRegWrite);
}

TEST_F(SettingsTest, LanguageFromTheStoredIdOrTheUserLocale)
{
    // Stored ids map to languages 1, 2 or 0. "2052abc" reads as 2, so the parse takes leading
    // digits; "x" falls back to 0.
    const struct {
        const char* stored;
        int language;
    } stored[] = {{"1028", 1}, {"3076", 1}, {"5124", 1},    {"2052", 2}, {"4100", 2},
                  {"1033", 0}, {"1041", 0}, {"2052abc", 2}, {"x", 0}};
    for (const auto& s : stored) {
        RegPutString(kUninstall, "NSIS:Language", s.stored);
        EXPECT_EQ(GetUserLanguageID(), s.language) << s.stored;
    }

    // Missing value: the user's default language decides.
    tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\" + kUninstall, false).deleteValue("NSIS:Language");
    // LC_ALL and LC_MESSAGES are unset so that LANG alone decides in the loop below.
    ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt);
    const struct {
        const char* lang;
        int language;
    } locales[] = {{"zh_TW.UTF-8", 1}, {"zh_HK.UTF-8", 1}, {"zh_CN.UTF-8", 2}, {"en_US.UTF-8", 0}, {"C", 0}};
    for (const auto& l : locales) {
        // Each iteration's ScopedEnv restores LANG at its end, so the cases do not leak into each
        // other.
        ScopedEnv lang("LANG", l.lang);
        EXPECT_EQ(GetUserLanguageID(), l.language) << l.lang;
    }
    ScopedEnv lang("LANG", "en_GB.UTF-8");
    // With both set, LC_MESSAGES wins: zh_SG gives 2 although LANG is English.
    ScopedEnv messagesOverLang("LC_MESSAGES", "zh_SG.UTF-8");
    EXPECT_EQ(GetUserLanguageID(), 2) << "LC_MESSAGES comes before LANG";
    EXPECT_TRUE(AllLogLines().empty()) << "the language getter logs nothing";
}

TEST_F(SettingsTest, LocalFolderDefaultsToTheHomeFolderAndIsStored)
{
    // With nothing stored, the default is $HOME/Tarvel, and the getter stores it back.
    ScopedEnv home("HOME", (dir / "home").string());
    std::string path;
    EXPECT_TRUE(GetLocalFolderPath(path));
    EXPECT_EQ(path, (dir / "home" / "Tarvel").string());
    EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), path);

    // The getter also makes the folder and asks the service for its icon file, so the folders lie
    // in the test's own folder; "/" is read with the service out of reach (the test runs as root).
    const std::string data = (dir / "data").string();
    const struct {
        std::string stored;
        std::string read;
        bool serviceReachable;
    } cases[] = {{"/", "/", false}, {data + "//", data + "/", true}, {data + "/x", data + "/x", true}};
    for (const auto& c : cases) {
        RegPutString(kProduct, "LocalFolderPath", c.stored);
        // The optional redirect applies only to the case that needs it and is undone at the end of
        // each iteration. GetLocalFolderPath still returns true for "/" without the service.
        std::optional<ScopedEnv> noService;
        if (!c.serviceReachable) noService.emplace("TARVEL_PIPE_PATH", (dir / "no-service").string());
        EXPECT_TRUE(GetLocalFolderPath(path));
        EXPECT_EQ(path, c.read) << c.stored;
    }
}

TEST_F(SettingsTest, PersonalKeyRoundTripTiedToItsAccount)
{
    const Bytes key = TestKey();
    // The key is stored twice, to compare the two stored texts.
    ASSERT_TRUE(SetUserPersonalKey("alice", key.data()));
    const std::string first = RegGetString(kAlice, "MySafeData").value_or("");
    ASSERT_TRUE(SetUserPersonalKey("alice", key.data()));
    const std::string second = RegGetString(kAlice, "MySafeData").value_or("");
    EXPECT_NE(first, second) << "a fresh random prefix at every store";

    // OpenSSL reads the stored text: 16 random bytes, the account, the key, nothing more.
    const Oracle oracle;
    for (const auto& text : {first, second}) {
        const Bytes plain = oracle.Open(text);
        // 16 prefix bytes, plus 5 for "alice", plus the 32 key bytes: 53 bytes in all.
        ASSERT_EQ(plain.size(), 16u + 5 + 32);
        EXPECT_EQ(std::string(plain.begin() + 16, plain.begin() + 21), "alice");
        EXPECT_EQ(Bytes(plain.begin() + 21, plain.end()), key);
    }
    // The first 32 hex digits are the 16 prefix bytes, which must differ between the two stores.
    EXPECT_NE(ToHex(oracle.Open(first)).substr(0, 32), ToHex(oracle.Open(second)).substr(0, 32));

    Bytes read(32, 0);
    ASSERT_TRUE(GetUserPersonalKey("alice", read.data()));
    EXPECT_EQ(read, key);
    read.assign(32, 0);
    // The account matched inside the record ignores letter case.
    EXPECT_TRUE(GetUserPersonalKey("ALICE", read.data())) << "the account in another letter case";
    EXPECT_EQ(read, key);

    // The value copied into other accounts' keys reads for none of them, a prefix included.
    for (const std::string other : {"bob", "alic", "alicex", "alicf"}) {
        RegPutString(kProduct + "\\" + other, "MySafeData", second);
        read.assign(32, 0x11);
        EXPECT_FALSE(GetUserPersonalKey(other, read.data())) << other;
        EXPECT_EQ(read, Bytes(32, 0x11)) << other;
    }
}

// Records made by OpenSSL: the reader takes exactly a record of this account's length, so one made
// for "bob" never reads for "bo" with its field shifted by a byte.
TEST_F(SettingsTest, EncryptedRecordsOfTheWrongShapeDoNotRead)
{
    const Oracle oracle;
    const Bytes key = TestKey();
    const std::string bo = kProduct + "\\bo";

    RegPutString(bo, "MySafeData", oracle.Seal(Record("bo", key)));
    Bytes read(32, 0);
    // A record sealed by OpenSSL reads, so the oracle's key, IV, offsets and padding match the
    // program's.
    ASSERT_TRUE(GetUserPersonalKey("bo", read.data())) << "OpenSSL's record reads: offsets and padding agree";
    EXPECT_EQ(read, key);

    // Records of 49, 50 and 51 bytes, and bob's 51, all encrypt to 64 bytes. The reader must
    // therefore reject them by the decrypted length, not by the cipher length.
    Bytes longer = Record("bo", key);
    longer.push_back(0);
    Bytes shorter = Record("bo", key);
    shorter.pop_back();
    const struct {
        const char* what;
        std::string text;
    } bad[] = {
        {"record of bob", oracle.Seal(Record("bob", key))},
        {"one byte longer", oracle.Seal(longer)},
        {"one byte shorter", oracle.Seal(shorter)},
        {"not Base64", "@@@@"},
        {"not a cipher text", "QUJDREVGR0hJSktMTU5PUA=="},
        {"cut cipher text", oracle.Seal(Record("bo", key)).substr(0, 44)},
    };
    for (const auto& b : bad) {
        RegPutString(bo, "MySafeData", b.text);
        // The 0x22 filler shows that every rejected value leaves the output untouched.
        read.assign(32, 0x22);
        EXPECT_FALSE(GetUserPersonalKey("bo", read.data())) << b.what;
        EXPECT_EQ(read, Bytes(32, 0x22)) << b.what;
    }
}

TEST_F(SettingsTest, OfflineTime)
{
    const Oracle oracle;
    const struct {
        std::int64_t stored;
        bool reads;
    } cases[] = {
        {1765500000123LL, true}, {settings::kOfflineNotAllowed, true}, {1, true}, {0, false}, {-5, false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SetOfflineTime("alice", c.stored)) << c.stored;
        // The stored value is a 53-byte record like the personal key's, with the time as decimal
        // text in the field.
        const Bytes plain = oracle.Open(RegGetString(kAlice, "OfflineTime").value_or(""));
        ASSERT_EQ(plain.size(), 16u + 5 + 32);
        EXPECT_EQ(Bytes(plain.begin() + 21, plain.end()), Field(std::to_string(c.stored)))
            << "decimal text, the rest of the field zero";
        std::int64_t time = 0;
        // Reading with "ALICE" also checks that the account match ignores letter case here.
        EXPECT_EQ(GetOfflineTime("ALICE", time), c.reads) << c.stored;
        if (c.reads) {
            EXPECT_EQ(time, c.stored);
        }
    }

    // A field of 32 digits has no zero after it; the reader stops at the field's end.
    const std::string digits = "00000000000000000000000000000123";
    RegPutString(kAlice, "OfflineTime", oracle.Seal(Record("alice", Field(digits))));
    std::int64_t time = 0;
    EXPECT_TRUE(GetOfflineTime("alice", time));
    EXPECT_EQ(time, 123);

    std::int64_t untouched = 7;
    // bob has no OfflineTime value, so the read fails and leaves 7 in place.
    EXPECT_FALSE(GetOfflineTime("bob", untouched));
    EXPECT_EQ(untouched, 7);
}

// The service's refusal comes back: a value the service could not write is no success.
TEST_F(SettingsTest, SettersReportTheServiceRefusingTheWrite)
{
    // A damaged key file: the registry never overwrites it, so every write below it fails.
    const fs::path keyFolder =
        service.RegistryDir() / "HKEY_LOCAL_MACHINE" / "Software" / "Holmvard" / "Tarvel";
    // A key folder whose .values file the service cannot parse, at the product key.
    fs::create_directories(keyFolder);
    std::ofstream(keyFolder / ".values") << "damaged\n";
    const Bytes key = TestKey();

    const std::vector<std::pair<const char*, std::function<bool()>>> setters = {
        {"SetLastAccount", [] { return SetLastAccount("alice"); }},
        {"SetLocalFolderPath", [] { return SetLocalFolderPath("/x"); }},
        {"SetSafeboxDriveLetter", [] { return SetSafeboxDriveLetter('D'); }},
        {"SetREGUserState", [] { return SetREGUserState(1); }},
    };
    // Each setter must report the service's refusal as false.
    for (const auto& [name, set] : setters) EXPECT_FALSE(set()) << name;
    const auto lines = AllLogLines();
    // One log line per setter, in call order, each naming its setter and ending in ", code=1".
    ASSERT_EQ(lines.size(), setters.size());
    for (std::size_t i = 0; i < setters.size(); ++i) {
        EXPECT_NE(
            lines[i].find(std::u16string(setters[i].first, setters[i].first + std::strlen(setters[i].first)) +
                          u"("),
            std::u16string::npos);
        EXPECT_EQ(lines[i].substr(lines[i].size() - 8), u", code=1");
    }

    // The account's key lies below the damaged one and is written on its own.
    fs::remove(keyFolder / ".values");
    // With the damage removed, the account key is written normally.
    ASSERT_TRUE(SetServerUrl("alice", "10.0.0.1", nullptr));
    fs::create_directories(keyFolder / "alice");
    // Now only the account's own key is damaged, so every account-scoped setter below must fail.
    std::ofstream(keyFolder / "alice" / ".values") << "damaged\n";
    EXPECT_FALSE(SetServerUrl("alice", "10.0.0.1", "10.0.0.2"));
    EXPECT_FALSE(SetUserPersonalKey("alice", key.data()));
    EXPECT_FALSE(SetOfflineTime("alice", 5));
    EXPECT_FALSE(SetLastLoginTime("alice", 5));
}

TEST_F(SettingsTest, SecondServerFailingFailsTheCall)
{
    // Server1 goes through, Server2 is refused: the call must not report both as stored.
    const std::string longName(1000, 'h');
    // The service refuses the 1000-character Server2, but Server1 is already written and stays. A
    // failed call is therefore no guarantee that nothing changed.
    EXPECT_FALSE(SetServerUrl("alice", "10.0.0.1", longName.c_str()));
    EXPECT_EQ(RegGetString(kAlice, "Server1"), "10.0.0.1");
    EXPECT_EQ(RegGetString(kAlice, "Server2"), std::nullopt);
}

// Without the service the setters fail after the client's tries; the getters still read.
TEST_F(SettingsTest, ServiceDownSettersFailGettersRead)
{
    ASSERT_TRUE(SetLastAccount("alice"));
    ASSERT_TRUE(SetLoginTypes("alice", 3));
    const Bytes key = TestKey();
    ASSERT_TRUE(SetUserPersonalKey("alice", key.data()));
    // Stopping the service after the stores leaves their values in the registry folder for the
    // getters below.
    ASSERT_EQ(service.Stop(), 0);
    wire->Clear();

    EXPECT_FALSE(SetLastAccount("bob"));
    EXPECT_FALSE(SetUserPersonalKey("alice", TestKey().data()));
    // Three tries of the write, then three of the error log's folder request; with no service
    // behind it the log line itself is not attempted.
    const auto requests = wire->Requests();
    // Each of the two failing setters sends three writes and three folder requests: 2 × 6 = 12.
    // Only the first setter's six are checked.
    ASSERT_EQ(requests.size(), 12u);
    for (int i : {0, 1, 2}) EXPECT_EQ(RegText(requests[i]), kProduct + "|LastAccount|0|bob");
    for (int i : {3, 4, 5}) EXPECT_EQ(requests[i].Function(), tarvel::pipe::PipeFunctionCreateFolder);

    // Storing the default folder fails, yet the getter still fills in the computed path.
    ScopedEnv home("HOME", "/home/nobody-here");
    std::string path;
    EXPECT_FALSE(GetLocalFolderPath(path)) << "the default could not be stored";
    EXPECT_EQ(path, "/home/nobody-here/Tarvel");

    std::string account;
    // The getters read the registry folder without the service.
    EXPECT_TRUE(GetLastAccount(account));
    EXPECT_EQ(account, "alice");
    int types = 0;
    EXPECT_TRUE(GetLoginTypes("alice", types));
    EXPECT_EQ(types, 3);
    Bytes read(32);
    EXPECT_TRUE(GetUserPersonalKey("alice", read.data()));
    EXPECT_EQ(read, key);
    // No error log file was made, since its folder could not be created.
    EXPECT_FALSE(fs::exists(errLogs)) << "nothing was logged without the service";
}
