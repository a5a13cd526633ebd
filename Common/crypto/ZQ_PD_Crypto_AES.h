#pragma once
// AES (ECB, CBC, CFB-128, OFB) over POCO's cipher factory and crypto streams. All AES work of the
// process is serialised by AesMutex. Objects are meant to be short-lived, one per operation.

#include "Common/crypto/ByteVec.h"
#include "Common/crypto/Utf8Converter.h"

#include <cstdint>
#include <exception>
#include <string>

class ZQ_PD_Crypto_AES {
public:
    class ZQ_PD_Cypto_AES_Exception : public std::exception {
    public:
        // Stores "Cypto_Module: " + message.
        explicit ZQ_PD_Cypto_AES_Exception(const std::string& message);
        ZQ_PD_Cypto_AES_Exception(const ZQ_PD_Cypto_AES_Exception& other) = default;
        ~ZQ_PD_Cypto_AES_Exception() override = default;
        const char* what() const noexcept override { return text.c_str(); }

        std::int32_t code = 0;
        std::string text;
    };

    enum Mode : std::int32_t { ModeEcb = 1, ModeCbc = 2, ModeCfb = 3, ModeOfb = 4 };

    // key: 16, 24 or 32 bytes, else throws "invalid key length". mode: 1 ECB, 2 CBC, 3 CFB, 4 OFB,
    // anything else CBC.
    ZQ_PD_Crypto_AES(const ByteVec& key, int mode);
    ~ZQ_PD_Crypto_AES();
    ZQ_PD_Crypto_AES(const ZQ_PD_Crypto_AES&) = delete;
    ZQ_PD_Crypto_AES& operator=(const ZQ_PD_Crypto_AES&) = delete;

    // ivArg must be 16 bytes except in ECB mode, where it is ignored. Output is replaced. Returns true;
    // every failure throws ZQ_PD_Cypto_AES_Exception.
    bool Encrypt(const ByteVec& input, ByteVec& output, const ByteVec& ivArg);
    bool Decrypt(const ByteVec& input, ByteVec& output, const ByteVec& ivArg);
    bool BuildCipherName();

    const std::int32_t keySize128;
    const std::int32_t keySize192;
    const std::int32_t keySize256;
    const std::int32_t ivSize;
    const std::int32_t blockSize;

private:
    ByteVec key;

public:
    ByteVec iv; // the IV of the last Encrypt or Decrypt

private:
    ByteVec spare;
    std::string cipherName;
    std::int32_t mode;
    std::int32_t keyLength;

public:
    std::int32_t padding; // 1 = PKCS#7 (default), 0 = none; set between construction and use

private:
    Utf8Converter converter;

    void CheckIv(const ByteVec& ivArg) const;
    template <typename Run>
    bool Transform(const ByteVec& input, ByteVec& output, const ByteVec& ivArg, Run&& run);

public:
    const std::string& GetCipherName() const { return cipherName; }
};
