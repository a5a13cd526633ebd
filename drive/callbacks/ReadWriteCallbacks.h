#pragma once
// The callbacks that move content and sizes: reads and writes (decrypted and encrypted on the way
// through for files of a box with a level, whose content starts at backing offset 1024), flush,
// file information and the two size changes.
//
// Reads and writes that start at offset 0 are queued as access records.

#include "platform/dokan/Dokan.h"

constexpr char kFlushInvalidHandle[] = "ZQFsFlushFileBuffers invalid handle\n";

NTSTATUS ZQFsReadFile(LPCWSTR fileName, LPVOID buffer, DWORD bufferLength, LPDWORD readLength,
                      LONGLONG offset, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsWriteFile(LPCWSTR fileName, LPCVOID buffer, DWORD numberOfBytesToWrite,
                       LPDWORD numberOfBytesWritten, LONGLONG offset, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsFlushFileBuffers(LPCWSTR fileName, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsGetFileInformation(LPCWSTR fileName, LPBY_HANDLE_FILE_INFORMATION buffer, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsSetEndOfFile(LPCWSTR fileName, LONGLONG byteOffset, PDOKAN_FILE_INFO info);
NTSTATUS ZQFsSetAllocationSize(LPCWSTR fileName, LONGLONG allocSize, PDOKAN_FILE_INFO info);
