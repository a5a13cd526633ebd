#pragma once
// What the FUSE host behind DokanMain shares with its callers and tests: where a mount point lives
// on Linux, whether a folder is a mount point, and how an NTSTATUS reaches a POSIX caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dokan/NtStatus.h"

namespace tarvel::platform {

// The folder a Dokan mount point stands for. A drive letter ("E", "E:", "E:\") is the folder
// <mount base>/E, the base being $TARVEL_MOUNT_BASE, else $XDG_RUNTIME_DIR/tarvel, else
// /run/user/<uid>/tarvel; any other text is a folder path, made absolute. nullopt for an empty
// mount point, a letter outside A-Z, or a letter when no base can be found.
std::optional<std::string> DokanMountFolder(std::wstring_view mountPoint);

// Whether the folder appears as a mount point in /proc/self/mountinfo. The folder itself is never
// touched, so a dead FUSE mount there cannot hang the question. The path is taken as given
// (absolute, without "." or ".." components).
bool IsMountPoint(const std::string& folder);
// The device ("major:minor") of the mount that shows at the folder, read the same way.
std::optional<std::string> MountDevice(const std::string& folder);

// The mount table as read once: each mount's point and file-system type, in the table's order.
struct MountTableEntry {
    std::string point;
    std::string type;
};
std::vector<MountTableEntry> ReadMountTable();

// The file-system type ("ext4", "fuse.sshfs", "nfs4", …) of the mount that holds the path: the
// mount whose point is the longest leading part of it. Read from the mount table only; the path is
// taken as given (absolute, without "." or ".." components) and never touched.
std::string FileSystemTypeAt(const std::vector<MountTableEntry>& table, const std::string& path);
std::string FileSystemTypeAt(const std::string& path);
// Whether a file-system type is one that another machine or a user-space server answers for
// (network file systems, FUSE): a question about a path there can take long or never be answered.
bool IsRemoteOrFuseType(const std::string& type);
// The path as the kernel would resolve it, found without touching the object it names: the parent
// is resolved, and the last component when it is a symbolic link that is not a mount point. Nothing
// on a network or FUSE file system is asked; such parts stay as written. The path is made absolute
// and normal first.
std::string ResolveWithoutEntering(const std::vector<MountTableEntry>& table, const std::string& path);
std::string ResolveWithoutEntering(const std::string& path);

// The errno a POSIX caller gets for a callback's NTSTATUS: 0 for success and informational values,
// the closest errno for known errors (STATUS_OBJECT_NAME_NOT_FOUND → ENOENT, STATUS_ACCESS_DENIED →
// EACCES, STATUS_NOT_SAME_DEVICE → EXDEV, …) and EIO for anything else, never 0 for a failure.
int ErrnoFromNtStatus(NTSTATUS status);

} // namespace tarvel::platform
