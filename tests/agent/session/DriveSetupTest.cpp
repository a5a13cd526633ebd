// The drive set-up of a session against the real Kestrand (registry), real mounts under a temporary
// mount base served by the drive helper, and the OpenSSL oracle for what lands in the backing folders.
// Boxes on "file servers" lie in local folders here: a connector resolves UNC paths below a temporary
// folder as the share mount would.

#include "agent/session/ConsoleLogic.h"

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "agent/core/RegistrySettings.h"
#include "drive/mount/DokanMount.h"
#include "platform/mounttable/MountTable.h"
#include "platform/netshare/NetShare.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/support/Files.h"
#include "tests/support/SambaServer.h"
#include "platform/registry/WinRegistryKey.h"
#include "agent/core/NetworkShares.h"
#include "agent/core/StringTable.h"

using namespace std::chrono_literals;
using namespace console;
using namespace tarvel::test;
namespace fs = std::filesystem;
namespace mnt = tarvel::test::mount;

namespace {

// UNC paths below a local folder, as the share mount lays them out.
class LocalShares : public INetworkShareConnector {
public:
    // root_ is the folder that stands for the network: a UNC path resolves to a folder below it,
    // so the share "files\\boxes" used by the tests lands at root_/files/boxes.
    explicit LocalShares(fs::path root) : root_(std::move(root)) {}
    // Reports 0 for every share without contacting anything, so each connect made during set-up
    // counts as successful.
    DWORD Connect(const std::string&, const std::string&, const std::string&) override { return 0; }
    bool Resolve(const std::string& unc, std::string& folder) override
    {
        // The result and the folder both come from ResolveUncPath against root_; a false return
        // means the box has no local folder.
        return tarvel::platform::netshare::ResolveUncPath(root_.string(), unc, folder);
    }

private:
    fs::path root_;
};

// A tmpfs at a folder for as long as the object lives.
class TmpfsMount {
public:
    explicit TmpfsMount(const fs::path& folder) : folder_(folder)
    {
        // The target folder has to exist before mount() can use it, so it is created first.
        fs::create_directories(folder);
        // A 64 KiB tmpfs is enough to make the folder a mount point; failure (for example, without
        // the needed privilege) only leaves mounted_ false, which the tests assert on.
        mounted_ = ::mount("tarvel-test", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TmpfsMount()
    {
        // Unmounts only what this object mounted; MNT_DETACH detaches even if something still
        // holds the volume open.
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

// Fills only the name, level, attribute and name-encryption flag of a profile box; every other
// field keeps its default.
StrongBoxEntry Box(const std::string& name, int level, int attribute, bool encryptNames = false)
{
    StrongBoxEntry box;
    box.name = name;
    box.level = level;
    box.attribute = attribute;
    box.enc_name_flag = encryptNames;
    return box;
}

void RegPutDword(const std::string& key, const std::string& name, unsigned value)
{
    // The value is written under HKEY_LOCAL_MACHINE through WinRegistryKey as an int, so the key
    // path is given relative to that hive.
    tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\" + key, false).setInt(name, static_cast<int>(value));
}

// Turns a raw key into its Base64 text, the form a RoleKeyPair carries and the drive's key map
// holds.
std::string KeyText(const Bytes& key)
{
    const std::vector<char> text = boxoracle::Base64Chars(key);
    return std::string(text.begin(), text.end());
}

// Timers are never armed, so no timer-driven logic of the session runs during these tests.
struct NoTimers : ITimerService {
    void SetTimer(int, std::int64_t) override {}
    void KillTimer(int) override {}
};
struct NoTray : ITray {
    void SetIcon(int, const std::wstring&) override {}
    void PopupMenu(const std::vector<MenuItem>&) override {}
    void ShowBalloon(const std::wstring&, const std::wstring&) override {}
    void Remove() override {}
};
// Records every warning and message box as a caption/text pair; message boxes get an empty
// caption, and posted callbacks are dropped unrun.
struct WarningSink : IMessageSink {
    std::vector<std::pair<std::wstring, std::wstring>> warnings;
    void Post(std::function<void()>) override {}
    void MessageBox(const std::wstring& text) override { warnings.emplace_back(L"", text); }
    void ShowWarning(const std::wstring& caption, const std::wstring& text) override
    {
        warnings.emplace_back(caption, text);
    }
    void WaitCursor(bool) override {}
    void EndLoop(int) override {}
};
// Records each folder it is asked to open and always reports success, so tests can check which
// folder the drive opened.
struct RecordingOpener : IOpener {
    std::vector<std::string> opened;
    bool OpenFolder(const std::filesystem::path& folder) override
    {
        opened.push_back(folder.string());
        return true;
    }
    bool OpenUrl(const std::string&) override { return true; }
};
struct NoIdle : IIdleSource {
    // No idle time is ever known.
    std::optional<std::int64_t> IdleMilliseconds() override { return std::nullopt; }
};
struct NoDialogs : IAgentDialogs {
    // Reports no dialog kind as available.
    bool Has(Kind) const override { return false; }
    void ShowRegister() override {}
    void ShowLogin(const std::wstring&) override {}
    void ShowSettings() override {}
    void ShowAbout() override {}
    void ShowLogoutHint(int) override {}
    void ReloadTexts(Kind) override {}
};

// Alice signed in with a profile of one level key (3) and her personal key stored; the drive's
// mounts under a temporary mount base; every mount manager made is recorded, and real.
class DriveSetupFixture : public AgentServiceTest {
protected:
    // Members initialise in declaration order, so these environment overrides are in place before
    // logic is built; the drive's mounts then go below dir/base, one folder per letter.
    ScopedEnv mountBase{"TARVEL_MOUNT_BASE", (dir / "base").string()};
    ScopedEnv configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv helper{"TARVEL_DRIVE_HELPER", TARVEL_DRIVE_HELPER_PATH};
    NoTimers timers;
    NoTray tray;
    WarningSink sink;
    RecordingOpener opener;
    NoIdle idle;
    NoDialogs dialogs;
    // Takes references to the stubs declared above, which are therefore built before it and
    // destroyed after it.
    ConsoleLogic logic{AppData(), timers, tray, sink, opener, idle, dialogs, StartupServices{}};
    // Holds the level-3 key, the personal key and the name key that the oracle later uses to
    // decrypt backing files.
    mnt::DriveKeys keys;
    UserProfile profile;
    // One record per drive the factory built: its root letter and the parameters it was given.
    struct Made {
        std::wstring root;
        MappingDiskPara para;
    };
    std::vector<Made> made;

    void SetUp() override
    {
        // Everything below needs the base fixture's folder and registry, so it returns early if
        // that set-up was skipped or failed fatally.
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The local folder is where the outdoor test finds the Cache and MySafebox backing
        // folders.
        RegPutString(settings::kProductKey, "LocalFolderPath", (dir / "local").string());
        // The trailing slash matters because the access-log path is formed by appending the file
        // name directly.
        AppData().dataFolder = (dir / "data").string() + "/";
        fs::create_directories(dir / "data");
        ASSERT_EQ(InitAccessLogDb(AppData().dataFolder + "_ZQPARecord.db", false), 0);
        ASSERT_TRUE(SetLastAccount("alice"));
        ASSERT_TRUE(SetServerUrl("alice", "one.example", "two.example"));
        ASSERT_TRUE(SetLoginTypes("alice", 1));
        ASSERT_TRUE(AppData().LoadLoginInfo());
        ASSERT_TRUE(SetUserPersonalKey("alice", keys.personalKey.data()));
        // One role key of level 3, carrying the text of keys.levelKey3; the tests that decrypt use
        // that key for level-3 boxes.
        profile.rolekeypairs = {RoleKeyPair{kKeyAlgoAes, 44, 3, KeyText(keys.levelKey3)}};
        std::copy(keys.nameKey.begin(), keys.nameKey.end(), profile.nameKey.begin());
        ASSERT_TRUE(AppData().SetUserProfile(&profile, true));
        // Records each drive before building a real MappingDisk, so made grows by exactly one for
        // every drive the session creates.
        logic.SetDriveFactory([this](const std::wstring& root, const MappingDiskPara& para) {
            made.push_back(Made{root, para});
            return std::make_unique<MappingDisk>(root, para);
        });
    }
    void TearDown() override
    {
        // Every drive is unmounted and its thread joined, also when the test failed.
        EXPECT_TRUE(AppData().drive.Release());
        // Runs after the drive is released; the user info is then cleared and the state set back
        // to 0 before the base fixture tears down.
        AppData().ClearUserInfo();
        AppData().SetUserState(0);
        AgentServiceTest::TearDown();
    }
};

class DriveSetupTest : public DriveSetupFixture {
protected:
    void SetUp() override
    {
        DriveSetupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The previous connector is kept so TearDown can put it back.
        previousConnector = SetNetworkShareConnector(std::make_shared<LocalShares>(dir / "net"));
    }
    void TearDown() override
    {
        DriveSetupFixture::TearDown();
        // Restored only after the fixture's TearDown, so the drive is released while the local
        // connector is still installed.
        SetNetworkShareConnector(previousConnector);
    }

    // A box of the profile's file server, its folder made (or not) below the share's folder.
    fs::path ShareFolder(const std::string& name) { return dir / "net" / "files" / "boxes" / name; }

    std::shared_ptr<INetworkShareConnector> previousConnector;
};

TEST_F(DriveSetupTest, TheLetterIsTheStoredOneOrTheFirstFreeFromC)
{
    const fs::path base = dir / "base";
    // Occupies the C folder, so the first free letter is D.
    TmpfsMount c(base / "C");
    ASSERT_TRUE(c.mounted());

    // With '0' stored, the drive takes the first free letter from C; C is taken, so the result is
    // D.
    ASSERT_TRUE(SetSafeboxDriveLetter('0'));
    ASSERT_TRUE(logic.CreateMappingDisk());
    EXPECT_EQ(made.back().root, L"D");
    // A stored lowercase 'f' gives the root "F" and the folder base/F.
    ASSERT_TRUE(SetSafeboxDriveLetter('f'));
    ASSERT_TRUE(logic.CreateMappingDisk());
    EXPECT_EQ(made.back().root, L"F");
    EXPECT_EQ(logic.SafeboxDriveFolder(), base / "F");

    // Every letter from C to Z holds a volume: no drive, the held one stays, the session goes on.
    ASSERT_TRUE(SetSafeboxDriveLetter('0'));
    std::vector<std::unique_ptr<TmpfsMount>> all;
    // Together with C, these mounts cover every letter from C to Z.
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        all.push_back(std::make_unique<TmpfsMount>(base / std::string(1, letter)));
        ASSERT_TRUE(all.back()->mounted());
    }
    const std::size_t before = made.size();
    MappingDisk* held = AppData().drive.Disk();
    // No letter is free: creation fails before the factory is called, so made stays the same size
    // and the drive held before is kept.
    EXPECT_FALSE(logic.CreateMappingDisk());
    EXPECT_EQ(made.size(), before);
    EXPECT_EQ(AppData().drive.Disk(), held);
}

TEST_F(DriveSetupTest, TheParametersComeFromTheProfileTheLanguageAndTheRegistry)
{
    struct Case {
        int language;
        std::vector<int> keyLevels;
        std::optional<unsigned> mdDebug;
        std::wstring label;
        int personalLevel;
        bool debugLog;
    };
    // personalLevel follows the level of the last role key in the list ({3,7} gives 7, {7,3} gives
    // 3, none gives 0); of the MDDebug values, only 1 turns debugLog on, and a missing value
    // leaves it off.
    const Case cases[] = {
        {0, {3, 7}, std::nullopt, L"Safe Box", 7, false},
        {1, {7, 3}, 1, L"\x4FDD\x96AA\x7BB1", 3, true},
        {2, {}, 2, L"\x4FDD\x9669\x7BB1", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("language " + std::to_string(c.language));
        AppData().language = c.language;
        UserProfile p = profile;
        p.rolekeypairs.clear();
        // Each pair reuses the level-3 key text; only the level differs between cases.
        for (int level : c.keyLevels) p.rolekeypairs.push_back(RoleKeyPair{kKeyAlgoAes, 44, level, KeyText(keys.levelKey3)});
        ASSERT_TRUE(AppData().SetUserProfile(&p, true));
        // The value is left in the registry afterwards, so a later case has to overwrite it, as
        // the last case does with 2.
        if (c.mdDebug)
            RegPutDword(settings::kProductKey, "MDDebug", *c.mdDebug);
        ASSERT_TRUE(logic.CreateMappingDisk());
        const MappingDiskPara& para = made.back().para;
        EXPECT_EQ(para.volumeLabel, c.label);
        EXPECT_EQ(para.personalLevel, c.personalLevel);
        EXPECT_EQ(para.debugLog, c.debugLog);
        // The suffixes, hidden names and log path are the same whatever the language or profile.
        EXPECT_EQ(para.fileSuffix, L".QUORV");
        EXPECT_EQ(para.nameSuffix, L"@TV");
        EXPECT_EQ(para.hiddenNames, std::unordered_set<std::wstring>{L"~sync.record"});
        EXPECT_EQ(para.accessLogDbPath, AppData().dataFolder + "_ZQPARecord.db");
    }
    // Puts the language back to 0 so later tests see the default labels.
    AppData().language = 0;
}

TEST(DriveSetupFolders, ABoxFolderIsBuiltFromItsShareOrItsNasPath)
{
    // A single share, srv\files, for the share-based cases.
    const std::vector<SafetyBoxEntry> shares{{"srv\\files", "Files", "", ""}};
    auto nas = [](const std::string& addr, const std::string& dirPath) {
        StrongBoxEntry box = Box("Nas", 3, 1);
        box.access_mode = kBoxAccessModeNas;
        box.addr = addr;
        box.dir_path = dirPath;
        return box;
    };
    struct Case {
        StrongBoxEntry box;
        std::vector<SafetyBoxEntry> shares;
        const char* unc; // null: no folder
    };
    // A box name joins the share with a backslash unless the name starts with a separator, which
    // then stands as the join ("/Team" gives srv\files/Team); a NAS path gets its leading
    // separator replaced by a backslash after the address; without shares, or with an empty NAS
    // path, there is no folder.
    const Case cases[] = {
        {Box("Team", 3, 1), shares, "\\\\srv\\files\\Team\\"},
        {Box("\\Team", 3, 1), shares, "\\\\srv\\files\\Team\\"},
        {Box("/Team", 3, 1), shares, "\\\\srv\\files/Team\\"},
        {Box("Team", 3, 1), {}, nullptr},
        {nas("nas1", "/vol/a/b"), {}, "\\\\nas1\\vol/a/b\\"},
        {nas("nas1", "\\vol\\a"), {}, "\\\\nas1\\vol\\a\\"},
        {nas("nas1", "vol/a"), {}, "\\\\nas1\\vol/a\\"},
        {nas("nas1", ""), shares, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box.name + " " + c.box.dir_path);
        std::string unc;
        EXPECT_EQ(ProfileBoxUncFolder(c.box, c.shares, unc), c.unc != nullptr);
        if (c.unc) {
            EXPECT_EQ(unc, c.unc);
        }
    }
    // A leading backslash is stripped from the name the drive shows; the level plays no part.
    EXPECT_EQ(ProfileBoxDriveName(Box("\\Team", 0, 1)), L"Team");
}

TEST_F(DriveSetupTest, OnlineTheReadableBoxesAreMountedAndTheMissingOnesNamed)
{
    const Bytes data = boxoracle::Pattern(500, 3);
    struct Case {
        const char* what;
        std::vector<StrongBoxEntry> boxes;
        std::vector<std::string> made;  // folders the file server has
        std::set<std::string> listed;   // the drive's root besides the personal safe
        std::wstring warned;            // the list in the warning; empty: none
    };
    StrongBoxEntry noPath = Box("NoPath", 3, 1);
    noPath.access_mode = kBoxAccessModeNas;
    noPath.addr = "files";
    // Boxes with attribute 0 are neither listed nor warned about; a box with a missing folder is
    // still listed but named in the warning; levels 255, 256 and 511 fail; a NAS box without a
    // path is named too, each as "[name] " in profile order.
    const Case cases[] = {
        {"attributes 1 and 0", {Box("Read", 3, 1), Box("Closed", 3, 0)}, {"Read", "Closed"}, {"Read"}, L""},
        // The drive lists a box whose folder is missing, but cannot enter it.
        {"attributes 1 and 0, neither there", {Box("Read", 3, 1), Box("Closed", 3, 0)}, {}, {"Read"}, L"[Read] "},
        {"a name with a separator in front", {Box("\\Lead", 3, 3)}, {"Lead"}, {"Lead"}, L""},
        {"levels out of range",
         {Box("L255", 255, 3), Box("L256", 256, 3), Box("L511", 511, 3)},
         {"L255", "L256", "L511"},
         {},
         L"[L255] [L256] [L511] "},
        {"only the second of three", {Box("One", 256, 3), Box("Two", 3, 3), noPath}, {"One", "Two"}, {"Two"},
         L"[One] [NoPath] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserProfile p = profile;
        // Share entry fields: the UNC path below the network root, a display name, then a password
        // and a user, both empty here.
        p.safetybox = {{"files\\boxes", "Files", "", ""}};
        p.strongBox = c.boxes;
        ASSERT_TRUE(AppData().SetUserProfile(&p, true));
        // State 1 is the online state in which profile boxes are mounted.
        AppData().SetUserState(1);
        // Clears the server side so each case starts with exactly the folders listed in made.
        fs::remove_all(dir / "net");
        for (const std::string& name : c.made) fs::create_directories(ShareFolder(name));

        // Order used for a sign-in: create the drive, add the profile boxes, add the personal
        // safe, then start the mount thread.
        ASSERT_TRUE(logic.CreateMappingDisk());
        logic.MountProfileSafeboxes();
        logic.MountPersonalSafebox(false);
        ASSERT_TRUE(logic.StartMappingDiskThread());
        // The mount thread waited for the volume.
        const fs::path root = logic.SafeboxDriveFolder();
        // On failure, the drive's last end reason is printed to explain why the mount never
        // appeared.
        ASSERT_TRUE(tarvel::platform::IsMountPoint(root.string())) << AppData().drive.Disk()->LastEndReason();
        // Warnings are cleared right before the drive is opened, so only what opening it reports
        // is counted.
        sink.warnings.clear();
        opener.opened.clear();
        logic.OpenSafeboxDrive();
        EXPECT_EQ(opener.opened, std::vector<std::string>{root.string()});

        std::set<std::string> expected = c.listed;
        expected.insert("_Personal Safe_");
        EXPECT_EQ(FolderNames(root), expected);
        const std::wstring& want = c.warned;
        if (want.empty()) {
            EXPECT_TRUE(sink.warnings.empty());
        } else {
            ASSERT_EQ(sink.warnings.size(), 1u);
            EXPECT_EQ(sink.warnings[0].first, L"Warning");
            // Caption and text are compared exactly: a fixed text with the bracketed list of
            // failed boxes inserted.
            EXPECT_EQ(sink.warnings[0].second, std::wstring(L"檔案櫃 : ") + want + L"暫時無法掛載起來，請稍後或重新登入。");
        }
        // What a level box stores decrypts with its level's key; a box without bit 1 is read-only.
        for (const std::string& name : c.listed) {
            // The listed name is matched back to its profile box through the same drive-name rule
            // the drive uses.
            const auto box = std::find_if(c.boxes.begin(), c.boxes.end(),
                                          [&](const StrongBoxEntry& b) { return ProfileBoxDriveName(b) == Utf8ToWide(name); });
            ASSERT_NE(box, c.boxes.end());
            // A box that is listed but has no server folder cannot be written through, so it is
            // skipped.
            if (!fs::exists(ShareFolder(name))) continue;
            if ((box->attribute & kBoxAttributeWrite) == 0) {
                // Without the write bit, writing through the drive throws, and no backing file
                // appears on the server.
                EXPECT_ANY_THROW(mnt::WriteBytes(root / name / "f.bin", data));
                EXPECT_FALSE(fs::exists(ShareFolder(name) / "f.bin.QUORV"));
                continue;
            }
            mnt::WriteBytes(root / name / "f.bin", data);
            const Bytes backing = mnt::ReadBytes(ShareFolder(name) / "f.bin.QUORV");
            // Each backing file is 1024 bytes longer than its content; here 500 bytes gives 1524.
            EXPECT_EQ(backing.size(), data.size() + 1024);
            Bytes plain;
            std::string error;
            EXPECT_TRUE(mnt::DecryptBackingFile(backing, keys.levelKey3, plain, error)) << error;
            EXPECT_EQ(plain, data);
        }
        ASSERT_TRUE(logic.UnmountSafeboxDrive());
        EXPECT_FALSE(tarvel::platform::IsMountPoint(root.string()));
    }
}

TEST_F(DriveSetupTest, OutdoorTheDriveHoldsThePersonalSafeAndTheCacheAndNeverWarns)
{
    UserProfile p = profile;
    p.role_level = 3;
    p.safetybox = {{"files\\boxes", "Files", "", ""}};
    p.strongBox = {Box("Team", 3, 3)};
    ASSERT_TRUE(AppData().SetUserProfile(&p, true));
    AppData().SetUserState(2);
    // Outdoor: no share and no profile box.
    ASSERT_TRUE(logic.CreateMappingDisk());
    // With true, the drive also gets the Cache folder next to the personal safe.
    logic.MountPersonalSafebox(true);
    ASSERT_TRUE(logic.StartMappingDiskThread());
    const fs::path root = logic.SafeboxDriveFolder();
    ASSERT_TRUE(tarvel::platform::IsMountPoint(root.string()));
    logic.OpenSafeboxDrive();
    EXPECT_TRUE(sink.warnings.empty());
    EXPECT_EQ(FolderNames(root), (std::set<std::string>{"_Personal Safe_", "Cache"}));

    const Bytes data = boxoracle::Pattern(300, 5);
    mnt::WriteBytes(root / "Cache" / "c.bin", data);
    mnt::WriteBytes(root / "_Personal Safe_" / "p.bin", data);
    Bytes plain;
    std::string error;
    // Cache content is backed in the local folder and encrypted with the level-3 key of role_level
    // 3.
    EXPECT_TRUE(mnt::DecryptBackingFile(mnt::ReadBytes(dir / "local" / "Cache" / "c.bin.QUORV"), keys.levelKey3,
                                        plain, error))
        << error;
    EXPECT_EQ(plain, data);
    // The personal safe is backed per user, and its file names are encrypted with the name key, so
    // the backing name has to be derived the same way.
    const Bytes personal = mnt::ReadBytes(dir / "local" / "MySafebox" / "alice" /
                                          mnt::EncryptedComponent("p.bin.QUORV", keys.nameKey));
    EXPECT_TRUE(mnt::DecryptBackingFile(personal, keys.personalKey, plain, error, 2)) << error;
    EXPECT_EQ(plain, data);
}

TEST_F(DriveSetupTest, KeysAreHandedOverWholeWhileFilesAreOpened)
{
    UserProfile p = profile;
    p.safetybox = {{"files\\boxes", "Files", "", ""}};
    p.strongBox = {Box("Team", 3, 3)};
    ASSERT_TRUE(AppData().SetUserProfile(&p, true));
    AppData().SetUserState(1);
    fs::create_directories(ShareFolder("Team"));
    ASSERT_TRUE(logic.CreateMappingDisk());
    logic.MountProfileSafeboxes();
    logic.MountPersonalSafebox(false);
    ASSERT_TRUE(logic.StartMappingDiskThread());
    const fs::path root = logic.SafeboxDriveFolder();
    ASSERT_TRUE(tarvel::platform::IsMountPoint(root.string()));
    const Bytes team = boxoracle::Pattern(4000, 1);
    const Bytes mine = boxoracle::Pattern(4000, 2);
    mnt::WriteBytes(root / "Team" / "t.bin", team);
    mnt::WriteBytes(root / "_Personal Safe_" / "m.bin", mine);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> failures{0};
    // Keeps reopening both files while keys are reloaded; any read that differs from what was
    // written counts as a failure.
    std::thread reader([&] {
        while (!stop) {
            if (mnt::ReadBytes(root / "Team" / "t.bin") != team) ++failures;
            if (mnt::ReadBytes(root / "_Personal Safe_" / "m.bin") != mine) ++failures;
            ++rounds;
        }
    });
    int refused = 0;
    // Each of the 200 reloads must succeed while the reader is busy.
    for (int i = 0; i < 200; ++i)
        if (!logic.SetSafeboxKeyData()) ++refused;
    // Every reload met some opens.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Taking a snapshot of the round count, then waiting for two more rounds (at most 30 s), makes
    // sure reads still happen after the last reload.
    const int seen = rounds;
    while (rounds < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop = true;
    reader.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(rounds, 0);

    // The personal key can no longer be read: the role keys are there, the old personal key stays.
    RegPutString(std::string(settings::kProductKey) + "\\alice", "MySafeData", "not a key");
    EXPECT_FALSE(logic.SetSafeboxKeyData());
    // The key map still holds two keys: level 3 from the profile, and slot 255 with the previous
    // personal key, so both files still read back.
    const auto map = AppData().drive.Disk()->m_pImp->Para().levelKeys.Snapshot();
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(3), boxoracle::Base64Chars(keys.levelKey3));
    EXPECT_EQ(map->at(255), boxoracle::Base64Chars(keys.personalKey));
    EXPECT_EQ(mnt::ReadBytes(root / "_Personal Safe_" / "m.bin"), mine);
    EXPECT_EQ(mnt::ReadBytes(root / "Team" / "t.bin"), team);
}

TEST_F(DriveSetupTest, TwentySetUpsAndUnmountsLeaveEveryThreadJoined)
{
    AppData().SetUserState(2);
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(logic.CreateMappingDisk());
        // Even cycles add the Cache, odd cycles do not.
        logic.MountPersonalSafebox(cycle % 2 == 0);
        ASSERT_TRUE(logic.StartMappingDiskThread());
        const fs::path root = logic.SafeboxDriveFolder();
        ASSERT_TRUE(tarvel::platform::IsMountPoint(root.string())) << AppData().drive.Disk()->LastEndReason();
        // A one-byte write each cycle shows that the mount really serves I/O.
        mnt::WriteBytes(root / "_Personal Safe_" / ("c" + std::to_string(cycle)), Bytes{'x'});
        // Every other drive is left mounted: the next set-up unmounts it and waits for its thread.
        if (cycle % 2 == 1) {
            ASSERT_TRUE(logic.UnmountSafeboxDrive());
        }
        // After every cycle, no previous drive is still kept waiting to be released.
        EXPECT_EQ(AppData().drive.KeptCount(), 0u);
    }
    EXPECT_TRUE(AppData().drive.Release());
    EXPECT_EQ(AppData().drive.Disk(), nullptr);
    // After the release, the folder of letter C is no longer a mount point.
    EXPECT_FALSE(tarvel::platform::IsMountPoint((dir / "base" / "C").string()));
}

} // namespace

namespace {

// The agent's share connector for the test's body; the drive goes first, as at the agent's exit.
class InstalledShares {
public:
    // The connector is installed from a "Tarvel" folder next to the share helper; whether that
    // worked is kept for the test to assert.
    InstalledShares() : installed_(InstallShareConnector((fs::path(TARVEL_NETSHARE_HELPER).parent_path() / "Tarvel").string())) {}
    ~InstalledShares()
    {
        // The release result is ignored here, since the test already checks what it needs; the
        // connector is only removed once the drive is down.
        AppData().drive.Release();
        RemoveShareConnector();
    }
    bool installed() const { return installed_; }

private:
    bool installed_;
};

std::string MountInfo()
{
    // Reads the whole mount table of this process, so a test can search it for paths that are
    // still mounted.
    std::ifstream in("/proc/self/mountinfo");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// No LocalShares here: share paths go through the connector that InstalledShares puts in place.
class DriveSharesTest : public DriveSetupFixture {};

TEST_F(DriveSharesTest, NasAndShareBoxesThroughTheDriveOnARealSambaServer)
{
    SambaServer server{{"docs"}};
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(server.port())};
    // Lists the server's shares with smbclient before any box depends on it.
    server.ListSharesWithSmbclient();
    const fs::path share = server.ShareFolder("docs");
    // Backing folders for the NAS box and for the share box named Safe.
    fs::create_directories(share / "nas" / "box");
    fs::create_directories(share / "Safe");
    {
        InstalledShares shares;
        ASSERT_TRUE(shares.installed());

        UserProfile p = profile;
        p.safetybox = {{"127.0.0.1\\docs", "Docs", server.password(), server.user()}};
        // The NAS box encrypts its names, so its backing files carry encrypted names on the
        // server.
        StrongBoxEntry nas = Box("Nas", 3, 3, true);
        nas.access_mode = kBoxAccessModeNas;
        nas.addr = "127.0.0.1";
        nas.dir_path = "/docs/nas/box";
        // The same NAS box reached through "localhost", which the sign-in steps below leave
        // without a share.
        StrongBoxEntry refused = nas;
        refused.name = "Refused";
        refused.addr = "localhost";
        p.strongBox = {nas, Box("Safe", 3, 3), refused};

        // What the sign-in does before the set-up: connect, and drop a box whose share refuses.
        ASSERT_EQ(ConnectNetworkShare("\\\\127.0.0.1\\docs", server.user().c_str(), server.password().c_str()), 0u)
            << server.Log();
        // Connecting with a wrong password returns a nonzero code instead of 0.
        EXPECT_EQ(ConnectNetworkShare("\\\\localhost\\docs", server.user().c_str(), "wrong"), 1326u);
        // As the sign-in does, the box whose share refused gets attribute 0, which keeps it off
        // the drive and out of the warning.
        p.strongBox[2].attribute = 0;
        const auto before = std::chrono::steady_clock::now();
        // An address where no server answers must fail with its code within 20 seconds.
        EXPECT_EQ(ConnectNetworkShare("\\\\127.0.0.2\\docs", server.user().c_str(), server.password().c_str()), 53u);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);

        ASSERT_TRUE(AppData().SetUserProfile(&p, true));
        AppData().SetUserState(1);
        ASSERT_TRUE(logic.CreateMappingDisk());
        logic.MountProfileSafeboxes();
        logic.MountPersonalSafebox(false);
        ASSERT_TRUE(logic.StartMappingDiskThread());
        const fs::path root = logic.SafeboxDriveFolder();
        ASSERT_TRUE(tarvel::platform::IsMountPoint(root.string())) << AppData().drive.Disk()->LastEndReason();
        logic.OpenSafeboxDrive();
        EXPECT_TRUE(sink.warnings.empty());
        // Only the two reachable boxes and the personal safe show up at the root.
        EXPECT_EQ(FolderNames(root), (std::set<std::string>{"Nas", "Safe", "_Personal Safe_"}));

        const Bytes data = boxoracle::Pattern(70000, 7);
        // The names cover '@', '%', '#', a double blank and a non-ASCII name, each written as
        // 70000 bytes.
        const std::vector<std::string> names{"a@b.txt", "50%.txt", "#1 x.bin", "two  blanks", "\xC3\x9C" "ber.txt"};
        for (const std::string& box : {std::string("Nas"), std::string("Safe")}) {
            SCOPED_TRACE(box);
            for (const std::string& name : names) mnt::WriteBytes(root / box / name, data);
            EXPECT_EQ(FolderNames(root / box), std::set<std::string>(names.begin(), names.end()));
            for (const std::string& name : names) EXPECT_EQ(mnt::ReadBytes(root / box / name), data) << name;
            fs::rename(root / box / names[0], root / box / "renamed.txt");
            EXPECT_EQ(mnt::ReadBytes(root / box / "renamed.txt"), data);
            fs::remove(root / box / names[1]);
            EXPECT_FALSE(fs::exists(root / box / names[1]));
        }
        // On the server: the plain size + 1024, and the content under the level's key.
        Bytes plain;
        std::string error;
        // The NAS backing name is derived from the encrypted form of "renamed.txt.QUORV"; the
        // backing file holds 71024 bytes, the content plus 1024.
        const Bytes nasFile = mnt::ReadBytes(share / "nas" / "box" / mnt::EncryptedComponent("renamed.txt.QUORV", keys.nameKey));
        EXPECT_EQ(nasFile.size(), data.size() + 1024);
        EXPECT_TRUE(mnt::DecryptBackingFile(nasFile, keys.levelKey3, plain, error)) << error;
        EXPECT_EQ(plain, data);
        // Safe does not encrypt names, so its backing file is simply the plain name with the
        // .QUORV suffix.
        const Bytes safeFile = mnt::ReadBytes(share / "Safe" / (names[4] + ".QUORV"));
        EXPECT_EQ(safeFile.size(), data.size() + 1024);
        EXPECT_TRUE(mnt::DecryptBackingFile(safeFile, keys.levelKey3, plain, error)) << error;
        EXPECT_EQ(plain, data);
        // Removing the file through the drive also removed its backing file on the server.
        EXPECT_FALSE(fs::exists(share / "Safe" / (names[1] + ".QUORV")));

        // Cancelled, the server's files are gone from the drive.
        EXPECT_EQ(CancelNetworkShare("127.0.0.1", true), 0u);
        EXPECT_FALSE(fs::exists(root / "Safe" / "renamed.txt"));
        EXPECT_FALSE(fs::exists(root / "Nas" / "renamed.txt"));
        EXPECT_TRUE(fs::exists(root / "_Personal Safe_"));
    }
    // Once the scope is left, the drive has been released and the connector removed, so the mount
    // table shows nothing below the test folder.
    EXPECT_EQ(MountInfo().find(dir.str()), std::string::npos) << MountInfo();
}

} // namespace
