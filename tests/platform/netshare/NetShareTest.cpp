// The share mount against a real smbd on 127.0.0.1: connecting and its errors, files through the
// mount compared with the server's own folder, cancelling a server, and the mount's end.

#include "platform/netshare/NetShare.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/mounttable/MountTable.h"
#include "tests/support/AnyUser.h"
#include "tests/support/Files.h"
#include "tests/support/ForkChild.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/SambaServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace ns = tarvel::platform::netshare;
using tarvel::test::FolderNames;
using tarvel::test::LoopbackPort;
using tarvel::test::SambaServer;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened gives empty text.
std::string ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ASSERT_FALSE only returns from this helper, so the calling test goes on after a failed write,
// with the failure recorded.
void WriteAll(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ASSERT_FALSE(out.fail()) << file;
}

// True when the folder or anything below it is a mount point. A table that cannot be read also
// counts as mounted, so the checks that expect no mount fail instead of passing.
bool MountedAnywhere(const fs::path& folder)
{
    const auto table = tarvel::platform::MountTable();
    if (!table) return true;
    // Compares against the table's own form of the folder name; adding "/" to the prefix stops a
    // sibling such as net2 from matching net.
    const std::string prefix = tarvel::platform::MountTablePath(folder.string());
    for (const auto& e : *table)
        if (e.mountPoint == prefix || e.mountPoint.rfind(prefix + "/", 0) == 0) return true;
    return false;
}

TEST(NetSharePaths, UncPathsResolveUnderTheMount)
{
    struct Case {
        const char* unc;
        const char* expected; // null: refused
    };
    // Backslash and slash both separate, a trailing separator is kept, and URL-like characters
    // pass through unchanged. Refused are a missing or empty server or share, dot components,
    // control characters, and text without the leading pair of separators.
    const Case cases[] = {
        {"\\\\nas\\share\\dir/x\\", "/m/net/nas/share/dir/x/"},
        {"\\\\nas\\share", "/m/net/nas/share"},
        {"//nas/share/a b/c@d%e#f", "/m/net/nas/share/a b/c@d%e#f"},
        {"\\\\nas\\share\\", "/m/net/nas/share/"},
        {"\\\\nas", nullptr},
        {"\\\\nas\\", nullptr},
        {"\\\\\\share\\x", nullptr},
        {"\\\\nas\\\\x", nullptr},
        {"\\\\nas\\share\\..\\other", nullptr},
        {"\\\\nas\\.\\x", nullptr},
        {"\\\\..\\share", nullptr},
        {"\\\\nas\\share\\a\tb", nullptr},
        {"\\\\nas\\share\\a\nb", nullptr},
        {"nas\\share", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // The sentinel shows that a refused path leaves the output string as it was.
        std::string out = "untouched";
        const bool ok = ns::ResolveUncPath("/m/net/", c.unc, out);
        EXPECT_EQ(ok, c.expected != nullptr) << c.unc;
        EXPECT_EQ(out, c.expected ? c.expected : "untouched") << c.unc;
    }

    std::string server, share;
    // ParseHostText takes a server with an optional share and sets the share to empty for a bare
    // server; deeper paths, dot names, control characters and a name with a colon are refused.
    EXPECT_TRUE(ns::ParseHostText("\\\\nas01\\data", server, share));
    EXPECT_EQ(server + "|" + share, "nas01|data");
    EXPECT_TRUE(ns::ParseHostText("nas01", server, share));
    EXPECT_EQ(server + "|" + share, "nas01|");
    for (const char* bad : {"", "\\\\", "\\\\..", "\\\\nas\\share\\dir", "\\\\nas\\.", "na\ts", "nas:445"})
        EXPECT_FALSE(ns::ParseHostText(bad, server, share)) << bad;

    std::string domain, user;
    // The text is split at the backslash; without one the domain comes back empty and the whole
    // text is the user.
    ns::SplitUserText("CORP\\alice", domain, user);
    EXPECT_EQ(domain + "|" + user, "CORP|alice");
    ns::SplitUserText("bob", domain, user);
    EXPECT_EQ(domain + "|" + user, "|bob");
}

// Members initialize in declaration order: the server starts first, so its port is exported before
// the ShareMount for the net folder exists.
class NetShareTest : public ::testing::Test {
protected:
    SambaServer server{{"data", "other"}};
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(server.port())};
    TempDir dir{"netshare"};
    fs::path net = dir / "net";
    ns::ShareMount mount{TARVEL_NETSHARE_HELPER, net.string()};

    // Whatever the test did, Stop must leave no mount on or under net.
    void TearDown() override
    {
        mount.Stop();
        EXPECT_FALSE(MountedAnywhere(net));
    }
};

TEST_F(NetShareTest, FilesThroughTheMountAreTheServersFiles)
{
    // Connect returns 0 on success and an error code otherwise; the server's log is printed when
    // it fails.
    ASSERT_EQ(mount.Connect("\\\\127.0.0.1\\data", server.user(), server.password()), 0u) << server.Log();
    ASSERT_TRUE(tarvel::platform::IsMountPoint(net.string()));
    const fs::path share = net / "127.0.0.1" / "data";
    const fs::path backing = server.ShareFolder("data");
    // The mount's top folder lists only the connected servers.
    EXPECT_EQ(FolderNames(net), (std::set<std::string>{"127.0.0.1"}));
    // The server's own share list, less its IPC share.
    const std::string listed = server.ListSharesWithSmbclient();
    EXPECT_NE(listed.find("other"), std::string::npos) << listed;
    // A server's folder lists every share it offers, not just the one named in Connect, and leaves
    // out the IPC share that smbclient shows.
    EXPECT_EQ(FolderNames(net / "127.0.0.1"), (std::set<std::string>{"data", "other"}));

    // Names the URL form would otherwise take apart.
    const std::set<std::string> names = {"a@TV", "100%", "#1", "two  blanks", "Ü.txt", "x%41y"};
    // Each name must reach the server byte for byte, as the listing of the backing folder
    // confirms.
    for (const auto& name : names) WriteAll(share / name, "content of " + name);
    EXPECT_EQ(FolderNames(share), names);
    EXPECT_EQ(FolderNames(backing), names);
    for (const auto& name : names) EXPECT_EQ(ReadAll(backing / name), "content of " + name) << name;

    // Writes at offsets, a hole, truncation both ways, through one read-write descriptor.
    const fs::path file = share / "rw.bin";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "hello", 5, 0), 5);
    // Writing at 10 into a 5-byte file leaves a hole of five bytes that reads back as zeros, 15
    // bytes in all.
    ASSERT_EQ(::pwrite(fd, "world", 5, 10), 5);
    char buf[16] = {};
    ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 15);
    EXPECT_EQ(std::string(buf, 15), std::string("hello\0\0\0\0\0world", 15));
    // A shrink through the mount shows on the server at once; the growth to 2000 is then read back
    // through the mount.
    ASSERT_EQ(::ftruncate(fd, 3), 0);
    EXPECT_EQ(fs::file_size(backing / "rw.bin"), 3u);
    ASSERT_EQ(::ftruncate(fd, 2000), 0);
    EXPECT_EQ(fs::file_size(file), 2000u);
    ::close(fd);
    // O_EXCL on a name that now exists must fail with EEXIST through the mount.
    EXPECT_EQ(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    fs::resize_file(file, 7);
    EXPECT_EQ(fs::file_size(backing / "rw.bin"), 7u);

    // Renames, also over an existing name and into a folder; a rename with flags is refused.
    fs::create_directory(share / "sub dir");
    fs::rename(share / "a@TV", share / "sub dir" / "b@TV");
    EXPECT_EQ(ReadAll(backing / "sub dir" / "b@TV"), "content of a@TV");
    fs::rename(share / "100%", share / "#1");
    EXPECT_EQ(ReadAll(backing / "#1"), "content of 100%");
    EXPECT_FALSE(fs::exists(backing / "100%"));
    // A rename with RENAME_NOREPLACE is refused with EINVAL rather than carried out.
    EXPECT_EQ(::renameat2(AT_FDCWD, (share / "#1").c_str(), AT_FDCWD, (share / "new").c_str(), RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // A rename between two shares fails with EXDEV, as it would between two filesystems.
    EXPECT_EQ(::rename((share / "#1").c_str(), (net / "127.0.0.1" / "other" / "x").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);

    // Times as set; deletes.
    const auto when = fs::file_time_type::clock::now() - 48h;
    fs::last_write_time(file, when);
    // The modification time set through the mount must reach the server's file within two seconds.
    EXPECT_LE(std::chrono::abs(fs::last_write_time(backing / "rw.bin") - when), 2s);
    fs::remove(share / "sub dir" / "b@TV");
    fs::remove(share / "sub dir");
    fs::remove(file);
    EXPECT_FALSE(fs::exists(backing / "sub dir"));
    EXPECT_FALSE(fs::exists(backing / "rw.bin"));
    EXPECT_EQ(::open((share / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // A server that was never connected has no folder under the mount.
    EXPECT_FALSE(fs::exists(net / "nas9"));
}

TEST_F(NetShareTest, RefusedConnectionsAnswerTheirCodeAndLeaveNoMount)
{
    LoopbackPort refusing; // bound, never listening
    LoopbackPort silent;   // takes connections into its backlog and never answers
    ASSERT_TRUE(silent.Listen(16));
    enum Port { Server, Refusing, Silent };
    struct Case {
        const char* name;
        std::string host, user, password;
        Port port;
        DWORD expected;
    };
    // Logon failures map to kErrorLogonFailure, an unknown share to kErrorBadNetName, a port that
    // refuses or stays silent to kErrorBadNetPath, and a malformed host to kErrorInvalidParameter.
    const Case cases[] = {
        {"wrong password", "\\\\127.0.0.1\\data", server.user(), "not-it", Server, ns::kErrorLogonFailure},
        {"unknown user", "\\\\127.0.0.1\\data", "nobody-else", "x", Server, ns::kErrorLogonFailure},
        {"no password", "\\\\127.0.0.1\\data", server.user(), "", Server, ns::kErrorLogonFailure},
        {"unknown share", "\\\\127.0.0.1\\nosuch", server.user(), server.password(), Server, ns::kErrorBadNetName},
        {"wrong password, server only", "127.0.0.1", server.user(), "not-it", Server, ns::kErrorLogonFailure},
        {"nothing listening", "\\\\127.0.0.1\\data", server.user(), server.password(), Refusing, ns::kErrorBadNetPath},
        {"no answer", "\\\\127.0.0.1\\data", server.user(), server.password(), Silent, ns::kErrorBadNetPath},
        {"no server named", "\\\\\\data", server.user(), server.password(), Server, ns::kErrorInvalidParameter},
        {"dot server", "\\\\..\\data", server.user(), server.password(), Server, ns::kErrorInvalidParameter},
        {"control character", "\\\\127.0.0.1\\da\nta", server.user(), server.password(), Server,
         ns::kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        std::optional<ScopedEnv> elsewhere;
        // For the refusing and silent cases, the port variable points at that port only for this
        // iteration; the optional's ScopedEnv ends with the loop body and restores the server's
        // port.
        if (c.port != Server)
            elsewhere.emplace("TARVEL_SMB_PORT", std::to_string((c.port == Refusing ? refusing : silent).port()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mount.Connect(c.host, c.user, c.password), c.expected) << c.name;
        // Well inside the client's own time-out plus the helper's start, even under load.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << c.name;
        // A failed attempt with nothing else connected must leave no helper running and nothing
        // mounted.
        EXPECT_FALSE(mount.Running()) << c.name;
        EXPECT_FALSE(MountedAnywhere(net)) << c.name;
    }
    // A failed attempt beside a working connection leaves that one served.
    ASSERT_EQ(mount.Connect("127.0.0.1", server.user(), server.password()), 0u);
    // A failed second connect on a running mount must not disturb the first connection, which
    // still writes through to the server.
    EXPECT_EQ(mount.Connect("\\\\127.0.0.1\\data", server.user(), "not-it"), ns::kErrorLogonFailure);
    EXPECT_TRUE(mount.Running());
    WriteAll(net / "127.0.0.1" / "data" / "still.txt", "here");
    EXPECT_EQ(ReadAll(server.ShareFolder("data") / "still.txt"), "here");
}

TEST_F(NetShareTest, ACancelledServerIsNoLongerServed)
{
    // Two names of the one server stand for two servers; the mount lives on through the second.
    ASSERT_EQ(mount.Connect("\\\\127.0.0.1\\data", server.user(), server.password()), 0u) << server.Log();
    ASSERT_EQ(mount.Connect("\\\\localhost\\data", server.user(), server.password()), 0u) << server.Log();
    EXPECT_EQ(FolderNames(net), (std::set<std::string>{"127.0.0.1", "localhost"}));
    WriteAll(net / "localhost" / "data" / "f.txt", "0123456789");

    const int fd = ::open((net / "localhost" / "data" / "f.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // An unforced cancel is refused with kErrorOpenFiles while a file is open, and that file stays
    // readable.
    EXPECT_EQ(mount.Cancel("localhost", false), ns::kErrorOpenFiles);
    char buf[4];
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 4);

    // The server may be given in UNC form and in another case; a forced cancel makes descriptors
    // that are still open fail with EIO.
    EXPECT_EQ(mount.Cancel("\\\\LOCALHOST", true), 0u);
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::pwrite(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    // Only the cancelled server's folder goes; the same file is still reached through the other
    // name.
    EXPECT_EQ(FolderNames(net), (std::set<std::string>{"127.0.0.1"}));
    EXPECT_FALSE(fs::exists(net / "localhost" / "data" / "f.txt"));
    EXPECT_EQ(ReadAll(net / "127.0.0.1" / "data" / "f.txt"), "0123456789");
    // A server already cancelled answers kErrorNotConnected.
    EXPECT_EQ(mount.Cancel("localhost", true), ns::kErrorNotConnected);

    // The last one gone, the helper ends and its mount with it. (Forced: the kernel releases the
    // file just read after close returns, so an unforced cancel could still find it open.)
    const pid_t helper = mount.helperPid();
    EXPECT_EQ(mount.Cancel("127.0.0.1", true), 0u);
    EXPECT_FALSE(mount.Running());
    EXPECT_FALSE(MountedAnywhere(net));
    // Signal 0 only tests whether the process exists; a nonzero result means it no longer does.
    EXPECT_NE(::kill(helper, 0), 0);
}

TEST_F(NetShareTest, AKilledHelperLeavesNoMountAndTheNextConnectionStartsAnew)
{
    ASSERT_EQ(mount.Connect("\\\\127.0.0.1\\data", server.user(), server.password()), 0u) << server.Log();
    ASSERT_EQ(::kill(mount.helperPid(), SIGKILL), 0);
    // The requests fail; the mount goes by the kernel's and fusermount's hand.
    EXPECT_NE(mount.Connect("\\\\127.0.0.1\\other", server.user(), server.password()), 0u);
    EXPECT_FALSE(mount.Running());
    EXPECT_FALSE(MountedAnywhere(net));
    ASSERT_EQ(mount.Connect("\\\\127.0.0.1\\other", server.user(), server.password()), 0u);
    WriteAll(net / "127.0.0.1" / "other" / "again.txt", "x");
    EXPECT_EQ(ReadAll(server.ShareFolder("other") / "again.txt"), "x");
}

// As a desktop user: the helper mounts through fusermount3 and the mount goes with it. Other users,
// root among them, see nothing of a user's shares, and the password is in no argument or
// environment of the helper.
TEST_F(NetShareTest, AUsersSharesAreTheirsAlone)
{
    constexpr uid_t kNobody = 65534;
    // With 0711, other users may pass through dir without listing it, so nobody can reach its home
    // below.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path home = dir / "user";
    fs::create_directory(home);
    // The home belongs to nobody, so the unprivileged child can make its mount folder there.
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const fs::path userNet = home / "net";
    const std::string helper = tarvel::test::ProgramForAnyUser(TARVEL_NETSHARE_HELPER);
    // Groups, then gid, then uid are dropped in that order, because setgid fails once root has
    // been given up; the alarm ends a child that hangs.
    auto asUser = [](const std::function<std::string()>& body) {
        const auto bytes = tarvel::test::BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
            ::alarm(120); // a stuck child must not outlive the test
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                return std::nullopt;
            const std::string text = body();
            return std::vector<unsigned char>(text.begin(), text.end());
        });
        // "child failed" covers both a child that produced nothing and one whose privilege drop
        // failed.
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("child failed");
    };

    const std::string user = asUser([&] {
        std::string log;
        ns::ShareMount own{helper, userNet.string()};
        log += "connect " + std::to_string(own.Connect("\\\\127.0.0.1\\data", server.user(), server.password()));
        std::ofstream(userNet / "127.0.0.1" / "data" / "mine.txt") << "from nobody";
        log += tarvel::platform::IsMountPoint(userNet.string()) ? " mounted" : " not mounted";
        own.Stop();
        log += tarvel::platform::IsMountPoint(userNet.string()) ? " still mounted" : " gone";
        return log;
    });
    // nobody's own connect succeeds, its mount shows, and Stop removes it again.
    EXPECT_EQ(user, "connect 0 mounted gone");
    EXPECT_EQ(ReadAll(server.ShareFolder("data") / "mine.txt"), "from nobody");
    EXPECT_FALSE(MountedAnywhere(userNet));

    ASSERT_EQ(mount.Connect("\\\\127.0.0.1\\data", server.user(), server.password()), 0u);
    const std::string other = asUser([&] {
        errno = 0;
        const bool listed = ::access((net / "127.0.0.1").c_str(), F_OK) == 0;
        return std::string(listed ? "listed" : std::strerror(errno));
    });
    // nobody is denied its own view of another user's mount: dir allows traversal, so the EACCES
    // comes from the mount.
    EXPECT_EQ(other, std::strerror(EACCES));
    for (const char* name : {"cmdline", "environ"}) {
        const std::string text = ReadAll(fs::path("/proc") / std::to_string(mount.helperPid()) / name);
        // Both files must be readable and nonempty, so an empty read cannot pass the password
        // check by default.
        EXPECT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find(server.password()), std::string::npos) << name;
    }
}

} // namespace
