// The whole drive on a real mount, served by tarvel-mount-tool in a child process and used through
// ordinary POSIX calls and programs from this process. Backing files are checked with an oracle
// built on OpenSSL.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/platform/dokan/FuseTransport.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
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
// contents must always be equal and the backing file one header longer.
TEST_F(DriveMountTest, RandomOperationsMatchAPlainFile)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const unsigned seed = 20261212;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const fs::path shadow = dir / "shadow.bin";
    std::string name = "f0.bin";
    auto onDrive = [&] { return mnt / "Team" / name; };

    int fd = ::open(onDrive().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int sd = ::open(shadow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_GE(sd, 0);
    std::vector<unsigned char> buf, got, want;
    const int kOps = 3000;
    for (int op = 0; op < kOps; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        const std::size_t kind = uniform(0, 99);
        const off_t size = ::lseek(sd, 0, SEEK_END);
        if (kind < 35) { // pwrite, sometimes past the end (a hole)
            std::size_t len = uniform(1, 20000);
            off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 6000));
            buf.resize(len);
            for (auto& b : buf) b = static_cast<unsigned char>(rng());
            ASSERT_EQ(::pwrite(fd, buf.data(), len, off), static_cast<ssize_t>(len));
            ASSERT_EQ(::pwrite(sd, buf.data(), len, off), static_cast<ssize_t>(len));
        } else if (kind < 65) { // pread anywhere, also past the end
            std::size_t len = uniform(1, 20000);
            off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 100));
            got.assign(len, 0);
            want.assign(len, 0);
            ssize_t g = ::pread(fd, got.data(), len, off);
            ssize_t w = ::pread(sd, want.data(), len, off);
            ASSERT_EQ(g, w);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::max<ssize_t>(g, 0), want.begin()));
        } else if (kind < 75) { // truncate up or down
            off_t to = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) * 2 + 100));
            ASSERT_EQ(::ftruncate(fd, to), 0) << std::strerror(errno);
            ASSERT_EQ(::ftruncate(sd, to), 0);
        } else if (kind < 85) { // append through O_APPEND
            std::size_t len = uniform(1, 5000);
            buf.resize(len);
            for (auto& b : buf) b = static_cast<unsigned char>(rng());
            int af = ::open(onDrive().c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(af, 0) << std::strerror(errno);
            ASSERT_EQ(::write(af, buf.data(), len), static_cast<ssize_t>(len));
            ASSERT_EQ(::close(af), 0);
            ASSERT_EQ(::pwrite(sd, buf.data(), len, size), static_cast<ssize_t>(len));
        } else if (kind < 92) { // reopen with O_TRUNC
            ASSERT_EQ(::close(fd), 0);
            fd = ::open(onDrive().c_str(), O_RDWR | O_TRUNC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::ftruncate(sd, 0), 0);
        } else { // rename while open
            std::string next = "f" + std::to_string(op) + ".bin";
            ASSERT_EQ(::rename(onDrive().c_str(), (mnt / "Team" / next).c_str()), 0) << std::strerror(errno);
            name = next;
        }
        if (op % 100 == 99 || op == kOps - 1) {
            ASSERT_EQ(::fsync(fd), 0);
            const Bytes shadowBytes = ReadBytes(shadow);
            ASSERT_EQ(ReadBytes(onDrive()), shadowBytes);
            const fs::path backing = TeamBacking({name});
            ASSERT_EQ(fs::file_size(backing), shadowBytes.size() + 1024);
            ASSERT_EQ(DecryptTeam(backing), shadowBytes);
        }
    }
    ::close(fd);
    ::close(sd);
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
        auto status = RunProgram({TARVEL_MOUNT_TOOL, config.string(), target.string()}, 15s, log,
                                 {"XDG_CONFIG_HOME=" + home.string()});
        EXPECT_EQ(status, 2) << target << ": " << ReadText(log);
        EXPECT_NE(ReadText(log).find("mount folder"), std::string::npos) << ReadText(log);
    }
    EXPECT_TRUE(IsMountPoint(mnt)) << "the running drive stays";
    EXPECT_EQ(ReadBytes(full / "f"), Bytes{'x'});
}

TEST_F(DriveMountTest, BadConfigurationExitsWithTwo)
{
    std::ofstream(dir / "bad.json") << "{\"volumeLabel\": \"Tarvel\"}";
    const fs::path log = dir / "bad.log";
    EXPECT_EQ(RunProgram({TARVEL_MOUNT_TOOL, (dir / "bad.json").string(), mnt.string()}, 10s, log), 2);
    EXPECT_NE(ReadText(log).find("\"personalLevel\" is missing"), std::string::npos) << ReadText(log);
    EXPECT_EQ(RunProgram({TARVEL_MOUNT_TOOL, config.string()}, 10s, log), 2);
    EXPECT_FALSE(IsMountPoint(mnt));
}

} // namespace
