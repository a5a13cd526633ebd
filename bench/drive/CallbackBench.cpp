// The drive's callbacks without FUSE: the callback sequences the host makes for the small-file
// workload of drive_fs_bench (lookup of a new name, create, write, release; lookup, open, read,
// release; delete), called directly over a box in /dev/shm, timed per request. What this prints is
// the callbacks' own cost, free of the kernel round trip and of wake-ups, steady enough to compare
// two builds; under `valgrind --tool=callgrind` it shows where the instructions go.
//
//   drive_callback_bench [FILES] [ROUNDS] [FOLDER] >/dev/null    (defaults 2000, 3, /dev/shm)
//
// The figures go to standard error; standard output carries the callbacks' console lines.

#include "Common/util/Utils.h"
#include "Common/accesslog/AccessLogDb.h"
#include "drive/accesslog/AccessLogQueue.h"
#include "drive/box/PathMapping.h"
#include "drive/box/SafeboxTable.h"
#include "drive/callbacks/CallbackCommon.h"
#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/ReadWriteCallbacks.h"
#include "drive/callbacks/ListingCallbacks.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Encodes 32 random bytes as base64 text: ten groups of three bytes give 40 characters, the last
// two bytes give three more, and one '=' pads the text to 44.
std::vector<char> RandomKeyText()
{
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (int i = 0; i < 30; i += 3) {
        const unsigned v = (key[i] << 16) | (key[i + 1] << 8) | key[i + 2];
        for (int s = 18; s >= 0; s -= 6) text.push_back(alphabet[(v >> s) & 63]);
    }
    const unsigned v = (key[30] << 16) | (key[31] << 8);
    text.push_back(alphabet[(v >> 18) & 63]);
    text.push_back(alphabet[(v >> 12) & 63]);
    text.push_back(alphabet[(v >> 6) & 63]);
    text.push_back('=');
    return std::vector<char>(text.begin(), text.end());
}

// Any unexpected status ends the whole run with exit code 1, so no figures are printed from a
// broken sequence.
[[noreturn]] void Fail(const std::string& what, NTSTATUS status)
{
    std::fprintf(stderr, "drive_callback_bench: %s: status 0x%08x\n", what.c_str(), static_cast<unsigned>(status));
    std::exit(1);
}

// One open as the host keeps it.
struct HostOpen {
    // info carries the state of the open between the calls on the same path; each callback is
    // passed its address.
    DOKAN_FILE_INFO info{};
    std::wstring path;
    // ProcessId is set to this process's id.
    HostOpen(const std::wstring& p) : path(p) { info.ProcessId = static_cast<ULONG>(getpid()); }
    NTSTATUS Create(ACCESS_MASK access, ULONG disposition, ULONG options)
    {
        // Every open shares read, write and delete, so the bench's own opens never conflict with
        // one another.
        return ZQFsCreateFile(path.c_str(), nullptr, access, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options,
                              &info);
    }
    void Stat()
    {
        BY_HANDLE_FILE_INFORMATION data{};
        const NTSTATUS s = ZQFsGetFileInformation(path.c_str(), &data, &info);
        if (s != STATUS_SUCCESS) Fail("file information", s);
    }
    void Release()
    {
        // Cleanup comes before close, the order in which the host sends them for one handle.
        ZQFsCleanup(path.c_str(), &info);
        ZQFsCloseFile(path.c_str(), &info);
    }
};

constexpr ULONG kFileOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;

// getattr of a path without a handle: a synthesised open for attributes.
bool Lookup(const std::wstring& path)
{
    // Opens for attributes only, without the non-directory option, so it finds folders as well as
    // files.
    HostOpen o(path);
    const NTSTATUS s = o.Create(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT);
    // Only a missing name counts as a miss; any other failure stops the run.
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) return false;
    if (s != STATUS_SUCCESS) Fail("lookup", s);
    o.Stat();
    o.Release();
    return true;
}

struct Totals {
    // Each field sums microseconds over all the files of one round.
    double lookupMissing = 0, create = 0, write = 0, release = 0, lookup = 0, open = 0, read = 0, remove = 0;
};

double Us(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// The steps of one file: each Lap adds the time since the previous one to a total.
struct Laps {
    // last is set when a Laps is made, so the first Lap measures from the start of that file's
    // steps.
    Clock::time_point last = Clock::now();
    void Lap(double& total)
    {
        const auto now = Clock::now();
        total += Us(last, now);
        last = now;
    }
};

std::wstring SmallFile(size_t i)
{
    return L"\\Bench\\small\\f" + std::to_wstring(i) + L".dat";
}

// One function per phase, so that a profile tells them apart.
[[gnu::noinline]] void CreatePhase(size_t files, Totals& t)
{
    // The same 4 KiB block of 'x' is written to every file.
    static const std::vector<char> block(4096, 'x');
    for (size_t i = 0; i < files; ++i) {
        const std::wstring path = SmallFile(i);
        Laps laps;
        if (Lookup(path)) Fail("a new name exists", STATUS_OBJECT_NAME_COLLISION);
        laps.Lap(t.lookupMissing);
        HostOpen o(path);
        // FILE_OVERWRITE_IF creates the file, since the lookup just above has shown it to be
        // absent.
        NTSTATUS s = o.Create(FILE_GENERIC_WRITE | FILE_READ_DATA, FILE_OVERWRITE_IF, kFileOptions);
        if (s != STATUS_SUCCESS) Fail("create", s);
        o.Stat();
        laps.Lap(t.create);
        DWORD written = 0;
        s = ZQFsWriteFile(path.c_str(), block.data(), 4096, &written, 0, &o.info);
        if (s != STATUS_SUCCESS || written != 4096) Fail("write", s);
        laps.Lap(t.write);
        // The release total gathers the releases of both this phase and the read phase, which is
        // why the report divides it by twice the file count.
        o.Release();
        laps.Lap(t.release);
    }
}

[[gnu::noinline]] void ReadPhase(size_t files, Totals& t)
{
    // Asks for 4097 bytes into a 4097-byte buffer, so a file longer than 4096 bytes gives read !=
    // 4096 and fails the run.
    std::vector<char> back(4096 + 1);
    for (size_t i = 0; i < files; ++i) {
        const std::wstring path = SmallFile(i);
        Laps laps;
        if (!Lookup(path)) Fail("lookup", STATUS_OBJECT_NAME_NOT_FOUND);
        laps.Lap(t.lookup);
        HostOpen o(path);
        NTSTATUS s = o.Create(FILE_GENERIC_READ, FILE_OPEN, kFileOptions);
        if (s != STATUS_SUCCESS) Fail("open", s);
        laps.Lap(t.open);
        DWORD read = 0;
        s = ZQFsReadFile(path.c_str(), back.data(), 4097, &read, 0, &o.info);
        if (s != STATUS_SUCCESS || read != 4096) Fail("read", s);
        laps.Lap(t.read);
        o.Release();
        laps.Lap(t.release);
    }
}

[[gnu::noinline]] void DeletePhase(size_t files, Totals& t)
{
    for (size_t i = 0; i < files; ++i) {
        const std::wstring path = SmallFile(i);
        Laps laps;
        HostOpen o(path);
        NTSTATUS s = o.Create(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                              kFileOptions | FILE_OPEN_REPARSE_POINT);
        if (s != STATUS_SUCCESS) Fail("open for delete", s);
        // The file is marked to be deleted on close, then asked to delete, then released; the
        // whole sequence, including the open, is timed as one remove lap.
        o.info.DeleteOnClose = 1;
        s = ZQFsDeleteFile(path.c_str(), &o.info);
        if (s != STATUS_SUCCESS) Fail("delete", s);
        o.Release();
        laps.Lap(t.remove);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string base = argc > 3 ? argv[3] : "/dev/shm";
    std::string folder = base + "/drive-callback-bench.XXXXXX";
    // mkdtemp replaces the XXXXXX in folder in place, giving each run its own folder.
    if (!mkdtemp(folder.data())) {
        std::perror("drive_callback_bench: mkdtemp");
        return 2;
    }

    // The drive as the mount tool sets it up: one level box with encrypted names, the access-log
    // writer running into a database beside it.
    MappingDiskPara para;
    para.fileSuffix = L".QUORV";
    para.nameSuffix = L"@TV";
    para.personalLevel = 3;
    LevelKeyMap keys;
    // Keys are added for levels 3 and 255; the box and the personal level both use 3.
    AddLevelKey(keys, 3, RandomKeyText());
    AddLevelKey(keys, 255, RandomKeyText());
    para.levelKeys.Replace(std::move(keys));
    // The global points at a local of main and is cleared at the end, before para goes out of
    // scope.
    ActiveMappingDiskPara = &para;
    SafeboxData box;
    box.name = L"Bench";
    box.level = 3;
    box.encryptNames = true;
    box.realPath = Utf8ToWide(folder + "/back/");
    // Names in the box are encrypted with a name key that is drawn fresh for each run.
    RAND_bytes(box.nameKey, sizeof box.nameKey);
    std::filesystem::create_directories(folder + "/back");
    if (!AddSafebox(box)) {
        std::fprintf(stderr, "drive_callback_bench: the box was refused\n");
        return 2;
    }
    const std::string db = folder + "/_ZQPARecord.db";
    if (InitAccessLogDb(db, false) != 0) {
        std::fprintf(stderr, "drive_callback_bench: the access-log database could not be made\n");
        return 2;
    }
    SetAccessLogDbPath(db);
    // The access-log writer starts before any callback runs and is stopped after the last round.
    StartAccessLogWriter();

    {
        HostOpen dir(L"\\Bench\\small");
        // The folder for the small files is made once through the callbacks, with IsDirectory set
        // and FILE_CREATE, so it must not exist yet.
        dir.info.IsDirectory = TRUE;
        const NTSTATUS s = dir.Create(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE,
                                      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
        if (s != STATUS_SUCCESS) Fail("mkdir", s);
        dir.Release();
    }

    // Every best starts at 1e300 so that the first round's totals replace it; each field then
    // keeps its own minimum, so the best figures can come from different rounds.
    Totals best{1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    for (int round = 0; round < rounds; ++round) {
        Totals t;
        CreatePhase(files, t);
        ReadPhase(files, t);
        // Each round deletes every file, so the next round's lookups of new names miss again.
        DeletePhase(files, t);
        auto keep = [](double& m, double v) { m = std::min(m, v); };
        keep(best.lookupMissing, t.lookupMissing);
        keep(best.create, t.create);
        keep(best.write, t.write);
        keep(best.release, t.release);
        keep(best.lookup, t.lookup);
        keep(best.open, t.open);
        keep(best.read, t.read);
        keep(best.remove, t.remove);
    }
    // Teardown runs in the reverse order of setup; setting KEEP in the environment leaves the
    // folder in place for inspection.
    StopAccessLogWriter();
    ActiveMappingDiskPara = nullptr;
    ClearSafeboxTable();
    if (!std::getenv("KEEP")) std::filesystem::remove_all(folder);

    // Totals are divided by the file count; for example, a create total of 20000 us over 2000
    // files prints 10.00.
    const double n = static_cast<double>(files);
    std::fprintf(stderr, "us per request, best of %d rounds of %zu files:\n", rounds, files);
    std::fprintf(stderr, "  lookup (new name) %6.2f   create %6.2f   write %6.2f   release %6.2f\n",
                best.lookupMissing / n, best.create / n, best.write / n, best.release / (2 * n));
    std::fprintf(stderr, "  lookup            %6.2f   open   %6.2f   read  %6.2f\n", best.lookup / n, best.open / n,
                best.read / n);
    std::fprintf(stderr, "  delete            %6.2f\n", best.remove / n);
    // Each phase's per-file figure takes half of the release total, one release per file in each
    // phase.
    std::fprintf(stderr, "  per file: create phase %.2f, read phase %.2f, delete %.2f\n",
                (best.lookupMissing + best.create + best.write + best.release / 2) / n,
                (best.lookup + best.open + best.read + best.release / 2) / n, best.remove / n);
    return 0;
}
