/*
 * Tests the raw-buffer crypto helpers: AES-256-CBC encryption and decryption into newly allocated
 * arrays, SHA-256 into a caller's buffer, the system random source, a built-in key and IV from
 * PBKDF2, and decoding of URL-safe Base64 XORed with a 32-byte key into bytes or a wide string.
 * The buffer functions return 0 on success and -1 on failure. The arrays they hand out are owned
 * by the caller and released with delete[]. The failures tested leave output pointers and lengths
 * as they were. OpenSSL's EVP and PBKDF2 calls give the expected values.
 */
#include "Common/crypto/CryptoBuffers.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

using tarvel::test::Bytes;
using tarvel::test::FromHex;
using tarvel::test::FromString;
using tarvel::test::ToHex;

namespace {

const Bytes Key32 = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes Iv16 = FromHex("000102030405060708090a0b0c0d0e0f");

// Reference AES-256-CBC with PKCS#7 padding over the fixed key and IV; encrypt picks the
// direction.
Bytes OpenSslAes256Cbc(const Bytes& plain, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(1,
              EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Key32.data(), Iv16.data(), encrypt));
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size())));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2));
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Standard Base64 from OpenSSL, turned into the URL-safe form without padding.
std::string UrlSafeBase64(const Bytes& bytes)
{
    // Four characters per started 3-byte group plus the terminating zero that EVP_EncodeBlock
    // writes, e.g. 4 bytes need 8 + 1.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    // Drops trailing '='; if every character is '=', find_last_not_of gives npos, npos + 1 wraps
    // to 0 and the whole text is erased.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

// The key repeats every 32 bytes, so byte 32 is XORed with key[0] again.
Bytes XorWithKey(Bytes bytes, const Bytes& key)
{
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % 32];
    return bytes;
}

} // namespace

// Lengths include empty input and sizes that are not whole blocks; backLength starts at 1234 so it
// must be overwritten.
TEST(CryptoBuffersTest, AesCbcBuffersMatchOpenSsl)
{
    for (size_t n : {0, 1, 16, 47, 4096}) {
        SCOPED_TRACE(n);
        Bytes plain(n);
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<BYTE>(i * 13);
        BYTE* out = nullptr;
        DWORD outLength = 0;
        // The returned array is released with delete[] through unique_ptr.
        ASSERT_EQ(0, AesCbcEncryptBuffer(Key32.data(), Iv16.data(), plain.data(), static_cast<DWORD>(n), &out,
                                         &outLength));
        std::unique_ptr<BYTE[]> cipherOwner(out);
        const Bytes cipherText(out, out + outLength);
        EXPECT_EQ(OpenSslAes256Cbc(plain, true), cipherText);

        BYTE* back = nullptr;
        DWORD backLength = 1234;
        ASSERT_EQ(0, AesCbcDecryptBuffer(Key32.data(), Iv16.data(), cipherText.data(),
                                         static_cast<DWORD>(cipherText.size()), &back, &backLength));
        std::unique_ptr<BYTE[]> backOwner(back);
        EXPECT_EQ(plain, Bytes(back, back + backLength));
    }
}

// A whole block with bad padding prints a line ending in a newline and returns -1, and 33 bytes
// are rejected as not whole blocks; in both cases out and outLength are untouched.
TEST(CryptoBuffersTest, AesCbcDecryptBufferFailures)
{
    // Wrong padding: a block whose plain text ends in a zero byte.
    Bytes zeroBlock(16, 0);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes badPadding(16);
    int n = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Key32.data(), Iv16.data());
    // Padding is off, so the zero block is encrypted raw and its decryption ends in 0x00.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), badPadding.data(), &n, zeroBlock.data(), 16);

    BYTE sentinel = 0;
    BYTE* out = &sentinel;
    DWORD outLength = 99;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, AesCbcDecryptBuffer(Key32.data(), Iv16.data(), badPadding.data(), 16, &out, &outLength));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(printed.empty());
    EXPECT_EQ('\n', printed.back());
    EXPECT_EQ(&sentinel, out);
    EXPECT_EQ(99u, outLength);

    const Bytes odd(33, 1);
    EXPECT_EQ(-1, AesCbcDecryptBuffer(Key32.data(), Iv16.data(), odd.data(), 33, &out, &outLength));
    EXPECT_EQ(&sentinel, out);
}

TEST(CryptoBuffersTest, Sha256Buffer)
{
    BYTE digest[32] = {};
    const std::string abc = "abc";
    EXPECT_EQ(0, Sha256Buffer(reinterpret_cast<const BYTE*>(abc.data()), 3, digest));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ToHex(digest, 32));
    // A null pointer with zero length is accepted and gives the digest of empty input.
    EXPECT_EQ(0, Sha256Buffer(nullptr, 0, digest));
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ToHex(digest, 32));
}

TEST(CryptoBuffersTest, FillRandomBytesUsesTheSystemGenerator)
{
    // Each call must raise RandomCounter by exactly one.
    const std::int32_t before = RandomCounter.load();
    BYTE a[32] = {}, b[32] = {};
    FillRandomBytes(a, sizeof a);
    FillRandomBytes(b, sizeof b);
    EXPECT_EQ(before + 2, RandomCounter.load());
    EXPECT_NE(ToHex(a, 32), ToHex(b, 32));
    EXPECT_NE(ToHex(Bytes(32, 0)), ToHex(a, 32));

    // Neither reseeds nor draws from the shared rand() generator: its sequence is left as it was,
    // so the bytes cannot be derived from a guessable time-based seed.
    std::srand(42);
    const int expected = std::rand();
    std::srand(42);
    FillRandomBytes(a, sizeof a);
    EXPECT_EQ(expected, std::rand());

    // A null buffer with zero length must be accepted.
    FillRandomBytes(nullptr, 0);
}

// The key is the first 32 bytes and the IV the next 16 of a 48-byte PBKDF2-HMAC-SHA1 output with
// 512 iterations over the two fixed texts.
TEST(CryptoBuffersTest, BuiltinKeyAndIvAreOpenSslPbkdf2OfTheFixedTexts)
{
    const std::string salt = "41B7D03F-C85E-SALT-29AE6B71";
    const std::string pass = "3T96L80V-4I7F-SNIE-O3M8F685";
    BYTE derived[48];
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(pass.data(), static_cast<int>(pass.size()),
                                        reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size()), 512, 48, derived));
    BYTE key[32], iv[16];
    ASSERT_EQ(0, GetBuiltinKeyAndIv(key, iv));
    EXPECT_EQ(ToHex(derived, 32), ToHex(key, 32));
    EXPECT_EQ(ToHex(derived + 32, 16), ToHex(iv, 16));
}

// The decoded array carries a zero byte after the plain bytes. An empty text or a lone '=' decodes
// to nothing, so the call returns false and leaves the pointer alone.
TEST(CryptoBuffersTest, DecodeXorString)
{
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // Longer than the key, so the key wraps; bytes chosen to produce "-" and "_" in the text.
    Bytes plain = FromString("a name longer than thirty-two bytes \xfb\xff\xfe");
    const std::string text = UrlSafeBase64(XorWithKey(plain, key));
    ASSERT_NE(std::string::npos, text.find_first_of("-_"));

    BYTE* out = nullptr;
    ASSERT_TRUE(DecodeXorString(text.c_str(), &out, key.data()));
    std::unique_ptr<BYTE[]> owner(out);
    EXPECT_EQ(plain, Bytes(out, out + plain.size()));
    EXPECT_EQ(0, out[plain.size()]);

    for (const char* nothing : {"", "="}) {
        BYTE sentinel = 0;
        BYTE* untouched = &sentinel;
        EXPECT_FALSE(DecodeXorString(nothing, &untouched, key.data())) << nothing;
        EXPECT_EQ(&sentinel, untouched);
    }
}

// The decoded UTF-8 is turned into a wide string: the two-byte ü becomes 0xFC, and the four-byte
// sequence becomes one element holding 0x1F600.
TEST(CryptoBuffersTest, DecodeXorStringW)
{
    Bytes key(32);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(0xA0 + i);
    const std::string utf8Name = "Bericht \xC3\xBC \xF0\x9F\x98\x80.txt";
    const std::wstring wideName = {
        L'B', L'e', L'r', L'i', L'c', L'h', L't', L' ', 0xFC, L' ', static_cast<wchar_t>(0x1F600),
        L'.', L't', L'x', L't'};
    const std::string text = UrlSafeBase64(XorWithKey(FromString(utf8Name), key));
    std::wstring out;
    ASSERT_TRUE(DecodeXorStringW(std::wstring(text.begin(), text.end()), out, key.data()));
    EXPECT_EQ(wideName, out);

    std::wstring kept = L"kept";
    // A null key or an empty text returns false and keeps the output string as it was.
    EXPECT_FALSE(DecodeXorStringW(std::wstring(text.begin(), text.end()), kept, nullptr));
    EXPECT_FALSE(DecodeXorStringW(L"", kept, key.data()));
    EXPECT_EQ(L"kept", kept);

    // Decoded bytes that are not UTF-8 (here: a wrong key) are reported, not passed off as a name.
    Bytes wrongKey(32, 0x55);
    EXPECT_FALSE(DecodeXorStringW(std::wstring(text.begin(), text.end()), kept, wrongKey.data()));
}
