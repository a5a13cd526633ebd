/*
 * Runs a writer thread and a reading loop against one temporary settings store to show that a
 * reader sees a replaced string value as either all old or all new. The writer replaces the value
 * 300 times through the wide-character store; the reader uses the narrow RegReadString until the
 * writer finishes.
 */
#include "Common/config/ZQ_Config.h"

#include "tests/support/TempDir.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

using tarvel::test::TempDir;

// The agent reads a setting on one thread while the service's writer replaces it on another: the
// reader always gets one of the two texts, whole, and never "missing".
TEST(ConfigThreads, ReaderBesideAWriterNeverSeesATornOrMissingValue)
{
    TempDir dir("tarvel-config");
    ::setenv("TARVEL_REGISTRY_DIR", dir.str().c_str(), 1);
    const std::string a(5000, 'a');
    // b is longer than a and ends in non-ASCII text, so a read that mixes them fails both
    // comparisons.
    const std::string b = std::string(7000, 'b') + "\xC3\xA9";
    const std::wstring path = MakeHklmRootName() + L"\\Software\\Holmvard\\Tarvel";
    {
        ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
        config.impl->SetKeyPath(path);
        // Written before the threads start, so the first read already finds a value.
        ASSERT_TRUE(config.impl->SetString(L"LocalFolderPath", ConfigUtf8ToWide(a)));
    }
    std::atomic<bool> done{false};
    std::atomic<bool> writerOk{true};
    std::thread writer([&] {
        // Even rounds write b and odd rounds write a, starting with b at round 0.
        for (int i = 0; i < 300; ++i) {
            ZQ_Config config(ZQ_CONFIG_KIND_REGISTRY);
            config.impl->SetKeyPath(path);
            if (!config.impl->SetString(L"LocalFolderPath", ConfigUtf8ToWide(i % 2 ? a : b)))
                writerOk = false;
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        std::string out;
        // The narrow reader takes the subkey without its root name.
        ASSERT_TRUE(RegReadString("SOFTWARE\\Holmvard\\Tarvel", "LocalFolderPath", out));
        ASSERT_TRUE(out == a || out == b) << "torn value of " << out.size() << " bytes";
        ++reads;
    }
    writer.join();
    EXPECT_TRUE(writerOk);
    // At least one read must have overlapped the writer.
    EXPECT_GT(reads, 0);
    ::unsetenv("TARVEL_REGISTRY_DIR");
}
