// The session's arithmetic against hand-computed values, at the edges of 32 and 64 bits.

#include "agent/session/SessionRules.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

using namespace console;

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::optional<std::int64_t> kNone;
} // namespace

TEST(SessionRules, IdleLimitOnlineAndOutdoor)
{
    struct Case {
        std::int64_t stored, server;
        std::optional<std::int64_t> online, outdoor;
    };
    const std::vector<Case> cases = {
        {0, 30, 30, kNone},   // only the server's limit: online only
        {-1, 30, 30, kNone},  // an unreadable limit counts as none
        {45, 30, 30, 30},     // the server caps the user's
        {10, 0, 10, 10},      // no server limit
        {10, -5, 10, 10},
        {0, 0, kNone, kNone},
        {1, 30, 1, 1},        // within the server's limit: the user's
        {30, 30, 30, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored << ", server " << c.server);
        EXPECT_EQ(IdleLimitMinutes(c.stored, c.server, false), c.online);
        EXPECT_EQ(IdleLimitMinutes(c.stored, c.server, true), c.outdoor);
    }
    EXPECT_EQ(IdlePeriodMs(30), 1800000);
    EXPECT_EQ(IdlePeriodMs(1440), 86400000);
    EXPECT_EQ(IdlePeriodMs(0), kNone);
    EXPECT_EQ(IdlePeriodMs(kMax / 60000 + 1), kNone);
    // Past 32 bits and kept whole.
    EXPECT_EQ(IdlePeriodMs(71583), 4294980000);
}

TEST(SessionRules, OutdoorPeriodEndsWithoutOverflow)
{
    const std::int64_t start = 1700000000000;
    EXPECT_EQ(OutdoorPeriodEnd(start, 86400), 1700086400000);
    EXPECT_EQ(OutdoorPeriodEnd(kMax, 1), kNone);          // the "never" mark
    EXPECT_EQ(OutdoorPeriodEnd(start, 0), kNone);
    EXPECT_EQ(OutdoorPeriodEnd(start, -1), kNone);
    EXPECT_EQ(OutdoorPeriodEnd(start, kMax), kNone);      // seconds × 1000 overflows
    EXPECT_EQ(OutdoorPeriodEnd(kMax - 999, 1), kNone);    // the sum overflows
    EXPECT_EQ(OutdoorPeriodEnd(kMax - 1000, 1), kMax);

    const std::int64_t end = start + 86400000;
    EXPECT_EQ(OutdoorTimeLeft(start, 86400, end - 1), 1);
    EXPECT_EQ(OutdoorTimeLeft(start, 86400, end), kNone); // exactly at the end: over
    EXPECT_EQ(OutdoorTimeLeft(start, 86400, end + 1), kNone);
    // Sixty days, far past 32 bits of milliseconds, left whole.
    EXPECT_EQ(OutdoorTimeLeft(start, 60 * 86400, start), 5184000000);
    EXPECT_EQ(OutdoorTimeLeft(kMax, 60, start), kNone);
}

TEST(SessionRules, RenewalDelay)
{
    EXPECT_EQ(RenewalDelayMs(600000, true), 420000);  // ten minutes → after seven
    EXPECT_EQ(RenewalDelayMs(600000, false), 420000);
    EXPECT_EQ(RenewalDelayMs(180001, true), 1);
    EXPECT_EQ(RenewalDelayMs(180000, true), 0);       // at once at sign-in
    EXPECT_EQ(RenewalDelayMs(60000, true), 0);
    EXPECT_EQ(RenewalDelayMs(180000, false), 90000);  // then after half of it
    EXPECT_EQ(RenewalDelayMs(60000, false), 30000);
    EXPECT_EQ(RenewalDelayMs(1500, false), 1000);     // never back to back
    EXPECT_EQ(RenewalDelayMs(0, false), 1000);
    EXPECT_EQ(RenewalDelayMs(-5, false), 1000);
    // 2^32 + 1000: no 32-bit cut.
    EXPECT_EQ(RenewalDelayMs(4294968296, true), 4294968296 - 180000);
}
