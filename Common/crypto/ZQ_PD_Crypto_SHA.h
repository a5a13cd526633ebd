#pragma once
// Digests and HMAC-SHA1 through the crypto library, serialised by DigestMutex.

#include "Common/crypto/ByteVec.h"
#include "Common/crypto/Utf8Converter.h"
#include "Common/crypto/ZQ_PD_Base64.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

class ZQ_PD_Crypto_SHA {
public:
    class ZQ_PD_Crypto_SHA_Exception : public std::exception {
    public:
        // Stores "Crypto_SHA: " + message.
        explicit ZQ_PD_Crypto_SHA_Exception(const std::string& message);
        ZQ_PD_Crypto_SHA_Exception(const ZQ_PD_Crypto_SHA_Exception& other) = default;
        ~ZQ_PD_Crypto_SHA_Exception() override = default;
        const char* what() const noexcept override { return text.c_str(); }

        std::int32_t code = 0;
        std::string text;
    };

    ZQ_PD_Crypto_SHA();
    ~ZQ_PD_Crypto_SHA();
    ZQ_PD_Crypto_SHA(const ZQ_PD_Crypto_SHA&) = delete;
    ZQ_PD_Crypto_SHA& operator=(const ZQ_PD_Crypto_SHA&) = delete;

    // digestName is the crypto library's name ("SHA1", "SHA256", ...). Empty input is allowed.
    // Throws ZQ_PD_Crypto_SHA_Exception on a library error (e.g. an unknown name).
    bool Digest(const ByteVec& input, ByteVec& output, const std::string& digestName);
    // Errors surface as a plain std::exception.
    bool Sha1(const ByteVec& input, ByteVec& output);
    bool Sha256(const ByteVec& input, ByteVec& output);
    // HMAC-SHA1 keyed by hmacKey; an empty input throws "invalid input".
    bool HmacSha1(const ByteVec& input, ByteVec& output);

    ByteVec hmacKey;
    const std::int32_t sha1Size;
    const std::int32_t sha256Size;
    const std::int32_t sha512Size;

private:
    std::unique_ptr<ZQ_PD_Base64> base64;
    std::unique_ptr<Utf8Converter> converter;
};
