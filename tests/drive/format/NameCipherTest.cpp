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
