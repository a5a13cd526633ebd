/*
 * Derives the key by feeding the passphrase to POCO's PBKDF2 engine, salted and sized by the class
 * constants, and rethrows any POCO failure as the module's exception.
 */
#include "Common/crypto/ZQ_PD_Crypto_PBKDF2.h"

#include <Poco/Exception.h>
#include <Poco/HMACEngine.h>
#include <Poco/PBKDF2Engine.h>
#include <Poco/SHA1Engine.h>

ZQ_PD_Crypto_PBKDF2::ZQ_PD_Crypto_PBKDF2_Exception::ZQ_PD_Crypto_PBKDF2_Exception(const std::string& message)
    : text("Crypto_PBKDF2: " + message)
{
}

bool ZQ_PD_Crypto_PBKDF2::DeriveKey(const std::string& salt, const std::string& passPhrase, ByteVec& output)
{
    // Cleared first, so a thrown failure leaves output empty rather than holding an earlier key.
    output.clear();
    output.reserve(DerivedLength);
    try {
        Poco::PBKDF2Engine<Poco::HMACEngine<Poco::SHA1Engine>> engine(salt, Iterations, DerivedLength);
        engine.update(passPhrase);
        const Poco::DigestEngine::Digest& derived = engine.digest();
        output.assign(derived.begin(), derived.end());
    } catch (const Poco::Exception& e) {
        throw ZQ_PD_Crypto_PBKDF2_Exception("Poco Exception: " + e.displayText());
    }
    return true;
}
