#include "tests/fakes/FakeTls.h"

#include <openssl/err.h>

#include <algorithm>
#include <stdexcept>

namespace tarvel::fake {

SSL_CTX* NewServerTlsContext(const std::filesystem::path& certFile, const std::filesystem::path& keyFile)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("cannot create a TLS context");
    std::string error;
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        error = "cannot load the certificate " + certFile.string();
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        error = "cannot load the key " + keyFile.string();
    if (!error.empty()) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        throw std::runtime_error(error);
    }
    return ctx;
}

bool TlsStream::ReadMore(std::string& buffer)
{
    char chunk[65536];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool TlsStream::Write(const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const int n = SSL_write(ssl_, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tarvel::fake
