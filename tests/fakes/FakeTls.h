#pragma once
// The TLS pieces the fake servers share: a server context from a certificate chain and key, and a
// stream over one accepted connection that reads into a buffer and writes whole byte ranges.

#include <openssl/ssl.h>

#include <filesystem>
#include <string>

namespace tarvel::fake {

// A server context for the PEM chain (leaf first) and key; throws std::runtime_error with a readable
// message when either cannot be loaded.
SSL_CTX* NewServerTlsContext(const std::filesystem::path& certFile, const std::filesystem::path& keyFile);

class TlsStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    // Appends what arrives next; false when the peer closed or the connection failed.
    bool ReadMore(std::string& buffer);
    bool Write(const char* data, std::size_t size);
    bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

private:
    SSL* ssl_;
};

}  // namespace tarvel::fake
