/*
 * Checks LoadFileKey against headers from the format code and hand-made headers, then
 * FILE_CONTEXT's defaults, keystream and handle closing. The fixture installs level keys in the
 * active parameters, Open writes bytes to a fresh temp file and returns a read handle at offset 0,
 * and Load runs LoadFileKey while capturing stdout, so each test compares the result, level, key,
 * key text, header and printed messages in one step.
 */
#include "tests/drive/box/BoxFixture.h"

#include "platform/win/Win32Error.h"

#include <cstring>
#include <fstream>
#include <functional>

namespace tarvel::test {
namespace {

using namespace boxoracle;

class FileKeyTest : public BoxFixture {
protected:
    void SetUp() override
    {
        BoxFixture::SetUp();
        LevelKeyMap keys;
        AddLevelKey(keys, 3, Base64Chars(k3));
        AddLevelKey(keys, 5, Base64Chars(k5));
        AddLevelKey(keys, 7, Base64Chars(k7));
        // Level 6 has a key entry whose text decodes to nothing; level 9 is left without any
        // entry, and 255 holds the personal key.
        AddLevelKey(keys, 6, std::vector<char>{}); // a key text that decodes to nothing
        AddLevelKey(keys, 255, Base64Chars(kPersonal));
        // para is already active from BoxFixture::SetUp, so LoadFileKey sees these keys.
        para.levelKeys.Replace(std::move(keys));
    }

    // Writes header + content to a new backing file and opens it for reading at its start.
    tarvel::platform::FileHandle Open(const Bytes& bytes)
    {
        // The counter gives every call its own file, f0, f1 and so on, so loops never reopen an
        // earlier file.
        const std::string path = (dir.path() / ("f" + std::to_string(files++))).string();
        // The temporary stream is flushed and closed at the end of this statement, before
        // CreateFileW opens the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::wstring wide = Utf8ToWide(path);
        tarvel::platform::FileHandle handle(
            CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(handle.valid());
        return handle;
    }

    static Bytes WithContent(Bytes header, const std::string& content)
    {
        header.insert(header.end(), content.begin(), content.end());
        return header;
    }

    static std::string ReadRest(HANDLE handle)
    {
        // At most 64 bytes are read, which covers the short contents these tests append.
        char buffer[64] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(handle, buffer, sizeof(buffer), &read, nullptr));
        return std::string(buffer, read);
    }

    // Compares every byte, padding included; Load zeroes the header with memset first, so
    // untouched padding matches.
    static bool IsZero(const EncryptedFileHeader& header)
    {
        EncryptedFileHeader zero;
        std::memset(&zero, 0, sizeof(zero));
        return std::memcmp(&header, &zero, sizeof(zero)) == 0;
    }

    struct Loaded {
        bool ok;
        std::uint8_t level;
        std::vector<char> keyText;
        Bytes key;
        EncryptedFileHeader header;
        std::string console;
    };

    Loaded Load(HANDLE handle, std::uint8_t level)
    {
        // The memset below matters for IsZero: value-initialization alone need not zero the
        // padding.
        Loaded out{};
        out.level = level;
        std::memset(&out.header, 0, sizeof(out.header));
        // Zeroed so a test can tell whether LoadFileKey wrote a key: plain files and early
        // failures leave all 32 bytes zero.
        unsigned char key[32] = {};
        testing::internal::CaptureStdout();
        // The level is passed in and read back, because the header's level replaces the one asked
        // for.
        out.ok = LoadFileKey(handle, out.level, out.keyText, key, out.header);
        out.console = testing::internal::GetCapturedStdout();
        out.key.assign(key, key + 32);
        return out;
    }

    const Bytes k3 = Pattern(32, 0x30), k5 = Pattern(32, 0x50), k7 = Pattern(32, 0x70);
    const Bytes kPersonal = Pattern(32, 0xF0);
    const Bytes fileKey = Pattern(32, 0xA5);
    const Bytes nonce = Pattern(32, 0x5A);
    int files = 0;
};

TEST_F(FileKeyTest, HeaderBuiltByTheFormatCode)
{
    EncryptedFileHeader built;
    ClearEncryptedFileHeader(built);
    ASSERT_TRUE(BuildEncryptedFileHeader(3, kKeyTypeAes, Base64Chars(k3), fileKey, built));
    ByteVec bytes;
    ASSERT_TRUE(SerializeEncryptedFileHeader(built, bytes));
    // The wrapped key is what OpenSSL makes of the file key under the level key.
    ASSERT_EQ(Bytes(built.wrappedKey1, built.wrappedKey1 + 32), AesCbcZeroIv(k3, fileKey, true));

    // "content" follows the header so that ReadRest can show where LoadFileKey left the file
    // position.
    auto file = Open(WithContent(bytes, "content"));
    Loaded got = Load(file.get(), 3);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.console, "");
    EXPECT_EQ(got.level, 3);
    EXPECT_EQ(got.key, fileKey);
    EXPECT_EQ(got.keyText, Base64Chars(k3));
    EXPECT_EQ(std::memcmp(&got.header, &built, sizeof(built)), 0);
    EXPECT_EQ(ReadRest(file.get()), "content") << "the position must be right after the header";
}

TEST_F(FileKeyTest, TheHeaderNamesTheLevel)
{
    // Asked for level 3, the header says 5: the result takes level 5 and unwraps with k5.
    auto file = Open(WithContent(HandMadeHeader(5, fileKey, nonce, k5, {}), "x"));
    Loaded got = Load(file.get(), 3);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.level, 5);
    EXPECT_EQ(got.key, fileKey);
    EXPECT_EQ(got.keyText, Base64Chars(k5));
    EXPECT_EQ(Bytes(got.header.check, got.header.check + 10), CheckValue(fileKey, nonce));
}

TEST_F(FileKeyTest, PersonalSafeUsesSlotTwoEvenWhenSlotOnesLevelIsMissing)
{
    // Slot 1 under level 9, which has no key; slot 2 under the personal key.
    Bytes header = HandMadeHeader(9, fileKey, nonce, k7, kPersonal);
    auto file = Open(WithContent(header, "mine"));
    // Level 255 selects slot 2 and the personal key, so slot 1's keyless level 9 is never looked
    // up.
    Loaded got = Load(file.get(), kPersonalSafeLevel);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.console, "");
    EXPECT_EQ(got.level, 255);
    EXPECT_EQ(got.key, fileKey);
    EXPECT_EQ(got.keyText, Base64Chars(kPersonal));
    EXPECT_EQ(ReadRest(file.get()), "mine");
}

TEST_F(FileKeyTest, PlainFilesReadNothing)
{
    Bytes header = HandMadeHeader(3, fileKey, nonce, k3, {});
    auto file = Open(header);
    // Level 0 reads nothing: the call succeeds, the key stays zero and the position stays at 0, so
    // the magic reads back.
    Loaded got = Load(file.get(), 0);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.console, "");
    EXPECT_EQ(got.level, 0);
    EXPECT_EQ(got.key, Bytes(32, 0));
    EXPECT_EQ(ReadRest(file.get()).substr(0, 5), "QUORV");
}

TEST_F(FileKeyTest, DamagedHeaders)
{
    const Bytes good = HandMadeHeader(3, fileKey, nonce, k3, {});
    Bytes tamperedWrap = good;
    // Byte 69 lies inside slot 1's wrapped key (64..95); unwrapping still gives a key, just not
    // fileKey.
    tamperedWrap[64 + 5] ^= 0x01;
    // What the tampered slot unwraps to: the check value rejects it, and the key output keeps it.
    const Bytes wrongKey =
        AesCbcZeroIv(k3, Bytes(tamperedWrap.begin() + 64, tamperedWrap.begin() + 96), false);

    struct Case {
        std::string label;
        std::function<Bytes()> bytes;
        std::uint8_t level;
        std::string console;
        Bytes key;
    };
    const Bytes zero(32, 0);
    // Each case builds a fresh file with "content" appended. The expected console strings are
    // exactly what LoadFileKey prints, one line per failing stage in order.
    const std::vector<Case> cases = {
        {"short file", [&] { return Bytes(good.begin(), good.begin() + 1000); }, 3, "", zero},
        {"empty file", [] { return Bytes{}; }, 3, "", zero},
        {"wrong magic",
         [&] {
             Bytes b = good;
             b[0] = 'X';
             return b;
         },
         3, "", zero},
        {"key length above 32",
         [&] {
             Bytes b = good;
             // Byte 63 is the key length; 33 exceeds the 32-byte limit.
             b[63] = 33;
             return b;
         },
         3, "", zero},
        {"level without a key", [&] { return HandMadeHeader(9, fileKey, nonce, k3, {}); }, 3,
         "level key dissapear\n", zero},
        {"personal file without slot 2", [&] { return HandMadeHeader(7, fileKey, nonce, k7, {}); }, 255,
         "get session key failed\nincorrect header\n", zero},
        {"level key that does not decode", [&] { return HandMadeHeader(6, fileKey, nonce, k3, {}); }, 3,
         "decode session key failed\nget session key failed\nincorrect header\n", zero},
        {"check value changed",
         [&] {
             Bytes b = good;
             // Byte 59 is the last check-value byte. The unwrap itself succeeds, so the key output
             // still holds fileKey.
             b[59] ^= 0x80;
             return b;
         },
         3, "incorrect header\n", fileKey},
        {"wrapped key changed", [&] { return tamperedWrap; }, 3, "incorrect header\n", wrongKey},
        {"wrapped under another key", [&] { return HandMadeHeader(3, fileKey, nonce, k5, {}); }, 3,
         "incorrect header\n", AesCbcZeroIv(k3, AesCbcZeroIv(k5, fileKey, true), false)},
    };
    for (const Case& c : cases) {
        auto file = Open(WithContent(c.bytes(), "content"));
        Loaded got = Load(file.get(), c.level);
        EXPECT_FALSE(got.ok) << c.label;
        EXPECT_EQ(got.console, c.console) << c.label;
        // On every failure the header output stays all zero, even when a key was already written.
        EXPECT_TRUE(IsZero(got.header)) << c.label;
        EXPECT_EQ(got.key, c.key) << c.label;
    }
}

TEST_F(FileKeyTest, NoActiveParametersMeansNoKey)
{
    // Without active parameters no level key can be found; TearDown resets the pointer anyway.
    ActiveMappingDiskPara = nullptr;
    auto file = Open(HandMadeHeader(3, fileKey, nonce, k3, {}));
    Loaded got = Load(file.get(), 3);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.console, "level key dissapear\n");
    EXPECT_TRUE(IsZero(got.header));
}

TEST(FileContext, NewContext)
{
    FILE_CONTEXT context;
    EXPECT_EQ(context.tag, "FILE_CONTEXT");
    // The tag is the 12-character text IsFileContext checks for; one character short of it is
    // rejected below.
    EXPECT_EQ(context.tag.size(), 12u);
    EXPECT_FALSE(context.handle.valid());
    EXPECT_EQ(context.level, 0);
    EXPECT_TRUE(context.realPath.empty());
    EXPECT_TRUE(context.boxName.empty());
    EXPECT_EQ(Bytes(context.fileKey, context.fileKey + 32), Bytes(32, 0));
    EXPECT_EQ(context.keystream, nullptr);
    EXPECT_TRUE(IsFileContext(&context));
    EXPECT_FALSE(IsFileContext(nullptr));
    context.tag = "FILE_CONTEX";
    EXPECT_FALSE(IsFileContext(&context));
}

TEST(FileContext, KeystreamMatchesOpenSslAtAnyOffset)
{
    const Bytes key = Pattern(32, 0xC3);
    FILE_CONTEXT context;
    ASSERT_TRUE(context.SetFileKey(3, key.data()));
    EXPECT_EQ(context.level, 3);
    EXPECT_EQ(Bytes(context.fileKey, context.fileKey + 32), key);

    for (std::size_t offset :
         {std::size_t{0}, std::size_t{17}, std::size_t{4000}, std::size_t{4096 * 3 + 5}}) {
        Bytes data = Pattern(300, 0x01);
        const Bytes plain = data;
        ASSERT_TRUE(context.CryptContent(data.data(), data.size(), static_cast<std::int64_t>(offset)));
        const Bytes stream = KeystreamAt(key, offset, data.size());
        for (std::size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(data[i], plain[i] ^ stream[i]) << offset << "+" << i;
    }
    unsigned char byte = 0;
    // A negative offset is refused.
    EXPECT_FALSE(context.CryptContent(&byte, 1, -1));

    // Setting level 0 succeeds but clears the key, so there is no keystream afterwards.
    ASSERT_TRUE(context.SetFileKey(0, key.data()));
    EXPECT_EQ(Bytes(context.fileKey, context.fileKey + 32), Bytes(32, 0));
    EXPECT_FALSE(context.CryptContent(&byte, 1, 0)) << "plain files have no keystream";
}

TEST(FileContext, ClosesItsHandle)
{
    TempDir dir("ctx");
    const std::wstring path = Utf8ToWide((dir.path() / "f").string());
    std::ofstream(WideToUtf8(path)) << "data";
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    {
        // The context takes ownership of raw; leaving the block destroys it and must close the
        // handle.
        auto context = std::make_unique<FILE_CONTEXT>();
        context->handle = tarvel::platform::FileHandle(raw);
    }
    LARGE_INTEGER size{};
    // The handle is closed, so using it fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetFileSizeEx(raw, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
} // namespace tarvel::test
