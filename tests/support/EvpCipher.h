#pragma once
// One pass of an OpenSSL cipher without padding: the oracle the crypto and file-format tests compare
// against, kept apart from the code under test.

#include <openssl/evp.h>

#include "tests/support/Bytes.h"

namespace tarvel::test {

// Encrypts or decrypts input with cipher, key and iv (iv may be null for ECB); throws
// std::runtime_error when OpenSSL refuses.
Bytes EvpCipher(const EVP_CIPHER* cipher, const Bytes& key, const unsigned char* iv, const Bytes& input,
                bool encrypt);

} // namespace tarvel::test
