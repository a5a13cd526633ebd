/*
 * Checks the SHA and PBKDF2 wrappers against known test vectors and against OpenSSL. The digest
 * tests feed fixed inputs through Sha1, Sha256 and the name-based Digest and compare lowercase
 * hex. The HMAC tests set hmacKey on the object before calling HmacSha1. The PBKDF2 test derives
 * the expected key with OpenSSL, using the parameters the wrapper must match. Failures arrive as
 * ZQ_PD_Crypto_SHA_Exception, and the tests check its text and code.
 */
#include "Common/crypto/ZQ_PD_Crypto_PBKDF2.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

using tarvel::test::FromHex;
using tarvel::test::FromString;
using tarvel::test::ToHex;
using ShaException = ZQ_PD_Crypto_SHA::ZQ_PD_Crypto_SHA_Exception;

TEST(CryptoDigestTest, Fips180Vectors)
{
    // Each case pairs an input with its expected SHA-1 and SHA-256, in the lowercase hex that
    // ToHex yields.
    struct Case {
        std::string input;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    // One object serves every case and every call, so no call may depend on what an earlier one
    // left behind.
    ZQ_PD_Crypto_SHA sha;
    for (const Case& c : cases) {
        // The output starts with three stale bytes, so the exact-match checks below hold only if
        // each call replaces it rather than appending.
        ByteVec out{1, 2, 3};
        ASSERT_TRUE(sha.Sha1(FromString(c.input), out));
        EXPECT_EQ(c.sha1, ToHex(out));
        ASSERT_TRUE(sha.Sha256(FromString(c.input), out));
        EXPECT_EQ(c.sha256, ToHex(out));
        // The name-based entry point given "SHA256" must produce the same bytes as Sha256.
        ASSERT_TRUE(sha.Digest(FromString(c.input), out, "SHA256"));
        EXPECT_EQ(c.sha256, ToHex(out));
    }
}

TEST(CryptoDigestTest, UnknownDigestNameIsALibraryError)
{
    ZQ_PD_Crypto_SHA sha;
    ByteVec out;
    try {
        // An unknown digest name is reported by an exception, not by a false return.
        sha.Digest(FromString("abc"), out, "NO-SUCH-DIGEST");
        FAIL() << "accepted";
    } catch (const ShaException& e) {
        // rfind with position 0 can only match at the start, so this checks that the message
        // begins with the prefix; the underlying library's text follows it.
        EXPECT_EQ(0u, std::string(e.what()).rfind("Crypto_SHA: Poco Exception: ", 0)) << e.what();
    }
}

TEST(CryptoDigestTest, HmacSha1Rfc2202)
{
    struct Case {
        ByteVec key;
        ByteVec data;
        const char* mac;
    };
    const std::string big = "Test Using Larger Than Block-Size Key";
    // The 80-byte keys are longer than the 64-byte SHA-1 block, so those cases take the path where
    // the key is hashed first.
    const Case cases[] = {
        {ByteVec(20, 0x0b), FromString("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {FromString("Jefe"), FromString("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {ByteVec(20, 0xaa), ByteVec(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), ByteVec(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {ByteVec(20, 0x0c), FromString("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {ByteVec(80, 0xaa), FromString(big + " - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {ByteVec(80, 0xaa), FromString(big + " and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh object, because hmacKey is state that HmacSha1 reads.
        ZQ_PD_Crypto_SHA sha;
        sha.hmacKey = c.key;
        ByteVec out;
        ASSERT_TRUE(sha.HmacSha1(c.data, out));
        EXPECT_EQ(c.mac, ToHex(out));
    }
}

TEST(CryptoDigestTest, HmacWithEmptyKeyAndEmptyInput)
{
    ZQ_PD_Crypto_SHA sha;
    EXPECT_TRUE(sha.hmacKey.empty());
    // Construction leaves the key empty but with at least 32 bytes already reserved.
    EXPECT_GE(sha.hmacKey.capacity(), 32u);
    ByteVec out;
    // HMAC-SHA1 with an empty key, computed by Python's hmac module.
    ASSERT_TRUE(sha.HmacSha1(FromString("abc"), out));
    EXPECT_EQ("9b4a918f398d74d3e367970aba3cbe54e4d2b5d9", ToHex(out));

    // An empty key is accepted, but an empty message is refused with an exception rather than a
    // false return, and the exception's code stays 0.
    try {
        sha.HmacSha1(ByteVec(), out);
        FAIL() << "empty input accepted";
    } catch (const ShaException& e) {
        EXPECT_STREQ("Crypto_SHA: invalid input", e.what());
        EXPECT_EQ(0, e.code);
    }
}

TEST(CryptoDigestTest, Sha1OfOneMillionA)
{
    ZQ_PD_Crypto_SHA sha;
    ByteVec out;
    // The input is far larger than any single internal block.
    EXPECT_NO_THROW(sha.Sha1(ByteVec(1000000, 'a'), out));
    EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", ToHex(out)); // FIPS 180: one million "a"
}

TEST(CryptoPbkdf2Test, MatchesOpenSsl)
{
    struct Case {
        std::string salt;
        std::string pass;
    };
    // The cases cover an empty salt and password, embedded zero bytes, and inputs longer than the
    // 64-byte HMAC block. The zero bytes survive only if lengths, not C strings, are passed.
    const Case cases[] = {{"salt", "password"},
                          {"", ""},
                          {"41B7D03F-C85E-SALT-29AE6B71", "3T96L80V-4I7F-SNIE-O3M8F685"},
                          {std::string("sa\0lt", 5), std::string("pass\0word", 9)},
                          {std::string(200, 's'), std::string(300, 'p')}};
    for (const Case& c : cases) {
        ByteVec expected(48);
        // OpenSSL returns 1 on success and takes the password before the salt, the reverse of
        // DeriveKey. The 512 iterations and 48-byte output fix the parameters DeriveKey must use.
        ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(c.pass.data(), static_cast<int>(c.pass.size()),
                                            reinterpret_cast<const unsigned char*>(c.salt.data()),
                                            static_cast<int>(c.salt.size()), 512, 48, expected.data()));
        ZQ_PD_Crypto_PBKDF2 pbkdf2;
        // These two stale bytes must be gone afterwards, so DeriveKey has to size the output to
        // the 48-byte key.
        ByteVec out{1, 2};
        ASSERT_TRUE(pbkdf2.DeriveKey(c.salt, c.pass, out));
        EXPECT_EQ(ToHex(expected), ToHex(out));
    }
}
