#pragma once
// The oracle for the agent's protected texts (the offline profile among them), made with OpenSSL
// directly and kept apart from the code under test.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "agent/core/OutdoorProfileKey.h"
#include "tests/support/Bytes.h"
#include "tests/support/EvpCipher.h"

namespace tarvel::test {

// Base64 of AES-256-CBC with PKCS#7 padding under SHA-256 of the password and the fixed IV.
inline std::string Protect(const std::string& plain, const std::string& password)
{
    Bytes key(32);
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key.data());
    Bytes data(plain.begin(), plain.end());
    const std::size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<unsigned char>(pad));
    const Bytes cipher = EvpCipher(EVP_aes_256_cbc(), key, reinterpret_cast<const unsigned char*>(kOutdoorProfileIv),
                                   data, true);
    std::string text(4 * ((cipher.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), cipher.data(), static_cast<int>(cipher.size()))));
    return text;
}

}  // namespace tarvel::test
