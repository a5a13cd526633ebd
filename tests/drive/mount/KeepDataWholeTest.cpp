// The drive keeps data whole under the ways POSIX programs use files: two descriptors on one file
// while one of them empties it, growth the backing store cannot hold, files whose create never
// finished, and the error numbers programs act on. Each is shown through a real mount served by
// tarvel-mount-tool in a child process; backing files are checked with the OpenSSL oracle.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/drive/mount/Crew.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using namespace tarvel::test::mount;
using tarvel::test::Bytes;
using tarvel::test::TempDir;

namespace {

Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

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

// Everything a descriptor reads from offset 0 to its end.
std::string ReadAllFrom(int fd)
{
    std::string out;
    char buf[4096];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// The errno of a call that returns -1 on failure; 0 when it succeeded.
int ErrnoOf(int result)
{
    return result < 0 ? errno : 0;
}

// The end of a log that may be long: what the drive said last.
std::string LogTail(const std::string& log)
{
    constexpr std::size_t kShown = 4000;
    return log.size() > kShown ? "..." + log.substr(log.size() - kShown) : log;
}

class KeepDataWholeTest : public ::testing::Test {
protected:
    TempDir dir{"datawhole"};
    DriveKeys keys;
    fs::path team = dir / "team";     // level 3, encrypted names
    fs::path plain = dir / "plain";   // level 0
    fs::path mine = dir / "mine";     // the personal safe, encrypted names
    fs::path locked = dir / "locked"; // level 3, read-only
    fs::path mnt = dir / "mnt";
    fs::path config = dir / "drive.json";
    fs::path home = dir / "config";
    std::vector<BoxSpec> extraBoxes;
    std::unique_ptr<ToolMount> tool; // declared after dir: stopped before the folder goes

    KeepDataWholeTest()
    {
        for (const auto& p : {team, plain, mine, locked, home}) fs::create_directories(p);
    }

    void Start()
    {
        std::vector<BoxSpec> boxes = {{"Team", team, 3, true, false},
                                      {"Plain", plain, 0, false, false},
                                      {"Mine", mine, 255, true, false},
                                      {"Locked", locked, 3, false, true}};
        boxes.insert(boxes.end(), extraBoxes.begin(), extraBoxes.end());
        std::ofstream(config) << MakeConfig(keys, dir / "_ZQPARecord.db", boxes);
        tool = std::make_unique<ToolMount>(config, mnt, home, dir / "tool.log");
        ASSERT_TRUE(tool->WaitMounted()) << tool->Log();
    }

    // The backing file of a file directly in a box.
    fs::path Backing(const std::string& box, const std::string& name)
    {
        if (box == "Team") return team / EncryptedComponent(name + ".QUORV", keys.nameKey);
        if (box == "Mine") return mine / EncryptedComponent(name + ".QUORV", keys.nameKey);
        if (box == "Locked") return locked / (name + ".QUORV");
        return plain / name;
    }

    // The plain content of a box's backing file, decrypted with OpenSSL under the box's key.
    std::string Decrypted(const std::string& box, const std::string& name)
    {
        Bytes out;
        std::string error;
        const bool personal = box == "Mine";
        EXPECT_TRUE(DecryptBackingFile(ReadBytes(Backing(box, name)),
                                       personal ? keys.personalKey : keys.levelKey3, out, error,
                                       personal ? 2 : 1))
            << error;
        return Text(out);
    }
};

// An open that empties a file gives it a new key; a descriptor opened before must read and write
// under that key from then on, or it reads garbage and stores its writes under a key nobody has.
TEST_F(KeepDataWholeTest, EmptyingAFileWhileAnotherDescriptorIsOpenKeepsBothInStep)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* box;
        bool byShell; // ": > file" from a shell; otherwise open(O_WRONLY | O_TRUNC) and a write here
    } cases[] = {{"Team", false}, {"Team", true}, {"Mine", false}, {"Mine", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + (c.byShell ? " shell" : " open"));
        const fs::path file = mnt / c.box / (c.byShell ? "log.txt" : "note.txt");
        WriteBytes(file, B("original content"));
        const int a = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(a, 0) << std::strerror(errno);
        ASSERT_EQ(ReadAllFrom(a), "original content");

        if (c.byShell) {
            ASSERT_EQ(RunProgram({"/bin/sh", "-c", ": > \"$0\"", file.string()}, 20s), 0);
            EXPECT_EQ(ReadAllFrom(a), "") << "the emptied file reads empty through the first descriptor";
            ASSERT_EQ(::pwrite(a, "line one\n", 9, 0), 9);
            EXPECT_EQ(ReadAllFrom(a), "line one\n");
            EXPECT_EQ(Text(ReadBytes(file)), "line one\n");
            EXPECT_EQ(Decrypted(c.box, file.filename().string()), "line one\n");
        } else {
            const int b = ::open(file.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(b, 0) << std::strerror(errno);
            ASSERT_EQ(::write(b, "fresh line\n", 11), 11);
            ASSERT_EQ(::close(b), 0);
            EXPECT_EQ(ReadAllFrom(a), "fresh line\n");
            ASSERT_EQ(::pwrite(a, "APPENDED BY FIRST\n", 18, 11), 18);
            EXPECT_EQ(ReadAllFrom(a), "fresh line\nAPPENDED BY FIRST\n");
            EXPECT_EQ(Text(ReadBytes(file)), "fresh line\nAPPENDED BY FIRST\n");
            EXPECT_EQ(Decrypted(c.box, file.filename().string()), "fresh line\nAPPENDED BY FIRST\n");
        }
        ASSERT_EQ(::close(a), 0);
        // The new key is the one stored: a later open, with nobody else holding the file, agrees.
        const std::string after = Text(ReadBytes(file));
        EXPECT_EQ(after, Decrypted(c.box, file.filename().string()));
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// --- A file emptied while other processes read and write it --------------------------------------

constexpr std::size_t kRecord = 64; // a record is written in one pwrite at a multiple of its size
constexpr std::size_t kSlots = 48;

// The record a writer puts in a slot: printable text ending in a newline, its fill derived from
// what it says, so a reader can tell a whole record from anything else.
std::string Record(int writer, int sequence, std::size_t slot)
{
    char head[kRecord + 1];
    std::snprintf(head, sizeof head, "R w=%d s=%06d k=%03zu ", writer, sequence, slot);
    std::string record = head;
    record.resize(kRecord - 1,
                  static_cast<char>('a' + (writer * 7 + sequence + static_cast<int>(slot)) % 26));
    return record + "\n";
}

bool IsRecordFor(const std::string& bytes, std::size_t slot)
{
    int writer = 0, sequence = 0;
    std::size_t k = 0;
    return std::sscanf(bytes.c_str(), "R w=%d s=%6d k=%3zu ", &writer, &sequence, &k) == 3 && k == slot &&
           Record(writer, sequence, slot) == bytes;
}

// What may be read from the file: whole slots, each all zeros (never written since the file was
// emptied) or a record for that slot. A buffered read is not atomic with a write to the same page
// on Linux (no file system takes the inode lock for reading), so a slot read while another process
// rewrites it may mix two records, or a record and zeros; that is allowed while others write
// (`whileWritten`), as long as every byte is one some record or a fresh slot holds. Bytes under a
// key the file no longer has decrypt to noise and fail either way.
std::string CheckSlots(const std::string& content, bool whileWritten)
{
    if (content.size() % kRecord != 0)
        return "a size that is not a multiple of a record: " + std::to_string(content.size());
    for (std::size_t slot = 0; slot * kRecord < content.size(); ++slot) {
        const std::string bytes = content.substr(slot * kRecord, kRecord);
        if (bytes == std::string(kRecord, '\0') || IsRecordFor(bytes, slot)) continue;
        const bool mixed = std::all_of(bytes.begin(), bytes.end(), [](char c) {
            return c == '\0' || c == '\n' || (c >= ' ' && c <= '~');
        });
        if (whileWritten && mixed) continue;
        std::string shown;
        for (unsigned char c : bytes) shown += (c >= ' ' && c <= '~') ? static_cast<char>(c) : '.';
        return "slot " + std::to_string(slot) + " holds neither zeros nor a record: \"" + shown + "\"";
    }
    return "";
}

// One member's part on a file of a box: 0 empties it again and again (an open with O_TRUNC, which
// gives the file a new key, or ftruncate on a descriptor held from the start), 1 and 2 write records
// through descriptors held from the start, 3 reads through a descriptor held from the start.
std::string WorkOnOneFile(int role, int member, unsigned seed, const fs::path& file)
{
    std::mt19937 rng(seed + static_cast<unsigned>(member));
    auto uniform = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const int held = ::open(file.c_str(), role == 3 ? O_RDONLY : O_RDWR);
    if (held < 0) return std::string("open failed: ") + std::strerror(errno);
    auto where = [&](int round) {
        return file.parent_path().filename().string() + ", role " + std::to_string(role) + ", seed " +
               std::to_string(seed) + ", round " + std::to_string(round) + ": ";
    };
    auto check = [&](int round, int fd) -> std::string {
        const std::string failure = CheckSlots(ReadAllFrom(fd), true);
        return failure.empty() ? "" : where(round) + failure;
    };
    for (int round = 0; round < 300; ++round) {
        const std::size_t slot = uniform(0, kSlots - 1);
        const std::string record = Record(member, round, slot);
        if (role == 0) {
            if (round % 2 == 0) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
                if (fd < 0) return where(round) + "open with O_TRUNC failed: " + std::strerror(errno);
                const bool written =
                    ::pwrite(fd, record.data(), kRecord, static_cast<off_t>(slot * kRecord)) ==
                    static_cast<ssize_t>(kRecord);
                if (::close(fd) != 0 || !written) return where(round) + "write after emptying failed";
            } else if (::ftruncate(held, 0) != 0) {
                return where(round) + "ftruncate failed: " + std::strerror(errno);
            }
        } else if (role == 3) {
            if (auto failure = check(round, held); !failure.empty()) return failure;
        } else {
            if (::pwrite(held, record.data(), kRecord, static_cast<off_t>(slot * kRecord)) !=
                static_cast<ssize_t>(kRecord))
                return where(round) + "pwrite failed: " + std::strerror(errno);
            if (round % 10 == 9)
                if (auto failure = check(round, held); !failure.empty()) return failure;
        }
    }
    ::close(held);
    return "";
}

// Keys under processes that share a file: one empties it (a fresh key each time) while the
// others go on through descriptors opened before. Everything anyone reads, and the file left at the
// end (by name, and its backing file decrypted with OpenSSL under the key its header holds), is made
// of records and zeros only: no write lands under a key the file no longer has.
TEST_F(KeepDataWholeTest, EmptyingAFileWhileOtherProcessesReadAndWriteItKeepsOneKey)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    unsigned seed = std::random_device{}();
    if (const char* chosen = std::getenv("TARVEL_RANDOM_SEED"))
        seed = static_cast<unsigned>(std::stoul(chosen));
    SCOPED_TRACE("TARVEL_RANDOM_SEED=" + std::to_string(seed));
    const char* boxes[] = {"Team", "Mine"};
    for (const char* box : boxes) WriteBytes(mnt / box / "shared.log", B(Record(9, 0, 0)));
    // Four members on the file of each box, all at once.
    const auto reports = RunCrew(
        8,
        [&](int member) {
            return WorkOnOneFile(member % 4, member, seed, mnt / boxes[member / 4] / "shared.log");
        },
        90s); // within the binary's time-out of 120 s
    ASSERT_EQ(CrewFailures(reports), "") << "the tool's log ends: " << LogTail(tool->Log());
    for (const char* box : boxes) {
        SCOPED_TRACE(box);
        const std::string content = Text(ReadBytes(mnt / box / "shared.log"));
        EXPECT_EQ(CheckSlots(content, false), "");
        EXPECT_TRUE(Decrypted(box, "shared.log") == content) << "the backing file holds what is read";
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// A backing file of 0 bytes in a box with a level is what a create killed between making the file
// and writing its header leaves. It is an empty file; the first open that may write gives it its
// header, also to a reader already holding it. A read-only box leaves it as it is.
TEST_F(KeepDataWholeTest, AFileWhoseCreateNeverFinishedIsAnEmptyFile)
{
    struct Case {
        const char* name;
        int flags;
    } cases[] = {{"w.txt", O_WRONLY}, {"rw.txt", O_RDWR}, {"append.txt", O_WRONLY | O_APPEND}};
    for (const Case& c : cases) {
        WriteBytes(Backing("Team", c.name), {});
        WriteBytes(Backing("Locked", c.name), {});
    }
    ASSERT_NO_FATAL_FAILURE(Start());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = mnt / "Team" / c.name;
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(List(mnt / "Team").count(c.name), 1u);
        EXPECT_EQ(Text(ReadBytes(file)), "") << "an empty file reads empty";
        // A reader that holds it before the header is written reads what is written after.
        const int reader = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        EXPECT_EQ(fs::file_size(Backing("Team", c.name)), 0u) << "a reader leaves it alone";
        const int writer = ::open(file.c_str(), c.flags);
        ASSERT_GE(writer, 0) << std::strerror(errno);
        ASSERT_EQ(::write(writer, "abc", 3), 3) << std::strerror(errno);
        ASSERT_EQ(::close(writer), 0);
        EXPECT_EQ(ReadAllFrom(reader), "abc");
        ASSERT_EQ(::close(reader), 0);
        EXPECT_EQ(fs::file_size(Backing("Team", c.name)), 1024u + 3u);
        EXPECT_EQ(Decrypted("Team", c.name), "abc");

        const fs::path lockedFile = mnt / "Locked" / c.name;
        EXPECT_EQ(fs::file_size(lockedFile), 0u);
        EXPECT_EQ(Text(ReadBytes(lockedFile)), "");
        const int refused = ::open(lockedFile.c_str(), c.flags);
        if (refused >= 0) {
            EXPECT_LT(::write(refused, "abc", 3), 0) << "a read-only box is never written";
            ::close(refused);
        }
        EXPECT_EQ(fs::file_size(Backing("Locked", c.name)), 0u);
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// A name with ':' would name a stream on the callbacks' side: refused as invalid, never listed.
TEST_F(KeepDataWholeTest, NamesWithAColonAreInvalidAndNotListed)
{
    WriteBytes(plain / "x:y", B("hidden"));
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* box : {"Plain", "Team"}) {
        SCOPED_TRACE(box);
        const fs::path name = mnt / box / "a:b";
        EXPECT_EQ(ErrnoOf(::open(name.c_str(), O_CREAT | O_WRONLY, 0644)), EINVAL);
        EXPECT_EQ(ErrnoOf(::mkdir(name.c_str(), 0755)), EINVAL);
        struct stat st {};
        EXPECT_EQ(ErrnoOf(::stat(name.c_str(), &st)), EINVAL);
    }
    EXPECT_EQ(List(mnt / "Plain").count("x:y"), 0u);
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// Renames onto a name that is taken give what rename(2) gives on a host folder, case by case.
TEST_F(KeepDataWholeTest, RenamesOntoTakenNamesAnswerAsOnAHostFolder)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Step {
        const char* what;
        const char* from;
        const char* to;
    } steps[] = {
        {"folder onto a folder with entries", "src", "full"},
        {"file onto a folder", "file", "empty"},
        {"folder onto a file", "src", "file"},
        {"folder into itself", "src", "src/inner"},
        {"folder onto an empty folder", "src", "empty"},
        {"file onto a file", "file", "other"},
    };
    TempDir host{"renamehost"};
    // The same tree in each place: src/{a.txt, inner/}, full/{b.txt}, empty/, file, other.
    auto makeTree = [](const fs::path& root) {
        fs::create_directories(root / "src" / "inner");
        WriteBytes(root / "src" / "a.txt", B("a"));
        fs::create_directories(root / "full");
        WriteBytes(root / "full" / "b.txt", B("b"));
        fs::create_directories(root / "empty");
        WriteBytes(root / "file", B("f"));
        WriteBytes(root / "other", B("o"));
    };
    for (const char* box : {"Team", "Plain"}) {
        SCOPED_TRACE(box);
        const fs::path drive = mnt / box / "tree";
        const fs::path reference = host / box;
        makeTree(drive);
        makeTree(reference);
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            const int expected = ErrnoOf(::rename((reference / s.from).c_str(), (reference / s.to).c_str()));
            const int got = ErrnoOf(::rename((drive / s.from).c_str(), (drive / s.to).c_str()));
            EXPECT_EQ(got, expected) << std::strerror(got) << " where the host gives "
                                     << std::strerror(expected);
            EXPECT_EQ(List(drive), List(reference));
        }
        EXPECT_EQ(List(drive / "empty"), (std::set<std::string>{"a.txt", "inner"}));
        EXPECT_EQ(Text(ReadBytes(drive / "empty" / "a.txt")), "a");
        EXPECT_EQ(Text(ReadBytes(drive / "other")), "f");
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// The name limit the volume reports is the one every box takes in its top folder: a stored name
// (worked out with OpenSSL where names are encrypted) must fit the backing file system's 255 bytes
// and the backing path the drive's path limit of 259.
TEST_F(KeepDataWholeTest, TheReportedNameLimitIsWhatEveryBoxAccepts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Box {
        const char* name;
        fs::path backing;
        bool encrypted;
        bool level;
    } boxes[] = {{"Team", team, true, true},
                 {"Plain", plain, false, false},
                 {"Mine", mine, true, true},
                 {"Locked", locked, false, true}};
    std::size_t limit = 255;
    const Box* tightest = nullptr;
    for (const Box& box : boxes) {
        std::size_t fits = 0;
        for (std::size_t n = 1; n <= 255; ++n) {
            const std::string name = std::string(n, 'a') + (box.level ? ".QUORV" : "");
            const std::size_t stored =
                box.encrypted ? EncryptedComponent(name, keys.nameKey).size() : name.size();
            if (stored > 255 || box.backing.string().size() + 1 + stored >= 260) break;
            fits = n;
        }
        if (fits < limit || tightest == nullptr) {
            limit = std::min(limit, fits);
            tightest = &box;
        }
    }
    ASSERT_GT(limit, 50u);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0) << std::strerror(errno);
    EXPECT_EQ(vfs.f_namemax, limit);

    for (const char* box : {"Team", "Mine", "Plain"}) {
        SCOPED_TRACE(box);
        const fs::path longest = mnt / box / std::string(limit, 'n');
        WriteBytes(longest, B("fits"));
        EXPECT_EQ(Text(ReadBytes(longest)), "fits");
    }
    if (std::string(tightest->name) != "Locked") {
        const fs::path tooLong = mnt / tightest->name / std::string(limit + 1, 'n');
        EXPECT_EQ(ErrnoOf(::open(tooLong.c_str(), O_CREAT | O_WRONLY, 0644)), ENAMETOOLONG) << tightest->name;
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// The drive helper the tool started: the child of one of its threads running "tarvel-drive".
pid_t DriveHelperOf(pid_t tool)
{
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tool) + "/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            const fs::path exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
            if (!ec && exe.filename() == "tarvel-drive") return child;
        }
    }
    return -1;
}

// A growth that the backing store refuses part way (here: the serving process's file-size limit)
// is cut back to the size before it, whether it was a zero fill or a write past the end.
TEST_F(KeepDataWholeTest, AGrowthThatFailsPartWayIsUndone)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path file = mnt / "Team" / "limited.bin";
    WriteBytes(file, B("kept"));
    constexpr rlim_t kLimit = 1 << 20;
    const struct rlimit limit {kLimit, kLimit};
    // The limit goes to the process that writes the backing files: the tool's drive helper.
    const pid_t server = DriveHelperOf(tool->pid());
    ASSERT_GT(server, 0) << "the tool's drive helper was not found";
    ASSERT_EQ(::prlimit(server, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(256 * 1024, 'b');
    struct Step {
        const char* what;
        std::function<int()> call;
    } steps[] = {
        {"zero fill by ftruncate", [&] { return ::ftruncate(fd, 4 << 20); }},
        {"zero fill before a write", [&] { return static_cast<int>(::pwrite(fd, "x", 1, 2 << 20)); }},
        {"a write across the limit",
         [&] { return static_cast<int>(::pwrite(fd, block.data(), block.size(), kLimit - 1024 - 1000)); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_LT(step.call(), 0);
        EXPECT_EQ(fs::file_size(file), 4u);
        EXPECT_EQ(fs::file_size(Backing("Team", "limited.bin")), 1024u + 4u);
        const std::string content = ReadAllFrom(fd);
        EXPECT_TRUE(content == "kept") << content.size() << " bytes";
    }
    ::close(fd);
    EXPECT_EQ(Decrypted("Team", "limited.bin"), "kept");
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// A small backing store of its own: a tmpfs in a mount namespace of this test process, so that it
// goes with the process whatever happens to it (and is unmounted at the end besides).
class SmallStoreTest : public KeepDataWholeTest {
protected:
    fs::path store = dir / "store";
    bool mounted = false;

    void SetUp() override
    {
        // Each test runs in a process of its own: the namespace is this test's.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        fs::create_directories(store);
        ASSERT_EQ(::mount("tarvel-test", store.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
        mounted = true;
        fs::create_directories(store / "small");
        extraBoxes.push_back({"Small", store / "small", 3, false, false});
    }

    void TearDown() override
    {
        if (tool) tool->Stop();
        tool.reset();
        if (mounted) ::umount2(store.c_str(), MNT_DETACH);
    }

    // Fills the store from outside the drive until it has no room left.
    void FillStore()
    {
        const int fd = ::open((store / "filler").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(64 * 1024, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, block.data(), 1) > 0) {}
        ::close(fd);
    }
};

TEST_F(SmallStoreTest, GrowthBeyondTheStoreIsRefusedUpFrontAndTheFileKept)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path file = mnt / "Small" / "big.bin";
    const fs::path backing = store / "small" / "big.bin.QUORV";
    WriteBytes(file, B("kept"));
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    constexpr off_t kTerabyte = 1000000000000;
    EXPECT_EQ(ErrnoOf(::truncate(file.c_str(), kTerabyte)), ENOSPC);
    EXPECT_EQ(ErrnoOf(::ftruncate(fd, kTerabyte)), ENOSPC);
    EXPECT_EQ(ErrnoOf(static_cast<int>(::pwrite(fd, "x", 1, kTerabyte))), ENOSPC);
    EXPECT_EQ(fs::file_size(file), 4u);
    EXPECT_EQ(fs::file_size(backing), 1024u + 4u);
    EXPECT_EQ(ReadAllFrom(fd), "kept");

    // Growth that fits still reads back as zeros.
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0) << std::strerror(errno);
    std::string expected = "kept";
    expected.resize(1 << 20, '\0');
    EXPECT_TRUE(ReadAllFrom(fd) == expected) << "a growth reads back as zeros";
    ::close(fd);
    Bytes plainBytes;
    std::string error;
    ASSERT_TRUE(DecryptBackingFile(ReadBytes(backing), keys.levelKey3, plainBytes, error)) << error;
    EXPECT_TRUE(Text(plainBytes) == expected) << "stored as encrypted zeros";
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// An append is not measured against the free space first: the write itself finds the store full.
// What it managed to write before that (the rest of the file's last page, which a full store still
// holds) is cut off again, so the file keeps its size and content.
TEST_F(SmallStoreTest, AnAppendTheFullStoreCannotTakeLeavesTheFileAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const fs::path file = mnt / "Small" / "log.txt";
    const fs::path backing = store / "small" / "log.txt.QUORV";
    WriteBytes(file, B("kept"));
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(FillStore());
    const std::string more(256 * 1024, 'm');
    EXPECT_EQ(ErrnoOf(static_cast<int>(::write(fd, more.data(), more.size()))), ENOSPC);
    ::close(fd);
    EXPECT_EQ(fs::file_size(file), 4u);
    EXPECT_EQ(fs::file_size(backing), 1024u + 4u);
    EXPECT_EQ(Text(ReadBytes(file)), "kept");
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

TEST_F(SmallStoreTest, ACreateOnAFullStoreSaysTheStoreIsFull)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(FillStore());
    const fs::path file = mnt / "Small" / "new.txt";
    EXPECT_EQ(ErrnoOf(::open(file.c_str(), O_CREAT | O_WRONLY, 0644)), ENOSPC);
    EXPECT_FALSE(fs::exists(store / "small" / "new.txt.QUORV")) << "no file without a header is left";
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

} // namespace
