/*
 * Checks that a ScopedTraceSink receives OutputDebugStringA and W text as UTF-8 while it lives,
 * and receives nothing after it is destroyed.
 */
#include "platform/win/DebugOutput.h"

#include <string>

#include <gtest/gtest.h>

TEST(DebugOutput, SinkCapturesNarrowAndWideTextAsUtf8)
{
    std::string captured;
    {
        tarvel::platform::ScopedTraceSink sink([&](std::string_view t) { captured += t; });
        OutputDebugStringA("a\n");
        OutputDebugStringW(L"\u00e9\U0001F600\n");
    }
    EXPECT_EQ(captured, "a\n\xC3\xA9\xF0\x9F\x98\x80\n");
    OutputDebugStringA("after the sink is gone\n");
    EXPECT_EQ(captured, "a\n\xC3\xA9\xF0\x9F\x98\x80\n");
}
