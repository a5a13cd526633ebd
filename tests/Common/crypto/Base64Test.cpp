/*
 * Pins down the Base64 wrapper: standard RFC 4648 encoding and decoding, optional line breaks
 * every 72 characters, a URL-safe encoder, a URL-safe decoder whose integer type picks how the
 * text is prepared, and two string replacement helpers. Encode and Decode return false on empty
 * input. On malformed text they print a marker line and throw the module exception, leaving the
 * output untouched. DecodeUrlSafe lets a plain std::exception escape instead. The crText, lfText
 * and keepLineBreaks fields are public and set directly.
 */
#include "Common/crypto/ZQ_PD_Base64.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

using tarvel::test::FromString;
using Base64Exception = ZQ_PD_Base64::ZQ_PD_Base64_Exception;

// Line break texts default to CR and LF, and breaks start switched off.
TEST(CryptoBase64Test, ConstructionDefaults)
{
    ZQ_PD_Base64 b64;
    EXPECT_EQ("\r", b64.crText);
    EXPECT_EQ("\n", b64.lfText);
    EXPECT_EQ(0, b64.keepLineBreaks);
}

TEST(CryptoBase64Test, Rfc4648VectorsBothWays)
{
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    ZQ_PD_Base64 b64;
    for (const Case& c : cases) {
        std::string text;
        ASSERT_TRUE(b64.Encode(FromString(c.plain), text));
        EXPECT_EQ(c.encoded, text);
        ByteVec bytes;
        ASSERT_TRUE(b64.Decode(c.encoded, bytes));
        EXPECT_EQ(FromString(c.plain), bytes);
    }
}

// Empty input clears the output before returning false: the text "old" becomes empty and the
// one-byte vector is emptied.
TEST(CryptoBase64Test, EmptyInputGivesFalseWithoutException)
{
    ZQ_PD_Base64 b64;
    std::string text = "old";
    EXPECT_FALSE(b64.Encode(ByteVec(), text));
    EXPECT_EQ("", text);
    ByteVec bytes{1};
    EXPECT_FALSE(b64.Decode("", bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST(CryptoBase64Test, LineBreaksAfterEvery72Characters)
{
    ZQ_PD_Base64 b64;
    std::string text;
    // 54 bytes encode to exactly 72 characters, one full line.
    b64.Encode(ByteVec(54, 0xAB), text);
    EXPECT_EQ(72u, text.size());
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));

    b64.Encode(ByteVec(200, 0x5A), text);
    EXPECT_EQ(268u, text.size()); // 4 * ceil(200 / 3)
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));

    // With breaks on, a CRLF follows every full 72-character line, including a final one: 54 bytes
    // give 72 + 2 = 74, and 57 bytes give 72 + 2 + 4 = 78.
    b64.keepLineBreaks = 1;
    b64.Encode(ByteVec(54, 0xAB), text);
    ASSERT_EQ(74u, text.size());
    EXPECT_EQ("\r\n", text.substr(72));
    b64.Encode(ByteVec(57, 0xAB), text);
    ASSERT_EQ(78u, text.size());
    EXPECT_EQ("\r\n", text.substr(72, 2));

    // Line breaks and spaces inside a text are skipped by the decoder.
    ByteVec bytes;
    ASSERT_TRUE(b64.Decode(text, bytes));
    EXPECT_EQ(ByteVec(57, 0xAB), bytes);
    ASSERT_TRUE(b64.Decode("Zm9v\r\nYm\tFy \n", bytes));
    EXPECT_EQ(FromString("foobar"), bytes);
}

// Each bad text must throw with the module prefix and code 0, print exactly one marker line, and
// leave the two-byte output as it was.
TEST(CryptoBase64Test, MalformedTextThrowsAndKeepsTheOutput)
{
    const char* const bad[] = {
        "QU*D",      // character outside the alphabet
        "Zm9v!mFy",  // another one
        "QQ",        // last group of two characters
        "QUI",       // last group of three
        "QUJDR",     // last group of one character
        "Zm9v\r\nY", // short group after a line break
        "-w==",      // URL-safe characters are outside the standard alphabet
    };
    ZQ_PD_Base64 b64;
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        ByteVec bytes{7, 7};
        testing::internal::CaptureStdout();
        try {
            b64.Decode(text, bytes);
            ADD_FAILURE() << "accepted";
        } catch (const Base64Exception& e) {
            EXPECT_EQ(0u, std::string(e.what()).rfind("Base64_Module: Poco Exception: ", 0)) << e.what();
            EXPECT_EQ(0, e.code);
        }
        EXPECT_EQ("=== poco ex ===\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ((ByteVec{7, 7}), bytes);
    }
}

// The URL-safe form swaps '+' for '-' and '/' for '_' but keeps the '=' padding, e.g. 0xFB gives
// "+w==" and "-w==".
TEST(CryptoBase64Test, UrlSafeEncoding)
{
    ZQ_PD_Base64 b64;
    std::string standard, urlSafe;
    b64.Encode(ByteVec{0xFB}, standard);
    EXPECT_EQ("+w==", standard);
    ASSERT_TRUE(b64.EncodeUrlSafe(ByteVec{0xFB}, urlSafe));
    EXPECT_EQ("-w==", urlSafe);
    ASSERT_TRUE(b64.EncodeUrlSafe(ByteVec{0xFF, 0xEF}, urlSafe));
    EXPECT_EQ("_-8=", urlSafe);
    EXPECT_FALSE(b64.EncodeUrlSafe(ByteVec(), urlSafe));
}

// Types 0 and 1 map '-' and '_' back; type 0 also restores missing '=', so "-w" decodes as "+w=="
// to 0xFB, while type 1 appends nothing.
TEST(CryptoBase64Test, DecodeUrlSafeTypes)
{
    struct Case {
        const char* text;
        int type;
        ByteVec expected;
    };
    const Case cases[] = {
        {"-w", 0, {0xFB}},         // padding appended
        {"_-8", 0, {0xFF, 0xEF}},  // one "=" appended
        {"-w==", 0, {0xFB}},       // already padded
        {"_-8=", 1, {0xFF, 0xEF}}, // padded text, nothing appended
        {"Zm9vYmFy", 1, FromString("foobar")},
        {"!w==", 2, {0xFB}},
        {"-w==", 2, {0xFF}},
        {"+w==", 9, {0xFB}},
    };
    ZQ_PD_Base64 b64;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(c.type));
        ByteVec out;
        ASSERT_TRUE(b64.DecodeUrlSafe(c.text, out, c.type));
        EXPECT_EQ(c.expected, out);
    }
}

// Failures here are not wrapped into the module exception: the caught object is exactly
// std::exception and its text lacks the module name, yet the marker line is still printed.
TEST(CryptoBase64Test, DecodeUrlSafeErrorsArePlainStdExceptions)
{
    ZQ_PD_Base64 b64;
    for (int type : {1, 2, 5}) {
        ByteVec out;
        testing::internal::CaptureStdout();
        try {
            // type 1 appends no padding, so "-w" is a short group; types 2 and 5 leave "_" in place.
            b64.DecodeUrlSafe(type == 1 ? "-w" : "_w==", out, type);
            ADD_FAILURE() << "accepted, type " << type;
        } catch (const Base64Exception&) {
            ADD_FAILURE() << "module exception leaked, type " << type;
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(std::exception), typeid(e));
            EXPECT_EQ(std::string::npos, std::string(e.what()).find("Base64_Module"));
        }
        EXPECT_EQ("=== poco ex ===\n", testing::internal::GetCapturedStdout());
    }
}

// ReplaceAll replaces non-overlapping matches from left to right, so "xxxx" with "xx" becomes
// "yy".
TEST(CryptoBase64Test, ReplaceHelpers)
{
    struct Case {
        std::string text;
        std::string pattern;
        std::string replacement;
        std::string expected;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "\r\n", "", "ab"},
        {"aaa", "a", "aa", "aaaaaa"}, // the search resumes after the inserted text
        {"abcabc", "bc", "", "aa"},
        {"abc", "", "x", "abc"}, // an empty pattern changes nothing
        {"abc", "zz", "x", "abc"},
        {"xxxx", "xx", "y", "yy"},
    };
    ZQ_PD_Base64 b64;
    for (const Case& c : cases) {
        std::string text = c.text;
        b64.ReplaceAll(text, c.pattern, c.replacement);
        EXPECT_EQ(c.expected, text) << c.text << " / " << c.pattern;
    }
    std::string text = "a+b+c/";
    b64.ReplaceChar(text, '+', '-');
    EXPECT_EQ("a-b-c/", text);
}
