#include "platform/win/Utf8.h"

#include <string>

#include <gtest/gtest.h>

using tarvel::platform::AppendUtf8;
using tarvel::platform::DecodeUtf8;

namespace {

// Each boundary of the encoding, with its bytes worked out by hand.
struct Encoded {
    char32_t cp;
    std::string bytes;
};

const Encoded kBoundaries[] = {
    {0x0000, std::string("\0", 1)}, {0x007F, "\x7F"},         {0x0080, "\xC2\x80"},
    {0x07FF, "\xDF\xBF"},           {0x0800, "\xE0\xA0\x80"}, {0xD7FF, "\xED\x9F\xBF"},
    {0xE000, "\xEE\x80\x80"},       {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
};

} // namespace

TEST(Utf8, EncodesAndDecodesEachLengthAtItsBoundaries)
{
    for (const auto& [cp, bytes] : kBoundaries) {
        std::string out = "x";
        AppendUtf8(out, cp);
        EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<unsigned>(cp);

        // Decoded in the middle of other text, so the length is not just "the rest".
        const std::string text = "a" + bytes + "b";
        char32_t got = 0xDEAD;
        EXPECT_EQ(DecodeUtf8(text, 1, got), bytes.size()) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(got, cp);
    }
}

TEST(Utf8, RejectsEverySequenceThatIsNotWellFormed)
{
    const std::string bad[] = {
        "\x80",             // continuation without a lead
        "\xBF",             //
        "\xC0\x80",         // overlong NUL
        "\xC1\xBF",         // overlong U+007F
        "\xE0\x9F\xBF",     // overlong U+07FF
        "\xF0\x8F\xBF\xBF", // overlong U+FFFF
        "\xED\xA0\x80",     // high surrogate
        "\xED\xBF\xBF",     // low surrogate
        "\xF4\x90\x80\x80", // U+110000
        "\xF7\xBF\xBF\xBF", // far beyond
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        "\xC3",             // cut short
        "\xE2\x82",         //
        "\xF0\x9F\x98",     //
        "\xC3\x41",         // second byte is no continuation
        "\xE2\x28\xA1",     //
        "\xF0\x9F\x98\x41", //
    };
    for (const auto& s : bad) {
        char32_t cp = 0;
        EXPECT_EQ(DecodeUtf8(s, 0, cp), 0u) << testing::PrintToString(s);
    }
    // A sequence cut short by the end of the view, though the string goes on.
    const std::string whole = "\xE2\x82\xAC";
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(std::string_view(whole).substr(0, 2), 0, cp), 0u);
}

TEST(Utf8, EveryScalarValueSurvivesTheRoundTrip)
{
    std::string out;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (!tarvel::platform::IsUnicodeScalar(cp)) continue;
        out.clear();
        AppendUtf8(out, cp);
        char32_t back = 0;
        ASSERT_EQ(DecodeUtf8(out, 0, back), out.size()) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(back, cp);
    }
    EXPECT_FALSE(tarvel::platform::IsUnicodeScalar(0xD800));
    EXPECT_FALSE(tarvel::platform::IsUnicodeScalar(0xDFFF));
    EXPECT_FALSE(tarvel::platform::IsUnicodeScalar(0x110000));
}

TEST(Utf8, StrictTextsFailAtTheFirstBadValueAndLenientOnesReplaceIt)
{
    using namespace tarvel::platform;
    std::wstring wide;
    EXPECT_TRUE(DecodeUtf8Strict(std::string("a\0\xC3\xA9\xF0\x9F\x98\x80", 8), wide));
    EXPECT_EQ(wide, std::wstring(L"a\0\u00e9\U0001F600", 4));
    EXPECT_FALSE(DecodeUtf8Strict("a\xC3", wide));
    EXPECT_FALSE(DecodeUtf8Strict("\xED\xA0\x80z", wide));

    // Each byte that starts nothing well-formed is one U+FFFD: the cut-short euro sign is two.
    EXPECT_EQ(DecodeUtf8Lenient("a\xE2\x82"
                                "b\xC0\x80\xE2\x82\xAC"),
              L"a\uFFFD\uFFFDb\uFFFD\uFFFD\u20AC");

    std::string utf8;
    EXPECT_TRUE(EncodeUtf8Strict(std::wstring(L"a\0\u00e9\U0001F600", 4), utf8));
    EXPECT_EQ(utf8, std::string("a\0\xC3\xA9\xF0\x9F\x98\x80", 8));
    const wchar_t badWide[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), L'b', 0};
    EXPECT_FALSE(EncodeUtf8Strict(badWide, utf8));
    EXPECT_EQ(EncodeUtf8Lenient(badWide), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                          "b");
}
