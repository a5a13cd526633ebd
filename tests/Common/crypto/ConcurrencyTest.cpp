/*
 * Runs AES in all four modes, SHA-256, HMAC-SHA1 and the random byte source from eight threads for
 * 50 rounds each, and compares every result with one computed serially first. Each thread builds
 * its own objects, so any interference can only come from state inside the modules. Every mismatch
 * bumps an atomic counter, which must still be zero once all threads have joined.
 */
#include "Common/crypto/CryptoBuffers.h"
#include "Common/crypto/ZQ_PD_Crypto_AES.h"
#include "Common/crypto/ZQ_PD_Crypto_SHA.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using tarvel::test::ToHex;

// The modules are used at once from the UI, drive, cloud and LAN threads; every thread must get the
// same answers it would get alone.
TEST(CryptoConcurrencyTest, ParallelAesAndDigestsAgreeWithSerialResults)
{
    const ByteVec key(32, 0x42);
    const ByteVec iv(16, 0x24);
    ByteVec plain(1024); // whole blocks, so every mode decrypts
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i);

    ByteVec expectedCipher, expectedSha, expectedHmac;
    // Only the CBC cipher text is fixed in advance; the other modes are checked by round trip.
    ZQ_PD_Crypto_AES(key, 2).Encrypt(plain, expectedCipher, iv);
    {
        ZQ_PD_Crypto_SHA sha;
        sha.Sha256(plain, expectedSha);
        sha.hmacKey = key;
        sha.HmacSha1(plain, expectedHmac);
    }

    constexpr int Threads = 8;
    constexpr int Rounds = 50;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < Rounds; ++r) {
                // Modes cycle 1 to 4 and differ between threads in the same round, e.g. thread 3
                // in round 0 uses 1 + 3 % 4 = 4.
                const int mode = 1 + (t + r) % 4;
                ZQ_PD_Crypto_AES aes(key, mode);
                ByteVec cipherText, back;
                aes.Encrypt(plain, cipherText, iv);
                aes.Decrypt(cipherText, back, iv);
                if (back != plain) ++mismatches;
                if (mode == 2 && cipherText != expectedCipher) ++mismatches;

                ZQ_PD_Crypto_SHA sha;
                ByteVec digest, mac;
                sha.Sha256(plain, digest);
                sha.hmacKey = key;
                sha.HmacSha1(plain, mac);
                if (digest != expectedSha || mac != expectedHmac) ++mismatches;

                unsigned char random[16];
                // The random bytes are not checked; the call only adds concurrent use of the
                // generator.
                FillRandomBytes(random, sizeof random);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, mismatches.load());
}
