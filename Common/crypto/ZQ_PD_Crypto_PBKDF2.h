/*
 * Declares a key deriver that takes salt and passphrase as strings and gives bytes; failures
 * arrive as its nested exception, whose code stays zero unless set.
 */
#pragma once
// PBKDF2 (RFC 2898) with HMAC-SHA1.

#include "Common/crypto/ByteVec.h"

#include <cstdint>
#include <exception>
#include <string>

class ZQ_PD_Crypto_PBKDF2 {
public:
    class ZQ_PD_Crypto_PBKDF2_Exception : public std::exception {
    public:
        // Stores "Crypto_PBKDF2: " + message.
        explicit ZQ_PD_Crypto_PBKDF2_Exception(const std::string& message);
        ZQ_PD_Crypto_PBKDF2_Exception(const ZQ_PD_Crypto_PBKDF2_Exception& other) = default;
        ~ZQ_PD_Crypto_PBKDF2_Exception() override = default;
        const char* what() const noexcept override { return text.c_str(); }

        std::int32_t code = 0;
        std::string text;
    };

    // Both fixed at compile time, so equal salt and passphrase always yield the same 48 bytes.
    static constexpr unsigned Iterations = 512;
    static constexpr unsigned DerivedLength = 48;

    // 512 iterations, 48 output bytes; output is replaced. True.
    bool DeriveKey(const std::string& salt, const std::string& passPhrase, ByteVec& output);
};
