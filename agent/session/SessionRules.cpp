/*
 * Pure functions that turn stored settings, server limits and clock readings into minute or
 * millisecond values, returning nullopt rather than a wrapped or negative result whenever an input
 * leaves no usable answer.
 */
#include "agent/session/SessionRules.h"

#include <algorithm>
#include <limits>

namespace console {

std::optional<std::int64_t> IdleLimitMinutes(std::int64_t stored, std::int64_t serverLimit, bool outdoor)
{
    // With no server limit the user's own value decides alone: stored 30 gives 30, stored 0 gives
    // none.
    if (serverLimit <= 0) {
        if (stored >= 1) return stored;
        return std::nullopt;
    }
    // Example: stored 30 with server 15 gives 15; stored 0 with server 15 gives 15 online but none
    // outdoor.
    if (stored >= 1) return std::min(stored, serverLimit);
    if (outdoor) return std::nullopt;
    return serverLimit;
}

std::optional<std::int64_t> IdlePeriodMs(std::int64_t minutes)
{
    constexpr std::int64_t kMinute = 60000;
    // The bound keeps the product within 64 bits; 5 minutes gives 300000.
    if (minutes <= 0 || minutes > std::numeric_limits<std::int64_t>::max() / kMinute) return std::nullopt;
    return minutes * kMinute;
}

std::optional<std::int64_t> OutdoorPeriodEnd(std::int64_t start, std::int64_t periodSeconds)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (start == kMax || periodSeconds <= 0) return std::nullopt;
    std::int64_t periodMs = 0, end = 0;
    if (__builtin_mul_overflow(periodSeconds, std::int64_t{1000}, &periodMs)) return std::nullopt;
    if (__builtin_add_overflow(start, periodMs, &end)) return std::nullopt;
    return end;
}

std::optional<std::int64_t> OutdoorTimeLeft(std::int64_t start, std::int64_t periodSeconds, std::int64_t now)
{
    const auto end = OutdoorPeriodEnd(start, periodSeconds);
    if (!end || now >= *end) return std::nullopt;
    // end > now, so the difference is positive; it can only overflow for a clock before the epoch.
    std::int64_t left = 0;
    if (__builtin_sub_overflow(*end, now, &left)) return std::numeric_limits<std::int64_t>::max();
    return left;
}

std::int64_t RenewalDelayMs(std::int64_t lifetimeMs, bool atSignIn)
{
    // Example: 600000 is renewed after 420000; 100000 after 0 at sign-in or 50000 later; 1500
    // after 1000, the gap floor.
    if (lifetimeMs > kRenewalLeadMs) return lifetimeMs - kRenewalLeadMs;
    if (atSignIn) return 0;
    return std::max(lifetimeMs / 2, kShortestRenewalGapMs);
}

} // namespace console
