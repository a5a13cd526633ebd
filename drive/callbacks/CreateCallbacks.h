#pragma once
// The callbacks that begin and end an open on the drive: ZQFsCreateFile decides folder or file,
// opens or creates the backing object, reads the header of an encrypted file (or writes one into a
// new or emptied file) and hands a FILE_CONTEXT to the open; ZQFsCleanup closes the backing handle,
// frees the context and carries out a delete-on-close; ZQFsCloseFile releases whatever is left.
//
// Creates of folders and of encrypted files and deletions are queued as access records.

#include "platform/dokan/Dokan.h"

// Console lines of the create and cleanup callbacks.
constexpr char kCreateReadOnly[] = "create read only\n";
constexpr char kCreateDeleteOnClose[] = "in create: delete on close\n";
constexpr char kCreateFileHeaderFailed[] = "create file header failed\n";

NTSTATUS ZQFsCreateFile(LPCWSTR fileName, PDOKAN_IO_SECURITY_CONTEXT securityContext,
                        ACCESS_MASK desiredAccess, ULONG fileAttributes, ULONG shareAccess,
                        ULONG createDisposition, ULONG createOptions, PDOKAN_FILE_INFO info);
void ZQFsCleanup(LPCWSTR fileName, PDOKAN_FILE_INFO info);
void ZQFsCloseFile(LPCWSTR fileName, PDOKAN_FILE_INFO info);
