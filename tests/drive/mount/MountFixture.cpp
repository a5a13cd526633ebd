/*
 * Test helpers for real mounts: child processes are started with posix_spawnp and an adjusted
 * environment, then polled with deadlines rather than waited on blocking. ToolMount owns one
 * mount-tool process; its destructor signals, reaps and, if a volume is still mounted, detaches
 * it, so each test starts from a clean folder. The helper the tool launches is found through
 * /proc. MakeConfig writes the JSON the tool reads, and DecryptBackingFile checks a backing file's
 * header against a level key before XORing its content with the oracle's keystream.
 */
#include "tests/drive/mount/MountFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Common/util/Utils.h"
#include "tests/drive/box/BoxOracle.h"
#include "platform/mounttable/MountTable.h"

// Spawn copies this process's environment from here, so children inherit it unless extraEnv
// overrides an entry.
extern char** environ;

namespace tarvel::test::mount {

using namespace std::chrono_literals;
using tarvel::platform::IsMountPoint;
namespace oracle = tarvel::test::boxoracle;

namespace {

// The tool and the mount manager in this binary find the helper just built, before any thread starts;
// run as another user (tests/support/as-desktop-user.sh), the copy of it that user can run.
[[maybe_unused]] const int kHelperFound = ::setenv("TARVEL_DRIVE_HELPER", TARVEL_DRIVE_HELPER_PATH, 0);

// Turns the oracle's Base64 characters into a std::string for the JSON text.
std::string Base64(const Bytes& bytes)
{
    auto chars = oracle::Base64Chars(bytes);
    return std::string(chars.begin(), chars.end());
}

// Polls with WNOHANG every 10ms instead of blocking, so a hung child cannot stall the test. A
// waitpid error, such as a child already reaped, gives nullopt just like a timeout.
std::optional<int> WaitPid(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Builds argv and envp as null-terminated char* arrays from owned strings. Those strings must
// outlive the posix_spawnp call, which is why they are kept in local vectors.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& logFile,
            const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : extraEnv) {
            // Entries are matched on their "NAME=" prefix. For example, an inherited
            // XDG_CONFIG_HOME=/a is dropped when extraEnv holds XDG_CONFIG_HOME=/b, so the child
            // sees only /b.
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp takes non-const char*, so it gets a mutable copy of the arguments.
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!logFile.empty()) {
        // The log is opened on fd 1 in append mode and then duplicated onto fd 2, so stdout and
        // stderr interleave in one file.
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

} // namespace

// The keys are fixed oracle patterns, so every run uses the same bytes.
DriveKeys::DriveKeys()
    : nameKey(oracle::Pattern(32, 0x11)), levelKey3(oracle::Pattern(32, 0x40)),
      personalKey(oracle::Pattern(32, 0x90))
{
}

// The level keys go under "3" and "255", with personal level 3. Boxes are comma-separated after
// the first.
std::string MakeConfig(const DriveKeys& keys, const fs::path& accessLogDb, const std::vector<BoxSpec>& boxes,
                       const std::string& volumeLabel)
{
    std::ostringstream out;
    out << "{\"volumeLabel\": \"" << volumeLabel << "\", \"personalLevel\": 3, \"nameKey\": \""
        << Base64(keys.nameKey) << "\", \"accessLogDb\": \"" << accessLogDb.string()
        << "\", \"levelKeys\": {\"3\": \"" << Base64(keys.levelKey3) << "\", \"255\": \""
        << Base64(keys.personalKey) << "\"}, \"boxes\": [";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& b = boxes[i];
        out << (i ? ", " : "") << "{\"name\": \"" << b.name << "\", \"path\": \"" << b.backing.string()
            << "\", \"level\": " << b.level << ", \"encryptNames\": " << (b.encryptNames ? "true" : "false")
            << ", \"readOnly\": " << (b.readOnly ? "true" : "false") << "}";
    }
    out << "]}";
    return out.str();
}

std::optional<int> RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              const fs::path& logFile, const std::vector<std::string>& extraEnv)
{
    pid_t pid = Spawn(argv, logFile, extraEnv);
    auto status = WaitPid(pid, limit);
    // On timeout the child is killed and reaped, so no zombie or stray process outlives the call.
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    // Death by signal is mapped to 128 plus the signal number, as shells do; for example, SIGKILL
    // (9) gives 137.
    return 128 + WTERMSIG(*status);
}

// A file that cannot be opened yields an empty string. The bookmark checks rely on this to treat a
// missing file as "".
std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes ReadBytes(const fs::path& file)
{
    std::string text = ReadText(file);
    return Bytes(text.begin(), text.end());
}

void WriteBytes(const fs::path& file, const Bytes& bytes)
{
    // trunc replaces any earlier content. The check after the write throws on either an open
    // failure or a write failure.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string MountToolPath()
{
    const char* tool = std::getenv("TARVEL_MOUNT_TOOL");
    // An empty TARVEL_MOUNT_TOOL counts as unset, and the build's path is used instead.
    return tool && *tool ? tool : TARVEL_MOUNT_TOOL;
}

void DetachMount(const fs::path& folder)
{
    // Root can lazily detach any mount directly. Otherwise fusermount3 -z does the same lazy
    // unmount for FUSE mounts this user made.
    if (::geteuid() == 0) {
        ::umount2(folder.c_str(), MNT_DETACH);
        return;
    }
    RunProgram({"fusermount3", "-u", "-q", "-z", "--", folder.string()}, 10s);
}

bool WaitForMountState(const fs::path& folder, bool mounted, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 20ms until the mount state matches or the deadline passes.
    while (IsMountPoint(folder) != mounted) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

ToolMount::ToolMount(const fs::path& config, const fs::path& mountFolder, const fs::path& configHome,
                     const fs::path& logFile, const std::vector<std::string>& launcher)
    : mountFolder_(mountFolder), log_(logFile)
{
    // Launcher words come first, then the tool, its configuration and its folder.
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {MountToolPath(), config.string(), mountFolder.string()});
    pid_ = Spawn(argv, logFile, {"XDG_CONFIG_HOME=" + configHome.string()});
}

ToolMount::~ToolMount()
{
    // SIGTERM gets 15s to allow a clean unmount; after that SIGKILL follows and the process is
    // reaped.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!WaitPid(pid_, 15s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A host that could not finish leaves nothing behind for the next test.
    if (IsMountPoint(mountFolder_)) DetachMount(mountFolder_);
}

bool ToolMount::WaitMounted(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!IsMountPoint(mountFolder_)) {
        int status = 0;
        // If the tool has already exited, it has just been reaped here. Setting pid_ to -1 keeps
        // later Stop, Signal or the destructor from signalling a reaped pid.
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Mapped like RunProgram. WaitEnded clears pid_ once the process has ended.
std::optional<int> ToolMount::Stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    auto status = WaitEnded(limit);
    if (!status) return std::nullopt;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return 128 + WTERMSIG(*status);
}

void ToolMount::Signal(int signal)
{
    if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ToolMount::WaitEnded(std::chrono::milliseconds limit)
{
    if (pid_ <= 0) return std::nullopt;
    // Returns the raw wait status; pid_ is cleared only when the process was actually reaped.
    auto status = WaitPid(pid_, limit);
    if (status) pid_ = -1;
    return status;
}

std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    // Each thread keeps its own children list, so all of them are read. An unreadable /proc entry
    // gives an empty result, since errors go into ec.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child) children.push_back(child);
    }
    return children;
}

pid_t ToolMount::HelperPid() const
{
    if (pid_ <= 0) return -1;
    for (pid_t child : ChildrenOf(pid_)) {
        std::error_code ec;
        // Matches the child by the file name of its executable. A failed readlink yields an empty
        // path, which never matches.
        if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "tarvel-drive") return child;
    }
    return -1;
}

bool DecryptBackingFile(const Bytes& backing, const Bytes& levelKey, Bytes& plain, std::string& error,
                        int slot)
{
    // The content starts after a 1024-byte header, so a shorter file has nothing to decrypt.
    if (backing.size() < 1024) {
        error = "backing file shorter than its header: " + std::to_string(backing.size());
        return false;
    }
    if (std::memcmp(backing.data(), "QUORV\0", 6) != 0) {
        error = "no magic";
        return false;
    }
    // Slot 1 reads the 32 wrapped key bytes at offset 64; any other slot reads them at 99.
    const std::size_t wrappedAt = slot == 1 ? 64 : 99;
    Bytes wrapped(backing.begin() + wrappedAt, backing.begin() + wrappedAt + 32);
    Bytes fileKey = oracle::AesCbcZeroIv(levelKey, wrapped, false);
    Bytes nonce(backing.begin() + 18, backing.begin() + 50);
    Bytes check(backing.begin() + 50, backing.begin() + 60);
    // The nonce is bytes 18–49 and the check value bytes 50–59. A wrong level key fails here,
    // before any content is touched.
    if (oracle::CheckValue(fileKey, nonce) != check) {
        error = "key check value does not match";
        return false;
    }
    const std::size_t length = backing.size() - 1024;
    // The keystream starts at offset 0 of the content, not of the file, so byte 1024 of the file
    // is XORed with keystream byte 0.
    Bytes stream = oracle::KeystreamAt(fileKey, 0, length);
    plain.assign(backing.begin() + 1024, backing.end());
    for (std::size_t i = 0; i < length; ++i) plain[i] ^= stream[i];
    return true;
}

std::string EncryptedComponent(const std::string& name, const Bytes& nameKey)
{
    // The "@TV" suffix matches the nameSuffix the mount tests configure.
    return WideToUtf8(oracle::EncryptedName(name, nameKey)) + "@TV";
}

} // namespace tarvel::test::mount
