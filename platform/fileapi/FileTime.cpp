/*
 * Converts between POSIX timespecs and FILETIME ticks. Nanoseconds are normalised first, then the
 * result is clamped to the tick range instead of wrapping. The whole-second helpers go through the
 * timespec versions, and GetSystemTimeAsFileTime feeds the realtime clock through the same path.
 */
#include "platform/fileapi/FileTime.h"

#include <limits>

namespace tarvel::platform {

namespace {

constexpr ULONGLONG kMaxTicks = std::numeric_limits<ULONGLONG>::max();
// The largest second count since 1970 whose ticks still fit in 64 bits.
constexpr LONGLONG kMaxUnixSeconds =
    static_cast<LONGLONG>(kMaxTicks / kFileTimeTicksPerSecond) - kFileTimeEpochOffsetSeconds - 1;

} // namespace

FILETIME FileTimeFromTimespec(const timespec& ts)
{
    LONGLONG sec = ts.tv_sec;
    long nsec = ts.tv_nsec;
    // This normalises the nanoseconds: 5 s with -1 ns becomes 4 s plus 999,999,999 ns, and
    // 1,500,000,000 ns carries one second.
    if (nsec < 0 || nsec >= 1000000000L) {
        sec += nsec / 1000000000L;
        nsec %= 1000000000L;
        if (nsec < 0) {
            nsec += 1000000000L;
            --sec;
        }
    }
    if (sec < -kFileTimeEpochOffsetSeconds) return FileTimeFromTicks(0);
    if (sec > kMaxUnixSeconds) return FileTimeFromTicks(kMaxTicks);
    // Dividing by 100 drops sub-tick nanoseconds, so 1,999 ns becomes 19 ticks.
    const ULONGLONG ticks =
        static_cast<ULONGLONG>(sec + kFileTimeEpochOffsetSeconds) * kFileTimeTicksPerSecond +
        static_cast<ULONGLONG>(nsec / 100);
    return FileTimeFromTicks(ticks);
}

timespec FileTimeToTimespec(const FILETIME& ft)
{
    // Unsigned division floors the seconds; times before 1970 come out with a negative tv_sec and
    // tv_nsec stays within 0 to 999,999,900.
    const ULONGLONG ticks = FileTimeToTicks(ft);
    timespec ts{};
    ts.tv_sec = static_cast<std::time_t>(static_cast<LONGLONG>(ticks / kFileTimeTicksPerSecond) -
                                         kFileTimeEpochOffsetSeconds);
    ts.tv_nsec = static_cast<long>(ticks % kFileTimeTicksPerSecond) * 100;
    return ts;
}

FILETIME FileTimeFromUnixSeconds(std::time_t seconds)
{
    return FileTimeFromTimespec(timespec{seconds, 0});
}

std::time_t FileTimeToUnixSeconds(const FILETIME& ft)
{
    return FileTimeToTimespec(ft).tv_sec;
}

} // namespace tarvel::platform

void GetSystemTimeAsFileTime(LPFILETIME out)
{
    // A null output is ignored.
    if (!out) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *out = tarvel::platform::FileTimeFromTimespec(now);
}
