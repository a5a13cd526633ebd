// The suffix-variant search from several callback threads at once while files come and go in the
// folder: every answer is one the folder held while it was asked. Run under ThreadSanitizer too.

#include "tests/drive/box/BoxFixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tarvel::test {
namespace {

class VariantIndexThreadsTest : public BoxFixture {};

TEST_F(VariantIndexThreadsTest, LookupsRacingChangesSeeOnlyRealFiles)
{
    const std::wstring secret = Folder("secret");
    ASSERT_TRUE(AddSafebox(MakeBox(L"Secret", 3, true, secret)));
    // "keep" is always there in another case; "flip" comes and goes.
    const std::wstring keep = secret + E("keep.quorv");
    const std::wstring flip = secret + E("flip.Quorv");
    std::ofstream(WideToUtf8(keep)) << "x";

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::wstring backing, box;
            while (!stop.load()) {
                if (MapVirtualPath(L"\\Secret\\keep", backing, box, true, true) == -1 || backing != keep)
                    failures.fetch_add(1);
                const int flipped = MapVirtualPath(L"\\Secret\\flip", backing, box, true, true);
                if (flipped != -1 && backing != flip) failures.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        std::ofstream(WideToUtf8(flip)) << "x";
        std::ofstream(WideToUtf8(secret + E("other" + std::to_string(round) + ".QUORV"))) << "x";
        std::filesystem::remove(WideToUtf8(flip));
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    std::wstring backing, box;
    EXPECT_EQ(MapVirtualPath(L"\\Secret\\flip", backing, box, true, true), -1);
    EXPECT_EQ(MapVirtualPath(L"\\Secret\\keep", backing, box, true, true),
              static_cast<int>(GetFileAttributesW(keep.c_str())));
}

} // namespace
} // namespace tarvel::test
