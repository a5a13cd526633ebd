#include "Common/crypto/CryptoLibrary.h"

#include <Poco/Crypto/OpenSSLInitializer.h>

void HoldCryptoLibrary()
{
    // A function-local static is built once, thread-safely, and never released before exit.
    static const Poco::Crypto::OpenSSLInitializer reference;
    (void)reference;
}
