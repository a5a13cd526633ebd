#include "platform/sys/OwnFolders.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <vector>

namespace tarvel::platform::sys {

namespace {

// More links than this on one way is a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& folder)
{
    const auto slash = folder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// Pushes the components of `path` to the front of `todo`, in their order.
void PushFront(std::deque<std::string>& todo, const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A folder on the way: only root and the user may change what it holds, and in a sticky folder
// nobody removes or renames what is not theirs.
int CheckWayFolder(const struct stat& st)
{
    if (!TrustedOwner(st.st_uid)) return EPERM;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) return EPERM;
    return 0;
}

// Follows the way to the folder that holds the path's last component, checking every folder and
// link on it. `parent` becomes that folder's real path (no links), `name` the last component.
int WalkToParent(const std::string& path, std::string& parent, std::string& name)
{
    if (path.empty()) return ENOENT;
    std::deque<std::string> todo;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return errno;
        PushFront(todo, path);
        PushFront(todo, cwd);
    } else {
        PushFront(todo, path);
    }
    if (todo.empty() || todo.back() == "." || todo.back() == "..") return EINVAL;
    name = todo.back();
    todo.pop_back();

    std::string current = "/";
    struct stat st;
    if (::lstat("/", &st) != 0) return errno;
    if (int error = CheckWayFolder(st)) return error;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part == ".") continue;
        // `current` has no link in it, and each folder above it was checked on the way down.
        if (part == "..") {
            current = ParentOf(current);
            continue;
        }
        const std::string next = Join(current, part);
        if (::lstat(next.c_str(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return ELOOP;
            // In a sticky folder a link's owner can still change where it leads.
            if (!TrustedOwner(st.st_uid)) return EPERM;
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return errno;
            if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG; // changed meanwhile
            const std::string to(target.data(), static_cast<std::size_t>(n));
            if (to.empty()) return ENOENT;
            if (to[0] == '/') current = "/";
            PushFront(todo, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        if (int error = CheckWayFolder(st)) return error;
        current = next;
    }
    parent = current;
    return 0;
}

} // namespace

int OwnFolderError(const std::string& path, unsigned allowed)
{
    std::string parent, name;
    if (int error = WalkToParent(path, parent, name)) return error;
    struct stat st;
    if (::lstat(Join(parent, name).c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & 0777 & ~static_cast<mode_t>(allowed)) != 0) return EPERM;
    return 0;
}

int MakeOwnFolder(const std::string& path, unsigned mode, bool* made)
{
    if (made) *made = false;
    if (path.empty()) return ENOENT;
    const mode_t bits = static_cast<mode_t>(mode) & 0777;
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const bool fresh = ::mkdir(folder.c_str(), bits) == 0;
    if (!fresh && errno != EEXIST) return errno;
    if (made) *made = fresh;
    // The mode goes through the folder itself, never through a link put in its place; only the
    // user's own folder is changed. mkdir's mode passed through the umask; an older folder may have
    // been made wider.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
            const mode_t wanted = fresh ? bits : (st.st_mode & 07000) | (st.st_mode & bits);
            if ((st.st_mode & 07777) != wanted) ::fchmod(fd, wanted);
        }
        ::close(fd);
    }
    return OwnFolderError(folder, bits);
}

std::string UserTempFolder()
{
    const std::string folder = "/tmp/tarvel-" + std::to_string(::getuid());
    return MakeOwnFolder(folder, 0700) == 0 ? folder : std::string();
}

int CreateNewFile(const std::string& prefix, std::string& path)
{
    // A name taken by chance is tried again; one planted on purpose cannot be told apart, and a
    // second random name is as unlikely to be taken.
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        char suffix[sizeof random * 2 + 1];
        for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
        const std::string candidate = prefix + suffix;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace tarvel::platform::sys
