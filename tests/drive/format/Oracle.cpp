#include "tests/drive/format/Oracle.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace tarvel::test::oracle {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Bytes Run(const EVP_CIPHER* cipher, const Bytes& key, const unsigned char* iv, const Bytes& input,
          bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("EVP init failed");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(input.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("EVP cipher failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

const EVP_CIPHER* CbcFor(size_t keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: throw std::invalid_argument("AES key length");
    }
}

} // namespace

Bytes AesCtrKeystream(const Bytes& key32, const Bytes& iv16, size_t length)
{
    return Run(EVP_aes_256_ctr(), key32, iv16.data(), Bytes(length, 0), true);
}

Bytes FileKeystream(const Bytes& key32)
{
    Bytes iv = FromHex(kCounterPrefixHex);
    iv.resize(16, 0);
    return AesCtrKeystream(key32, iv, 4096);
}

Bytes AesCbcZeroIv(const Bytes& key, const Bytes& input, bool encrypt)
{
    const unsigned char iv[16] = {};
    return Run(CbcFor(key.size()), key, iv, input, encrypt);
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
