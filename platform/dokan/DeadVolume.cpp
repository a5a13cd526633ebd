#include "platform/dokan/DeadVolume.h"

#include <cerrno>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dokan/DokanHost.h"
#include "platform/mounttable/MountTable.h"

namespace tarvel::platform {

namespace {

using namespace std::chrono_literals;

} // namespace

std::optional<MountedVolume> MountedVolumeAt(const std::string& folder)
{
    const auto table = MountTable();
    if (!table) return std::nullopt;
    const std::string wanted = MountTablePath(folder);
    std::optional<MountedVolume> found;
    for (const MountEntry& entry : *table) {
        if (entry.mountPoint != wanted) continue;
        MountedVolume volume;
        volume.type = entry.type;
        std::istringstream list(entry.superOptions);
        for (std::string option; std::getline(list, option, ',');) {
            if (option.rfind("user_id=", 0) == 0)
                volume.userId = std::strtol(option.c_str() + 8, nullptr, 10);
        }
        // The last mount on a folder is the one that shows there.
        found = volume;
    }
    return found;
}

bool IsDeadVolume(const std::string& folder, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A child of its own, not a helper program: the one call it makes may hang in the kernel on a
    // dead server, and must hang a child that can be killed, never this process. Prepared before
    // the fork: the child makes that one system call and ends.
    const char* path = folder.c_str();
    for (;;) {
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // statfs always goes to the server; stat may be answered from attributes the kernel keeps.
            struct statfs st;
            _exit(statfs(path, &st) == 0 ? 0 : (errno == ENOTCONN || errno == ECONNABORTED) ? 1 : 2);
        }
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (r != pid) {
            // A server that hangs: the child's request is killable, so it goes.
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            return false;
        }
        const int answer = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        if (answer != 2) return answer == 1;
        // Another error: a connection being torn down answers ECANCELED, for instance, until it has
        // gone. Ask again.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool DetachDeadVolume(std::wstring_view mountPoint, const std::string& subtype)
{
    const auto folder = DokanMountFolder(mountPoint);
    if (!folder) return false;
    const auto volume = MountedVolumeAt(*folder);
    if (!volume || volume->type != "fuse." + subtype || volume->userId != static_cast<long>(geteuid()))
        return false;
    if (!IsDeadVolume(*folder, 5s)) return false;
    DetachMountLazily(*folder);
    return !IsMountPoint(*folder);
}

} // namespace tarvel::platform
