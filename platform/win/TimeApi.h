#pragma once
// The calendar form of a FILETIME, as Windows gives it: no time-zone change, the proleptic Gregorian
// calendar from 1601 on.

#include "platform/win/Win32Types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// FALSE (ERROR_INVALID_PARAMETER) for a time of 0x8000000000000000 or above, as Windows refuses it.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
