// A name found missing a moment ago is taken for still missing only where nobody else can have made
// it unseen: on a local file system. On a FUSE (or network) file system a server process or
// another machine creates names the drive never hears of, so every lookup there looks again.

#include "tests/drive/box/BoxFixture.h"
#include "tests/platform/dokan/PassThroughHost.h"

#include <sys/stat.h>

#include <fstream>

namespace tarvel::test {
namespace {

class RecentMissesTest : public BoxFixture {
protected:
    // Looks a name up, has another program create it, and looks again, all within a create that
    // trusts recent misses; true when the second look still called it missing.
    bool SecondLookMissesANameMadeMeanwhile(const std::string& backingFolder, int round)
    {
        const std::string name = "made" + std::to_string(round) + ".txt";
        const std::wstring path = L"\\P\\" + Utf8ToWide(name);
        std::wstring realPath, box;
        const TrustRecentMisses trust(true);
        EXPECT_EQ(static_cast<int>(INVALID_FILE_ATTRIBUTES), MapVirtualPath(path, realPath, box, true, true, false));
        std::ofstream(backingFolder + "/" + name) << "made by another program";
        return MapVirtualPath(path, realPath, box, true, true, false) == static_cast<int>(INVALID_FILE_ATTRIBUTES);
    }
};

TEST_F(RecentMissesTest, OnALocalFolderAMissIsRememberedBriefly)
{
    const std::wstring folder = Folder("local");
    ASSERT_TRUE(AddSafebox(MakeBox(L"P", 0, false, folder)));
    // The memory lasts 2 ms: under load a round may outlast it, but not every round.
    bool remembered = false;
    for (int round = 0; round < 200 && !remembered; ++round)
        remembered = SecondLookMissesANameMadeMeanwhile(Narrow(folder), round);
    EXPECT_TRUE(remembered);
}

TEST_F(RecentMissesTest, OnAFuseMountEveryLookLooksAgain)
{
    TempDir served("recent-misses-served");
    TempDir mountDir("recent-misses-mount");
    RemoteVolume volume(served.str());
    TestMount mount(volume, Utf8ToWide(mountDir.str()), mountDir.str());
    ASSERT_TRUE(mount.waitMounted());
    ASSERT_TRUE(AddSafebox(MakeBox(L"P", 0, false, Utf8ToWide(mountDir.str()) + L"/")));
    for (int round = 0; round < 200; ++round)
        ASSERT_FALSE(SecondLookMissesANameMadeMeanwhile(mountDir.str(), round)) << "round " << round;
    struct stat st {};
    EXPECT_EQ(0, stat((served.str() + "/made0.txt").c_str(), &st)); // it went through the mount
}

} // namespace
} // namespace tarvel::test
