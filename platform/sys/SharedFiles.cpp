/*
 * Reads small files whole, replaces them by renaming a random-named sibling over the target,
 * writes one-off files into a fresh private folder, and holds flock locks for an object's life.
 * Both writers create their file exclusively, so a name already present is never written through.
 */
#include "platform/sys/SharedFiles.h"

#include "platform/sys/Descriptors.h"
#include "platform/sys/OwnFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvel::platform::sys {

bool ReadWholeFile(const std::string& path, std::string& text)
{
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file is success with empty text; any other open failure returns false with open's
    // errno.
    if (fd < 0) return errno == ENOENT;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

int ReplaceWholeFile(const std::string& path, const std::string& text)
{
    // A name nobody can guess, made anew: whatever another user planted beside the target (a file
    // to read the text from, a link to carry it elsewhere) is never opened.
    std::string temp;
    // Beside the target, so the rename stays on one file system and swaps the file in one step.
    const int fd = CreateNewFile(path + ".tarvel-", temp);
    if (fd < 0) return errno;
    int error = WriteAll(fd, text.data(), text.size()) ? 0 : errno;
    // Synced first, so the file's bytes are on disk before the name changes.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // Closed whatever went wrong before.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    // Only the first failing step's errno is kept; the new file is removed only when a step
    // failed.
    if (error != 0) ::unlink(temp.c_str());
    return error;
}

int WritePrivateTempFile(const std::string& name, const std::string& text, std::string& folder, std::string& file)
{
    folder.clear();
    file.clear();
    // A slash or a dot name could reach outside the new folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime == '/' ? runtime : "";
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp == '/' ? tmp : "/tmp";
    }
    std::string pattern = base + "/tarvel-XXXXXX";
    // mkdtemp fills in the X's in place and makes the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr) return errno;
    folder = pattern;
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    file = path;
    int error = WriteAll(fd, text.data(), text.size()) ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

void RemovePrivateTempFile(const std::string& folder, const std::string& file)
{
    if (!file.empty()) ::unlink(file.c_str());
    // The file goes first because rmdir fails on a folder that is not empty.
    if (!folder.empty()) ::rmdir(folder.c_str());
}

FileLock::FileLock(const std::string& lockFile)
{
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until the lock is free; a signal restarts the wait, any other error leaves held()
    // false.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock()
{
    if (fd_ >= 0) ::close(fd_);
}

} // namespace tarvel::platform::sys
