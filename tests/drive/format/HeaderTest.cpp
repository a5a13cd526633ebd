// The packed header: bytes at their offsets, its builders, the record, serialising and the reader.

#include "drive/format/EncryptedFileHeader.h"
#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace tarvel::test;

namespace {

// Three different patterns, so slot 1, slot 2 and the wrapped file key can be told apart in the
// bytes.
const Bytes kLevelKey = oracle::Pattern(32, 0x31);
const Bytes kTransferKey = oracle::Pattern(32, 0x62);
const Bytes kFileKey = oracle::Pattern(32, 0xA7);

// No bounds check: callers keep offset + size within b.
Bytes Slice(const Bytes& b, size_t offset, size_t size)
{
    return Bytes(b.begin() + offset, b.begin() + offset + size);
}

// Serialising into an empty vector yields the full 1024-byte header, as the layout test asserts.
Bytes Serialized(const EncryptedFileHeader& h)
{
    ByteVec out;
    EXPECT_TRUE(SerializeEncryptedFileHeader(h, out));
    return out;
}

// Slot 1 wraps kFileKey under kLevelKey. With withSlot2, slot 2 wraps the same file key under
// kTransferKey.
EncryptedFileHeader BuiltHeader(uint8_t level, bool withSlot2)
{
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    EXPECT_TRUE(BuildEncryptedFileHeader(level, kKeyTypeAes, oracle::Base64Chars(kLevelKey), kFileKey, h));
    if (withSlot2) {
        EXPECT_TRUE(SetTransferKeySlot(kKeyTypeAes, oracle::Base64Chars(kTransferKey), kFileKey, h));
    }
    return h;
}

// Writes bytes to a file in a temporary folder and opens it for reading.
class HeaderFile {
public:
    // Writes, closes and reopens read-only, so reads start at offset 0 and the descriptor's
    // position belongs to the reader alone.
    explicit HeaderFile(const Bytes& bytes) : path_(dir_ / "f.QUORV")
    {
        int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        fd_ = ::open(path_.c_str(), O_RDONLY);
        EXPECT_GE(fd_, 0);
    }
    ~HeaderFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    // Declared before path_ so it is built first; the constructor's path_ initialiser uses dir_.
    TempDir dir_{"format"};
    std::filesystem::path path_;
    // -1 until the constructor opens the file; the destructor closes whatever it holds.
    int fd_ = -1;
};

} // namespace

TEST(HeaderLayout, BuiltHeaderBytesAtTheirOffsets)
{
    const Bytes disk = Serialized(BuiltHeader(3, true));
    ASSERT_EQ(disk.size(), 1024u);
    // The nonce is random, so it is read from the output and fed to the oracle for the check value
    // instead of being fixed in the table.
    const Bytes nonce = Slice(disk, 18, 32);
    // Fields sit back to back: magic 0 to 14, version 15, word16 16 to 17, nonce 18 to 49, check
    // 50 to 59, level 60, slot 1 61 to 95, slot 2 96 to 130, then 893 reserved zero bytes up to
    // 1024. Lengths are two bytes big-endian, 0020 being 32.
    struct Field {
        const char* name;
        size_t offset;
        Bytes expected;
    } table[] = {
        {"magic", 0, FromHex("51554f5256 00000000000000000000")},
        {"version", 15, FromHex("04")},
        {"word16", 16, FromHex("0001")},
        {"check", 50, oracle::CheckValue(kFileKey, nonce)},
        {"level", 60, FromHex("03")},
        {"keyType1", 61, FromHex("14")},
        {"keyLength1", 62, FromHex("0020")},
        {"wrappedKey1", 64, oracle::AesCbcZeroIv(kLevelKey, kFileKey, true)},
        {"keyType2", 96, FromHex("14")},
        {"keyLength2", 97, FromHex("0020")},
        {"wrappedKey2", 99, oracle::AesCbcZeroIv(kTransferKey, kFileKey, true)},
        {"reserved", 131, Bytes(893, 0)},
    };
    for (const auto& f : table)
        EXPECT_EQ(ToHex(Slice(disk, f.offset, f.expected.size())), ToHex(f.expected))
            << f.name << " at " << f.offset;
    EXPECT_NE(nonce, Bytes(32, 0));
    EXPECT_NE(Slice(Serialized(BuiltHeader(3, true)), 18, 32), nonce) << "every header gets a new nonce";
}

TEST(HeaderLayout, FreshHeaderHasEmptySlot2)
{
    const Bytes disk = Serialized(BuiltHeader(1, false));
    // Slot 2's 35 bytes (type, two-byte length and 32 key bytes) are all zero when no transfer key
    // was set, while slot 1 still records length 32.
    EXPECT_EQ(ToHex(Slice(disk, 96, 35)), ToHex(Bytes(35, 0)));
    EXPECT_EQ(ToHex(Slice(disk, 62, 2)), "0020");
}

TEST(HeaderBuild, KeyTypeZeroKeepsMagicVersionAndTypeButNoKey)
{
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    // Key type none makes the build fail, yet magic, version and word16 are still written. The
    // level byte, slot 1 type, length and key stay zero.
    EXPECT_FALSE(BuildEncryptedFileHeader(2, kKeyTypeNone, oracle::Base64Chars(kLevelKey), kFileKey, h));
    const Bytes disk = Serialized(h);
    EXPECT_EQ(ToHex(Slice(disk, 0, 18)), "51554f52560000000000000000000004"
                                         "0001");
    EXPECT_EQ(disk[60], 0);
    EXPECT_EQ(disk[61], 0);
    EXPECT_EQ(Slice(disk, 62, 34), Bytes(34, 0));
}

TEST(HeaderBuild, RefusalsLeaveSlotKeyBytesAlone)
{
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    // Other key types and file keys of the wrong size: header untouched.
    EXPECT_FALSE(BuildEncryptedFileHeader(2, 7, oracle::Base64Chars(kLevelKey), kFileKey, h));
    EXPECT_FALSE(
        BuildEncryptedFileHeader(2, kKeyTypeAes, oracle::Base64Chars(kLevelKey), oracle::Pattern(31, 0), h));
    EXPECT_EQ(Serialized(h), Bytes(1024, 0));
    // A level key that does not decode, or decodes to an unusable length: no slot 1.
    for (const auto& text :
         {std::vector<char>{}, std::vector<char>{'%', '%'}, oracle::Base64Chars(oracle::Pattern(20, 1))}) {
        // Cleared each round so the zeros seen come from this build alone.
        ClearEncryptedFileHeader(h);
        EXPECT_FALSE(BuildEncryptedFileHeader(2, kKeyTypeAes, text, kFileKey, h));
        const Bytes disk = Serialized(h);
        EXPECT_EQ(disk[60], 0);
        EXPECT_EQ(Slice(disk, 62, 34), Bytes(34, 0));
    }
    ClearEncryptedFileHeader(h);
    // An unknown slot 2 type is refused and writes nothing.
    EXPECT_FALSE(SetTransferKeySlot(9, oracle::Base64Chars(kTransferKey), kFileKey, h));
    EXPECT_EQ(Serialized(h), Bytes(1024, 0));
}

TEST(HeaderBuild, TransferSlotTypeZeroIsEmptyWithLength32)
{
    EncryptedFileHeader h = BuiltHeader(4, true);
    // Key type none on slot 2 returns false, yet it overwrites the transfer key set by BuiltHeader
    // with type 00, length 0020 and 32 zero key bytes.
    EXPECT_FALSE(SetTransferKeySlot(kKeyTypeNone, oracle::Base64Chars(kTransferKey), kFileKey, h));
    EXPECT_EQ(ToHex(Slice(Serialized(h), 96, 35)), "000020" + std::string(64, '0'));
}

TEST(HeaderSerialize, ReplacesWrongSizeAndKeepsReservedOfExact)
{
    const EncryptedFileHeader h = BuiltHeader(3, false);
    // An exact 1024-byte buffer is written in place: only the 131 field bytes change, and the
    // reserved 0xEE bytes stay.
    ByteVec out(1024, 0xEE);
    ASSERT_TRUE(SerializeEncryptedFileHeader(h, out));
    EXPECT_EQ(out[131], 0xEE);
    EXPECT_EQ(out[1023], 0xEE);
    EXPECT_EQ(Slice(out, 0, 131), Slice(Serialized(h), 0, 131));

    // A buffer of any other size is replaced whole, so the 5-byte vector becomes the normal
    // 1024-byte header with zero reserved bytes.
    ByteVec small(5, 0xEE);
    ASSERT_TRUE(SerializeEncryptedFileHeader(h, small));
    EXPECT_EQ(small, Serialized(h));
}

TEST(HeaderRecord, ToBytesOfBuiltHeaderEqualsSerialized)
{
    for (bool slot2 : {false, true}) {
        const EncryptedFileHeader h = BuiltHeader(5, slot2);
        EncryptedFileHeaderRecord record;
        ASSERT_TRUE(record.FromHeader(h));
        ByteVec out;
        ASSERT_TRUE(record.ToBytes(out));
        Bytes expected = Serialized(h);
        if (!slot2) {
            // The record keeps all 32 slot bytes whatever the stored length, so a never-set slot 2
            // (length 00 00) comes back with length 00 20 and 32 zero bytes, as the cloud worker expects.
            EXPECT_EQ(ToHex(Slice(expected, 97, 2)), "0000");
            expected[98] = 0x20;
        }
        EXPECT_EQ(ToHex(out), ToHex(expected)) << "slot2 " << slot2;

        EncryptedFileHeaderRecord fromBytes;
        // The record reads the 131 field bytes alone, and writing it again gives the same bytes as
        // the record built from the header.
        ASSERT_TRUE(fromBytes.FromBytes(Slice(Serialized(h), 0, 131)));
        ByteVec again;
        ASSERT_TRUE(fromBytes.ToBytes(again));
        EXPECT_EQ(again, out);
    }
}

TEST(HeaderRecord, FreshHeaderWithPresetSlot2TypeRoundTrips)
{
    // The cloud worker presets keyType2 to 20 and builds slot 1 only: slot 2 is typed 20 with zero bytes.
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    h.keyType2 = kKeyTypeAes;
    ASSERT_TRUE(BuildEncryptedFileHeader(3, kKeyTypeAes, oracle::Base64Chars(kLevelKey), kFileKey, h));
    EncryptedFileHeaderRecord record;
    record.FromHeader(h);
    ByteVec out;
    record.ToBytes(out);
    EXPECT_EQ(ToHex(Slice(out, 0, 5)), "51554f5256");
    EXPECT_EQ(out[15], 4);
    EXPECT_EQ(ToHex(Slice(out, 96, 35)), "140020" + std::string(64, '0'));
}

TEST(HeaderRecord, ConstructorDefaults)
{
    EncryptedFileHeaderRecord r;
    EXPECT_EQ(r.nonce, ByteVec(32, 0));
    EXPECT_EQ(r.level, 0);
    EXPECT_EQ(r.keyType1, 20);
    EXPECT_EQ(r.keyType2, 20);
    EXPECT_EQ(r.word16, 0);
    EXPECT_TRUE(r.check.empty() && r.wrappedKey1.empty() && r.wrappedKey2.empty());
    ByteVec out;
    ASSERT_TRUE(r.ToBytes(out));
    // 122 hex zeros are 61 zero bytes, covering offsets 0 to 60 with magic and version unset. Then
    // comes keyType1 14 (that is, 20) at 61 and a zero length at 62 to 63, since wrappedKey1 is
    // empty.
    EXPECT_EQ(ToHex(Slice(out, 0, 64)), std::string(122, '0') + "1400" + "00");
    EXPECT_EQ(ToHex(Slice(out, 96, 3)), "140000") << "an empty wrappedKey2 is written with length 00 00";
}

TEST(HeaderRecord, ToBytesWritesEveryFieldAndBoundsEachSlot)
{
    EncryptedFileHeaderRecord r;
    std::memcpy(r.magic, "QUORV\0\0\0\0\0\0\0\0\0\0", 15);
    r.version = 4;
    const unsigned char w[2] = {0x00, 0x01};
    // Copies raw bytes into the field; the expected 00 01 at offset 16 shows word16 goes out in
    // its in-memory byte order.
    std::memcpy(&r.word16, w, 2);
    r.nonce = oracle::Pattern(40, 1); // longer than its slot: only 32 bytes go out
    r.check = oracle::Pattern(4, 2);  // shorter: zero-filled
    r.level = 9;
    r.keyType1 = 20;
    r.wrappedKey1 = oracle::Pattern(16, 3);
    r.keyType2 = 0;
    r.wrappedKey2 = oracle::Pattern(64, 4);

    ByteVec out(1024, 0xEE);
    ASSERT_TRUE(r.ToBytes(out));
    Bytes check = oracle::Pattern(4, 2);
    check.resize(10, 0);
    Bytes key1 = oracle::Pattern(16, 3);
    key1.resize(32, 0);
    EXPECT_EQ(ToHex(Slice(out, 0, 18)), "51554f52560000000000000000000004"
                                        "0001");
    EXPECT_EQ(Slice(out, 18, 32), oracle::Pattern(32, 1));
    EXPECT_EQ(Slice(out, 50, 10), check);
    // Level 09, type 14, then slot 1 length 0010: the 16 bytes actually given, zero-padded to the
    // 32-byte slot.
    EXPECT_EQ(ToHex(Slice(out, 60, 4)), "09140010");
    EXPECT_EQ(Slice(out, 64, 32), key1);
    // Slot 2 gets length 0020 though 64 bytes were given: the slot holds 32, and only the first 32
    // go out.
    EXPECT_EQ(ToHex(Slice(out, 96, 3)), "000020");
    EXPECT_EQ(Slice(out, 99, 32), oracle::Pattern(32, 4));
    EXPECT_EQ(out[131], 0xEE) << "bytes past the fields are kept";

    // What it wrote is a header the reader accepts.
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    // The reader accepts this header even though slot 2 has type 0.
    EXPECT_TRUE(ReadEncryptedFileHeader(out.data(), out.size(), h));
    EXPECT_EQ(h.level, 9);
}

TEST(HeaderRecord, FromBytesNeeds131Bytes)
{
    EncryptedFileHeaderRecord r;
    r.level = 77;
    // 130 bytes is one short of 131, and the failed call leaves level at 77.
    EXPECT_FALSE(r.FromBytes(Bytes(130, 1)));
    EXPECT_EQ(r.level, 77);
    Bytes b(131, 0);
    b[60] = 6;
    EXPECT_TRUE(r.FromBytes(b));
    EXPECT_EQ(r.level, 6);
    // Both key slots come out as 32 bytes though the stored lengths here are zero.
    EXPECT_EQ(r.wrappedKey1.size(), 32u);
    EXPECT_EQ(r.wrappedKey2.size(), 32u);
}

TEST(HeaderReader, ReadsBuiltHeaderFromFileAndLeavesPositionAfterIt)
{
    const EncryptedFileHeader built = BuiltHeader(3, true);
    Bytes file = Serialized(built);
    // Three content bytes follow the header, to show the reader stops at 1024.
    file.insert(file.end(), {'c', 'o', 'n'});
    HeaderFile f(file);
    EncryptedFileHeader read;
    ClearEncryptedFileHeader(read);
    ASSERT_TRUE(ReadEncryptedFileHeader(f.fd(), read));
    // Compares only the first kEncryptedFileHeaderFieldBytes bytes of the two structs.
    EXPECT_EQ(std::memcmp(&read, &built, kEncryptedFileHeaderFieldBytes), 0);
    EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), 1024);
}

TEST(HeaderReader, Refusals)
{
    const Bytes good = Serialized(BuiltHeader(3, true));
    // The reader needs all 1024 bytes, unlike the record's 131, and rejects slot lengths past 32:
    // 33 in slot 1, and 01 00 (256) in slot 2.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"byte 5 not NUL",
         [&] {
             Bytes b = good;
             b[5] = 'X';
             return b;
         }()},
        {"wrong letters",
         [&] {
             Bytes b = good;
             b[0] = 'q';
             return b;
         }()},
        {"1023 bytes", Slice(good, 0, 1023)},
        {"131 bytes", Slice(good, 0, 131)},
        {"10 bytes", Slice(good, 0, 10)},
        {"empty", Bytes{}},
        {"slot 1 length 33",
         [&] {
             Bytes b = good;
             b[63] = 33;
             return b;
         }()},
        {"slot 2 length 256",
         [&] {
             Bytes b = good;
             b[97] = 1;
             b[98] = 0;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        EncryptedFileHeader h;
        ClearEncryptedFileHeader(h);
        HeaderFile f(c.bytes);
        EXPECT_FALSE(ReadEncryptedFileHeader(f.fd(), h)) << c.name;
        // Both the descriptor reader and the buffer reader refuse each case.
        EXPECT_FALSE(ReadEncryptedFileHeader(c.bytes.data(), c.bytes.size(), h)) << c.name;
        EXPECT_EQ(Serialized(h), Bytes(1024, 0)) << c.name << ": the header is written only on success";
    }
    EncryptedFileHeader h;
    // An invalid descriptor is refused; h is left uninitialised and not inspected.
    EXPECT_FALSE(ReadEncryptedFileHeader(-1, h));
}

TEST(HeaderReader, ShortStoredLengthKeepsRestOfCallersSlot)
{
    Bytes disk = Serialized(BuiltHeader(3, true));
    disk[63] = 16;
    EncryptedFileHeader h;
    ClearEncryptedFileHeader(h);
    // Fills the caller's slot with 0xCC so bytes the reader leaves untouched can be seen after the
    // read.
    std::memset(h.wrappedKey1, 0xCC, sizeof h.wrappedKey1);
    ASSERT_TRUE(ReadEncryptedFileHeader(disk.data(), disk.size(), h));
    EXPECT_EQ(Bytes(h.wrappedKey1, h.wrappedKey1 + 16), Slice(disk, 64, 16));
    // The second 16 bytes keep the caller's 0xCC: the reader copies only the stored length of 16.
    EXPECT_EQ(Bytes(h.wrappedKey1 + 16, h.wrappedKey1 + 32), Bytes(16, 0xCC));
}

TEST(HeaderReader, UnwrapAndCheckValueOfReadHeaderFindTheFileKey)
{
    EncryptedFileHeader h;
    const Bytes disk = Serialized(BuiltHeader(3, true));
    ASSERT_TRUE(ReadEncryptedFileHeader(disk.data(), disk.size(), h));
    ByteVec key1, key2, check;
    // Each slot unwraps with its own key to the same file key.
    ASSERT_TRUE(DecodeSessionKey(h.keyType1, oracle::Base64Chars(kLevelKey),
                                 ByteVec(h.wrappedKey1, h.wrappedKey1 + 32), key1));
    ASSERT_TRUE(DecodeSessionKey(h.keyType2, oracle::Base64Chars(kTransferKey),
                                 ByteVec(h.wrappedKey2, h.wrappedKey2 + 32), key2));
    EXPECT_EQ(key1, kFileKey);
    EXPECT_EQ(key2, kFileKey);
    // The check value rebuilt from the unwrapped key and the header's 32-byte nonce matches the 10
    // stored bytes.
    ASSERT_TRUE(MakeKeyCheckValue(key1, ByteVec(h.nonce, h.nonce + 32), check));
    EXPECT_EQ(check, ByteVec(h.check, h.check + 10));
}
