/*
 * Builds the callback table that RunDriveLoop hands to DokanMain. Each host operation points at a
 * drive callback from the callback headers, Mounted and Unmounted share one handler that does
 * nothing, and FindFilesWithPattern is left null.
 */
#include "drive/callbacks/CreateCallbacks.h"
#include "drive/callbacks/ListingCallbacks.h"
#include "drive/callbacks/ReadWriteCallbacks.h"
#include "drive/callbacks/VolumeCallbacks.h"
#include "drive/mount/DokanMount.h"

namespace {

// The volume needs nothing done when the host reports it mounted or removed.
NTSTATUS MountedOrUnmounted(PDOKAN_FILE_INFO)
{
    // Reports success without acting, so neither event can fail the mount or the removal.
    return STATUS_SUCCESS;
}

} // namespace

DOKAN_OPERATIONS MakeDriveOperations()
{
    // The table is value-initialized, so any member not assigned below stays null.
    DOKAN_OPERATIONS operations{};
    operations.ZwCreateFile = ZQFsCreateFile;
    operations.Cleanup = ZQFsCleanup;
    operations.CloseFile = ZQFsCloseFile;
    operations.ReadFile = ZQFsReadFile;
    operations.WriteFile = ZQFsWriteFile;
    operations.FlushFileBuffers = ZQFsFlushFileBuffers;
    operations.GetFileInformation = ZQFsGetFileInformation;
    operations.FindFiles = ZQFsFindFiles;
    operations.FindFilesWithPattern = nullptr;
    operations.SetFileAttributes = ZQFsSetFileAttributes;
    operations.SetFileTime = ZQFsSetFileTime;
    operations.DeleteFile = ZQFsDeleteFile;
    operations.DeleteDirectory = ZQFsDeleteDirectory;
    operations.MoveFile = ZQFsMoveFile;
    operations.SetEndOfFile = ZQFsSetEndOfFile;
    operations.SetAllocationSize = ZQFsSetAllocationSize;
    operations.LockFile = ZQFsLockFile;
    operations.UnlockFile = ZQFsUnlockFile;
    operations.GetDiskFreeSpace = ZQFsGetDiskFreeSpace;
    operations.GetVolumeInformation = ZQFsGetVolumeInformation;
    // Both events go to the same handler because neither needs work on this side.
    operations.Mounted = MountedOrUnmounted;
    operations.Unmounted = MountedOrUnmounted;
    operations.GetFileSecurity = ZQFsGetFileSecurity;
    operations.SetFileSecurity = ZQFsSetFileSecurity;
    operations.FindStreams = ZQFsFindStreams;
    return operations;
}
