/*
 * Computes expected values for the box tests straight from OpenSSL: AES-256-CBC and CTR through
 * EvpCipher, SHA-1, and Base64 via EVP_EncodeBlock. HandMadeHeader lays out a 1024-byte header
 * from the same pieces, so its check value and wrapped slots agree with CheckValue and
 * AesCbcZeroIv.
 */
#include "tests/drive/box/BoxOracle.h"

#include "tests/support/EvpCipher.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

namespace tarvel::test::boxoracle {
namespace {

std::string Base64Text(const Bytes& input)
{
    // EVP_EncodeBlock writes 4 chars per started 3-byte group plus a NUL, hence the extra byte
    // that the resize drops: 32 bytes give a 45-char buffer and 44 chars.
    std::string out(4 * ((input.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), input.data(),
                            static_cast<int>(input.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

Bytes AesCbcZeroIv(const Bytes& key32, const Bytes& input, bool encrypt)
{
    const unsigned char iv[16] = {};
    return EvpCipher(EVP_aes_256_cbc(), key32, iv, input, encrypt);
}

Bytes CheckValue(const Bytes& key32, const Bytes& nonce32)
{
    Bytes c = AesCbcZeroIv(key32, nonce32, true);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(c.data(), c.size(), d);
    return Bytes{d[0], d[3], d[1], d[6], d[3], d[2], d[5], d[0], d[8], d[9]};
}

std::vector<char> Base64Chars(const Bytes& input)
{
    std::string text = Base64Text(input);
    return std::vector<char>(text.begin(), text.end());
}

std::wstring EncryptedName(const std::string& utf8Name, const Bytes& key32)
{
    Bytes bytes(utf8Name.begin(), utf8Name.end());
    // key32 needs at least 32 bytes: byte 33 of the name uses key32[1].
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key32[i % 32];
    std::string text = Base64Text(bytes);
    std::wstring out;
    // Only '+' and '/' change; '=' padding stays.
    for (char c : text) out += c == '+' ? L'-' : c == '/' ? L'_' : static_cast<wchar_t>(c);
    return out;
}

Bytes KeystreamAt(const Bytes& key32, size_t offset, size_t length)
{
    unsigned char iv[16] = {0xe5, 0x91, 0x3c, 0x7a, 0x0f, 0xb6, 0x58, 0x2d};
    // Encrypting 4096 zero bytes under CTR yields one period of raw keystream; offset 4096*3+5
    // then reads from period[5].
    Bytes period = EvpCipher(EVP_aes_256_ctr(), key32, iv, Bytes(4096, 0), true);
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = period[(offset + i) % 4096];
    return out;
}

Bytes Pattern(size_t length, unsigned char seed)
{
    Bytes out(length);
    // The cast wraps mod 256: seed 0x30 gives 0x30, 0x37, 0x3E.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i);
    return out;
}

Bytes HandMadeHeader(unsigned char level, const Bytes& fileKey, const Bytes& nonce, const Bytes& key1,
                     const Bytes& key2)
{
    Bytes h(1024, 0);
    const char magic[] = "QUORV";
    for (size_t i = 0; i < 5; ++i) h[i] = static_cast<unsigned char>(magic[i]);
    h[15] = 4;
    h[16] = 0;
    h[17] = 1;
    // The nonce fills 18..49 and the check value 50..59, and slot 1's wrapped key fills 64..95.
    std::copy(nonce.begin(), nonce.end(), h.begin() + 18);
    Bytes check = CheckValue(fileKey, nonce);
    std::copy(check.begin(), check.end(), h.begin() + 50);
    h[60] = level;
    h[61] = 20;
    h[63] = 32;
    Bytes w1 = AesCbcZeroIv(key1, fileKey, true);
    std::copy(w1.begin(), w1.end(), h.begin() + 64);
    h[98] = 32;
    if (!key2.empty()) {
        h[96] = 20;
        Bytes w2 = AesCbcZeroIv(key2, fileKey, true);
        std::copy(w2.begin(), w2.end(), h.begin() + 99);
    }
    return h;
}

} // namespace tarvel::test::boxoracle
