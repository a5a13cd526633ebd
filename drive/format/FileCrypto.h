#pragma once
// File keys, their wrap under level keys, the key check value, the content keystream and the name
// cipher of the safe-box drive. Every routine reports failure by its result and lets no exception out.
//
// Lock order: KeySlotMutex before KeyWrapMutex before AesMutex; CheckValueMutex before DigestMutex.
// None of them is taken while the access-log queue's mutex is held.

#include "Common/crypto/ByteVec.h"
#include "drive/format/EncryptedFileHeader.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Held by the key wrap and unwrap and by CryptFileContent.
extern std::mutex KeyWrapMutex;
// Held by DecodeSessionKey, the wrap step of the header builders and the name cipher.
extern std::mutex KeySlotMutex;
// Held around the digest step of MakeKeyCheckValue.
extern std::mutex CheckValueMutex;
// Counts generated keys: advanced by every GenerateRandomKey (-1 becomes 1, so it never returns to 0).
// The bytes themselves come from the operating system's CSPRNG, not from any seed.
extern std::atomic<std::int32_t> KeyRandomCounter;

// Keystream geometry: 256 counter blocks of 16 bytes, an 8-byte fixed prefix and a big-endian 64-bit
// block number. The prefix is two 32-bit constants stored in little-endian byte order.
constexpr std::size_t kKeystreamSize = 4096;
constexpr std::size_t kFileKeySize = 32;
constexpr std::uint32_t kCounterPrefixWord0 = 0x7A3C91E5; // bytes e5 91 3c 7a
constexpr std::uint32_t kCounterPrefixWord1 = 0x2D58B60F; // bytes 0f b6 58 2d

// The console line of a level key text that does not decode.
constexpr char kDecodeSessionKeyFailed[] = "decode session key failed\n";

// AES-CBC with a 16-byte zero IV and no padding; the key size (16, 24, 32) picks AES-128/192/256.
// The input must be a multiple of 16 bytes. Output written only on success.
bool AesCbcEncryptZeroIv(const ByteVec& key, const ByteVec& input, ByteVec& output);
bool AesCbcDecryptZeroIv(const ByteVec& key, const ByteVec& input, ByteVec& output);

// 32 bytes from the operating system's CSPRNG (file keys and header nonces). False only when the
// CSPRNG itself fails, and then the output is left as it was.
bool GenerateRandomKey(ByteVec& output);

// Unwraps a file key: key type 20 only; the level key text is Base64 (a text that yields nothing
// prints "decode session key failed\n" to the console).
bool DecodeSessionKey(std::uint8_t keyType, const std::vector<char>& levelKeyText, const ByteVec& wrappedKey,
                      ByteVec& fileKey);

// The same with the level key already decoded (DecodeLevelKeyText); an empty level key is a text that
// yielded nothing and prints the same line.
bool DecodeSessionKey(std::uint8_t keyType, const ByteVec& levelKey, const ByteVec& wrappedKey,
                      ByteVec& fileKey);

// The bytes of a level key text: Base64, up to a NUL that some holders keep at its end. False (and an
// empty key) when the text does not decode. Takes no lock of its own.
bool DecodeLevelKeyText(const std::vector<char>& levelKeyText, ByteVec& levelKey);

// The 10-byte check value: SHA-1 of AES-CBC(file key, zero IV, nonce), bytes 0 3 1 6 3 2 5 0 8 9.
bool MakeKeyCheckValue(const ByteVec& fileKey, const ByteVec& nonce, ByteVec& output);

// Writes the 256 counter blocks into a buffer of kKeystreamSize bytes.
void FillCounterBlocks(unsigned char* buffer);

// XORs data in place with the content keystream starting at the logical content offset (backing
// offset minus 1024); the same call encrypts and decrypts. A key that is not 32 bytes or a negative
// offset gives false and leaves the data untouched. Computes the keystream afresh under KeyWrapMutex
// on every call; FileKeystream is the form for repeated use with one key.
bool CryptFileContent(const ByteVec& fileKey, ByteVec& data, std::int64_t offset);
bool CryptFileContent(const ByteVec& fileKey, unsigned char* data, std::size_t length, std::int64_t offset);

// The content keystream of one file key, computed once and applied at any offset without a lock.
// Applying it gives exactly the bytes CryptFileContent gives for the same key and offset.
class FileKeystream {
public:
    // An object whose key is not 32 bytes (or whose keystream could not be made) is not valid() and
    // every Apply on it fails.
    explicit FileKeystream(const ByteVec& fileKey);
    FileKeystream(const unsigned char* fileKey, std::size_t keyLength);
    ~FileKeystream();
    FileKeystream(const FileKeystream&) = delete;
    FileKeystream& operator=(const FileKeystream&) = delete;

    bool valid() const { return valid_; }
    // False (data untouched) when not valid or when the offset is negative.
    bool Apply(unsigned char* data, std::size_t length, std::int64_t offset) const;

    // Every open of an encrypted file makes one and every close drops it; a few freed blocks are
    // kept for the next, since the allocator would otherwise hand 8 KiB back to the system and
    // fault it in again each time. The destructor has wiped a block before it is kept.
    static void* operator new(std::size_t size, std::align_val_t alignment);
    static void operator delete(void* block, std::align_val_t alignment) noexcept;

private:
    void Init(const unsigned char* fileKey, std::size_t keyLength);

    // The keystream twice over, so that any 4096 bytes starting at any phase are contiguous.
    alignas(64) unsigned char pad_[2 * kKeystreamSize];
    bool valid_ = false;
};

// One encrypted name component (no suffix): UTF-8 of the name, XORed with key[i mod 32], URL-safe
// Base64 with its padding. Only the first 32 key bytes are used; a shorter key, an empty name or a
// name that is not valid Unicode gives false.
bool EncryptFileName(std::wstring& output, const std::wstring& name, const std::vector<char>& key);
// The same with 32 raw key bytes (a null key gives false).
bool EncryptFileNameRawKey(std::wstring& output, const std::wstring& name, const unsigned char* key);
// The inverse. A component that does not decode, or whose bytes after the XOR are not UTF-8, gives false.
bool DecryptFileName(const std::wstring& encrypted, std::wstring& output, const std::vector<char>& key);
// The inverse for a component exactly in the form EncryptFileName writes (padded URL-safe Base64 and
// nothing else), with 32 raw key bytes. OtherForm: the text is in another form, which only
// DecryptFileName reads (the Base64 decoder behind it also takes blanks, '+' and '/', and other
// padding bits); output is then untouched.
enum class NameDecryption { Done, Failed, OtherForm };
NameDecryption DecryptWrittenFileName(std::wstring_view encrypted, const unsigned char* key, std::wstring& output);
