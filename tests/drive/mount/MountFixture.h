#pragma once
// Fixtures for tests on a real mount: keys and a configuration for tarvel-mount-tool, the tool
// running as a child process (always stopped and its mount always released, also when a test
// fails), a child process runner, and an oracle that finds and decrypts backing files with OpenSSL
// directly.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Bytes.h"

namespace tarvel::test::mount {

namespace fs = std::filesystem;

// Keys of the test drive, fixed bytes so failures can be reproduced by hand.
struct DriveKeys {
    Bytes nameKey;     // the name key of every box
    Bytes levelKey3;   // level 3
    Bytes personalKey; // level 255
    DriveKeys();
};

struct BoxSpec {
    std::string name;
    fs::path backing;
    int level = 0;
    bool encryptNames = false;
    bool readOnly = false;
};

// The JSON text of a configuration with the keys above, personal level 3.
std::string MakeConfig(const DriveKeys& keys, const fs::path& accessLogDb, const std::vector<BoxSpec>& boxes,
                       const std::string& volumeLabel = "Tarvel");

// Runs a program with arguments, standard output and error into logFile (when given), the
// environment plus extra NAME=VALUE entries. Waits up to the limit; the exit status, or nullopt
// when it did not end in time (it is then killed).
std::optional<int> RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                              const fs::path& logFile = {}, const std::vector<std::string>& extraEnv = {});

std::string ReadText(const fs::path& file);
Bytes ReadBytes(const fs::path& file);
void WriteBytes(const fs::path& file, const Bytes& bytes);

// tarvel-mount-tool: $TARVEL_MOUNT_TOOL when set (a copy the desktop user can run, when the tests
// run as that user), else the one of this build.
std::string MountToolPath();

// Detaches whatever is mounted at the folder: directly as root, through fusermount3 otherwise (an
// unprivileged user may detach only the FUSE mounts it made).
void DetachMount(const fs::path& folder);

// Waits until the folder is (or is no longer) a mount point; false when the limit passed first.
bool WaitForMountState(const fs::path& folder, bool mounted, std::chrono::milliseconds limit);

// tarvel-mount-tool as a child process. The destructor stops it (SIGTERM, then SIGKILL) and, should
// the volume still be there, detaches it, so no test leaves a mount behind.
class ToolMount {
public:
    // Starts the tool on the configuration; XDG_CONFIG_HOME points at configHome. A launcher that
    // execs its command in place (setsid, prlimit) may lead the command line; pid() stays the tool's.
    ToolMount(const fs::path& config, const fs::path& mountFolder, const fs::path& configHome,
              const fs::path& logFile, const std::vector<std::string>& launcher = {});
    ~ToolMount();
    ToolMount(const ToolMount&) = delete;
    ToolMount& operator=(const ToolMount&) = delete;

    // Waits for the volume to appear; false (with the log in the message) when it did not.
    bool WaitMounted(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends SIGTERM and waits; the exit status, or nullopt when it did not end within the limit.
    std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Sends a signal without waiting.
    void Signal(int signal);
    // Waits for the process to end; its raw wait status, or nullopt after the limit.
    std::optional<int> WaitEnded(std::chrono::milliseconds limit);
    std::string Log() const { return ReadText(log_); }
    pid_t pid() const { return pid_; }
    // The drive helper the tool started (its child); -1 when there is none.
    pid_t HelperPid() const;

private:
    pid_t pid_ = -1;
    fs::path mountFolder_;
    fs::path log_;
};

// The children of a process, read from /proc (every thread's list).
std::vector<pid_t> ChildrenOf(pid_t pid);

// Plain content of an encrypted backing file: checks the header (magic, level, key check value)
// against the level key and XORs the content with the keystream. Records what went wrong in error.
bool DecryptBackingFile(const Bytes& backing, const Bytes& levelKey, Bytes& plain, std::string& error,
                        int slot = 1);

// The backing name of one component in a box that encrypts names: E(name) + "@TV".
std::string EncryptedComponent(const std::string& name, const Bytes& nameKey);

} // namespace tarvel::test::mount
