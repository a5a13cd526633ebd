#pragma once
// The drive's folder listing, deletion and renaming callbacks.
//
// The root "\" is made up of the box names; inside a box the backing names are decrypted (boxes
// that encrypt names) and filtered (suffix of a box with a level, hidden names of a plain box).
// Deletion only asks here whether a file or folder may go; the cleanup callback removes it.
// Renaming moves the backing object as stored, so it never leaves a box whose level or name rules
// differ from those of the box it enters.

#include "platform/dokan/Dokan.h"

NTSTATUS ZQFsFindFiles(LPCWSTR pathName, PFillFindData fillFindData, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsDeleteFile(LPCWSTR fileName, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsDeleteDirectory(LPCWSTR fileName, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsMoveFile(LPCWSTR fileName, LPCWSTR newFileName, BOOL replaceIfExisting, PDOKAN_FILE_INFO info);
