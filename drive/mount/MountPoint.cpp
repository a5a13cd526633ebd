/*
 * Helpers around the drive's mount point, with no state of their own. DokanErrorText and
 * printfDokanError turn a mount result code into console text. IsDriveLetterMountPoint and
 * GetMountFolder map a mount point written as a letter or a path to a folder. CheckMountFolder
 * accepts only an empty directory that is not already a mount point. ReleaseDeadDriveVolume
 * detaches a dead volume of this drive from that folder, and BoxOverlappingMountFolder finds a box
 * whose backing folder overlaps it.
 */
#include "drive/mount/DokanMount.h"

#include <cstdio>
#include <system_error>

#include "Common/util/Utils.h"
#include "drive/box/PathMapping.h"
#include "drive/callbacks/VolumeCallbacks.h"
#include "platform/dokan/DeadVolume.h"
#include "platform/dokan/DokanHost.h"
#include "platform/mounttable/MountTable.h"

namespace fs = std::filesystem;

// Each known code maps to its text constant. Any other code is spelled out, so 42 gives "Unknown
// error: 42\n".
std::string DokanErrorText(int result)
{
    switch (result) {
    case DOKAN_SUCCESS: return kDokanSuccessText;
    case DOKAN_ERROR: return kDokanErrorText;
    case DOKAN_DRIVE_LETTER_ERROR: return kDokanDriveLetterErrorText;
    case DOKAN_DRIVER_INSTALL_ERROR: return kDokanDriverInstallErrorText;
    case DOKAN_START_ERROR: return kDokanStartErrorText;
    case DOKAN_MOUNT_ERROR: return kDokanMountErrorText;
    case DOKAN_MOUNT_POINT_ERROR: return kDokanMountPointErrorText;
    case DOKAN_VERSION_ERROR: return kDokanVersionErrorText;
    default: return "Unknown error: " + std::to_string(result) + "\n";
    }
}

void printfDokanError(int result)
{
    std::string text = DokanErrorText(result);
    // The text goes to stderr and is flushed at once, so it is not lost if the process ends soon
    // after.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    if (result == DOKAN_MOUNT_ERROR)
        DokanDbgPrint("Can't assign a drive letter, %d:%s, \n", 1, "printfDokanError");
}

bool IsDriveLetterMountPoint(const std::wstring& mountPoint)
{
    // Only ASCII letters count, so "E", "e" and "e:" are drive letters, while "E:\" (three
    // characters) and "EE" are taken as paths.
    auto isLetter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    if (mountPoint.size() == 1) return isLetter(mountPoint[0]);
    return mountPoint.size() == 2 && isLetter(mountPoint[0]) && mountPoint[1] == L':';
}

fs::path GetMountFolder(const std::wstring& mountPoint)
{
    if (IsDriveLetterMountPoint(mountPoint)) return GetDriveLetterFolder(mountPoint[0]);
    return fs::path(WideToUtf8(mountPoint));
}

// Returns DOKAN_SUCCESS only for an existing, empty directory. A missing, unreadable or non-empty
// folder gives DOKAN_MOUNT_POINT_ERROR.
int CheckMountFolder(const fs::path& folder)
{
    // The mount table first: a dead mount at the folder would hold the look into it.
    if (folder.empty() || tarvel::platform::IsMountPoint(folder)) return DOKAN_MOUNT_POINT_ERROR;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return DOKAN_MOUNT_POINT_ERROR;
    fs::directory_iterator it(folder, ec);
    // An error opening the folder, or any entry at all, refuses it. The iterator skips "." and
    // "..", so an empty folder compares equal to the end iterator.
    if (ec || it != fs::directory_iterator()) return DOKAN_MOUNT_POINT_ERROR;
    return DOKAN_SUCCESS;
}

bool ReleaseDeadDriveVolume(const std::wstring& mountPoint)
{
    const fs::path folder = GetMountFolder(mountPoint);
    // False when nothing was detached. The trace line is written only after a detach succeeded.
    if (!tarvel::platform::DetachDeadVolume(Utf8ToWide(folder.string()), WideToUtf8(kFileSystemName)))
        return false;
    DokanDbgPrint("%d:%s, a dead volume of this drive was detached from %s\n", 1, "ReleaseDeadDriveVolume",
                  folder.c_str());
    return true;
}

std::optional<std::wstring> BoxOverlappingMountFolder(const fs::path& mountFolder,
                                                      const std::vector<SafeboxData>& boxes)
{
    using tarvel::platform::ResolveWithoutEntering;
    // Without a mount table, paths are resolved against an empty table and are compared as given.
    const auto table = tarvel::platform::MountTable().value_or(std::vector<tarvel::platform::MountEntry>{});
    const std::string mount = ResolveWithoutEntering(table, mountFolder.string());
    // Whether `inner` is `outer` or lies below it.
    auto within = [](const std::string& inner, const std::string& outer) {
        // A mount folder at "/" holds every path. Otherwise the '/' check keeps "/ab" from
        // counting as lying within "/a", while "/a/b" does.
        if (outer == "/") return true;
        return inner == outer ||
               (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
    };
    for (const SafeboxData& box : boxes) {
        if (box.realPath.empty()) continue;
        const std::string backing = ResolveWithoutEntering(table, WideToUtf8(box.realPath));
        // The overlap is checked both ways, so a box backed by a parent of the mount folder also
        // matches. The first such box wins.
        if (within(backing, mount) || within(mount, backing)) return box.name;
    }
    return std::nullopt;
}
