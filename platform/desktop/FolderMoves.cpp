/*
 * Moves folder contents with POSIX calls that never replace or follow anything: CopyTreeNoReplace
 * checks that the target is free, then CopyEntry recurses through folders via ListNames and copies
 * regular files through CopyFileBytes, and RemoveTree takes back a folder the copy made when the
 * copy fails. Every function returns 0 or an errno value.
 */
#include "platform/desktop/FolderMoves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::desktop {

namespace {

// The names in a folder, "." and ".." left out; 0 or errno.
int ListNames(const std::string& folder, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return errno;
    // readdir returns null both at the end and on failure; errno is cleared before each call so
    // that a nonzero value after the loop means the listing broke off, and names may then hold
    // only part of the folder.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    return error;
}

int CopyFileBytes(const std::string& from, const std::string& to, const struct stat& st)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    // Owner-writable while it is written; the source's mode at the end.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL fails with EEXIST when anything, even a dangling link, is at the target, so no
    // existing file is ever truncated.
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than asked, so done advances until all n bytes are out; a
        // failure breaks only this inner loop, which is why the outer one checks error again.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += w;
        }
        if (error) break;
    }
    // Mode and times are set only after the data is in; the result of futimens is not checked, so
    // times that cannot be set never fail the copy.
    if (!error && ::fchmod(out, st.st_mode & 07777) != 0) error = errno;
    if (!error) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    if (!error && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && !error) error = errno;
    ::close(in);
    // The file removed here is always one this call created, since O_EXCL refused any existing
    // one.
    if (error) ::unlink(to.c_str());
    return error;
}

int CopyEntry(const std::string& from, const std::string& to, bool* madeFolder = nullptr)
{
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        // For a link st_size is the target's length, and the extra byte lets a target that grew
        // since the lstat show up as n filling the buffer: "a/b" gives size 3, a 4-byte buffer and
        // n 3. A reported size of 0 gets 256 bytes.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;
        return ::symlink(std::string(target.data(), static_cast<std::size_t>(n)).c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    if (S_ISREG(st.st_mode)) return CopyFileBytes(from, to, st);
    if (S_ISFIFO(st.st_mode)) return ::mkfifo(to.c_str(), st.st_mode & 07777) == 0 ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return ENOTSUP;

    // The folder starts as 0700 so entries can be added whatever the source's mode; mode and times
    // come last, because adding entries would change the modification time.
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    if (madeFolder) *madeFolder = true;
    std::vector<std::string> names;
    int error = ListNames(from, names);
    for (const std::string& name : names) {
        if (error) break;
        error = CopyEntry(from + "/" + name, to + "/" + name);
    }
    if (!error && ::chmod(to.c_str(), st.st_mode & 07777) != 0) error = errno;
    if (!error) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return error;
}

} // namespace

int RenameNoReplace(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int CopyTreeNoReplace(const std::string& from, const std::string& to)
{
    struct stat st{};
    // lstat also sees a dangling link, so any name at the target counts as taken.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    bool madeFolder = false;
    const int error = CopyEntry(from, to, &madeFolder);
    // A failed file or link copy leaves nothing behind; a folder this copy made holds only what it
    // made, since every step refuses to replace anything.
    if (error && madeFolder) RemoveTree(to);
    return error;
}

int RemoveTree(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
    // A folder its owner cannot write or enter keeps its entries: open it up first.
    if ((st.st_mode & 0700) != 0700) ::chmod(path.c_str(), (st.st_mode & 07777) | 0700);
    std::vector<std::string> names;
    int error = ListNames(path, names);
    // Each entry is tried even after one fails; an entry already gone (ENOENT) is ignored, and the
    // first other error is returned before rmdir is tried.
    for (const std::string& name : names) {
        const int e = RemoveTree(path + "/" + name);
        if (e && e != ENOENT && !error) error = e;
    }
    if (error) return error;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

std::string ErrorText(int error)
{
    char buffer[256] = {};
    // The GNU variant returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

} // namespace platform::desktop
