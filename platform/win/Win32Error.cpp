/*
 * Keeps one last-error value per thread and translates errno values into Win32 codes.
 * SetLastErrorFromErrno combines the two, so a caller can record and return the code in one step,
 * as FolderTreeSize does.
 */
#include "platform/win/Win32Error.h"

#include <cerrno>

namespace {
// Being thread_local, an error set on one thread never shows in another thread's GetLastError, and
// each thread starts at ERROR_SUCCESS.
thread_local DWORD lastError = ERROR_SUCCESS;
}

DWORD Win32ErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Several errno values share one code: EACCES, EPERM and EISDIR all read as access denied.
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_IO_DEVICE;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ECONNREFUSED: return ERROR_PIPE_BUSY;
    case ENOLCK: return ERROR_NOT_LOCKED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    default: return ERROR_GEN_FAILURE;
    }
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

DWORD SetLastErrorFromErrno(int err)
{
    lastError = Win32ErrorFromErrno(err);
    return lastError;
}
