// The real Kestrand on a temporary socket, asked by clients that run as other local users (uid
// 65534, and 65533 as a second user): nothing one user asks of it may replace, read or block what
// belongs to another, or fill the machine.

#include "Common/config/ZQ_Config.h"
#include "Common/pipeclient/ServiceLib.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"
#include "service/ServiceTrace.h"
#include "tests/service/ClientProcess.h"
#include "tests/support/Bytes.h"
#include "tests/support/Files.h"
#include "tests/support/KestrandProcess.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using tarvel::test::ClientProcess;
using tarvel::test::KestrandProcess;
using tarvel::test::ReadFileBytes;
using tarvel::test::RunClientAs;
using tarvel::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;
const std::string kProduct = tarvel::service::kProductKey;

class KestrandUsers : public ::testing::Test {
protected:
    TempDir dir{"kestrand-users"};
    KestrandProcess service{KESTRAND_PATH, dir.path()};
    fs::path local = dir / "home" / "Tarvel";
    fs::path install = dir / "opt" / "tarvel";
    fs::path errLogs = install / "errLogs";
    fs::path lockFile = service.RegistryDir() / ".lock";

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "the service runs only as root, and the clients as other users";
        // Other users reach the socket and the registry through the test's folder.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        fs::create_directories(local);
        fs::create_directories(errLogs);
        for (const fs::path& p : {local.parent_path(), local}) ASSERT_EQ(chown(p.c_str(), kUser, kUser), 0);
        ASSERT_TRUE(tarvel::service::RegWriteString(tarvel::service::kUninstallKey, "UninstallString",
                                                    (install / "uninstall").string()));
        ASSERT_TRUE(tarvel::service::RegWriteString(kProduct, "LocalFolderPath", local.string()));
        ASSERT_TRUE(service.Start());
    }

    // The service ends cleanly after every test: a sanitizer's report ends it otherwise.
    void TearDown() override
    {
        if (service.Running()) {
            EXPECT_EQ(service.Stop(), 0);
        }
        if (!fs::exists(service.TraceFile())) return;
        const std::string trace = ReadFileBytes(service.TraceFile());
        EXPECT_EQ(trace.find("Sanitizer"), std::string::npos) << trace;
    }

    std::string As(uid_t uid, const std::vector<std::string>& args)
    {
        return RunClientAs(uid, args).value_or("(client failed)");
    }

    // The value file of a key (the store names folders as the key's components), in the machine's
    // store or in a user's own.
    fs::path ValueFile(const std::string& subkey, std::optional<uid_t> user = std::nullopt) const
    {
        fs::path p = (user ? UserStore(*user) : service.RegistryDir()) / "HKEY_LOCAL_MACHINE";
        std::size_t start = 0;
        for (;;) {
            auto end = subkey.find('\\', start);
            p /= subkey.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return p / ".values";
    }
    fs::path UserStore(uid_t user) const { return service.RegistryDir() / "users" / std::to_string(user); }
};

struct stat StatOf(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
}

} // namespace

// Whatever lock file a user could open (readable by all, another owner, a second name), a
// writer puts a new one in its place: a user who holds the old one holds nobody up. And a user who
// holds the lock of their own store (theirs to hold) holds up no one else's writes.
TEST_F(KestrandUsers, NoUserCanHoldTheRegistryLock)
{
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool secondName;
    } cases[] = {
        {"readable by all", 0, 0644, false},
        {"a user's", kUser, 0600, false},
        {"a second name", 0, 0644, true},
    };
    const fs::path secondName = dir / "lock-link";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lockFile);
        fs::remove(secondName);
        {
            std::ofstream(lockFile.string());
        }
        ASSERT_EQ(chown(lockFile.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(lockFile.c_str(), c.mode), 0);
        if (c.secondName) {
            ASSERT_EQ(link(lockFile.c_str(), secondName.c_str()), 0);
        }
        const ino_t oldInode = StatOf(lockFile).st_ino;

        ClientProcess holder(kUser, {"hold", lockFile.string()});
        ASSERT_EQ(holder.Line(), "held");
        EXPECT_EQ(KRD_RegWriteValueA(kProduct.c_str(), "UserState", 1), 0);
        const struct stat now = StatOf(lockFile);
        EXPECT_NE(now.st_ino, oldInode);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(now.st_nlink, 1u);
        holder.Finish();
        EXPECT_EQ(As(kUser, {"hold", lockFile.string()}), "refused");
    }
    fs::remove(secondName);

    ASSERT_EQ(As(kUser, {"reg", kProduct, "UserState", "1", "1"}), "0");
    ClientProcess ownLock(kUser, {"hold", (UserStore(kUser) / ".lock").string()});
    ASSERT_EQ(ownLock.Line(), "held");
    EXPECT_EQ(As(kOtherUser, {"reg", kProduct, "UserState", "1", "2"}), "0");
    EXPECT_EQ(KRD_RegWriteValueA(kProduct.c_str(), "UserState", 3), 0);
    ownLock.Finish();
}

// A lock held by root (an administrator's tool) makes a write wait a bounded time and fail, and
// a stop ends such a wait at once.
TEST_F(KestrandUsers, AWaitForTheRegistryLockIsBoundedAndEndsAtStop)
{
    ASSERT_EQ(As(kUser, {"reg", kProduct, "UserState", "1", "0"}), "0");
    int fd = open((UserStore(kUser) / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // One request on one connection, with a long wait for the reply: the service answers 1 by itself.
    EXPECT_EQ(As(kUser, {"ordered", kProduct, "UserState", "1"}), "1");
    EXPECT_NE(ReadFileBytes(service.TraceFile()).find("still held by another writer"), std::string::npos);

    // Readers take no lock.
    EXPECT_EQ(As(kUser, {"read", tarvel::service::kUninstallKey, "UninstallString"}), (install / "uninstall").string());

    // The third request of the test is the one to be waiting when the stop comes.
    auto requests = [&] {
        const std::string trace = ReadFileBytes(service.TraceFile());
        int n = 0;
        for (auto at = trace.find("function = 1\n"); at != std::string::npos; at = trace.find("function = 1\n", at + 1))
            ++n;
        return n;
    };
    ClientProcess waiting(kUser, {"ordered", kProduct, "UserState", "1"});
    for (int i = 0; i < 3000 && requests() < 3; ++i) usleep(10000);
    EXPECT_EQ(service.Stop(), 0);
    close(fd);
    EXPECT_NE(ReadFileBytes(service.TraceFile()).find("wait cancelled"), std::string::npos)
        << ReadFileBytes(service.TraceFile());
}

// One user's silent connections, up to its limit, leave other users' requests unhindered; more
// are closed at once; silent ones are dropped after the read limit.
TEST_F(KestrandUsers, ClientsAreServedSideBySide)
{
    ClientProcess idle(kUser, {"idle", "20"});
    // Wait until the service has turned away the connections beyond the user's eight.
    for (int i = 0; i < 3000 && ReadFileBytes(service.TraceFile()).find("Too many connections: uid = 65534") ==
                                    std::string::npos;
         ++i)
        usleep(10000);
    EXPECT_NE(ReadFileBytes(service.TraceFile()).find("Too many connections: uid = 65534"), std::string::npos);
    EXPECT_EQ(As(kOtherUser, {"reg", kProduct, "DriveLetter", "0", "K"}), "0");
    EXPECT_EQ(KRD_RegWriteStringA(kProduct.c_str(), "DriveLetter", "L"), 0);
    EXPECT_EQ(idle.Output(), "20") << "every silent connection ends";
    EXPECT_NE(ReadFileBytes(service.TraceFile()).find("Read message failed. (1460)"), std::string::npos);

    // A user's requests are served in the order they came, also when sent all at once.
    EXPECT_EQ(As(kUser, {"ordered", kProduct, "UserState", "8"}), "0 0 0 0 0 0 0 0");
    EXPECT_EQ(As(kUser, {"readdword", kProduct, "UserState"}), "8");
}

// desktop.ini: written as the folder's owner would write it, never through a second name, never
// with set-id or execute bits.
TEST_F(KestrandUsers, DesktopIniIsTheUsersFileWithoutSpecialBits)
{
    const fs::path ini = local / "desktop.ini";
    const fs::path program = dir / "program";
    fs::copy_file("/bin/true", program);
    ASSERT_EQ(chmod(program.c_str(), 04755), 0);
    const std::string original = ReadFileBytes(program);
    // Each user names their own local folder; the other user names this one too, as any may.
    for (uid_t user : {kUser, kOtherUser})
        ASSERT_EQ(As(user, {"reg", kProduct, "LocalFolderPath", "0", local.string()}), "0");

    ASSERT_EQ(link(program.c_str(), ini.c_str()), 0);
    EXPECT_EQ(As(kUser, {"write", ini.string(), "[.ShellClassInfo]"}), "1");
    EXPECT_EQ(ReadFileBytes(program), original);
    EXPECT_EQ(StatOf(program).st_mode & 07777, 04755u);
    fs::remove(ini);

    struct Case {
        const char* what;
        bool existing;
    } cases[] = {{"a new file", false}, {"root's set-user-id file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ini);
        if (c.existing) {
            fs::copy_file(program, ini);
            ASSERT_EQ(chmod(ini.c_str(), 06755), 0);
        }
        EXPECT_EQ(As(kUser, {"write", ini.string(), "[.ShellClassInfo]"}), "0");
        EXPECT_EQ(ReadFileBytes(ini), "[.ShellClassInfo]");
        const struct stat st = StatOf(ini);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, kUser);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }

    // Another user's folder is not this user's to write in.
    EXPECT_EQ(As(kOtherUser, {"write", ini.string(), "other"}), "1");
    EXPECT_EQ(ReadFileBytes(ini), "[.ShellClassInfo]");
}

// Which certificate authorities every user's HTTPS client trusts is the administrator's choice.
TEST_F(KestrandUsers, NoClientSetsTheTrustedCa)
{
    EXPECT_EQ(As(kUser, {"reg", kProduct, "CAFile", "0", "/tmp/mine.pem"}), "1");
    EXPECT_EQ(As(kUser, {"reg", kProduct + "\\alice", "cafile", "0", "/tmp/mine.pem"}), "1");
    EXPECT_EQ(KRD_RegWriteStringA(kProduct.c_str(), "CAFile", "/tmp/mine.pem"), 1);
    std::string text;
    EXPECT_FALSE(RegReadString(kProduct, "CAFile", text));
}

// What a user writes through the service is that user's own: in a store only that user reads,
// never another user's view, never the machine's default. Each row is a move of a hostile user B
// against a user A of the same machine; A's view stays as the administrator (root) made it.
TEST_F(KestrandUsers, EachUsersValuesAreTheirOwn)
{
    const uid_t a = kUser, b = kOtherUser;
    const std::string bob = kProduct + "\\bob";
    const std::string fakeBob = kProduct + "\\b\xD0\xBE" "b"; // a Cyrillic "o"
    ASSERT_EQ(KRD_RegWriteStringA(kProduct.c_str(), "LastAccount", "bob"), 0);
    ASSERT_EQ(KRD_RegWriteStringA(bob.c_str(), "Server1", "https://company.example:8443"), 0);
    ASSERT_EQ(KRD_RegWriteStringA(kProduct.c_str(), "GoogleApiUrl", "https://company-proxy.example"), 0);

    struct Move {
        const char* what;
        std::string key, name, data;
        bool refused;
    } moves[] = {
        {"cloud endpoint", kProduct, "DropboxApiUrl", "https://127.0.0.1:9/", true},
        {"cloud token endpoint", kProduct, "GoogleTokenUrl", "https://127.0.0.1:9/", true},
        {"cloud endpoint set by root", kProduct, "GoogleApiUrl", "https://127.0.0.1:9/", true},
        {"trusted CA", kProduct, "CAFile", "/tmp/mine.pem", true},
        {"look-alike account", fakeBob, "Server1", "https://127.0.0.1:9", false},
        {"last account", kProduct, "LastAccount", "b\xD0\xBE" "b", false},
        {"real account's server", bob, "Server1", "https://127.0.0.1:9", false},
        {"local folder", kProduct, "LocalFolderPath", "/tmp/evil", false},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(As(b, {"reg", m.key, m.name, "0", m.data}), m.refused ? "1" : "0");
    }
    EXPECT_EQ(As(a, {"read", kProduct, "LastAccount"}), "bob");
    EXPECT_EQ(As(a, {"read", bob, "Server1"}), "https://company.example:8443");
    EXPECT_EQ(As(a, {"read", fakeBob, "Server1"}), "unreadable");
    // A folder is one user's own: the machine's (root's) is nobody else's default either.
    EXPECT_EQ(As(a, {"read", kProduct, "LocalFolderPath"}), "unreadable");
    EXPECT_EQ(As(a, {"read", kProduct, "DropboxApiUrl"}), "unreadable");
    EXPECT_EQ(As(a, {"read", kProduct, "GoogleApiUrl"}), "https://company-proxy.example");
    EXPECT_EQ(As(b, {"read", kProduct, "LastAccount"}), "b\xD0\xBE" "b");
    EXPECT_EQ(As(b, {"read", kProduct, "GoogleApiUrl"}), "https://company-proxy.example");

    // B's own store is B's alone: its folder 0700, nothing in it A may read.
    const struct stat store = StatOf(UserStore(b));
    EXPECT_EQ(store.st_uid, b);
    EXPECT_EQ(store.st_mode & 07777, 0700u);
    EXPECT_EQ(StatOf(ValueFile(bob, b)).st_uid, b);
    EXPECT_EQ(As(a, {"hold", ValueFile(bob, b).string()}), "refused");

    // A machine-wide value file another user was once handed (or made readable by all) is that
    // user's, never a default for others.
    const std::string handed = kProduct + "\\dave";
    ASSERT_EQ(KRD_RegWriteStringA(handed.c_str(), "Server1", "https://127.0.0.1:9"), 0);
    ASSERT_EQ(chown(ValueFile(handed).c_str(), b, b), 0);
    EXPECT_EQ(As(a, {"read", handed, "Server1"}), "unreadable");
    EXPECT_EQ(As(b, {"read", handed, "Server1"}), "https://127.0.0.1:9");

    // Root's view is the machine's.
    std::string text;
    EXPECT_TRUE(RegReadString(kProduct, "LastAccount", text));
    EXPECT_EQ(text, "bob");
}

// Two users of one machine, each with their own account, server, folder and drive letter.
TEST_F(KestrandUsers, TwoUsersEnrolSideBySide)
{
    struct User {
        uid_t uid;
        std::string account, server, folder, letter;
    } users[] = {
        {kUser, "alice", "https://10.0.0.1:8443", "/home/alice/Tarvel", "K"},
        {kOtherUser, "carol", "https://10.0.0.2:8443", "/home/carol/Tarvel", "M"},
    };
    for (const auto& u : users) {
        const std::string account = kProduct + "\\" + u.account;
        EXPECT_EQ(As(u.uid, {"reg", account, "Server1", "0", u.server}), "0");
        EXPECT_EQ(As(u.uid, {"reg", account, "MySafeData", "0", "secret of " + u.account}), "0");
        EXPECT_EQ(As(u.uid, {"reg", kProduct, "LastAccount", "0", u.account}), "0");
        EXPECT_EQ(As(u.uid, {"reg", kProduct, "LocalFolderPath", "0", u.folder}), "0");
        EXPECT_EQ(As(u.uid, {"reg", kProduct, "DriveLetter", "0", u.letter}), "0");
    }
    for (const auto& u : users) {
        SCOPED_TRACE(u.account);
        EXPECT_EQ(As(u.uid, {"read", kProduct, "LastAccount"}), u.account);
        EXPECT_EQ(As(u.uid, {"read", kProduct + "\\" + u.account, "Server1"}), u.server);
        EXPECT_EQ(As(u.uid, {"read", kProduct, "LocalFolderPath"}), u.folder);
        EXPECT_EQ(As(u.uid, {"read", kProduct, "DriveLetter"}), u.letter);
        for (const auto& other : users) {
            if (other.uid != u.uid) {
                EXPECT_EQ(As(u.uid, {"read", kProduct + "\\" + other.account, "MySafeData"}), "unreadable");
            }
        }
    }
    // The machine's values are as root left them.
    EXPECT_EQ(As(kUser, {"read", kProduct, "UserState"}), "unreadable");
    std::string text;
    EXPECT_TRUE(RegReadString(kProduct, "LocalFolderPath", text));
    EXPECT_EQ(text, local.string());
    EXPECT_FALSE(RegReadString(kProduct, "LastAccount", text));
}

// A user fills nothing but their own store: the limits count there, and other users and root
// still write.
TEST_F(KestrandUsers, RegistryWritesStayWithinLimits)
{
    EXPECT_EQ(As(kUser, {"reg", kProduct + "\\alice\\deeper", "x", "0", "v"}), "1");

    std::string expected;
    for (int i = 0; i < 65; ++i) expected += std::string(i ? " " : "") + (i < 64 ? "0" : "1");
    EXPECT_EQ(As(kUser, {"regs", kProduct, "V", "1", "65"}), expected);
    EXPECT_EQ(As(kUser, {"reg", kProduct, "V0", "1", "5"}), "0") << "a value that is there can change";
    EXPECT_EQ(As(kOtherUser, {"reg", kProduct, "LastAccount", "0", "carol"}), "0");
    EXPECT_EQ(KRD_RegWriteStringA(kProduct.c_str(), "LastAccount", "bob"), 0);

    // Account keys per user: sixteen, then no more for this user; the names stay free for others.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(As(kUser, {"reg", kProduct + "\\a" + std::to_string(i), "Server1", "0", "s"}), "0") << i;
    EXPECT_EQ(As(kUser, {"reg", kProduct + "\\a16", "Server1", "0", "s"}), "1");
    EXPECT_EQ(As(kOtherUser, {"reg", kProduct + "\\a0", "Server1", "0", "t"}), "0");
    EXPECT_EQ(As(kOtherUser, {"read", kProduct + "\\a0", "Server1"}), "t");
}

TEST_F(KestrandUsers, ErrorLogsStayWithinLimits)
{
    const fs::path log = errLogs / "errLog_20260102.log";
    ASSERT_EQ(As(kUser, {"append", log.string(), "first", "1"}), "1 0");
    const ino_t inode = StatOf(log).st_ino;
    ASSERT_EQ(As(kUser, {"append", log.string(), "second", "1"}), "1 0");
    EXPECT_EQ(StatOf(log).st_ino, inode) << "an append never rewrites the file";
    const std::string text = ReadFileBytes(log);
    EXPECT_EQ(text.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(text.substr(text.size() - tarvel::test::Utf16Le(":\tsecond\r\n").size()),
              tarvel::test::Utf16Le(":\tsecond\r\n"));

    // Two new logs a day for a user; root is not counted.
    EXPECT_EQ(As(kUser, {"append", (errLogs / "b.log").string(), "x", "1"}), "1 0");
    EXPECT_EQ(As(kUser, {"append", (errLogs / "c.log").string(), "x", "1"}), "0 1");
    EXPECT_FALSE(fs::exists(errLogs / "c.log"));
    EXPECT_EQ(KRD_FileAppendStringW((errLogs / "c.log").wstring().c_str(), L"x"), 0);

    // A user's appends add up to 1 MiB a day: lines of 852 bytes, so 1230 of them. (A day that
    // ends meanwhile starts a new budget.)
    const std::string line(400, 'z');
    const std::tm before = tarvel::service::CurrentLocalTime();
    const auto result = As(kOtherUser, {"append", log.string(), line, "1300"});
    if (tarvel::service::CurrentLocalTime().tm_yday != before.tm_yday) GTEST_SKIP() << "the day ended";
    EXPECT_EQ(result, "1230 1");
    EXPECT_EQ(As(kOtherUser, {"append", log.string(), line, "1"}), "0 1");

    // No log grows beyond 4 MiB, and no more than 64 logs, whoever asks.
    const fs::path full = errLogs / "full.log";
    {
        std::ofstream(full.string()) << std::string(4 << 20, 'f');
    }
    EXPECT_EQ(KRD_FileAppendStringW(full.wstring().c_str(), L"x"), 1);
    EXPECT_EQ(fs::file_size(full), 4u << 20);
    for (int i = 0; i < 64; ++i)
        std::ofstream((errLogs / ("filler" + std::to_string(i) + ".log")).string()) << "x";
    EXPECT_EQ(KRD_FileAppendStringW((errLogs / "one-too-many.log").wstring().c_str(), L"x"), 1);
    EXPECT_FALSE(fs::exists(errLogs / "one-too-many.log"));
}

// One user's flood of refused requests leaves a bounded trace; another user's refusal still shows.
TEST_F(KestrandUsers, OneUserCannotFloodTheTrace)
{
    EXPECT_EQ(As(kUser, {"regs", "System\\Setup", "CmdLine", "0", "300"}).find('0'), std::string::npos);
    EXPECT_EQ(As(kOtherUser, {"reg", "System\\Setup", "Other", "0", "x"}), "1");
    const std::string trace = ReadFileBytes(service.TraceFile());
    std::size_t lines = 0;
    for (auto at = trace.find("uid = 65534,"); at != std::string::npos; at = trace.find("uid = 65534,", at + 1))
        ++lines;
    EXPECT_LE(lines, tarvel::service::kTraceLinesPerUser);
    EXPECT_NE(trace.find("uid = 65533, pid"), std::string::npos);
    EXPECT_LT(trace.size(), 64u * 1024) << "300 refusals, one user";
}

// A line refused for a limit makes no file: an empty log would cost the user a new log of the day
// and the folder one of its slots.
TEST_F(KestrandUsers, ARefusedAppendCreatesNoFile)
{
    const std::string line(400, 'z');
    struct Case {
        const char* what;
        uid_t user;
        std::vector<std::pair<std::string, std::string>> before; // log, how many lines; each expected whole
    } cases[] = {
        {"beyond the user's new logs of the day", kUser, {{"a.log", "1"}, {"b.log", "1"}}},
        {"beyond the user's bytes of the day", kOtherUser, {{"full.log", "1230"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::tm before = tarvel::service::CurrentLocalTime();
        for (const auto& [name, count] : c.before)
            ASSERT_EQ(As(c.user, {"append", (errLogs / name).string(), line, count}), count + " 0");
        std::vector<fs::path> logs;
        for (const auto& e : fs::directory_iterator(errLogs)) logs.push_back(e.path());

        EXPECT_EQ(As(c.user, {"append", (errLogs / "refused.log").string(), line, "1"}), "0 1");
        if (tarvel::service::CurrentLocalTime().tm_yday != before.tm_yday) GTEST_SKIP() << "the day ended";
        EXPECT_FALSE(fs::exists(errLogs / "refused.log"));
        std::vector<fs::path> after;
        for (const auto& e : fs::directory_iterator(errLogs)) after.push_back(e.path());
        EXPECT_EQ(after.size(), logs.size());
    }
}
