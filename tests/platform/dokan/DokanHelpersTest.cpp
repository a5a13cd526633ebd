#include <gtest/gtest.h>

#include "platform/dokan/Dokan.h"

namespace {

// Expected values are Windows's own numbers, written out here rather than taken from the headers
// under test.
TEST(DokanNtStatusFromWin32, MapsEveryWin32ErrorOfThePlatform)
{
    const struct {
        DWORD error;
        std::uint32_t status;
    } cases[] = {
        {0, 0x00000000},    // ERROR_SUCCESS
        {1, 0xC00000AF},    // ERROR_INVALID_FUNCTION → STATUS_ILLEGAL_FUNCTION
        {2, 0xC0000034},    // ERROR_FILE_NOT_FOUND → STATUS_OBJECT_NAME_NOT_FOUND
        {3, 0xC000003A},    // ERROR_PATH_NOT_FOUND → STATUS_OBJECT_PATH_NOT_FOUND
        {4, 0xC000011F},    // ERROR_TOO_MANY_OPEN_FILES
        {5, 0xC0000022},    // ERROR_ACCESS_DENIED
        {6, 0xC0000008},    // ERROR_INVALID_HANDLE
        {8, 0xC0000017},    // ERROR_NOT_ENOUGH_MEMORY → STATUS_NO_MEMORY
        {13, 0xC000003E},   // ERROR_INVALID_DATA → STATUS_DATA_ERROR
        {14, 0xC0000017},   // ERROR_OUTOFMEMORY
        {17, 0xC00000D4},   // ERROR_NOT_SAME_DEVICE
        {18, 0x80000006},   // ERROR_NO_MORE_FILES
        {19, 0xC00000A2},   // ERROR_WRITE_PROTECT → STATUS_MEDIA_WRITE_PROTECTED
        {21, 0xC00000A3},   // ERROR_NOT_READY → STATUS_DEVICE_NOT_READY
        {29, 0xC0000185},   // ERROR_WRITE_FAULT → STATUS_IO_DEVICE_ERROR
        {30, 0xC0000185},   // ERROR_READ_FAULT
        {31, 0xC0000001},   // ERROR_GEN_FAILURE → STATUS_UNSUCCESSFUL
        {32, 0xC0000043},   // ERROR_SHARING_VIOLATION
        {33, 0xC0000055},   // ERROR_LOCK_VIOLATION → STATUS_LOCK_NOT_GRANTED
        {38, 0xC0000011},   // ERROR_HANDLE_EOF → STATUS_END_OF_FILE
        {39, 0xC000007F},   // ERROR_HANDLE_DISK_FULL → STATUS_DISK_FULL
        {50, 0xC00000BB},   // ERROR_NOT_SUPPORTED
        {53, 0xC00000BE},   // ERROR_BAD_NETPATH
        {65, 0xC00000CA},   // ERROR_NETWORK_ACCESS_DENIED
        {80, 0xC0000035},   // ERROR_FILE_EXISTS → STATUS_OBJECT_NAME_COLLISION
        {82, 0xC00002EA},   // ERROR_CANNOT_MAKE
        {87, 0xC000000D},   // ERROR_INVALID_PARAMETER
        {109, 0xC000014B},  // ERROR_BROKEN_PIPE
        {112, 0xC000007F},  // ERROR_DISK_FULL
        {120, 0xC0000002},  // ERROR_CALL_NOT_IMPLEMENTED → STATUS_NOT_IMPLEMENTED
        {121, 0xC00000B5},  // ERROR_SEM_TIMEOUT → STATUS_IO_TIMEOUT
        {122, 0xC0000023},  // ERROR_INSUFFICIENT_BUFFER → STATUS_BUFFER_TOO_SMALL
        {123, 0xC0000033},  // ERROR_INVALID_NAME → STATUS_OBJECT_NAME_INVALID
        {131, 0xC000000D},  // ERROR_NEGATIVE_SEEK
        {145, 0xC0000101},  // ERROR_DIR_NOT_EMPTY
        {158, 0xC000007E},  // ERROR_NOT_LOCKED → STATUS_RANGE_NOT_LOCKED
        {161, 0xC000003B},  // ERROR_BAD_PATHNAME
        {170, 0x80000011},  // ERROR_BUSY → STATUS_DEVICE_BUSY
        {183, 0xC0000035},  // ERROR_ALREADY_EXISTS → STATUS_OBJECT_NAME_COLLISION
        {206, 0xC0000106},  // ERROR_FILENAME_EXCED_RANGE → STATUS_NAME_TOO_LONG
        {223, 0xC0000904},  // ERROR_FILE_TOO_LARGE
        {230, 0xC00000AD},  // ERROR_BAD_PIPE → STATUS_INVALID_PIPE_STATE
        {231, 0xC00000AE},  // ERROR_PIPE_BUSY
        {232, 0xC00000D9},  // ERROR_NO_DATA → STATUS_PIPE_EMPTY
        {233, 0xC00000B0},  // ERROR_PIPE_NOT_CONNECTED → STATUS_PIPE_DISCONNECTED
        {234, 0x80000005},  // ERROR_MORE_DATA → STATUS_BUFFER_OVERFLOW
        {267, 0xC0000103},  // ERROR_DIRECTORY → STATUS_NOT_A_DIRECTORY
        {303, 0xC0000056},  // ERROR_DELETE_PENDING
        {995, 0xC0000120},  // ERROR_OPERATION_ABORTED → STATUS_CANCELLED
        {1113, 0xC0000717}, // ERROR_NO_UNICODE_TRANSLATION
        {1117, 0xC0000185}, // ERROR_IO_DEVICE
        {1314, 0xC0000061}, // ERROR_PRIVILEGE_NOT_HELD
        {1359, 0xC00000E5}, // ERROR_INTERNAL_ERROR
        {1392, 0xC0000102}, // ERROR_FILE_CORRUPT → STATUS_FILE_CORRUPT_ERROR
        {1450, 0xC000009A}, // ERROR_NO_SYSTEM_RESOURCES → STATUS_INSUFFICIENT_RESOURCES
        {1460, 0xC00000B5}, // ERROR_TIMEOUT → STATUS_IO_TIMEOUT
        {1921, 0xC0000280}, // ERROR_CANT_RESOLVE_FILENAME → STATUS_REPARSE_POINT_NOT_RESOLVED
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(DokanNtStatusFromWin32(c.error)), c.status)
            << "Win32 error " << c.error;
}

TEST(DokanNtStatusFromWin32, AnUnknownErrorIsAFailure)
{
    for (DWORD unknown : {7u, 99999u, 0xFFFFFFFFu}) {
        const NTSTATUS status = DokanNtStatusFromWin32(unknown);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(static_cast<std::uint32_t>(status), 0xC0000001u);
    }
    // Warnings are not success either.
    EXPECT_FALSE(NT_SUCCESS(DokanNtStatusFromWin32(18)));
}

TEST(DokanMapKernelToUserCreateFileFlags, Dispositions)
{
    const struct {
        ULONG kernel;
        DWORD win32;
    } cases[] = {
        {0, 2}, // FILE_SUPERSEDE → CREATE_ALWAYS
        {1, 3}, // FILE_OPEN → OPEN_EXISTING
        {2, 1}, // FILE_CREATE → CREATE_NEW
        {3, 4}, // FILE_OPEN_IF → OPEN_ALWAYS
        {4, 5}, // FILE_OVERWRITE → TRUNCATE_EXISTING
        {5, 2}, // FILE_OVERWRITE_IF → CREATE_ALWAYS
        {6, 0}, // no such disposition: CreateFile refuses 0
    };
    for (const auto& c : cases) {
        DWORD flags = 0xDEAD, disposition = 0xDEAD;
        DokanMapKernelToUserCreateFileFlags(0, 0, c.kernel, &flags, &disposition);
        EXPECT_EQ(disposition, c.win32) << "kernel disposition " << c.kernel;
        EXPECT_EQ(flags, 0u);
    }
}

TEST(DokanMapKernelToUserCreateFileFlags, CreateOptionsBecomeFlags)
{
    const struct {
        ULONG option;
        DWORD flag;
    } cases[] = {
        {0x00000002, 0x80000000}, // FILE_WRITE_THROUGH → FILE_FLAG_WRITE_THROUGH
        {0x00000008, 0x20000000}, // FILE_NO_INTERMEDIATE_BUFFERING → FILE_FLAG_NO_BUFFERING
        {0x00000004, 0x08000000}, // FILE_SEQUENTIAL_ONLY → FILE_FLAG_SEQUENTIAL_SCAN
        {0x00000800, 0x10000000}, // FILE_RANDOM_ACCESS → FILE_FLAG_RANDOM_ACCESS
        {0x00004000, 0x02000000}, // FILE_OPEN_FOR_BACKUP_INTENT → FILE_FLAG_BACKUP_SEMANTICS
        {0x00001000, 0x04000000}, // FILE_DELETE_ON_CLOSE → FILE_FLAG_DELETE_ON_CLOSE
        {0x00200000, 0x00200000}, // FILE_OPEN_REPARSE_POINT → FILE_FLAG_OPEN_REPARSE_POINT
        {0x00400000, 0x00100000}, // FILE_OPEN_NO_RECALL → FILE_FLAG_OPEN_NO_RECALL
        // Options with no CreateFile flag add nothing.
        {0x00000001, 0}, // FILE_DIRECTORY_FILE
        {0x00000040, 0}, // FILE_NON_DIRECTORY_FILE
        {0x00000020, 0}, // FILE_SYNCHRONOUS_IO_NONALERT
    };
    for (const auto& c : cases) {
        DWORD flags = 0, disposition = 0;
        // The attributes pass through beside the flags.
        DokanMapKernelToUserCreateFileFlags(0x21, c.option, 1, &flags, &disposition);
        EXPECT_EQ(flags, 0x21u | c.flag) << std::hex << "option " << c.option;
    }
    DWORD flags = 0, disposition = 0;
    DokanMapKernelToUserCreateFileFlags(0x80, 0x00001000 | 0x00004000 | 0x00000040, 2, &flags, &disposition);
    EXPECT_EQ(flags, 0x80u | 0x04000000u | 0x02000000u);
    EXPECT_EQ(disposition, 1u);
}

TEST(DokanMapStandardToGenericAccess, FoldsCompleteSetsOnly)
{
    const struct {
        ACCESS_MASK in;
        ACCESS_MASK out;
    } cases[] = {
        {0x00120089, 0x80000000}, // FILE_GENERIC_READ → GENERIC_READ
        {0x00120116, 0x40000000}, // FILE_GENERIC_WRITE → GENERIC_WRITE
        {0x001200A0, 0x20000000}, // FILE_GENERIC_EXECUTE → GENERIC_EXECUTE
        {0x0012019F, 0xC0000000}, // read | write → GENERIC_READ | GENERIC_WRITE
        {0x00130089, 0x80010000}, // read | DELETE → GENERIC_READ | DELETE
        {0x001F01FF, 0x10000000}, // FILE_ALL_ACCESS → GENERIC_ALL
        {0x00000001, 0x00000001}, // FILE_READ_DATA alone stays
        {0x00100081, 0x00100081}, // read data + attributes + SYNCHRONIZE: incomplete, stays
        {0x00010080, 0x00010080}, // DELETE | FILE_READ_ATTRIBUTES stays
        {0x80000000, 0x80000000}, // generic rights pass through
    };
    for (const auto& c : cases)
        EXPECT_EQ(DokanMapStandardToGenericAccess(c.in), c.out) << std::hex << "access " << c.in;
}

} // namespace
