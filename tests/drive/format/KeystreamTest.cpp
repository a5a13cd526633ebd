// The content keystream against OpenSSL's AES-256-CTR, its wrap and period, its refusals, and the
// per-file form against the per-call one.

#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"

#include <gtest/gtest.h>

#include <random>

using namespace tarvel::test;

namespace {

// Pattern(32, 0x11) gives 0x11, 0x18, 0x1F and so on: one AES-256 key shared by the tests below.
const Bytes kKey = oracle::Pattern(32, 0x11);

// Takes data by value, XORs the copy in place and returns it; the EXPECT records a refusal, but
// the copy is still returned.
Bytes Crypted(const Bytes& key, Bytes data, int64_t offset)
{
    EXPECT_TRUE(CryptFileContent(key, data, offset));
    return data;
}

} // namespace

TEST(CounterBlocks, PrefixThenBigEndianBlockNumber)
{
    // Filled with 0xAA first, so a block FillCounterBlocks skipped would not pass as zeros.
    Bytes buffer(kKeystreamSize, 0xAA);
    FillCounterBlocks(buffer.data());
    const Bytes prefix = FromHex(oracle::kCounterPrefixHex);
    // Up to block 255 the block number fits in the last byte, so the expected counter is seven
    // zero bytes and then that byte.
    for (size_t block : {size_t{0}, size_t{1}, size_t{0x7F}, size_t{255}}) {
        Bytes expected = prefix;
        const Bytes counter = FromHex("00000000000000" + ToHex(Bytes{static_cast<unsigned char>(block)}));
        expected.insert(expected.end(), counter.begin(), counter.end());
        EXPECT_EQ(ToHex(Bytes(buffer.begin() + 16 * block, buffer.begin() + 16 * block + 16)),
                  ToHex(expected))
            << "block " << block;
    }
}

TEST(Keystream, EqualsAes256CtrFromPrefixAndZeroCounter)
{
    for (unsigned char seed : {0x00, 0x11, 0xC3}) {
        const Bytes key = oracle::Pattern(32, seed);
        // Encrypting zeros shows the raw keystream; it can equal the oracle's 4096 bytes only when
        // kKeystreamSize is that length.
        const Bytes stream = Crypted(key, Bytes(kKeystreamSize, 0), 0);
        EXPECT_EQ(ToHex(stream), ToHex(oracle::FileKeystream(key))) << "key seed " << int(seed);
    }
}

TEST(Keystream, OffsetPicksKeystreamPositionAndWrapsAt4096)
{
    const Bytes ks = oracle::FileKeystream(kKey);
    const Bytes data = oracle::Pattern(3, 0x40);

    // 4095 is the last keystream position, so the next two bytes wrap to positions 0 and 1.
    const Bytes at4095 = Crypted(kKey, data, 4095);
    EXPECT_EQ(at4095[0], data[0] ^ ks[4095]);
    EXPECT_EQ(at4095[1], data[1] ^ ks[0]);
    EXPECT_EQ(at4095[2], data[2] ^ ks[1]);

    // A read at content offset 5000 starts at keystream position 904.
    EXPECT_EQ(Crypted(kKey, data, 5000)[0], data[0] ^ ks[904]);
}

TEST(Keystream, SameCallDecryptsAndPeriodIs4096)
{
    const Bytes plain = oracle::Pattern(10000, 0x05);
    const Bytes cipher = Crypted(kKey, plain, 0);
    EXPECT_NE(cipher, plain);
    // XOR with the same keystream undoes itself, so one call both encrypts and decrypts; offsets
    // 4096 and 12288 are 0 modulo the period and must give the same result.
    EXPECT_EQ(Crypted(kKey, cipher, 0), plain);
    EXPECT_EQ(Crypted(kKey, cipher, 4096), plain);
    EXPECT_EQ(Crypted(kKey, cipher, 3 * 4096), plain);
    // A buffer longer than the keystream meets it again after 4096 bytes.
    for (size_t i = 0; i + 4096 < cipher.size(); i += 997)
        EXPECT_EQ(cipher[i] ^ plain[i], cipher[i + 4096] ^ plain[i + 4096]);
}

TEST(Keystream, RefusesBadKeyOrNegativeOffsetAndLeavesDataUntouched)
{
    const Bytes plain = oracle::Pattern(100, 0x21);
    // Keys of 31, 33 and 0 bytes, and offsets -1 and INT64_MIN; both the one-shot call and
    // FileKeystream::Apply must refuse each and leave data as it was.
    struct Case {
        Bytes key;
        int64_t offset;
    } cases[] = {{oracle::Pattern(31, 1), 0},
                 {oracle::Pattern(33, 1), 0},
                 {Bytes{}, 0},
                 {kKey, -1},
                 {kKey, INT64_MIN}};
    for (const auto& c : cases) {
        Bytes data = plain;
        EXPECT_FALSE(CryptFileContent(c.key, data, c.offset)) << c.key.size() << " @" << c.offset;
        EXPECT_EQ(data, plain);

        FileKeystream stream(c.key);
        data = plain;
        EXPECT_FALSE(stream.Apply(data.data(), data.size(), c.offset));
        EXPECT_EQ(data, plain);
    }
    // A short key is already flagged by valid() right after construction.
    FileKeystream bad(oracle::Pattern(31, 1));
    EXPECT_FALSE(bad.valid());
}

TEST(Keystream, EmptyDataSucceeds)
{
    Bytes empty;
    EXPECT_TRUE(CryptFileContent(kKey, empty, 12345));
    FileKeystream stream(kKey);
    // A null pointer with length 0 is accepted and reports success.
    EXPECT_TRUE(stream.Apply(nullptr, 0, 7));
}

TEST(FileKeystreamForm, EqualsCryptFileContentAtRandomOffsetsAndLengths)
{
    // A fixed seed keeps the random lengths and offsets the same on every run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20261212);
    const Bytes key = oracle::Pattern(32, 0x77);
    FileKeystream stream(key);
    ASSERT_TRUE(stream.valid());
    // Lengths straddle the lane sizes of the XOR, the 4096-byte wrap and several periods.
    std::vector<size_t> lengths = {1, 7, 8, 9, 31, 32, 33, 127, 128, 129, 4095, 4096, 4097, 8191, 20000};
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 12000);
    for (size_t length : lengths) {
        // Offsets below 2^40 reach far past 4096, so only the offset modulo 4096 should decide the
        // keystream position.
        const int64_t offset = static_cast<int64_t>(rng() % (1ull << 40));
        Bytes data(length);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        // Start one byte into the buffer as well, so unaligned pointers are covered.
        for (size_t skew : {size_t{0}, size_t{1}}) {
            // For length 0, skew 1 would start past the end, so it is skipped.
            if (skew > length) continue;
            Bytes viaCall(data.begin() + skew, data.end());
            ASSERT_TRUE(CryptFileContent(key, viaCall, offset + skew));
            Bytes viaStream = data;
            // The stream form works on the buffer from position skew on; the expected side gets a
            // copy starting there, with the offset moved by the same skew.
            ASSERT_TRUE(stream.Apply(viaStream.data() + skew, length - skew, offset + skew));
            ASSERT_EQ(Bytes(viaStream.begin() + skew, viaStream.end()), viaCall)
                << "length " << length << " offset " << offset << " skew " << skew;
            // With skew 1, the byte before the range must be left alone.
            if (skew == 1 && length > 0) {
                EXPECT_EQ(viaStream[0], data[0]);
            }
        }
    }
}

TEST(FileKeystreamForm, RawKeyConstructorMatchesVectorForm)
{
    FileKeystream a(kKey);
    FileKeystream b(kKey.data(), kKey.size());
    Bytes x = oracle::Pattern(5000, 3), y = x;
    ASSERT_TRUE(a.Apply(x.data(), x.size(), 4000));
    ASSERT_TRUE(b.Apply(y.data(), y.size(), 4000));
    EXPECT_EQ(x, y);
    // A null key pointer gives an invalid keystream even with length 32.
    FileKeystream none(nullptr, 32);
    EXPECT_FALSE(none.valid());
}
