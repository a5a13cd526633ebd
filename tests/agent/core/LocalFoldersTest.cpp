// The local folder's icon file through the real Kestrand, the cache and personal-safe folders, the
// outdoor copy on disk, its decryption against OpenSSL, and opening folders in the file manager.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/OutdoorProfileKey.h"
#include "agent/core/RegistrySettings.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/agent/ProtectedText.h"
#include "tests/support/EvpCipher.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ForkChild.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

// The registry key under which the local folder path is stored for the agent.
constexpr char kProduct[] = "Software\\Holmvard\\Tarvel";

// Sets the process-wide umask and restores the previous one when it goes out of scope; every
// thread of the process sees the change while it lasts.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Permission bits with setuid, setgid and sticky; lstat reports a link itself, not its target; a
// missing path gives 0, which no expected mode matches.
unsigned Mode(const fs::path& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted, so comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The local folder's name holds a blank; exePath reappears as IconFile in desktop.ini.
class LocalFoldersTest : public AgentServiceTest {
protected:
    fs::path local = dir / "local folder";
    fs::path data = dir / "data";

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AppData().exePath = "/opt/tarvel/bin/Tarvel";
        AppData().dataFolder = data.string() + "/";
        RegPutString(kProduct, "LocalFolderPath", local.string());
    }
};

} // namespace

TEST_F(LocalFoldersTest, DesktopIniIsWrittenByTheServiceAndHidden)
{
    // CRLF line ends; IconFile is the exePath set in SetUp.
    const std::string expected = "[.ShellClassInfo]\r\nIconFile=/opt/tarvel/bin/Tarvel\r\nIconIndex=0\r\n";
    // The folder is removed before each pass, so both the path with and the path without a
    // trailing slash start from nothing.
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("path ending in \"" + suffix + "\"");
        fs::remove_all(local);
        ASSERT_TRUE(CreateDesktopIni(local.string() + suffix));
        EXPECT_EQ(ReadFileBytes(local / "desktop.ini"), expected);
        EXPECT_EQ(ReadFileBytes(local / ".hidden"), "desktop.ini\n");
        // Exactly these two entries: the trailing slash does not yield a subfolder with an empty
        // name.
        EXPECT_EQ(Names(local), (std::vector<std::string>{".hidden", "desktop.ini"})) << "no folder with an empty name";
    }

    // Listed once, after what the user's file already lists.
    {
        // The user's file lists notes.txt with no final newline.
        std::ofstream(local / ".hidden", std::ios::binary | std::ios::trunc) << "notes.txt";
    }
    // Two calls: the newline is added before the new entry, and desktop.ini is listed once.
    ASSERT_TRUE(CreateDesktopIni(local.string()));
    ASSERT_TRUE(CreateDesktopIni(local.string()));
    EXPECT_EQ(ReadFileBytes(local / ".hidden"), "notes.txt\ndesktop.ini\n");

    // Every read of the local folder restores both.
    fs::remove(local / "desktop.ini");
    fs::remove(local / ".hidden");
    std::string path;
    // Reading the local folder path recreates desktop.ini and .hidden when they are missing.
    ASSERT_TRUE(GetLocalFolderPath(path));
    EXPECT_EQ(path, local.string());
    EXPECT_EQ(ReadFileBytes(local / "desktop.ini"), expected);
    EXPECT_EQ(ReadFileBytes(local / ".hidden"), "desktop.ini\n");

    // An empty path is refused.
    EXPECT_FALSE(CreateDesktopIni(""));
}

TEST_F(LocalFoldersTest, AccountNamesThatCouldLeaveTheirFolderAreRefused)
{
    fs::create_directories(data);
    // Refused: empty, "." and "..", anything with a forward or back slash, and control characters
    // such as newline, tab, DEL and 0x01.
    const std::string refused[] = {"", ".", "..", "../alice", "a/b", "a\\b", "line\nbreak", std::string("tab\there"),
                                   std::string("del\x7f"), std::string(1, '\x01')};
    for (const std::string& name : refused) {
        SCOPED_TRACE(::testing::PrintToString(name));
        EXPECT_FALSE(IsUsableAccountName(name));
        EXPECT_FALSE(SetOfflineUserProfile(name, "text"));
        // A refused read leaves the output as it was.
        std::string text = "unchanged";
        EXPECT_FALSE(GetOfflineUserProfile(name, text));
        EXPECT_EQ(text, "unchanged");
        std::wstring safe;
        EXPECT_FALSE(GetMySafeboxFolderPath(name, safe));
    }
    // No refused name left anything in the data folder.
    EXPECT_TRUE(Names(data).empty()) << "nothing was written in the data folder";
    // Neither the folder above the data folder nor the MySafebox folder got a copy.
    EXPECT_FALSE(fs::exists(dir / "_OfflineProfile.dat"));
    EXPECT_FALSE(fs::exists(local / "MySafebox" / "_OfflineProfile.dat"));

    // "..." and "a.b" are accepted, so only the names "." and ".." are refused among names made of
    // dots; non-ASCII letters and blanks are accepted too.
    for (const std::string name : {"alice", "Zhāng San", "a.b", "...", "x-y_z"}) EXPECT_TRUE(IsUsableAccountName(name)) << name;
}

// With umask 0 nothing narrows the modes, so the 0700 and 0600 seen come from the code's own
// modes.
TEST_F(LocalFoldersTest, PrivateFoldersAndFileWhateverTheUmask)
{
    ScopedUmask open(0);
    ASSERT_TRUE(SetOfflineUserProfile("alice", "secret"));
    EXPECT_EQ(Mode(data / "alice"), 0700u);
    EXPECT_EQ(Mode(data / "alice" / "_OfflineProfile.dat"), 0600u);

    std::wstring cache, safe;
    ASSERT_TRUE(GetCacheFolderPath(cache));
    EXPECT_EQ(fs::path(cache), local / "Cache");
    EXPECT_EQ(Mode(local / "Cache"), 0700u);
    ASSERT_TRUE(GetMySafeboxFolderPath("alice", safe));
    EXPECT_EQ(fs::path(safe), local / "MySafebox" / "alice");
    EXPECT_EQ(Mode(local / "MySafebox"), 0700u);
    EXPECT_EQ(Mode(local / "MySafebox" / "alice"), 0700u);

    // A folder made wider before is narrowed; a file where the account's folder belongs is no folder.
    fs::permissions(local / "Cache", fs::perms::all);
    // fs::perms::all is 0777; the next call narrows the folder back to 0700.
    ASSERT_TRUE(GetCacheFolderPath(cache));
    EXPECT_EQ(Mode(local / "Cache"), 0700u);
    {
        // A plain file named bob where the account's folder belongs makes the call fail.
        std::ofstream(local / "MySafebox" / "bob") << "x";
    }
    EXPECT_FALSE(GetMySafeboxFolderPath("bob", safe));
}

namespace {

constexpr uid_t kUser = 65533;  // the agent's user
constexpr uid_t kOther = 65534; // another local user on the machine

// Every entry at and below the path, never following a link: "name owner mode" a line.
std::string Snapshot(const fs::path& root)
{
    // One line per entry, "path owner mode", the path relative to the root's parent so the root
    // shows by its own name; the mode is printed in decimal.
    std::string out;
    auto add = [&out, &root](const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return;
        out += p.lexically_relative(root.parent_path()).string() + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_mode & 07777) + "\n";
    };
    add(root);
    std::error_code ec;
    // A root that is a link or a file is listed alone, never followed.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    std::vector<fs::path> entries;
    // An error ends the listing early without failing.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        entries.push_back(it->path());
    // Sorted, so equal trees give equal text whatever order the directories list in.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) add(e);
    return out;
}

// mkdir's mode is narrowed by the umask, so chmod afterwards sets the mode exactly.
bool MakeFolder(const fs::path& p, mode_t mode) { return ::mkdir(p.c_str(), mode) == 0 && ::chmod(p.c_str(), mode) == 0; }

} // namespace

// The attack of another local user (65534) on the folders of the agent's user (65533): folders it
// made, open to all or in a folder of its own, and links in place of the user's folders, named as
// the user's local folder. The user's agent puts nothing there, says why in the error log (the
// errno of the refusal as the code), and what the other user made stays as it was.
TEST_F(LocalFoldersTest, FoldersOfAnotherUserOrOpenToThemAreNotUsed)
{
    // Other users reach the service's socket, the registry and a sticky shared folder like /tmp.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    // 01777: anyone may create entries, and the sticky bit keeps users from removing each other's.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    WriteErrorLog("[INFOR] the day's log, made by root"); // so that the user's lines make no new log

    // Each case runs two setup moves in child processes, one as each user, then lets the agent's
    // user store the local folder and ask for the Cache and MySafebox folders.
    struct Case {
        const char* what;
        fs::path local;
        std::function<bool()> other; // the other user's moves
        std::function<bool()> user;  // what the user had before
        bool cache, safe;            // whether the agent uses them
        std::vector<std::pair<std::string, int>> logged; // function, code
        fs::path theirs;             // what the other user made, to stay as it was
        bool otherFirst = false;     // the other user moves before the user, not after
    };
    // evil is what the other user makes or points at in the cases below.
    const fs::path evil = shared / "evil";
    // Only the last case, the user's own 0755 folder, is used for both Cache and MySafebox; the
    // others expect refusals logged with EPERM or, where a link stands in the way, ELOOP.
    const Case cases[] = {
        {"the other user's folder open to all, with Cache and MySafebox in it", evil,
         [&] { return MakeFolder(evil, 0777) && MakeFolder(evil / "Cache", 0777) && MakeFolder(evil / "MySafebox", 0777); },
         [] { return true; }, false, false,
         {{"CreateDesktopIni", EPERM}, {"GetCacheFolderPath", EPERM}, {"GetMySafeboxFolderPath", EPERM}}, evil},
        {"the user's own folder inside the other user's", evil / "mine", [&] { return MakeFolder(evil, 0777); },
         [&] { return MakeFolder(evil / "mine", 0755); }, false, false,
         {{"CreateDesktopIni", EPERM}, {"GetCacheFolderPath", EPERM}}, evil, true},
        {"the other user's link in place of the local folder", evil,
         [&] { return ::symlink((shared / "real").c_str(), evil.c_str()) == 0; },
         [&] { return MakeFolder(shared / "real", 0755); }, false, false,
         {{"CreateDesktopIni", ELOOP}, {"GetCacheFolderPath", ELOOP}}, evil},
        {"the other user's Cache and link planted while the user's folder was open", shared / "Tarvel",
         [&] {
             return MakeFolder(shared / "Tarvel" / "Cache", 0777) && MakeFolder(evil, 0777) &&
                    ::symlink(evil.c_str(), (shared / "Tarvel" / "MySafebox").c_str()) == 0;
         },
         [&] { return MakeFolder(shared / "Tarvel", 0777); }, false, false,
         {{"GetCacheFolderPath", EPERM}, {"GetMySafeboxFolderPath", ELOOP}}, evil},
        {"the user's own folder", shared / "Tarvel", [] { return true; }, [&] { return MakeFolder(shared / "Tarvel", 0755); },
         true, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared folder is emptied between cases, since they reuse the same names.
        for (const auto& e : fs::directory_iterator(shared)) fs::remove_all(e.path());
        // Runs a move in a child process under the given uid and reports "ok" or "failed" as text.
        auto step = [](uid_t uid, const std::function<bool()>& move) {
            return TextFromChildAs(uid, [&] { return std::string(move() ? "ok" : "failed"); });
        };
        // In the second case the other user's folder must exist before the user's own folder can
        // be made inside it.
        const uid_t first = c.otherFirst ? kOther : kUser, second = c.otherFirst ? kUser : kOther;
        ASSERT_EQ(step(first, c.otherFirst ? c.other : c.user), "ok");
        ASSERT_EQ(step(second, c.otherFirst ? c.user : c.other), "ok");
        // The other user's entries, owners and modes are recorded before the agent runs, to
        // compare afterwards.
        const std::string theirs = c.theirs.empty() ? "" : Snapshot(c.theirs);
        // The user's own value, as the user's agent stores it (a folder is never another's default).
        ASSERT_EQ(TextFromChildAs(kUser, [&] {
                      ::setenv("TARVEL_PIPE_PATH", service.SocketPath().c_str(), 1);
                      // The child needs the socket path in its environment to reach the same
                      // service as the test.
                      return std::string(SetLocalFolderPath(c.local.string()) ? "ok" : "failed");
                  }),
                  "ok");
        // Lines logged before are counted so only this case's new lines are searched.
        const std::size_t linesBefore = AllLogLines().size();

        // Both folder lookups run as the agent's user, as one child.
        const auto used = TextFromChildAs(kUser, [&] {
            ::setenv("TARVEL_PIPE_PATH", service.SocketPath().c_str(), 1);
            std::wstring cache, safe;
            const bool cacheOk = GetCacheFolderPath(cache);
            const bool safeOk = GetMySafeboxFolderPath("alice", safe);
            return std::string(cacheOk ? "cache " : "no cache ") + (safeOk ? "safe" : "no safe");
        });
        EXPECT_EQ(used, std::string(c.cache ? "cache " : "no cache ") + (c.safe ? "safe" : "no safe"));
        if (!c.theirs.empty()) {
            EXPECT_EQ(Snapshot(c.theirs), theirs) << "what the other user made is as it was";
        }

        const auto lines = AllLogLines();
        // min keeps the start inside the list should it hold fewer lines than before.
        std::vector<std::u16string> added(lines.begin() + static_cast<std::ptrdiff_t>(std::min(linesBefore, lines.size())),
                                          lines.end());
        for (const auto& [function, code] : c.logged) {
            const std::u16string name(function.begin(), function.end());
            const std::string suffix = "), code=" + std::to_string(code);
            const std::u16string codeText(suffix.begin(), suffix.end());
            // A line matches when it names the function followed by "(" and, somewhere after that,
            // "), code=" with the errno.
            EXPECT_TRUE(std::any_of(added.begin(), added.end(), [&](const std::u16string& line) {
                const auto at = line.find(name + u"(");
                return at != std::u16string::npos && line.find(codeText, at) != std::u16string::npos;
            })) << function << " with code " << code;
        }
        // Tarvel is made 0777 in the fourth case and 0755 in the last, and must be 0755 afterwards
        // in both.
        if (c.local == shared / "Tarvel") {
            struct stat st{};
            ASSERT_EQ(::lstat(c.local.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << "a folder of the user's that was open is narrowed";
        }
        if (c.cache && c.safe) {
            // Decimal modes: 493 is 0755, 420 is 0644 and 448 is 0700, all owned by the agent's
            // user 65533.
            EXPECT_EQ(Snapshot(c.local), "Tarvel 65533 493\nTarvel/.hidden 65533 420\nTarvel/Cache 65533 448\n"
                                         "Tarvel/MySafebox 65533 448\nTarvel/MySafebox/alice 65533 448\n"
                                         "Tarvel/desktop.ini 65533 420\n");
        }
    }
}

TEST_F(LocalFoldersTest, OutdoorCopyIsReplacedWholeAndDestroyed)
{
    std::string text;
    // Reading a copy that was never stored fails.
    EXPECT_FALSE(GetOfflineUserProfile("alice", text)) << "no copy yet";

    ASSERT_TRUE(SetOfflineUserProfile("alice", "first copy"));
    ASSERT_TRUE(SetOfflineUserProfile("alice", "second"));
    ASSERT_TRUE(GetOfflineUserProfile("alice", text));
    EXPECT_EQ(text, "second");
    // The second store replaced the first completely and left only the copy itself in the folder.
    EXPECT_EQ(Names(data / "alice"), std::vector<std::string>{"_OfflineProfile.dat"}) << "no temporary file left";

    // Storing an empty text deletes the copy; the account's folder stays, empty.
    EXPECT_TRUE(SetOfflineUserProfile("alice", ""));
    EXPECT_TRUE(Names(data / "alice").empty());
    // Deleting a copy that is not there still succeeds.
    EXPECT_TRUE(SetOfflineUserProfile("alice", "")) << "destroying what is not there";

    // A copy that cannot be deleted is reported.
    ASSERT_TRUE(SetOfflineUserProfile("alice", "kept"));
    fs::remove(data / "alice" / "_OfflineProfile.dat");
    // A directory with a file inside now stands where the copy was, so deleting it fails and the
    // empty store returns false.
    fs::create_directory(data / "alice" / "_OfflineProfile.dat");
    {
        std::ofstream(data / "alice" / "_OfflineProfile.dat" / "inside") << "x";
    }
    EXPECT_FALSE(SetOfflineUserProfile("alice", ""));
}

// Stores one copy, fills the disk, then stores again: the second store must fail and leave the
// first copy whole with no temporary file.
TEST_F(LocalFoldersTest, AFailedWriteKeepsTheOldCopy)
{
    // A small file system of the test's own, in a mount namespace of a child, so that nothing of it
    // outlives the child.
    const auto result = BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
        // The child reports its verdict as bytes; a verdict starting with "skip" means the machine
        // does not allow the setup.
        auto say = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
        // A new mount namespace for this child alone; without the needed privilege the test is
        // skipped.
        if (::unshare(CLONE_NEWNS) != 0) return say("skip: no mount namespace");
        // Private mounts keep the tmpfs below from propagating to the parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return say("skip: private mounts");
        const fs::path small = dir / "small";
        fs::create_directory(small);
        // 64 KiB is small enough to fill quickly with 4 KiB blocks.
        if (::mount("tarvel-test", small.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return say("skip: tmpfs");
        // Changed in the child only; the parent's AppData is untouched.
        AppData().dataFolder = small.string() + "/";
        if (!SetOfflineUserProfile("alice", "the old copy")) return say("first store failed");
        {
            std::ofstream filler(small / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            // Writes until a write or flush fails, that is, until the tmpfs is full.
            while (filler.write(block.data(), block.size()) && filler.flush()) {}
        }
        // 32768 bytes cannot fit on a full disk, so this store must fail.
        if (SetOfflineUserProfile("alice", std::string(32768, 'n'))) return say("store into a full disk succeeded");
        std::string text;
        if (!GetOfflineUserProfile("alice", text)) return say("old copy unreadable");
        if (text != "the old copy") return say("old copy changed: " + text.substr(0, 40));
        // The failed store left no temporary file beside the copy.
        if (Names(small / "alice") != std::vector<std::string>{"_OfflineProfile.dat"}) return say("temporary file left");
        return say("ok");
    });
    ASSERT_TRUE(result.has_value());
    const std::string verdict(result->begin(), result->end());
    // rfind at position 0 tests whether the verdict starts with "skip".
    if (verdict.rfind("skip", 0) == 0) GTEST_SKIP() << verdict;
    EXPECT_EQ(verdict, "ok");
}

TEST_F(LocalFoldersTest, DecryptionMatchesOpenSsl)
{
    // A plain text whose protected form holds both "+" and "/".
    std::string plain, standard;
    // Tries up to 1000 texts until the protected form holds both "+" and "/", so the "-" and "_"
    // variant below differs from the standard form in both characters.
    for (int i = 0; i < 1000; ++i) {
        plain = R"({"role_level":2,"role_name":"staff )" + std::to_string(i) + "\"}";
        standard = Protect(plain, "pass wörd");
        if (standard.find('+') != std::string::npos && standard.find('/') != std::string::npos) break;
    }
    ASSERT_NE(standard.find('+'), std::string::npos);
    std::string urlSafe = standard;
    // Maps "+" to "-" and "/" to "_"; both forms must decrypt to the same text.
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;

    for (const std::string& text : {standard, urlSafe}) {
        // The decrypted text is appended to what out already holds.
        std::string out = "prefix:";
        EXPECT_TRUE(DecryptOfflineUserProfile("pass wörd", text.c_str(), out));
        EXPECT_EQ(out, "prefix:" + plain);
    }

    std::string out = "unchanged";
    // A wrong password, a null password or text, an empty text and text that does not decode all
    // fail and leave out unchanged.
    EXPECT_FALSE(DecryptOfflineUserProfile("wrong", standard.c_str(), out));
    EXPECT_FALSE(DecryptOfflineUserProfile(nullptr, standard.c_str(), out));
    EXPECT_FALSE(DecryptOfflineUserProfile("pass wörd", nullptr, out));
    EXPECT_FALSE(DecryptOfflineUserProfile("pass wörd", "", out));
    EXPECT_FALSE(DecryptOfflineUserProfile("pass wörd", "!!!!", out)) << "nothing decodes";
    EXPECT_EQ(out, "unchanged");
}

namespace {

// Fixture that puts a script named xdg-open first on PATH, which appends its argument count and
// then each argument to the log file, one per line.
class OpenerTest : public ::testing::Test {
protected:
    TempDir dir{"opener"};
    fs::path log = dir / "opened.log";
    // Held in an optional so it is set in SetUp and dropped with the fixture.
    std::optional<ScopedEnv> path;

    void SetUp() override
    {
        // A stand-in for xdg-open that records how many arguments it got and each of them.
        fs::create_directory(dir / "bin");
        const fs::path fake = dir / "bin" / "xdg-open";
        {
            std::ofstream script(fake);
            script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log.string() << "'\n";
        }
        fs::permissions(fake, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        path.emplace("PATH", (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
        SetFolderOpener({});
    }
    // Waits for openers still running, so none is left running after the test's folder is removed.
    void TearDown() override { EXPECT_TRUE(WaitForFolderOpeners(std::chrono::seconds(30))); }
};

} // namespace

TEST_F(OpenerTest, APathWithBlanksAndQuotesArrivesAsOneArgument)
{
    // A name with an apostrophe, blanks and double quotes.
    const fs::path folder = dir / "it's a \"safe\" box";
    fs::create_directory(folder);
    // The folder is given a file, since an empty folder counts as not ready.
    std::ofstream(folder / "file") << "x";
    OpenFolderInExplorer(folder.wstring().c_str());
    ASSERT_TRUE(WaitForFolderOpeners(std::chrono::seconds(30)));
    // "1" first: the whole path arrived as one argument.
    EXPECT_EQ(ReadFileBytes(log), "1\n" + folder.string() + "\n");
}

TEST_F(OpenerTest, OpensOnceThePathAppearsAndGivesUpWhenItNeverDoes)
{
    const fs::path late = dir / "late";
    const fs::path never = dir / "never";
    // Only late appears, after a second; never is never made, empty stays empty, and a null path
    // opens nothing, so the log holds only late.
    const fs::path empty = dir / "empty"; // an empty folder that is no mount point: not ready
    fs::create_directory(empty);
    OpenFolderInExplorer(late.wstring().c_str());
    OpenFolderInExplorer(never.wstring().c_str());
    OpenFolderInExplorer(empty.wstring().c_str());
    OpenFolderInExplorer(nullptr);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    fs::create_directory(late);
    std::ofstream(late / "file") << "x";

    // Ten tries 300 ms apart: about 3 s; the bound is generous for a loaded machine.
    ASSERT_TRUE(WaitForFolderOpeners(std::chrono::seconds(30)));
    EXPECT_EQ(ReadFileBytes(log), "1\n" + late.string() + "\n");
}

TEST(FakeServerOutdoorProfile, AProtectedProfileDecryptsWithThePassword)
{
    const auto scenario = tarvel::fake::FakeScenario::Parse(R"({
        "certificate": "cert.pem", "key": "key.pem",
        "accounts": [{"user_name": "alice", "secrets": {"1": "pa55"},
                      "offline_user_profile": {"protect": true, "role_level": 2, "role_name": "staff"}}]})",
                                                            "/nonexistent");
    // The fake server's text protected with the account's secret "1", pa55.
    const std::string text = scenario.accounts.at(0).offlineProfile;
    std::string plain;
    ASSERT_TRUE(DecryptOfflineUserProfile("pa55", text.c_str(), plain));
    // The "protect" setting does not appear in the decrypted profile.
    EXPECT_EQ(plain.find("protect"), std::string::npos);
    EXPECT_NE(plain.find("\"role_name\""), std::string::npos);
    UserProfile profile;
    std::int32_t code = 0;
    std::string message;
    // The decrypted text parses as a profile with the scenario's level and role name.
    ASSERT_EQ(ParseUserProfile(plain.c_str(), profile, code, message, true), SERVER_OK);
    EXPECT_EQ(profile.role_level, 2);
    EXPECT_EQ(profile.role_name, "staff");

    // Protecting a profile needs a password, so an account without secrets makes parsing throw.
    EXPECT_THROW(tarvel::fake::FakeScenario::Parse(R"({"certificate": "c", "key": "k",
        "accounts": [{"user_name": "bob", "offline_user_profile": {"protect": true}}]})", "/nonexistent"),
                 std::runtime_error)
        << "no password to protect it with";
}
