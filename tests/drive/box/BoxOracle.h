#pragma once
// Reference values for the box tests, computed with OpenSSL directly and by hand, independent of
// the code under test.

#include "tests/support/Bytes.h"

#include <string>
#include <vector>

namespace tarvel::test::boxoracle {

// AES-256-CBC, zero IV, no padding.
Bytes AesCbcZeroIv(const Bytes& key32, const Bytes& input, bool encrypt);
// The 10-byte key check value: SHA-1(AES-256-CBC(key, zero IV, nonce)), bytes 0 3 1 6 3 2 5 0 8 9.
Bytes CheckValue(const Bytes& key32, const Bytes& nonce32);
// Standard Base64 with padding, as the chars of a level key text.
std::vector<char> Base64Chars(const Bytes& input);
// One encrypted name component: UTF-8 XOR key[i mod 32], URL-safe Base64 with padding.
std::wstring EncryptedName(const std::string& utf8Name, const Bytes& key32);
// The AES-CTR keystream of a file key at a logical offset: IV e5913c7a0fb6582d || 0^8, period 4096.
Bytes KeystreamAt(const Bytes& key32, size_t offset, size_t length);
// byte i = (seed + 7 i) mod 256.
Bytes Pattern(size_t length, unsigned char seed);

// A 1024-byte header made by hand: magic, version 4, 00 01, nonce, check value of the file key,
// level, slot 1 wrapped with key1, slot 2 wrapped with key2 (type 0 and zero bytes when key2 is empty).
Bytes HandMadeHeader(unsigned char level, const Bytes& fileKey, const Bytes& nonce, const Bytes& key1,
                     const Bytes& key2);

} // namespace tarvel::test::boxoracle
