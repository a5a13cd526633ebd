// The drive served by its helper process: what happens when the controlling process or the helper is
// killed, key replacements reaching the helper, and SIGKILLs of the mount tool at random moments.
// Every test makes this process a subreaper, so the helper and its watcher come back to it once their
// parent dies and the test can see them end; anything still alive at the end is killed and reaped.

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "drive/mount/MappingDisk.h"
#include "platform/dokan/DokanHost.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/AnyUser.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using namespace tarvel::test::mount;
using tarvel::test::Bytes;
using tarvel::test::RssAnon;
using tarvel::test::ScopedEnv;
using tarvel::test::SqliteOracle;
using tarvel::test::TempDir;
using tarvel::test::boxoracle::Base64Chars;
using tarvel::test::boxoracle::Pattern;

namespace {

// Bounds for things that take milliseconds here; generous for a loaded machine.
constexpr auto kEndBound = 60s;

bool Mounted(const fs::path& folder)
{
    return tarvel::platform::IsMountPoint(folder.string());
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether a thread of the process waits in the kernel's teardown of a FUSE connection. Over io_uring
// the teardown waits for every ring entry that holds a request; a host that stopped its ring threads
// with such an entry on a ring it still holds open would wait there for ever, and no signal ends it.
// Seen for a second on end, it is that fault: the test fails at once rather than wait out its bound.
bool StuckInFuseTeardown(pid_t pid)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string wchan;
        std::ifstream(task.path() / "wchan") >> wchan;
        if (wchan == "fuse_wait_aborted") return true;
    }
    return false;
}

bool AnyChildStuckInFuseTeardown()
{
    for (pid_t child : ChildrenOf(::getpid()))
        if (StuckInFuseTeardown(child)) return true;
    return false;
}

// Reaps every child (and orphan handed to this subreaper) until none is left; false when some still
// ran at the deadline. With stuck given, a child stuck in the kernel as above ends the wait early and
// sets it.
bool ReapAll(std::chrono::milliseconds limit, bool* stuck = nullptr)
{
    int stuckSeen = 0;
    return WaitUntil(
        [&] {
            for (;;) {
                const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
                if (r > 0) continue;
                if (r < 0 && errno == ECHILD) return true;
                break;
            }
            // Seen stuck for a second on end: it will not come back.
            stuckSeen = stuck && AnyChildStuckInFuseTeardown() ? stuckSeen + 1 : 0;
            if (stuckSeen >= 100) {
                *stuck = true;
                return true;
            }
            return false;
        },
        limit);
}

#define FAIL_IF_STUCK_IN_KERNEL(stuck)                                                                       \
    if (stuck)                                                                                               \
    FAIL() << "a process of the drive is stuck in the kernel's FUSE teardown over io_uring (a ring "        \
              "entry holds a request no thread will answer)"

// Ends whatever is left (a test that failed half-way) so that nothing outlives the test.
void KillAllChildren()
{
    for (int round = 0; round < 50; ++round) {
        const auto children = ChildrenOf(::getpid());
        if (children.empty()) break;
        for (pid_t child : children) ::kill(child, SIGKILL);
        ReapAll(200ms);
    }
}

pid_t HelperOf(pid_t parent)
{
    for (pid_t child : ChildrenOf(parent)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "tarvel-drive")
            return child;
    }
    return -1;
}

std::string Base64Text(const Bytes& key)
{
    auto chars = Base64Chars(key);
    return std::string(chars.begin(), chars.end());
}

// A process that reads a file on the drive over and over until an open or read fails, then writes the
// errno of that failure to the pipe and exits. Reports 0 for a read that returned other bytes than
// were written.
pid_t StartReader(const fs::path& file, const Bytes& expected, int reportFd)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<unsigned char> buf(expected.size());
    int result = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) {
            result = errno;
            break;
        }
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
        const int readError = errno;
        ::close(fd);
        if (n < 0) {
            result = readError;
            break;
        }
        // A read cut short by the volume's end is no fault; bytes other than those written are.
        if (!std::equal(buf.begin(), buf.begin() + n, expected.begin())) break;
    }
    [[maybe_unused]] ssize_t w = ::write(reportFd, &result, sizeof result);
    ::_exit(0);
}

class DriveHelperTest : public ::testing::Test {
protected:
    TempDir dir{"drivehelper"};
    DriveKeys keys;
    fs::path team = dir / "team"; // level 3, plain names
    fs::path mnt = dir / "mnt";
    fs::path db = dir / "_ZQPARecord.db";
    fs::path config = dir / "drive.json";
    fs::path home = dir / "config";
    ScopedEnv configHome{"XDG_CONFIG_HOME", home.string()};

    void SetUp() override
    {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(team);
        fs::create_directories(home);
        std::ofstream(config) << MakeConfig(keys, db, {{"Team", team, 3, false, false}});
    }

    void TearDown() override
    {
        KillAllChildren();
        if (WaitUntil([&] { return !Mounted(mnt); }, kEndBound)) return;
        ADD_FAILURE() << "a mount stayed";
        ::umount2(mnt.c_str(), MNT_DETACH);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    Bytes Decrypt(const fs::path& backing, const Bytes& levelKey)
    {
        Bytes plain;
        std::string error;
        EXPECT_TRUE(DecryptBackingFile(ReadBytes(backing), levelKey, plain, error))
            << backing << ": " << error;
        return plain;
    }
};

TEST_F(DriveHelperTest, ControllerKilledWhileAnotherProcessReads)
{
    ToolMount tool(config, mnt, home, dir / "tool.log");
    ASSERT_TRUE(tool.WaitMounted(30s)) << tool.Log();
    const Bytes data = Pattern(100000, 5);
    WriteBytes(mnt / "Team" / "kept.bin", data);
    ASSERT_TRUE(WaitUntil([&] { return tool.HelperPid() > 0; }, 10s));
    const pid_t helper = tool.HelperPid();

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t reader = StartReader(mnt / "Team" / "kept.bin", data, report[1]);
    ASSERT_GT(reader, 0);
    ::close(report[1]);
    std::this_thread::sleep_for(200ms); // the reader is at work

    tool.Signal(SIGKILL);
    ASSERT_TRUE(tool.WaitEnded(kEndBound));
    // The helper ends its volume and exits by itself: its socket closed with the tool.
    bool stuck = false;
    int stuckSeen = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (::waitpid(helper, nullptr, WNOHANG) == helper) return true;
            stuckSeen = StuckInFuseTeardown(helper) ? stuckSeen + 1 : 0;
            return (stuck = stuckSeen >= 100);
        },
        kEndBound))
        << "the helper outlived its controller\n"
        << tool.Log();
    FAIL_IF_STUCK_IN_KERNEL(stuck);
    EXPECT_TRUE(WaitUntil([&] { return !Mounted(mnt); }, kEndBound)) << "the volume outlived its controller";

    // The reader was refused, not hung and not handed wrong bytes.
    int readerError = -1;
    EXPECT_EQ(::read(report[0], &readerError, sizeof readerError), static_cast<ssize_t>(sizeof readerError));
    ::close(report[0]);
    EXPECT_NE(readerError, 0) << "the reader saw other bytes than were written";
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(reader, nullptr, WNOHANG) == reader; }, kEndBound));
    EXPECT_TRUE(ReapAll(kEndBound));

    EXPECT_EQ(Decrypt(team / "kept.bin.QUORV", keys.levelKey3), data);
    // The helper stored the access records before it exited.
    SqliteOracle oracle(db.string());
    const auto rows =
        oracle.Rows("SELECT action, fileName, filePath FROM accessLog WHERE fileName = 'kept.bin'");
    EXPECT_NE(std::find(rows.begin(), rows.end(), "3|kept.bin|/Team"), rows.end())
        << ::testing::PrintToString(rows);
}

// Mount on a thread of its own, as the agent runs it; a test that stops half-way still ends it.
class RunningDisk {
public:
    explicit RunningDisk(MappingDisk& disk)
        : disk_(disk), result_(std::async(std::launch::async, [&disk] { return disk.Mount(); }))
    {
    }
    ~RunningDisk()
    {
        if (result_.valid() && result_.wait_for(0ms) != std::future_status::ready) disk_.m_pImp->Unmount();
        if (result_.valid() && result_.wait_for(kEndBound) != std::future_status::ready) KillAllChildren();
    }
    // Mount's result, or nullopt when it has not returned within the bound.
    std::optional<bool> Result()
    {
        if (result_.wait_for(kEndBound) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    MappingDisk& disk_;
    std::future<bool> result_;
};

TEST_F(DriveHelperTest, TerminalSignalsAndFileSizeLimitsDoNotEndTheVolume)
{
    // Its own session, so Ctrl-C can be sent to its process group as a terminal would; a file-size
    // limit of 2 MB, which the helper inherits.
    ToolMount tool(config, mnt, home, dir / "tool.log", {"setsid", "prlimit", "--fsize=2000000"});
    ASSERT_TRUE(tool.WaitMounted(30s)) << tool.Log();

    // A write past the limit fails that write; it must not end the volume (SIGXFSZ).
    const Bytes big = Pattern(1 << 20, 4);
    const int fd = ::open((mnt / "Team" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    bool refused = false;
    for (int i = 0; i < 4 && !refused; ++i)
        refused = ::pwrite(fd, big.data(), big.size(), static_cast<off_t>(i) * big.size()) !=
                  static_cast<ssize_t>(big.size());
    ::close(fd);
    EXPECT_TRUE(refused) << "a 4 MB file was written under a 2 MB limit";
    ASSERT_TRUE(Mounted(mnt)) << "the volume ended over a write past the file-size limit\n" << tool.Log();
    WriteBytes(mnt / "Team" / "small.txt", Bytes{'s'});
    EXPECT_EQ(ReadBytes(mnt / "Team" / "small.txt"), Bytes{'s'});

    // Ctrl-C reaches the tool and its helper alike; only the tool acts on it, and unmounts in order.
    ASSERT_EQ(::kill(-tool.pid(), SIGINT), 0);
    const auto status = tool.WaitEnded(kEndBound);
    ASSERT_TRUE(status.has_value()) << tool.Log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << tool.Log();
    EXPECT_FALSE(Mounted(mnt));
    EXPECT_TRUE(ReapAll(kEndBound));
}

// Large writes to a box with a level from every processor at once, then nothing: the memory the
// burst made the helper take (encrypted copies of the writes, allocator pages freed again, ring
// buffer pages) goes back, so its resident memory falls back to near what it was before. Each
// serving thread may keep a small part: its piece of encryption buffer and the kept part of its
// ring buffers, far less than the megabyte a write brings.
TEST_F(DriveHelperTest, TheHelpersMemoryGoesBackAfterABurstOfLargeWrites)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for itself";
#endif
    ToolMount tool(config, mnt, home, dir / "tool.log");
    ASSERT_TRUE(tool.WaitMounted(30s)) << tool.Log();
    const pid_t helper = tool.HelperPid();
    ASSERT_GT(helper, 0);
    const int processors = static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::atomic<int> failures{0};
    // One writer kept on each processor, so that every ring queue serves some (over the device
    // the requests go to the few threads that serve it).
    auto onEveryProcessor = [&](const std::function<bool(int)>& work) {
        std::vector<std::thread> threads;
        for (int t = 0; t < processors; ++t)
            threads.emplace_back([&, t] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(t, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
                if (!work(t)) ++failures;
            });
        for (auto& thread : threads) thread.join();
    };
    auto writeFile = [&](int t, std::size_t blockSize, int blocks) {
        const fs::path file = mnt / "Team" / ("w" + std::to_string(t));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const Bytes block = Pattern(blockSize, static_cast<unsigned char>(t));
        bool ok = true;
        for (int i = 0; i < blocks && ok; ++i)
            ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * block.size()) ==
                 static_cast<ssize_t>(block.size());
        return ::close(fd) == 0 && ok;
    };
    // Every serving thread has served something small before the baseline is taken.
    onEveryProcessor([&](int t) { return writeFile(t, 100, 1); });
    ASSERT_EQ(failures.load(), 0);
    const std::size_t before = RssAnon(helper);
    ASSERT_GT(before, 0u);

    onEveryProcessor([&](int t) { return writeFile(t, 1 << 20, 16); });
    ASSERT_EQ(failures.load(), 0);

    const std::size_t slack = (2 << 20) + static_cast<std::size_t>(processors) * (256 << 10);
    std::size_t now = 0;
    EXPECT_TRUE(WaitUntil([&] { return (now = RssAnon(helper)) <= before + slack; }, 30s))
        << "the helper held " << (now - before) / 1024 << " KiB more than before the burst ("
        << before / 1024 << " KiB), " << slack / 1024 << " KiB allowed";
    EXPECT_TRUE(Mounted(mnt)) << tool.Log();
}

TEST_F(DriveHelperTest, HelperIsFoundBesideTheProgramOrWhereTheInstallPutsIt)
{
    // Copies of the tool and the helper laid out as a build tree, as `cmake --install` with a bin/
    // and as the program folder of the package lay them out, run without TARVEL_DRIVE_HELPER.
    const struct {
        const char* layout;
        const char* helperFolder; // relative to the tool's folder
    } layouts[] = {{"beside", "."}, {"installed", "../libexec/tarvel"}, {"program-folder", "libexec/tarvel"}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        const fs::path bin = dir / l.layout / "bin";
        fs::create_directories(bin / l.helperFolder);
        fs::copy_file(TARVEL_MOUNT_TOOL, bin / "tarvel-mount-tool");
        fs::copy_file(TARVEL_DRIVE_HELPER_PATH, bin / l.helperFolder / "tarvel-drive");
        // The shell only clears the variable and execs the copy in place of itself.
        ToolMount tool(config, mnt, home, dir / (std::string(l.layout) + ".log"),
                       {"sh", "-c", "TARVEL_DRIVE_HELPER= exec \"$0\" \"$2\" \"$3\"",
                        (bin / "tarvel-mount-tool").string()});
        ASSERT_TRUE(tool.WaitMounted(30s)) << tool.Log();
        EXPECT_TRUE(fs::equivalent(fs::read_symlink("/proc/" + std::to_string(tool.HelperPid()) + "/exe"),
                                   bin / l.helperFolder / "tarvel-drive"));
        EXPECT_EQ(tool.Stop(kEndBound), 0) << tool.Log();
    }
}

TEST_F(DriveHelperTest, AsTheDesktopUserAKilledToolLeavesNothing)
{
    // The agent runs as the desktop user and mounts through fusermount3: here uid 65534.
    constexpr uid_t kUser = 65534;
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/bin/fusermount3", X_OK) != 0)
        GTEST_SKIP() << "no FUSE for unprivileged users here";
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), kUser, kUser), 0);
    {
        // Whether the user may open the FUSE device at all (a container may keep it from them).
        const pid_t probe = ::fork();
        ASSERT_GE(probe, 0);
        if (probe == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(2);
            const int fd = ::open("/dev/fuse", O_RDWR);
            ::_exit(fd >= 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(probe, &status, 0), probe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "the user cannot open /dev/fuse";
    }
    const std::vector<std::string> asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The tool and the helper it starts, where the user can run them.
    ScopedEnv tool{"TARVEL_MOUNT_TOOL", tarvel::test::ProgramForAnyUser(TARVEL_MOUNT_TOOL)};
    ScopedEnv helper{"TARVEL_DRIVE_HELPER", tarvel::test::ProgramForAnyUser(TARVEL_DRIVE_HELPER_PATH)};
    const Bytes data = Pattern(20000, 7);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path log = dir / ("user-" + std::to_string(round) + ".log");
        ToolMount tool(config, mnt, home, log, asUser);
        ASSERT_TRUE(tool.WaitMounted(30s)) << ReadText(log);
        // Only the user can use the volume (no allow_other): the writer runs as the user.
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(2);
            const fs::path file = mnt / "Team" / ("user" + std::to_string(round) + ".bin");
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool ok =
                fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
            ::_exit(ok && ::close(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        tool.Signal(SIGKILL);
        ASSERT_TRUE(tool.WaitEnded(kEndBound));
        bool stuck = false;
        ASSERT_TRUE(ReapAll(kEndBound, &stuck))
            << "still running: " << ::testing::PrintToString(ChildrenOf(::getpid()));
        FAIL_IF_STUCK_IN_KERNEL(stuck);
        ASSERT_TRUE(WaitUntil([&] { return !Mounted(mnt); }, kEndBound)) << "a mount stayed\n"
                                                                         << ReadText(log);
        EXPECT_EQ(Decrypt(team / ("user" + std::to_string(round) + ".bin.QUORV"), keys.levelKey3), data);
    }
}

class ManagerTest : public DriveHelperTest {
protected:
    MappingDiskPara para;

    void SetUp() override
    {
        DriveHelperTest::SetUp();
        para.fileSuffix = L".QUORV";
        para.nameSuffix = L"@TV";
        para.volumeLabel = L"Tarvel";
        para.personalLevel = 3;
        para.accessLogDbPath = db.string();
        ASSERT_EQ(InitAccessLogDb(para.accessLogDbPath, false), 0);
    }

    // A box named in several scripts with a backing folder that is too, so both cross the socket.
    fs::path AddTeamBox(MappingDisk& disk, const std::wstring& name)
    {
        const fs::path backing = dir / "b\xc3\xa4\x63king";
        fs::create_directories(backing);
        SafeboxData box;
        box.name = name;
        box.realPath = Utf8ToWide(backing.string());
        box.level = 3;
        disk.m_pImp->AddSafebox(box);
        return backing;
    }

    static std::vector<char> Text(const Bytes& key)
    {
        const std::string t = Base64Text(key);
        return std::vector<char>(t.begin(), t.end());
    }
};

TEST_F(ManagerTest, HelperKilledIsReportedAsTheDriveEnding)
{
    MappingDisk disk(Utf8ToWide(mnt.string()), para);
    disk.m_pImp->AddLevelKey(3, Text(keys.levelKey3));
    AddTeamBox(disk, L"Team");
    RunningDisk running(disk);
    ASSERT_TRUE(WaitUntil([&] { return disk.IsVolumeUp(); }, 30s)) << disk.LastEndReason();
    const pid_t helper = HelperOf(::getpid());
    ASSERT_GT(helper, 0);

    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_EQ(running.Result(), std::optional<bool>(false)) << "Mount did not return, or succeeded";
    EXPECT_NE(disk.LastEndReason().find("killed by signal 9"), std::string::npos) << disk.LastEndReason();
    EXPECT_FALSE(disk.IsVolumeUp());
    // The helper's watcher detaches what its helper left.
    EXPECT_TRUE(WaitUntil([&] { return !Mounted(mnt); }, kEndBound));
    disk.m_pImp->Unmount();
    EXPECT_FALSE(fs::exists(mnt)) << "the mount folder goes once the volume has gone";
}

TEST_F(ManagerTest, KeyReplacementsReachFilesOpenedAfterThem)
{
    const std::wstring name = L"T\u00e9am \u30c1\u30fc\u30e0";
    const std::string nameText = WideToUtf8(name);
    MappingDisk disk(Utf8ToWide(mnt.string()), para);
    disk.m_pImp->AddLevelKey(3, Text(keys.levelKey3));
    disk.m_pImp->AddLevelKey(255, Text(keys.personalKey));
    const fs::path backing = AddTeamBox(disk, name);
    RunningDisk running(disk);
    ASSERT_TRUE(WaitUntil([&] { return disk.IsVolumeUp(); }, 30s)) << disk.LastEndReason();
    ASSERT_TRUE(fs::is_directory(mnt / nameText)) << "the box's name did not cross the socket whole";

    const Bytes before = Pattern(5000, 1);
    WriteBytes(mnt / nameText / "before.bin", before);

    // A reload replaces every key at once.
    const Bytes second = Pattern(32, 0x55);
    ASSERT_TRUE(disk.ReloadLevelKeys({{3, Text(second)}, {255, Text(keys.personalKey)}}));
    const Bytes after = Pattern(6000, 2);
    WriteBytes(mnt / nameText / "after.bin", after);

    // The older way: clear the manager's copy, then add keys one by one.
    const Bytes third = Pattern(32, 0x77);
    disk.m_pImp->Para().levelKeys.Clear();
    disk.m_pImp->AddLevelKey(3, Text(third));
    disk.m_pImp->AddLevelKey(255, Text(keys.personalKey));
    const Bytes last = Pattern(7000, 3);
    WriteBytes(mnt / nameText / "last.bin", last);

    disk.m_pImp->Unmount();
    EXPECT_EQ(running.Result(), std::optional<bool>(true)) << disk.LastEndReason();

    EXPECT_EQ(Decrypt(backing / "before.bin.QUORV", keys.levelKey3), before);
    EXPECT_EQ(Decrypt(backing / "after.bin.QUORV", second), after);
    EXPECT_EQ(Decrypt(backing / "last.bin.QUORV", third), last);
    Bytes plain;
    std::string error;
    EXPECT_FALSE(DecryptBackingFile(ReadBytes(backing / "after.bin.QUORV"), keys.levelKey3, plain, error))
        << "a file created after the reload was wrapped under the replaced key";
}

// The tool SIGKILLed at random moments: while it mounts, while other processes work on the drive, and
// while the drive is idle. Each time everything it started ends within a bound, no mount stays and
// the folder takes the next mount.
TEST_F(DriveHelperTest, ToolKilledAtRandomMomentsLeavesNothingBehind)
{
    // TARVEL_RANDOM_SEED replays a run.
    const char* given = std::getenv("TARVEL_RANDOM_SEED");
    const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr int kKills = 12;
    for (int round = 0; round < kKills; ++round) {
        const int moment = round % 3; // 0 mounting, 1 during I/O, 2 idle
        SCOPED_TRACE("round " + std::to_string(round) + ", moment " + std::to_string(moment));
        const fs::path log = dir / ("tool-" + std::to_string(round) + ".log");
        ToolMount tool(config, mnt, home, log);
        std::vector<pid_t> workers;
        if (moment == 0) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
        } else {
            ASSERT_TRUE(tool.WaitMounted(30s)) << ReadText(log);
            if (moment == 1) {
                for (int w = 0; w < 2; ++w) {
                    const pid_t pid = ::fork();
                    ASSERT_GE(pid, 0);
                    if (pid == 0) {
                        // Writes and reads its own file until the drive refuses (or a bound passes).
                        const fs::path file = mnt / "Team" / ("w" + std::to_string(w) + ".bin");
                        const Bytes data = Pattern(65536, static_cast<unsigned char>(w));
                        std::vector<unsigned char> back(4096);
                        const auto deadline = std::chrono::steady_clock::now() + 60s;
                        while (std::chrono::steady_clock::now() < deadline) {
                            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                            if (fd < 0) ::_exit(0);
                            const bool ok = ::pwrite(fd, data.data(), data.size(), 0) == 65536 &&
                                            ::pread(fd, back.data(), back.size(), 0) == 4096;
                            ::close(fd);
                            if (!ok) ::_exit(0);
                        }
                        ::_exit(0);
                    }
                    workers.push_back(pid);
                }
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        }
        tool.Signal(SIGKILL);
        ASSERT_TRUE(tool.WaitEnded(kEndBound)) << "the tool did not die";
        // The helper (if it had been started), its watcher and the workers all end by themselves.
        bool stuck = false;
        ASSERT_TRUE(ReapAll(kEndBound, &stuck))
            << "still running: " << ::testing::PrintToString(ChildrenOf(::getpid())) << "\n"
            << ReadText(log);
        FAIL_IF_STUCK_IN_KERNEL(stuck);
        ASSERT_TRUE(WaitUntil([&] { return !Mounted(mnt); }, kEndBound)) << "a mount stayed\n"
                                                                         << ReadText(log);
    }
    // The folder takes a mount again, and the drive's data is whole.
    ToolMount tool(config, mnt, home, dir / "last.log");
    ASSERT_TRUE(tool.WaitMounted(30s)) << tool.Log();
    WriteBytes(mnt / "Team" / "after.bin", Pattern(1000, 9));
    EXPECT_EQ(ReadBytes(mnt / "Team" / "after.bin"), Pattern(1000, 9));
    EXPECT_EQ(tool.Stop(kEndBound), 0) << tool.Log();
    EXPECT_TRUE(ReapAll(kEndBound));
}

} // namespace
