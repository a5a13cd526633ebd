#include "platform/sys/Process.h"

#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarvel::platform::sys {
namespace {

std::optional<std::string> ReadLink(const std::string& link)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n <= 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= PATH_MAX * 4) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::optional<std::string> OwnExecutable()
{
    return ReadLink("/proc/self/exe");
}

std::optional<std::string> ExecutableOfProcess(unsigned long processId)
{
    if (processId == 0) return std::nullopt;
    return ReadLink("/proc/" + std::to_string(processId) + "/exe");
}

std::string HomeFolderOfCurrentUser()
{
    // An entry may be larger than the size sysconf suggests: grow until it fits.
    std::vector<char> buffer(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error == 0 && found && found->pw_dir && *found->pw_dir) return found->pw_dir;
        return {};
    }
}

bool StandardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

bool RunThisThreadAsBatch()
{
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

bool AddForkHandlers(void (*prepare)(), void (*parent)(), void (*child)())
{
    return pthread_atfork(prepare, parent, child) == 0;
}

// setfsuid and setfsgid change the calling thread alone (the C library does not pass them on to
// the other threads as it does for setuid), and an id of -1 changes nothing and answers the one in
// force.
uid_t FileSystemUser()
{
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

gid_t FileSystemGroup()
{
    return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
}

FileSystemIdentity::FileSystemIdentity(uid_t uid, gid_t gid)
    : oldUid_(FileSystemUser()), oldGid_(FileSystemGroup())
{
    // The group first, while the thread still has the right to change it.
    ::setfsgid(gid);
    ::setfsuid(uid);
    taken_ = FileSystemUser() == uid && FileSystemGroup() == gid;
    if (!taken_) {
        ::setfsuid(oldUid_);
        ::setfsgid(oldGid_);
    }
}

FileSystemIdentity::~FileSystemIdentity()
{
    if (!taken_) return;
    ::setfsuid(oldUid_);
    ::setfsgid(oldGid_);
}

} // namespace tarvel::platform::sys
