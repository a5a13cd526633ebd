/*
 * Checks a registry store that keeps Windows-style keys as folders below a root directory, with
 * each key's values in a `.values` text file and a `.lock` file at the root for writers. The
 * fixture gives every test its own temporary root, builds keys on it, forks child writers that
 * report through their exit status, and captures exception display texts for exact comparison.
 * Tests cover typed round trips, the file format and modes, not-found and invalid paths, case
 * folding, escaped names, deletion, damaged or odd files, the environment default, locking across
 * processes, dropped privileges and per-user stores.
 */
#include "platform/registry/WinRegistryKey.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <Poco/Exception.h>

#include <climits>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using tarvel::platform::WinRegistryKey;
using tarvel::test::ReadFileBytes;
using tarvel::test::TempDir;

namespace {

// Backslashes separate key names and the first name must be a root key; every test builds on this
// product key.
const std::string kProduct = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";

// Each test gets its own fixture instance and so its own store root, so no test sees another's
// files.
class RegistryKeyTest : public ::testing::Test {
protected:
    WinRegistryKey Key(const std::string& path, bool readOnly = false)
    {
        // The third argument is KEY_WOW64_64KEY here while ForkWriter and several tests pass 0;
        // both forms point at the same store given by the fourth argument.
        return WinRegistryKey(path, readOnly, KEY_WOW64_64KEY, dir.path());
    }
    // A child process that writes through a key object of its own; it exits with 0 when every write
    // went through.
    pid_t ForkWriter(const std::function<void(WinRegistryKey&)>& writes)
    {
        // After fork the parent gets the child's pid, or -1 on failure, which callers catch with
        // ASSERT_GE before waiting.
        const pid_t child = ::fork();
        if (child == 0) {
            int rc = 0;
            try {
                // The child opens its own key object, so its writes take the lock and open the
                // files on their own rather than through the parent's object.
                WinRegistryKey key(kProduct, false, 0, dir.path());
                writes(key);
            } catch (...) {
                // Any exception, not just Poco ones, becomes exit status 1, which the parent reads
                // with WEXITSTATUS.
                rc = 1;
            }
            ::_exit(rc);
        }
        return child;
    }
    // Returns E's displayText, such as "Not found: ..."; another std::exception or no throw at all
    // becomes a string too, so a mismatch shows in the EXPECT_EQ message instead of aborting the
    // test.
    template <typename E, typename F> std::string DisplayTextOf(F&& f)
    {
        try {
            f();
        } catch (const E& e) {
            return e.displayText();
        } catch (const std::exception& e) {
            return std::string("wrong exception: ") + e.what();
        }
        return "no exception";
    }

    // Constructed with every fixture instance, so each TEST_F starts from an empty store root.
    TempDir dir{"tarvel-reg"};
};

// One row of the round trip table: how to write the value, how to check it on reading, and the
// type the key must report afterwards.
struct TypedCase {
    const char* label;
    WinRegistryKey::Type type;
    std::function<void(WinRegistryKey&, const std::string&)> write;
    std::function<void(WinRegistryKey&, const std::string&)> checkRead;
};

} // namespace

TEST_F(RegistryKeyTest, EveryTypeReadsBackWhatWasWritten)
{
    // Twelve cases, each under its own value name, so all twelve end up in the one key and the
    // final count can check that.
    const std::vector<TypedCase> cases = {
        {"plain text", WinRegistryKey::REGT_STRING,
         [](auto& k, auto& n) { k.setString(n, "https://10.0.0.1:8443"); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getString(n), "https://10.0.0.1:8443"); }},
        {"empty text", WinRegistryKey::REGT_STRING, [](auto& k, auto& n) { k.setString(n, ""); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getString(n), ""); }},
        {"text with separators, escapes, non-ASCII and stray bytes", WinRegistryKey::REGT_STRING,
         [](auto& k, auto& n) { k.setString(n, "a\tb\nc\r\\x41 \xC3\xA9\xE4\xB8\xAD \xFF\x80 %d\x01"); },
         [](auto& k, auto& n) {
             // Tab, newline, CR, backslash, non-ASCII and stray high bytes, a printf-like sequence
             // and a control byte must all come back byte for byte.
             EXPECT_EQ(k.getString(n), "a\tb\nc\r\\x41 \xC3\xA9\xE4\xB8\xAD \xFF\x80 %d\x01");
         }},
        {"expandable text stays unexpanded", WinRegistryKey::REGT_STRING_EXPAND,
         [](auto& k, auto& n) { k.setStringExpand(n, "%HOME%\\Tarvel"); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getString(n), "%HOME%\\Tarvel"); }},
        {"binary with zero bytes", WinRegistryKey::REGT_BINARY,
         [](auto& k, auto& n) {
             // Zero bytes at both ends show the length is kept and data is not cut at the first
             // NUL.
             k.setBinary(n, {'\0', '\xFF', '\n', 'a', '\0'});
         },
         [](auto& k, auto& n) {
             EXPECT_EQ(k.getBinary(n), (std::vector<char>{'\0', '\xFF', '\n', 'a', '\0'}));
         }},
        {"empty binary", WinRegistryKey::REGT_BINARY, [](auto& k, auto& n) { k.setBinary(n, {}); },
         [](auto& k, auto& n) { EXPECT_TRUE(k.getBinary(n).empty()); }},
        {"dword zero", WinRegistryKey::REGT_DWORD, [](auto& k, auto& n) { k.setInt(n, 0); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt(n), 0); }},
        {"dword negative", WinRegistryKey::REGT_DWORD, [](auto& k, auto& n) { k.setInt(n, INT_MIN); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt(n), INT_MIN); }},
        {"dword -1", WinRegistryKey::REGT_DWORD, [](auto& k, auto& n) { k.setInt(n, -1); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt(n), -1); }},
        {"qword extremes", WinRegistryKey::REGT_QWORD, [](auto& k, auto& n) { k.setInt64(n, INT64_MIN); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt64(n), INT64_MIN); }},
        {"qword large", WinRegistryKey::REGT_QWORD,
         [](auto& k, auto& n) { k.setInt64(n, 0x0123456789ABCDEFLL); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt64(n), 0x0123456789ABCDEFLL); }},
        // A big-endian DWORD is handed over as its bytes lie, without a swap.
        {"big-endian dword", WinRegistryKey::REGT_DWORD_BIG_ENDIAN,
         [](auto& k, auto& n) { k.setIntBigEndian(n, 0x01020304); },
         [](auto& k, auto& n) { EXPECT_EQ(k.getInt(n), 0x04030201); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Deriving the name from the label keeps the cases apart, so no case overwrites another's
        // value.
        const std::string name = std::string("V ") + c.label;
        {
            // The writer lives in its own scope and is gone before the read, so the read-only
            // reader must get the value from the file.
            auto writer = Key(kProduct);
            c.write(writer, name);
        }
        auto reader = Key(kProduct, true);
        c.checkRead(reader, name);
        // The reported type must be the one the setter implies, e.g. setStringExpand gives
        // REGT_STRING_EXPAND even though getString reads it.
        EXPECT_EQ(reader.type(name), c.type);
    }
    // All of them live side by side in the one key.
    WinRegistryKey::Values names;
    Key(kProduct, true).values(names);
    EXPECT_EQ(names.size(), cases.size());
}

TEST_F(RegistryKeyTest, ReadingAsAnotherTypeFails)
{
    auto key = Key(kProduct);
    key.setString("DriveLetter", "5");
    key.setInt("Number", 5);
    key.setInt64("Wide", 5);
    // Typed getters never convert: a string "5" is not an int, and a QWORD is not read as a DWORD;
    // each mismatch reports not found.
    EXPECT_THROW(key.getInt("DriveLetter"), Poco::NotFoundException);
    EXPECT_THROW(key.getBinary("DriveLetter"), Poco::NotFoundException);
    EXPECT_THROW(key.getString("Number"), Poco::NotFoundException);
    EXPECT_THROW(key.getInt64("Number"), Poco::NotFoundException);
    EXPECT_THROW(key.getInt("Wide"), Poco::NotFoundException);
    // A value rewritten with another type takes the new type.
    key.setInt("DriveLetter", 7);
    EXPECT_EQ(key.getInt("DriveLetter"), 7);
    // The old string type is gone once the value is rewritten as a DWORD.
    EXPECT_THROW(key.getString("DriveLetter"), Poco::NotFoundException);
}

TEST_F(RegistryKeyTest, ValueFileIsPlainEscapedText)
{
    auto key = Key(kProduct);
    key.setString("Server1", "a\tb\\c");
    key.setInt("DriveLetter", -2);
    key.setIntBigEndian("BE", 0x01020304);
    key.setInt64("Big", 1);
    key.setBinary("Blob", {'\x01', '\xAB'});
    // An empty value name is accepted and is written with an empty name field.
    key.setStringExpand("", "%X%");
    key.setString("Server1", "new"); // replaced in place, keeping its position
    // Expected layout: a header line, then one line per value as type, name and data separated by
    // tabs; DWORD -2 is stored as its unsigned 32-bit form 2^32 - 2 = 4294967294, 0x01020304 as
    // decimal 16909060, and binary as lowercase hex.
    EXPECT_EQ(ReadFileBytes(dir.path() / "HKEY_LOCAL_MACHINE/Software/Holmvard/Tarvel/.values"),
              "tarvel-registry 1\n"
              "sz\tServer1\tnew\n"
              "dword\tDriveLetter\t4294967294\n"
              "dword_be\tBE\t16909060\n"
              "qword\tBig\t1\n"
              "binary\tBlob\t01ab\n"
              "expand_sz\t\t%X%\n");
}

TEST_F(RegistryKeyTest, FilesAreWorldReadableWhateverTheUmask)
{
    // With umask 077 new files would be 0600 and folders 0700, so the expected 0644 and 0755 show
    // the store sets modes itself.
    const mode_t old = ::umask(077);
    Key(kProduct).setString("X", "y");
    ::umask(old);
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const auto keyFolder = dir.path() / "HKEY_LOCAL_MACHINE/Software/Holmvard/Tarvel";
    EXPECT_EQ(mode(keyFolder / ".values"), 0644u);
    EXPECT_EQ(mode(keyFolder), 0755u);
    EXPECT_EQ(mode(dir.path() / "HKEY_LOCAL_MACHINE/Software"), 0755u);
    EXPECT_EQ(mode(dir.path() / ".lock"), 0600u) << "nobody else may hold the writers up";
    // Nothing temporary is left beside the value file.
    int entries = 0;
    // Only `.values` may remain in the key folder; a leftover temporary file would raise the count
    // above one.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(keyFolder)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(RegistryKeyTest, MissingKeyOrValueThrowsNotFound)
{
    // While the key's folder is missing the message names the key; once the key exists, a missing
    // value is named with its full path instead.
    EXPECT_EQ(DisplayTextOf<Poco::NotFoundException>([&] { Key(kProduct, true).getString("LastAccount"); }),
              "Not found: Cannot open registry key: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel");
    EXPECT_FALSE(Key(kProduct, true).exists());
    EXPECT_FALSE(Key(kProduct, true).exists("LastAccount"));
    // Reading through a writable key creates nothing.
    EXPECT_THROW(Key(kProduct).getInt("X"), Poco::NotFoundException);
    EXPECT_FALSE(Key(kProduct, true).exists());

    // Writing another value creates the key, which changes which message the missing value gets.
    Key(kProduct).setString("Other", "1");
    EXPECT_EQ(
        DisplayTextOf<Poco::NotFoundException>([&] { Key(kProduct, true).getString("LastAccount"); }),
        "Not found: Registry value not found: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\LastAccount");
    WinRegistryKey::Keys keys;
    // Listing subkeys of a missing key fails too, rather than returning an empty list.
    EXPECT_THROW(Key(kProduct + "\\nope", true).subKeys(keys), Poco::NotFoundException);
}

TEST_F(RegistryKeyTest, WritingCreatesMissingParents)
{
    // One write three levels deep creates every parent; the parents are keys with no values of
    // their own.
    Key(kProduct + "\\alice\\Safes").setInt("Count", 3);
    for (const std::string& k :
         std::vector<std::string>{"HKEY_LOCAL_MACHINE\\Software", "HKEY_LOCAL_MACHINE\\Software\\Holmvard",
                                  kProduct, kProduct + "\\alice"}) {
        EXPECT_TRUE(Key(k, true).exists()) << k;
    }
    WinRegistryKey::Keys keys;
    Key(kProduct, true).subKeys(keys);
    // Only direct children are listed: "Safes" is below alice and does not appear here.
    EXPECT_EQ(keys, WinRegistryKey::Keys{"alice"});
    WinRegistryKey::Values vals;
    Key(kProduct, true).values(vals);
    EXPECT_TRUE(vals.empty());
    // A trailing backslash is accepted and names the same key, unlike an empty name in the middle
    // of a path.
    EXPECT_EQ(Key(kProduct + "\\alice\\Safes\\", true).getInt("Count"), 3);
}

TEST_F(RegistryKeyTest, NamesIgnoreCaseAndKeepTheirFirstSpelling)
{
    Key(kProduct).setString("LastAccount", "alice");
    // Upper-case spellings reach the same key and value, so this replaces the data of
    // "LastAccount" without creating a second value.
    Key("HKEY_LOCAL_MACHINE\\SOFTWARE\\HOLMVARD\\TARVEL").setString("LASTACCOUNT", "bob");
    EXPECT_EQ(Key("HKEY_LOCAL_MACHINE\\software\\holmvard\\tarvel", true).getString("lastaccount"), "bob");

    WinRegistryKey::Keys keys;
    Key("HKEY_LOCAL_MACHINE\\SOFTWARE", true).subKeys(keys);
    // The listing keeps the spelling from the first write, "Holmvard", not the later "HOLMVARD".
    EXPECT_EQ(keys, WinRegistryKey::Keys{"Holmvard"});
    WinRegistryKey::Values vals;
    Key(kProduct, true).values(vals);
    EXPECT_EQ(vals, WinRegistryKey::Values{"LastAccount"});

    // Beyond ASCII too: an account subkey written "\xC3\x89lise" (capital E acute) is found as
    // "\xC3\xA9lise".
    Key(kProduct + "\\\xC3\x89lise").setInt("UserState", 1);
    EXPECT_EQ(Key(kProduct + "\\\xC3\xA9LISE", true).getInt("userstate"), 1);
    keys.clear();
    Key(kProduct, true).subKeys(keys);
    EXPECT_EQ(keys, WinRegistryKey::Keys{"\xC3\x89lise"});
}

TEST_F(RegistryKeyTest, KeyNamesThatAreNotFileNamesRoundTrip)
{
    // Each name holds something a plain folder name cannot, such as a slash, a dot name, a percent
    // sign or a control byte; each needs a folder of its own.
    const std::vector<std::string> names = {"a/b", ".hidden", "..",      "100%",
                                            "%2F", "values",  ".values", "x\x01y"};
    for (const auto& n : names) Key(kProduct + "\\" + n).setString("Name", n);
    for (const auto& n : names) EXPECT_EQ(Key(kProduct + "\\" + n, true).getString("name"), n) << n;
    WinRegistryKey::Keys keys;
    Key(kProduct, true).subKeys(keys);
    EXPECT_EQ(keys.size(), names.size());
    for (const auto& n : names) EXPECT_NE(std::find(keys.begin(), keys.end(), n), keys.end()) << n;
    // Names that look like relative paths stay names: nothing lands outside the key's folder.
    Key(kProduct + "\\..\\..\\..\\Escaped").setInt("X", 1);
    EXPECT_EQ(Key(kProduct + "\\..\\..\\..\\Escaped", true).getInt("X"), 1);
    EXPECT_TRUE(
        std::filesystem::is_directory(dir.path() / "HKEY_LOCAL_MACHINE/Software/Holmvard/Tarvel/%2E."));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "HKEY_LOCAL_MACHINE/Escaped"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Escaped"));
    // The product key's own values stay apart from the subkey named ".values".
    WinRegistryKey::Values vals;
    Key(kProduct, true).values(vals);
    // The subkey named ".values" is an escaped folder, so it does not clash with the product key's
    // own value file, which holds nothing.
    EXPECT_TRUE(vals.empty());
}

TEST_F(RegistryKeyTest, DeleteValue)
{
    auto key = Key(kProduct);
    // Deleting a value from a key that does not exist yet names the key, not the value.
    EXPECT_EQ(DisplayTextOf<Poco::NotFoundException>([&] { key.deleteValue("Gone"); }),
              "Not found: Cannot open registry key: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel");
    key.setString("Keep", "1");
    key.setString("Drop", "2");
    EXPECT_EQ(DisplayTextOf<Poco::NotFoundException>([&] { key.deleteValue("Gone"); }),
              "Not found: Registry value not found: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\Gone");
    // Deleting ignores case like reading, so "DROP" removes "Drop" and leaves "Keep".
    key.deleteValue("DROP");
    EXPECT_FALSE(key.exists("Drop"));
    EXPECT_EQ(key.getString("Keep"), "1");
    // A second delete of the same value is an error, unlike deleting a missing key.
    EXPECT_THROW(key.deleteValue("Drop"), Poco::NotFoundException);
}

TEST_F(RegistryKeyTest, DeleteKeyTakesItsWholeTree)
{
    Key(kProduct + "\\alice\\Safes\\One").setInt("A", 1);
    Key(kProduct + "\\alice").setInt("B", 2);
    Key(kProduct + "\\bob").setInt("C", 3);
    // The upper-case path removes alice with her own values and every key below her, while the
    // sibling bob stays.
    Key(kProduct + "\\ALICE").deleteKey();
    EXPECT_FALSE(Key(kProduct + "\\alice", true).exists());
    EXPECT_FALSE(Key(kProduct + "\\alice\\Safes\\One", true).exists());
    EXPECT_EQ(Key(kProduct + "\\bob", true).getInt("C"), 3);
    // Deleting what is not there is no failure; the root key cannot go.
    EXPECT_NO_THROW(Key(kProduct + "\\alice").deleteKey());
    // With a trailing backslash the bare root builds a key object, unlike the bare root name
    // refused below, but deleting it is an invalid argument.
    EXPECT_THROW(WinRegistryKey("HKEY_LOCAL_MACHINE\\", false, 0, dir.path()).deleteKey(),
                 Poco::InvalidArgumentException);
    // Nothing of the deleted tree is left anywhere in the store.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().string().find("alice"), std::string::npos) << e.path();
    // Only the lock file and the one root folder may be left at the top of the store.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == ".lock" || e.path().filename() == "HKEY_LOCAL_MACHINE")
            << e.path();
}

TEST_F(RegistryKeyTest, BadKeyPathsAreRefusedWithTheirText)
{
    struct Case {
        std::string path;
        std::string text;
    };
    // Root names match case-sensitively, a root alone needs its trailing backslash, an empty path
    // has no name in its message, and empty names inside a path are refused.
    const std::vector<Case> cases = {
        {"HKEY_NOWHERE\\Software", "Invalid argument: Not a valid root key: HKEY_NOWHERE"},
        {"hkey_local_machine\\Software", "Invalid argument: Not a valid root key: hkey_local_machine"},
        {"HKEY_LOCAL_MACHINE", "Invalid argument: Not a valid registry key: HKEY_LOCAL_MACHINE"},
        {"", "Invalid argument: Not a valid registry key"},
        {"HKEY_LOCAL_MACHINE\\\\Software",
         "Invalid argument: Not a valid registry key: HKEY_LOCAL_MACHINE\\\\Software"},
        {"HKEY_LOCAL_MACHINE\\a\\\\b",
         "Invalid argument: Not a valid registry key: HKEY_LOCAL_MACHINE\\a\\\\b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplayTextOf<Poco::InvalidArgumentException>([&] { Key(c.path); }), c.text) << c.path;
}

TEST_F(RegistryKeyTest, ReadOnlyKeyRefusesWrites)
{
    auto key = Key(kProduct, true);
    EXPECT_EQ(DisplayTextOf<Poco::InvalidAccessException>([&] { key.setString("A", "b"); }),
              "Invalid access: Registry key is read-only: HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel");
    EXPECT_THROW(key.setInt("A", 1), Poco::InvalidAccessException);
    EXPECT_THROW(key.deleteValue("A"), Poco::InvalidAccessException);
    EXPECT_THROW(key.deleteKey(), Poco::InvalidAccessException);
    // The refused writes create nothing: the key still does not exist afterwards.
    EXPECT_FALSE(key.exists());
}

TEST_F(RegistryKeyTest, UnwritableStoreIsReported)
{
    // A file where the store's folder should be: no privilege gets past that.
    std::ofstream(dir / "file") << "x";
    // The store root lies below a regular file, so no folder can ever be made there.
    WinRegistryKey key(kProduct, false, 0, dir / "file" / "registry");
    EXPECT_THROW(key.setString("A", "b"), Poco::SystemException);
    EXPECT_THROW(key.deleteKey(), Poco::SystemException);
    EXPECT_FALSE(key.exists());
    // Reads report not found rather than a system error, and exists reports false.
    EXPECT_THROW(key.getString("A"), Poco::NotFoundException);
}

TEST_F(RegistryKeyTest, DamagedValueFileIsReportedAndNotOverwritten)
{
    Key(kProduct).setString("A", "b");
    const auto file = dir.path() / "HKEY_LOCAL_MACHINE/Software/Holmvard/Tarvel/.values";
    // Damage cases: a truncated line, an unknown type, a DWORD one past 32 bits, an unknown
    // escape, two names differing only in case, and a wrong header.
    for (const std::string damaged :
         {"tarvel-registry 1\nsz\tA", "tarvel-registry 1\nnope\tA\tb\n",
          "tarvel-registry 1\ndword\tA\t4294967296\n", "tarvel-registry 1\nsz\tA\t\\q\n",
          "tarvel-registry 1\nsz\tA\tb\nsz\ta\tc\n", "something else\n"}) {
        // Binary and trunc write exactly the damaged bytes, with no newline added at the end.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
        EXPECT_THROW(Key(kProduct, true).getString("A"), Poco::DataFormatException) << damaged;
        // A write must parse the file first, so it fails the same way and leaves the file byte for
        // byte as it was.
        EXPECT_THROW(Key(kProduct).setString("B", "c"), Poco::DataFormatException) << damaged;
        EXPECT_EQ(ReadFileBytes(file), damaged);
    }
}

TEST_F(RegistryKeyTest, DefaultRootComesFromTheEnvironment)
{
    const char* old = std::getenv("TARVEL_REGISTRY_DIR");
    // The previous value is saved so the test can put the environment back as it found it.
    const std::string saved = old ? old : "";
    ::setenv("TARVEL_REGISTRY_DIR", dir.str().c_str(), 1);
    EXPECT_EQ(tarvel::platform::DefaultRegistryRoot(), dir.path());
    // The single-argument constructor uses the default root, so this write lands in the test's
    // store.
    WinRegistryKey(kProduct).setInt("X", 1);
    EXPECT_EQ(Key(kProduct, true).getInt("X"), 1);
    ::setenv("TARVEL_REGISTRY_DIR", "", 1);
    // An empty variable counts as unset and falls back to the fixed path.
    EXPECT_EQ(tarvel::platform::DefaultRegistryRoot(), "/var/lib/tarvel/registry");
    if (old)
        ::setenv("TARVEL_REGISTRY_DIR", saved.c_str(), 1);
    else
        ::unsetenv("TARVEL_REGISTRY_DIR");
}

// Writers in separate processes agree through the lock file: no update is lost.
TEST_F(RegistryKeyTest, WritersInTwoProcessesLoseNoUpdate)
{
    // Since one file holds every value of the key, a write not serialized with the other process
    // would store a file missing the other's names, and the count of 120 would fall short.
    constexpr int kEach = 60;
    const pid_t child = ForkWriter([&](WinRegistryKey& key) {
        for (int i = 0; i < kEach; ++i) key.setInt("Child" + std::to_string(i), i);
    });
    ASSERT_GE(child, 0);
    auto key = Key(kProduct);
    for (int i = 0; i < kEach; ++i) key.setInt("Parent" + std::to_string(i), i);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 means every child write went through without an exception.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    WinRegistryKey::Values vals;
    Key(kProduct, true).values(vals);
    EXPECT_EQ(vals.size(), 2u * kEach);
}

// A reader beside a writer in another process sees the old value or the new one, whole.
TEST_F(RegistryKeyTest, ReaderNeverSeesATornValueFromAnotherProcess)
{
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    Key(kProduct).setString("Big", a);
    const pid_t child = ForkWriter([&](WinRegistryKey& key) {
        for (int i = 0; i < 200; ++i) key.setString("Big", i % 2 ? a : b);
    });
    ASSERT_GE(child, 0);
    int reads = 0;
    int status = 0;
    for (;;) {
        // Polls without blocking; the read comes before the done check, so at least one read
        // follows the writer's end and others overlap its writes.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        const std::string v = Key(kProduct, true).getString("Big");
        ASSERT_TRUE(v == a || v == b) << "torn value of " << v.size() << " bytes";
        ++reads;
        if (done == child) break;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(reads, 0);
}

// The agent runs without privileges: it reads what the service (root) wrote, and a write of its own
// is refused with an exception rather than lost silently.
TEST_F(RegistryKeyTest, UnprivilegedProcessReadsButCannotWrite)
{
    // Dropping to another user needs root; without it the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play both sides";
    ::chmod(dir.path().c_str(), 0755);
    Key(kProduct).setString("LastAccount", "alice");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 0;
        // The group is dropped before the user, since after setuid the process may no longer
        // change its group; exit 10 means the drop failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        try {
            WinRegistryKey reader(kProduct, true, 0, dir.path());
            // Exit codes 11 to 15 tell the parent which step failed, and each later check keeps
            // the first nonzero code.
            if (reader.getString("LastAccount") != "alice") rc = 11;
        } catch (...) {
            rc = 12;
        }
        try {
            // The write must fail with a SystemException whose text holds "Permission denied";
            // success gives 13.
            WinRegistryKey(kProduct, false, 0, dir.path()).setString("LastAccount", "mallory");
            rc = rc ? rc : 13;
        } catch (const Poco::SystemException& e) {
            if (e.displayText().find("Permission denied") == std::string::npos) rc = rc ? rc : 14;
        } catch (...) {
            rc = rc ? rc : 15;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's refused write left the root-written value as it was.
    EXPECT_EQ(Key(kProduct, true).getString("LastAccount"), "alice");
}

// A value file that is not a regular file (a pipe nobody writes to, a link) is damaged: a reader
// never hangs on it and never follows it.
TEST_F(RegistryKeyTest, AValueFileThatIsNoRegularFileIsRefusedAtOnce)
{
    Key(kProduct).setString("A", "b");
    const auto file = dir.path() / "HKEY_LOCAL_MACHINE/Software/Holmvard/Tarvel/.values";
    const auto elsewhere = dir.path() / "elsewhere";
    std::ofstream(elsewhere) << "tarvel-registry 1\nsz\tA\tfrom elsewhere\n";
    ::unlink(file.c_str());
    // A pipe nobody writes to would block a plain open; the read must fail with a format error
    // instead of hanging.
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    EXPECT_THROW(Key(kProduct, true).getString("A"), Poco::DataFormatException);
    ::unlink(file.c_str());
    ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
    // Through a link the read fails with a system error, so the linked file's value is never
    // returned.
    EXPECT_THROW(Key(kProduct, true).getString("A"), Poco::SystemException);
}

// A user's own store: made that user's and 0700 below a folder others may pass but not list; a
// link or somebody else's folder at its place is refused, never taken over.
TEST_F(RegistryKeyTest, AUsersStoreIsTheirsAlone)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders for other users";
    constexpr uid_t kUser = 65534, kOther = 65533;
    // Run as root: the user's store is made under users/<uid>, owned by that user with mode 0700,
    // below a root-owned users folder with mode 0711, which others may pass but not list.
    tarvel::platform::PrepareUserRegistry(kUser, kUser, dir.path());
    const auto store = tarvel::platform::UserRegistryRoot(kUser, dir.path());
    EXPECT_EQ(store, dir.path() / "users" / "65534");
    struct stat st{};
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((dir.path() / "users").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    ASSERT_EQ(::chmod(store.c_str(), 0777), 0);
    // Preparing again puts a loosened mode back to 0700.
    tarvel::platform::PrepareUserRegistry(kUser, kUser, dir.path()); // made private again
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto other = tarvel::platform::UserRegistryRoot(kOther, dir.path());
    const auto target = dir.path() / "target";
    std::filesystem::create_directory(target);
    // A link at the other user's store place is refused, and the target it points at stays
    // root-owned.
    ASSERT_EQ(::symlink(target.c_str(), other.c_str()), 0);
    EXPECT_THROW(tarvel::platform::PrepareUserRegistry(kOther, kOther, dir.path()), Poco::SystemException);
    ::unlink(other.c_str());
    std::filesystem::create_directory(other);
    // A folder at that place owned by a different user is refused rather than taken over.
    ASSERT_EQ(::chown(other.c_str(), kUser, kUser), 0);
    EXPECT_THROW(tarvel::platform::PrepareUserRegistry(kOther, kOther, dir.path()), Poco::SystemException);
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}
