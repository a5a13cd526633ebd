// Key reloads and box additions racing the callback thread's lookups: every lookup must see a whole
// table, old or new, never an empty or half-built one. Run under ThreadSanitizer too.

#include "tests/drive/box/BoxFixture.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace tarvel::test {
namespace {

using namespace boxoracle;

class ReloadRaceTest : public BoxFixture {};

TEST_F(ReloadRaceTest, KeyReloadNeverShowsAMissingKey)
{
    const Bytes k3 = Pattern(32, 0x30), fileKey = Pattern(32, 0xA5), nonce = Pattern(32, 0x5A);
    const std::string path = (dir.path() / "file").string();
    {
        Bytes header = HandMadeHeader(3, fileKey, nonce, k3, {});
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    const std::wstring wide = Utf8ToWide(path);

    // Every reload carries level 3 and a varying set of other levels, as a profile refresh would.
    auto reload = [&](int round) {
        LevelKeyMap keys;
        for (int level = 10; level < 10 + round % 20; ++level)
            AddLevelKey(keys, level, Base64Chars(Pattern(32, 1)));
        AddLevelKey(keys, 3, Base64Chars(k3));
        AddLevelKey(keys, 255, Base64Chars(Pattern(32, 0xF0)));
        para.levelKeys.Replace(std::move(keys));
    };
    reload(0);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> loads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                tarvel::platform::FileHandle file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                              nullptr, OPEN_EXISTING, 0, nullptr));
                std::uint8_t level = 3;
                std::vector<char> text;
                unsigned char key[32] = {};
                EncryptedFileHeader header;
                ClearEncryptedFileHeader(header);
                if (!file.valid() || !LoadFileKey(file.get(), level, text, key, header) ||
                    Bytes(key, key + 32) != fileKey)
                    failures.fetch_add(1);
                std::vector<char> personal;
                if (!para.levelKeys.Find(255, personal)) failures.fetch_add(1);
                loads.fetch_add(1);
            }
        });
    }
    std::thread writer([&] {
        for (int round = 1; round < 3000; ++round) {
            reload(round);
            // Single inserts publish a copy too, so they race safely with the readers.
            para.levelKeys.Insert(100 + round % 100, Base64Chars(k3));
        }
        stop = true;
    });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(loads.load(), 0);
}

TEST_F(ReloadRaceTest, BoxTableChangesNeverHideAMountedBox)
{
    const std::wstring team = Folder("team");
    ASSERT_TRUE(AddSafebox(MakeBox(L"Team", 3, true, team)));
    const std::wstring expected = team + E("a.txt.QUORV");

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::wstring backing, box;
                if (MapVirtualPath(L"\\Team\\a.txt", backing, box, true, false) != 0 || backing != expected)
                    failures.fetch_add(1);
                auto table = GetSafeboxTable();
                // Table and name list are published together: every listed name has its box.
                for (const auto& name : table->names)
                    if (table->boxes.count(name) == 0) failures.fetch_add(1);
            }
        });
    }
    std::thread writer([&] {
        std::vector<SafeboxData> boxes;
        for (int round = 0; round < 2000; ++round) {
            AddSafebox(MakeBox(L"Box" + std::to_wstring(round % 50), round % 255, false, L"/srv/b/"), &boxes);
            InsertSafeboxes({MakeBox(L"Team", 0, false, L"/elsewhere/")}); // existing name: stays
        }
        stop = true;
    });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_EQ(failures.load(), 0);
    SafeboxData box;
    ASSERT_TRUE(FindSafebox(L"Team", box));
    EXPECT_EQ(box.realPath, team);
}

} // namespace
} // namespace tarvel::test
