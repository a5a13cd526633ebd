// Key wrap, unwrap, check value and random keys against OpenSSL computed directly.

#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"
#include "tests/support/ForkChild.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarvel::test;

TEST(KeyWrap, CbcZeroIvMatchesOpenSslForEveryKeySize)
{
    // Two AES blocks of input, so CBC chaining between blocks is exercised under a 16-, 24- and
    // 32-byte key in turn.
    const Bytes input = oracle::Pattern(32, 0x90);
    for (size_t keySize : {16, 24, 32}) {
        const Bytes key = oracle::Pattern(keySize, 0x3C);
        ByteVec wrapped, unwrapped;
        ASSERT_TRUE(AesCbcEncryptZeroIv(key, input, wrapped)) << keySize;
        // The oracle picks AES-128, -192 or -256 from the key length, so each size is checked
        // against its own cipher, and unwrapping must then give the input back exactly.
        EXPECT_EQ(ToHex(wrapped), ToHex(oracle::AesCbcZeroIv(key, input, true))) << keySize;
        ASSERT_TRUE(AesCbcDecryptZeroIv(key, wrapped, unwrapped));
        EXPECT_EQ(unwrapped, input);
    }
}

TEST(KeyWrap, RefusesBadKeyOrLengthWithoutTouchingOutput)
{
    // Output starts non-empty, so a call that cleared or partly wrote it before refusing would be
    // caught.
    const Bytes sentinel = {1, 2, 3};
    // The cases are a 20-byte key (no AES size), an empty key, a 33-byte input (not whole 16-byte
    // blocks) and a 15-byte input (less than one block).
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
        // Decryption gets the same bad pair and must refuse it the same way, leaving out
        // untouched.
        EXPECT_FALSE(AesCbcDecryptZeroIv(c.key, c.input, out));
        EXPECT_EQ(out, sentinel);
    }
}

TEST(DecodeSessionKey, UnwrapsWithBase64LevelKey)
{
    const Bytes levelKey = oracle::Pattern(32, 0x5A);
    const Bytes fileKey = oracle::Pattern(32, 0xE1);
    // The wrapped file key comes from the oracle, so unwrapping is checked against OpenSSL rather
    // than against the code's own wrap.
    const Bytes wrapped = oracle::AesCbcZeroIv(levelKey, fileKey, true);
    ByteVec out;
    // The level key goes in as Base64 text, not raw bytes, and is decoded before the unwrap.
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
    // Every type other than kKeyTypeAes must fail; 0 and 255 are the ends of the uint8_t range.
    for (uint8_t type : {0, 19, 21, 255}) {
        ByteVec out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(DecodeSessionKey(type, oracle::Base64Chars(levelKey), wrapped, out)) << int(type);
        // An unknown type fails without printing anything, unlike the console line the next test
        // expects.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(out.empty());
    }
}

TEST(DecodeSessionKey, LevelKeyThatYieldsNothingPrintsTheConsoleLine)
{
    const Bytes wrapped = oracle::Pattern(32, 1);
    // An empty text and one made only of characters outside the Base64 alphabet both decode to no
    // key bytes.
    for (const std::string text : {"", "@@@@"}) {
        ByteVec out;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(
            DecodeSessionKey(kKeyTypeAes, std::vector<char>(text.begin(), text.end()), wrapped, out));
        const std::string console = testing::internal::GetCapturedStdout();
        // find rather than equality, so other output around the line does not fail the test.
        EXPECT_NE(console.find("decode session key failed\n"), std::string::npos) << "text '" << text << "'";
        EXPECT_TRUE(out.empty());
    }
}

TEST(DecodeSessionKey, LevelKeyOfUnusableLengthFails)
{
    ByteVec out;
    // The text decodes, but to 20 bytes, which is no AES key length, so the call must still refuse
    // and leave out empty.
    EXPECT_FALSE(DecodeSessionKey(kKeyTypeAes, oracle::Base64Chars(oracle::Pattern(20, 1)),
                                  oracle::Pattern(32, 1), out));
    EXPECT_TRUE(out.empty());
}

TEST(CheckValue, MatchesSha1OfCbcPickedBytes)
{
    for (unsigned char seed : {0x00, 0x42, 0xFE}) {
        const Bytes key = oracle::Pattern(32, seed);
        // The nonce uses seed + 1 so key and nonce differ; for seed 0xFE that is 0xFF.
        const Bytes nonce = oracle::Pattern(32, static_cast<unsigned char>(seed + 1));
        ByteVec check;
        ASSERT_TRUE(MakeKeyCheckValue(key, nonce, check));
        ASSERT_EQ(check.size(), 10u);
        EXPECT_EQ(ToHex(check), ToHex(oracle::CheckValue(key, nonce)));
        // The oracle picks digest bytes 0,3,1,6,3,2,5,0,8,9, so positions 0 and 7 both hold d[0]
        // and positions 1 and 4 both hold d[3], whatever the key.
        EXPECT_EQ(check[0], check[7]);
        EXPECT_EQ(check[1], check[4]);
    }
}

TEST(CheckValue, RefusesUnusableKeyOrNonce)
{
    // One call passes a 31-byte key, the other a 31-byte nonce; the one-byte output must survive
    // both refusals.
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
    // A repeated key among the 64 would shrink the set below 64.
    EXPECT_EQ(seen.size(), 64u);

    // From -1 the next step would be 0; the test expects 1, so zero is skipped.
    KeyRandomCounter = -1;
    ByteVec key;
    ASSERT_TRUE(GenerateRandomKey(key));
    EXPECT_EQ(KeyRandomCounter.load(), 1);
    // From INT32_MAX the counter wraps to INT32_MIN rather than stopping there.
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
    // Resetting to 7 gives the second call the same counter as the first, so any difference must
    // come from the random bytes.
    KeyRandomCounter = 7;
    ASSERT_TRUE(GenerateRandomKey(b));
    EXPECT_NE(a, b);
}

TEST(RandomKey, AForkedChildNeverRepeatsItsParentsKeys)
{
    // Keys come from a block of random bytes kept between calls; a child of fork must not hand out
    // what its parent hands out next.
    for (int warm = 0; warm < 3; ++warm) {
        ByteVec key;
        ASSERT_TRUE(GenerateRandomKey(key));
    }
    const auto childKey = BytesFromChild([]() -> std::optional<std::vector<unsigned char>> {
        ByteVec key;
        // nullopt tells the parent the child could not make a 32-byte key.
        if (!GenerateRandomKey(key) || key.size() != 32) return std::nullopt;
        return std::vector<unsigned char>(key.begin(), key.end());
    });
    ASSERT_TRUE(childKey.has_value());
    ASSERT_EQ(childKey->size(), 32u);
    ByteVec parentKey;
    // The parent's next key after the fork is the one a child holding the same remaining block
    // would have repeated.
    ASSERT_TRUE(GenerateRandomKey(parentKey));
    EXPECT_NE(ByteVec(childKey->begin(), childKey->end()), parentKey);
}

// The worked example of docs/file-format.md, computed with the openssl command-line tool.
TEST(DocumentedVectors, KeystreamWrapCheckValueAndNames)
{
    const Bytes fileKey = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes levelKey = FromHex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
    const Bytes nonce = FromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const std::string levelText = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";

    // Zero bytes XORed with the keystream give the keystream itself, and 4096 bytes from offset 0
    // cover one full period.
    ByteVec stream(4096, 0);
    ASSERT_TRUE(CryptFileContent(fileKey, stream, 0));
    EXPECT_EQ(ToHex(stream.data(), 16), "9dea44a37b0f772c5c96f058c4f77e69");
    // 4080 is 4096 - 16, so the last 16 bytes are pinned as well as the first.
    EXPECT_EQ(ToHex(stream.data() + 4080, 16), "a447e9cdd5d65f5a84baf33008e6471e");

    ByteVec wrapped, unwrapped, check;
    // The 32-byte file key wraps to 32 bytes: two CBC blocks, no padding.
    ASSERT_TRUE(AesCbcEncryptZeroIv(levelKey, fileKey, wrapped));
    EXPECT_EQ(ToHex(wrapped), "d05d67e003c8a374a589ef3596f3a1a42b0a2f13db1c98ddd336f1d89d395a0d");
    // The level key goes in as Base64 text, so text decoding is covered as in normal use.
    ASSERT_TRUE(DecodeSessionKey(kKeyTypeAes, std::vector<char>(levelText.begin(), levelText.end()), wrapped,
                                 unwrapped));
    EXPECT_EQ(unwrapped, fileKey);
    ASSERT_TRUE(MakeKeyCheckValue(fileKey, nonce, check));
    EXPECT_EQ(ToHex(check), "9616e28a16f4ef962e44");

    // The name key here is the file key's bytes taken as chars.
    const std::vector<char> nameKey(fileKey.begin(), fileKey.end());
    std::wstring component;
    // 11 UTF-8 bytes leave 2 in the last group, hence 16 characters ending in one '='.
    ASSERT_TRUE(EncryptFileName(component, L"b.txt.QUORV", nameKey));
    EXPECT_EQ(component, L"Yi92e3ArV1JHW1w=");
    // Two CJK characters are six UTF-8 bytes, two whole groups, so eight characters with no
    // padding.
    ASSERT_TRUE(EncryptFileName(component, L"\u6587\u4ef6", nameKey));
    EXPECT_EQ(component, L"5peF57-z");
}
