#include "service/SafeFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvel::service {

using platform::UniqueFd;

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
        if (part == "." || part == "..") {
            errno = EINVAL;
            return {};
        }
        current.Reset(::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

bool ReplaceFile(int folderFd, const std::string& name, const void* data, std::size_t size)
{
    struct stat old;
    bool existed = false;
    if (::fstatat(folderFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) {
            errno = S_ISLNK(old.st_mode) ? ELOOP : EISDIR;
            return false;
        }
        existed = true;
    } else if (errno != ENOENT) {
        return false;
    }

    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5]);
    const std::string temp = "." + name + suffix + ".tmp";

    const mode_t mode = existed ? (old.st_mode & 07777) : 0644;
    UniqueFd fd(::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    auto fail = [&] {
        int err = errno;
        fd.Reset();
        ::unlinkat(folderFd, temp.c_str(), 0);
        errno = err;
        return false;
    };
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd.Get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        if (n == 0) {
            errno = EIO;
            return fail();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (existed && ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail();
    if (::fchmod(fd.Get(), mode) != 0) return fail();
    if (::fsync(fd.Get()) != 0) return fail();
    if (::close(fd.Release()) != 0) return fail();
    if (::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) return fail();
    ::fsync(folderFd); // the rename itself; the content is already safe
    return true;
}

bool ReadFileIfPresent(int folderFd, const std::string& name, std::string& out)
{
    out.clear();
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return errno == ENOENT;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool MakeFolder(int parentFd, const std::string& name)
{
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

} // namespace tarvel::service
