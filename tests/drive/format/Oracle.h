#pragma once
// Reference computations made with OpenSSL's EVP interface directly, independent of the code under test.

#include "tests/support/Bytes.h"

#include <string>
#include <vector>

namespace tarvel::test::oracle {

// The counter-block prefix as documented in docs/file-format.md.
inline const char* kCounterPrefixHex = "e5913c7a0fb6582d";

// AES-256-CTR of `length` zero bytes with the given 16-byte IV: the raw keystream.
Bytes AesCtrKeystream(const Bytes& key32, const Bytes& iv16, size_t length);
// The file keystream: AES-256-CTR with IV = prefix || eight zero bytes, 4096 bytes.
Bytes FileKeystream(const Bytes& key32);
// AES-CBC with a zero IV and no padding; the key length picks AES-128/192/256.
Bytes AesCbcZeroIv(const Bytes& key, const Bytes& input, bool encrypt);
Bytes Sha1(const Bytes& input);
// The 10-byte key check value picked from SHA-1(AES-256-CBC(key, zero IV, nonce)).
Bytes CheckValue(const Bytes& key32, const Bytes& nonce32);
// Standard Base64 with "=" padding, no line breaks.
std::string Base64(const Bytes& input);
std::vector<char> Base64Chars(const Bytes& input);
// A fixed pattern of bytes for keys and data: byte i = (seed + 7 i) mod 256.
Bytes Pattern(size_t length, unsigned char seed);

} // namespace tarvel::test::oracle
