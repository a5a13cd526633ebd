#include "Common/crypto/ZQ_PD_Crypto_AES.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/crypto/CryptoLibrary.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/Crypto.h>
#include <Poco/Crypto/CryptoTransform.h>
#include <Poco/Exception.h>

#include <iostream>
#include <mutex>

namespace {

[[noreturn]] void ThrowLibraryError(const Poco::Exception& e)
{
    const std::string display = e.displayText();
    std::cout << display << std::endl;
    throw ZQ_PD_Crypto_AES::ZQ_PD_Cypto_AES_Exception("Poco Exception: " + display);
}

// The whole input through one transform and its final block, straight between the buffers: the
// library's stream classes around the same calls cost more than the cipher for the short inputs
// (keys, names, one keystream) that come here. A library failure raises its exception.
void RunTransform(Poco::Crypto::CryptoTransform& transform, const ByteVec& input, ByteVec& output)
{
    const auto block = static_cast<std::streamsize>(transform.blockSize());
    // transform() may write up to one block more than it was given, finalize() two blocks.
    output.resize(input.size() + 3 * static_cast<size_t>(block));
    std::streamsize written = 0;
    if (!input.empty())
        written = transform.transform(input.data(), static_cast<std::streamsize>(input.size()), output.data(),
                                      static_cast<std::streamsize>(output.size()));
    written += transform.finalize(output.data() + written, static_cast<std::streamsize>(output.size()) - written);
    output.resize(static_cast<size_t>(written));
}

} // namespace

ZQ_PD_Crypto_AES::ZQ_PD_Cypto_AES_Exception::ZQ_PD_Cypto_AES_Exception(const std::string& message)
    : text("Cypto_Module: " + message)
{
}

ZQ_PD_Crypto_AES::ZQ_PD_Crypto_AES(const ByteVec& keyArg, int modeArg)
    : keySize128(16), keySize192(24), keySize256(32), ivSize(16), blockSize(16), key(keyArg), mode(modeArg),
      keyLength(static_cast<std::int32_t>(keyArg.size())), padding(1)
{
    if (keyLength != keySize128 && keyLength != keySize192 && keyLength != keySize256)
        throw ZQ_PD_Cypto_AES_Exception("invalid key length");
    iv.reserve(ivSize);
    spare.reserve(ivSize);
    HoldCryptoLibrary();
    {
        std::lock_guard<std::mutex> lock(AesMutex);
        Poco::Crypto::initializeCrypto();
    }
    BuildCipherName();
}

ZQ_PD_Crypto_AES::~ZQ_PD_Crypto_AES()
{
    std::lock_guard<std::mutex> lock(AesMutex);
    Poco::Crypto::uninitializeCrypto();
}

bool ZQ_PD_Crypto_AES::BuildCipherName()
{
    const char* suffix;
    switch (mode) {
    case ModeEcb: suffix = "-ecb"; break;
    case ModeCfb: suffix = "-cfb"; break;
    case ModeOfb: suffix = "-ofb"; break;
    default: suffix = "-cbc"; break;
    }
    cipherName = "aes-" + std::to_string(8 * keyLength) + suffix;
    return true;
}

void ZQ_PD_Crypto_AES::CheckIv(const ByteVec& ivArg) const
{
    if (static_cast<std::int32_t>(ivArg.size()) != ivSize && mode != ModeEcb)
        throw ZQ_PD_Cypto_AES_Exception("invalid IV length");
}

// What Encrypt and Decrypt share: the IV is checked and kept, and `run` gets a cipher for the key and
// IV under the process-wide AES lock. A library failure leaves output empty and becomes the class's
// exception.
template <typename Run>
bool ZQ_PD_Crypto_AES::Transform(const ByteVec& input, ByteVec& output, const ByteVec& ivArg, Run&& run)
{
    output.clear();
    output.reserve(input.size() + 3 * static_cast<size_t>(blockSize));
    CheckIv(ivArg);
    iv = ivArg;

    std::lock_guard<std::mutex> lock(AesMutex);
    try {
        // Built from the key and IV directly: the name-only constructor first draws a random key and
        // IV from the system's random device, which every call would pay for and then overwrite.
        Poco::Crypto::CipherKey cipherKey(cipherName, key, mode != ModeEcb ? iv : ByteVec());
        Poco::Crypto::Cipher::Ptr cipher =
            Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey);
        run(*cipher);
    } catch (const Poco::Exception& e) {
        output.clear();
        ThrowLibraryError(e);
    }
    return true;
}

bool ZQ_PD_Crypto_AES::Encrypt(const ByteVec& input, ByteVec& output, const ByteVec& ivArg)
{
    return Transform(input, output, ivArg, [&](Poco::Crypto::Cipher& cipher) {
        if (input.size() % static_cast<size_t>(blockSize) != 0 && padding == 0)
            throw ZQ_PD_Cypto_AES_Exception("invalid input length when no using padding");
        Poco::Crypto::CryptoTransform::Ptr encryptor = cipher.createEncryptor();
        encryptor->setPadding(padding);
        RunTransform(*encryptor, input, output);
    });
}

bool ZQ_PD_Crypto_AES::Decrypt(const ByteVec& input, ByteVec& output, const ByteVec& ivArg)
{
    return Transform(input, output, ivArg, [&](Poco::Crypto::Cipher& cipher) {
        if (input.size() % static_cast<size_t>(blockSize) != 0)
            throw ZQ_PD_Cypto_AES_Exception("invalid input length");
        Poco::Crypto::CryptoTransform::Ptr decryptor = cipher.createDecryptor();
        decryptor->setPadding(padding);
        // The final block is also where a bad padding is detected.
        RunTransform(*decryptor, input, output);
    });
}
