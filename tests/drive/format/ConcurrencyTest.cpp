// Many threads encrypting content, names and headers at once, as the drive's callback thread, the
// cloud workers and the UI thread do. Run under ThreadSanitizer by the test script.

#include "drive/format/EncryptedFileHeader.h"
#include "drive/format/FileCrypto.h"
#include "tests/drive/format/Oracle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarvel::test;

TEST(FileCryptoThreads, ConcurrentKeystreamNamesAndHeadersAgree)
{
    const Bytes key = oracle::Pattern(32, 0x44);
    const Bytes plain = oracle::Pattern(9000, 0x01);
    Bytes expected = plain;
    // Reference ciphertext computed once on this thread before any worker starts; the workers'
    // content results are compared with it.
    ASSERT_TRUE(CryptFileContent(key, expected, 123));
    // One keystream object shared by all threads through const Apply, beside the per-iteration
    // object at 333, so both shared and unshared use run at once.
    const FileKeystream shared(key);
    const Bytes levelKey = oracle::Pattern(32, 0x55);
    const std::vector<char> levelText = oracle::Base64Chars(levelKey);
    // Name encryption uses the same 32 key bytes, in the char form its API takes.
    const std::vector<char> nameKey(key.begin(), key.end());
    std::wstring expectedName;
    ASSERT_TRUE(EncryptFileName(expectedName, L"shared name.txt", nameKey));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Everything is captured by reference except t. Failures go into the atomic because no
        // gtest assertion is made inside the workers.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                Bytes a = plain, b = plain;
                if (!CryptFileContent(key, a, 123) || a != expected) ++failures;
                if (!shared.Apply(b.data(), b.size(), 123) || b != expected) ++failures;
                FileKeystream own(key);
                Bytes c = plain;
                if (!own.Apply(c.data(), c.size(), 123) || c != expected) ++failures;

                std::wstring enc, dec;
                if (!EncryptFileName(enc, L"shared name.txt", nameKey) || enc != expectedName) ++failures;
                if (!DecryptFileName(enc, dec, nameKey) || dec != L"shared name.txt") ++failures;

                ByteVec fileKey, unwrapped;
                EncryptedFileHeader h;
                ClearEncryptedFileHeader(h);
                // Each thread writes its own level byte, t + 1, and a fresh random file key, then
                // unwraps slot 1 with the level key and expects that file key back.
                if (!GenerateRandomKey(fileKey) ||
                    !BuildEncryptedFileHeader(static_cast<uint8_t>(t + 1), kKeyTypeAes, levelText, fileKey,
                                              h) ||
                    !SetTransferKeySlot(kKeyTypeAes, levelText, fileKey, h) ||
                    !DecodeSessionKey(h.keyType1, levelText, ByteVec(h.wrappedKey1, h.wrappedKey1 + 32),
                                      unwrapped) ||
                    unwrapped != fileKey)
                    ++failures;
            }
        });
    }
    // Joined before failures is read, so every increment is counted.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}
