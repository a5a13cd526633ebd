#pragma once
// The drive's remaining callbacks: attributes, times, byte-range locks and security of one file or
// folder, the volume's free space and information, and the stream listing.
//
// The root "\" is virtual and every box keeps its read-only flag: changes of attributes, times or
// security are refused there (STATUS_ACCESS_DENIED) before anything reaches a backing object.

#include "platform/dokan/Dokan.h"

// The volume's identity, as every caller of the volume information sees it.
constexpr DWORD kVolumeSerialNumber = 0x19831116;
// The longest name, in bytes, that every box of the drive accepts for a file in its top folder (the
// shortest of the boxes' limits, where a box's stored names and backing paths have limits of their
// own; 255 without boxes): what the volume information reports as its name limit.
DWORD DriveNameLimit();
constexpr DWORD kFileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                                   FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS | FILE_SUPPORTS_REMOTE_STORAGE;
constexpr wchar_t kFileSystemName[] = L"ZQFS";
// Free and total space of the volume: one figure for every box, whatever lies behind them.
constexpr ULONGLONG kVolumeSpace = ULONGLONG{1} << 40;

NTSTATUS ZQFsSetFileAttributes(LPCWSTR fileName, DWORD fileAttributes, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsSetFileTime(LPCWSTR fileName, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                         const FILETIME* lastWriteTime, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsLockFile(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsUnlockFile(LPCWSTR fileName, LONGLONG byteOffset, LONGLONG length, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsGetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                             PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength, PULONG lengthNeeded,
                             PDOKAN_FILE_INFO info);
NTSTATUS ZQFsSetFileSecurity(LPCWSTR fileName, PSECURITY_INFORMATION securityInformation,
                             PSECURITY_DESCRIPTOR securityDescriptor, ULONG bufferLength,
                             PDOKAN_FILE_INFO info);
NTSTATUS ZQFsGetDiskFreeSpace(PULONGLONG freeBytesAvailable, PULONGLONG totalNumberOfBytes,
                              PULONGLONG totalNumberOfFreeBytes, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsGetVolumeInformation(LPWSTR volumeNameBuffer, DWORD volumeNameSize, LPDWORD volumeSerialNumber,
                                  LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                                  LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize,
                                  PDOKAN_FILE_INFO info);
NTSTATUS ZQFsFindStreams(LPCWSTR fileName, PFillFindStreamData fillFindStreamData, PDOKAN_FILE_INFO info);
