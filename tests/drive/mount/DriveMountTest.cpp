// The whole drive on a real mount, served by tarvel-mount-tool in a child process and used through
// ordinary POSIX calls and programs from this process. Backing files are checked with an oracle
// built on OpenSSL.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/mounttable/MountTable.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/platform/dokan/FuseTransport.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;
using namespace tarvel::test::mount;
using tarvel::test::Bytes;
using tarvel::test::SqliteOracle;
using tarvel::test::TempDir;
using tarvel::test::boxoracle::Pattern;

namespace {

std::set<std::string> List(const fs::path& folder)
{
    std::set<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

std::string SelfExe()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every process below `parent` (children, their children, ...), read from /proc.
std::vector<pid_t> Descendants(pid_t parent)
{
    std::vector<std::pair<pid_t, pid_t>> all; // pid, parent
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadText(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            all.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> out = {parent};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : all)
            if (ppid == out[i]) out.push_back(pid);
    out.erase(out.begin());
    return out;
}

// A FUSE volume of another kind ("fuse.other") at the folder whose server is gone: served by a child
// that is killed once the volume is up. It answers ENOTCONN to everything, as a dead volume does.
void MountDeadVolumeOfAnotherKind(const fs::path& folder)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::close(ready[0]);
        char program[] = "other", dashO[] = "-o", options[] = "fsname=other,subtype=other";
        char* argv[] = {program, dashO, options, nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        fuse_lowlevel_ops ops{};
        fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        if (!session || fuse_session_mount(session, folder.c_str()) != 0) ::_exit(1);
        if (::write(ready[1], "m", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool mounted = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ASSERT_TRUE(mounted) << "the other volume did not come up";
}

std::size_t LineCount(const fs::path& file)
{
    const std::string text = ReadText(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The bookmark is written beside the mount, not before it: waits up to 20 s for the file to hold
// `lines` lines.
bool WaitForLines(const fs::path& file, std::size_t lines)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (LineCount(file) != lines) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class DriveMountTest : public ::testing::Test {
protected:
    TempDir dir{"drivemount"};
    DriveKeys keys;
    fs::path team = dir / "team";   // level 3, encrypted names
    fs::path plain = dir / "plain"; // level 0
    fs::path mine = dir / "mine";   // the personal safe, encrypted names
    fs::path mnt = dir / "mnt";
    fs::path db = dir / "_ZQPARecord.db";
    fs::path config = dir / "drive.json";
    fs::path home = dir / "config";
    std::unique_ptr<ToolMount> tool; // declared after dir: stopped before the folder goes

    void SetUp() override
    {
        for (const auto& p : {team, plain, mine, home}) fs::create_directories(p);
        std::ofstream(config) << MakeConfig(keys, db,
                                            {{"Team", team, 3, true, false},
                                             {"Plain", plain, 0, false, false},
                                             {"Mine", mine, 255, true, false}});
    }

    void Start()
    {
        tool = std::make_unique<ToolMount>(config, mnt, home, dir / "tool.log");
        ASSERT_TRUE(tool->WaitMounted()) << tool->Log();
    }

    fs::path TeamBacking(const std::vector<std::string>& components)
    {
        fs::path p = team;
        for (std::size_t i = 0; i < components.size(); ++i) {
            std::string name = components[i] + (i + 1 == components.size() ? ".QUORV" : "");
            p /= EncryptedComponent(name, keys.nameKey);
        }
        return p;
    }

    Bytes DecryptTeam(const fs::path& backing)
    {
        Bytes plainBytes;
        std::string error;
        EXPECT_TRUE(DecryptBackingFile(ReadBytes(backing), keys.levelKey3, plainBytes, error)) << error;
        return plainBytes;
    }
};

TEST_F(DriveMountTest, WriteReadRenameDeleteThroughTheMount)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(List(mnt), (std::set<std::string>{"Team", "Plain", "Mine"}));

    // Longer than one keystream period, so the period shows if it is wrong.
    const Bytes data = Pattern(10000, 3);
    WriteBytes(mnt / "Team" / "hello.txt", data);
    EXPECT_EQ(ReadBytes(mnt / "Team" / "hello.txt"), data);
    EXPECT_EQ(fs::file_size(mnt / "Team" / "hello.txt"), data.size());
    const fs::path backing = TeamBacking({"hello.txt"});
    ASSERT_TRUE(fs::exists(backing)) << "backing names: " << ::testing::PrintToString(List(team));
    EXPECT_EQ(fs::file_size(backing), data.size() + 1024);
    EXPECT_EQ(DecryptTeam(backing), data);

    fs::create_directory(mnt / "Team" / "docs");
    fs::rename(mnt / "Team" / "hello.txt", mnt / "Team" / "docs" / "greeting.txt");
    EXPECT_EQ(List(mnt / "Team"), (std::set<std::string>{"docs"}));
    EXPECT_EQ(List(mnt / "Team" / "docs"), (std::set<std::string>{"greeting.txt"}));
    EXPECT_FALSE(fs::exists(backing));
    EXPECT_EQ(DecryptTeam(TeamBacking({"docs", "greeting.txt"})), data);

    // A plain box stores bytes as they are; the personal safe wraps in both slots.
    WriteBytes(mnt / "Plain" / "a.txt", Bytes{'a', 'b', 'c'});
    EXPECT_EQ(ReadBytes(plain / "a.txt"), (Bytes{'a', 'b', 'c'}));
    const Bytes secret = Pattern(300, 9);
    WriteBytes(mnt / "Mine" / "p.bin", secret);
    const Bytes mineBacking = ReadBytes(mine / EncryptedComponent("p.bin.QUORV", keys.nameKey));
    Bytes out;
    std::string error;
    EXPECT_TRUE(DecryptBackingFile(mineBacking, keys.personalKey, out, error, 2)) << error;
    EXPECT_EQ(out, secret);
    EXPECT_TRUE(DecryptBackingFile(mineBacking, keys.levelKey3, out, error, 1)) << error;
    EXPECT_EQ(out, secret);

    fs::remove(mnt / "Team" / "docs" / "greeting.txt");
    fs::remove(mnt / "Team" / "docs");
    EXPECT_TRUE(List(team).empty());

    // The helper took the requests the way this binary asks for: over io_uring or the device.
    const pid_t helper = tool->HelperPid();
    ASSERT_GT(helper, 0) << "no drive helper under the tool";
    const auto rings = tarvel::test::RingsOf(helper);
    if (tarvel::test::RingTransportBuild())
        EXPECT_GT(rings.completions, 20u) << tool->Log();
    else
        EXPECT_EQ(0, rings.rings) << tool->Log();

    ASSERT_EQ(tool->Stop(), 0) << tool->Log();
    EXPECT_FALSE(IsMountPoint(mnt));
    EXPECT_FALSE(fs::exists(mnt)) << "the mount folder is removed at unmount";
    EXPECT_EQ(ReadText(home / "gtk-3.0" / "bookmarks"), "") << "the bookmark goes at unmount";

    // Every access was stored by the writer before the unmount ended, with this process's name.
    SqliteOracle oracle(db.string());
    auto rows =
        oracle.Rows("SELECT action, fileName, fileReName, filePath, isFile, processName FROM accessLog "
                    "ORDER BY accessTime");
    const std::string exe = SelfExe();
    for (const std::string& expected : {
             "3|hello.txt||/Team|1|" + exe,
             "2|hello.txt||/Team|1|" + exe,
             "1|hello.txt||/Team|1|" + exe,
             "3|docs||/Team|0|" + exe,
             "5|hello.txt|greeting.txt|/Team|1|" + exe,
             "4|greeting.txt||/Team/docs|1|" + exe,
             "4|docs||/Team|0|" + exe,
         }) {
        EXPECT_NE(std::find(rows.begin(), rows.end(), expected), rows.end())
            << expected << "\nstored:\n"
            << ::testing::PrintToString(rows);
    }
    // Creating a file in a plain box is not recorded.
    for (const auto& row : rows) EXPECT_NE(row.rfind("3|a.txt|", 0), 0u) << row;
}

// Random operations on one file through the mount and on a shadow plain file beside it; the
// contents must always be equal and the backing file one header longer. Two descriptors work on the
// file at once, either may be reopened with O_TRUNC (the other goes on under the file's new key),
// and the file may be unlinked while both stay open. The seed is printed; TARVEL_RANDOM_SEED replays
// one.
TEST_F(DriveMountTest, RandomOperationsMatchAPlainFile)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    unsigned seed = std::random_device{}();
    if (const char* chosen = std::getenv("TARVEL_RANDOM_SEED"))
        seed = static_cast<unsigned>(std::stoul(chosen));
    std::printf("random seed %u (TARVEL_RANDOM_SEED replays it)\n", seed);
    SCOPED_TRACE("TARVEL_RANDOM_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const fs::path shadow = dir / "shadow.bin";
    std::string name = "f0.bin";
    bool unlinked = false; // the file's name is gone while both descriptors hold it
    auto onDrive = [&] { return mnt / "Team" / name; };

    int fds[2] = {::open(onDrive().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), -1};
    ASSERT_GE(fds[0], 0);
    fds[1] = ::open(onDrive().c_str(), O_RDWR);
    ASSERT_GE(fds[1], 0);
    int sd = ::open(shadow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(sd, 0);
    std::vector<unsigned char> buf, got, want;
    const int kOps = 3000;
    for (int op = 0; op < kOps; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        const std::size_t kind = uniform(0, 99);
        const int fd = fds[uniform(0, 1)];
        const off_t size = ::lseek(sd, 0, SEEK_END);
        do {                 // break: the operation does not apply now
            if (kind < 33) { // pwrite, sometimes past the end (a hole)
                std::size_t len = uniform(1, 20000);
                off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 6000));
                buf.resize(len);
                for (auto& b : buf) b = static_cast<unsigned char>(rng());
                ASSERT_EQ(::pwrite(fd, buf.data(), len, off), static_cast<ssize_t>(len))
                    << std::strerror(errno);
                ASSERT_EQ(::pwrite(sd, buf.data(), len, off), static_cast<ssize_t>(len));
            } else if (kind < 63) { // pread anywhere, also past the end
                std::size_t len = uniform(1, 20000);
                off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 100));
                got.assign(len, 0);
                want.assign(len, 0);
                ssize_t g = ::pread(fd, got.data(), len, off);
                ssize_t w = ::pread(sd, want.data(), len, off);
                ASSERT_EQ(g, w);
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::max<ssize_t>(g, 0), want.begin()));
            } else if (kind < 73) { // truncate up or down
                off_t to = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) * 2 + 100));
                ASSERT_EQ(::ftruncate(fd, to), 0) << std::strerror(errno);
                ASSERT_EQ(::ftruncate(sd, to), 0);
            } else if (kind < 82) {  // append through O_APPEND
                if (unlinked) break; // needs the name
                std::size_t len = uniform(1, 5000);
                buf.resize(len);
                for (auto& b : buf) b = static_cast<unsigned char>(rng());
                int af = ::open(onDrive().c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(af, 0) << std::strerror(errno);
                ASSERT_EQ(::write(af, buf.data(), len), static_cast<ssize_t>(len));
                ASSERT_EQ(::close(af), 0);
                ASSERT_EQ(::pwrite(sd, buf.data(), len, size), static_cast<ssize_t>(len));
            } else if (kind < 90) {  // reopen one descriptor with O_TRUNC; the other stays open
                if (unlinked) break; // needs the name
                const std::size_t which = uniform(0, 1);
                ASSERT_EQ(::close(fds[which]), 0);
                fds[which] = ::open(onDrive().c_str(), O_RDWR | O_TRUNC);
                ASSERT_GE(fds[which], 0) << std::strerror(errno);
                ASSERT_EQ(::ftruncate(sd, 0), 0);
            } else if (kind < 95) {  // rename while open
                if (unlinked) break; // needs the name
                std::string next = "f" + std::to_string(op) + ".bin";
                ASSERT_EQ(::rename(onDrive().c_str(), (mnt / "Team" / next).c_str()), 0)
                    << std::strerror(errno);
                name = next;
            } else if (!unlinked) { // unlink while both descriptors stay open
                ASSERT_EQ(::unlink(onDrive().c_str()), 0) << std::strerror(errno);
                unlinked = true;
            } else { // done with the unlinked file: a new one under a new name
                for (int& open : fds) ASSERT_EQ(::close(open), 0);
                name = "f" + std::to_string(op) + ".bin";
                fds[0] = ::open(onDrive().c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                ASSERT_GE(fds[0], 0) << std::strerror(errno);
                fds[1] = ::open(onDrive().c_str(), O_RDWR);
                ASSERT_GE(fds[1], 0) << std::strerror(errno);
                ASSERT_EQ(::ftruncate(sd, 0), 0);
                unlinked = false;
            }
        } while (false);
        if (op % 100 == 99 || op == kOps - 1) {
            const Bytes shadowBytes = ReadBytes(shadow);
            for (int open : fds) {
                got.assign(shadowBytes.size() + 1, 0);
                ASSERT_EQ(::pread(open, got.data(), got.size(), 0), static_cast<ssize_t>(shadowBytes.size()));
                ASSERT_TRUE(std::equal(shadowBytes.begin(), shadowBytes.end(), got.begin()));
            }
            if (unlinked) continue;
            ASSERT_EQ(::fsync(fds[0]), 0);
            ASSERT_EQ(ReadBytes(onDrive()), shadowBytes);
            const fs::path backing = TeamBacking({name});
            ASSERT_EQ(fs::file_size(backing), shadowBytes.size() + 1024);
            ASSERT_EQ(DecryptTeam(backing), shadowBytes);
        }
    }
    for (int open : fds) ::close(open);
    ::close(sd);
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// The way of temporary files: open, take the name away, go on using the descriptors. Attributes
// and their changes reach the open file through any of its descriptors until the last close, and
// never the file that holds the name by then.
TEST_F(DriveMountTest, AnOpenFileWithoutANameKeepsItsAttributesUntilTheLastClose)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* box;
        bool byRename; // the name goes to another file (rename onto it) rather than by unlink
    };
    for (const Case& c : {Case{"Team", false}, Case{"Team", true}, Case{"Plain", false}, Case{"Plain", true}}) {
        SCOPED_TRACE(std::string(c.box) + (c.byRename ? ", renamed onto" : ", unlinked"));
        const fs::path file = mnt / c.box / "tmp.bin";
        struct Fd {
            int fd;
            ~Fd()
            {
                if (fd >= 0) ::close(fd);
            }
        };
        // Made by a create, and opened once more read-only: the kernel knows each open otherwise.
        Fd writer{::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644)};
        ASSERT_GE(writer.fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(writer.fd, "hello", 5), 5);
        Fd reader{::open(file.c_str(), O_RDONLY)};
        ASSERT_GE(reader.fd, 0) << std::strerror(errno);

        if (c.byRename) {
            WriteBytes(mnt / c.box / "new.bin", Bytes{'n', 'e', 'w'});
            ASSERT_EQ(::rename((mnt / c.box / "new.bin").c_str(), file.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
            // A new file under the old name: nothing done through the old descriptors may touch it.
            WriteBytes(file, Bytes{'n', 'e', 'w'});
        }

        for (int fd : {writer.fd, reader.fd}) {
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
            EXPECT_EQ(st.st_nlink, 0u);
            EXPECT_EQ(st.st_size, 5);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
        // Mode and times change through either descriptor, also the read-only one.
        for (int fd : {reader.fd, writer.fd}) {
            for (mode_t mode : {mode_t{0444}, mode_t{0644}}) {
                ASSERT_EQ(::fchmod(fd, mode), 0) << std::strerror(errno);
                struct stat st {};
                ASSERT_EQ(::fstat(writer.fd, &st), 0) << std::strerror(errno);
                EXPECT_EQ(st.st_mode & 0777, mode);
            }
            const timespec times[2] = {{1000000000, 0}, {1100000000 + fd, 0}};
            ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
            struct stat st {};
            ASSERT_EQ(::fstat(reader.fd, &st), 0) << std::strerror(errno);
            EXPECT_EQ(st.st_mtim.tv_sec, 1100000000 + fd);
        }
        ASSERT_EQ(::fchmod(reader.fd, 0444), 0) << std::strerror(errno);
        // Content goes on as before.
        ASSERT_EQ(::pwrite(writer.fd, "HELLO!", 6, 0), 6);
        ASSERT_EQ(::ftruncate(writer.fd, 4), 0) << std::strerror(errno);
        char back[16]{};
        ASSERT_EQ(::pread(reader.fd, back, sizeof back, 0), 4);
        EXPECT_EQ(std::string(back, 4), "HELL");
        struct stat st {};
        ASSERT_EQ(::fstat(reader.fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 4);

        // The file under the name was left alone.
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadBytes(file), (Bytes{'n', 'e', 'w'}));
        ::close(writer.fd);
        writer.fd = -1;
        ASSERT_EQ(::fstat(reader.fd, &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_nlink, 0u);
        ::close(reader.fd);
        reader.fd = -1;
        ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    }
    // A folder held open while it is removed answers too.
    ASSERT_EQ(::mkdir((mnt / "Team" / "gone").c_str(), 0755), 0) << std::strerror(errno);
    const int folder = ::open((mnt / "Team" / "gone").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0) << std::strerror(errno);
    ASSERT_EQ(::rmdir((mnt / "Team" / "gone").c_str()), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(::fstat(folder, &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(folder);

    EXPECT_TRUE(List(team).empty()) << ::testing::PrintToString(List(team));
    EXPECT_TRUE(List(plain).empty()) << ::testing::PrintToString(List(plain));
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

TEST_F(DriveMountTest, TwoProcessesWriteAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::size_t size = 3 << 20;
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = ::fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            const Bytes data = Pattern(size, static_cast<unsigned char>(i + 1));
            fs::path file = mnt / "Team" / ("w" + std::to_string(i) + ".bin");
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) ::_exit(1);
            for (std::size_t off = 0; off < size; off += 65536) {
                if (::pwrite(fd, data.data() + off, 65536, static_cast<off_t>(off)) != 65536) ::_exit(2);
            }
            ::_exit(::close(fd) == 0 ? 0 : 3);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int i = 0; i < 2; ++i) {
        const Bytes data = Pattern(size, static_cast<unsigned char>(i + 1));
        EXPECT_EQ(ReadBytes(mnt / "Team" / ("w" + std::to_string(i) + ".bin")), data);
        EXPECT_EQ(DecryptTeam(TeamBacking({"w" + std::to_string(i) + ".bin"})), data);
    }
}

TEST_F(DriveMountTest, CopyATreeInAndOutAndMoveBetweenBoxes)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    WriteBytes(tree / "top.txt", Pattern(5000, 1));
    WriteBytes(tree / "empty.txt", Bytes{});
    WriteBytes(tree / "sub" / "mid.bin", Pattern(70000, 2));
    WriteBytes(tree / "sub" / "deeper" / "low.bin", Pattern(4096, 3));

    ASSERT_EQ(RunProgram({"cp", "-r", tree.string(), (mnt / "Team").string()}, 30s), 0);
    ASSERT_EQ(RunProgram({"cp", "-r", (mnt / "Team" / "tree").string(), (dir / "back").string()}, 30s), 0);
    for (const char* rel : {"top.txt", "empty.txt", "sub/mid.bin", "sub/deeper/low.bin"}) {
        EXPECT_EQ(ReadBytes(dir / "back" / rel), ReadBytes(tree / rel)) << rel;
    }
    EXPECT_EQ(DecryptTeam(TeamBacking({"tree", "sub", "mid.bin"})), Pattern(70000, 2));

    // Boxes with other rules store differently, so a move between them must copy: the result in the
    // plain box is plain bytes under the plain name.
    ASSERT_EQ(RunProgram({"mv", (mnt / "Team" / "tree" / "top.txt").string(), (mnt / "Plain").string()}, 30s,
                         dir / "mv.log"),
              0)
        << ReadText(dir / "mv.log");
    EXPECT_EQ(ReadBytes(plain / "top.txt"), Pattern(5000, 1));
    EXPECT_EQ(ReadBytes(mnt / "Plain" / "top.txt"), Pattern(5000, 1));
    EXPECT_FALSE(fs::exists(mnt / "Team" / "tree" / "top.txt"));
    EXPECT_FALSE(fs::exists(TeamBacking({"tree", "top.txt"})));
}

TEST_F(DriveMountTest, UnmountWithAFileOpenEndsWithinABound)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = ::open((mnt / "Team" / "held.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tool->Stop(15s), 0) << tool->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(IsMountPoint(mnt));
    ::close(fd);
}

TEST_F(DriveMountTest, KillingTheHostReleasesTheMountPoint)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    tool->Signal(SIGKILL);
    ASSERT_TRUE(tool->WaitEnded(10s));
    EXPECT_TRUE(WaitForMountState(mnt, false, 10s)) << "a dead host left its mount behind";
}

// Killed together with its unmount watcher, the drive leaves a dead volume and its bookmark behind;
// the next mount at the folder detaches that volume and takes its place with one bookmark, and its
// clean stop leaves no mount, folder or bookmark.
TEST_F(DriveMountTest, NextMountReplacesTheVolumeOfADriveKilledWithItsWatcher)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path bookmarks = home / "gtk-3.0" / "bookmarks";
    ASSERT_TRUE(WaitForLines(bookmarks, 1)) << ReadText(bookmarks);
    // Everything is stopped before anything dies: a watcher that saw its host die first would
    // still detach the volume.
    tool->Signal(SIGSTOP);
    const auto helpers = Descendants(tool->pid());
    ASSERT_FALSE(helpers.empty()) << "no unmount watcher";
    for (pid_t helper : helpers) ::kill(helper, SIGSTOP);
    for (pid_t helper : Descendants(tool->pid())) ::kill(helper, SIGSTOP);
    for (pid_t helper : Descendants(tool->pid())) ::kill(helper, SIGKILL);
    for (pid_t helper : helpers) ::kill(helper, SIGKILL);
    tool->Signal(SIGKILL);
    ASSERT_TRUE(tool->WaitEnded(10s));
    ASSERT_TRUE(IsMountPoint(mnt)) << "nobody was left to detach the volume";

    // The first ToolMount is not replaced: its end would detach whatever is at the folder.
    // The dead volume is a mount point too: the new one is up once the tool says so.
    ToolMount next(config, mnt, home, dir / "next.log");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (next.Log().find("tarvel-mount-tool: mounted") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(next.Log().find("tarvel-mount-tool: mounted"), std::string::npos) << next.Log();
    WriteBytes(mnt / "Team" / "again.txt", Bytes{'o', 'k'});
    EXPECT_EQ(ReadBytes(mnt / "Team" / "again.txt"), (Bytes{'o', 'k'}));
    EXPECT_EQ(LineCount(bookmarks), 1u) << "the dead drive's line is the new one's: " << ReadText(bookmarks);
    ASSERT_EQ(next.Stop(), 0) << next.Log();
    EXPECT_FALSE(IsMountPoint(mnt));
    EXPECT_FALSE(fs::exists(mnt));
    EXPECT_EQ(ReadText(bookmarks), "");
}

// A killed drive's bookmark lines go at the next mount: this folder under an older label, and a
// letter folder of the mount base that holds no volume. Other programs' lines stay.
TEST_F(DriveMountTest, NextMountRemovesTheBookmarksAKilledDriveLeft)
{
    const fs::path base = dir / "base";
    fs::create_directories(base / "Q");
    tarvel::test::ScopedEnv mountBase("TARVEL_MOUNT_BASE", base.string());
    const fs::path bookmarks = home / "gtk-3.0" / "bookmarks";
    fs::create_directories(bookmarks.parent_path());
    const std::string others = "file:///home/someone/Documents Documents\nsftp://example/share Remote\n";
    std::ofstream(bookmarks) << others << "file://" << (base / "Q").string() << " Tarvel\nfile://"
                             << mnt.string() << " Older label\n";

    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string expected = others + "file://" + mnt.string() + " Tarvel\n";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ReadText(bookmarks) != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ReadText(bookmarks), expected);
    ASSERT_EQ(tool->Stop(), 0) << tool->Log();
    EXPECT_EQ(ReadText(bookmarks), others);
    EXPECT_TRUE(fs::is_directory(base / "Q")) << "a letter's folder stays";
}

// A dead volume that is not the drive's is somebody else's: the mount is refused and the volume
// stays where it is.
TEST_F(DriveMountTest, DeadVolumeOfAnotherKindIsRefusedAndLeftInPlace)
{
    fs::create_directories(mnt);
    struct Detacher {
        fs::path folder;
        ~Detacher()
        {
            if (IsMountPoint(folder)) DetachMount(folder);
        }
    } detacher{mnt};
    ASSERT_NO_FATAL_FAILURE(MountDeadVolumeOfAnotherKind(mnt));
    ASSERT_TRUE(IsMountPoint(mnt));
    const fs::path log = dir / "refused.log";
    EXPECT_EQ(RunProgram({MountToolPath(), config.string(), mnt.string()}, 15s, log,
                         {"XDG_CONFIG_HOME=" + home.string()}),
              2)
        << ReadText(log);
    EXPECT_TRUE(IsMountPoint(mnt)) << "somebody else's volume was taken down";
}

TEST_F(DriveMountTest, MountFolderThatCannotTakeAVolumeIsRefusedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The same folder again, now a mount point; then a file; then a folder with content.
    const fs::path file = dir / "file";
    WriteBytes(file, Bytes{'x'});
    const fs::path full = dir / "full";
    fs::create_directory(full);
    WriteBytes(full / "f", Bytes{'x'});
    for (const fs::path& target : {mnt, file, full}) {
        const fs::path log = dir / ("refused-" + target.filename().string() + ".log");
        auto status = RunProgram({MountToolPath(), config.string(), target.string()}, 15s, log,
                                 {"XDG_CONFIG_HOME=" + home.string()});
        EXPECT_EQ(status, 2) << target << ": " << ReadText(log);
        EXPECT_NE(ReadText(log).find("mount folder"), std::string::npos) << ReadText(log);
    }
    EXPECT_TRUE(IsMountPoint(mnt)) << "the running drive stays";
    EXPECT_EQ(ReadBytes(full / "f"), Bytes{'x'});
}

// "x.quorv" beside "x.QUORV" (copied in from a system that ignores case) is listed once, as the
// file a lookup of "x" opens; a lone "x.Quorv" is still listed.
TEST_F(DriveMountTest, AFileWhoseSuffixDiffersInCaseIsListedOnce)
{
    const fs::path level = dir / "level"; // level 3, plain names
    fs::create_directories(level);
    std::ofstream(config) << MakeConfig(keys, db, {{"Team", team, 3, true, false}, {"Level", level, 3, false, false}});
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes first{'f', 'i', 'r', 's', 't'};
    const Bytes longer{'l', 'o', 'n', 'g', 'e', 'r', '!'};
    WriteBytes(mnt / "Level" / "dup", first);
    WriteBytes(mnt / "Level" / "other", longer);
    WriteBytes(mnt / "Level" / "lone", longer);
    fs::rename(level / "other.QUORV", level / "dup.quorv");
    fs::rename(level / "lone.QUORV", level / "lone.Quorv");
    WriteBytes(mnt / "Team" / "dup", first);
    WriteBytes(mnt / "Team" / "other", longer);
    fs::rename(TeamBacking({"other"}), team / EncryptedComponent("dup.quorv", keys.nameKey));

    for (const char* box : {"Level", "Team"}) {
        SCOPED_TRACE(box);
        std::vector<std::string> names;
        DIR* d = ::opendir((mnt / box).c_str());
        ASSERT_NE(d, nullptr) << std::strerror(errno);
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::strcmp(box, "Level") == 0 ? std::vector<std::string>{"dup", "lone"}
                                                         : std::vector<std::string>{"dup"}));
        EXPECT_EQ(fs::file_size(mnt / box / "dup"), first.size());
        EXPECT_EQ(ReadBytes(mnt / box / "dup"), first);
    }
    EXPECT_EQ(ReadBytes(mnt / "Level" / "lone"), longer);
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// A box whose backing folder is the mount folder, holds it or lies in it would make the drive ask
// itself for its own listing: the tool refuses it before anything is mounted, naming the box.
TEST_F(DriveMountTest, ABoxOverlappingTheMountFolderIsRefusedByName)
{
    fs::create_directories(mnt / "inner");
    for (const fs::path& backing : {mnt, mnt / "inner", dir.path()}) {
        SCOPED_TRACE(backing.string());
        const fs::path loopConfig = dir / "loop.json";
        std::ofstream(loopConfig) << MakeConfig(keys, db, {{"Team", team, 3, true, false}, {"Loop", backing, 0, false, false}});
        const fs::path log = dir / "loop.log";
        fs::remove(log);
        EXPECT_EQ(RunProgram({MountToolPath(), loopConfig.string(), mnt.string()}, 15s, log,
                             {"XDG_CONFIG_HOME=" + home.string()}),
                  2)
            << ReadText(log);
        EXPECT_NE(ReadText(log).find("box \"Loop\""), std::string::npos) << ReadText(log);
        EXPECT_FALSE(IsMountPoint(mnt));
    }
}

// SIGTERM while the tool is still starting (here: waiting to read its configuration) is held until
// the tool can act on it, and ends it cleanly instead of by the signal's default action.
TEST_F(DriveMountTest, StopSignalDuringStartUpEndsTheToolCleanly)
{
    const fs::path fifo = dir / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    tool = std::make_unique<ToolMount>(fifo, mnt, home, dir / "tool.log");
    // Blocked from the first instruction of main, so blocked by the time it waits for the file.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Only once the tool's own image runs: the spawning child blocks every signal until its exec.
    const fs::path toolImage = fs::canonical(MountToolPath());
    auto termBlocked = [&] {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(tool->pid()) + "/exe", ec) != toolImage) return 0ull;
        std::ifstream status("/proc/" + std::to_string(tool->pid()) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ull;
    };
    bool blocked = false;
    while (!(blocked = termBlocked()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(blocked) << "SIGTERM is not blocked while the tool starts";
    tool->Signal(SIGTERM);
    int writer = -1;
    while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string text = ReadText(config);
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
    const auto status = tool->WaitEnded(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << tool->Log();
    EXPECT_FALSE(IsMountPoint(mnt));

    // Later in the start: while the configuration is checked, the mount starts, the volume comes up.
    for (int delayMs : {0, 2, 5, 10, 20, 50, 100}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms into main");
        tool.reset(); // the old one first: its end detaches whatever it finds at the folder
        tool = std::make_unique<ToolMount>(config, mnt, home, dir / "tool.log");
        const auto until = std::chrono::steady_clock::now() + 20s;
        // Blocked, or taken in the main loop's wait (which lifts the block while it waits).
        auto ready = [&] {
            return termBlocked() || ReadText("/proc/" + std::to_string(tool->pid()) + "/wchan").find("sigtimedwait") !=
                                        std::string::npos;
        };
        bool isReady = false;
        while (!(isReady = ready()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(200us);
        ASSERT_TRUE(isReady) << "SIGTERM is not blocked while the tool starts";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        tool->Signal(SIGTERM);
        const auto ended = tool->WaitEnded(60s);
        ASSERT_TRUE(ended.has_value()) << "the tool did not end\n" << tool->Log();
        EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended << "\n" << tool->Log();
        EXPECT_TRUE(WaitForMountState(mnt, false, 10s));
    }
}

// A FUSE volume at the mount folder whose server is gone answers nothing but errors; it is
// another's, so the tool refuses the folder (2) rather than failing to mount over it (1). The dead
// volume lives in a mount namespace of the tool's own, so it goes when the tool ends.
TEST_F(DriveMountTest, ADeadVolumeAtTheMountFolderIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    fs::create_directory(mnt);
    const fs::path log = dir / "dead.log";
    const std::string toolPath = MountToolPath();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(90);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(91);
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        if (fd < 0 || ::mount("dead", mnt.c_str(), "fuse.dead", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            ::_exit(92);
        ::close(fd); // the server goes: the connection ends
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        ::execl(toolPath.c_str(), toolPath.c_str(), config.c_str(), mnt.c_str(), static_cast<char*>(nullptr));
        ::_exit(93);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the tool did not end\n" << ReadText(log);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    ASSERT_LT(WEXITSTATUS(status), 90) << "no dead FUSE volume could be made (" << WEXITSTATUS(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 2) << ReadText(log);
    EXPECT_NE(ReadText(log).find("mount folder"), std::string::npos) << ReadText(log);
}

TEST_F(DriveMountTest, BadConfigurationExitsWithTwo)
{
    std::ofstream(dir / "bad.json") << "{\"volumeLabel\": \"Tarvel\"}";
    const fs::path log = dir / "bad.log";
    EXPECT_EQ(RunProgram({MountToolPath(), (dir / "bad.json").string(), mnt.string()}, 10s, log), 2);
    EXPECT_NE(ReadText(log).find("\"personalLevel\" is missing"), std::string::npos) << ReadText(log);
    EXPECT_EQ(RunProgram({MountToolPath(), config.string()}, 10s, log), 2);
    EXPECT_FALSE(IsMountPoint(mnt));
}

} // namespace
