/*
 * Checks conversions between POSIX time and FILETIME against hand-worked values, where FILETIME is
 * a 64-bit count of 100-nanosecond ticks since 1601 split into high and low 32-bit halves. It also
 * checks clamping at both ends of that range and the system clock. It then checks UTF-8 and wide
 * text conversion, the turning of separators in paths, and the refusal of NUL and malformed input.
 */
#include <gtest/gtest.h>

#include "platform/fileapi/FileTime.h"
#include "platform/fileapi/PathText.h"

namespace tarvel::platform {
namespace {

TEST(FileTime, ConvertsAgainstHandWorkedValues)
{
    const struct {
        time_t sec;
        long nsec;
        ULONGLONG ticks;
    } cases[] = {
        {0, 0, 116444736000000000ull},                 // 1970-01-01
        {-11644473600, 0, 0},                          // 1601-01-01, the FILETIME epoch
        {946684800, 0, 125911584000000000ull},         // 2000-01-01
        {981173106, 123456700, 126256467061234567ull}, // 2001-02-03 04:05:06.1234567
        {-1, 999999900, 116444735999999999ull},        // the last tick before 1970
    };
    for (const auto& c : cases) {
        // Each value goes both ways, timespec to ticks and ticks back to the same seconds and
        // nanoseconds. Worked: 0 s is 11644473600 s after 1601, times 10^7 ticks, giving
        // 116444736000000000. The pair {-1, 999999900} is 9999999 ticks minus 10^7, one tick
        // before that.
        EXPECT_EQ(FileTimeToTicks(FileTimeFromTimespec(timespec{c.sec, c.nsec})), c.ticks) << c.sec;
        const timespec back = FileTimeToTimespec(FileTimeFromTicks(c.ticks));
        EXPECT_EQ(back.tv_sec, c.sec);
        EXPECT_EQ(back.tv_nsec, c.nsec);
    }
    EXPECT_EQ(FileTimeToUnixSeconds(FileTimeFromUnixSeconds(1700000000)), 1700000000);
    const FILETIME split = FileTimeFromTicks(0x0123456789ABCDEFull);
    EXPECT_EQ(split.dwHighDateTime, 0x01234567u);
    EXPECT_EQ(split.dwLowDateTime, 0x89ABCDEFu);
}

TEST(FileTime, SaturatesOutsideTheFiletimeRange)
{
    // Nanoseconds below 100 are below a tick and dropped, never rounded into the next one.
    EXPECT_EQ(FileTimeToTicks(FileTimeFromTimespec(timespec{0, 99})), 116444736000000000ull);
    // One second before 1601 clamps to tick 0, and the largest time_t clamps to all ones instead
    // of wrapping.
    EXPECT_EQ(FileTimeToTicks(FileTimeFromTimespec(timespec{-11644473601, 0})), 0u);
    EXPECT_EQ(FileTimeToTicks(FileTimeFromTimespec(timespec{std::numeric_limits<time_t>::max(), 0})),
              ~ULONGLONG{0});
}

TEST(FileTime, SystemTimeIsNow)
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const time_t unixNow = time(nullptr);
    // The two clocks are read at different instants, so a gap of up to 2 seconds is accepted.
    EXPECT_LE(std::abs(FileTimeToUnixSeconds(now) - unixNow), 2);
}

TEST(PathText, Utf8RoundTripAndRefusals)
{
    EXPECT_EQ(*WideToUtf8(L"a\u00e9\u20ac\U0001F600"), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(*Utf8ToWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), L"a\u00e9\u20ac\U0001F600");
    // ToPosixPath turns each backslash into a slash, while WideToUtf8 alone keeps backslashes, as
    // the check below shows.
    EXPECT_EQ(*ToPosixPath(L"\\box\\dir/file"), "/box/dir/file");
    // Separators turn after a character beyond ASCII too; plain UTF-8 keeps them.
    EXPECT_EQ(*ToPosixPath(L"\\b\u00e9\\f\U0001F600\\g"), "/b\xc3\xa9/f\xf0\x9f\x98\x80/g");
    EXPECT_EQ(*WideToUtf8(L"a\\b"), "a\\b");
    EXPECT_EQ(*ToPosixPath(L""), "");
    // A NUL ends a C path early: refused wherever it stands.
    for (const std::wstring& withNul :
         {std::wstring(L"ab\0cd", 5), std::wstring(L"\u00e9\0", 2), std::wstring(1, L'\0')}) {
        EXPECT_FALSE(WideToUtf8(withNul));
        EXPECT_FALSE(ToPosixPath(withNul));
    }
    // NUL is refused in the UTF-8 direction too, including right after a multibyte character.
    EXPECT_FALSE(Utf8ToWide(std::string("ab\0cd", 5)));
    EXPECT_FALSE(Utf8ToWide(std::string("\xc3\xa9\0", 3)));
    EXPECT_EQ(*Utf8ToWide("ab/\xc3\xa9/c"), L"ab/\u00e9/c");
    EXPECT_EQ(*Utf8ToWide(""), L"");
    // A lone low surrogate and a value past U+10FFFF have no UTF-8 form.
    EXPECT_FALSE(WideToUtf8(std::wstring(1, wchar_t(0xDC00))));
    EXPECT_FALSE(WideToUtf8(std::wstring(1, wchar_t(0x110000))));
    // Each input is malformed in a different way: a byte that never starts a sequence, overlong
    // forms, an encoded surrogate, a cut-short sequence, and a value past the Unicode range.
    for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xc3", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(Utf8ToWide(bad)) << bad;
}

} // namespace
} // namespace tarvel::platform
