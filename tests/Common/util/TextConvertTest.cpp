/*
 * Checks the text conversions between code pages, wide strings, UTF-16 and UTF-8 against byte
 * sequences written out by hand. The code-page functions return the number of units written
 * including the terminator, or 0 on failure. On failure they leave the output string as it was
 * and, where a test checks it, set the last error. The UTF-16 and lenient UTF-8 helpers never
 * fail; broken input comes out as U+FFFD instead.
 */
#include <string>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "platform/win/Win32Error.h"
#include "tests/support/Bytes.h"

namespace {

using tarvel::test::FromHex;
using tarvel::test::ToHex;

// Shows a string's bytes as hex with no spaces, so results can be compared with the hand-written
// forms; Raw goes the other way.
std::string Hex(const std::string& s)
{
    return ToHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string Raw(const char* hex)
{
    const auto b = FromHex(hex);
    return std::string(b.begin(), b.end());
}

// "a", "é", "中" and an emoji outside the BMP, as UTF-8 written out by hand.
const char* const kMixedUtf8Hex = "61 c3a9 e4b8ad f09f9880";
const std::wstring kMixedWide = L"a\u00e9\u4e2d\U0001F600";

TEST(CodePage, Utf8RoundTripIncludingNonBmp)
{
    // The same expectations hold for CP_ACP, so the test expects the ANSI code page to behave as
    // UTF-8.
    for (UINT cp : {CP_UTF8, CP_ACP}) {
        std::wstring wide;
        EXPECT_EQ(MultiByteToWide(cp, Raw(kMixedUtf8Hex).c_str(), wide), 5) << cp; // 4 characters + NUL
        EXPECT_EQ(wide, kMixedWide) << cp;

        std::string narrow;
        EXPECT_EQ(WideToMultiByte(cp, kMixedWide.c_str(), -1, narrow), 11) << cp; // 10 bytes + NUL
        EXPECT_EQ(Hex(narrow), "61c3a9e4b8adf09f9880") << cp;
    }
}

TEST(CodePage, EmptyTextCountsTheTerminator)
{
    // The outputs start non-empty to show that an empty input still overwrites them rather than
    // leaving them alone.
    std::wstring wide = L"old";
    EXPECT_EQ(MultiByteToWide(CP_UTF8, "", wide), 1);
    EXPECT_EQ(wide, L"");
    std::string narrow = "old";
    EXPECT_EQ(WideToMultiByte(CP_UTF8, L"", -1, narrow), 1);
    EXPECT_EQ(narrow, "");
}

TEST(CodePage, ExplicitLengthConvertsExactlyThatManyAndCutsAtNul)
{
    std::string out;
    EXPECT_EQ(WideToMultiByte(CP_UTF8, L"abc", 2, out), 2);
    EXPECT_EQ(out, "ab");
    const wchar_t withNul[] = L"ab\0cd";
    // The count of 5 covers the embedded NUL and what follows it, yet the output stops at the
    // first NUL.
    EXPECT_EQ(WideToMultiByte(CP_UTF8, withNul, 5, out), 5);
    EXPECT_EQ(out, "ab");
}

TEST(CodePage, InvalidInputFailsAndKeepsOutput)
{
    const char* badUtf8[] = {
        "c328",     // lead byte followed by a non-continuation byte
        "c0af",     // overlong "/"
        "eda080",   // UTF-8 encoded surrogate
        "e4b8",     // truncated sequence
        "f4908080", // above U+10FFFF
        "ff",       // never valid
    };
    for (const char* hex : badUtf8) {
        std::wstring out = L"keep";
        // Cleared first so the check below sees the error this call set, not one left over from
        // before.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWide(CP_UTF8, Raw(hex).c_str(), out), 0) << hex;
        EXPECT_EQ(out, L"keep") << hex;
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << hex;
    }

    // A lone lead surrogate and a value above the Unicode range; both must fail for UTF-8 and for
    // a legacy code page alike.
    const std::wstring badWide[] = {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                    std::wstring(1, static_cast<wchar_t>(0x110000))};
    for (const auto& w : badWide) {
        std::string out = "keep";
        EXPECT_EQ(WideToMultiByte(CP_UTF8, w.c_str(), -1, out), 0);
        EXPECT_EQ(out, "keep");
        EXPECT_EQ(WideToMultiByte(936, w.c_str(), -1, out), 0);
        EXPECT_EQ(out, "keep");
    }
}

TEST(CodePage, BadArgumentsFail)
{
    std::wstring wide = L"keep";
    std::string narrow = "keep";
    SetLastError(0);
    EXPECT_EQ(MultiByteToWide(CP_UTF8, nullptr, wide), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A length of -1 means NUL-terminated; 0 and other negative lengths are rejected.
    EXPECT_EQ(WideToMultiByte(CP_UTF8, L"abc", 0, narrow), 0);
    EXPECT_EQ(WideToMultiByte(CP_UTF8, L"abc", -2, narrow), 0);
    EXPECT_EQ(WideToMultiByte(CP_UTF8, nullptr, -1, narrow), 0);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWide(12345, "abc", wide), 0); // no such code page
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(wide, L"keep");
    EXPECT_EQ(narrow, "keep");
}

struct LegacyCase {
    UINT codePage;
    const char* bytesHex; // written out by hand from the code page's table
    std::wstring wide;
};

TEST(CodePage, LegacyCodePagesRoundTrip)
{
    const LegacyCase cases[] = {
        {936, "d6d0cec4", L"\u4e2d\u6587"},      // 中文 in GBK
        {950, "a4a4", L"\u4e2d"},                // 中 in Big5
        {1252, "e980", L"\u00e9\u20ac"},         // é€: 0x80 is the euro sign in 1252
        {54936, "6194 39fc 36", L"a\U0001F600"}, // GB18030 encodes characters beyond the BMP
    };
    for (const auto& c : cases) {
        std::wstring wide;
        // The count is characters plus the terminator, e.g. two characters for 936 give 3.
        EXPECT_EQ(MultiByteToWide(c.codePage, Raw(c.bytesHex).c_str(), wide),
                  static_cast<int>(c.wide.size() + 1))
            << c.codePage;
        EXPECT_EQ(wide, c.wide) << c.codePage;
        std::string narrow;
        // The byte count plus the terminator, e.g. 4 bytes for 936 give 5.
        EXPECT_EQ(WideToMultiByte(c.codePage, c.wide.c_str(), -1, narrow),
                  static_cast<int>(FromHex(c.bytesHex).size() + 1))
            << c.codePage;
        // ToHex(FromHex(...)) drops the spaces of the table's hex so it matches Hex's output.
        EXPECT_EQ(Hex(narrow), ToHex(FromHex(c.bytesHex))) << c.codePage;
    }
}

TEST(CodePage, UnmappableCharacterFailsInsteadOfQuestionMark)
{
    std::string out = "keep";
    SetLastError(0);
    // The conversion fails rather than writing a best-fit or default character.
    EXPECT_EQ(WideToMultiByte(1252, L"a\u4e2d", -1, out), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(out, "keep");
    std::wstring wide = L"keep";
    EXPECT_EQ(MultiByteToWide(936, Raw("d6").c_str(), wide), 0); // lone GBK lead byte
    EXPECT_EQ(wide, L"keep");
}

TEST(CodePage, Utf8ToAnsiIsIdentityForValidText)
{
    std::string out;
    // 11 is the 10 bytes plus the terminator; the bytes come back unchanged.
    EXPECT_EQ(Utf8ToAnsi(Raw(kMixedUtf8Hex).c_str(), out), 11);
    EXPECT_EQ(Hex(out), "61c3a9e4b8adf09f9880");
    out = "keep";
    EXPECT_EQ(Utf8ToAnsi(Raw("c328").c_str(), out), 0);
    EXPECT_EQ(out, "keep");
}

TEST(Utf16, NonBmpBecomesSurrogatePairAndBack)
{
    const std::u16string utf16 = WideToUtf16(kMixedWide);
    EXPECT_EQ(utf16, std::u16string(u"a\u00e9\u4e2d\xD83D\xDE00"));
    // 5 units, because the character outside the BMP takes two.
    EXPECT_EQ(Utf16Length(kMixedWide), 5u);
    // Little-endian bytes written out by hand.
    EXPECT_EQ(Hex(Utf16LeBytes(utf16)), "6100e9002d4e3dd800de");
    EXPECT_EQ(Utf16FromLeBytes(Utf16LeBytes(utf16)), utf16);
    EXPECT_EQ(Utf16ToWide(utf16), kMixedWide);
}

TEST(Utf16, BrokenInputBecomesReplacementCharacter)
{
    EXPECT_EQ(Utf16ToWide(u"\xD800x"), L"\uFFFDx"); // lead surrogate without its pair
    EXPECT_EQ(Utf16ToWide(u"x\xDC00"), L"x\uFFFD"); // trail surrogate alone
    EXPECT_EQ(WideToUtf16(std::wstring(1, static_cast<wchar_t>(0x110000))), u"\uFFFD");
    EXPECT_EQ(Utf16FromLeBytes(Raw("410042")), u"A"); // odd trailing byte ignored
}

TEST(Utf8Lenient, ReplacesInsteadOfFailing)
{
    EXPECT_EQ(Utf8ToWide(Raw(kMixedUtf8Hex)), kMixedWide);
    // One replacement character stands in for the broken sequence and decoding resumes at the next
    // byte, as the expected text shows.
    EXPECT_EQ(Utf8ToWide(Raw("41c34142")), L"A\uFFFDAB");
    EXPECT_EQ(Hex(WideToUtf8(kMixedWide)), "61c3a9e4b8adf09f9880");
    EXPECT_EQ(Hex(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00)))), "efbfbd");
}

} // namespace
