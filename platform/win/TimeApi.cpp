/*
 * Converts a FILETIME count of 100-nanosecond ticks since 1601 into calendar fields. The ticks
 * become whole milliseconds, which split into days and time of day, and the days go through the
 * civil-from-days algorithm counted from 0000-03-01.
 */
#include "platform/win/TimeApi.h"

#include <cstdint>

#include "platform/win/Win32Error.h"

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime)
{
    if (!fileTime || !systemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks = (std::uint64_t{fileTime->dwHighDateTime} << 32) | fileTime->dwLowDateTime;
    if (ticks >> 63) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Sub-millisecond ticks are dropped: 9999 ticks give 0 ms.
    const std::uint64_t ms = ticks / 10000;
    std::uint64_t days = ms / 86400000;  // since 1601-01-01, a Monday
    const std::uint64_t inDay = ms % 86400000;
    // Days since 0000-03-01 of the proleptic calendar (civil_from_days), 1601-01-01 being day 584694.
    const std::uint64_t z = days + 584694;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // The internal year starts in March, so months 1 and 2 belong to the next year: mp 10 gives
    // January of year + 1.
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    systemTime->wYear = static_cast<WORD>(year);
    systemTime->wMonth = static_cast<WORD>(month);
    systemTime->wDay = static_cast<WORD>(day);
    // Day 0 (1601-01-01) is a Monday, so (0 + 1) % 7 = 1, Monday in the 0 = Sunday numbering.
    systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    systemTime->wHour = static_cast<WORD>(inDay / 3600000);
    systemTime->wMinute = static_cast<WORD>(inDay / 60000 % 60);
    systemTime->wSecond = static_cast<WORD>(inDay / 1000 % 60);
    systemTime->wMilliseconds = static_cast<WORD>(inDay % 1000);
    return TRUE;
}
