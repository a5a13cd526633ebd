#include "Common/crypto/ZQ_PD_Crypto_SHA.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/crypto/CryptoLibrary.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/HMACEngine.h>
#include <Poco/SHA1Engine.h>
#include <openssl/evp.h>

#include <mutex>

namespace {

// Feeds input to the engine that `make` builds and takes its digest, under the digest lock. A library
// failure, also while the engine is built, becomes the module's exception.
template <typename MakeEngine> void RunEngine(const ByteVec& input, ByteVec& output, MakeEngine&& make)
{
    std::lock_guard<std::mutex> lock(DigestMutex);
    try {
        auto engine = make();
        engine.update(input.data(), input.size());
        const Poco::DigestEngine::Digest& digest = engine.digest();
        output.assign(digest.begin(), digest.end());
    } catch (const Poco::Exception& e) {
        throw ZQ_PD_Crypto_SHA::ZQ_PD_Crypto_SHA_Exception("Poco Exception: " + e.displayText());
    }
}

} // namespace

ZQ_PD_Crypto_SHA::ZQ_PD_Crypto_SHA_Exception::ZQ_PD_Crypto_SHA_Exception(const std::string& message)
    : text("Crypto_SHA: " + message)
{
}

ZQ_PD_Crypto_SHA::ZQ_PD_Crypto_SHA()
    : sha1Size(20), sha256Size(32), sha512Size(64), base64(std::make_unique<ZQ_PD_Base64>()),
      converter(std::make_unique<Utf8Converter>())
{
    hmacKey.reserve(32);
}

ZQ_PD_Crypto_SHA::~ZQ_PD_Crypto_SHA() = default;

bool ZQ_PD_Crypto_SHA::Digest(const ByteVec& input, ByteVec& output, const std::string& digestName)
{
    output.clear();
    HoldCryptoLibrary();
    RunEngine(input, output, [&] {
        // POCO's engine leaks its OpenSSL context when the name is unknown; refuse such a name first,
        // with the same error the engine would raise.
        if (EVP_get_digestbyname(digestName.c_str()) == nullptr) throw Poco::NotFoundException(digestName);
        return Poco::Crypto::DigestEngine(digestName);
    });
    return true;
}

bool ZQ_PD_Crypto_SHA::Sha1(const ByteVec& input, ByteVec& output)
{
    try {
        return Digest(input, output, "SHA1");
    } catch (const std::exception& e) {
        throw std::exception(e);
    }
}

bool ZQ_PD_Crypto_SHA::Sha256(const ByteVec& input, ByteVec& output)
{
    try {
        return Digest(input, output, "SHA256");
    } catch (const std::exception& e) {
        throw std::exception(e);
    }
}

bool ZQ_PD_Crypto_SHA::HmacSha1(const ByteVec& input, ByteVec& output)
{
    if (input.empty()) throw ZQ_PD_Crypto_SHA_Exception("invalid input");
    output.clear();
    RunEngine(input, output, [&] {
        static const char noKey = 0;
        const char* keyBytes = hmacKey.empty() ? &noKey : reinterpret_cast<const char*>(hmacKey.data());
        return Poco::HMACEngine<Poco::SHA1Engine>(keyBytes, hmacKey.size());
    });
    return true;
}
