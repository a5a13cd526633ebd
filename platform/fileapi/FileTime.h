#pragma once
// FILETIME (100-nanosecond ticks since 1601-01-01 UTC) against POSIX time. Conversions saturate
// instead of wrapping: a time before 1601 becomes 0 and one past the FILETIME range its maximum,
// so a bad time stamp never turns into a plausible but wrong date.

#include <ctime>

#include "platform/fileapi/Win32FileTypes.h"

namespace tarvel::platform {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kFileTimeEpochOffsetSeconds = 11644473600LL;
constexpr LONGLONG kFileTimeTicksPerSecond = 10000000LL;

constexpr ULONGLONG FileTimeToTicks(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

constexpr FILETIME FileTimeFromTicks(ULONGLONG ticks)
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME FileTimeFromTimespec(const timespec& ts);
timespec FileTimeToTimespec(const FILETIME& ft);
FILETIME FileTimeFromUnixSeconds(std::time_t seconds);
// Whole seconds since 1970; ticks below a second are dropped (rounded towards the past).
std::time_t FileTimeToUnixSeconds(const FILETIME& ft);

} // namespace tarvel::platform

// The current time as Windows's GetSystemTimeAsFileTime gives it.
void GetSystemTimeAsFileTime(LPFILETIME out);
