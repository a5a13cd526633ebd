// The user's idle time on a private X server: it grows while nothing happens and falls after a
// pointer motion made with XTest.

#include "platform/idle/IdleTime.h"
#include "tests/support/XvfbDisplay.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

bool MovePointerOn(const std::string& display);

TEST(IdleClock, GrowsWhileIdleAndFallsAfterInput)
{
    tarvel::test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    platform::idle::IdleClock clock(display.display());

    const auto first = clock.IdleMilliseconds();
    ASSERT_TRUE(first.has_value());
    std::this_thread::sleep_for(2s);
    const auto later = clock.IdleMilliseconds();
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(*later, *first);

    ASSERT_TRUE(MovePointerOn(display.display()));
    const auto after = clock.IdleMilliseconds();
    ASSERT_TRUE(after.has_value());
    EXPECT_LT(*after, *later);
}

TEST(IdleClock, NoDisplayGivesNoAnswer)
{
    platform::idle::IdleClock clock(":unreachable");
    EXPECT_FALSE(clock.IdleMilliseconds().has_value());
}
