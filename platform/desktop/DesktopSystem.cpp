/*
 * POSIX implementations of the desktop calls. InstanceLock holds a non-blocking flock on a
 * close-on-exec descriptor. Folder lookups try an environment variable first and then a fallback.
 * Own-folder checks are passed on to platform::sys. ReplaceFile writes a temporary file and
 * renames it into place, OverwriteFile rewrites in place, and RunProgram spawns and waits without
 * a shell. Blocking calls are retried on EINTR.
 */
#include "platform/desktop/DesktopSystem.h"
#include "platform/mounttable/MountTable.h"
#include "platform/sys/Descriptors.h"
#include "platform/sys/OwnFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform::desktop {

namespace {

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".".
std::string ParentOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "/a/b//" becomes "/a/b", while "/" stays "/".
std::string Trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

InstanceLock::InstanceLock(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link at the path. A new file gets 0600, narrowed by the umask.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    int rc;
    // LOCK_NB never waits for another holder. Only an interrupted call is retried.
    do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_ = State::Held;
        return;
    }
    // EWOULDBLOCK means another process holds the lock. Any other failure is Unavailable, and the
    // descriptor is closed so a failed object holds nothing.
    state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    ::close(fd_);
    fd_ = -1;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release()
{
    if (fd_ >= 0) ::close(fd_); // closing the only description drops the lock
    fd_ = -1;
    // A released lock reads as Unavailable. HeldElsewhere stays as it was.
    if (state_ == State::Held) state_ = State::Unavailable;
}

std::string RuntimeFolder()
{
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
    return tarvel::platform::sys::UserTempFolder();
}

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not add a terminator. A result that fills the buffer may be cut short, so it
    // is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string HomeFolder()
{
    // HOME counts when it is non-empty, even when it is not absolute.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // getpwuid_r fails when the entry does not fit this buffer, and the result is then empty.
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string DataHomeFolder()
{
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && dir[0] == '/') return dir;
    std::string home = HomeFolder();
    if (home.empty()) return {};
    // "/home/u" becomes "/home/u/.local/share".
    if (home.back() != '/') home.push_back('/');
    return home + ".local/share";
}

int OwnFolderError(const std::string& path, unsigned allowed)
{
    return tarvel::platform::sys::OwnFolderError(path, allowed);
}

int MakeOwnFolder(const std::string& path, unsigned mode, bool* made)
{
    return tarvel::platform::sys::MakeOwnFolder(path, mode, made);
}

bool MakePrivateFolder(const std::string& path) { return MakeOwnFolder(path, 0700) == 0; }

bool IsOwnPrivateFolder(const std::string& path) { return OwnFolderError(path, 0700) == 0; }

// Climbs to the first existing folder, then makes each missing one on the way back down with 0700.
// Existing parents are left unchanged. The final folder goes through MakePrivateFolder even when
// it exists.
bool MakePrivateFolders(const std::string& path)
{
    if (path.empty()) return false;
    std::string folder = Trimmed(path);
    if (IsFolder(folder)) return MakePrivateFolder(folder);
    std::string parent = ParentOf(folder);
    // ParentOf("/") is "/", so the climb stops at the root. For a relative path it stops at ".".
    if (parent != folder && !IsFolder(parent) && !MakePrivateFolders(parent)) return false;
    return MakePrivateFolder(folder);
}

bool PathExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link still exists.
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsEmptyFolder(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

bool IsMountPoint(const std::string& path)
{
    // From the mount table only: a dead volume at the folder would hold a look at it.
    return tarvel::platform::IsMountPoint(path);
}

bool ReplaceFile(const std::string& path, const void* data, std::size_t length, unsigned mode)
{
    std::string temp = path + ".XXXXXX";
    // mkostemp fills in the X's and creates the file 0600, in the same folder so the later rename
    // stays on one file system.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // fchmod sets the exact mode whatever the umask. fsync puts the bytes on disk before the
    // rename can expose them.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
              tarvel::platform::sys::WriteAll(fd, data, length) && ::fsync(fd) == 0;
    // close is always called and its result counts, since a write error may only be reported
    // there.
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself lasts only once the folder's entry is on disk too.
    int dirFd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool OverwriteFile(const std::string& path, const void* data, std::size_t length)
{
    // O_NOFOLLOW refuses a link. Without O_CREAT, a missing file fails here.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              tarvel::platform::sys::WriteAll(fd, data, length) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    return ok;
}

bool RemoveFile(const std::string& path)
{
    // Success still checks that nothing is at the path afterwards. A path that was already missing
    // (ENOENT) also counts as success.
    if (::unlink(path.c_str()) == 0) return !PathExists(path);
    return errno == ENOENT;
}

int RunProgram(const std::vector<std::string>& argv)
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    // posix_spawnp takes non-const pointers but does not change the strings. The list ends with
    // the null pointer execution needs.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The program is searched in PATH and inherits this process's environment.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid, &status, 0);
    while (rc < 0 && errno == EINTR);
    // A child ended by a signal, or a wait that failed, gives -1. Otherwise the exit status
    // (0–255) is returned.
    if (rc != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace platform::desktop
