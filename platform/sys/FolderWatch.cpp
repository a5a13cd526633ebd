/*
 * Holds folders open by descriptor and watches them through one inotify instance. Lookups and
 * listings on an OpenFolder go through its descriptor, not its path. FolderWatches opens its
 * non-blocking inotify descriptor in Ready, which must succeed before Add watches anything; Drain
 * turns the queued records into Event values for a callback.
 */
#include "platform/sys/FolderWatch.h"

#include "platform/sys/FileSystems.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvel::platform::sys {
namespace {

// Only changes to the set of names are watched, plus the folder's own removal; IN_ONLYDIR refuses
// anything that is not a directory.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

} // namespace

std::optional<FolderId> FolderIdOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<OpenFolder> OpenFolder::Open(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return std::nullopt;
    }
    return OpenFolder(fd, FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

// The source is left at -1 so its destructor closes nothing.
OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), id_(other.id_) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        id_ = other.id_;
    }
    return *this;
}

OpenFolder::~OpenFolder()
{
    if (fd_ >= 0) close(fd_);
}

bool OpenFolder::onLocalFileSystem() const
{
    return OnLocalFileSystem(fd_);
}

bool OpenFolder::List(const std::function<void(const std::string& name)>& each) const
{
    // A second descriptor for the same folder, because closedir closes the one fdopendir took
    // over; fd_ stays open and its read position untouched.
    const int listFd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0) close(listFd);
        return false;
    }
    // readdir returns null both at the end and on an error; only errno, cleared here, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = readdir(dir)) each(entry->d_name);
    const int readError = errno;
    closedir(dir);
    return readError == 0;
}

bool OpenFolder::Holds(const std::string& name) const
{
    struct stat st {};
    // Not following links means a link whose target is missing still counts as held.
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

FolderWatches::~FolderWatches()
{
    if (fd_ >= 0) close(fd_);
}

bool FolderWatches::Ready()
{
    // A failed inotify_init1 is remembered and never retried.
    if (!tried_) {
        tried_ = true;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return fd_ >= 0;
}

int FolderWatches::Add(const OpenFolder& folder)
{
    if (fd_ < 0) return -1;
    // Watched through the descriptor, so the watch is on the folder the caller holds even if the
    // path changes meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(folder.fd_);
    return inotify_add_watch(fd_, self.c_str(), kWatchMask);
}

void FolderWatches::Remove(int watch)
{
    if (fd_ >= 0 && watch >= 0) inotify_rm_watch(fd_, watch);
}

void FolderWatches::Drain(const std::function<void(const Event&)>& each)
{
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    for (bool more = true; more;) {
        // With a 16-byte header and NAME_MAX of 255, only a read returning more than 65264 of the
        // 65536 bytes may have left events queued, so only then does the loop read again.
        const ssize_t got = read(fd_, buffer, sizeof(buffer));
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            break; // EAGAIN: the queue is empty
        }
        // A read takes every queued event that fits; with room left for the largest one, the
        // queue was empty, and another read would only say so.
        more = static_cast<std::size_t>(got) > sizeof(buffer) - (sizeof(inotify_event) + NAME_MAX + 1);
        for (ssize_t at = 0; at < got;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            Event event;
            event.watch = raw->wd;
            // Overflow and end-of-watch are checked before the folder's own removal; a nameless
            // record with none of them is skipped.
            if (raw->mask & IN_Q_OVERFLOW)
                event.kind = Event::Overflow;
            else if (raw->mask & IN_IGNORED)
                event.kind = Event::Gone;
            else if (raw->mask & IN_DELETE_SELF)
                event.kind = Event::Deleted;
            else if (raw->len > 0) {
                // strnlen drops the null padding after the name.
                event.name.assign(raw->name, strnlen(raw->name, raw->len));
                event.change = (raw->mask & IN_CREATE)   ? Event::Made
                               : (raw->mask & IN_DELETE) ? Event::Removed
                                                         : Event::Moved;
            } else
                continue;
            each(event);
        }
    }
}

} // namespace tarvel::platform::sys
