#include "drive/mount/ShellLink.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;

namespace {

std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class BookmarkTest : public ::testing::Test {
protected:
    TempDir home{"bookmarks"};
    ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    std::filesystem::path file = home.path() / "config" / "gtk-3.0" / "bookmarks";
};

TEST_F(BookmarkTest, FileFollowsXdgConfigHomeOrHome)
{
    EXPECT_EQ(GetBookmarksFile(), file);
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv homeVar("HOME", "/home/someone");
    EXPECT_EQ(GetBookmarksFile(), std::filesystem::path("/home/someone/.config/gtk-3.0/bookmarks"));
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(GetBookmarksFile(), std::filesystem::path("/home/someone/.config/gtk-3.0/bookmarks"));
}

TEST_F(BookmarkTest, LineIsPercentEncodedUriAndLabel)
{
    EXPECT_EQ(MakeBookmarkLine("/run/user/0/tarvel/E", L"Tarvel"), "file:///run/user/0/tarvel/E Tarvel");
    EXPECT_EQ(MakeBookmarkLine("/tmp/a b/%x/", L"Safe Drive"), "file:///tmp/a%20b/%25x Safe Drive");
    // UTF-8 bytes of the folder are escaped; the label stays UTF-8; a line break cannot start a line.
    EXPECT_EQ(MakeBookmarkLine("/tmp/\xC3\xA9", L"Caf\u00e9\nfile:///etc x"),
              "file:///tmp/%C3%A9 Caf\xC3\xA9 file:///etc x");
}

TEST_F(BookmarkTest, AddedOnceRemovedOnceAndOthersKept)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "file:///home/user/Music Music\nfile:///srv\n";

    ASSERT_EQ(AddBookmark("/mnt/drive", L"Tarvel"), 0);
    ASSERT_EQ(AddBookmark("/mnt/drive", L"Tarvel"), 0);
    EXPECT_EQ(ReadAll(file), "file:///home/user/Music Music\nfile:///srv\nfile:///mnt/drive Tarvel\n");

    EXPECT_EQ(RemoveBookmark("/mnt/drive", L"Tarvel"), 0);
    EXPECT_EQ(ReadAll(file), "file:///home/user/Music Music\nfile:///srv\n");
    EXPECT_EQ(RemoveBookmark("/mnt/drive", L"Tarvel"), ENOENT);
    // Another label on the same folder is somebody else's line.
    ASSERT_EQ(AddBookmark("/mnt/drive", L"Other"), 0);
    EXPECT_EQ(RemoveBookmark("/mnt/drive", L"Tarvel"), ENOENT);
    EXPECT_NE(ReadAll(file).find("file:///mnt/drive Other\n"), std::string::npos);
}

TEST_F(BookmarkTest, MissingFolderIsCreatedAndMissingFileIsNoBookmark)
{
    EXPECT_EQ(RemoveBookmark("/mnt/drive", L"Tarvel"), ENOENT);
    ASSERT_EQ(AddBookmark("/mnt/drive", L"Tarvel"), 0);
    EXPECT_EQ(ReadAll(file), "file:///mnt/drive Tarvel\n");
}

TEST_F(BookmarkTest, UnwritableFolderGivesTheError)
{
    // The config folder is a file: nothing can be created below it.
    std::ofstream(home.path() / "config") << "x";
    EXPECT_NE(AddBookmark("/mnt/drive", L"Tarvel"), 0);
}

} // namespace

// A line's folder is read back exactly as it was written, whatever the folder's name holds; lines
// that name no local folder have none.
TEST(BookmarkFolderTest, ReadsBackTheFolderALineWasMadeFor)
{
    for (const char* folder : {"/run/user/1000/tarvel/E", "/tmp/with space/100%", "/tmp/caf\xc3\xa9/#x?y"}) {
        const std::string line = MakeBookmarkLine(folder, L"Label with spaces");
        EXPECT_EQ(BookmarkFolder(line), std::filesystem::path(folder)) << line;
    }
    const std::pair<const char*, const char*> others[] = {
        {"sftp://example/share Remote", ""}, {"file://relative Label", ""}, {"", ""},
        {"file:///bad%zz%4", "/bad%zz%4"}, // escapes that are not escapes stay as they are
    };
    for (const auto& [line, folder] : others)
        EXPECT_EQ(BookmarkFolder(line), std::filesystem::path(folder)) << line;
}
