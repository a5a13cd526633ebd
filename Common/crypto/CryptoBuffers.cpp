/*
 * Wraps the AES, SHA-256 and PBKDF2 modules in raw-pointer calls. Each wrapper copies its
 * pointer-and-length input into a ByteVec and runs the module. It then copies the result either
 * into a new[] buffer the caller frees or into the caller's fixed-size buffer. The decode and
 * digest paths report failure as -1, 5001 or false rather than throwing. FillRandomBytes throws
 * instead. The three globals defined here are the shared ones the other crypto modules lock and
 * read.
 */
#include "Common/crypto/CryptoBuffers.h"

#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "Common/crypto/ZQ_PD_Crypto_PBKDF2.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"
#include "Common/util/Utils.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

std::mutex AesMutex;
std::mutex DigestMutex;
std::atomic<std::int32_t> RandomCounter{0};

namespace {

constexpr int BuiltinFailure = 5001;
// The caller's key and IV pointers are read for exactly these many bytes; a 32-byte key makes the
// AES module build an aes-256 cipher name.
constexpr size_t KeyBytes = 32;
constexpr size_t IvBytes = 16;

// The fixed texts behind the registry records' key and IV; records already written depend on them.
constexpr char BuiltinSalt[] = "41B7D03F-C85E-SALT-29AE6B71";
constexpr char BuiltinPassPhrase[] = "3T96L80V-4I7F-SNIE-O3M8F685";

// The extra zero bytes after the copy let a caller read the result as terminated text; both AES
// wrappers pass 0.
BYTE* CopyToNewBuffer(const ByteVec& bytes, size_t extra)
{
    auto* buffer = new BYTE[bytes.size() + extra];
    std::copy(bytes.begin(), bytes.end(), buffer);
    std::fill(buffer + bytes.size(), buffer + bytes.size() + extra, BYTE{0});
    return buffer;
}

ByteVec MakeBytes(const BYTE* data, size_t length)
{
    // data is not read when length is 0, so a caller may pass null with a zero length.
    return length == 0 ? ByteVec() : ByteVec(data, data + length);
}

} // namespace

int AesCbcEncryptBuffer(const BYTE* key, const BYTE* iv, const BYTE* data, DWORD length, BYTE** out,
                        DWORD* outLength)
{
    ZQ_PD_Crypto_AES aes(MakeBytes(key, KeyBytes), ZQ_PD_Crypto_AES::ModeCbc);
    // With padding on, any length is accepted and the output grows to the next multiple of 16: a
    // 20-byte input gives 32 bytes, a 32-byte input gives 48.
    aes.padding = 1;
    aes.iv.assign(iv, iv + IvBytes);
    ByteVec cipherText;
    if (!aes.Encrypt(MakeBytes(data, length), cipherText, aes.iv)) return -1;
    *out = CopyToNewBuffer(cipherText, 0);
    *outLength = static_cast<DWORD>(cipherText.size());
    return 0;
}

int AesCbcDecryptBuffer(const BYTE* key, const BYTE* iv, const BYTE* data, DWORD length, BYTE** out,
                        DWORD* outLength)
{
    ZQ_PD_Crypto_AES aes(MakeBytes(key, KeyBytes), ZQ_PD_Crypto_AES::ModeCbc);
    aes.padding = 1;
    aes.iv.assign(iv, iv + IvBytes);
    ByteVec plainText;
    // Decrypt throws its own exception for an input that is not a multiple of 16 bytes or has a
    // bad final-block padding; both become -1 here, with *out untouched.
    try {
        if (!aes.Decrypt(MakeBytes(data, length), plainText, aes.iv)) return -1;
    } catch (const ZQ_PD_Crypto_AES::ZQ_PD_Cypto_AES_Exception&) {
        return -1;
    }
    *out = CopyToNewBuffer(plainText, 0);
    *outLength = static_cast<DWORD>(plainText.size());
    return 0;
}

int Sha256Buffer(const BYTE* data, DWORD length, BYTE* digest32)
{
    ZQ_PD_Crypto_SHA sha;
    ByteVec digest;
    if (!sha.Sha256(MakeBytes(data, length), digest)) return BuiltinFailure;
    // The digest is 32 bytes, so digest32 must have room for that many.
    std::copy(digest.begin(), digest.end(), digest32);
    return 0;
}

void FillRandomBytes(BYTE* buffer, DWORD length)
{
    // The counter used to perturb a time-based seed; randomness now comes from the OS CSPRNG, but other
    // writers still read the counter, so it keeps advancing.
    RandomCounter.fetch_add(1, std::memory_order_relaxed);
    DWORD done = 0;
    while (done < length) {
        // RAND_bytes takes an int count, so a longer request is filled in chunks of at most
        // INT_MAX: a length of 0xFFFFFFFF takes three passes (INT_MAX, INT_MAX, 1).
        const int chunk = static_cast<int>(std::min<DWORD>(length - done, INT_MAX));
        if (RAND_bytes(buffer + done, chunk) != 1)
            throw std::runtime_error("the system random generator failed");
        done += static_cast<DWORD>(chunk);
    }
}

bool DecodeXorString(const char* text, BYTE** out, const BYTE* key32)
{
    if (text == nullptr || key32 == nullptr) return false;
    unsigned char* decodedRaw = nullptr;
    size_t decodedLength = 0;
    // On a decode failure nothing is allocated and *out keeps its old value.
    if (!Base64DecodeToBuffer(text, std::strlen(text), &decodedRaw, &decodedLength, true)) return false;
    // The decoded buffer is owned from here and freed with delete[] on every return.
    std::unique_ptr<unsigned char[]> decoded(decodedRaw);
    auto* result = new BYTE[decodedLength + 1];
    // Key bytes repeat every 32: the byte at index 32 is XORed with key32[0] again.
    for (size_t i = 0; i < decodedLength; ++i) result[i] = decoded[i] ^ key32[i % KeyBytes];
    // The trailing zero lets DecodeXorStringW read the result as a C string.
    result[decodedLength] = 0;
    *out = result;
    return true;
}

bool DecodeXorStringW(const std::wstring& text, std::wstring& out, const BYTE* key32)
{
    if (key32 == nullptr) return false;
    std::string narrow;
    // The -1 length converts up to the terminating NUL of the wide text.
    WideToMultiByte(CP_ACP, text.c_str(), -1, narrow);
    BYTE* decoded = nullptr;
    if (!DecodeXorString(narrow.c_str(), &decoded, key32)) return false;
    std::unique_ptr<BYTE[]> owner(decoded);
    // Bytes that are not UTF-8 mean a wrong key or a foreign name: report that rather than a stale output.
    return MultiByteToWide(CP_UTF8, reinterpret_cast<const char*>(decoded), out) != 0;
}

int GetBuiltinKeyAndIv(BYTE* key32, BYTE* iv16)
{
    ZQ_PD_Crypto_PBKDF2 pbkdf2;
    ByteVec derived;
    // The copies below take 48 derived bytes: the first 32 become the key, the next 16 the IV.
    if (!pbkdf2.DeriveKey(BuiltinSalt, BuiltinPassPhrase, derived)) return BuiltinFailure;
    std::copy_n(derived.begin(), KeyBytes, key32);
    std::copy_n(derived.begin() + KeyBytes, IvBytes, iv16);
    return 0;
}
