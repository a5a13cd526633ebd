#pragma once
// Broken-down times written the way people write dates, for clocks that tests hand to code under test.

#include <ctime>

namespace tarvel::test {

// month 1 to 12; nothing is normalised, and the fields a caller does not name stay zero.
inline std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second = 0)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

} // namespace tarvel::test
