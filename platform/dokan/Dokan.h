#pragma once
// The user-mode file-system interface the drive is written against: the file information of one
// open, the options of a volume, the table of callbacks, the kernel-side create constants, and the
// helpers that turn kernel create arguments and Win32 errors into what the callbacks work with.
// The volume itself is served by a host behind DokanMain; the callbacks never see how.

#include "platform/dokan/NtStatus.h"
#include "platform/fileapi/Win32FileTypes.h"

// ---------------------------------------------------------------------------------------------
// Versions, options and results of DokanMain

constexpr USHORT DOKAN_VERSION = 100;
constexpr USHORT DOKAN_MINIMUM_COMPATIBLE_VERSION = 100;
constexpr ULONG DOKAN_MAX_INSTANCES = 32;

constexpr ULONG DOKAN_OPTION_DEBUG = 1;
constexpr ULONG DOKAN_OPTION_STDERR = 2;
constexpr ULONG DOKAN_OPTION_ALT_STREAM = 4;
constexpr ULONG DOKAN_OPTION_WRITE_PROTECT = 8;
constexpr ULONG DOKAN_OPTION_NETWORK = 16;
constexpr ULONG DOKAN_OPTION_REMOVABLE = 32;
constexpr ULONG DOKAN_OPTION_MOUNT_MANAGER = 64;
constexpr ULONG DOKAN_OPTION_CURRENT_SESSION = 128;
constexpr ULONG DOKAN_OPTION_FILELOCK_USER_MODE = 256;

constexpr int DOKAN_SUCCESS = 0;
constexpr int DOKAN_ERROR = -1;
constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
constexpr int DOKAN_START_ERROR = -4;
constexpr int DOKAN_MOUNT_ERROR = -5;
constexpr int DOKAN_MOUNT_POINT_ERROR = -6;
constexpr int DOKAN_VERSION_ERROR = -7;

// ---------------------------------------------------------------------------------------------
// Kernel create arguments, as the create callback receives them

// Kernel create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;
constexpr ULONG FILE_MAXIMUM_DISPOSITION = 5;

// Kernel create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_CREATE_TREE_CONNECTION = 0x00000080;
constexpr ULONG FILE_COMPLETE_IF_OPLOCKED = 0x00000100;
constexpr ULONG FILE_NO_EA_KNOWLEDGE = 0x00000200;
constexpr ULONG FILE_OPEN_REMOTE_INSTANCE = 0x00000400;
constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr ULONG FILE_NO_COMPRESSION = 0x00008000;
constexpr ULONG FILE_OPEN_REQUIRING_OPLOCK = 0x00010000;
constexpr ULONG FILE_RESERVE_OPFILTER = 0x00100000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;
constexpr ULONG FILE_OPEN_NO_RECALL = 0x00400000;
constexpr ULONG FILE_OPEN_FOR_FREE_SPACE_QUERY = 0x00800000;

// File-system flags of GetVolumeInformation.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FILE_FILE_COMPRESSION = 0x00000010;
constexpr DWORD FILE_VOLUME_QUOTAS = 0x00000020;
constexpr DWORD FILE_SUPPORTS_SPARSE_FILES = 0x00000040;
constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x00000080;
constexpr DWORD FILE_SUPPORTS_REMOTE_STORAGE = 0x00000100;
constexpr DWORD FILE_VOLUME_IS_COMPRESSED = 0x00008000;
constexpr DWORD FILE_SUPPORTS_OBJECT_IDS = 0x00010000;
constexpr DWORD FILE_SUPPORTS_ENCRYPTION = 0x00020000;
constexpr DWORD FILE_NAMED_STREAMS = 0x00040000;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// ---------------------------------------------------------------------------------------------
// Security of a create request. SECURITY_INFORMATION, PSECURITY_DESCRIPTOR (opaque) and the
// *_SECURITY_INFORMATION bits come with the Win32 file types.

struct UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    WCHAR* Buffer;
};

// The access state of a create request: what was asked, what is still to be granted, and the
// descriptor a new object is to get.
struct DOKAN_ACCESS_STATE {
    BOOLEAN SecurityEvaluated;
    BOOLEAN GenerateAudit;
    BOOLEAN GenerateOnClose;
    BOOLEAN AuditPrivileges;
    ULONG Flags;
    ACCESS_MASK RemainingDesiredAccess;
    ACCESS_MASK PreviouslyGrantedAccess;
    ACCESS_MASK OriginalDesiredAccess;
    PSECURITY_DESCRIPTOR SecurityDescriptor;
    UNICODE_STRING ObjectName;
    UNICODE_STRING ObjectType;
};
using PDOKAN_ACCESS_STATE = DOKAN_ACCESS_STATE*;

struct DOKAN_IO_SECURITY_CONTEXT {
    DOKAN_ACCESS_STATE AccessState;
    ACCESS_MASK DesiredAccess;
};
using PDOKAN_IO_SECURITY_CONTEXT = DOKAN_IO_SECURITY_CONTEXT*;

// ---------------------------------------------------------------------------------------------
// Options, file information, callbacks

struct DOKAN_OPTIONS {
    USHORT Version;        // DOKAN_VERSION
    USHORT ThreadCount;    // callback threads; 0 lets the host choose
    ULONG Options;         // DOKAN_OPTION_*
    ULONG64 GlobalContext; // for the file system's own use
    LPCWSTR MountPoint;    // a drive letter or a folder
    LPCWSTR UNCName;       // network name, when shown as a network drive
    ULONG Timeout;         // milliseconds a request may take; 0 for the host's default
    ULONG AllocationUnitSize;
    ULONG SectorSize;
};
using PDOKAN_OPTIONS = DOKAN_OPTIONS*;

// One open on the volume, passed to every callback of that open.
struct DOKAN_FILE_INFO {
    ULONG64 Context;      // the file system's own per-open value (the drive keeps a pointer here)
    ULONG64 DokanContext; // reserved for the host
    PDOKAN_OPTIONS DokanOptions;
    ULONG ProcessId;     // the process that made the request
    UCHAR IsDirectory;   // set by the host when the open asked for a folder; the create
                         // callback sets it when it finds one
    UCHAR DeleteOnClose; // delete the object when the open is cleaned up
    UCHAR PagingIo;      // the request comes from the page cache
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile; // write at the current end, whatever the offset says
};
using PDOKAN_FILE_INFO = DOKAN_FILE_INFO*;

// Hands one folder entry to the host during FindFiles; returns nonzero when the host's buffer is
// full and the listing should stop.
using PFillFindData = int (*)(PWIN32_FIND_DATAW, PDOKAN_FILE_INFO);
using PFillFindStreamData = int (*)(PWIN32_FIND_STREAM_DATA, PDOKAN_FILE_INFO);

// The callbacks, in the host's order. A null entry means "not implemented": the host answers
// that request itself (STATUS_NOT_IMPLEMENTED, or a default where one exists).
struct DOKAN_OPERATIONS {
    NTSTATUS(*ZwCreateFile)
    (LPCWSTR fileName, PDOKAN_IO_SECURITY_CONTEXT securityContext, ACCESS_MASK desiredAccess,
     ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition, ULONG createOptions,
     PDOKAN_FILE_INFO info);
    void (*Cleanup)(LPCWSTR fileName, PDOKAN_FILE_INFO info);
    void (*CloseFile)(LPCWSTR fileName, PDOKAN_FILE_INFO info);
    NTSTATUS(*ReadFile)
    (LPCWSTR fileName, LPVOID buffer, DWORD bufferLength, LPDWORD readLength, LONGLONG offset,
     PDOKAN_FILE_INFO info);
    NTSTATUS(*WriteFile)
    (LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
     LONGLONG offset, PDOKAN_FILE_INFO info);
    NTSTATUS (*FlushFileBuffers)(LPCWSTR fileName, PDOKAN_FILE_INFO info);
    NTSTATUS(*GetFileInformation)
    (LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer, PDOKAN_FILE_INFO info);
    NTSTATUS (*FindFiles)(LPCWSTR pathName, PFillFindData fill, PDOKAN_FILE_INFO info);
    NTSTATUS(*FindFilesWithPattern)
    (LPCWSTR pathName, LPCWSTR searchPattern, PFillFindData fill, PDOKAN_FILE_INFO info);
    NTSTATUS (*SetFileAttributes)(LPCWSTR fileName, DWORD fileAttributes, PDOKAN_FILE_INFO info);
    NTSTATUS(*SetFileTime)
    (LPCWSTR fileName, const FILETIME* creationTime, const FILETIME* lastAccessTime,
     const FILETIME* lastWriteTime, PDOKAN_FILE_INFO info);
    NTSTATUS (*DeleteFile)(LPCWSTR fileName, PDOKAN_FILE_INFO info);
    NTSTATUS (*DeleteDirectory)(LPCWSTR fileName, PDOKAN_FILE_INFO info);
    NTSTATUS(*MoveFile)
    (LPCWSTR fileName, LPCWSTR newFileName, BOOL replaceIfExisting, PDOKAN_FILE_INFO info);
    NTSTATUS (*SetEndOfFile)(LPCWSTR fileName, LONGLONG byteOffset, PDOKAN_FILE_INFO info);
    NTSTATUS (*SetAllocationSize)(LPCWSTR fileName, LONGLONG allocSize, PDOKAN_FILE_INFO info);
    NTSTATUS (*LockFile)(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info);
    NTSTATUS (*UnlockFile)(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info);
    NTSTATUS(*GetDiskFreeSpace)
    (PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes, PULONGLONG totalNumberOfFreeBytes,
     PDOKAN_FILE_INFO info);
    NTSTATUS(*GetVolumeInformation)
    (LPWSTR volumeNameBuffer, DWORD volumeNameSize, LPDWORD volumeSerialNumber,
     LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemNameBuffer,
     DWORD fileSystemNameSize, PDOKAN_FILE_INFO info);
    NTSTATUS (*Mounted)(PDOKAN_FILE_INFO info);
    NTSTATUS (*Unmounted)(PDOKAN_FILE_INFO info);
    NTSTATUS(*GetFileSecurity)
    (LPCWSTR fileName, PSECURITY_INFORMATION securityInformation, PSECURITY_DESCRIPTOR securityDescriptor,
     ULONG bufferLength, PULONG lengthNeeded, PDOKAN_FILE_INFO info);
    NTSTATUS(*SetFileSecurity)
    (LPCWSTR fileName, PSECURITY_INFORMATION securityInformation, PSECURITY_DESCRIPTOR securityDescriptor,
     ULONG bufferLength, PDOKAN_FILE_INFO info);
    NTSTATUS (*FindStreams)(LPCWSTR fileName, PFillFindStreamData fill, PDOKAN_FILE_INFO info);
};
using PDOKAN_OPERATIONS = DOKAN_OPERATIONS*;

// ---------------------------------------------------------------------------------------------
// Entry points of the host

// Runs a volume with the given options and callbacks until it is removed; returns DOKAN_SUCCESS
// or one of the DOKAN_*_ERROR values when the volume could not be started.
int DokanMain(PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations);
// Removes the volume mounted at the mount point; TRUE when it was removed.
BOOL DokanRemoveMountPoint(LPCWSTR mountPoint);

// ---------------------------------------------------------------------------------------------
// Helpers for the callbacks

// Kernel create arguments to CreateFile's: the file attributes plus the FILE_FLAG_* matching the
// create options (write-through, no buffering, sequential, random access, backup intent,
// delete-on-close, reparse point, no recall), and the Win32 creation disposition of the kernel
// one (FILE_CREATE → CREATE_NEW, FILE_OPEN → OPEN_EXISTING, FILE_OPEN_IF → OPEN_ALWAYS,
// FILE_OVERWRITE → TRUNCATE_EXISTING, FILE_SUPERSEDE and FILE_OVERWRITE_IF → CREATE_ALWAYS;
// anything else → 0, which CreateFile refuses).
void DokanMapKernelToUserCreateFileFlags(ULONG fileAttributes, ULONG createOptions, ULONG createDisposition,
                                         DWORD* outFileAttributesAndFlags, DWORD* outCreationDisposition);

// Folds complete standard-right sets back into the generic rights they stand for: every bit of
// FILE_GENERIC_READ becomes GENERIC_READ, of FILE_GENERIC_WRITE GENERIC_WRITE, of
// FILE_GENERIC_EXECUTE GENERIC_EXECUTE, of FILE_ALL_ACCESS GENERIC_ALL. Rights outside a complete set
// stay as they are.
ACCESS_MASK DokanMapStandardToGenericAccess(ACCESS_MASK desiredAccess);

// The NTSTATUS a Win32 error stands for. ERROR_SUCCESS gives STATUS_SUCCESS; an error without a
// closer match gives STATUS_UNSUCCESSFUL, never success.
NTSTATUS DokanNtStatusFromWin32(DWORD error);
