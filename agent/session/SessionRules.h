#pragma once
// The session's arithmetic, kept apart so that each rule is checked alone: the idle limit a sign-in
// starts with, the end of the outdoor period, and when the session token is renewed. Periods are
// 64-bit milliseconds throughout; none is cut to 32 bits.

#include <cstdint>
#include <optional>

namespace console {

// A session token of this lifetime or less is renewed without waiting: the renewal timer is armed
// this long before the token ends.
inline constexpr std::int64_t kRenewalLeadMs = 180000;
// Renewals that keep answering short lifetimes are paced at least this far apart.
inline constexpr std::int64_t kShortestRenewalGapMs = 1000;

// The idle limit in minutes that a sign-in starts with, or none. stored is the user's own limit
// (0 when unreadable), serverLimit the profile's; 0 or less means no limit. Online, a server limit
// applies even when the user has none; outdoor, it only caps a limit the user set.
std::optional<std::int64_t> IdleLimitMinutes(std::int64_t stored, std::int64_t serverLimit, bool outdoor);

// The idle check's period for a limit in minutes, or none when the limit is not positive or too
// large to count in milliseconds.
std::optional<std::int64_t> IdlePeriodMs(std::int64_t minutes);

// The millisecond at which the outdoor period that started at start (ms since the epoch) ends, or
// none when it has no end in the future whatever the clock says: the "never" mark INT64_MAX as the
// start, a period of 0 or less, or an end past what 64 bits hold. Computed without overflow.
std::optional<std::int64_t> OutdoorPeriodEnd(std::int64_t start, std::int64_t periodSeconds);

// Milliseconds left of the outdoor period at now, or none when it is over (now ≥ end counts as over).
std::optional<std::int64_t> OutdoorTimeLeft(std::int64_t start, std::int64_t periodSeconds, std::int64_t now);

// How long after now the token of this lifetime is renewed. A lifetime longer than the lead is
// renewed the lead before it ends. A shorter one is renewed at once at sign-in (atSignIn) and, after
// a renewal, after half of it but never sooner than kShortestRenewalGapMs, so that a server that
// keeps answering short lifetimes cannot drive renewals back to back.
std::int64_t RenewalDelayMs(std::int64_t lifetimeMs, bool atSignIn);

} // namespace console
