// Encrypted name components: URL-safe Base64 of the UTF-8 name XORed with the name key.

#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"

#include <gtest/gtest.h>

using namespace tarvel::test;

namespace {

const Bytes kNameKey = oracle::Pattern(32, 0x9A);
const std::vector<char> kKeyChars(kNameKey.begin(), kNameKey.end());

// The expected component, computed without the code under test. Wide text here is ASCII only.
std::wstring ExpectedComponent(const std::string& utf8)
{
    Bytes b(utf8.begin(), utf8.end());
    for (size_t i = 0; i < b.size(); ++i) b[i] ^= kNameKey[i % 32];
    std::string text = oracle::Base64(b);
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return std::wstring(text.begin(), text.end());
}

std::wstring Wide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

} // namespace

TEST(NameCipher, EncryptsToOracleAndDecryptsBack)
{
    struct Case {
        const char* label;
        std::wstring name;
        std::string utf8;
    } cases[] = {
        {"ascii", L"report.docx", "report.docx"},
        {"cjk", L"\u6587\u4ef6\u540d.txt", "\xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d.txt"},
        {"emoji", L"\U0001F600 photo.jpg", "\xf0\x9f\x98\x80 photo.jpg"},
        {"longer than the key", L"a file name that is clearly longer than thirty-two bytes.QUORV",
         "a file name that is clearly longer than thirty-two bytes.QUORV"},
        {"one byte", L"b", "b"},
    };
    for (const auto& c : cases) {
        std::wstring encrypted, decrypted;
        ASSERT_TRUE(EncryptFileName(encrypted, c.name, kKeyChars)) << c.label;
        EXPECT_EQ(encrypted, ExpectedComponent(c.utf8)) << c.label;
        ASSERT_TRUE(DecryptFileName(encrypted, decrypted, kKeyChars)) << c.label;
        EXPECT_EQ(decrypted, c.name) << c.label;

        std::wstring viaRaw;
        ASSERT_TRUE(EncryptFileNameRawKey(viaRaw, c.name, kNameKey.data())) << c.label;
        EXPECT_EQ(viaRaw, encrypted) << c.label;
    }
}

TEST(NameCipher, OneByteNameGivesFourCharactersWithPaddingAndUrlSafeAlphabet)
{
    // 'a' XOR 0x9A = 0xFB, whose standard Base64 is "+w==".
    std::wstring encrypted;
    ASSERT_TRUE(EncryptFileName(encrypted, L"a", kKeyChars));
    EXPECT_EQ(encrypted, L"-w==");
    std::wstring back;
    ASSERT_TRUE(DecryptFileName(encrypted, back, kKeyChars));
    EXPECT_EQ(back, L"a");
}

TEST(NameCipher, Failures)
{
    std::wstring out = L"unchanged";
    EXPECT_FALSE(EncryptFileName(out, L"", kKeyChars)) << "empty name";
    EXPECT_FALSE(EncryptFileName(out, std::wstring(1, wchar_t(0xD800)), kKeyChars)) << "lone surrogate";
    EXPECT_FALSE(EncryptFileName(out, L"name", std::vector<char>(31, 'k'))) << "short key";
    EXPECT_FALSE(EncryptFileNameRawKey(out, L"name", nullptr));

    // 0xFF ^ 0x9A = 0x65: a component that decodes to 0x65 gives the byte 0xFF after the XOR.
    const std::wstring invalidUtf8 = Wide(oracle::Base64(Bytes{0x65}));
    const struct {
        const char* label;
        std::wstring component;
    } undecodable[] = {
        {"empty", L""},
        {"outside the alphabet", L"@@@@"},
        {"short last group", L"abcde"},
        {"missing padding", L"-w"},
        {"invalid UTF-8 after the XOR", invalidUtf8},
    };
    for (const auto& c : undecodable) EXPECT_FALSE(DecryptFileName(c.component, out, kKeyChars)) << c.label;
    EXPECT_FALSE(DecryptFileName(L"-w==", out, std::vector<char>(8, 'k'))) << "short key";
    EXPECT_EQ(out, L"unchanged");
}

TEST(NameCipher, SameNameSameComponentAndOnlyFirst32KeyBytesCount)
{
    std::vector<char> longer = kKeyChars;
    longer.insert(longer.end(), {'x', 'y', 'z'});
    std::wstring a, b;
    ASSERT_TRUE(EncryptFileName(a, L"Quarterly figures.xlsx", kKeyChars));
    ASSERT_TRUE(EncryptFileName(b, L"Quarterly figures.xlsx", longer));
    EXPECT_EQ(a, b);
}

// Names are encoded and decoded without the Base64 stream classes; the stream decoder stays behind
// DecryptFileName for the forms the cipher never writes. Every length of a group (one, two, three
// bytes in the last one) and every byte value must come out as the oracle has it.
TEST(NameCipher, EveryLengthAndByteValueMatchesTheOracle)
{
    for (std::size_t length = 1; length <= 70; ++length) {
        std::string utf8;
        // Bytes whose XOR with the key covers all values over the lengths (ASCII names only, so the
        // UTF-8 stays valid).
        for (std::size_t i = 0; i < length; ++i) utf8 += static_cast<char>(0x20 + (i * 37 + length) % 0x5F);
        const std::wstring name = Wide(utf8);
        std::wstring encrypted, decrypted;
        ASSERT_TRUE(EncryptFileName(encrypted, name, kKeyChars)) << length;
        ASSERT_EQ(encrypted, ExpectedComponent(utf8)) << length;
        ASSERT_TRUE(DecryptFileName(encrypted, decrypted, kKeyChars)) << length;
        ASSERT_EQ(decrypted, name) << length;
        std::wstring written;
        ASSERT_EQ(DecryptWrittenFileName(encrypted, kNameKey.data(), written), NameDecryption::Done) << length;
        ASSERT_EQ(written, name) << length;
    }
}

TEST(NameCipher, FormsTheCipherNeverWritesStillDecodeThroughTheStreamDecoder)
{
    // "a", "ab" and "abc" in the written form, then spelt in forms the decoder also reads.
    std::wstring a, ab, abc;
    ASSERT_TRUE(EncryptFileName(a, L"a", kKeyChars));
    ASSERT_TRUE(EncryptFileName(ab, L"ab", kKeyChars));
    ASSERT_TRUE(EncryptFileName(abc, L"abc", kKeyChars));
    ASSERT_EQ(a, L"-w==");
    auto replaced = [](std::wstring text, wchar_t from, wchar_t to) {
        for (wchar_t& c : text)
            if (c == from) c = to;
        return text;
    };
    const struct {
        const char* label;
        std::wstring component;
        std::wstring name;
    } cases[] = {
        {"'+' for '-'", L"+w==", L"a"},
        {"other padding bits", L"-x==", L"a"},
        {"blank inside", L"-w ==", L"a"},
        {"line break inside", abc.substr(0, 2) + L"\n" + abc.substr(2), L"abc"},
        {"'/' for '_'", replaced(replaced(ab, L'_', L'/'), L'-', L'+'), L"ab"},
    };
    for (const auto& c : cases) {
        std::wstring out = L"unchanged";
        EXPECT_EQ(DecryptWrittenFileName(c.component, kNameKey.data(), out), NameDecryption::OtherForm) << c.label;
        EXPECT_EQ(out, L"unchanged") << c.label;
        ASSERT_TRUE(DecryptFileName(c.component, out, kKeyChars)) << c.label;
        EXPECT_EQ(out, c.name) << c.label;
    }
    // Written form, but not UTF-8 after the XOR: a failure, not another form.
    std::wstring out;
    EXPECT_EQ(DecryptWrittenFileName(Wide(oracle::Base64(Bytes{0x65})), kNameKey.data(), out),
              NameDecryption::Failed);
    EXPECT_EQ(DecryptWrittenFileName(a, nullptr, out), NameDecryption::Failed);
}
