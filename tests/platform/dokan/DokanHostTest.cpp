// The FUSE host behind DokanMain, on real mounts: which callbacks each POSIX call becomes, what
// reaches the callbacks (process ids, flags), what the caller gets back, and that every way a
// volume can end leaves no mount behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/Dokan.h"
#include "platform/dokan/DokanHost.h"
#include "tests/platform/dokan/FuseTransport.h"
#include "tests/platform/dokan/PassThroughHost.h"
#include "tests/platform/dokan/PassThroughVolume.h"
#include "tests/support/ForkChild.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;
using tarvel::test::OpenSequences;
using tarvel::test::PassThroughVolume;
using tarvel::test::RecordedCall;
using tarvel::test::RssAnon;
using tarvel::test::RemoteVolume;
using tarvel::test::RingsOf;
using tarvel::test::RingTransportBuild;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;
using tarvel::test::TestMount;
using Sequence = std::vector<std::string>;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Writes through a descriptor; returns errno or 0.
int PosixWrite(const std::string& path, int flags, const std::string& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) return errno;
    int err = 0;
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        err = errno;
    close(fd);
    return err;
}

std::wstring Wide(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

// Whether the calls hold one open of the path whose sequence is exactly `want`, once every open of
// that path has ended (a release reaches the host after close(2) has returned).
::testing::AssertionResult HasOpen(RemoteVolume& v, const std::string& name, const Sequence& want,
                                   bool withInfo = false)
{
    const std::wstring path = L"\\" + Wide(name);
    auto ended = [&](const std::vector<RecordedCall>& calls) {
        auto seqs = OpenSequences(calls, path, withInfo);
        for (auto& s : seqs)
            if (s.size() > 1 && s.back() != "Close") return false;
        return std::find(seqs.begin(), seqs.end(), want) != seqs.end();
    };
    if (v.waitFor(ended, 3000ms)) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "no open of " << name << " went";
    for (auto& s : want) text << " " << s;
    text << "; opens seen:";
    for (auto& seq : OpenSequences(v.calls(), path, withInfo)) {
        text << "\n  ";
        for (auto& s : seq) text << s << " ";
    }
    return ::testing::AssertionFailure() << text.str();
}

class DokanHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = (mountDir_ / "vol").string();
        ASSERT_EQ(0, mkdir(folder_.c_str(), 0755));
        mount_ = std::make_unique<TestMount>(volume_, Wide(folder_), folder_);
        ASSERT_TRUE(mount_->waitMounted()) << "DokanMain gave " << mount_->result();
        ASSERT_TRUE(IsMountPoint(folder_));
    }
    void TearDown() override { mount_.reset(); }

public:
    std::string onMount(const std::string& name) const { return folder_ + "/" + name; }
    std::string onBacking(const std::string& name) const { return backing_.str() + "/" + name; }

protected:
    TempDir backing_{"dokan-backing"};
    TempDir mountDir_{"dokan-mount"};
    RemoteVolume volume_{backing_.str()};
    std::string folder_;
    std::unique_ptr<TestMount> mount_;
};

// Each POSIX call, on a name of its own (so no kernel cache answers for it), and the callback
// sequence of the open that carried it out, then what the backing folder holds afterwards.
TEST_F(DokanHostTest, EachPosixCallBecomesTheCallbackSequenceOfOneOpen)
{
    struct Case {
        const char* what;
        std::string name;
        std::function<void(DokanHostTest&)> setUp;
        std::function<int(DokanHostTest&)> act; // 0 or errno
        Sequence want;
        std::function<void(DokanHostTest&)> check;
        bool withInfo = false;
    };
    auto file = [](const std::string& name, const std::string& data) {
        return [=](DokanHostTest& t) { WriteAll(t.onBacking(name), data); };
    };
    auto content = [](const std::string& name, const std::string& data) {
        return [=](DokanHostTest& t) { EXPECT_EQ(data, ReadAll(t.onBacking(name))) << name; };
    };
    auto none = [](DokanHostTest&) {};
    const std::vector<Case> cases = {
        {"stat",
         "stat.txt",
         file("stat.txt", "12345"),
         [](DokanHostTest& t) {
             struct stat st {};
             if (stat(t.onMount("stat.txt").c_str(), &st) != 0) return errno;
             return st.st_size == 5 && S_ISREG(st.st_mode) ? 0 : -1;
         },
         {"Create(OPEN)", "Info", "Cleanup", "Close"},
         none,
         true},
        {"read",
         "read.txt",
         file("read.txt", "hello"),
         [](DokanHostTest& t) { return ReadAll(t.onMount("read.txt")) == "hello" ? 0 : -1; },
         {"Create(OPEN)", "Read", "Cleanup", "Close"},
         none},
        {"create and write",
         "new.txt",
         none,
         [](DokanHostTest& t) { return PosixWrite(t.onMount("new.txt"), O_WRONLY | O_CREAT, "fresh"); },
         {"Create(OPEN_IF)", "Write", "Cleanup", "Close"},
         content("new.txt", "fresh")},
        {"exclusive create",
         "excl.txt",
         none,
         [](DokanHostTest& t) { return PosixWrite(t.onMount("excl.txt"), O_WRONLY | O_CREAT | O_EXCL, "x"); },
         {"Create(CREATE)", "Write", "Cleanup", "Close"},
         content("excl.txt", "x")},
        {"O_TRUNC open of an existing file",
         "trunc.txt",
         file("trunc.txt", "old content"),
         [](DokanHostTest& t) { return PosixWrite(t.onMount("trunc.txt"), O_WRONLY | O_TRUNC, "new"); },
         {"Create(OVERWRITE)", "Write", "Cleanup", "Close"},
         content("trunc.txt", "new")},
        {"O_CREAT|O_TRUNC of an existing file",
         "ctrunc.txt",
         file("ctrunc.txt", "old content"),
         [](DokanHostTest& t) {
             return PosixWrite(t.onMount("ctrunc.txt"), O_WRONLY | O_CREAT | O_TRUNC, "");
         },
         {"Create(OVERWRITE)", "Cleanup", "Close"},
         content("ctrunc.txt", "")},
        {"append",
         "append.txt",
         file("append.txt", "abc"),
         [](DokanHostTest& t) { return PosixWrite(t.onMount("append.txt"), O_WRONLY | O_APPEND, "def"); },
         {"Create(OPEN)", "Write(end)", "Cleanup", "Close"},
         content("append.txt", "abcdef")},
        {"fsync",
         "sync.txt",
         file("sync.txt", ""),
         [](DokanHostTest& t) {
             int fd = open(t.onMount("sync.txt").c_str(), O_WRONLY);
             if (fd < 0) return errno;
             int err = write(fd, "s", 1) == 1 && fsync(fd) == 0 ? 0 : errno;
             close(fd);
             return err;
         },
         {"Create(OPEN)", "Write", "Flush", "Cleanup", "Close"},
         content("sync.txt", "s")},
        {"truncate by path",
         "cut.txt",
         file("cut.txt", "123456"),
         [](DokanHostTest& t) { return truncate(t.onMount("cut.txt").c_str(), 3) == 0 ? 0 : errno; },
         {"Create(OPEN)", "SetEnd(3)", "Cleanup", "Close"},
         content("cut.txt", "123")},
        {"ftruncate",
         "fcut.txt",
         file("fcut.txt", "123456"),
         [](DokanHostTest& t) {
             int fd = open(t.onMount("fcut.txt").c_str(), O_RDWR);
             if (fd < 0) return errno;
             int err = ftruncate(fd, 2) == 0 ? 0 : errno;
             close(fd);
             return err;
         },
         {"Create(OPEN)", "SetEnd(2)", "Cleanup", "Close"},
         content("fcut.txt", "12")},
        {"utimens by path",
         "times.txt",
         file("times.txt", "t"),
         [](DokanHostTest& t) {
             timespec ts[2] = {{1000000000, 0}, {1200000000, 0}};
             return utimensat(AT_FDCWD, t.onMount("times.txt").c_str(), ts, 0) == 0 ? 0 : errno;
         },
         {"Create(OPEN)", "SetTime", "Cleanup", "Close"},
         [](DokanHostTest& t) {
             struct stat st {};
             ASSERT_EQ(0, stat(t.onBacking("times.txt").c_str(), &st));
             EXPECT_EQ(1200000000, st.st_mtim.tv_sec);
             EXPECT_EQ(1000000000, st.st_atim.tv_sec);
         }},
        {"chmod read-only",
         "ro.txt",
         file("ro.txt", "r"),
         [](DokanHostTest& t) { return chmod(t.onMount("ro.txt").c_str(), 0444) == 0 ? 0 : errno; },
         {"Create(OPEN)", "SetAttributes", "Cleanup", "Close"},
         [](DokanHostTest& t) {
             struct stat st {};
             ASSERT_EQ(0, stat(t.onBacking("ro.txt").c_str(), &st));
             EXPECT_EQ(0u, st.st_mode & 0222);
         }},
        {"mkdir",
         "made",
         none,
         [](DokanHostTest& t) { return mkdir(t.onMount("made").c_str(), 0755) == 0 ? 0 : errno; },
         {"Create(CREATE,dir)", "Cleanup", "Close"},
         [](DokanHostTest& t) {
             struct stat st {};
             ASSERT_EQ(0, stat(t.onBacking("made").c_str(), &st));
             EXPECT_TRUE(S_ISDIR(st.st_mode));
         }},
        {"readdir",
         "listed",
         [](DokanHostTest& t) { mkdir(t.onBacking("listed").c_str(), 0755); },
         [](DokanHostTest& t) {
             DIR* d = opendir(t.onMount("listed").c_str());
             if (!d) return errno;
             while (readdir(d)) {}
             closedir(d);
             return 0;
         },
         {"Create(OPEN,dir)", "Find", "Cleanup", "Close"},
         none},
        {"unlink",
         "gone.txt",
         file("gone.txt", "g"),
         [](DokanHostTest& t) { return unlink(t.onMount("gone.txt").c_str()) == 0 ? 0 : errno; },
         {"Create(OPEN)", "DeleteFile", "Cleanup(delete)", "Close"},
         [](DokanHostTest& t) { EXPECT_NE(0, access(t.onBacking("gone.txt").c_str(), F_OK)); }},
        {"rmdir",
         "gonedir",
         [](DokanHostTest& t) { mkdir(t.onBacking("gonedir").c_str(), 0755); },
         [](DokanHostTest& t) { return rmdir(t.onMount("gonedir").c_str()) == 0 ? 0 : errno; },
         {"Create(OPEN,dir)", "DeleteDirectory", "Cleanup(delete)", "Close"},
         [](DokanHostTest& t) { EXPECT_NE(0, access(t.onBacking("gonedir").c_str(), F_OK)); }},
        {"rename",
         "from.txt",
         file("from.txt", "moved"),
         [](DokanHostTest& t) {
             return rename(t.onMount("from.txt").c_str(), t.onMount("to.txt").c_str()) == 0 ? 0 : errno;
         },
         {"Create(OPEN)", "Move(\\to.txt,replace)", "Cleanup", "Close"},
         content("to.txt", "moved")},
        {"rename without replacing",
         "from2.txt",
         file("from2.txt", "moved"),
         [](DokanHostTest& t) {
             return renameat2(AT_FDCWD, t.onMount("from2.txt").c_str(), AT_FDCWD,
                              t.onMount("to2.txt").c_str(), RENAME_NOREPLACE) == 0
                        ? 0
                        : errno;
         },
         {"Create(OPEN)", "Move(\\to2.txt,keep)", "Cleanup", "Close"},
         content("to2.txt", "moved")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(*this);
        volume_.clearCalls();
        EXPECT_EQ(0, c.act(*this));
        EXPECT_TRUE(HasOpen(volume_, c.name, c.want, c.withInfo));
        c.check(*this);
    }
    // O_TRUNC is one open with FILE_OVERWRITE, never an open followed by a cut to zero.
    for (const auto& call : volume_.calls()) EXPECT_NE("SetEnd", call.op) << "after the last case";
}

TEST_F(DokanHostTest, OpensAskForTheAccessAndOptionsOfTheirPurpose)
{
    WriteAll(onBacking("a.txt"), "a");
    mkdir(onBacking("d").c_str(), 0755);
    volume_.clearCalls();
    ASSERT_EQ(0, PosixWrite(onMount("a.txt"), O_WRONLY | O_APPEND, "b"));
    ASSERT_EQ(0, unlink(onMount("a.txt").c_str()));
    ASSERT_EQ(0, rmdir(onMount("d").c_str()));
    ASSERT_TRUE(volume_.waitFor([](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Close"; }) >= 3;
    }));
    std::vector<RecordedCall> creates;
    for (auto& c : volume_.calls())
        if (c.op == "Create" && c.status == STATUS_SUCCESS) creates.push_back(c);
    auto find = [&](const std::wstring& path, ACCESS_MASK bit) -> const RecordedCall* {
        for (auto& c : creates)
            if (c.path == path && (c.access & bit)) return &c;
        return nullptr;
    };
    // The write-only open may read too (an encrypted file's header), and shares everything.
    const RecordedCall* write = find(L"\\a.txt", FILE_WRITE_DATA);
    ASSERT_NE(nullptr, write);
    EXPECT_TRUE(write->access & FILE_READ_DATA);
    EXPECT_TRUE(write->options & FILE_NON_DIRECTORY_FILE);
    const RecordedCall* del = find(L"\\a.txt", DELETE);
    ASSERT_NE(nullptr, del);
    EXPECT_FALSE(del->access & FILE_WRITE_DATA);
    const RecordedCall* rm = find(L"\\d", DELETE);
    ASSERT_NE(nullptr, rm);
    EXPECT_TRUE(rm->options & FILE_DIRECTORY_FILE);
    EXPECT_TRUE(rm->hostSaidDirectory);
}

TEST_F(DokanHostTest, ProcessIdIsTheCallingProcessAlsoFromAnotherThreadOrProcess)
{
    WriteAll(onBacking("t.txt"), "t");
    volume_.clearCalls();
    std::thread([&] {
        struct stat st {};
        stat(onMount("t.txt").c_str(), &st);
    }).join();

    const std::string childFile = onMount("child.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls between fork and _exit.
        int fd = open(childFile.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || write(fd, "c", 1) != 1) _exit(1);
        close(fd);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(HasOpen(volume_, "child.txt", {"Create(OPEN_IF)", "Write", "Cleanup", "Close"}));

    int seenThread = 0, seenChild = 0;
    for (auto& c : volume_.calls()) {
        if (c.path == L"\\t.txt") {
            EXPECT_EQ(static_cast<ULONG>(getpid()), c.processId) << c.op;
            ++seenThread;
        }
        if (c.path == L"\\child.txt") {
            EXPECT_EQ(static_cast<ULONG>(child), c.processId) << c.op;
            ++seenChild;
        }
    }
    EXPECT_GT(seenThread, 0);
    EXPECT_GE(seenChild, 4);
}

// The kernel keeps attributes, names and missing names only briefly, so what another program does in
// the backing folder shows on the volume.
TEST_F(DokanHostTest, ChangesMadeInTheBackingFolderShowWithinSeconds)
{
    struct stat st {};
    ASSERT_EQ(-1, stat(onMount("later.txt").c_str(), &st));
    ASSERT_EQ(0, stat(onMount("").c_str(), &st));
    WriteAll(onBacking("grows.txt"), "1");
    ASSERT_EQ(0, stat(onMount("grows.txt").c_str(), &st));
    ASSERT_EQ(1, st.st_size);

    WriteAll(onBacking("later.txt"), "now here");
    WriteAll(onBacking("grows.txt"), "1234567");
    auto shows = [&] {
        struct stat a {
        }, b{};
        return stat(onMount("later.txt").c_str(), &a) == 0 && stat(onMount("grows.txt").c_str(), &b) == 0 &&
               b.st_size == 7;
    };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!shows() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shows());
    EXPECT_EQ("1234567", ReadAll(onMount("grows.txt")));
}

TEST_F(DokanHostTest, AnOpenFollowsItsFileWhenTheFileOrItsFolderIsRenamed)
{
    mkdir(onBacking("dir").c_str(), 0755);
    WriteAll(onBacking("dir/f.txt"), "0123456789");
    int fd = open(onMount("dir/f.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, rename(onMount("dir/f.txt").c_str(), onMount("dir/g.txt").c_str()));
    ASSERT_EQ(0, rename(onMount("dir").c_str(), onMount("moved").c_str()));
    volume_.clearCalls();
    ASSERT_EQ(2, pwrite(fd, "ab", 2, 0));
    close(fd);
    EXPECT_EQ("ab23456789", ReadAll(onBacking("moved/g.txt")));
    ASSERT_TRUE(
        volume_.waitFor([](const auto& calls) { return !calls.empty() && calls.back().op == "Close"; }));
    for (auto& c : volume_.calls()) EXPECT_EQ(L"\\moved\\g.txt", c.path) << c.op;
}

TEST_F(DokanHostTest, AppendWritesAtTheRealEndEvenAfterTheBackingFileGrew)
{
    WriteAll(onBacking("log.txt"), "abc");
    int fd = open(onMount("log.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // Another program extends the backing file behind the kernel's back.
    std::ofstream(onBacking("log.txt"), std::ios::binary | std::ios::app) << "XYZ";
    ASSERT_EQ(3, write(fd, "def", 3));
    ASSERT_EQ(3, write(fd, "ghi", 3));
    close(fd);
    EXPECT_EQ("abcXYZdefghi", ReadAll(onBacking("log.txt")));
}

TEST_F(DokanHostTest, ListingShowsEveryNameOnceWithOneFindPerOpen)
{
    std::set<std::string> names;
    mkdir(onBacking("many").c_str(), 0755);
    for (int i = 0; i < 400; ++i) {
        std::string name = "file-with-a-rather-long-name-to-fill-the-buffers-" + std::to_string(i) + ".txt";
        WriteAll(onBacking("many/" + name), std::string(static_cast<size_t>(i), 'x'));
        names.insert(name);
    }
    mkdir(onBacking("many/sub").c_str(), 0755);
    names.insert("sub");
    // Names the volume's callers could not name back are not listed.
    WriteAll(onBacking("many/bad\xff.txt"), "");
    WriteAll(onBacking("many/back\\slash.txt"), "");
    volume_.clearCalls();

    // The attributes of a name may come from either listing: the kernel asks for them with the
    // later one's entries only where it still looks names up.
    const auto listingStart = std::chrono::steady_clock::now();
    DIR* d = opendir(onMount("many").c_str());
    ASSERT_NE(nullptr, d);
    std::multiset<std::string> seen;
    while (dirent* e = readdir(d)) seen.insert(e->d_name);
    rewinddir(d);
    size_t again = 0;
    while (readdir(d)) ++again;
    closedir(d);

    std::multiset<std::string> want(names.begin(), names.end());
    want.insert(".");
    want.insert("..");
    EXPECT_EQ(want, seen);
    EXPECT_EQ(want.size(), again);
    // One listing per start of the listing: the first one and the one after rewinddir.
    auto calls = volume_.calls();
    EXPECT_EQ(2, std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Find"; }));

    // Entries come with their attributes: `ls -l` (a listing, then a stat of each name) does not
    // open every file again.
    volume_.clearCalls();
    d = opendir(onMount("many").c_str());
    ASSERT_NE(nullptr, d);
    int regular = 0, folders = 0;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        ASSERT_EQ(0, stat(onMount("many/" + std::string(e->d_name)).c_str(), &st)) << e->d_name;
        if (S_ISREG(st.st_mode)) ++regular;
        if (S_ISDIR(st.st_mode)) ++folders;
    }
    closedir(d);
    EXPECT_EQ(400, regular);
    EXPECT_EQ(3, folders);
    calls = volume_.calls();
    // The attributes a listing brings are kept for the host's attribute time-out (1 s); on a machine
    // so loaded that the walk outlasts it, the kernel rightly asks again and nothing can be said.
    if (std::chrono::steady_clock::now() - listingStart < std::chrono::milliseconds(800)) {
        EXPECT_LT(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Create"; }), 100);
    }
}

// A listing of a large folder reads attributes for its first entries only. What a plain reader
// (find) and one that looks at each entry while it reads (ls -l) see must not show it: every name
// once, with its kind, and every file with its size, also when names go and come in between.
TEST_F(DokanHostTest, AListingPastItsAttributedEntriesGivesEveryNameItsKindAndSize)
{
    constexpr int kFiles = 1500;
    mkdir(onBacking("large").c_str(), 0755);
    std::map<std::string, size_t> sizes;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "entry-" + std::to_string(i);
        WriteAll(onBacking("large/" + name), std::string(static_cast<size_t>(i % 97), 'x'));
        sizes[name] = static_cast<size_t>(i % 97);
    }
    for (int i = 0; i < 20; ++i) mkdir(onBacking("large/folder-" + std::to_string(i)).c_str(), 0755);

    // Names and kinds only, as find reads them: one reading of the folder.
    volume_.clearCalls();
    DIR* d = opendir(onMount("large").c_str());
    ASSERT_NE(nullptr, d);
    std::multiset<std::string> names;
    int folders = 0;
    while (dirent* e = readdir(d)) {
        names.insert(e->d_name);
        const std::string name = e->d_name;
        if (name.rfind("folder-", 0) == 0) {
            EXPECT_EQ(e->d_type, DT_DIR) << name;
            ++folders;
        } else if (name.rfind("entry-", 0) == 0) {
            EXPECT_EQ(e->d_type, DT_REG) << name;
        }
    }
    closedir(d);
    EXPECT_EQ(names.size(), static_cast<size_t>(kFiles + 20 + 2));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(folders, 20);
    auto finds = [&] {
        auto calls = volume_.calls();
        return std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Find"; });
    };
    EXPECT_EQ(finds(), 1);

    // Each entry looked at while the listing is read; meanwhile every tenth file not read yet
    // goes and another one comes. The folder is read at most once more, whatever went.
    volume_.clearCalls();
    d = opendir(onMount("large").c_str());
    ASSERT_NE(nullptr, d);
    std::set<std::string> seen, removed;
    int regular = 0;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        if (seen.size() == 1) {
            int k = 0;
            for (const auto& [candidate, size] : sizes)
                if (seen.count(candidate) == 0 && k++ % 10 == 0) {
                    ASSERT_EQ(0, unlink(onBacking("large/" + candidate).c_str()));
                    removed.insert(candidate);
                }
            WriteAll(onBacking("large/late-comer"), "late");
        }
        struct stat st {};
        const int r = stat(onMount("large/" + name).c_str(), &st);
        if (removed.count(name) != 0) continue; // listed or not, and gone
        ASSERT_EQ(0, r) << name;
        if (auto it = sizes.find(name); it != sizes.end()) {
            ++regular;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(static_cast<size_t>(st.st_size), it->second) << name;
        }
    }
    closedir(d);
    EXPECT_EQ(regular, kFiles - static_cast<int>(removed.size()));
    EXPECT_LE(finds(), 2);
}

TEST_F(DokanHostTest, StatfsReportsFreeSpaceAndVolumeInformation)
{
    volume_.clearCalls();
    struct statvfs st {};
    ASSERT_EQ(0, statvfs(folder_.c_str(), &st));
    EXPECT_EQ(4096u, st.f_bsize);
    EXPECT_EQ((10ULL << 30) / 4096, st.f_blocks);
    EXPECT_EQ((4ULL << 30) / 4096, st.f_bfree);
    EXPECT_EQ((3ULL << 30) / 4096, st.f_bavail);
    EXPECT_EQ(255u, st.f_namemax);
    auto calls = volume_.calls();
    auto count = [&](const char* op) {
        return std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.op == op; });
    };
    EXPECT_EQ(1, count("DiskFree"));
    EXPECT_EQ(1, count("Volume"));

    // The mount table names the volume by its label and file-system name.
    std::ifstream in("/proc/self/mountinfo");
    std::string line, found;
    while (std::getline(in, line))
        if (line.find(" " + folder_ + " ") != std::string::npos) found = line;
    EXPECT_THAT(found, ::testing::HasSubstr(" - fuse.PASSFS PassVol "));
}

TEST_F(DokanHostTest, NamesWithBackslashOrNotUtf8AreRefusedBeforeAnyCallback)
{
    volume_.clearCalls();
    const struct {
        std::string name;
        int err;
    } cases[] = {{"a\\b.txt", EINVAL}, {"bad\xff.txt", EILSEQ}, {"half\xc3.txt", EILSEQ}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.err, PosixWrite(onMount(c.name), O_WRONLY | O_CREAT, "x"));
        EXPECT_EQ(-1, mkdir(onMount(c.name).c_str(), 0755));
        EXPECT_EQ(c.err, errno);
        WriteAll(onBacking("ok.txt"), "ok");
        EXPECT_EQ(-1, rename(onMount("ok.txt").c_str(), onMount(c.name).c_str()));
        EXPECT_EQ(c.err, errno);
    }
    for (auto& c : volume_.calls()) {
        EXPECT_EQ(std::wstring::npos, c.path.find(L"a\\b")) << c.op;
        EXPECT_EQ(std::wstring::npos, c.newPath.find(L"\\a\\b")) << c.op;
    }
    std::set<std::string> backing;
    for (DIR* d = opendir(backing_.str().c_str()); d;) {
        dirent* e = readdir(d);
        if (!e) {
            closedir(d);
            break;
        }
        backing.insert(e->d_name);
    }
    EXPECT_EQ((std::set<std::string>{".", "..", "ok.txt"}), backing);
}

// What a callback's status becomes for the caller.
TEST_F(DokanHostTest, CallbackStatusesReachTheCallerAsErrno)
{
    WriteAll(onBacking("x.txt"), "x");
    mkdir(onBacking("full").c_str(), 0755);
    volume_.inject("Create", L"\\denied.txt", STATUS_ACCESS_DENIED);
    volume_.inject("Move", L"\\x.txt", STATUS_NOT_SAME_DEVICE);
    volume_.inject("DeleteDirectory", L"\\full", STATUS_DIRECTORY_NOT_EMPTY);
    volume_.inject("Write", L"\\x.txt", STATUS_DISK_FULL);
    volume_.inject("Create", L"\\made", STATUS_OBJECT_NAME_COLLISION);

    EXPECT_EQ(EACCES, PosixWrite(onMount("denied.txt"), O_WRONLY | O_CREAT, ""));
    EXPECT_EQ(-1, rename(onMount("x.txt").c_str(), onMount("y.txt").c_str()));
    EXPECT_EQ(EXDEV, errno);
    EXPECT_EQ(-1, rmdir(onMount("full").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ(ENOSPC, PosixWrite(onMount("x.txt"), O_WRONLY, "more"));
    EXPECT_EQ(-1, mkdir(onMount("made").c_str(), 0755));
    EXPECT_EQ(EEXIST, errno);
    struct stat st {};
    EXPECT_EQ(-1, stat(onMount("nothing-here").c_str(), &st));
    EXPECT_EQ(ENOENT, errno);
    // The refused rmdir left the folder, and its open was closed with the deletion called off.
    EXPECT_EQ(0, access(onBacking("full").c_str(), F_OK));
    EXPECT_TRUE(HasOpen(volume_, "full", {"Create(OPEN,dir)", "DeleteDirectory", "Cleanup", "Close"}));
}

TEST_F(DokanHostTest, ADeletionThatFailsInCleanupIsReportedAsFailed)
{
    // The delete request is granted, but the backing deletion at cleanup fails: unlink and rmdir
    // must say so, and the name stays.
    WriteAll(onBacking("kept.txt"), "x");
    mkdir(onBacking("keptdir").c_str(), 0755);
    volume_.inject("Cleanup", L"\\kept.txt", STATUS_MEDIA_WRITE_PROTECTED);
    volume_.inject("Cleanup", L"\\keptdir", STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(-1, unlink(onMount("kept.txt").c_str()));
    EXPECT_EQ(EROFS, errno);
    EXPECT_EQ(-1, rmdir(onMount("keptdir").c_str()));
    EXPECT_EQ(EROFS, errno);
    EXPECT_EQ(0, access(onBacking("kept.txt").c_str(), F_OK));
    EXPECT_EQ(0, access(onBacking("keptdir").c_str(), F_OK));
    struct stat st {};
    EXPECT_EQ(0, stat(onMount("kept.txt").c_str(), &st));
    // A deletion that goes through is still reported as done.
    WriteAll(onBacking("gone.txt"), "x");
    EXPECT_EQ(0, unlink(onMount("gone.txt").c_str()));
    EXPECT_NE(0, access(onBacking("gone.txt").c_str(), F_OK));
}

TEST_F(DokanHostTest, ACallbackThatThrowsFailsItsRequestAndTheVolumeGoesOn)
{
    WriteAll(onBacking("fine.txt"), "fine");
    WriteAll(onBacking("boom.txt"), "boom");
    volume_.injectThrow(L"\\boom.txt");
    struct stat st {};
    EXPECT_EQ(-1, stat(onMount("boom.txt").c_str(), &st));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ("fine", ReadAll(onMount("fine.txt")));
}

// Random reads, writes, cuts and appends through the volume against the same on a string; the host
// must neither lose nor shift a byte however the kernel splits the requests.
TEST_F(DokanHostTest, RandomTransfersMatchAShadowCopy)
{
    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string shadow;
    int fd = open(onMount("data.bin").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    int appendFd = open(onMount("data.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(appendFd, 0);
    auto bytes = [&](size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) c = static_cast<char>(rng());
        return b;
    };
    for (int step = 0; step < 300; ++step) {
        const size_t length = (rng() % 4 == 0) ? rng() % (3 << 20) : rng() % 9000;
        const off_t offset = static_cast<off_t>(rng() % (shadow.size() + 5000));
        switch (rng() % 4) {
        case 0: {
            std::string b = bytes(length);
            ASSERT_EQ(static_cast<ssize_t>(b.size()), pwrite(fd, b.data(), b.size(), offset)) << step;
            if (shadow.size() < offset + b.size()) shadow.resize(offset + b.size(), '\0');
            shadow.replace(static_cast<size_t>(offset), b.size(), b);
            break;
        }
        case 1: {
            std::string b = bytes(length % 5000);
            ASSERT_EQ(static_cast<ssize_t>(b.size()), write(appendFd, b.data(), b.size())) << step;
            shadow += b;
            break;
        }
        case 2: {
            const size_t size = rng() % (shadow.size() + 4000);
            ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size))) << step;
            shadow.resize(size, '\0');
            break;
        }
        default: {
            std::string got(length, '\0');
            const ssize_t n = pread(fd, got.data(), length, offset);
            ASSERT_GE(n, 0) << step;
            got.resize(static_cast<size_t>(n));
            const std::string want = static_cast<size_t>(offset) < shadow.size()
                                         ? shadow.substr(static_cast<size_t>(offset), length)
                                         : "";
            ASSERT_EQ(want.size(), got.size()) << step;
            ASSERT_TRUE(want == got) << "content differs at step " << step;
        }
        }
    }
    close(appendFd);
    close(fd);
    EXPECT_TRUE(ReadAll(onBacking("data.bin")) == shadow);
    EXPECT_TRUE(ReadAll(onMount("data.bin")) == shadow);
}

// Files whose sizes sit on every edge a read reply can meet (nothing, a byte, a page, the part of
// a ring entry kept resident, the size from which reads take the large-read way, the largest
// request), written to the backing folder and read through the volume, from the start and from
// offsets just before each edge: every byte arrives, and no more.
TEST_F(DokanHostTest, ReadRepliesOfEverySizeArriveWhole)
{
    const std::size_t kib = 1024, mib = kib * kib;
    const std::size_t sizes[] = {0,        1,          4095,        4096,        4097,    65535,
                                 65536,    65537,      128 * kib - 1, 128 * kib, 128 * kib + 1, mib - 1,
                                 mib,      mib + 1,    2 * mib + 4097};
    auto content = [](std::size_t size, std::size_t seed) {
        std::string data(size, '\0');
        std::mt19937 rng(static_cast<unsigned>(seed * 7919 + size));
        for (auto& c : data) c = static_cast<char>(rng());
        return data;
    };
    for (std::size_t size : sizes) WriteAll(onBacking("s" + std::to_string(size)), content(size, 1));
    for (std::size_t size : sizes) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const std::string want = content(size, 1);
        const int fd = open(onMount("s" + std::to_string(size)).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Whole, in one read larger than the file.
        std::string got(size + 8192, '\0');
        ssize_t n = read(fd, got.data(), got.size());
        ASSERT_EQ(static_cast<ssize_t>(size), n);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(got == want);
        // From offsets just before each edge (each one read freshly from the volume).
        for (std::size_t edge : sizes) {
            if (edge == 0 || edge > size) continue;
            ASSERT_EQ(0, posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
            const std::size_t at = edge - 1;
            std::string part(size - at + 100, '\0');
            n = pread(fd, part.data(), part.size(), static_cast<off_t>(at));
            ASSERT_EQ(static_cast<ssize_t>(size - at), n) << "from offset " << at;
            EXPECT_TRUE(part.compare(0, size - at, want, at, size - at) == 0) << "from offset " << at;
        }
        ASSERT_EQ(0, posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
        EXPECT_EQ(0, pread(fd, got.data(), 10, static_cast<off_t>(size))) << "at the end";
        close(fd);
    }
}

// Large writes (each one fills most of a ring entry's payload buffer) from every processor at once,
// then nothing: the pages the burst touched go back to the system, so the host's resident memory
// falls back to what it was before, bar the small part of each buffer that stays.
TEST_F(DokanHostTest, RingMemoryTouchedByABurstGoesBack)
{
    if (!RingTransportBuild()) GTEST_SKIP() << "the device transport has no ring buffers";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow of the buffers stays when their pages go";
#endif
    const pid_t host = mount_->pid();
    // Every queue has served something small before the baseline is taken.
    const int processors = static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::vector<std::thread> warm;
    for (int t = 0; t < processors; ++t)
        warm.emplace_back([&, t] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(t, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            PosixWrite(onMount("w" + std::to_string(t)), O_WRONLY | O_CREAT | O_TRUNC, "small");
        });
    for (auto& w : warm) w.join();
    const std::size_t before = RssAnon(host);
    ASSERT_GT(before, 0u);

    const std::size_t grown = 4 << 20;  // a burst on several queues adds at least this
    const std::size_t slack = 2 << 20;  // what may stay: the kept part of each buffer, allocator pages
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < processors; ++t)
        writers.emplace_back([&, t] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(t, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            const int fd = open(onMount("big" + std::to_string(t)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                ++failures;
                return;
            }
            const std::string block(1 << 20, static_cast<char>('a' + t));
            for (int i = 0; i < 8 || !stop.load(); ++i)
                if (pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 8) << 20) !=
                    static_cast<ssize_t>(block.size())) {
                    ++failures;
                    break;
                }
            close(fd);
        });
    std::size_t peak = before;
    const auto burstEnd = std::chrono::steady_clock::now() + 20s;
    while (peak < before + grown && std::chrono::steady_clock::now() < burstEnd && failures.load() == 0) {
        std::this_thread::sleep_for(20ms);
        peak = std::max(peak, RssAnon(host));
    }
    stop = true;
    for (auto& w : writers) w.join();
    ASSERT_EQ(0, failures.load());
    ASSERT_GE(peak, before + grown) << "the burst never showed in the host's memory (" << before << " before)";

    std::size_t now = RssAnon(host);
    const auto settleEnd = std::chrono::steady_clock::now() + 25s;
    while (now > before + slack && std::chrono::steady_clock::now() < settleEnd) {
        std::this_thread::sleep_for(50ms);
        now = RssAnon(host);
    }
    EXPECT_LE(now, before + slack) << "before " << before << ", peak " << peak;
    for (int t = 0; t < processors; ++t) {
        const std::string data = ReadAll(onBacking("big" + std::to_string(t)));
        EXPECT_EQ(std::size_t{8} << 20, data.size());
        EXPECT_EQ(std::string::npos, data.find_first_not_of(static_cast<char>('a' + t)));
    }
}

// ---------------------------------------------------------------------------------------------
// How requests come: over io_uring in the ring build, over the FUSE device in the other

TEST_F(DokanHostTest, RequestsComeTheWayThisBuildAsksFor)
{
    const auto before = RingsOf(mount_->pid());
    struct stat st {};
    for (int i = 0; i < 50; ++i) EXPECT_EQ(-1, stat(onMount("missing" + std::to_string(i)).c_str(), &st));
    const auto after = RingsOf(mount_->pid());
    if (!RingTransportBuild()) {
        EXPECT_EQ(0, after.rings);
        return;
    }
    // For each processor the kernel may run on, a ring kept there and one for its large reads on
    // another processor; each lookup above was a completion on one of them.
    const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
    EXPECT_EQ(processors > 1 ? 2 * processors : 1, after.rings);
    EXPECT_GE(after.completions - before.completions, 50u);

    // Turned down by the environment, a volume keeps to the device although the kernel offers.
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    RemoteVolume volume(backing.str());
    ScopedEnv off("TARVEL_FUSE_URING", "0");
    TestMount second(volume, Wide(mountDir.str()), mountDir.str());
    ASSERT_TRUE(second.waitMounted());
    WriteAll(mountDir.str() + "/f.txt", "device");
    EXPECT_EQ("device", ReadAll(backing.str() + "/f.txt"));
    EXPECT_EQ(0, RingsOf(second.pid()).rings);
}

// Callers on every processor at once (in the ring build each processor has a queue and a thread
// of its own): every call gets its own result, callbacks that reach names never run beside any
// other, and no two run on one file at the same time.
TEST_F(DokanHostTest, CallersOnEveryProcessorAreServedInTheOrderTheCallbacksNeed)
{
    volume_.holdCallbacks(true);
    const auto before = RingsOf(mount_->pid());
    const int processors = static_cast<int>(std::max(2L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < processors; ++t)
        callers.emplace_back([&, t] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(t, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set); // where allowed
            for (int i = 0; i < 15; ++i) {
                const std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
                // Every fifth file is large and read back from the drive, not the page cache:
                // large reads take another way over io_uring than the rest.
                const std::size_t size = i % 5 == 4 ? (600 << 10) + 37 * t : 1000 + 37 * t + i;
                std::string data(size, static_cast<char>('a' + t % 26));
                for (std::size_t k = 0; k < data.size(); k += 4096) data[k] = static_cast<char>(k / 4096 + i);
                if (PosixWrite(onMount(name), O_WRONLY | O_CREAT | O_TRUNC, data) != 0) ++failures;
                if (size > 4096) {
                    const int fd = open(onMount(name).c_str(), O_RDONLY);
                    if (fd < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) ++failures;
                    if (fd >= 0) close(fd);
                }
                if (ReadAll(onMount(name)) != data) ++failures;
                if (rename(onMount(name).c_str(), onMount(name + ".moved").c_str()) != 0) ++failures;
                if (ReadAll(onBacking(name + ".moved")) != data) ++failures;
                if (unlink(onMount(name + ".moved").c_str()) != 0) ++failures;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, volume_.overlap().outOfOrder);
    EXPECT_TRUE(std::filesystem::is_empty(backing_.str()));
    if (RingTransportBuild()) {
        // The callers' processors each used their own ring.
        const auto after = RingsOf(mount_->pid());
        int used = 0;
        // (The rings come with the session's start, which may follow the fixture's mount.)
        for (std::size_t r = 0; r < after.perRing.size(); ++r)
            if (after.perRing[r] > (r < before.perRing.size() ? before.perRing[r] : 0)) ++used;
        std::string counts;
        for (auto c : before.perRing) counts += std::to_string(c) + " ";
        counts += "→ ";
        for (auto c : after.perRing) counts += std::to_string(c) + " ";
        EXPECT_GE(used, 2) << "completions per ring: " << counts;
    }
}

// Reads of two files are served side by side: the read of one waits inside its callback until a
// read of the other has started, which a host serving one request at a time never lets happen
// (the wait then runs out). Each caller runs on a processor of its own, as in the ring build each
// processor's queue has its own thread.
TEST_F(DokanHostTest, ReadsOfTwoFilesAreServedSideBySide)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2 && RingTransportBuild()) GTEST_SKIP() << "one processor: one ring serves every caller";
    const std::string data(4096, 'a');
    WriteAll(onBacking("a"), data);
    WriteAll(onBacking("b"), std::string(4096, 'b'));
    volume_.meet(L"\\a", L"\\b", 20s);
    auto onCpu = [&](std::size_t i) {
        if (i >= cpus.size()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[i], &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    };
    // The other file is opened first: an open reaches names, and is served only once no file
    // request is under way, so it would wait for the first read, which waits for it.
    const int other = open(onMount("b").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    std::atomic<bool> done{false};
    std::string got;
    std::thread first([&] {
        onCpu(0);
        got = ReadAll(onMount("a"));
        done = true;
    });
    // Reads of the other file, its page cache dropped each time, until the first read is back:
    // whenever the first waits, one of these comes.
    std::thread second([&] {
        onCpu(1);
        char byte;
        while (!done) {
            posix_fadvise(other, 0, 0, POSIX_FADV_DONTNEED);
            if (pread(other, &byte, 1, 0) != 1) break;
        }
    });
    first.join();
    second.join();
    close(other);
    EXPECT_EQ(data, got);
    const auto seen = volume_.overlap();
    EXPECT_EQ(1, seen.met) << "the read of a ran alone";
    EXPECT_EQ(0, seen.outOfOrder);
}

TEST(DokanHost, AWriteProtectedVolumeReadsButRefusesChanges)
{
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    WriteAll(backing.str() + "/r.txt", "read me");
    RemoteVolume volume(backing.str());
    TestMount mount(volume, Wide(mountDir.str()), mountDir.str(), DOKAN_OPTION_WRITE_PROTECT);
    ASSERT_TRUE(mount.waitMounted());
    EXPECT_EQ("read me", ReadAll(mount / "r.txt"));
    EXPECT_EQ(EROFS, PosixWrite(mount / "r.txt", O_WRONLY, "x"));
    EXPECT_EQ(EROFS, PosixWrite(mount / "new.txt", O_WRONLY | O_CREAT, "x"));
    EXPECT_EQ(-1, unlink((mount / "r.txt").c_str()));
    EXPECT_EQ(EROFS, errno);
    EXPECT_EQ("read me", ReadAll(backing.str() + "/r.txt"));
}

TEST(DokanErrno, EveryStatusOfTheDriveMapsToItsErrno)
{
    const struct {
        std::uint32_t status;
        int err;
    } cases[] = {
        {0x00000000, 0},       {0x00000102, 0},      {0xC0000034, ENOENT},       {0xC000003A, ENOENT},
        {0xC0000467, ENOENT},  {0xC0000022, EACCES}, {0xC0000035, EEXIST},       {0xC0000101, ENOTEMPTY},
        {0xC0000103, ENOTDIR}, {0xC00000BA, EISDIR}, {0xC0000106, ENAMETOOLONG}, {0xC0000033, EINVAL},
        {0xC000000D, EINVAL},  {0xC0000043, EBUSY},  {0xC0000055, EAGAIN},       {0xC000007F, ENOSPC},
        {0xC0000008, EBADF},   {0xC00000D4, EXDEV},  {0xC00000A2, EROFS},        {0xC0000002, EOPNOTSUPP},
        {0xC0000017, ENOMEM},  {0x80000005, ERANGE}, {0xC0000001, EIO},          {0xC0001234, EIO},
        {0x80001234, EIO},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.err, tarvel::platform::ErrnoFromNtStatus(static_cast<NTSTATUS>(c.status)))
            << std::hex << c.status;
}

// ---------------------------------------------------------------------------------------------
// The end of a volume

TEST_F(DokanHostTest, RemovingTheMountPointEndsDokanMainWhileAFileIsHeldOpen)
{
    WriteAll(onBacking("held.txt"), "held");
    int fd = open(onMount("held.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char c;
    ASSERT_EQ(1, read(fd, &c, 1));

    EXPECT_TRUE(mount_->remove(Wide(folder_)));
    EXPECT_TRUE(mount_->waitEnded(20s));
    EXPECT_EQ(DOKAN_SUCCESS, mount_->result());
    EXPECT_FALSE(IsMountPoint(folder_));

    // The open that was still held was ended for the callbacks, and the caller's descriptor is dead.
    EXPECT_TRUE(HasOpen(volume_, "held.txt", {"Create(OPEN)", "Read", "Cleanup", "Close"}));
    auto calls = volume_.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("Unmounted", calls.back().op);
    EXPECT_EQ(-1, write(fd, "x", 1));
    // Over io_uring, a request that comes while the rings are being closed is aborted or
    // cancelled instead.
    EXPECT_TRUE(errno == ENOTCONN || (RingTransportBuild() && (errno == ECONNABORTED || errno == ECANCELED)))
        << std::strerror(errno);
    close(fd);
    EXPECT_EQ("held", ReadAll(onBacking("held.txt")));
    // Nothing left to remove.
    EXPECT_FALSE(mount_->remove(Wide(folder_)));
}

// A removal that comes while DokanMain is still starting: FALSE only while there is nothing to
// remove yet, and once it gives TRUE the volume has ended and nothing stays mounted.
TEST(DokanHost, RemovingRightAfterTheStartEndsTheVolumeWithoutAHang)
{
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    RemoteVolume volume(backing.str());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestMount mount(volume, Wide(mountDir.str()), mountDir.str());
        const auto end = std::chrono::steady_clock::now() + 30s;
        bool removed = false;
        while (!removed && !mount.waitEnded(0ms) && std::chrono::steady_clock::now() < end)
            removed = mount.remove(Wide(mountDir.str()));
        EXPECT_TRUE(mount.waitEnded(20s));
        EXPECT_FALSE(IsMountPoint(mountDir.str()));
    }
}

// close(2) returns before its release is served: the kernel sends it in the background. A
// removal right after many closes finds their releases still queued. They are served before the
// session goes: libfuse keeps a handle of its own for each open folder and frees it only in the
// release (a leaked handle fails the host's exit in the sanitizer build). A folder still held open
// when the volume ends, which the kernel never releases, is released by the host itself.
TEST(DokanHost, FoldersClosedRightBeforeTheEndAreReleased)
{
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    constexpr int kFolders = 40;
    for (int i = 0; i < kFolders; ++i) {
        const std::string sub = backing.str() + "/d" + std::to_string(i);
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        WriteAll(sub + "/f.txt", "f");
    }
    RemoteVolume volume(backing.str());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestMount mount(volume, Wide(mountDir.str()), mountDir.str());
        ASSERT_TRUE(mount.waitMounted());
        std::vector<DIR*> folders;
        std::vector<int> files;
        for (int i = 0; i < kFolders; ++i) {
            const std::string sub = mount / ("d" + std::to_string(i));
            DIR* d = opendir(sub.c_str());
            ASSERT_NE(nullptr, d) << sub;
            int names = 0;
            while (readdir(d)) ++names;
            EXPECT_EQ(3, names);
            folders.push_back(d);
            const int fd = open((sub + "/f.txt").c_str(), O_RDONLY);
            EXPECT_GE(fd, 0);
            files.push_back(fd);
        }
        // Slow callbacks keep most of the releases queued when the removal comes.
        volume.holdCallbacks(true);
        for (int i = 0; i < kFolders; ++i) {
            closedir(folders[i]);
            if (files[i] >= 0) close(files[i]);
        }
        DIR* held = opendir((mount / "d0").c_str());
        EXPECT_NE(nullptr, held);
        EXPECT_TRUE(mount.remove(Wide(mountDir.str())));
        EXPECT_TRUE(mount.waitEnded(20s));
        EXPECT_EQ(DOKAN_SUCCESS, mount.result());
        if (held) closedir(held);

        // Every folder was opened once as a folder and ended, before the volume did.
        const auto calls = volume.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ("Unmounted", calls.back().op);
        for (int i = 0; i < kFolders; i += 7) {
            const Sequence want = {"Create(OPEN,dir)", "Find", "Cleanup", "Close"};
            EXPECT_THAT(OpenSequences(calls, L"\\d" + std::to_wstring(i)), ::testing::Contains(want)) << i;
        }
        const Sequence heldOpen = {"Create(OPEN,dir)", "Cleanup", "Close"};
        EXPECT_THAT(OpenSequences(calls, L"\\d0"), ::testing::Contains(heldOpen));
        volume.holdCallbacks(false);
        volume.clearCalls();
    }
}

TEST_F(DokanHostTest, AnUnmountFromOutsideEndsDokanMainWithSuccess)
{
    ASSERT_EQ(0, umount2(folder_.c_str(), MNT_DETACH));
    EXPECT_TRUE(mount_->waitEnded(20s));
    EXPECT_EQ(DOKAN_SUCCESS, mount_->result());
    auto calls = volume_.calls();
    EXPECT_EQ(1, std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Mounted"; }));
    EXPECT_EQ(1, std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "Unmounted"; }));
}

// Right after a run of deletes, while the forgets they send are still coming in (over io_uring they
// are taken in rounds, not waited for on the device), the volume still ends at once, removed or
// unmounted from outside, and every delete reached the backing folder.
TEST(DokanHost, AVolumeEndsRightAfterARunOfDeletes)
{
    struct Case {
        const char* what;
        std::function<bool(TestMount&, const std::string&)> end;
    };
    const Case cases[] = {
        {"removed", [](TestMount& m, const std::string& folder) { return m.remove(Wide(folder)); }},
        {"unmounted from outside",
         [](TestMount&, const std::string& folder) { return umount2(folder.c_str(), MNT_DETACH) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir backing("dokan-backing");
        TempDir mountDir("dokan-mount");
        const std::string folder = (mountDir / "vol").string();
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        RemoteVolume volume(backing.str());
        TestMount mount(volume, Wide(folder), folder);
        ASSERT_TRUE(mount.waitMounted()) << "DokanMain gave " << mount.result();
        auto name = [&](int i) { return folder + "/f" + std::to_string(i); };
        for (int i = 0; i < 200; ++i) WriteAll(name(i), "x");
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(0, unlink(name(i).c_str())) << i << ": " << std::strerror(errno);
        ASSERT_TRUE(c.end(mount, folder));
        EXPECT_TRUE(mount.waitEnded(20s));
        EXPECT_EQ(DOKAN_SUCCESS, mount.result());
        EXPECT_FALSE(IsMountPoint(folder));
        EXPECT_TRUE(std::filesystem::is_empty(backing.str()));
    }
}

bool WaitUnmounted(const std::string& folder, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (IsMountPoint(folder) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return !IsMountPoint(folder);
}

TEST(DokanHost, AHostKilledWithSigkillLeavesNoMountBehind)
{
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    const std::string folder = (mountDir / "vol").string();
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    WriteAll(backing.str() + "/f.txt", "f");
    RemoteVolume volume(backing.str());
    TestMount host(volume, Wide(folder), folder);
    ASSERT_TRUE(host.waitMounted());
    ASSERT_TRUE(IsMountPoint(folder));
    // Held open across the host's death.
    int fd = open((folder + "/f.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_EQ(0, kill(host.pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, host.waitExit(10s));
    EXPECT_TRUE(WaitUnmounted(folder, 20s));
    close(fd);
    EXPECT_EQ("f", ReadAll(backing.str() + "/f.txt"));
}

TEST(DokanHost, RemovingAMountPointThatIsNoFuseVolumeLeavesItAlone)
{
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    TempDir mountDir("dokan-bind");
    const std::string folder = (mountDir / "vol").string();
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    // In a mount namespace of a child's own, so the bind mount goes with the child whatever happens.
    const auto answer = tarvel::test::BytesFromChild([&]() -> std::optional<std::vector<unsigned char>> {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::nullopt;
        const bool removed = DokanRemoveMountPoint(Wide(folder).c_str());
        return std::vector<unsigned char>{static_cast<unsigned char>(removed ? 'r' : '-'),
                                          static_cast<unsigned char>(IsMountPoint(folder) ? 'm' : '-')};
    });
    ASSERT_TRUE(answer.has_value()) << "no bind mount could be made";
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "-m") << "refused, and the bind mount stays";
}

TEST(DokanHost, RemovingAMountPointServedByAnotherProcessEndsThatVolume)
{
    TempDir backing("dokan-backing");
    TempDir mountDir("dokan-mount");
    const std::string folder = (mountDir / "vol").string();
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    RemoteVolume volume(backing.str());
    TestMount host(volume, Wide(folder), folder);
    ASSERT_TRUE(host.waitMounted());

    EXPECT_TRUE(DokanRemoveMountPoint(Wide(folder).c_str()));
    EXPECT_FALSE(IsMountPoint(folder));
    // The other host sees its volume gone and ends with success.
    EXPECT_TRUE(host.waitEnded(20s));
    EXPECT_EQ(DOKAN_SUCCESS, host.result());
}

// ---------------------------------------------------------------------------------------------
// Mount points

TEST(DokanHost, MountPointsThatCannotTakeAVolumeAreRefusedAtOnce)
{
    TempDir dir("dokan-mp");
    PassThroughVolume volume(dir.str());
    WriteAll(dir.str() + "/file", "f");
    mkdir((dir.str() + "/full").c_str(), 0755);
    WriteAll(dir.str() + "/full/x", "x");
    mkdir((dir.str() + "/busy").c_str(), 0755);
    RemoteVolume busyVolume(dir.str());
    TestMount busy(busyVolume, Wide(dir.str() + "/busy"), dir.str() + "/busy");
    ASSERT_TRUE(busy.waitMounted());

    const struct {
        const char* what;
        std::wstring mountPoint;
        USHORT version;
        int want;
    } cases[] = {
        {"a file", Wide(dir.str() + "/file"), DOKAN_VERSION, DOKAN_MOUNT_POINT_ERROR},
        {"a folder with content", Wide(dir.str() + "/full"), DOKAN_VERSION, DOKAN_MOUNT_POINT_ERROR},
        {"a missing folder", Wide(dir.str() + "/missing"), DOKAN_VERSION, DOKAN_MOUNT_POINT_ERROR},
        {"a mount point already", Wide(dir.str() + "/busy"), DOKAN_VERSION, DOKAN_MOUNT_POINT_ERROR},
        {"no drive letter", L"1:", DOKAN_VERSION, DOKAN_DRIVE_LETTER_ERROR},
        {"an old version", Wide(dir.str() + "/ok"), 99, DOKAN_VERSION_ERROR},
        {"no mount point", L"", DOKAN_VERSION, DOKAN_MOUNT_POINT_ERROR},
    };
    mkdir((dir.str() + "/ok").c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DOKAN_OPTIONS options{};
        options.Version = c.version;
        options.MountPoint = c.mountPoint.c_str();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.want, DokanMain(&options, &volume.operations()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    DOKAN_OPTIONS options{};
    options.Version = DOKAN_VERSION;
    options.MountPoint = L"E";
    EXPECT_EQ(DOKAN_ERROR, DokanMain(&options, nullptr));
    EXPECT_EQ(DOKAN_ERROR, DokanMain(nullptr, &volume.operations()));
    // The refused ones are as they were.
    EXPECT_EQ("x", ReadAll(dir.str() + "/full/x"));
    EXPECT_FALSE(IsMountPoint(dir.str() + "/full"));
}

TEST(DokanHost, ADriveLetterIsAFolderUnderTheMountBase)
{
    TempDir base("dokan-base");
    TempDir backing("dokan-backing");
    ASSERT_EQ(0, setenv("TARVEL_MOUNT_BASE", (base.str() + "/mnt").c_str(), 1));
    EXPECT_EQ(base.str() + "/mnt/E", tarvel::platform::DokanMountFolder(L"e:\\").value_or(""));
    EXPECT_EQ(base.str() + "/mnt/E", tarvel::platform::DokanMountFolder(L"E").value_or(""));
    EXPECT_FALSE(tarvel::platform::DokanMountFolder(L"1").has_value());
    EXPECT_EQ("/some/where", tarvel::platform::DokanMountFolder(L"/some/where/").value_or(""));

    WriteAll(backing.str() + "/in.txt", "letter");
    RemoteVolume volume(backing.str());
    const std::string folder = base.str() + "/mnt/T";
    {
        TestMount mount(volume, L"T", folder);
        ASSERT_TRUE(mount.waitMounted());
        EXPECT_TRUE(IsMountPoint(folder));
        EXPECT_EQ("letter", ReadAll(folder + "/in.txt"));
        EXPECT_TRUE(mount.remove(L"T:"));
        EXPECT_TRUE(mount.waitEnded(20s));
        EXPECT_EQ(DOKAN_SUCCESS, mount.result());
    }
    // The letter's folder was the host's own and went with the volume.
    EXPECT_NE(0, access(folder.c_str(), F_OK));
    unsetenv("TARVEL_MOUNT_BASE");
}

} // namespace
