// Key wrap, unwrap, check value and random keys against OpenSSL computed directly.

#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarvel::test;

TEST(KeyWrap, CbcZeroIvMatchesOpenSslForEveryKeySize)
{
    const Bytes input = oracle::Pattern(32, 0x90);
    for (size_t keySize : {16, 24, 32}) {
        const Bytes key = oracle::Pattern(keySize, 0x3C);
        ByteVec wrapped, unwrapped;
        ASSERT_TRUE(AesCbcEncryptZeroIv(key, input, wrapped)) << keySize;
        EXPECT_EQ(ToHex(wrapped), ToHex(oracle::AesCbcZeroIv(key, input, true))) << keySize;
        ASSERT_TRUE(AesCbcDecryptZeroIv(key, wrapped, unwrapped));
        EXPECT_EQ(unwrapped, input);
    }
}

TEST(KeyWrap, RefusesBadKeyOrLengthWithoutTouchingOutput)
{
    const Bytes sentinel = {1, 2, 3};
    struct Case {
        Bytes key;
        Bytes input;
    } cases[] = {{oracle::Pattern(20, 1), oracle::Pattern(32, 2)},
                 {Bytes{}, oracle::Pattern(32, 2)},
                 {oracle::Pattern(32, 1), oracle::Pattern(33, 2)},
                 {oracle::Pattern(32, 1), oracle::Pattern(15, 2)}};
    for (const auto& c : cases) {
        ByteVec out = sentinel;
        EXPECT_FALSE(AesCbcEncryptZeroIv(c.key, c.input, out)) << c.key.size() << "/" << c.input.size();
        EXPECT_EQ(out, sentinel);
        EXPECT_FALSE(AesCbcDecryptZeroIv(c.key, c.input, out));
        EXPECT_EQ(out, sentinel);
    }
}

TEST(DecodeSessionKey, UnwrapsWithBase64LevelKey)
{
    const Bytes levelKey = oracle::Pattern(32, 0x5A);
    const Bytes fileKey = oracle::Pattern(32, 0xE1);
    const Bytes wrapped = oracle::AesCbcZeroIv(levelKey, fileKey, true);
    ByteVec out;
    ASSERT_TRUE(DecodeSessionKey(kKeyTypeAes, oracle::Base64Chars(levelKey), wrapped, out));
    EXPECT_EQ(out, fileKey);

    // A holder that keeps the C string's terminator in the vector still works.
    std::vector<char> withNul = oracle::Base64Chars(levelKey);
    withNul.push_back('\0');
    out.clear();
    ASSERT_TRUE(DecodeSessionKey(kKeyTypeAes, withNul, wrapped, out));
    EXPECT_EQ(out, fileKey);
}

TEST(DecodeSessionKey, RefusesOtherKeyTypesSilently)
{
    const Bytes levelKey = oracle::Pattern(32, 0x5A);
    const Bytes wrapped = oracle::AesCbcZeroIv(levelKey, oracle::Pattern(32, 1), true);
    for (uint8_t type : {0, 19, 21, 255}) {
        ByteVec out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(DecodeSessionKey(type, oracle::Base64Chars(levelKey), wrapped, out)) << int(type);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(out.empty());
    }
}

TEST(DecodeSessionKey, LevelKeyThatYieldsNothingPrintsTheConsoleLine)
{
    const Bytes wrapped = oracle::Pattern(32, 1);
    for (const std::string text : {"", "@@@@"}) {
        ByteVec out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(
            DecodeSessionKey(kKeyTypeAes, std::vector<char>(text.begin(), text.end()), wrapped, out));
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find("decode session key failed\n"), std::string::npos) << "text '" << text << "'";
        EXPECT_TRUE(out.empty());
    }
}

TEST(DecodeSessionKey, LevelKeyOfUnusableLengthFails)
{
    ByteVec out;
    EXPECT_FALSE(DecodeSessionKey(kKeyTypeAes, oracle::Base64Chars(oracle::Pattern(20, 1)),
                                  oracle::Pattern(32, 1), out));
    EXPECT_TRUE(out.empty());
}

TEST(CheckValue, MatchesSha1OfCbcPickedBytes)
{
    for (unsigned char seed : {0x00, 0x42, 0xFE}) {
        const Bytes key = oracle::Pattern(32, seed);
        const Bytes nonce = oracle::Pattern(32, static_cast<unsigned char>(seed + 1));
        ByteVec check;
        ASSERT_TRUE(MakeKeyCheckValue(key, nonce, check));
        ASSERT_EQ(check.size(), 10u);
        EXPECT_EQ(ToHex(check), ToHex(oracle::CheckValue(key, nonce)));
        EXPECT_EQ(check[0], check[7]);
        EXPECT_EQ(check[1], check[4]);
    }
}

TEST(CheckValue, RefusesUnusableKeyOrNonce)
{
    ByteVec out = {9};
    EXPECT_FALSE(MakeKeyCheckValue(oracle::Pattern(31, 1), oracle::Pattern(32, 1), out));
    EXPECT_FALSE(MakeKeyCheckValue(oracle::Pattern(32, 1), oracle::Pattern(31, 1), out));
    EXPECT_EQ(out, ByteVec{9});
}

TEST(RandomKey, ThirtyTwoFreshBytesAndCounterSkipsZero)
{
    std::set<ByteVec> seen;
    for (int i = 0; i < 64; ++i) {
        ByteVec key;
        ASSERT_TRUE(GenerateRandomKey(key));
        ASSERT_EQ(key.size(), 32u);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 64u);

    KeyRandomCounter = -1;
    ByteVec key;
    ASSERT_TRUE(GenerateRandomKey(key));
    EXPECT_EQ(KeyRandomCounter.load(), 1);
    KeyRandomCounter = INT32_MAX;
    ASSERT_TRUE(GenerateRandomKey(key));
    EXPECT_EQ(KeyRandomCounter.load(), INT32_MIN);
}

TEST(RandomKey, BytesAreNotTiedToTheClockOrCounter)
{
    // Two keys made with the same counter value within the same second must still differ.
    KeyRandomCounter = 7;
    ByteVec a, b;
    ASSERT_TRUE(GenerateRandomKey(a));
    KeyRandomCounter = 7;
    ASSERT_TRUE(GenerateRandomKey(b));
    EXPECT_NE(a, b);
}
