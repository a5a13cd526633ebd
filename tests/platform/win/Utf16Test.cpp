#include "platform/win/Utf16.h"

#include <string>

#include <gtest/gtest.h>

using tarvel::platform::DecodeUtf16Lenient;
using tarvel::platform::EncodeUtf16Lenient;

TEST(Utf16, PairsAreFormedAndTakenApartAtTheirBoundaries)
{
    // Units worked out by hand: U+10000 is D800 DC00, U+10FFFF is DBFF DFFF, U+1F600 is D83D DE00.
    const std::wstring wide = {L'a',
                               static_cast<wchar_t>(0xFFFF),
                               static_cast<wchar_t>(0x10000),
                               static_cast<wchar_t>(0x1F600),
                               static_cast<wchar_t>(0x10FFFF),
                               L'\0',
                               L'z'};
    const std::u16string units = {u'a', 0xFFFF, 0xD800, 0xDC00, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF, 0, u'z'};
    EXPECT_EQ(EncodeUtf16Lenient(wide), units);
    EXPECT_EQ(DecodeUtf16Lenient(units), wide);
}

TEST(Utf16, WhatCannotBeConvertedBecomesTheReplacementCharacter)
{
    const std::wstring badWide = {static_cast<wchar_t>(0xD800), L'a', static_cast<wchar_t>(0xDFFF),
                                  static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(EncodeUtf16Lenient(badWide), (std::u16string{0xFFFD, u'a', 0xFFFD, 0xFFFD}));

    // A high surrogate at the end or before anything but a low one, and a low one on its own.
    const std::u16string badUnits = {0xDC00, 0xD800, u'a', 0xD800, 0xD800, 0xDC00, 0xDBFF};
    EXPECT_EQ(DecodeUtf16Lenient(badUnits), (std::wstring{L'\uFFFD', L'\uFFFD', L'a', L'\uFFFD',
                                                          static_cast<wchar_t>(0x10000), L'\uFFFD'}));
}
