/*
 * Tests the Base64 helpers against fixed vectors and against OpenSSL's EVP_EncodeBlock on random
 * data. Decoding of malformed or truncated text is checked, and so are the two buffer-based
 * variants, which hand back heap arrays the caller frees with delete[]. Base64Decode stops at the
 * first padding or non-alphabet character and keeps what it has decoded so far. The buffer decoder
 * instead reports such input as failure. Failure cases seed the outputs with sentinels, so any
 * write made by a refused call shows up.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/util/Utils.h"
#include "tests/support/Bytes.h"

namespace {

using tarvel::test::Bytes;
using tarvel::test::FromHex;
using tarvel::test::FromString;

// Passes a std::string's bytes to Base64Encode, so the table below can be written as text.
std::string Encode(const std::string& s)
{
    return Base64Encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct EncodeCase {
    std::string in;
    std::string out;
};

TEST(Base64, EncodesWithPaddingPerFinalGroup)
{
    // RFC 4648 test vectors: one byte ends in "==", two in "=", three in none.
    const EncodeCase cases[] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << "input \"" << c.in << "\"";
    // Bytes with high bits set reach the characters at the top of the alphabet, which the ASCII
    // vectors above never produce.
    const Bytes high = FromHex("fbff ff00");
    EXPECT_EQ(Base64Encode(high.data(), high.size()), "+///AA==");
}

TEST(Base64, MatchesOpenSslOnRandomData)
{
    // Lengths 0 to 69 cover each remainder mod 3 many times, so every padding shape is compared
    // with OpenSSL.
    for (std::size_t len = 0; len < 70; ++len) {
        std::vector<unsigned char> data(len);
        if (len) {
            ASSERT_EQ(RAND_bytes(data.data(), static_cast<int>(len)), 1);
        }
        // EVP_EncodeBlock writes a terminating NUL after 4 characters per started group, so the
        // buffer needs one extra byte; for length 4 that is 4*2+1 = 9, and the returned count of 8
        // then trims the NUL away.
        std::string expected(4 * ((len + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                      static_cast<int>(len));
        expected.resize(static_cast<std::size_t>(n));
        const std::string text = Base64Encode(data.data(), len);
        EXPECT_EQ(text, expected) << "length " << len;
        // Decoding the produced text must give back the random bytes, zero bytes included, which
        // the std::string comparison keeps.
        EXPECT_EQ(Base64Decode(text), std::string(data.begin(), data.end())) << "length " << len;
    }
}

struct DecodeCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(Base64, DecodeStopsAtPaddingOrForeignCharacter)
{
    // Each group of four characters gives three bytes, and one character holds only six bits; so
    // two leftover characters give one byte, three give two, and a single leftover, as in "Zm9vY",
    // gives nothing beyond "foo".
    const DecodeCase cases[] = {
        {"plain", "Zm9vYmFy", "foobar"},
        {"padded", "Zm9vYg==", "foob"},
        {"line break ends the text", "Zm9v\nYmFy", "foo"},
        {"space ends the text", "Zm9v YmFy", "foo"},
        {"text after padding ignored", "Zg==Zm9v", "f"},
        {"five characters, fifth dropped", "Zm9vY", "foo"},
        {"missing padding, two left", "Zm9vYg", "foob"},
        {"missing padding, three left", "Zm9vYmE", "fooba"},
        {"single character gives nothing", "Z", ""},
        {"starts with padding", "=Zm9v", ""},
        {"empty", "", ""},
        {"URL-safe characters are foreign", "Zm9v-_8", "foo"},
        {"non-ASCII byte ends the text", "Zm9v\xc3\xa9YmFy", "foo"},
        {"NUL inside the string ends the text", std::string("Zm9v\0YmFy", 9), "foo"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in), c.out) << c.name;
}

TEST(Base64, EncodeToBufferIsTerminatedAndRefusesEmptyInput)
{
    char* out = nullptr;
    const std::string in = "foo";
    ASSERT_TRUE(Base64EncodeToBuffer(reinterpret_cast<const unsigned char*>(in.data()), in.size(), &out));
    EXPECT_STREQ(out, "Zm9v");
    delete[] out;

    // A pointer to a local sentinel lets the test see whether the refused call wrote the output
    // pointer.
    char sentinel = 'x';
    char* untouched = &sentinel;
    EXPECT_FALSE(Base64EncodeToBuffer(reinterpret_cast<const unsigned char*>(""), 0, &untouched));
    EXPECT_EQ(untouched, &sentinel);
}

struct BufferCase {
    const char* name;
    std::string text;
    std::size_t length; // as passed by the caller
    bool urlSafe;
    bool ok;
    Bytes out;
};

TEST(Base64, DecodeToBufferTable)
{
    // Unlike Base64Decode, the buffer decoder treats empty, padding-first, too-short or foreign
    // text as failure; length matters only in URL-safe mode, where reading also stops at the
    // terminator, as the last two rows show.
    const BufferCase cases[] = {
        {"plain", "Zm9v", 4, false, true, FromString("foo")},
        {"empty text", "", 0, false, false, {}},
        {"empty text, URL-safe", "", 0, true, false, {}},
        {"starts with padding", "=Zm9v", 5, false, false, {}},
        {"single character", "Z", 1, false, false, {}},
        {"URL-safe without padding", "-_8", 3, true, true, FromHex("fbff")},
        {"URL-safe longer text", "-__-AA", 6, true, true, FromHex("fbfffe00")},
        {"URL-safe characters without the flag", "-_8", 3, false, false, {}},
        {"URL-safe takes only length characters", "Zm9vYmFy", 4, true, true, FromString("foo")},
        {"without the flag the whole text counts", "Zm9vYmFy", 4, false, true, FromString("foobar")},
        {"URL-safe length past the terminator", "Zm8", 100, true, true, FromString("fo")},
    };
    for (const auto& c : cases) {
        // The sentinel pointer and the 12345 length reveal any write made by a failing call.
        unsigned char sentinel = 0;
        unsigned char* out = &sentinel;
        std::size_t outLen = 12345;
        const bool ok = Base64DecodeToBuffer(c.text.c_str(), c.length, &out, &outLen, c.urlSafe);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (ok) {
            EXPECT_EQ(Bytes(out, out + outLen), c.out) << c.name;
            delete[] out;
        } else {
            EXPECT_EQ(out, &sentinel) << c.name;
            EXPECT_EQ(outLen, 12345u) << c.name;
        }
    }
}

TEST(Base64, AlphabetIndexIsSixBitValue)
{
    ASSERT_EQ(Base64Alphabet.size(), 64u);
    for (unsigned v = 0; v < 64; ++v) {
        // Shifting v left by two puts it in the byte's top six bits, which become the first output
        // character, so that character must be the alphabet entry at index v.
        const unsigned char byte = static_cast<unsigned char>(v << 2);
        EXPECT_EQ(Base64Encode(&byte, 1)[0], Base64Alphabet[v]);
    }
}

} // namespace
