#pragma once
// File work for a process that runs as root on behalf of an unprivileged client. Paths are absolute
// and already normalised (no "." or ".." components, no empty ones). Every component is opened
// without following symbolic links, so a link planted anywhere on the way, or at the name itself,
// makes the operation fail instead of redirecting it. A file with more than one name is never
// written: through a hard link a client could have root write into a file it may not change.

#include "platform/pipe/PipeSocket.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Opens the folder at `path` (absolute) for *at() calls, walking from "/" without following links.
// Invalid on failure, with errno set.
UniqueFd OpenFolderNoFollow(const std::string& path);

// Who owns the open file or folder; empty when it cannot be asked (errno set).
std::optional<FileOwner> OwnerOf(int fd);

// Replaces the regular file `name` in the folder with `data`: a temporary file in the same folder
// is written, synced and renamed over the name, so a reader or a stop sees the old file or the new
// one, never half of it. The new file never carries set-user-id, set-group-id, sticky or execute
// bits: it keeps the read and write bits of the old file, or gets 0644. It belongs to `owner` when
// given, else to the old file's owner (a new file: to this process). False (errno set) when
// `name` is something other than a regular file (ELOOP for a link), has more than one link
// (EMLINK), or any step fails; the old file then stays as it was.
bool ReplaceFile(int folderFd, const std::string& name, const void* data, std::size_t size,
                 const std::optional<FileOwner>& owner = std::nullopt);

// A regular file of one link opened for appending.
struct AppendFile {
    UniqueFd fd;
    std::uint64_t size = 0; // its size when opened
};

// Opens the regular file `name` in the folder for appending. With `create`, a missing file is
// made (mode 0644, this process's) and nothing else: an existing one gives EEXIST. Empty (errno
// set) for a link (ELOOP), another kind of file, a file of more than one link (EMLINK) or a missing
// one without `create` (ENOENT).
std::optional<AppendFile> OpenForAppend(int folderFd, const std::string& name, bool create);

// Appends `data` in one write at the end of the file. A write that goes in only in part (the disk
// full, the file-size limit) is cut back off, so the file never ends in half a record.
bool AppendWhole(AppendFile& file, const void* data, std::size_t size);

// Creates the folder `name` in the parent folder (mode 0755). True when it was made or a real
// folder (not a link) is already there.
bool MakeFolder(int parentFd, const std::string& name);

// The names in the folder ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> FolderNames(int folderFd);

// The modification time of the regular file `name` in the folder, not following a link; empty for
// anything else.
std::optional<timespec> RegularFileTime(int folderFd, const std::string& name);

// Removes the file `name` from the folder.
bool RemoveFile(int folderFd, const std::string& name);

// The group of that name in the system's group database.
std::optional<gid_t> GroupByName(const std::string& name);

} // namespace tarvel::platform
