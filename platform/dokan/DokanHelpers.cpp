/*
 * Translates what the kernel hands a create callback into the Win32 terms the drive works with,
 * and Win32 errors back into NTSTATUS results. The three functions keep no state between calls, so
 * none depends on another having run first.
 */
#include "platform/dokan/Dokan.h"

void DokanMapKernelToUserCreateFileFlags(ULONG fileAttributes, ULONG createOptions, ULONG createDisposition,
                                         DWORD* outFileAttributesAndFlags, DWORD* outCreationDisposition)
{
    // Either output pointer may be null; only the results asked for are written.
    if (outFileAttributesAndFlags) {
        // CreateFile takes attributes and FILE_FLAG_* values in one DWORD, so each create option
        // that is set adds its matching flag on top of the attributes.
        static constexpr struct {
            ULONG option;
            DWORD flag;
        } kFlags[] = {
            {FILE_WRITE_THROUGH, FILE_FLAG_WRITE_THROUGH},
            {FILE_NO_INTERMEDIATE_BUFFERING, FILE_FLAG_NO_BUFFERING},
            {FILE_SEQUENTIAL_ONLY, FILE_FLAG_SEQUENTIAL_SCAN},
            {FILE_RANDOM_ACCESS, FILE_FLAG_RANDOM_ACCESS},
            {FILE_OPEN_FOR_BACKUP_INTENT, FILE_FLAG_BACKUP_SEMANTICS},
            {FILE_DELETE_ON_CLOSE, FILE_FLAG_DELETE_ON_CLOSE},
            {FILE_OPEN_REPARSE_POINT, FILE_FLAG_OPEN_REPARSE_POINT},
            {FILE_OPEN_NO_RECALL, FILE_FLAG_OPEN_NO_RECALL},
        };
        // Example: FILE_ATTRIBUTE_NORMAL with createOptions FILE_WRITE_THROUGH |
        // FILE_DELETE_ON_CLOSE gives FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH |
        // FILE_FLAG_DELETE_ON_CLOSE; options absent from kFlags, such as FILE_DIRECTORY_FILE or
        // FILE_NON_DIRECTORY_FILE, are dropped.
        DWORD flags = fileAttributes;
        for (const auto& f : kFlags)
            if (createOptions & f.option) flags |= f.flag;
        *outFileAttributesAndFlags = flags;
    }
    if (outCreationDisposition) {
        switch (createDisposition) {
        case FILE_CREATE: *outCreationDisposition = CREATE_NEW; break;
        case FILE_OPEN: *outCreationDisposition = OPEN_EXISTING; break;
        case FILE_OPEN_IF: *outCreationDisposition = OPEN_ALWAYS; break;
        case FILE_OVERWRITE: *outCreationDisposition = TRUNCATE_EXISTING; break;
        // Supersede and overwrite-if both replace an existing file or create a new one, so both
        // map to CREATE_ALWAYS.
        case FILE_SUPERSEDE:
        case FILE_OVERWRITE_IF: *outCreationDisposition = CREATE_ALWAYS; break;
        // Values above FILE_MAXIMUM_DISPOSITION land here.
        default: *outCreationDisposition = 0; break;
        }
    }
}

ACCESS_MASK DokanMapStandardToGenericAccess(ACCESS_MASK desiredAccess)
{
    // The full set is tested first and returns at once, so a request holding every right becomes
    // GENERIC_ALL plus whatever bits lie outside FILE_ALL_ACCESS, without also gaining
    // GENERIC_READ, GENERIC_WRITE or GENERIC_EXECUTE.
    if ((desiredAccess & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
        return (desiredAccess & ~FILE_ALL_ACCESS) | GENERIC_ALL;
    ACCESS_MASK generic = desiredAccess;
    // Each set is tested against the request as it came, since the sets share bits (READ_CONTROL,
    // SYNCHRONIZE, FILE_READ_ATTRIBUTES) that an earlier fold has already taken out.
    if ((desiredAccess & FILE_GENERIC_READ) == FILE_GENERIC_READ)
        generic = (generic & ~FILE_GENERIC_READ) | GENERIC_READ;
    // Example: FILE_GENERIC_READ | FILE_WRITE_DATA folds to GENERIC_READ | FILE_WRITE_DATA,
    // because FILE_WRITE_DATA alone is not the complete write set and stays a specific right.
    if ((desiredAccess & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE)
        generic = (generic & ~FILE_GENERIC_WRITE) | GENERIC_WRITE;
    if ((desiredAccess & FILE_GENERIC_EXECUTE) == FILE_GENERIC_EXECUTE)
        generic = (generic & ~FILE_GENERIC_EXECUTE) | GENERIC_EXECUTE;
    // A request that contains no complete set comes back unchanged.
    return generic;
}

NTSTATUS DokanNtStatusFromWin32(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_INVALID_FUNCTION: return STATUS_ILLEGAL_FUNCTION;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES: return STATUS_TOO_MANY_OPENED_FILES;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    // Several Win32 errors share one status: both out-of-memory codes give STATUS_NO_MEMORY, as
    // further down both disk-full codes give STATUS_DISK_FULL and both exists codes
    // STATUS_OBJECT_NAME_COLLISION.
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return STATUS_NO_MEMORY;
    case ERROR_INVALID_DATA: return STATUS_DATA_ERROR;
    case ERROR_NOT_SAME_DEVICE: return STATUS_NOT_SAME_DEVICE;
    case ERROR_NO_MORE_FILES: return STATUS_NO_MORE_FILES;
    case ERROR_WRITE_PROTECT: return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_NOT_READY: return STATUS_DEVICE_NOT_READY;
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_IO_DEVICE: return STATUS_IO_DEVICE_ERROR;
    case ERROR_GEN_FAILURE: return STATUS_UNSUCCESSFUL;
    case ERROR_SHARING_VIOLATION: return STATUS_SHARING_VIOLATION;
    case ERROR_LOCK_VIOLATION: return STATUS_LOCK_NOT_GRANTED;
    case ERROR_HANDLE_EOF: return STATUS_END_OF_FILE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return STATUS_DISK_FULL;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case ERROR_BAD_NETPATH: return STATUS_BAD_NETWORK_PATH;
    case ERROR_NETWORK_ACCESS_DENIED: return STATUS_NETWORK_ACCESS_DENIED;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_CANNOT_MAKE: return STATUS_CANNOT_MAKE;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK: return STATUS_INVALID_PARAMETER;
    case ERROR_BROKEN_PIPE: return STATUS_PIPE_BROKEN;
    case ERROR_CALL_NOT_IMPLEMENTED: return STATUS_NOT_IMPLEMENTED;
    // Both timeout codes give STATUS_IO_TIMEOUT.
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT: return STATUS_IO_TIMEOUT;
    case ERROR_INSUFFICIENT_BUFFER: return STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_DIR_NOT_EMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ERROR_NOT_LOCKED: return STATUS_RANGE_NOT_LOCKED;
    case ERROR_BAD_PATHNAME: return STATUS_OBJECT_PATH_SYNTAX_BAD;
    case ERROR_BUSY: return STATUS_DEVICE_BUSY;
    case ERROR_FILENAME_EXCED_RANGE: return STATUS_NAME_TOO_LONG;
    case ERROR_FILE_TOO_LARGE: return STATUS_FILE_TOO_LARGE;
    case ERROR_BAD_PIPE: return STATUS_INVALID_PIPE_STATE;
    case ERROR_PIPE_BUSY: return STATUS_PIPE_BUSY;
    case ERROR_NO_DATA: return STATUS_PIPE_EMPTY;
    case ERROR_PIPE_NOT_CONNECTED: return STATUS_PIPE_DISCONNECTED;
    case ERROR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
    case ERROR_DIRECTORY: return STATUS_NOT_A_DIRECTORY;
    case ERROR_DELETE_PENDING: return STATUS_DELETE_PENDING;
    case ERROR_OPERATION_ABORTED: return STATUS_CANCELLED;
    case ERROR_NO_UNICODE_TRANSLATION: return STATUS_NO_UNICODE_TRANSLATION;
    case ERROR_PRIVILEGE_NOT_HELD: return STATUS_PRIVILEGE_NOT_HELD;
    case ERROR_INTERNAL_ERROR: return STATUS_INTERNAL_ERROR;
    case ERROR_FILE_CORRUPT: return STATUS_FILE_CORRUPT_ERROR;
    case ERROR_NO_SYSTEM_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_CANT_RESOLVE_FILENAME: return STATUS_REPARSE_POINT_NOT_RESOLVED;
    // Any unlisted value becomes STATUS_UNSUCCESSFUL, so only ERROR_SUCCESS ever maps to success.
    default: return STATUS_UNSUCCESSFUL;
    }
}
