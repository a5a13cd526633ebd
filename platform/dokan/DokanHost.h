#pragma once
// What the FUSE host behind DokanMain shares with its callers and tests: where a mount point lives
// on Linux (whether it is mounted: platform/mounttable), and how an NTSTATUS reaches a POSIX caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dokan/NtStatus.h"
#include "platform/mounttable/MountTable.h"

namespace tarvel::platform {

// The folder a Dokan mount point stands for. A drive letter ("E", "E:", "E:\") is the folder
// <mount base>/E, the base being $TARVEL_MOUNT_BASE, else $XDG_RUNTIME_DIR/tarvel, else
// /run/user/<uid>/tarvel; any other text is a folder path, made absolute. nullopt for an empty
// mount point, a letter outside A-Z, or a letter when no base can be found.
std::optional<std::string> DokanMountFolder(std::wstring_view mountPoint);

// The errno a POSIX caller gets for a callback's NTSTATUS: 0 for success and informational values,
// the closest errno for known errors (STATUS_OBJECT_NAME_NOT_FOUND → ENOENT, STATUS_ACCESS_DENIED →
// EACCES, STATUS_NOT_SAME_DEVICE → EXDEV, …) and EIO for anything else, never 0 for a failure.
int ErrnoFromNtStatus(NTSTATUS status);

} // namespace tarvel::platform
