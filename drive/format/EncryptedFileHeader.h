#pragma once
// The 1024-byte header at the start of every encrypted backing file, its unpacked form used by the
// cloud worker, and the routines that build, read and write it. docs/file-format.md describes the
// bytes for anyone writing another reader.

#include "Common/crypto/ByteVec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Sizes and values of the on-disk form. Stored files and other agents depend on every one of them.
constexpr std::size_t kEncryptedFileHeaderSize = 1024;      // content starts at this backing offset
constexpr std::size_t kEncryptedFileHeaderFieldBytes = 131; // the rest of the header is zero
constexpr std::size_t kHeaderMagicSize = 15;
constexpr std::size_t kHeaderNonceSize = 32;
constexpr std::size_t kHeaderCheckSize = 10;
constexpr std::size_t kHeaderWrappedKeySize = 32;
constexpr std::uint8_t kHeaderVersion = 4;
constexpr std::uint8_t kKeyTypeNone = 0;
constexpr std::uint8_t kKeyTypeAes = 20;
constexpr std::uint8_t kPersonalLevel = 255; // level id of the personal key
constexpr char kHeaderMagic[] = "QUORV";

#pragma pack(push, 1)
// The packed on-disk header. Key lengths are big-endian; word16 is kept as the two bytes it is.
struct EncryptedFileHeader {
    char magic[15];               // "QUORV" and ten NUL bytes
    std::uint8_t version;         // 4
    std::uint8_t word16[2];       // 00 01, never tested
    std::uint8_t nonce[32];       // new random bytes for every header built
    std::uint8_t check[10];       // key check value of the file key over the nonce
    std::uint8_t level;           // level id of the key that wraps slot 1
    std::uint8_t keyType1;        // 20 AES, 0 none
    std::uint8_t keyLength1[2];   // big-endian, 32
    std::uint8_t wrappedKey1[32]; // file key under the level key
    std::uint8_t keyType2;        // 20 AES, 0 none
    std::uint8_t keyLength2[2];   // big-endian, 32
    std::uint8_t wrappedKey2[32]; // file key under the transfer or personal key, or zero
    std::uint8_t reserved[893];   // zero
};
#pragma pack(pop)

static_assert(sizeof(EncryptedFileHeader) == kEncryptedFileHeaderSize);
static_assert(offsetof(EncryptedFileHeader, magic) == 0);
static_assert(offsetof(EncryptedFileHeader, version) == 15);
static_assert(offsetof(EncryptedFileHeader, word16) == 16);
static_assert(offsetof(EncryptedFileHeader, nonce) == 18);
static_assert(offsetof(EncryptedFileHeader, check) == 50);
static_assert(offsetof(EncryptedFileHeader, level) == 60);
static_assert(offsetof(EncryptedFileHeader, keyType1) == 61);
static_assert(offsetof(EncryptedFileHeader, keyLength1) == 62);
static_assert(offsetof(EncryptedFileHeader, wrappedKey1) == 64);
static_assert(offsetof(EncryptedFileHeader, keyType2) == 96);
static_assert(offsetof(EncryptedFileHeader, keyLength2) == 97);
static_assert(offsetof(EncryptedFileHeader, wrappedKey2) == 99);
static_assert(offsetof(EncryptedFileHeader, reserved) == kEncryptedFileHeaderFieldBytes);

// The unpacked header. The stored key lengths are not kept: they are the sizes of the key vectors.
struct EncryptedFileHeaderRecord {
    char magic[15];
    std::uint8_t version;
    std::uint16_t word16; // bytes 16-17 as they stand (memory order, not a number)
    ByteVec nonce;
    ByteVec check;
    std::uint8_t level;
    std::uint8_t keyType1;
    ByteVec wrappedKey1;
    std::uint8_t keyType2;
    ByteVec wrappedKey2;

    // Zero magic, version and word16, a 32-byte zero nonce, level 0, both key types 20, empty check
    // and key vectors.
    EncryptedFileHeaderRecord();

    // Copies every field; both key vectors get the full 32 slot bytes whatever the stored lengths say.
    bool FromHeader(EncryptedFileHeader header);
    // Takes the first 131 bytes as a packed header. Fewer than 131 bytes: false, record untouched.
    bool FromBytes(ByteVec bytes);
    // Resizes out to 1024 bytes (existing bytes kept, new ones zero) and writes every field at its
    // offset. Each vector contributes at most its slot's size; a short one is zero-filled, and a key
    // slot's stored length is the number of key bytes written (0 for an empty vector).
    bool ToBytes(ByteVec& out) const;
};

// Zeroes the whole header (the 131 field bytes and the reserved bytes).
void ClearEncryptedFileHeader(EncryptedFileHeader& header);

// Fills magic, version, word16, a new nonce, the check value and slot 1 of a header the caller has
// zeroed. Key type 0 or a level key that does not decode or wrap gives false; a key type other than
// 0 and 20, or a file key that is not 32 bytes, gives false with the header untouched. A failed check
// value zeroes the header.
bool BuildEncryptedFileHeader(std::uint8_t level, std::uint8_t keyType, const std::vector<char>& levelKeyText,
                              const ByteVec& fileKey, EncryptedFileHeader& header);

// Fills slot 2: the key type, length 00 20, and the file key wrapped with the given key. Key type 0
// leaves the slot empty (type 0, length 32, zero bytes) and gives false; a type other than 0 and 20
// or a file key that is not 32 bytes gives false with the header untouched.
bool SetTransferKeySlot(std::uint8_t keyType, const std::vector<char>& levelKeyText, const ByteVec& fileKey,
                        EncryptedFileHeader& header);

// The same two with the level key already decoded (DecodeLevelKeyText), for holders that keep the
// decoded keys of their level-key table.
bool BuildEncryptedFileHeader(std::uint8_t level, std::uint8_t keyType, const ByteVec& levelKey,
                              const ByteVec& fileKey, EncryptedFileHeader& header);
bool SetTransferKeySlot(std::uint8_t keyType, const ByteVec& levelKey, const ByteVec& fileKey,
                        EncryptedFileHeader& header);

// Reads the first 1024 bytes from the current position of an open file (the position is left after
// them) and parses them. False for a failed or short read, a magic other than "QUORV" followed by NUL,
// or a stored key length above 32; the header is written only on success. A stored length below 32
// copies that many key bytes and leaves the rest of the slot as it was in the caller's header.
bool ReadEncryptedFileHeader(int fd, EncryptedFileHeader& header);
// The same over the first bytes of a buffer (which must hold at least 1024 bytes).
bool ReadEncryptedFileHeader(const unsigned char* data, std::size_t size, EncryptedFileHeader& header);

// The 1024-byte on-disk form: an output of another size is replaced by 1024 zero bytes (one of exactly
// 1024 bytes keeps bytes 131-1023); then the 131 field bytes are copied to its start.
bool SerializeEncryptedFileHeader(const EncryptedFileHeader& header, ByteVec& out);
