/*
 * Checks Win32ErrorFromErrno on the errno values listed, that an unknown value maps to
 * ERROR_GEN_FAILURE rather than to success, and that the last-error value is kept per thread.
 */
#include "platform/win/Win32Error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

TEST(Win32Error, MapsTheErrnoValuesTheFileLayersMeet)
{
    const struct {
        int err;
        DWORD win32;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_FILE_EXISTS},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENOSPC, ERROR_DISK_FULL},
        {EXDEV, ERROR_NOT_SAME_DEVICE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
        {EROFS, ERROR_WRITE_PROTECT},
    };
    for (const auto& c : cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.win32) << "errno " << c.err;
}

TEST(Win32Error, AnUnknownErrnoIsNeverSuccess)
{
    EXPECT_EQ(Win32ErrorFromErrno(99999), ERROR_GEN_FAILURE);
}

TEST(Win32Error, LastErrorIsPerThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 1234;
    // A new thread starts with ERROR_SUCCESS, not the value this thread set.
    std::thread([&] { seenByOther = GetLastError(); }).join();
    EXPECT_EQ(seenByOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // SetLastErrorFromErrno stores the mapped code and also returns it.
    EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
