// The settings dialog's decisions without a display: the cache text over real sparse files, the
// cache cleaning, the move of the local folder (also between two file systems, and every refusal
// undone), the drive-letter list against a real mount, the language and the auto-start switch,
// all against the real Kestrand.

#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/dialoglogic/SettingsForm.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/Mounts.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace settingsform;
namespace fs = std::filesystem;

namespace {

const std::string kProduct = settings::kProductKey;
const std::string kUninstall = settings::kUninstallKey;
const std::string kRun = settings::kRunKey;

void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void SparseFile(const fs::path& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Every entry below the folder: relative path → "file:<bytes>", "link:<target>" or "folder"; the
// folder's icon file and its hiding list, which every read of the local folder restores, left out.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).string();
        if (name == "desktop.ini" || name == ".hidden") continue;
        if (it->is_symlink()) tree[name] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) tree[name] = "folder";
        else tree[name] = "file:" + ReadFileBytes(it->path());
    }
    return tree;
}

std::wstring MoveFailedText(int error) { return FormatUiText(kTextMoveFailed, Utf8ToWide(std::strerror(error))); }

// A private folder on another file system than the test's temporary folder.
class ShmFolder {
public:
    ShmFolder()
    {
        char name[] = "/dev/shm/tarvel-settings-XXXXXX";
        if (::mkdtemp(name)) path_ = name;
    }
    ~ShmFolder()
    {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class SettingsFormTest : public AgentServiceTest {
protected:
    fs::path local = dir / "local" / "Tarvel";

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AppData().language = 0;
        AppData().exePath = "/opt/tarvel/bin/Tarvel";
        RegPutString(kProduct, "LocalFolderPath", local.string());
    }

    // A local folder of nested files, an empty folder and a link to a file inside it.
    void FillLocalFolder(const fs::path& folder)
    {
        WriteFile(folder / "Cache" / "cached.bin", std::string("\0\1\2cache", 8));
        WriteFile(folder / "MySafebox" / "alice" / "deep" / "notes.txt", "alice's notes");
        WriteFile(folder / "top.txt", "top");
        fs::create_directories(folder / "empty");
        fs::create_symlink("top.txt", folder / "link-to-top");
    }
};

class CacheTextTest : public ::testing::Test {
protected:
    TempDir dir{"cache-text"};
    void SetUp() override { AppData().language = 0; }
};

} // namespace

TEST_F(CacheTextTest, SizesOfRealSparseFilesByThePartsThresholds)
{
    // A locale with a decimal comma, where one is installed, must not change the text.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    struct Case {
        off_t bytes;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"Used cache space: 0.00 B"},           {1024, L"Used cache space: 0.00 B"},
        {1025, L"Used cache space: 1.00 KB"},       {1048576, L"Used cache space: 1024.00 KB"},
        {1048577, L"Used cache space: 1.00 MB"},    {(off_t{1} << 30) + 1, L"Used cache space: 1.00 GB"},
        {off_t{5} << 29, L"Used cache space: 2.50 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const fs::path cache = dir / ("cache-" + std::to_string(c.bytes));
        fs::create_directories(cache / "sub");
        // Split over two files, one in a sub-folder: the whole tree counts.
        SparseFile(cache / "a.bin", c.bytes / 2);
        SparseFile(cache / "sub" / "b.bin", c.bytes - c.bytes / 2);
        EXPECT_EQ(FolderSizeText((cache).wstring()), std::optional<std::wstring>(c.text));
    }
    std::setlocale(LC_ALL, previous.c_str());

    EXPECT_EQ(CacheSizeText(-5), L"Used cache space: 0.00 B");
    AppData().language = 2;
    EXPECT_EQ(CacheSizeText(1025), L"已使用的缓存空间：1.00 KB");
    AppData().language = 0;

    // A size that cannot be read gives no text: the label keeps its own.
    EXPECT_EQ(FolderSizeText((dir / "missing").wstring()), std::nullopt);
    WriteFile(dir / "plain-file", "x");
    EXPECT_EQ(FolderSizeText((dir / "plain-file").wstring()), std::nullopt);
}

TEST_F(CacheTextTest, CleaningRemovesEverythingButNeverFollowsALink)
{
    const fs::path cache = dir / "Cache", outside = dir / "outside";
    WriteFile(cache / "file.bin", "cached");
    WriteFile(cache / "folder" / "inner" / "deep.bin", "deep");
    fs::create_directories(cache / "empty");
    WriteFile(outside / "keep.txt", "keep me");
    fs::create_directory_symlink(outside, cache / "link-to-outside");
    // A folder its owner cannot write is emptied all the same.
    fs::permissions(cache / "folder" / "inner", fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_TRUE(DeleteFolderContents(cache.wstring()));
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_TRUE(fs::is_empty(cache));
    EXPECT_EQ(ReadFileBytes(outside / "keep.txt"), "keep me");
    EXPECT_EQ(FolderSizeText(cache.wstring()), std::optional<std::wstring>(L"Used cache space: 0.00 B"));

    EXPECT_FALSE(DeleteFolderContents((dir / "missing").wstring()));
}

TEST_F(SettingsFormTest, TheLocalFolderGoesUnderTheChosenParent)
{
    EXPECT_EQ(LocalFolderFor("/srv/Data"), "/srv/Data/Tarvel");
    EXPECT_EQ(LocalFolderFor("/srv/Data/"), "/srv/Data/Tarvel");
    EXPECT_EQ(LocalFolderFor("/"), "/Tarvel");
    EXPECT_EQ(LocalFolderFor(""), "");

    // No parent: the stored path, nothing moved.
    const LocationChange shown = ChangeLocalFolder("");
    EXPECT_EQ(shown.outcome, LocationChange::Outcome::Shown);
    EXPECT_EQ(shown.path, local.string());

    // The parent of the current folder: the same folder, nothing moves and nothing is stored.
    FillLocalFolder(local);
    const auto before = Tree(local);
    wire->Clear();
    const LocationChange same = ChangeLocalFolder((dir / "local").string() + "/");
    EXPECT_EQ(same.outcome, LocationChange::Outcome::Unchanged);
    EXPECT_EQ(Tree(local), before);
    for (const auto& request : wire->Requests()) EXPECT_EQ(RegText(request).find("LocalFolderPath"), std::string::npos);
}

TEST_F(SettingsFormTest, TheWholeTreeMovesIntactAndTheNewPathIsStored)
{
    ShmFolder shm;
    ASSERT_FALSE(shm.path().empty());
    struct Case {
        const char* name;
        fs::path oldFolder;
        fs::path parent;
    };
    const Case cases[] = {
        {"one file system", local, dir / "Data"},
        {"from another file system", shm.path() / "old" / "Tarvel", dir / "Data2"},
        {"to another file system", dir / "Data3" / "Tarvel", shm.path() / "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegPutString(kProduct, "LocalFolderPath", c.oldFolder.string());
        FillLocalFolder(c.oldFolder);
        fs::create_directories(c.parent);
        auto expected = Tree(c.oldFolder);

        const LocationChange moved = ChangeLocalFolder(c.parent.string() + "/");
        const fs::path target = c.parent / "Tarvel";
        EXPECT_EQ(moved.outcome, LocationChange::Outcome::Moved) << WideToUtf8(moved.message);
        EXPECT_EQ(moved.path, target.string());
        EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), target.string());
        // Everything arrives as it was (the link still a link); the icon file is made for the new
        // folder, and nothing else remains in the old one.
        auto arrived = Tree(target);
        EXPECT_TRUE(fs::is_symlink(target / "link-to-top"));
        EXPECT_TRUE(fs::exists(target / "desktop.ini"));
        EXPECT_EQ(arrived, expected);
        EXPECT_TRUE(fs::is_directory(c.oldFolder));
        EXPECT_TRUE(fs::is_empty(c.oldFolder));
    }
}

TEST_F(SettingsFormTest, ARefusedOrFailedMoveLeavesEveryFileWhereItWas)
{
    FillLocalFolder(local);
    fs::create_directories(dir / "busy" / "Tarvel");
    WriteFile(dir / "busy" / "Tarvel" / "theirs.txt", "theirs");
    WriteFile(dir / "a-file", "not a folder");
    // A target folder holding an entry of the same name as one of the old folder's: nothing is
    // merged or overwritten.
    WriteFile(dir / "clash" / "Tarvel" / "top.txt", "other top");
    // An empty folder of another local user's, open to all, where the new folder would go; and a
    // link in its place to an empty folder.
    fs::create_directories(dir / "theirs" / "Tarvel");
    ASSERT_EQ(::chown((dir / "theirs" / "Tarvel").c_str(), 65534, 65534), 0);
    fs::permissions(dir / "theirs" / "Tarvel", fs::perms::all);
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "linked");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked" / "Tarvel");

    struct Case {
        const char* name;
        fs::path parent;
        int error;
        bool stopService = false;
    };
    const Case cases[] = {
        {"a target that is not empty", dir / "busy", ENOTEMPTY},
        {"a target with a same-named file", dir / "clash", ENOTEMPTY},
        {"a target inside the old folder", local / "MySafebox", EINVAL},
        {"a parent that is a regular file", dir / "a-file", ENOTDIR},
        {"a target of another user's", dir / "theirs", EPERM},
        {"a link in place of the target", dir / "linked", ELOOP},
        {"the service down", dir / "fresh", ECOMM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = Tree(local);
        const auto targetBefore = Tree(c.parent / "Tarvel");
        if (c.stopService) {
            fs::create_directories(c.parent);
            ASSERT_EQ(service.Stop(), 0);
        }
        const LocationChange change = ChangeLocalFolder(c.parent.string());
        EXPECT_EQ(change.outcome, LocationChange::Outcome::Failed);
        EXPECT_EQ(change.message, MoveFailedText(c.error));
        EXPECT_EQ(change.path, local.string());
        EXPECT_EQ(Tree(local), before);
        EXPECT_EQ(Tree(c.parent / "Tarvel"), targetBefore);
        EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), local.string());
    }
    // The folder made for the failed move is gone again; the other user's is as it was.
    EXPECT_FALSE(fs::exists(dir / "fresh" / "Tarvel"));
    struct stat st{};
    ASSERT_EQ(::lstat((dir / "theirs" / "Tarvel").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_TRUE(MoveFailedText(ENOTEMPTY).starts_with(L"The Safe Box folder could not be moved.\n\n"));
}

TEST_F(SettingsFormTest, DriveLettersListOnlyFreeOnesAndKeepTheStoredValue)
{
    const fs::path base = dir / "mounts";
    fs::create_directories(base);
    ScopedEnv mountBase("TARVEL_MOUNT_BASE", base.string());
    ASSERT_TRUE(SetSafeboxDriveLetter('Q'));

    DriveLetterList list = DriveLetterEntries();
    ASSERT_EQ(list.entries.size(), 25u); // Auto, C to Z
    EXPECT_EQ(list.entries[0], L"Auto");
    EXPECT_EQ(list.entries[1], L"C:");
    EXPECT_EQ(list.entries.back(), L"Z:");
    EXPECT_EQ(list.entries[list.selected], L"Q:");

    {
        ScopedTmpfs busy((base / "Q").string());
        ASSERT_TRUE(busy.mounted()) << std::strerror(busy.error());
        list = DriveLetterEntries();
        EXPECT_EQ(list.entries.size(), 24u);
        EXPECT_EQ(std::count(list.entries.begin(), list.entries.end(), L"Q:"), 0);
        EXPECT_EQ(list.selected, 0);
        EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "Q") << "the stored letter stays";

        // Choosing Auto stores "0".
        EXPECT_TRUE(StoreDriveLetter(list, 0));
        EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "0");
    }
    list = DriveLetterEntries();
    const int r = static_cast<int>(std::find(list.entries.begin(), list.entries.end(), L"R:") - list.entries.begin());
    EXPECT_TRUE(StoreDriveLetter(list, r));
    EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "R");
    EXPECT_FALSE(StoreDriveLetter(list, 99));

    // A refused store: the caller fills the list again, which shows what is stored.
    ASSERT_EQ(service.Stop(), 0);
    EXPECT_FALSE(StoreDriveLetter(list, 1));
    list = DriveLetterEntries();
    EXPECT_EQ(list.entries[list.selected], L"R:");
}

TEST_F(SettingsFormTest, LanguageAndAutoStartStoreWhatTheyShow)
{
    const auto names = LanguageEntries();
    EXPECT_EQ(names, (std::vector<std::wstring>{L"English", L"繁體中文", L"简体中文"}));

    EXPECT_EQ(ChangeLanguage(2), 2);
    EXPECT_EQ(RegGetString(kUninstall, "NSIS:Language"), "2052");
    EXPECT_EQ(AppData().language, 2);
    EXPECT_EQ(StoredLanguageIndex(), 2);
    EXPECT_EQ(ChangeLanguage(7), 0);
    EXPECT_EQ(RegGetString(kUninstall, "NSIS:Language"), "1033");
    EXPECT_EQ(AppData().language, 0);
    // The names do not follow the language.
    AppData().language = 1;
    EXPECT_EQ(LanguageEntries(), names);
    AppData().language = 0;

    EXPECT_EQ(AutoRunIcon(), kIconAutoRunOff);
    EXPECT_EQ(ToggleAutoRun(), kIconAutoRunOn);
    EXPECT_NE(RegGetString(kRun, "Tarvel").value_or(""), "");
    EXPECT_EQ(ToggleAutoRun(), kIconAutoRunOff);
    EXPECT_EQ(RegGetString(kRun, "Tarvel"), "");

    // With the service down nothing is stored, and the switch keeps showing what is.
    ASSERT_EQ(service.Stop(), 0);
    EXPECT_EQ(ToggleAutoRun(), kIconAutoRunOff);

    EXPECT_EQ(LocationChangeRefusal(0), std::nullopt);
    EXPECT_EQ(LocationChangeRefusal(1), std::optional<std::wstring>(L"You have to logout to change this setting."));
    EXPECT_EQ(LocationChangeRefusal(2), std::optional<std::wstring>(L"You have to logout to change this setting."));
}

TEST_F(SettingsFormTest, ACopyThatFailsMidwayBetweenFileSystemsIsTakenBack)
{
    ShmFolder shm;
    ASSERT_FALSE(shm.path().empty());
    const fs::path old = shm.path() / "Tarvel";
    FillLocalFolder(old);
    // A socket cannot be copied; it sorts after entries that are copied first, whatever the order.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (old / "MySafebox" / "alice" / "zz.sock").string();
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    RegPutString(kProduct, "LocalFolderPath", old.string());
    const auto before = Tree(old);

    const LocationChange change = ChangeLocalFolder(dir.str());
    EXPECT_EQ(change.outcome, LocationChange::Outcome::Failed);
    EXPECT_EQ(change.message, MoveFailedText(ENOTSUP));
    EXPECT_EQ(Tree(old), before);
    EXPECT_FALSE(fs::exists(dir / "Tarvel")) << "the copies and the folder made for them are gone";
    EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), old.string());
}
