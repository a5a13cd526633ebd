#include "platform/sys/WholeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/win/Win32Error.h"

namespace tarvel::platform::sys {
namespace {

bool CheckNativePath(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (a deferred write error shows up here).
    bool Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// The counterpart of clearing the read-only attribute: a regular file or a folder that its owner
// cannot write becomes owner-writable. Nothing else about its mode is touched, and a failure is
// harmless (the open that follows reports the real problem).
void MakeOwnerWritable(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (st.st_mode & S_IWUSR) return;
    ::chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

void MakeOwnerWritable(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    if (st.st_mode & S_IWUSR) return;
    ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadNative(const std::string& path, unsigned char** out, std::size_t* outLength)
{
    if (!out || !outLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!CheckNativePath(path)) return false;
    MakeOwnerWritable(path.c_str());
    // Non-blocking open so that a FIFO in place of the file cannot stall the caller; only regular files
    // are read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The size is measured in 64 bits; a file larger than this process can address is refused
    // instead of being read into a buffer of a wrapped-around size.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_size < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!buffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd.get(), buffer.get() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (n == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    *out = buffer.release();
    *outLength = size;
    return true;
}

bool WriteNative(const std::string& path, const unsigned char* data, std::size_t length, bool append)
{
    if (!data && length > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!CheckNativePath(path)) return false;
    MakeOwnerWritable(path.c_str());
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // Opened non-blocking so that a FIFO without a reader fails instead of waiting forever; the writes
    // themselves block as usual.
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK, 0666));
    if (fd.get() < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (!WriteAll(fd.get(), data, length)) return false;
    if (!fd.Close()) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// Sums one folder, given as an open descriptor that this call owns. Entries are examined without
// following symbolic links and sub-folders are opened with O_NOFOLLOW relative to their parent, so a
// link (or a link swapped in while we walk) can never lead the walk in a circle.
ULONGLONG SumFolder(int dirFd)
{
    MakeOwnerWritable(dirFd);
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    ULONGLONG total = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A sub-folder that cannot be listed counts 0.
            if (sub >= 0) total += SumFolder(sub);
        } else if (S_ISREG(st.st_mode)) {
            // As before, a file counts only when it can be opened for reading.
            Fd file(::openat(::dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat fst {};
            if (file.get() >= 0 && ::fstat(file.get(), &fst) == 0 && S_ISREG(fst.st_mode)) {
                total += static_cast<ULONGLONG>(fst.st_size);
            }
        }
    }
    ::closedir(dir);
    return total;
}

} // namespace

bool ReadWholeRegularFile(const std::string& path, unsigned char** out, std::size_t* outLength)
{
    return ReadNative(path, out, outLength);
}

bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t length, bool append)
{
    return WriteNative(path, data, length, append);
}

DWORD FolderTreeSize(const std::string& native, ULONGLONG& size)
{
    // The folder named by the caller may itself be reached through a link; only what lies below it is
    // walked without following links.
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SetLastErrorFromErrno(errno);
    size = SumFolder(fd);
    return ERROR_SUCCESS;
}

std::optional<std::string> ResolvedPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace tarvel::platform::sys
