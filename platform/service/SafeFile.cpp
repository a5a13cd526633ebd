/*
 * Does file work for a root process acting for an unprivileged client by reaching every folder
 * through descriptors opened without following links, then acting by name relative to such a
 * folder with *at() calls. OpenFolderNoFollow yields the folder descriptor the other functions
 * take as folderFd. ReplaceFile and OpenForAppend share CheckWritable, which accepts only a
 * regular file of one link. Failures come back as false or empty with errno set, never as
 * exceptions.
 */
#include "platform/service/SafeFile.h"

#include "platform/sys/Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvel::platform {

namespace {

// The bits a file written for a client may carry: never set-user-id, set-group-id, sticky or
// execute, whatever the old file had.
constexpr mode_t kWrittenBits = 0666;

// Sets errno so callers can pass the cause on: ELOOP when the stat, taken without following links,
// shows a symbolic link, EISDIR for every other non-regular kind (FIFO, device, socket or folder),
// and EMLINK for a hard-linked file.
bool CheckWritable(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
        return false;
    }
    // Another link means the same inode is reachable under a name the client may control, so
    // writing here would change that file too.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return false;
    }
    return true;
}

} // namespace

// Walks from "/" one component at a time, so each openat resolves a single name inside the folder
// opened last, and O_NOFOLLOW fails any link on the way. Empty components from doubled or trailing
// slashes are skipped: "/var//lib/" opens "var", then "lib".
UniqueFd OpenFolderNoFollow(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return {};
    }
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t pos = 1;
    while (current.Valid() && pos < path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty()) continue;
        // Refused rather than resolved, since ".." would step back out through a folder the walk
        // has already passed; callers must normalise first.
        if (part == "." || part == "..") {
            errno = EINVAL;
            return {};
        }
        // A failed openat leaves current invalid, which ends the loop, and that invalid descriptor
        // is what is returned.
        current.Reset(::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

std::optional<FileOwner> OwnerOf(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileOwner{st.st_uid, st.st_gid};
}

bool ReplaceFile(int folderFd, const std::string& name, const void* data, std::size_t size,
                 const std::optional<FileOwner>& owner)
{
    struct stat old;
    bool existed = false;
    // Checked before any temporary exists, so a link or a hard-linked file fails at once; ENOENT
    // means the name is new.
    if (::fstatat(folderFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!CheckWritable(old)) return false;
        existed = true;
    } else if (errno != ENOENT) {
        return false;
    }

    // Six random bytes give the twelve hex digits of ".<name>.<hex>.tmp"; O_EXCL below makes a
    // clash, or a file planted at that name, fail instead of being opened.
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    const std::string temp = "." + name + suffix + ".tmp";

    // Only read and write bits survive: an old 04755 gives 04755 & 0666 = 0644. The temporary is
    // created 0600, so nobody else can read it before owner and mode are set.
    const mode_t mode = existed ? (old.st_mode & kWrittenBits) : 0644;
    std::optional<FileOwner> newOwner = owner;
    // With no owner given, an existing file's uid and gid carry over, so the replacement does not
    // pass to root; a new file stays this process's.
    if (!newOwner && existed) newOwner = FileOwner{old.st_uid, old.st_gid};
    UniqueFd fd(::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    // Saves errno before closing the descriptor and unlinking the temporary, so the caller sees
    // the error of the step that failed; the name itself is untouched because the rename has not
    // happened.
    auto fail = [&] {
        int err = errno;
        fd.Reset();
        ::unlinkat(folderFd, temp.c_str(), 0);
        errno = err;
        return false;
    };
    if (!tarvel::platform::sys::WriteAll(fd.Get(), data, size)) return fail();
    // The owner first: a change of owner clears set-id bits, and none are asked for anyway.
    if (newOwner && ::fchown(fd.Get(), newOwner->uid, newOwner->gid) != 0) return fail();
    if (::fchmod(fd.Get(), mode) != 0) return fail();
    // The content reaches the disk before the rename, so after a crash the name holds either the
    // old file or the whole new one.
    if (::fsync(fd.Get()) != 0) return fail();
    // Release hands the descriptor over so the result of close itself can be checked.
    if (::close(fd.Release()) != 0) return fail();
    if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) return fail();
    ::fsync(folderFd); // the rename itself; the content is already safe
    return true;
}

std::optional<AppendFile> OpenForAppend(int folderFd, const std::string& name, bool create)
{
    // Non-blocking, so that a FIFO planted at the name cannot hold the open.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT | O_EXCL;
    UniqueFd fd(::openat(folderFd, name.c_str(), flags, 0644));
    if (!fd.Valid()) return std::nullopt;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return std::nullopt;
    if (!CheckWritable(st)) return std::nullopt;
    // The umask of whoever started the service must not decide who may read the new file.
    if (create && ::fchmod(fd.Get(), 0644) != 0) return std::nullopt;
    // The size at opening; AppendWhole advances it after each whole write and cuts the file back
    // to it after a partial one.
    return AppendFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Retries only a write interrupted before any byte went in. A short count with no errno is
// reported as ENOSPC: 100 bytes asked, 60 written, the file is truncated back to file.size. With
// nothing written there is nothing to cut.
bool AppendWhole(AppendFile& file, const void* data, std::size_t size)
{
    if (size == 0) return true;
    ssize_t n;
    do {
        n = ::write(file.fd.Get(), data, size);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size)) {
        file.size += size;
        return true;
    }
    const int err = n < 0 ? errno : ENOSPC;
    if (n > 0 && ::ftruncate(file.fd.Get(), static_cast<off_t>(file.size)) != 0) {
        // The file keeps the part; nothing more can be done about it here.
    }
    errno = err;
    return false;
}

bool MakeFolder(int parentFd, const std::string& name)
{
    // An existing name counts as success only when fstatat, not following links, shows a folder; a
    // link to a folder, or a file, gives EEXIST.
    if (::mkdirat(parentFd, name.c_str(), 0755) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return true;
}

std::vector<std::string> FolderNames(int folderFd)
{
    std::vector<std::string> names;
    // A second descriptor for "." goes to fdopendir because closedir closes the descriptor it was
    // given; the caller's folderFd stays open.
    int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return names;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return names;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::optional<timespec> RegularFileTime(int folderFd, const std::string& name)
{
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return st.st_mtim;
}

bool RemoveFile(int folderFd, const std::string& name)
{
    return ::unlinkat(folderFd, name.c_str(), 0) == 0;
}

// getgrnam_r gives ERANGE when the group's strings do not fit; the buffer grows fourfold from 16
// KiB, and once it reaches 1u << 24 (16 MiB) a further ERANGE counts as not found. A missing group
// gives err 0 with found null.
std::optional<gid_t> GroupByName(const std::string& name)
{
    std::vector<char> strings(16384);
    for (;;) {
        struct group gr {};
        struct group* found = nullptr;
        int err = ::getgrnam_r(name.c_str(), &gr, strings.data(), strings.size(), &found);
        if (err == ERANGE && strings.size() < (1u << 24)) {
            strings.resize(strings.size() * 4);
            continue;
        }
        if (err != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
}

} // namespace tarvel::platform
