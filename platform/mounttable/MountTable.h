#pragma once
// The mount table of this process's mount namespace, as the kernel lists it in
// /proc/self/mountinfo. Every question about whether and what is mounted at a folder goes through
// here, and none of them ever touches the folder asked about: a FUSE mount whose server is dead,
// stuck, or the asking process itself would otherwise hold the question for ever (docs/drive-platform.md).

#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {

struct MountEntry {
    std::string device;     // "major:minor" of the mounted file system
    std::string mountPoint; // absolute, escapes decoded
    std::string type;       // "tmpfs", "fuse.<subtype>", …
    std::string source;     // what was mounted ("fsname" for FUSE)
    std::string superOptions; // the file system's own options ("rw,user_id=0,group_id=0" for FUSE)
};

// Every mount, in the table's order (a later mount on the same folder hides an earlier one);
// nullopt when the table cannot be read.
std::optional<std::vector<MountEntry>> MountTable();

// The folder as the table names it: made absolute and normal, its parent's real path (links
// resolved) with the last name kept as given. Only the parent is resolved, so the folder itself,
// which may be a dead mount, is never looked at.
std::string MountTablePath(const std::string& folder);

// Whether something is mounted at the folder.
bool IsMountPoint(const std::string& folder);
// The device ("major:minor") of the mount that shows at the folder.
std::optional<std::string> MountDevice(const std::string& folder);
// The file-system type of the mount that shows at the folder ("fuse.<subtype>" for FUSE).
std::optional<std::string> MountType(const std::string& folder);

// The file-system type ("ext4", "fuse.sshfs", "nfs4", …) of the mount that holds the path: the
// mount whose point is the longest leading part of it. Read from the mount table only; the path is
// taken as given (absolute, without "." or ".." components) and never touched.
std::string FileSystemTypeAt(const std::vector<MountEntry>& table, const std::string& path);
std::string FileSystemTypeAt(const std::string& path);
// Whether a file-system type is one that another machine or a user-space server answers for
// (network file systems, FUSE): a question about a path there can take long or never be answered.
bool IsRemoteOrFuseType(const std::string& type);
// The path as the kernel would resolve it, found without touching the object it names: the parent
// is resolved, and the last component when it is a symbolic link that is not a mount point. Nothing
// on a network or FUSE file system is asked; such parts stay as written. The path is made absolute
// and normal first.
std::string ResolveWithoutEntering(const std::vector<MountEntry>& table, const std::string& path);
std::string ResolveWithoutEntering(const std::string& path);

// Takes whatever is mounted at the folder out of view at once (a lazy unmount): umount2 for root,
// `fusermount3 -u -z` for a user's own FUSE mount. Waits for fusermount3 to end (at most 30 s; one
// that runs on is killed).
void DetachMountLazily(const std::string& folder);

} // namespace tarvel::platform
