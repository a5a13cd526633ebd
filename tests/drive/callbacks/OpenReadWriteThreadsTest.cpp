// The callbacks from several threads at once: opens of their own files, and positioned reads and
// writes sharing one open. The host may call from more than one thread; nothing in the callbacks
// may depend on a shared file pointer or unguarded state.

#include "drive/callbacks/NewFileKeys.h"
#include "drive/callbacks/OneCallbackAtATime.h"
#include "tests/drive/callbacks/OpenReadWriteFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tarvel::test {
namespace {

// These tests go beyond what the host does (one callback at a time) on purpose.
class OpenReadWriteThreadsTest : public OpenReadWriteFixture {
protected:
    // Concurrent callbacks are allowed before the fixture's set-up runs, so the boxes and keys are
    // put in place under that setting.
    void SetUp() override
    {
        tarvel::drive::AllowConcurrentCallbacks();
        OpenReadWriteFixture::SetUp();
    }
};

TEST_F(OpenReadWriteThreadsTest, ThreadsCreateWriteAndReadTheirOwnFiles)
{
    // 6 threads of 10 rounds make 60 files, each with its own name.
    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    // The counter is read before the threads start; it must grow by exactly one for each
    // successful create.
    const std::int32_t countBefore = CreateCounter.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Odd threads use the name-encrypting box and even threads the Level box; thread
                // and round in the name keep every path distinct.
                const std::wstring path = (t % 2 ? L"\\Secret\\t" : L"\\Level\\t") + std::to_wstring(t) +
                                          L"_" + std::to_wstring(round);
                // 5000 to 5185 bytes per thread, longer than one 4096-byte keystream period.
                const std::string data(5000 + 37 * t, static_cast<char>('a' + t));
                // The open's destructor runs cleanup and close at the end of each round, even
                // after continue.
                DriveOpen open;
                if (Create(open, path, FILE_CREATE) != STATUS_SUCCESS) {
                    ++failures;
                    continue;
                }
                std::string out;
                // The read asks for 10000 bytes, so a correct answer is exactly the data written
                // and no more.
                if (open.Write(data, 0) != STATUS_SUCCESS || open.Read(out, 10000, 0) != STATUS_SUCCESS ||
                    out != data)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CreateCounter.load(), countBefore + kThreads * kRounds);
    // Each file: one create, one write, one read record.
    EXPECT_EQ(TakeRecords().size(), static_cast<size_t>(3 * kThreads * kRounds));
}

TEST_F(OpenReadWriteThreadsTest, CreatesInBoxesOfTwoLevelsWhileTheLevelKeysAreReloaded)
{
    // Keys made ahead switch between box levels and key tables while creates take them.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // Replaces the key table with the same three keys every 2 ms until the workers are done.
    std::thread reloader([&] {
        while (!done.load()) {
            LevelKeyMap keys;
            AddLevelKey(keys, 3, boxoracle::Base64Chars(k3));
            AddLevelKey(keys, 7, boxoracle::Base64Chars(k7));
            AddLevelKey(keys, 255, boxoracle::Base64Chars(kPersonal));
            para.levelKeys.Replace(std::move(keys));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> threads;
    // Odd threads create in the box of level 255 and even threads in the Level box, 15 rounds
    // each.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 15; ++round) {
                const std::wstring path =
                    (t % 2 ? L"\\Mine\\k" : L"\\Level\\k") + std::to_wstring(t) + L"_" + std::to_wstring(round);
                const std::string data(100 + t, static_cast<char>('k' + t));
                {
                    DriveOpen open;
                    if (Create(open, path, FILE_CREATE) != STATUS_SUCCESS || open.Write(data, 0) != STATUS_SUCCESS) {
                        ++failures;
                        continue;
                    }
                }
                DriveOpen again;
                std::string out;
                // Reopening reads the header written at create time, so the data comes back only
                // if that header still works with the reloaded keys.
                if (Create(again, path, FILE_OPEN) != STATUS_SUCCESS || again.Read(out, 1000, 0) != STATUS_SUCCESS ||
                    out != data)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Set only after every worker has joined, so the reloads run for the whole test.
    done = true;
    reloader.join();
    // Stopped here, once every create has finished.
    StopNewFileKeyMaker();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(OpenReadWriteThreadsTest, ThreadsShareOneOpenWithPositionedTransfers)
{
    constexpr int kThreads = 4;
    constexpr size_t kSlice = 3000; // not a multiple of the keystream period
    DriveOpen open;
    ASSERT_EQ(Create(open, L"\\Level\\shared.bin", FILE_CREATE), STATUS_SUCCESS);
    // The file is sized to 12000 bytes up front, so the threads' writes all fall inside it.
    ASSERT_EQ(ZQFsSetEndOfFile(open.path.c_str(), kThreads * kSlice, &open.info), STATUS_SUCCESS);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string data(kSlice, static_cast<char>('A' + t));
            // Each thread owns the 3000-byte slice at t * 3000, so a read right after its write
            // must return its own data.
            const LONGLONG offset = static_cast<LONGLONG>(t * kSlice);
            for (int round = 0; round < 20; ++round) {
                std::string out;
                if (open.Write(data, offset) != STATUS_SUCCESS ||
                    open.Read(out, static_cast<DWORD>(kSlice), offset) != STATUS_SUCCESS || out != data)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    std::string expected;
    for (int t = 0; t < kThreads; ++t) expected += std::string(kSlice, static_cast<char>('A' + t));
    const Bytes key(open.context()->fileKey, open.context()->fileKey + 32);
    // After all threads finish, the decrypted backing is the four slices in thread order.
    EXPECT_EQ(DecryptBacking(ReadBacking(open.context()->realPath), key), expected);
}

} // namespace
} // namespace tarvel::test
