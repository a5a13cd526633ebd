/*
 * Builds, parses and writes the 1024-byte header of an encrypted file, and converts it to and from
 * the unpacked EncryptedFileHeaderRecord. BuildEncryptedFileHeader fills the magic, version,
 * nonce, check value and key slot 1. SetTransferKeySlot then fills slot 2.
 * SerializeEncryptedFileHeader writes the packed bytes, and ReadEncryptedFileHeader parses them
 * back after checking the magic and both key lengths. Text level keys are decoded under
 * KeySlotMutex and wiped after the one call, and every wrap of the file key also runs under that
 * mutex.
 */
#include "drive/format/EncryptedFileHeader.h"

#include "Common/crypto/ZQ_PD_Base64.h"
#include "drive/format/FileCrypto.h"
#include "platform/sys/Descriptors.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Stores a length as two big-endian bytes, so 32 becomes 00 20. Only the low 16 bits survive, and
// every caller passes at most 32.
void PutLength(std::uint8_t* at, std::size_t length)
{
    at[0] = static_cast<std::uint8_t>(length >> 8);
    at[1] = static_cast<std::uint8_t>(length);
}

// Reverses PutLength: the bytes 00 20 give 32.
std::size_t GetLength(const std::uint8_t* at)
{
    return (std::size_t{at[0]} << 8) | at[1];
}

// Copies at most `size` bytes of a vector into a slot and zero-fills the rest of the slot.
void PutSlot(unsigned char* at, std::size_t size, const ByteVec& bytes)
{
    const std::size_t n = std::min(size, bytes.size());
    if (n != 0) std::memcpy(at, bytes.data(), n);
    // n never exceeds size, so the fill length cannot underflow. An empty vector zero-fills the
    // whole slot.
    std::memset(at + n, 0, size - n);
}

// Wraps the file key with a decoded level key. The caller holds KeySlotMutex.
bool WrapWithLevelKey(const ByteVec& levelKey, const ByteVec& fileKey, ByteVec& wrapped)
{
    if (levelKey.empty()) return false;
    // AesCbcZeroIv turns padding off, so a 32-byte file key wraps to exactly 32 bytes. Any other
    // result size gives false, so the 32-byte copies done by the callers never read past the
    // vector.
    return AesCbcEncryptZeroIv(levelKey, fileKey, wrapped) && wrapped.size() == kHeaderWrappedKeySize;
}

// The text forms decode the level key for the one call and wipe it after.
template <typename Fill> bool WithDecodedLevelKey(const std::vector<char>& levelKeyText, Fill&& fill)
{
    // If decoding fails, DecodeLevelKeyText leaves levelKey empty, so fill sees an empty key and
    // the wrap returns false.
    ByteVec levelKey;
    {
        std::lock_guard<std::mutex> lock(KeySlotMutex);
        DecodeLevelKeyText(levelKeyText, levelKey);
    }
    // fill runs after the lock is released because the byte-key forms lock KeySlotMutex
    // themselves. std::mutex is not recursive, so still holding it here would deadlock.
    const bool ok = fill(levelKey);
    OPENSSL_cleanse(levelKey.data(), levelKey.size());
    return ok;
}

} // namespace

EncryptedFileHeaderRecord::EncryptedFileHeaderRecord()
    : magic{}, version(0), word16(0), nonce(kHeaderNonceSize, 0), level(0), keyType1(kKeyTypeAes),
      keyType2(kKeyTypeAes)
{
}

bool EncryptedFileHeaderRecord::FromHeader(EncryptedFileHeader header)
{
    std::memcpy(magic, header.magic, sizeof magic);
    version = header.version;
    std::memcpy(&word16, header.word16, sizeof word16);
    nonce.assign(header.nonce, header.nonce + sizeof header.nonce);
    check.assign(header.check, header.check + sizeof header.check);
    level = header.level;
    keyType1 = header.keyType1;
    wrappedKey1.assign(header.wrappedKey1, header.wrappedKey1 + sizeof header.wrappedKey1);
    keyType2 = header.keyType2;
    wrappedKey2.assign(header.wrappedKey2, header.wrappedKey2 + sizeof header.wrappedKey2);
    return true;
}

bool EncryptedFileHeaderRecord::FromBytes(ByteVec bytes)
{
    if (bytes.size() < kEncryptedFileHeaderFieldBytes) return false;
    EncryptedFileHeader header;
    ClearEncryptedFileHeader(header);
    // Only the 131 field bytes are copied. The reserved bytes stay zero from the clear above.
    std::memcpy(&header, bytes.data(), kEncryptedFileHeaderFieldBytes);
    return FromHeader(header);
}

bool EncryptedFileHeaderRecord::ToBytes(ByteVec& out) const
{
    out.resize(kEncryptedFileHeaderSize, 0);
    unsigned char* p = out.data();
    std::memcpy(p + offsetof(EncryptedFileHeader, magic), magic, sizeof magic);
    p[offsetof(EncryptedFileHeader, version)] = version;
    std::memcpy(p + offsetof(EncryptedFileHeader, word16), &word16, sizeof word16);
    PutSlot(p + offsetof(EncryptedFileHeader, nonce), kHeaderNonceSize, nonce);
    PutSlot(p + offsetof(EncryptedFileHeader, check), kHeaderCheckSize, check);
    p[offsetof(EncryptedFileHeader, level)] = level;
    p[offsetof(EncryptedFileHeader, keyType1)] = keyType1;
    // The stored length is the number of key bytes actually written: a 40-byte vector stores 32,
    // and an empty one stores 0.
    PutLength(p + offsetof(EncryptedFileHeader, keyLength1),
              std::min(wrappedKey1.size(), kHeaderWrappedKeySize));
    PutSlot(p + offsetof(EncryptedFileHeader, wrappedKey1), kHeaderWrappedKeySize, wrappedKey1);
    p[offsetof(EncryptedFileHeader, keyType2)] = keyType2;
    PutLength(p + offsetof(EncryptedFileHeader, keyLength2),
              std::min(wrappedKey2.size(), kHeaderWrappedKeySize));
    PutSlot(p + offsetof(EncryptedFileHeader, wrappedKey2), kHeaderWrappedKeySize, wrappedKey2);
    return true;
}

void ClearEncryptedFileHeader(EncryptedFileHeader& header)
{
    std::memset(&header, 0, sizeof header);
}

bool BuildEncryptedFileHeader(std::uint8_t level, std::uint8_t keyType, const std::vector<char>& levelKeyText,
                              const ByteVec& fileKey, EncryptedFileHeader& header)
{
    return WithDecodedLevelKey(levelKeyText, [&](const ByteVec& levelKey) {
        return BuildEncryptedFileHeader(level, keyType, levelKey, fileKey, header);
    });
}

bool BuildEncryptedFileHeader(std::uint8_t level, std::uint8_t keyType, const ByteVec& levelKey,
                              const ByteVec& fileKey, EncryptedFileHeader& header)
{
    // Both checks come before any write, so a rejected call leaves the header untouched.
    if (keyType != kKeyTypeNone && keyType != kKeyTypeAes) return false;
    if (fileKey.size() != kFileKeySize) return false;

    std::memset(header.magic, 0, sizeof header.magic);
    // Only the five letters are copied. The zeroed magic supplies the NUL and the ten padding
    // bytes that the reader compares against.
    std::memcpy(header.magic, kHeaderMagic, std::strlen(kHeaderMagic));
    header.version = kHeaderVersion;
    header.word16[0] = 0;
    header.word16[1] = 1;

    ByteVec nonce;
    ByteVec check;
    header.keyType1 = keyType;
    // MakeKeyCheckValue encrypts the nonce under the file key and keeps ten SHA-1 digest bytes.
    // Either failure wipes the whole header.
    if (!GenerateRandomKey(nonce) || !MakeKeyCheckValue(fileKey, nonce, check)) {
        ClearEncryptedFileHeader(header);
        return false;
    }
    // Key type 0 returns here with keyType1 already set to 0. The generated nonce and check value
    // are dropped and never reach the header.
    if (keyType == kKeyTypeNone) return false;

    ByteVec wrapped;
    {
        std::lock_guard<std::mutex> lock(KeySlotMutex);
        if (!WrapWithLevelKey(levelKey, fileKey, wrapped)) return false;
    }
    // Level, nonce, check value and slot 1 are written only after the wrap succeeds. A failed wrap
    // leaves them as the caller had them.
    header.level = level;
    std::memcpy(header.nonce, nonce.data(), kHeaderNonceSize);
    std::memcpy(header.check, check.data(), kHeaderCheckSize);
    std::memcpy(header.wrappedKey1, wrapped.data(), kHeaderWrappedKeySize);
    PutLength(header.keyLength1, kHeaderWrappedKeySize);
    return true;
}

bool SetTransferKeySlot(std::uint8_t keyType, const std::vector<char>& levelKeyText, const ByteVec& fileKey,
                        EncryptedFileHeader& header)
{
    return WithDecodedLevelKey(levelKeyText, [&](const ByteVec& levelKey) {
        return SetTransferKeySlot(keyType, levelKey, fileKey, header);
    });
}

bool SetTransferKeySlot(std::uint8_t keyType, const ByteVec& levelKey, const ByteVec& fileKey,
                        EncryptedFileHeader& header)
{
    if (keyType != kKeyTypeNone && keyType != kKeyTypeAes) return false;
    if (fileKey.size() != kFileKeySize) return false;
    // Type, length and zeroed bytes are set before the type-0 test, which is why key type 0 leaves
    // an empty slot reading type 0, length 32.
    header.keyType2 = keyType;
    PutLength(header.keyLength2, kHeaderWrappedKeySize);
    std::memset(header.wrappedKey2, 0, sizeof header.wrappedKey2);
    if (keyType == kKeyTypeNone) return false;

    // The lock covers the wrap and the copy into the header, and it is released on return.
    std::lock_guard<std::mutex> lock(KeySlotMutex);
    ByteVec wrapped;
    // A failed wrap returns with slot 2 already zeroed and its type and length set.
    if (!WrapWithLevelKey(levelKey, fileKey, wrapped)) return false;
    std::memcpy(header.wrappedKey2, wrapped.data(), kHeaderWrappedKeySize);
    return true;
}

bool ReadEncryptedFileHeader(const unsigned char* data, std::size_t size, EncryptedFileHeader& header)
{
    if (data == nullptr || size < kEncryptedFileHeaderSize) return false;
    EncryptedFileHeader stored;
    // Parsing works on a local copy, so the caller's header changes only after every check passes.
    std::memcpy(&stored, data, sizeof stored);
    // Compared as a NUL-terminated string: the five letters and then a NUL.
    if (std::memcmp(stored.magic, kHeaderMagic, sizeof kHeaderMagic) != 0) return false;
    const std::size_t length1 = GetLength(stored.keyLength1);
    const std::size_t length2 = GetLength(stored.keyLength2);
    // A longer stored length would run past the 32-byte slot.
    if (length1 > kHeaderWrappedKeySize || length2 > kHeaderWrappedKeySize) return false;

    std::memcpy(header.magic, stored.magic, sizeof header.magic);
    header.version = stored.version;
    std::memcpy(header.word16, stored.word16, sizeof header.word16);
    std::memcpy(header.nonce, stored.nonce, sizeof header.nonce);
    std::memcpy(header.check, stored.check, sizeof header.check);
    header.level = stored.level;
    header.keyType1 = stored.keyType1;
    std::memcpy(header.keyLength1, stored.keyLength1, sizeof header.keyLength1);
    // Only the stored length is copied: a stored length of 16 copies 16 bytes and leaves the other
    // 16 as the caller had them. The reserved bytes are never copied.
    std::memcpy(header.wrappedKey1, stored.wrappedKey1, length1);
    header.keyType2 = stored.keyType2;
    std::memcpy(header.keyLength2, stored.keyLength2, sizeof header.keyLength2);
    std::memcpy(header.wrappedKey2, stored.wrappedKey2, length2);
    return true;
}

bool ReadEncryptedFileHeader(int fd, EncryptedFileHeader& header)
{
    unsigned char buffer[kEncryptedFileHeaderSize];
    // A read of fewer than 1024 bytes reaches the buffer form with a smaller size and fails its
    // size check there.
    const auto got = tarvel::platform::sys::ReadUpTo(fd, buffer, sizeof buffer);
    if (!got) return false;
    return ReadEncryptedFileHeader(buffer, *got, header);
}

bool SerializeEncryptedFileHeader(const EncryptedFileHeader& header, ByteVec& out)
{
    if (out.size() != kEncryptedFileHeaderSize) out.assign(kEncryptedFileHeaderSize, 0);
    // Only the 131 field bytes come from the header. The header's reserved bytes are never copied
    // into out.
    std::memcpy(out.data(), &header, kEncryptedFileHeaderFieldBytes);
    return true;
}
