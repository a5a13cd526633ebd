/*
 * Checks Utf8Converter in both directions between UTF-8 and wide strings, plus its UTF-8 to ANSI
 * path. Valid text must round-trip exactly, including code points above U+FFFF held in a single
 * wchar_t. Malformed UTF-8, and wide values that are not Unicode scalar values, must throw
 * std::range_error with the text "bad conversion". Where the tests check it, the output argument
 * must be left as it was.
 */
#include "Common/crypto/Utf8Converter.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Passes only when f throws std::range_error with exactly that message. Any other exception type
// escapes and fails the test, and a normal return is recorded as a failure without stopping the
// loop.
void ExpectBadConversion(const std::function<void()>& f)
{
    try {
        f();
        ADD_FAILURE() << "accepted";
    } catch (const std::range_error& e) {
        EXPECT_STREQ("bad conversion", e.what());
    }
}

} // namespace

TEST(CryptoUtf8ConverterTest, RoundTrips)
{
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // The last case sits on either side of the points where UTF-8 grows from one to two bytes and
    // from two to three: 0x7F, 0x80, 0x7FF and 0x800.
    const Case cases[] = {
        {"", L""},
        {"plain ASCII", L"plain ASCII"},
        {"\xC3\xA9t\xC3\xA9", {0xE9, L't', 0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xEF\xBF\xBF", {0xFFFF}},
        {"\xF0\x9F\x98\x80", {static_cast<wchar_t>(0x1F600)}}, // outside the BMP: one wchar_t
        {"\xF4\x8F\xBF\xBF", {static_cast<wchar_t>(0x10FFFF)}},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80", {0x7F, 0x80, 0x7FF, 0x800}},
    };
    Utf8Converter conv;
    for (const Case& c : cases) {
        // Outputs start non-empty, so a successful call must replace them rather than append.
        std::wstring wide = L"old";
        ASSERT_TRUE(conv.Utf8ToWide(c.utf8, wide));
        EXPECT_EQ(c.wide, wide);
        std::string utf8 = "old";
        ASSERT_TRUE(conv.WideToUtf8(c.wide, utf8));
        EXPECT_EQ(c.utf8, utf8);
        // ToUtf8 returns the text instead of a status, and it must agree with WideToUtf8.
        EXPECT_EQ(c.utf8, conv.ToUtf8(c.wide));
        std::string ansi;
        ASSERT_TRUE(conv.Utf8ToAnsi(c.utf8, ansi));
        EXPECT_EQ(c.utf8, ansi); // the ANSI code page is UTF-8 here
    }
}

TEST(CryptoUtf8ConverterTest, MalformedUtf8Throws)
{
    const std::string bad[] = {
        "\x80",                 // continuation without lead
        "\xC3",                 // truncated
        "\xE2\x82",             // truncated
        "\xF0\x9F\x98",         // truncated
        "\xC3\x28",             // bad continuation
        "\xC0\xAF",             // overlong "/"
        "\xE0\x80\xAF",         // overlong
        "\xF0\x80\x80\xAF",     // overlong
        "\xED\xA0\x80",         // UTF-16 surrogate
        "\xED\xBF\xBF",         // UTF-16 surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "\xF8\x88\x80\x80\x80", // five-byte form
        "\xFF",
        "ok\xFEok",
    };
    Utf8Converter conv;
    for (const std::string& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        // On a throw, the output must still hold what it had before the call.
        std::wstring wide = L"kept";
        ExpectBadConversion([&] { conv.Utf8ToWide(text, wide); });
        EXPECT_EQ(L"kept", wide);
        std::string ansi;
        ExpectBadConversion([&] { conv.Utf8ToAnsi(text, ansi); });
    }
}

TEST(CryptoUtf8ConverterTest, InvalidWideValuesThrow)
{
    Utf8Converter conv;
    // The values are both ends of the surrogate range, the first value past U+10FFFF, and -1.
    for (wchar_t wc : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                       static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
        // The valid 'a' ahead of the bad value shows that no partial output is written before the
        // throw.
        const std::wstring wide{L'a', wc};
        std::string out = "kept";
        ExpectBadConversion([&] { conv.WideToUtf8(wide, out); });
        EXPECT_EQ("kept", out);
        ExpectBadConversion([&] { conv.ToUtf8(wide); });
    }
}
