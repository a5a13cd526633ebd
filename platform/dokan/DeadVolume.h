#pragma once
// A volume left behind by a drive whose server was killed together with its unmount watcher: the
// mount table still lists it, every request to it fails with ENOTCONN, and the folder can take no
// new volume until it is detached. Only such a volume of the drive's own type that was mounted for
// the calling user is ever detached; a live volume, or anybody else's, stays where it is.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

// What the mount table says of the mount that shows at a folder (taken as DokanMountFolder gives
// it): its type ("fuse.ZQFS" for a FUSE volume of subtype ZQFS) and the user a FUSE volume was
// mounted for (its user_id option; -1 when it has none).
struct MountedVolume {
    std::string type;
    long userId = -1;
};
std::optional<MountedVolume> MountedVolumeAt(const std::string& folder);

// Whether the volume at the folder has lost its server. A child process asks with statfs, which
// the kernel always passes to the server (a dead FUSE volume answers ENOTCONN at once), and is given
// up after `limit`, so a live server that hangs holds neither the caller nor its threads. False
// when alive, hung or unknown.
bool IsDeadVolume(const std::string& folder, std::chrono::milliseconds limit);

// Detaches the volume at the mount point when it is a dead FUSE volume of `subtype` mounted for the
// calling user. True when it was detached; false when nothing was done.
bool DetachDeadVolume(std::wstring_view mountPoint, const std::string& subtype);

} // namespace tarvel::platform
