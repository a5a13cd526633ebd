#include "Common/crypto/ZQ_PD_Crypto_AES.h"

#include "Common/crypto/CryptoBuffers.h"
#include "Common/crypto/CryptoLibrary.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Crypto/Crypto.h>
#include <Poco/Crypto/CryptoStream.h>
#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/StreamCopier.h>

#include <iostream>
#include <mutex>

namespace {

constexpr std::streamsize StreamBufferSize = 8192;

[[noreturn]] void ThrowLibraryError(const Poco::Exception& e)
{
    const std::string display = e.displayText();
    std::cout << display << std::endl;
    throw ZQ_PD_Crypto_AES::ZQ_PD_Cypto_AES_Exception("Poco Exception: " + display);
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
    output.reserve(input.size());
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

        output.resize(input.size() + static_cast<size_t>(blockSize));
        Poco::Crypto::CryptoTransform::Ptr encryptor = cipher.createEncryptor();
        encryptor->setPadding(padding);

        Poco::MemoryInputStream source(reinterpret_cast<const char*>(input.data()), input.size());
        Poco::Crypto::CryptoInputStream encrypting(source, encryptor, StreamBufferSize);
        // The stream would otherwise turn a cipher failure into a silent end of data.
        encrypting.exceptions(std::ios::badbit);
        Poco::MemoryOutputStream sink(reinterpret_cast<char*>(output.data()), output.size());
        Poco::StreamCopier::copyStream(encrypting, sink, StreamBufferSize);
        output.resize(static_cast<size_t>(sink.charsWritten()));
    });
}

bool ZQ_PD_Crypto_AES::Decrypt(const ByteVec& input, ByteVec& output, const ByteVec& ivArg)
{
    return Transform(input, output, ivArg, [&](Poco::Crypto::Cipher& cipher) {
        if (input.size() % static_cast<size_t>(blockSize) != 0)
            throw ZQ_PD_Cypto_AES_Exception("invalid input length");

        output.resize(input.size() + static_cast<size_t>(blockSize));
        Poco::Crypto::CryptoTransform::Ptr decryptor = cipher.createDecryptor();
        decryptor->setPadding(padding);

        Poco::MemoryInputStream source(reinterpret_cast<const char*>(input.data()), input.size());
        Poco::MemoryOutputStream sink(reinterpret_cast<char*>(output.data()), output.size());
        Poco::Crypto::CryptoOutputStream decrypting(sink, decryptor, StreamBufferSize);
        decrypting.exceptions(std::ios::badbit);
        Poco::StreamCopier::copyStream(source, decrypting, StreamBufferSize);
        // Closing runs the final block, which is also where a bad padding is detected.
        decrypting.close();
        output.resize(static_cast<size_t>(sink.charsWritten()));
    });
}
