#pragma once
// Starting and removing the drive: the drive thread's procedure (ZQDokanMount), which runs the
// file-system host's main loop with the drive callbacks until the volume is removed, and its
// counterpart ZQDokanUnMount. One drive exists per process at a time.
//
// A mount point is a drive letter ("E" or "E:") or a folder. Letters are served by the folder of
// that letter under the mount base (GetDriveLetterFolder), so the host only ever sees folders.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drive/box/SafeboxTable.h"
#include "platform/dokan/Dokan.h"

// Set while a main loop has been started and not yet unmounted: a second mount starts nothing.
extern std::atomic<bool> DriveMountedFlag;

// Texts of printfDokanError, one per DokanMain result.
inline constexpr char kDokanSuccessText[] = "Success\n";
inline constexpr char kDokanErrorText[] = "Error\n";
inline constexpr char kDokanDriveLetterErrorText[] = "Bad Drive letter\n";
inline constexpr char kDokanDriverInstallErrorText[] = "Can't install driver\n";
inline constexpr char kDokanStartErrorText[] = "Driver something wrong\n";
inline constexpr char kDokanMountErrorText[] =
    "==============================\nCan't assign a drive letter\n==============================\n";
inline constexpr char kDokanMountPointErrorText[] = "Mount point error\n";
inline constexpr char kDokanVersionErrorText[] = "Version error\n";

// The text printfDokanError writes for a DokanMain result ("Unknown error: %d\n" for others).
std::string DokanErrorText(int result);
// Writes that text to standard error (-5 also traces "Can't assign a drive letter, %d:%s, \n").
void printfDokanError(int result);

// True for a mount point that is one drive letter, with or without its ':'.
bool IsDriveLetterMountPoint(const std::wstring& mountPoint);
// The folder that serves a mount point: the letter's folder for a drive letter, else the path itself.
std::filesystem::path GetMountFolder(const std::wstring& mountPoint);
// Whether a folder can take a volume: it exists, is a folder (not a file or a link to one), is empty
// and is not a mount point already. DOKAN_SUCCESS or DOKAN_MOUNT_POINT_ERROR.
int CheckMountFolder(const std::filesystem::path& folder);

// Detaches a volume of this drive left at the mount point by a drive that was killed together with
// its unmount watcher, so the folder can take the new volume. Only a dead volume of the drive's own
// file-system type mounted for this user goes; anything else mounted there stays (and the mount is
// then refused as usual). True when one was detached.
bool ReleaseDeadDriveVolume(const std::wstring& mountPoint);
// The first box (by its name) whose backing folder is the mount folder, lies inside it, or holds
// it; nullopt when every box lies apart. Such a box would make the drive ask itself for its own
// listing. Paths are compared as the kernel resolves them, without touching the mount folder or the
// backing folders themselves and without asking network or FUSE file systems anything.
std::optional<std::wstring> BoxOverlappingMountFolder(const std::filesystem::path& mountFolder,
                                                      const std::vector<SafeboxData>& boxes);

// The callback table of the drive, in the host's order.
DOKAN_OPERATIONS MakeDriveOperations();

// The drive thread's procedure. Refuses at once (false, nothing changed) while a drive is mounted or
// an unmount is under way, and when the mount folder cannot take a volume ("Mount point error").
// Otherwise publishes para as the active parameters, starts the access-log writer and runs the main
// loop until the volume is removed. True only when the loop ran and ended without error.
// startReserved: the caller announced this start with ReserveDriveStart beforehand. mainResult, when
// given, receives DokanMain's result, or the reason the start was refused (DOKAN_ERROR while another
// drive runs, DOKAN_MOUNT_POINT_ERROR for the folder).
bool ZQDokanMount(const std::wstring& mountPoint, const std::vector<SafeboxData>& boxes,
                  MappingDiskPara* para, bool startReserved = false, int* mainResult = nullptr);

// Announces a ZQDokanMount that is about to start on another thread, so that an unmount that comes
// first waits for it (and makes it start nothing) instead of missing it. Each reservation must be
// followed by one ZQDokanMount with startReserved set, or by ReleaseDriveStart when the start is
// given up before that.
void ReserveDriveStart();
void ReleaseDriveStart();
// Whether a drive start is announced or a main loop runs: from then on an unmount will find it.
bool IsDriveStartingOrRunning();

// Removes the volume and waits until the main loop has ended (within a bound), then stops and joins
// the access-log writer, and only then empties the box table and drops the active parameters, so the
// callbacks never see them vanish. True when the mount point was removed. When the loop does not end
// within the bound, nothing is torn down and false is given.
bool ZQDokanUnMount(const std::wstring& mountPoint);
