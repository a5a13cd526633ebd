// Several processes working on one volume at once, served by tarvel-mount-tool's drive helper:
// each process checks what it sees against what POSIX allows, and the backing folders and files
// are checked afterwards against the listings and with the OpenSSL oracle. The workers are
// children of fork (Crew.h); this process only starts them and looks at the result.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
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

// Every entry of a folder as readdir gives them, repeats included.
std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::set<std::string> List(const fs::path& folder)
{
    const auto names = Entries(folder);
    return {names.begin(), names.end()};
}

// Everything a descriptor reads from offset 0 to its end; false when a read failed.
bool ReadAllFrom(int fd, std::string& out)
{
    out.clear();
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string Errno()
{
    return std::string(" (") + std::strerror(errno) + ")";
}

// The end of a log that may be long: what the drive said last.
std::string LogTail(const std::string& log)
{
    constexpr std::size_t kShown = 4000;
    return log.size() > kShown ? "..." + log.substr(log.size() - kShown) : log;
}

unsigned TestSeed()
{
    unsigned seed = std::random_device{}();
    if (const char* chosen = std::getenv("TARVEL_RANDOM_SEED"))
        seed = static_cast<unsigned>(std::stoul(chosen));
    std::printf("random seed %u (TARVEL_RANDOM_SEED replays it)\n", seed);
    return seed;
}

class ParallelWorkTest : public ::testing::Test {
protected:
    TempDir dir{"parallel"};
    DriveKeys keys;
    fs::path team = dir / "team";   // level 3, encrypted names
    fs::path plain = dir / "plain"; // level 0
    fs::path mine = dir / "mine";   // the personal safe, encrypted names
    fs::path mnt = dir / "mnt";
    fs::path config = dir / "drive.json";
    fs::path home = dir / "config";
    std::unique_ptr<ToolMount> tool; // declared after dir: stopped before the folder goes

    void Start()
    {
        for (const auto& p : {team, plain, mine, home}) fs::create_directories(p);
        std::ofstream(config) << MakeConfig(keys, dir / "_ZQPARecord.db",
                                            {{"Team", team, 3, true, false},
                                             {"Plain", plain, 0, false, false},
                                             {"Mine", mine, 255, true, false}});
        tool = std::make_unique<ToolMount>(config, mnt, home, dir / "tool.log");
        ASSERT_TRUE(tool->WaitMounted()) << tool->Log();
    }

    // The backing path of a file or folder: components under the box's backing folder, names
    // encrypted where the box encrypts them and the file suffix on files of boxes with a level.
    fs::path Backing(const std::string& box, const std::string& relative, bool isFile = true)
    {
        std::vector<std::string> parts;
        std::stringstream in(relative);
        for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
        if (box == "Plain") return plain / relative;
        fs::path p = box == "Team" ? team : mine;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            p /= EncryptedComponent(parts[i] + (last && isFile ? ".QUORV" : ""), keys.nameKey);
        }
        return p;
    }

    // The plain content of a backing file, decrypted with OpenSSL (the file as it is for Plain).
    std::string Stored(const std::string& box, const std::string& relative)
    {
        const Bytes backing = ReadBytes(Backing(box, relative));
        if (box == "Plain") return Text(backing);
        Bytes out;
        std::string error;
        const bool personal = box == "Mine";
        EXPECT_TRUE(DecryptBackingFile(backing, personal ? keys.personalKey : keys.levelKey3, out, error,
                                       personal ? 2 : 1))
            << box << "/" << relative << ": " << error;
        return Text(out);
    }

    // The backing names a listing of the box's folder must have.
    std::set<std::string> BackingNames(const std::string& box, const std::string& folder,
                                       const std::set<std::string>& files,
                                       const std::set<std::string>& folders)
    {
        std::set<std::string> out;
        for (const auto& f : files) out.insert(Backing(box, folder + "/" + f).filename().string());
        for (const auto& f : folders) out.insert(Backing(box, folder + "/" + f, false).filename().string());
        return out;
    }
};

// --- Eight processes of random operations --------------------------------------------------------

constexpr int kMembers = 8;
constexpr std::size_t kStripe = 3000; // the shared file is dealt out in stripes, member = stripe % 8
constexpr std::size_t kStripes = 16;  // stripes of each member

struct OwnFile {
    std::string box;
    std::string folder; // "shared" or "shared/sub"
    std::string name;
    fs::path shadow;
    int fd = -1; // on the drive, O_RDWR
    int sd = -1; // the shadow, O_RDWR
};

// One member's random work: its own files in folders every member works in (one per box), moved
// between those folders, emptied, unlinked and made again, plus its stripes of a file all members
// write. Every step is done on a plain shadow file too; what the drive reads must be what the
// shadow reads. Leaves a manifest of its files for the final look.
std::string RandomWork(int member, unsigned seed, const fs::path& mnt, const fs::path& work, int operations)
{
    std::mt19937 rng(seed + static_cast<unsigned>(member));
    auto uniform = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::string me = "p" + std::to_string(member) + "-";
    int op = 0;
    auto where = [&](const OwnFile* f) {
        return "seed " + std::to_string(seed) + ", operation " + std::to_string(op) +
               (f ? " on " + f->box + "/" + f->folder + "/" + f->name : std::string()) + ": ";
    };
    auto onDrive = [&](const OwnFile& f) { return mnt / f.box / f.folder / f.name; };

    std::vector<OwnFile> files;
    for (const char* box : {"Team", "Plain", "Mine"}) {
        OwnFile f{box, "shared", me + "0.bin", work / (me + box + ".shadow")};
        f.fd = ::open(onDrive(f).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (f.fd < 0) return where(&f) + "create failed" + Errno();
        f.sd = ::open(f.shadow.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        files.push_back(f);
    }
    const int common = ::open((mnt / "Team" / "shared" / "common.bin").c_str(), O_RDWR);
    if (common < 0) return where(nullptr) + "cannot open the common file" + Errno();
    const fs::path commonShadowPath = work / (me + "common.shadow");
    const int commonShadow = ::open(commonShadowPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);

    std::vector<unsigned char> buf, got, want;
    auto compareWhole = [&](const OwnFile& f) -> std::string {
        const Bytes expected = ReadBytes(f.shadow);
        std::string viaFd;
        if (!ReadAllFrom(f.fd, viaFd)) return where(&f) + "read failed" + Errno();
        if (viaFd != Text(expected))
            return where(&f) + "the open file reads " + std::to_string(viaFd.size()) +
                   " bytes unlike its shadow (" + std::to_string(expected.size()) + ")";
        if (Text(ReadBytes(onDrive(f))) != Text(expected))
            return where(&f) + "the file by name differs from its shadow";
        return "";
    };

    for (op = 0; op < operations; ++op) {
        OwnFile& f = files[uniform(0, files.size() - 1)];
        const off_t size = ::lseek(f.sd, 0, SEEK_END);
        const std::size_t kind = uniform(0, 99);
        if (kind < 25) { // pwrite, sometimes past the end
            const std::size_t len = uniform(1, 12000);
            const off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 5000));
            buf.resize(len);
            for (auto& b : buf) b = static_cast<unsigned char>(rng());
            if (::pwrite(f.fd, buf.data(), len, off) != static_cast<ssize_t>(len))
                return where(&f) + "pwrite failed" + Errno();
            if (::pwrite(f.sd, buf.data(), len, off) != static_cast<ssize_t>(len))
                return "shadow pwrite" + Errno();
        } else if (kind < 45) { // pread anywhere, past the end too
            const std::size_t len = uniform(1, 20000);
            const off_t off = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) + 100));
            got.assign(len, 0);
            want.assign(len, 0);
            const ssize_t g = ::pread(f.fd, got.data(), len, off);
            const ssize_t w = ::pread(f.sd, want.data(), len, off);
            if (g != w || !std::equal(got.begin(), got.begin() + std::max<ssize_t>(g, 0), want.begin()))
                return where(&f) + "pread of " + std::to_string(len) + " at " + std::to_string(off) +
                       " gave " + std::to_string(g) + " bytes unlike the shadow's " + std::to_string(w);
        } else if (kind < 52) { // truncate up or down
            const off_t to = static_cast<off_t>(uniform(0, static_cast<std::size_t>(size) * 2 + 100));
            if (::ftruncate(f.fd, to) != 0) return where(&f) + "ftruncate failed" + Errno();
            if (::ftruncate(f.sd, to) != 0) return "shadow ftruncate" + Errno();
        } else if (kind < 59) { // append through a descriptor of its own
            const std::size_t len = uniform(1, 5000);
            buf.resize(len);
            for (auto& b : buf) b = static_cast<unsigned char>(rng());
            const int af = ::open(onDrive(f).c_str(), O_WRONLY | O_APPEND);
            if (af < 0) return where(&f) + "open for appending failed" + Errno();
            const bool written = ::write(af, buf.data(), len) == static_cast<ssize_t>(len);
            if (::close(af) != 0 || !written) return where(&f) + "append failed" + Errno();
            if (::pwrite(f.sd, buf.data(), len, size) != static_cast<ssize_t>(len))
                return "shadow append" + Errno();
        } else if (kind < 65) { // emptied by a second open with O_TRUNC while the first stays open
            const int tf = ::open(onDrive(f).c_str(), O_RDWR | O_TRUNC);
            if (tf < 0) return where(&f) + "open with O_TRUNC failed" + Errno();
            ::close(f.fd);
            f.fd = tf;
            if (::ftruncate(f.sd, 0) != 0) return "shadow truncate" + Errno();
        } else if (kind < 74) { // moved to the other shared folder under a new name, while open
            const std::string folder = f.folder == "shared" ? "shared/sub" : "shared";
            const std::string name = me + std::to_string(op) + ".bin";
            if (::rename(onDrive(f).c_str(), (mnt / f.box / folder / name).c_str()) != 0)
                return where(&f) + "rename to " + folder + "/" + name + " failed" + Errno();
            f.folder = folder;
            f.name = name;
        } else if (kind < 79) { // unlinked while open, then a new file under a new name
            if (::unlink(onDrive(f).c_str()) != 0) return where(&f) + "unlink failed" + Errno();
            if (::access(onDrive(f).c_str(), F_OK) == 0 || errno != ENOENT)
                return where(&f) + "the unlinked name is still there" + Errno();
            std::string left;
            if (!ReadAllFrom(f.fd, left) || left != Text(ReadBytes(f.shadow)))
                return where(&f) + "the unlinked file no longer reads as before";
            ::close(f.fd);
            f.name = me + std::to_string(op) + ".bin";
            f.fd = ::open(onDrive(f).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            if (f.fd < 0) return where(&f) + "create failed" + Errno();
            if (::ftruncate(f.sd, 0) != 0) return "shadow truncate" + Errno();
        } else if (kind < 94) { // the member's stripes of the common file
            const std::size_t stripe = uniform(0, kStripes - 1) * kMembers + static_cast<std::size_t>(member);
            const std::size_t at = uniform(0, kStripe - 1);
            const std::size_t len = uniform(1, kStripe - at);
            const off_t off = static_cast<off_t>(stripe * kStripe + at);
            if (uniform(0, 1) == 0) {
                buf.resize(len);
                for (auto& b : buf) b = static_cast<unsigned char>(rng());
                if (::pwrite(common, buf.data(), len, off) != static_cast<ssize_t>(len))
                    return where(nullptr) + "pwrite to the common file failed" + Errno();
                if (::pwrite(commonShadow, buf.data(), len, off) != static_cast<ssize_t>(len))
                    return "shadow pwrite" + Errno();
            } else {
                // Only what this member wrote up to: the file is at least that long, whatever the
                // others do (nobody shortens it).
                const off_t mineEnds = ::lseek(commonShadow, 0, SEEK_END);
                if (off >= mineEnds) continue;
                const std::size_t n = std::min<std::size_t>(len, static_cast<std::size_t>(mineEnds - off));
                got.assign(n, 0);
                want.assign(n, 0);
                const ssize_t w = ::pread(commonShadow, want.data(), n, off);
                if (::pread(common, got.data(), n, off) != w || got != want)
                    return where(nullptr) + "the common file reads otherwise than this member wrote at " +
                           std::to_string(off);
            }
        } else { // the listing of a shared folder: this member's names there, each once
            const auto names = Entries(mnt / f.box / f.folder);
            std::vector<std::string> ownNames;
            for (const auto& n : names)
                if (n.rfind(me, 0) == 0) ownNames.push_back(n);
            if (ownNames != std::vector<std::string>{f.name})
                return where(&f) + "the folder lists this member's names as " +
                       ::testing::PrintToString(ownNames);
            if (std::adjacent_find(names.begin(), names.end()) != names.end())
                return where(&f) + "a name is listed twice: " + ::testing::PrintToString(names);
        }
        if (op % 50 == 49)
            for (const auto& each : files)
                if (auto failure = compareWhole(each); !failure.empty()) return failure;
    }
    std::ofstream manifest(work / (me + "manifest.txt"));
    for (auto& each : files) {
        if (auto failure = compareWhole(each); !failure.empty()) return failure;
        manifest << each.box << '\t' << each.folder << '\t' << each.name << '\t' << each.shadow.string()
                 << '\n';
        ::close(each.fd);
        ::close(each.sd);
    }
    ::close(common);
    ::close(commonShadow);
    return "";
}

TEST_F(ParallelWorkTest, EightProcessesOfRandomOperationsMatchTheirPlainFiles)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const unsigned seed = TestSeed();
    SCOPED_TRACE("TARVEL_RANDOM_SEED=" + std::to_string(seed));
    for (const char* box : {"Team", "Plain", "Mine"}) fs::create_directories(mnt / box / "shared" / "sub");
    WriteBytes(mnt / "Team" / "shared" / "common.bin", {});
    const fs::path work = dir / "work";
    fs::create_directories(work);

    const auto reports = RunCrew(
        kMembers, [&](int member) { return RandomWork(member, seed, mnt, work, 400); }, 240s);
    ASSERT_EQ(CrewFailures(reports), "") << "the tool's log ends: " << LogTail(tool->Log());

    // Every member's files, by name and in their backing files, hold what their shadows hold, and
    // the shared folders hold exactly those.
    std::map<std::string, std::set<std::string>> expected; // box/folder → names
    expected["Team/shared"] = {"common.bin"};
    for (int member = 0; member < kMembers; ++member) {
        std::ifstream manifest(work / ("p" + std::to_string(member) + "-manifest.txt"));
        std::string box, folder, name, shadow;
        int files = 0;
        while (std::getline(manifest, box, '\t') && std::getline(manifest, folder, '\t') &&
               std::getline(manifest, name, '\t') && std::getline(manifest, shadow)) {
            SCOPED_TRACE(box + "/" + folder + "/" + name);
            ++files;
            expected[box + "/" + folder].insert(name);
            const std::string want = ReadText(shadow);
            EXPECT_TRUE(ReadText(mnt / box / folder / name) == want);
            EXPECT_TRUE(Stored(box, folder + "/" + name) == want);
        }
        EXPECT_EQ(files, 3) << "member " << member;
    }
    for (const char* box : {"Team", "Plain", "Mine"}) {
        for (const char* folder : {"shared", "shared/sub"}) {
            SCOPED_TRACE(std::string(box) + "/" + folder);
            const std::set<std::string> files = expected[std::string(box) + "/" + folder];
            std::set<std::string> listed = files;
            if (std::string(folder) == "shared") listed.insert("sub");
            EXPECT_EQ(Entries(mnt / box / folder), std::vector<std::string>(listed.begin(), listed.end()));
            const std::set<std::string> folders =
                std::string(folder) == "shared" ? std::set<std::string>{"sub"} : std::set<std::string>{};
            EXPECT_EQ(List(Backing(box, folder, false)), BackingNames(box, folder, files, folders));
        }
    }

    // The common file: each stripe as its member left it, zeros where nobody wrote.
    std::vector<Bytes> parts;
    std::size_t size = 0;
    for (int member = 0; member < kMembers; ++member) {
        parts.push_back(ReadBytes(work / ("p" + std::to_string(member) + "-common.shadow")));
        size = std::max(size, parts.back().size());
    }
    std::string common(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const Bytes& part = parts[(i / kStripe) % kMembers];
        if (i < part.size()) common[i] = static_cast<char>(part[i]);
    }
    EXPECT_TRUE(ReadText(mnt / "Team" / "shared" / "common.bin") == common);
    EXPECT_TRUE(Stored("Team", "shared/common.bin") == common);
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

// --- Two processes racing over the same names ----------------------------------------------------

const char* const kRaceNames[] = {"n0", "n1", "n2", "n3"};
constexpr std::size_t kTagSize = 16;

// What a member writes into a name: the name, the member and a sequence number, always 16 bytes.
std::string Tag(const std::string& name, int member, int sequence)
{
    char text[kTagSize + 1];
    std::snprintf(text, sizeof text, "%s/%d/%09d\n", name.c_str(), member, sequence);
    return std::string(text, kTagSize);
}

bool IsTagOf(const std::string& content, const std::string& name)
{
    if (content.size() != kTagSize || content.rfind(name + "/", 0) != 0) return false;
    int member = 0, sequence = 0;
    char end = 0;
    return std::sscanf(content.c_str() + name.size(), "/%d/%9d%c", &member, &sequence, &end) == 3 &&
           Tag(name, member, sequence) == content;
}

// Shows a content read for a failure message: printable bytes as they are, others in hex.
std::string Shown(const std::string& content)
{
    std::string out = std::to_string(content.size()) + " bytes \"";
    for (unsigned char c : content) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// One member's race: creates (O_EXCL), renames of a file of its own over a name, unlinks and reads
// of the same four names in one folder of each of two boxes. Each result must be one a POSIX file
// system may give with another process doing the same:
// - a create with O_EXCL succeeds, or fails with EEXIST; one with O_TRUNC succeeds;
// - a rename of the member's own temporary file always succeeds, and its old name is gone;
// - an unlink succeeds, or fails with ENOENT;
// - an open for reading succeeds or fails with ENOENT, and reads either nothing (a create whose
//   write has not come yet) or one whole tag of that name: files get their content in one write,
//   or are complete before a rename gives them the name;
// - a listing holds every name at most once.
// One outcome outside POSIX is let through, and counted: an open of a name that already names a
// file (for reading, or with O_TRUNC) may fail with ESTALE when the other process unlinks or
// renames over that name between the kernel's look-up and the open, twice in a row (the kernel
// looks the name up once more after the first ESTALE). A path-based volume has nothing left to open
// then; docs/drive-platform.md, "Several processes on one name".
// A second one comes from the kernel's page cache of every FUSE file system, and is counted too: a
// read racing with an open that empties the file (O_TRUNC) and a write of a new tag may read a
// tag's length of zeros. The kernel's read request is answered after the emptying (0 bytes), the
// kernel fills its page with zeros, and by the time it copies from that page the write has set the
// size again. The same program racing the same calls on another FUSE file system over plain files
// (bindfs) reads such zeros far more often, and never on a local file system. Only a whole tag of
// zeros is let through: the drive never stores zeros in a tag's place.
std::string Race(int member, unsigned seed, const fs::path& mnt, int operations, const fs::path& tally)
{
    std::mt19937 rng(seed * 2 + static_cast<unsigned>(member));
    auto uniform = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    int stale = 0, zeros = 0;
    for (int op = 0; op < operations; ++op) {
        const fs::path folder = mnt / (uniform(0, 1) ? "Team" : "Plain") / "race";
        const std::string name = kRaceNames[uniform(0, 3)];
        const fs::path path = folder / name;
        const std::string tag = Tag(name, member, op);
        const std::string where = "seed " + std::to_string(seed) + ", operation " + std::to_string(op) +
                                  " on " + path.parent_path().parent_path().filename().string() + "/race/" +
                                  name + ": ";
        const std::size_t kind = uniform(0, 99);
        if (kind < 25) {
            // A new file only (O_EXCL), or whatever holds the name emptied and written again, as a
            // shell's ">" does.
            const bool exclusive = kind < 12;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0644);
            if (fd < 0) {
                if (!exclusive && errno == ESTALE) {
                    ++stale;
                    continue;
                }
                if (!exclusive || errno != EEXIST) return where + "create failed" + Errno();
                continue;
            }
            const bool written = ::write(fd, tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
            if (::close(fd) != 0 || !written) return where + "writing a created file failed" + Errno();
        } else if (kind < 50) {
            const fs::path temporary = folder / ("t" + std::to_string(member));
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return where + "creating the member's own temporary file failed" + Errno();
            const bool written = ::write(fd, tag.data(), tag.size()) == static_cast<ssize_t>(tag.size());
            if (::close(fd) != 0 || !written) return where + "writing the temporary file failed" + Errno();
            if (::rename(temporary.c_str(), path.c_str()) != 0) return where + "rename over failed" + Errno();
            if (::access(temporary.c_str(), F_OK) == 0 || errno != ENOENT)
                return where + "the renamed file is still under its old name" + Errno();
        } else if (kind < 70) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return where + "unlink failed" + Errno();
        } else if (kind < 95) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                if (errno == ESTALE) {
                    ++stale;
                    continue;
                }
                if (errno != ENOENT) return where + "open for reading failed" + Errno();
                continue;
            }
            std::string content;
            const bool readOk = ReadAllFrom(fd, content);
            ::close(fd);
            if (!readOk) return where + "read failed" + Errno();
            if (content == std::string(kTagSize, '\0')) {
                ++zeros;
                continue;
            }
            if (!content.empty() && !IsTagOf(content, name))
                return where + "read neither nothing nor one tag of the name: " + Shown(content);
        } else {
            const auto names = Entries(folder);
            if (std::adjacent_find(names.begin(), names.end()) != names.end())
                return where + "a name is listed twice: " + ::testing::PrintToString(names);
        }
    }
    std::ofstream(tally, std::ios::app) << "member " << member << ": " << stale << " opens gave ESTALE, "
                                        << zeros << " reads a tag's length of zeros\n";
    return "";
}

TEST_F(ParallelWorkTest, TwoProcessesRacingOverTheSameNamesLeaveOneFileForEachName)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const unsigned seed = TestSeed();
    SCOPED_TRACE("TARVEL_RANDOM_SEED=" + std::to_string(seed));
    for (const char* box : {"Team", "Plain"}) fs::create_directories(mnt / box / "race");
    const fs::path tally = dir / "outside-posix.txt";

    const auto reports = RunCrew(
        2, [&](int member) { return Race(member, seed, mnt, 1500, tally); }, 240s);
    ASSERT_EQ(CrewFailures(reports), "") << "the tool's log ends: " << LogTail(tool->Log());
    std::printf("%s", ReadText(tally).c_str());

    for (const char* box : {"Team", "Plain"}) {
        SCOPED_TRACE(box);
        const auto entries = Entries(mnt / box / "race");
        const std::set<std::string> names(entries.begin(), entries.end());
        EXPECT_EQ(entries.size(), names.size()) << "a name twice: " << ::testing::PrintToString(entries);
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(name == "n0" || name == "n1" || name == "n2" || name == "n3")
                << "only the raced names are left";
            const std::string content = ReadText(mnt / box / "race" / name);
            EXPECT_TRUE(IsTagOf(content, name)) << Shown(content);
            EXPECT_EQ(Stored(box, "race/" + name), content);
        }
        EXPECT_EQ(List(Backing(box, "race", false)), BackingNames(box, "race", names, {}));
    }
    EXPECT_EQ(tool->Stop(), 0) << tool->Log();
}

} // namespace
