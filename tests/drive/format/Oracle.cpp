/*
 * Computes expected values for the format tests straight through OpenSSL's EVP calls, without the
 * code under test. The file keystream is AES-256-CTR over zeros from an IV built on the counter
 * prefix. The check value picks ten bytes from a SHA-1 over a zero-IV CBC encryption.
 */
#include "tests/drive/format/Oracle.h"

#include "tests/support/EvpCipher.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace tarvel::test::oracle {
namespace {

const EVP_CIPHER* CbcFor(size_t keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    // Any other key length throws, so a bad length in a test fails loudly.
    default: throw std::invalid_argument("AES key length");
    }
}

} // namespace

Bytes AesCtrKeystream(const Bytes& key32, const Bytes& iv16, size_t length)
{
    return EvpCipher(EVP_aes_256_ctr(), key32, iv16.data(), Bytes(length, 0), true);
}

Bytes FileKeystream(const Bytes& key32)
{
    Bytes iv = FromHex(kCounterPrefixHex);
    // The 8-byte prefix is padded with zero bytes to the 16-byte IV, so the counter starts at
    // block 0.
    iv.resize(16, 0);
    return AesCtrKeystream(key32, iv, 4096);
}

Bytes AesCbcZeroIv(const Bytes& key, const Bytes& input, bool encrypt)
{
    const unsigned char iv[16] = {};
    return EvpCipher(CbcFor(key.size()), key, iv, input, encrypt);
}

Bytes Sha1(const Bytes& input)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(input.data(), input.size(), out.data(), &n, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("EVP digest failed");
    out.resize(n);
    return out;
}

Bytes CheckValue(const Bytes& key32, const Bytes& nonce32)
{
    const Bytes d = Sha1(AesCbcZeroIv(key32, nonce32, true));
    return {d[0], d[3], d[1], d[6], d[3], d[2], d[5], d[0], d[8], d[9]};
}

std::string Base64(const Bytes& input)
{
    // Four characters for each started 3-byte group, plus one for the NUL that EVP_EncodeBlock
    // writes. For 32 bytes that is 45; the 44 it returns trims the NUL.
    std::string out(4 * ((input.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), input.data(),
                                  static_cast<int>(input.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<char> Base64Chars(const Bytes& input)
{
    const std::string s = Base64(input);
    return std::vector<char>(s.begin(), s.end());
}

Bytes Pattern(size_t length, unsigned char seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
    return b;
}

} // namespace tarvel::test::oracle
