/*
 * Checks the AES wrapper against the NIST SP 800-38A vectors, and against OpenSSL's EVP interface
 * as the reference for every padded result. The integer mode given to the constructor picks the
 * chaining: 1 is ECB, 2 CBC, 3 CFB128 and 4 OFB, and the tests pin down that other values give
 * CBC. Each test builds an Aes from a key and a mode and may set the public padding field (1 by
 * default, 0 turns PKCS#7 off). It then calls Encrypt and Decrypt with an explicit IV argument.
 * Failures surface as the module's exception type, whose what() text and code are checked
 * verbatim. Library failures are also echoed to standard output, which some tests capture.
 */
#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

using tarvel::test::FromHex;
using tarvel::test::ToHex;
using Aes = ZQ_PD_Crypto_AES;
using AesException = ZQ_PD_Crypto_AES::ZQ_PD_Cypto_AES_Exception;

namespace {

// NIST SP 800-38A, appendix F: the shared plaintext, keys and IV.
const char* const NistPlain = "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
// Keys of 16, 24 and 32 bytes select AES-128, -192 and -256; the cipher size follows the key
// length alone.
const char* const NistKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const NistKey192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char* const NistKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// Used by the CBC, CFB and OFB vectors; ECB ignores it, as EcbIgnoresTheIv checks.
const char* const NistIv = "000102030405060708090a0b0c0d0e0f";

// One published vector: key, wrapper mode number and expected cipher text for NistPlain.
struct NistCase {
    const char* name;
    const char* key;
    // Same numbering as the constructor: 1 ECB, 2 CBC, 3 CFB128, 4 OFB, matching the label in
    // name.
    int mode;
    const char* cipher;
};

// The published texts carry no padding, so the test turns padding off; the plain text is four
// whole blocks (64 bytes), which every mode accepts.
const NistCase NistCases[] = {
    {"F.1.1 ECB-AES128", NistKey128, 1,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.5 ECB-AES256", NistKey256, 1,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"F.2.1 CBC-AES128", NistKey128, 2,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3 CBC-AES192", NistKey192, 2,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"F.2.5 CBC-AES256", NistKey256, 2,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"F.3.13 CFB128-AES128", NistKey128, 3,
     "3b3fd92eb72dad20333449f8e83cfb4a c8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4df c04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.3.17 CFB128-AES256", NistKey256, 3,
     "dc7e84bfda79164b7ecd8486985d3860 39ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f9 75a385741ab9cef82031623d55b1e471"},
    {"F.4.1 OFB-AES128", NistKey128, 4,
     "3b3fd92eb72dad20333449f8e83cfb4a 7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc 304c6528f659c77866a510d9c1d6ae5e"},
    {"F.4.5 OFB-AES256", NistKey256, 4,
     "dc7e84bfda79164b7ecd8486985d3860 4febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c408 0126141d67f37be8538f5a8be740e484"},
};

// Deterministic varied bytes of any length: byte i is (7*i + 3) mod 256, so 3, 10, 17, ..., and
// since 7 is odd the sequence repeats only every 256 bytes.
ByteVec Pattern(size_t n)
{
    ByteVec v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
    return v;
}

// OpenSSL's EVP interface called directly, PKCS#7 padding on: the oracle for padded cipher texts.
ByteVec OpenSslEncrypt(const EVP_CIPHER* cipher, const ByteVec& key, const ByteVec& iv, const ByteVec& plain)
{
    // The deleter frees the context on every return path, including after a failed EXPECT.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // One spare block covers PKCS#7, which adds 1 to 16 bytes, e.g. 16 plain bytes become 32;
    // stream modes add none.
    ByteVec out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1,
              EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()));
    EXPECT_EQ(1, EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2));
    // Shrinks the buffer to what Update and Final actually wrote.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

} // namespace

// Runs all nine vectors in both directions with padding off, with one trace label per vector.
TEST(CryptoAesTest, NistSp800_38aVectorsEncryptAndDecrypt)
{
    const ByteVec plain = FromHex(NistPlain);
    for (const NistCase& c : NistCases) {
        SCOPED_TRACE(c.name);
        Aes aes(FromHex(c.key), c.mode);
        aes.padding = 0;
        ByteVec cipherText;
        ASSERT_TRUE(aes.Encrypt(plain, cipherText, FromHex(NistIv)));
        // The expected text goes through FromHex and ToHex so it is compared in the same form as
        // the result.
        EXPECT_EQ(ToHex(FromHex(c.cipher)), ToHex(cipherText));
        ByteVec back;
        ASSERT_TRUE(aes.Decrypt(cipherText, back, FromHex(NistIv)));
        EXPECT_EQ(ToHex(plain), ToHex(back));
    }
}

// With default padding, ECB and CBC grow to the next whole block past the input while CFB and OFB
// keep its length, and every output must equal OpenSSL's.
TEST(CryptoAesTest, PaddedCipherTextMatchesOpenSslAndHasExpectedLength)
{
    struct ModeCase {
        int mode;
        // Getter such as EVP_aes_256_cbc, called per case to obtain the OpenSSL cipher.
        const EVP_CIPHER* (*cipher)();
        bool blockMode;
    };
    const ModeCase modes[] = {{1, EVP_aes_256_ecb, true},
                              {2, EVP_aes_256_cbc, true},
                              {3, EVP_aes_256_cfb128, false},
                              {4, EVP_aes_256_ofb, false}};
    const ByteVec key = FromHex(NistKey256);
    const ByteVec iv = FromHex(NistIv);
    for (const ModeCase& m : modes) {
        // Lengths around the block edges, plus empty input and one spanning many blocks.
        for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 20000}) {
            SCOPED_TRACE("mode " + std::to_string(m.mode) + ", " + std::to_string(n) + " bytes");
            const ByteVec plain = Pattern(n);
            Aes aes(key, m.mode);
            ByteVec cipherText;
            ASSERT_TRUE(aes.Encrypt(plain, cipherText, iv));
            // Block modes always add a padding block's worth: n=0 gives 16, 15 gives 16, 16 gives
            // 32, 17 gives 32.
            const size_t expected = m.blockMode ? 16 * (n / 16 + 1) : n;
            EXPECT_EQ(expected, cipherText.size());
            // For ECB the oracle gets an empty IV, so OpenSSL sees null.
            EXPECT_EQ(OpenSslEncrypt(m.cipher(), key, m.mode == 1 ? ByteVec() : iv, plain), cipherText);
            // Decrypt takes whole blocks only, in every mode.
            if (cipherText.size() % 16 != 0) continue;
            // Reached only for whole-block outputs: CFB or OFB with 17 bytes is skipped, while 0,
            // 16 and 32 bytes round-trip.
            ByteVec back;
            ASSERT_TRUE(aes.Decrypt(cipherText, back, iv));
            EXPECT_EQ(plain, back);
        }
    }
}

// The name is aes-<bits>-<mode>, with bits from the key length (16 to 128, 24 to 192, 32 to 256);
// modes outside 1 to 4, such as 7, 0 or -1, report cbc.
TEST(CryptoAesTest, CipherNameFollowsKeyLengthAndMode)
{
    struct Case {
        size_t keyLength;
        int mode;
        const char* name;
    };
    const Case cases[] = {{16, 1, "aes-128-ecb"}, {24, 2, "aes-192-cbc"}, {32, 1, "aes-256-ecb"},
                          {32, 3, "aes-256-cfb"}, {16, 4, "aes-128-ofb"}, {32, 7, "aes-256-cbc"},
                          {16, 0, "aes-128-cbc"}, {24, -1, "aes-192-cbc"}};
    for (const Case& c : cases) {
        Aes aes(ByteVec(c.keyLength, 0x11), c.mode);
        EXPECT_EQ(c.name, aes.GetCipherName());
    }
}

// Mode 7 must give the same bytes as mode 2, not just the same name; 40 bytes pad out to three
// blocks.
TEST(CryptoAesTest, UnknownModeBehavesAsCbc)
{
    const ByteVec key = FromHex(NistKey128);
    const ByteVec iv = FromHex(NistIv);
    ByteVec viaMode7, viaMode2;
    Aes(key, 7).Encrypt(Pattern(40), viaMode7, iv);
    Aes(key, 2).Encrypt(Pattern(40), viaMode2, iv);
    EXPECT_EQ(viaMode2, viaMode7);
}

// Keys of any length other than 16, 24 or 32 are rejected in the constructor with code 0; the
// table then fixes the what() text for each bad IV or input length.
TEST(CryptoAesTest, ModuleErrorsCarryExactTexts)
{
    for (size_t n : {0, 1, 15, 20, 31, 33, 64}) {
        try {
            Aes aes(ByteVec(n, 1), 2);
            ADD_FAILURE() << n << "-byte key accepted";
        } catch (const AesException& e) {
            EXPECT_STREQ("Cypto_Module: invalid key length", e.what());
            EXPECT_EQ(0, e.code);
        }
    }

    const ByteVec key(32, 7);
    struct Case {
        const char* what;
        int mode;
        int padding;
        bool encrypt;
        size_t inputLength;
        size_t ivLength;
    };
    // The IV must be exactly 16 bytes in CBC, CFB and OFB, in both directions. Without padding,
    // encryption needs a multiple of 16 even in CFB. Decryption always needs one, whatever the
    // mode or padding, which is why ECB with a 0-byte IV fails only on length.
    const Case cases[] = {
        {"Cypto_Module: invalid IV length", 2, 1, true, 16, 15},
        {"Cypto_Module: invalid IV length", 2, 1, true, 16, 0},
        {"Cypto_Module: invalid IV length", 3, 1, false, 16, 17},
        {"Cypto_Module: invalid IV length", 4, 1, false, 16, 0},
        {"Cypto_Module: invalid input length when no using padding", 2, 0, true, 33, 16},
        {"Cypto_Module: invalid input length when no using padding", 1, 0, true, 1, 0},
        {"Cypto_Module: invalid input length when no using padding", 3, 0, true, 17, 16},
        {"Cypto_Module: invalid input length", 2, 1, false, 33, 16},
        {"Cypto_Module: invalid input length", 2, 0, false, 33, 16},
        {"Cypto_Module: invalid input length", 3, 1, false, 5, 16},
        {"Cypto_Module: invalid input length", 4, 0, false, 17, 16},
        {"Cypto_Module: invalid input length", 1, 1, false, 15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(c.mode) + " len " +
                     std::to_string(c.inputLength));
        Aes aes(key, c.mode);
        aes.padding = c.padding;
        ByteVec output{9, 9};
        try {
            if (c.encrypt)
                aes.Encrypt(Pattern(c.inputLength), output, ByteVec(c.ivLength, 0));
            else
                aes.Decrypt(Pattern(c.inputLength), output, ByteVec(c.ivLength, 0));
            ADD_FAILURE() << "no exception";
        } catch (const AesException& e) {
            EXPECT_STREQ(c.what, e.what());
        }
    }
}

// With padding on, empty input still yields one 16-byte block, and decrypting it empties back
// instead of keeping its three old bytes; with padding off, 32 bytes stay 32.
TEST(CryptoAesTest, PaddingOffKeepsLengthAndEmptyInputGivesOneBlock)
{
    const ByteVec key(32, 3);
    const ByteVec iv(16, 4);
    Aes aes(key, 2);
    ByteVec out;
    aes.Encrypt(ByteVec(), out, iv);
    EXPECT_EQ(16u, out.size());
    ByteVec back{1, 2, 3};
    ASSERT_TRUE(aes.Decrypt(out, back, iv));
    EXPECT_TRUE(back.empty());

    aes.padding = 0;
    aes.Encrypt(Pattern(32), out, iv);
    EXPECT_EQ(32u, out.size());
    aes.Decrypt(out, back, iv);
    EXPECT_EQ(Pattern(32), back);
}

// ECB output must not depend on the IV argument, not even a 5-byte one that other modes reject.
TEST(CryptoAesTest, EcbIgnoresTheIv)
{
    const ByteVec key = FromHex(NistKey128);
    ByteVec withoutIv, withIv, withOddIv;
    Aes(key, 1).Encrypt(Pattern(48), withoutIv, ByteVec());
    Aes(key, 1).Encrypt(Pattern(48), withIv, FromHex(NistIv));
    Aes(key, 1).Encrypt(Pattern(48), withOddIv, ByteVec(5, 0xEE));
    EXPECT_EQ(withoutIv, withIv);
    EXPECT_EQ(withoutIv, withOddIv);
    ByteVec back;
    Aes(key, 1).Decrypt(withIv, back, ByteVec());
    EXPECT_EQ(Pattern(48), back);
}

// The public iv field starts empty and padding starts at 1; after Encrypt, iv holds the IV that
// was passed.
TEST(CryptoAesTest, IvMemberHoldsTheLastIv)
{
    Aes aes(ByteVec(16, 1), 2);
    EXPECT_TRUE(aes.iv.empty());
    EXPECT_EQ(1, aes.padding);
    ByteVec out;
    const ByteVec iv = FromHex(NistIv);
    aes.Encrypt(Pattern(3), out, iv);
    EXPECT_EQ(iv, aes.iv);
    // Callers pass the member back as the IV argument.
    ByteVec back;
    aes.Decrypt(out, back, aes.iv);
    EXPECT_EQ(Pattern(3), back);
}

// Decrypting bad padding must throw a message with the module prefix, and the text after the
// prefix must be exactly what was printed to standard output, plus a newline.
TEST(CryptoAesTest, BadPaddingIsALibraryErrorAndIsPrintedFirst)
{
    const ByteVec key(32, 5);
    const ByteVec iv(16, 6);
    // A block whose plain text ends in 0x00 can never carry a valid PKCS#7 padding.
    ByteVec plain(16, 0);
    ByteVec cipherText;
    // Padding is off here so the zero block is encrypted as it is, with no extra block.
    Aes raw(key, 2);
    raw.padding = 0;
    raw.Encrypt(plain, cipherText, iv);

    Aes aes(key, 2);
    ByteVec out{1};
    testing::internal::CaptureStdout();
    std::string what;
    try {
        aes.Decrypt(cipherText, out, iv);
    } catch (const AesException& e) {
        what = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string prefix = "Cypto_Module: Poco Exception: ";
    // rfind from position 0 only succeeds when what starts with the prefix.
    ASSERT_EQ(0u, what.rfind(prefix, 0)) << what;
    EXPECT_GT(what.size(), prefix.size());
    EXPECT_EQ(what.substr(prefix.size()) + "\n", printed);

    // A wrong key gives garbage padding too (in all but rare cases; this key pair is fixed).
    ByteVec good;
    Aes(key, 2).Encrypt(Pattern(20), good, iv);
    testing::internal::CaptureStdout();
    // Capturing standard output keeps the printed library message out of the log; the captured
    // text is dropped.
    EXPECT_THROW(Aes(ByteVec(32, 6), 2).Decrypt(good, out, iv), AesException);
    testing::internal::GetCapturedStdout();
}
