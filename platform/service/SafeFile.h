#pragma once
// File writes for a process that runs as root on behalf of an unprivileged client. Paths are
// absolute and already normalised (no "." or ".." components, no empty ones). Every component is
// opened without following symbolic links, so a link planted anywhere on the way, or at the name
// itself, makes the write fail instead of redirecting it. Every write replaces its target with a
// complete new file (temporary file, fsync, rename), so a reader or a stop never sees half of it.

#include "platform/pipe/PipeSocket.h"

#include <cstddef>
#include <string>

namespace tarvel::service {

// Opens the folder at `path` (absolute) for *at() calls, walking from "/" without following links.
// Invalid on failure, with errno set.
platform::UniqueFd OpenFolderNoFollow(const std::string& path);

// Replaces the regular file `name` in the folder with `data`. A new file gets mode 0644; an
// existing one keeps its mode and owner. False (errno set) when `name` is something other than a
// regular file or any step fails; the old content then stays as it was.
bool ReplaceFile(int folderFd, const std::string& name, const void* data, std::size_t size);

// Reads the regular file `name` in the folder into `out`. A missing file gives an empty `out` and
// true; a link or another kind of file, false.
bool ReadFileIfPresent(int folderFd, const std::string& name, std::string& out);

// Creates the folder `name` in the parent folder (mode 0755). True when it was made or a real
// folder (not a link) is already there.
bool MakeFolder(int parentFd, const std::string& name);

} // namespace tarvel::service
