/*
 * Runs one EVP cipher operation over a whole buffer with padding off. The context is held in a
 * unique_ptr, so it is freed on each throw.
 */
#include "tests/support/EvpCipher.h"

#include <memory>
#include <stdexcept>

namespace tarvel::test {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

Bytes EvpCipher(const EVP_CIPHER* cipher, const Bytes& key, const unsigned char* iv, const Bytes& input,
                bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        throw std::runtime_error("EVP init failed");
    // With padding off, a block cipher needs input that fills whole blocks; otherwise the final
    // step fails and this throws.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(input.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("EVP cipher failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace tarvel::test
