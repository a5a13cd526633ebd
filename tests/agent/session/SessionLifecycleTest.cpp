// The session's life cycle against the fake company server on loopback, the real Kestrand for the
// registry, and real drives served by the drive helper under a temporary mount base. The window's
// side (timers, tray, message boxes, dialogs, opener) is recorded by fakes; shares go through a
// connector that records them and resolves UNC paths below a temporary folder, as the share mount
// lays them out.

#include "agent/session/ConsoleLogic.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/http/HttpClient.h"
#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/NetworkShares.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/session/SessionRules.h"
#include "platform/mounttable/MountTable.h"
#include "platform/netshare/NetShare.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/drive/mount/MountFixture.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/Files.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TestCa.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace console;
using namespace tarvel::test;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;
namespace fs = std::filesystem;
namespace mnt = tarvel::test::mount;

namespace {

// The one account the fake server knows; its secret is stored under login type 1, the same type
// SetUp saves for the user and Install passes to RequestAuthAccount.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pw";
// The largest int64, which the tests expect as the stored outdoor start whenever outdoor mode is
// not allowed or a refused outdoor sign-in has revoked it.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Everything the fakes see, in order; the server's requests come from its own threads.
struct Events {
    // Guards the list, because the server observer adds events from the server's threads while the
    // test thread adds and takes them.
    std::mutex mutex;
    std::vector<std::string> list;
    void Add(std::string event)
    {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    // Hands back everything recorded so far and leaves the list empty, so a test can drop the
    // sign-in's events before the step whose order it checks.
    std::vector<std::string> Take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
};

// Keeps the period of each armed timer by id, and a second SetTimer for the same id overwrites it.
// KillTimer dereferences events, so SetUp must set that pointer before any kill. The onKill hook
// runs after the record, which lets a test read the session's state at the moment a given timer
// dies.
struct FakeTimers : ITimerService {
    Events* events = nullptr;
    // Timer id to period in milliseconds. Tests read the chosen period here and use count() to
    // prove a timer is not armed.
    std::map<int, std::int64_t> armed;
    std::function<void(int)> onKill;
    void SetTimer(int id, std::int64_t periodMs) override { armed[id] = periodMs; }
    void KillTimer(int id) override
    {
        armed.erase(id);
        events->Add("kill " + std::to_string(id));
        if (onKill) onKill(id);
    }
};

// Remembers the last icon and every balloon text in order. It also records both as events, with
// the balloon text converted to UTF-8 so it fits the string event list.
struct FakeTray : ITray {
    Events* events = nullptr;
    int icon = 0;
    std::vector<std::wstring> balloons;
    void SetIcon(int iconId, const std::wstring&) override
    {
        icon = iconId;
        events->Add("icon " + std::to_string(iconId));
    }
    void PopupMenu(const std::vector<MenuItem>&) override {}
    void ShowBalloon(const std::wstring&, const std::wstring& text) override
    {
        balloons.push_back(text);
        events->Add("balloon " + WideToUtf8(text));
    }
    void Remove() override {}
};

// Collects message boxes and warnings in order. Post drops its callback, so nothing posted to the
// window ever runs in these tests.
struct FakeSink : IMessageSink {
    std::vector<std::wstring> boxes;
    std::vector<std::wstring> warnings;
    std::function<void(const std::wstring&)> onBox; // runs inside the box, as its nested loop would
    // The net count of WaitCursor calls, +1 for on and -1 for off. The tests expect 0 after each
    // step, which means every wait cursor the logic showed was also taken away.
    int cursor = 0;
    void Post(std::function<void()>) override {}
    void MessageBox(const std::wstring& text) override
    {
        boxes.push_back(text);
        if (onBox) onBox(text);
    }
    void ShowWarning(const std::wstring&, const std::wstring& text) override { warnings.push_back(text); }
    void WaitCursor(bool on) override { cursor += on ? 1 : -1; }
    void EndLoop(int) override {}
};

// Records each folder the logic opens and always reports success, so opening the drive root after
// a mount never fails here.
struct FakeOpener : IOpener {
    std::vector<std::string> opened;
    bool OpenFolder(const fs::path& folder) override
    {
        opened.push_back(folder.string());
        return true;
    }
    bool OpenUrl(const std::string&) override { return true; }
};

// Never has an idle reading to give.
struct NoIdle : IIdleSource {
    std::optional<std::int64_t> IdleMilliseconds() override { return std::nullopt; }
};

// Only the Settings and LogoutHint dialogs exist, and only their reload, the hint's stop, the
// cache clean and the browser teardown leave events. The sign-out order test expects each of these
// exactly once.
struct FakeDialogs : IAgentDialogs {
    Events* events = nullptr;
    bool Has(Kind kind) const override { return kind == Kind::Settings || kind == Kind::LogoutHint; }
    void ShowRegister() override {}
    void ShowLogin(const std::wstring&) override {}
    void ShowSettings() override {}
    void ShowAbout() override {}
    void ShowLogoutHint(int) override {}
    void ReloadTexts(Kind kind) override
    {
        if (kind == Kind::Settings) events->Add("reload settings");
    }
    void StopLogoutHint() override { events->Add("hint stopped"); }
    void CleanCache() override { events->Add("clean cache"); }
    void DestroyCloudBrowser() override { events->Add("browser"); }
};

// Shares: connects recorded, refused for the hosts in `refused`; UNC paths resolve below root.
class RecordingShares : public INetworkShareConnector {
public:
    RecordingShares(fs::path root, Events& events) : root_(std::move(root)), events_(events) {}
    // Records the host, then fails with 1326 for any host listed in refused and succeeds for every
    // other. The tests expect that same code in the box text that names the box.
    DWORD Connect(const std::string& host, const std::string&, const std::string&) override
    {
        events_.Add("connect " + host);
        return refused.count(host) ? 1326 : 0;
    }
    // Records every cancel and marks forced ones. It never fails, so the sign-out goes on to the
    // steps after it.
    DWORD Cancel(const std::string& host, bool force) override
    {
        events_.Add("cancel " + host + (force ? " forced" : ""));
        return 0;
    }
    // Maps a UNC path onto the fixture's net folder, where SetUp creates the folders that the
    // profile's share and NAS paths lead to.
    bool Resolve(const std::string& unc, std::string& folder) override
    {
        return tarvel::platform::netshare::ResolveUncPath(root_.string(), unc, folder);
    }
    // Hosts or share addresses whose Connect fails. A test lists the NAS host here, or both
    // file-server share addresses.
    std::set<std::string> refused;

private:
    fs::path root_;
    Events& events_;
};

// Turns key bytes into base64 text, the form the profile's "prikey" field carries.
std::string KeyText(const Bytes& key)
{
    const std::vector<char> text = boxoracle::Base64Chars(key);
    return std::string(text.begin(), text.end());
}

// Gives the whole file, or nullopt when it cannot be opened, the stream goes bad, or an exception
// is thrown. Tests compare the result with the plaintext, so an unreadable file and a file whose
// content is not decrypted both fail the comparison.
std::optional<Bytes> TryRead(const fs::path& file)
{
    // A refused read surfaces as an exception from the stream buffer.
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        // The extra parentheses keep this line from parsing as a function declaration.
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Catches a read error that happens partway through, after some bytes have already been
        // read.
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A backing file of the given level, made by hand: header, then the content under the file key.
Bytes BackingFile(unsigned char level, const Bytes& levelKey, const Bytes& plain)
{
    // A fixed file key. The header is built from the level and that level's key, so a drive can
    // decrypt the content only once it holds that level's key, as the heartbeat test shows.
    const Bytes fileKey = boxoracle::Pattern(32, 0xA5);
    Bytes file = boxoracle::HandMadeHeader(level, fileKey, boxoracle::Pattern(32, 0x5A), levelKey, {});
    const Bytes stream = boxoracle::KeystreamAt(fileKey, 0, plain.size());
    // XOR byte by byte with the keystream from offset 0, so the encrypted content is exactly as
    // long as the plaintext.
    for (std::size_t i = 0; i < plain.size(); ++i) file.push_back(plain[i] ^ stream[i]);
    return file;
}

// The "operation" field of every request the fake server has seen, oldest first.
std::vector<std::string> Operations(const FakeCompanyServer& server)
{
    std::vector<std::string> operations;
    for (const auto& request : server.Requests()) operations.push_back(request.Field("operation"));
    return operations;
}

std::size_t Count(const std::vector<std::string>& list, const std::string& item)
{
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// logic takes references to the fakes, which are declared above it and so are built first. The
// ScopedEnv members point the mount base, the config home, the drive helper and the CA file into
// this test's temporary folder, and restore them when the fixture is destroyed.
class SessionTest : public AgentServiceTest {
protected:
    ScopedEnv mountBase{"TARVEL_MOUNT_BASE", (dir / "base").string()};
    ScopedEnv configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv helper{"TARVEL_DRIVE_HELPER", TARVEL_DRIVE_HELPER_PATH};
    // A test CA. caFile makes it the trusted root, and SetUp has it issue the server's certificate
    // for the loopback address.
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    Events events;
    FakeTimers timers;
    FakeTray tray;
    FakeSink sink;
    FakeOpener opener;
    NoIdle idle;
    FakeDialogs dialogs;
    ConsoleLogic logic{AppData(), timers, tray, sink, opener, idle, dialogs, StartupServices{}};
    // Resolves shares below dir/net, where SetUp creates the share's Team and Extra folders and
    // the NAS folder.
    std::shared_ptr<RecordingShares> shares = std::make_shared<RecordingShares>(dir / "net", events);
    // The connector in place before SetUp; TearDown puts it back.
    std::shared_ptr<INetworkShareConnector> previousConnector;
    std::unique_ptr<FakeCompanyServer> server;
    mnt::DriveKeys keys;
    // A level-5 key. Profile(true) hands it out, and the heartbeat test encrypts its backing files
    // with it.
    Bytes levelKey5 = boxoracle::Pattern(32, 0x55);
    // The fixed clock that AppData reads. Tests move it forward to cross renewal and outdoor
    // deadlines.
    std::int64_t now = 1'700'000'000'000;
    // Counts every call to the drive factory, including the calls that return no drive.
    int drivesMade = 0;
    // When set, the factory returns null, so tests of timers, tokens and requests run without
    // mounting anything.
    bool noDrive = false;

    // The profile the server sends. It holds role level 3, one agent entry that allows outdoor
    // mode for 3600 seconds, one file-server share, two level-3 boxes and the level-3 key. Team
    // lives on the share (access_mode 0) and Nas on its own host (access_mode 1). The heartbeat is
    // 60000 ms and the idle lock is 30, which the tests see armed as 30 * 60000 ms. withLevel5
    // adds a third box, Extra, and a level-5 key.
    Json::Value Profile(bool withLevel5 = false)
    {
        Json::Value p;
        p["role_level"] = 3;
        Json::Value agent;
        agent["agent_name"] = "PC Agent";
        agent["agent_offlineflag"] = true;
        agent["agent_offlinetime"] = 3600;
        p["agentinfo"].append(agent);
        Json::Value share;
        share["address"] = "files\\boxes";
        share["name"] = "Files";
        share["mount_point_account"] = "u";
        share["mount_point_pwd"] = "p";
        p["safetybox"].append(share);
        Json::Value team;
        team["level"] = 3;
        team["enc_name_flag"] = 0;
        team["name"] = "Team";
        team["attribute"] = "r|w";
        team["access_mode"] = 0;
        p["strongBox"].append(team);
        // The NAS box starts as a copy of Team, so it keeps Team's level and attribute and changes
        // only its name, mode, host, path and credentials.
        Json::Value nas = team;
        nas["name"] = "Nas";
        nas["access_mode"] = 1;
        nas["addr"] = "nas.example";
        nas["dir_path"] = "/vol/nas";
        nas["nas_account"] = "n";
        nas["nas_password"] = "q";
        p["strongBox"].append(nas);
        if (withLevel5) {
            Json::Value extra = team;
            extra["name"] = "Extra";
            p["strongBox"].append(extra);
        }
        // Builds one role key entry: 256-bit AES at the given level, with the key as base64 text.
        auto key = [](int level, const Bytes& bytes) {
            Json::Value k;
            k["keyalgo"] = "AES";
            k["keylen"] = 256;
            k["key_level"] = level;
            k["prikey"] = KeyText(bytes);
            return k;
        };
        p["rolekeypairs"].append(key(3, keys.levelKey3));
        if (withLevel5) p["rolekeypairs"].append(key(5, levelKey5));
        p["sysConfig"]["HeartBeatTime"] = "60000";
        p["sysConfig"]["AgentLockTime"] = "30";
        return p;
    }

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // A skipped or failed base setup leaves nothing to prepare, and TearDown still runs.
        if (IsSkipped() || HasFatalFailure()) return;
        HttpClient::SetCaFileProvider(nullptr);
        timers.events = &events;
        tray.events = &events;
        dialogs.events = &events;
        AppData().language = 0;
        // Every time check the logic makes goes through this clock, so `now` decides each deadline
        // in these tests.
        AppData().SetClock([this] { return now; });
        // Installs the recording connector and keeps the previous one for TearDown.
        previousConnector = SetNetworkShareConnector(shares);

        FakeScenario scenario;
        scenario.tokenLifetime = 600000;
        FakeAccount alice;
        alice.userName = kUser;
        alice.secrets[1] = kPassword;
        alice.userProfile = Profile();
        alice.offlineProfile = "outdoor copy";
        scenario.accounts.push_back(alice);
        // The callback receives the address the server is bound to, so the certificate's IP name
        // matches the URL that the sign-in uses.
        server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });
        // Server operations go into the same event list as the fakes' events, so the sign-out test
        // sees the logout request in order with the window's steps.
        server->SetObserver([this](const tarvel::fake::FakeRequest& request) {
            events.Add("server " + request.Field("operation"));
        });

        RegPutString(settings::kProductKey, "LocalFolderPath", (dir / "local").string());
        // The trailing slash is needed because file names are appended to this folder directly, as
        // the access log database path below shows.
        AppData().dataFolder = (dir / "data").string() + "/";
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "net" / "files" / "boxes" / "Team");
        fs::create_directories(dir / "net" / "files" / "boxes" / "Extra");
        // Were the NAS box not dropped, its folder would be there to mount.
        fs::create_directories(dir / "net" / "nas.example" / "vol" / "nas");
        ASSERT_EQ(InitAccessLogDb(AppData().dataFolder + "_ZQPARecord.db", false), 0);
        ASSERT_TRUE(SetLastAccount(kUser));
        // The fake server becomes the first server, and the second server is left empty.
        ASSERT_TRUE(SetServerUrl(kUser, server->Address().c_str(), ""));
        ASSERT_TRUE(SetLoginTypes(kUser, 1));
        ASSERT_TRUE(SetUserPersonalKey(kUser, keys.personalKey.data()));
        // Every mount goes through this factory. It counts each call, and when noDrive is set it
        // returns null instead of a drive.
        logic.SetDriveFactory([this](const std::wstring& root, const MappingDiskPara& para) {
            ++drivesMade;
            return noDrive ? nullptr : std::make_unique<MappingDisk>(root, para);
        });
    }
    void TearDown() override
    {
        // The callbacks are cleared first, so the release and logout below cannot run a test's
        // hooks against a fixture that is being taken down.
        sink.onBox = nullptr;
        timers.onKill = nullptr;
        EXPECT_TRUE(AppData().drive.Release());
        AppData().ClearUserInfo();
        AppData().SetUserState(0);
        // Gives AppData the real clock again, because the lambda above captures this fixture.
        AppData().SetClock([] { return static_cast<std::int64_t>(GetCurrentTimeMs()); });
        SetNetworkShareConnector(previousConnector);
        server.reset();
        AgentServiceTest::TearDown();
    }

    // What the sign-in dialog leaves behind: the sign-in data and the profile the server sent
    // (amended), installed online or as the outdoor copy.
    void Install(bool online, const std::function<void(UserProfile&)>& amend = {})
    {
        UserProfile profile;
        std::int32_t errcode = 0;
        std::string msg;
        // Asks the fake server for the real profile and token, so the amend callback edits what
        // the server actually sent.
        ASSERT_EQ(SERVER_OK, RequestAuthAccount(server->Url(), kUser, kPassword, 1, profile, errcode, msg)) << msg;
        if (amend) amend(profile);
        ASSERT_TRUE(AppData().LoadLoginInfo());
        ASSERT_TRUE(AppData().SetUserProfile(&profile, !online));
    }
    // Installs the profile and then delivers the message the sign-in dialog sends when it
    // finishes.
    void SignInOnline(const std::function<void(UserProfile&)>& amend = {})
    {
        Install(true, amend);
        logic.Handle(kMsgOnlineLoginDone, 0, 0);
    }
    // Gives -1 when nothing is stored, which can be told apart both from kNever and from a real
    // start time.
    std::int64_t StoredOfflineTime()
    {
        std::int64_t time = 0;
        return GetOfflineTime(kUser, time) ? time : -1;
    }
    std::optional<unsigned> RegUserState() { return RegGetDword(settings::kProductKey, "UserState"); }
    fs::path DriveRoot() { return logic.SafeboxDriveFolder(); }
    // An empty root means no drive exists, so no mount check is made.
    bool Mounted() { return !DriveRoot().empty() && tarvel::platform::IsMountPoint(DriveRoot().string()); }
};

TEST_F(SessionTest, TheIdleLimitFollowsTheRuleOfEachMode)
{
    noDrive = true;
    // stored is the lock time kept for the user and server is the profile's AgentLockTime, both in
    // minutes. The table shows the rule. Online, the smaller nonzero value is used, and there is
    // no limit when both are 0. Outdoor, there is a limit only when a stored value exists, capped
    // by a nonzero server value: 45/30 gives 30 and 10/0 gives 10.
    struct Case {
        int stored, server;
        std::optional<std::int64_t> online, outdoor; // minutes
    };
    const Case cases[] = {
        {0, 30, 30, std::nullopt}, {45, 30, 30, 30}, {10, 0, 10, 10}, {20, 30, 20, 20}, {0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        for (bool online : {true, false}) {
            SCOPED_TRACE(std::to_string(c.stored) + "/" + std::to_string(c.server) + (online ? " online" : " outdoor"));
            ASSERT_TRUE(SetLockNotifyTime(kUser, c.stored));
            if (!online) Install(true); // stores the outdoor period's start
            // The second install carries the case's server lock time, and it is this profile the
            // session starts from.
            Install(online, [&](UserProfile& p) { p.AgentLockTime = c.server; });
            logic.Handle(online ? kMsgOnlineLoginDone : kMsgOfflineLoginDone, 0, 0);
            ASSERT_EQ(AppData().userState(), online ? 1 : 2);
            const auto expected = online ? c.online : c.outdoor;
            if (expected)
                EXPECT_EQ(timers.armed.count(kTimerIdleCheck) ? timers.armed[kTimerIdleCheck] : -1, *expected * 60000);
            else
                EXPECT_EQ(timers.armed.count(kTimerIdleCheck), 0u);
            // Logging out must kill the idle timer, so each case starts with none armed.
            logic.OnCommand(kCmdLogout);
            EXPECT_EQ(timers.armed.count(kTimerIdleCheck), 0u);
        }
    }
}

TEST_F(SessionTest, AnOnlineSignInStartsTheSessionConnectsTheSharesAndOpensTheDrive)
{
    // The NAS box's host refuses, while the file-server share connects.
    shares->refused.insert("nas.example");
    SignInOnline();
    EXPECT_EQ(AppData().userState(), 1);
    const auto& menu = logic.TrayMenu();
    auto enabled = [&](int id) {
        return std::find_if(menu.begin(), menu.end(), [id](const MenuItem& m) { return m.id == id; })->enabled;
    };
    EXPECT_TRUE(enabled(kCmdLogout));
    EXPECT_FALSE(enabled(kCmdLogin));
    EXPECT_EQ(timers.armed[kTimerHeartbeat], 60000);
    // The renewal comes 180000 ms before the end: 600000 - 180000 = 420000.
    EXPECT_EQ(timers.armed[kTimerRenewToken], 420000); // ten minutes: renewed after seven
    EXPECT_EQ(timers.armed[kTimerIdleCheck], 30 * 60000);
    std::int64_t lastLogin = 0;
    EXPECT_TRUE(GetLastLoginTime(kUser, lastLogin));
    // The stored last sign-in time is the server time carried in the profile, not the local clock.
    EXPECT_EQ(lastLogin, AppData().userProfile()->loginservertime);
    EXPECT_GT(lastLogin, 0);
    EXPECT_EQ(RegUserState(), 1u);
    EXPECT_EQ(tray.icon, kIconSignedIn);
    EXPECT_EQ(tray.balloons, std::vector<std::wstring>{L"Login online successful!!"});
    EXPECT_EQ(sink.cursor, 0);

    // The NAS box's share refused: one box with its name and code, the box dropped from the profile
    // in a new copy, neither mounted nor named in the warning.
    EXPECT_EQ(sink.boxes, std::vector<std::wstring>{FormatUiText(25, L"Nas", 1326)});
    // The dropped box keeps its place in the list but gets attribute 0, and the snapshot points at
    // the same new profile.
    EXPECT_EQ(AppData().userProfile()->strongBox[1].attribute, 0);
    EXPECT_EQ(AppData().Snapshot()->userProfile, AppData().userProfile());
    EXPECT_TRUE(sink.warnings.empty());
    ASSERT_TRUE(Mounted());
    EXPECT_EQ(FolderNames(DriveRoot()), (std::set<std::string>{"Team", "_Personal Safe_"}));
    EXPECT_EQ(opener.opened, std::vector<std::string>{DriveRoot().string()});
    EXPECT_EQ(AppData().personalSafeName, L"_Personal Safe_");
    EXPECT_EQ(logic.ConnectedShares(), std::vector<std::string>{"files\\boxes"});

    // A second sign-in message while signed in mounts nothing more.
    const int made = drivesMade;
    Install(true);
    logic.Handle(kMsgOnlineLoginDone, 0, 0);
    logic.Handle(kMsgOfflineLoginDone, 0, 0);
    EXPECT_EQ(drivesMade, made);
    EXPECT_EQ(AppData().userState(), 1);
}

TEST_F(SessionTest, PeriodsAreArmedWholeAndShortLifetimesRenewAtOnce)
{
    noDrive = true;
    struct Case {
        std::int64_t lifetime, heartbeat;
        std::int64_t renewAfter;
    };
    // 2^32 + 1000 ms, a period that does not fit in 32 bits.
    const std::int64_t big = (std::int64_t{1} << 32) + 1000;
    // The renewal comes at the lifetime minus 180000, but never below 0. So 180001 gives 1, while
    // both 180000 and 1000 give 0, which means renew at once. The last case checks that a
    // heartbeat above 2^31 and a renewal delay above 2^32 are armed without being cut.
    const Case cases[] = {
        {600000, 60000, 420000},
        {180001, 60000, 1},
        {180000, 60000, 0},
        {1000, 60000, 0},
        {big, (std::int64_t{1} << 31) + 5, big - 180000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lifetime);
        SignInOnline([&](UserProfile& p) {
            p.token.lifetime = c.lifetime;
            p.HeartBeatTime = c.heartbeat;
        });
        ASSERT_EQ(AppData().userState(), 1);
        EXPECT_EQ(timers.armed[kTimerRenewToken], c.renewAfter);
        EXPECT_EQ(timers.armed[kTimerHeartbeat], c.heartbeat);
        // Each case signs out, so the next sign-in arms its timers afresh.
        logic.OnCommand(kCmdLogout);
    }
    // No heartbeat period: no heartbeat rather than one as fast as the system allows.
    SignInOnline([](UserProfile& p) { p.HeartBeatTime = 0; });
    EXPECT_EQ(timers.armed.count(kTimerHeartbeat), 0u);
}

TEST_F(SessionTest, ARenewalStoresTheTokenRestartsTheOutdoorPeriodAndReschedules)
{
    noDrive = true;
    for (bool outdoorAllowed : {true, false}) {
        SCOPED_TRACE(outdoorAllowed);
        SignInOnline([&](UserProfile& p) { p.agent_offlineflag = outdoorAllowed; });
        const std::string before = AppData().userProfile()->token.token;
        // Moving the clock 5 s lets the test tell the outdoor start written by the renewal apart
        // from the one written at sign-in.
        now += 5000;
        logic.OnTimer(kTimerRenewToken);
        EXPECT_EQ(AppData().userState(), 1);
        EXPECT_NE(AppData().userProfile()->token.token, before);
        EXPECT_EQ(AppData().Snapshot()->userProfile, AppData().userProfile());
        // After a renewal the outdoor period starts again at the renewal's time, or is set to
        // kNever when the profile does not allow outdoor mode.
        EXPECT_EQ(StoredOfflineTime(), outdoorAllowed ? now : kNever);
        // The renewed token has the scenario's 600000 lifetime again, so the timer is armed for
        // 420000 once more.
        EXPECT_EQ(timers.armed[kTimerRenewToken], 420000);
        EXPECT_EQ(Count(Operations(*server), "get_userprofile"), 0u); // no update flag: no refresh
        EXPECT_EQ(sink.cursor, 0);
        logic.OnCommand(kCmdLogout);
    }
}

TEST_F(SessionTest, AnUpdateFlagOfTheRenewalRefreshesTheProfileAndKeepsTheToken)
{
    noDrive = true;
    // The account asks every renewal for a refresh.
    server.reset();
    FakeScenario scenario;
    scenario.tokenLifetime = 600000;
    scenario.renewLifetimes = {60000};
    FakeAccount alice;
    alice.userName = kUser;
    alice.secrets[1] = kPassword;
    alice.userProfile = Profile();
    alice.renewProfileUpdate = true;
    scenario.accounts.push_back(alice);
    server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
        const auto cert = ca.Issue("server", "IP:" + address);
        s.certFile = cert.certFile;
        s.keyFile = cert.keyFile;
    });
    // The restarted server has its own address, so the stored server URL is written again.
    ASSERT_TRUE(SetServerUrl(kUser, server->Address().c_str(), ""));
    SignInOnline();
    Json::Value changed = Profile();
    changed["role_name"] = "Changed";
    // From now on the refresh returns a profile with a changed role name, which proves the refresh
    // was applied.
    ASSERT_TRUE(server->ReplaceProfile(kUser, changed));

    // Lifetimes of a minute forever: each renewal runs from the timer, the next one half a
    // minute later, never from inside the last.
    for (int round = 1; round <= 4; ++round) {
        logic.OnTimer(kTimerRenewToken);
        ASSERT_EQ(AppData().userState(), 1);
        // After a renewal, a 60000 lifetime is rescheduled 30000 ms later. This differs from
        // sign-in, where a lifetime this short renews at once.
        EXPECT_EQ(timers.armed[kTimerRenewToken], 30000);
        // Each timer run sends exactly one renewal and one profile fetch.
        EXPECT_EQ(Count(Operations(*server), "renew_quorvtkn"), static_cast<std::size_t>(round));
        EXPECT_EQ(Count(Operations(*server), "get_userprofile"), static_cast<std::size_t>(round));
    }
    EXPECT_EQ(AppData().userProfile()->role_name, "Changed");
    // The token is the last renewal's: the server still takes it.
    const std::string token = AppData().userProfile()->token.token;
    // The last request sent carries the token the session now holds.
    EXPECT_EQ(server->Requests().back().Field("quorvtkn"), token);
    EXPECT_EQ(AppData().userProfile()->token.lifetime, 60000);
    logic.OnCommand(kCmdLogout);
    EXPECT_EQ(server->Requests().back().Field("operation"), "logout");
    EXPECT_EQ(server->Requests().back().Field("quorvtkn"), token);
}

TEST_F(SessionTest, AFailedRenewalOrRefreshSignsOutFirstThenSaysWhy)
{
    noDrive = true;
    struct Case {
        const char* operation;
        std::string msg;
    };
    for (const Case& c : {Case{"renew_quorvtkn", "token expired"}, Case{"renew_quorvtkn", ""},
                          Case{"get_userprofile", "no profile"}}) {
        SCOPED_TRACE(std::string(c.operation) + " [" + c.msg + "]");
        sink.boxes.clear();
        tray.balloons.clear();
        SignInOnline();
        // From now on the server answers this operation with code 77 and the case's message.
        server->SetError(kUser, c.operation, 77, c.msg, 1);
        int stateInBox = -1;
        // Records the session state while the box is showing, to prove the sign-out came before
        // the box.
        sink.onBox = [&](const std::wstring&) { stateInBox = AppData().userState(); };
        if (std::string(c.operation) == "renew_quorvtkn") {
            logic.OnTimer(kTimerRenewToken);
        } else {
            // The update flag makes the heartbeat fetch the profile, and that fetch is the request
            // that fails. The flag is cleared again afterwards.
            ASSERT_TRUE(server->SetProfileUpdate(kUser, 1));
            logic.OnTimer(kTimerHeartbeat);
            ASSERT_TRUE(server->SetProfileUpdate(kUser, 0));
        }
        sink.onBox = nullptr;
        EXPECT_EQ(AppData().userState(), 0);
        EXPECT_EQ(AppData().loginInfo(), nullptr);
        EXPECT_EQ(tray.balloons.back(), L"User has been logged out.");
        if (c.msg.empty()) {
            // With an empty message there is no box; only the sign-out balloon remains.
            EXPECT_TRUE(sink.boxes.empty());
        } else {
            EXPECT_EQ(sink.boxes, std::vector<std::wstring>{L"Failed to get cloud authorization.\n\nCode : 77\n" +
                                                            Utf8ToWide(c.msg)});
            EXPECT_EQ(stateInBox, 0);
        }
        EXPECT_EQ(sink.cursor, 0);
    }
}

TEST_F(SessionTest, TheHeartbeatLogsAFailureAndBringsNewLevelKeysToTheMountedDrive)
{
    SignInOnline();
    ASSERT_TRUE(Mounted());
    const fs::path team = dir / "net" / "files" / "boxes" / "Team";
    const Bytes plain = boxoracle::Pattern(3000, 9);
    // Both files are encrypted with the level-5 key, which the level-3 profile lacks, so the drive
    // cannot decrypt them yet. after.txt is not read until the new keys have arrived.
    mnt::WriteBytes(team / "before.txt.QUORV", BackingFile(5, levelKey5, plain));
    mnt::WriteBytes(team / "after.txt.QUORV", BackingFile(5, levelKey5, plain));
    EXPECT_NE(TryRead(DriveRoot() / "Team" / "before.txt"), std::optional<Bytes>(plain));

    // A failed heartbeat is logged; the session goes on.
    server->SetError(kUser, "get_status", 40, "maintenance", 1);
    logic.OnTimer(kTimerHeartbeat);
    EXPECT_EQ(AppData().userState(), 1);
    bool logged = false;
    // The failure is found by the heartbeat's function name in the log lines.
    for (const auto& line : AllLogLines())
        logged = logged || line.find(u"CConsoleDlg::StartHeartBeat") != std::u16string::npos;
    EXPECT_TRUE(logged);

    // profile_update: the new profile's keys reach the drive; its boxes stay as they were.
    ASSERT_TRUE(server->ReplaceProfile(kUser, Profile(true)));
    ASSERT_TRUE(server->SetProfileUpdate(kUser, 1));
    logic.OnTimer(kTimerHeartbeat);
    EXPECT_EQ(AppData().userState(), 1);
    EXPECT_EQ(AppData().userProfile()->rolekeypairs.size(), 2u);
    EXPECT_EQ(TryRead(DriveRoot() / "Team" / "after.txt"), std::optional<Bytes>(plain));
    // Extra is not added, because a refresh changes the keys but not the mounted boxes. Nas was
    // mounted at sign-in, since no host refused in this test.
    EXPECT_EQ(FolderNames(DriveRoot()), (std::set<std::string>{"Team", "Nas", "_Personal Safe_"}));
}

TEST_F(SessionTest, WithoutServer1EveryRequestGoesToServer2)
{
    noDrive = true;
    // The first server is empty and the second is the fake.
    ASSERT_TRUE(SetServerUrl(kUser, "", server->Address().c_str()));
    SignInOnline();
    ASSERT_EQ(AppData().loginInfo()->Server1, "");
    ASSERT_TRUE(server->SetProfileUpdate(kUser, 1));
    logic.OnTimer(kTimerHeartbeat);
    logic.OnTimer(kTimerRenewToken);
    logic.OnCommand(kCmdLogout);
    const auto operations = Operations(*server);
    // Each operation is sent exactly once, so none is lost and none is tried twice.
    for (const char* operation : {"get_status", "renew_quorvtkn", "get_userprofile", "logout"})
        EXPECT_EQ(Count(operations, operation), 1u) << operation;
}

TEST_F(SessionTest, TheSignOutRunsInItsOrder)
{
    SignInOnline();
    ASSERT_TRUE(Mounted());
    // A refreshed profile that names another share: only the ones this session connected go.
    Json::Value other = Profile();
    other["safetybox"][0]["address"] = "elsewhere\\files";
    ASSERT_TRUE(server->ReplaceProfile(kUser, other));
    ASSERT_TRUE(server->SetProfileUpdate(kUser, 1));
    logic.OnTimer(kTimerHeartbeat);
    ASSERT_EQ(AppData().userProfile()->safetybox[0].address, "elsewhere\\files");

    bool mountedAtKill = true;
    int stateAtKill = -1;
    // Looks at the session when the renewal timer dies. By then the drive is already unmounted and
    // the state is already 0.
    timers.onKill = [&](int id) {
        if (id != kTimerRenewToken) return;
        mountedAtKill = Mounted();
        stateAtKill = AppData().userState();
    };
    // Drops the sign-in's events, so only the sign-out's steps are compared.
    events.Take();
    logic.OnCommand(kCmdLogout);
    timers.onKill = nullptr;
    // The order: the logout request first, then the timers, the browser and the hint. Then the
    // connected share and the NAS host are cancelled by force, not the refreshed share. Last come
    // the cache, the settings texts, the icon and the balloon.
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"server logout", "kill 102", "kill 104", "kill 106",
                                                       "kill 107", "browser", "hint stopped",
                                                       "cancel \\\\files\\boxes forced",
                                                       "cancel \\\\nas.example forced", "clean cache",
                                                       "reload settings", "icon 130",
                                                       "balloon User has been logged out."}));
    EXPECT_FALSE(mountedAtKill);
    EXPECT_EQ(stateAtKill, 0);
    EXPECT_EQ(AppData().loginInfo(), nullptr);
    EXPECT_EQ(AppData().userProfile(), nullptr);
    EXPECT_EQ(AppData().Snapshot()->userState, 0);
    EXPECT_EQ(AppData().Snapshot()->userProfile, nullptr);
    EXPECT_EQ(RegUserState(), 0u);
    EXPECT_TRUE(logic.ConnectedShares().empty());

    // Without sign-in data nothing is sent.
    const std::size_t requests = server->Requests().size();
    // Without sign-in data, a second logout sends nothing.
    logic.UserLogout();
    EXPECT_EQ(server->Requests().size(), requests);
}

TEST_F(SessionTest, AnOutdoorSignInIsAllowedOnlyWithinItsPeriod)
{
    // The profile's agent_offlinetime of 3600 seconds.
    const std::int64_t periodMs = 3600 * 1000;
    const fs::path copy = dir / "data" / kUser / "_OfflineProfile.dat";
    struct Case {
        const char* what;
        std::optional<std::int64_t> stored; // none: no value
        bool allowed;
    };
    // The period ends at start + 3600000. A start of now + 1 - 3600000 ends at now + 1, so 1 ms is
    // left. A start of now - 3600000 ends exactly at now, and that is refused, so the end itself
    // is not inside the period.
    const Case cases[] = {
        {"one millisecond left", now + 1 - periodMs, true},
        {"ends now", now - periodMs, false},
        {"never allowed", kNever, false},
        {"missing", std::nullopt, false}, // a stored 0 reads as missing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The online install writes the outdoor copy, and the stored start is then overwritten
        // with the case's value.
        Install(true);
        ASSERT_TRUE(fs::exists(copy));
        ASSERT_TRUE(SetOfflineTime(kUser, c.stored.value_or(0)));
        Install(false);
        tray.balloons.clear();
        logic.Handle(kMsgOfflineLoginDone, 0, 0);
        if (!c.allowed) {
            EXPECT_EQ(AppData().userState(), 0);
            EXPECT_EQ(AppData().loginInfo(), nullptr);
            EXPECT_EQ(tray.balloons, std::vector<std::wstring>{L"You have no valid Outdoor-Mode authorization."});
            // A refused stored start deletes the outdoor copy and stores kNever. The missing case
            // is not checked for these.
            if (c.stored) {
                EXPECT_FALSE(fs::exists(copy));
                EXPECT_EQ(StoredOfflineTime(), kNever);
            }
            EXPECT_FALSE(Mounted());
            continue;
        }
        EXPECT_EQ(AppData().userState(), 2);
        // The end timer is armed for the time that is left: 1 ms.
        EXPECT_EQ(timers.armed[kTimerOutdoorEnd], 1);
        EXPECT_EQ(timers.armed.count(kTimerRenewToken), 0u);
        EXPECT_EQ(timers.armed.count(kTimerHeartbeat), 0u);
        EXPECT_EQ(tray.balloons, std::vector<std::wstring>{L"Login outdoor successful!"});
        EXPECT_EQ(RegUserState(), 2u);
        ASSERT_TRUE(Mounted());
        EXPECT_EQ(FolderNames(DriveRoot()), (std::set<std::string>{"Cache", "_Personal Safe_"}));
        EXPECT_TRUE(logic.ConnectedShares().empty());
        // In outdoor mode no share connect is attempted.
        for (const auto& event : events.Take()) EXPECT_NE(event.rfind("connect ", 0), 0u) << event;

        // The period's end signs out and leaves its start as it was: the next outdoor sign-in is refused.
        const std::size_t requests = server->Requests().size();
        // The clock reaches the end of the period.
        now += 1;
        logic.OnTimer(kTimerOutdoorEnd);
        EXPECT_EQ(AppData().userState(), 0);
        EXPECT_FALSE(Mounted());
        EXPECT_EQ(StoredOfflineTime(), *c.stored);
        EXPECT_EQ(server->Requests().size(), requests + 1); // the logout, tokenless
        // The period has ended, so a new outdoor sign-in is refused.
        Install(false);
        logic.Handle(kMsgOfflineLoginDone, 0, 0);
        EXPECT_EQ(AppData().userState(), 0);
        // The clock is put back, so every case computes from the same `now`.
        now -= 1;
    }
}

TEST_F(SessionTest, ALongOutdoorRestIsArmedWhole)
{
    noDrive = true;
    // 61 days in seconds, in both the online install and the outdoor install.
    Install(true, [](UserProfile& p) { p.agent_offlinetime = 61LL * 86400; });
    Install(false, [](UserProfile& p) { p.agent_offlinetime = 61LL * 86400; });
    now += 86400LL * 1000;
    logic.Handle(kMsgOfflineLoginDone, 0, 0);
    ASSERT_EQ(AppData().userState(), 2);
    // One day of the 61 has passed, so 60 days are left: 5184000000 ms. That is above 2^32, and it
    // is armed without being cut.
    EXPECT_EQ(timers.armed[kTimerOutdoorEnd], 60LL * 86400 * 1000);
}

TEST_F(SessionTest, ASignOutInsideAMessageBoxOfTheSignInStopsTheSignIn)
{
    // Two file-server shares that refuse: the first box's loop runs a heartbeat that changes the
    // profile, then the hint's sign-out; the sign-in then stops at once.
    Json::Value p = Profile();
    // A second file-server share, the same as the first but at another address.
    Json::Value second = p["safetybox"][0];
    second["address"] = "second\\share";
    p["safetybox"].append(second);
    ASSERT_TRUE(server->ReplaceProfile(kUser, p));
    shares->refused = {"files\\boxes", "second\\share"};
    // Runs only inside the first box, because it clears itself. It fetches a profile without
    // shares, then delivers the sign-out.
    sink.onBox = [&](const std::wstring&) {
        sink.onBox = nullptr;
        Json::Value changed = Profile(true);
        changed["safetybox"] = Json::Value(Json::arrayValue);
        ASSERT_TRUE(server->ReplaceProfile(kUser, changed));
        ASSERT_TRUE(server->SetProfileUpdate(kUser, 1));
        logic.OnTimer(kTimerHeartbeat);
        EXPECT_TRUE(AppData().userProfile()->safetybox.empty());
        logic.Handle(kMsgUserLogout, 0, 0);
    };
    SignInOnline();
    // The second refused share never gets a box, because the sign-in stopped after the first one.
    EXPECT_EQ(sink.boxes.size(), 1u);
    // The file-server box text takes only the code, unlike the NAS box text, which also takes the
    // box's name.
    EXPECT_EQ(sink.boxes[0], FormatUiText(26, 1326));
    EXPECT_EQ(AppData().userState(), 0);
    EXPECT_EQ(AppData().userProfile(), nullptr);
    EXPECT_EQ(drivesMade, 0);
    EXPECT_FALSE(Mounted());
    EXPECT_EQ(RegUserState(), 0u);
    EXPECT_EQ(sink.cursor, 0);
    const auto operations = Operations(*server);
    // The sign-out sent exactly one logout request.
    EXPECT_EQ(Count(operations, "logout"), 1u);
}

// The same fixture under its own name, for the test that uses a real share server.
class SessionSharesTest : public SessionTest {};

// The same sign-in and sign-out with the agent's own share connector and a real smbd: the shares
// the profile names are connected, the drive's boxes are served from them, a refused NAS box is
// dropped, and the sign-out cancels the servers so that nothing of them stays reachable.
TEST_F(SessionSharesTest, TheSignInConnectsTheProfilesSharesOnARealServerAndTheSignOutCancelsThem)
{
    SambaServer smb{{"docs"}};
    // Points the share connection at the test server's port.
    ScopedEnv port{"TARVEL_SMB_PORT", std::to_string(smb.port())};
    smb.ListSharesWithSmbclient();
    const fs::path share = smb.ShareFolder("docs");
    fs::create_directories(share / "Team");
    fs::create_directories(share / "nas");
    // The share mount appears below the mount base, and it is checked to be gone after the
    // sign-out.
    const fs::path net = dir / "base" / "net";
    struct Connector {
        bool installed =
            InstallShareConnector((fs::path(TARVEL_NETSHARE_HELPER).parent_path() / "Tarvel").string());
        // The drive goes first, as at the agent's exit: it serves files from the share mount.
        ~Connector()
        {
            AppData().drive.Release();
            RemoveShareConnector();
        }
    } connector;
    // Without the agent's own connector the test cannot run, so it stops here.
    ASSERT_TRUE(connector.installed);

    // The share and the NAS box point at the loopback server with its credentials. A third box, on
    // host localhost, carries a wrong password.
    SignInOnline([&](UserProfile& p) {
        p.safetybox[0].address = "127.0.0.1\\docs";
        p.safetybox[0].mount_point_account = smb.user();
        p.safetybox[0].mount_point_pwd = smb.password();
        StrongBoxEntry& nas = p.strongBox[1];
        nas.addr = "127.0.0.1";
        nas.dir_path = "/docs/nas";
        nas.nas_account = smb.user();
        nas.nas_password = smb.password();
        StrongBoxEntry refused = nas;
        refused.name = "Refused";
        refused.addr = "localhost";
        refused.nas_password = "wrong";
        p.strongBox.push_back(refused);
    });
    ASSERT_EQ(AppData().userState(), 1);
    EXPECT_EQ(sink.boxes, std::vector<std::wstring>{FormatUiText(25, L"Refused", 1326)}) << smb.Log();
    // Only the share and the NAS host are connected; the refused box's host is not.
    EXPECT_EQ(logic.ConnectedShares(), (std::vector<std::string>{"127.0.0.1\\docs", "127.0.0.1"}));
    EXPECT_TRUE(sink.warnings.empty());
    ASSERT_TRUE(Mounted());
    EXPECT_EQ(FolderNames(DriveRoot()), (std::set<std::string>{"Team", "Nas", "_Personal Safe_"}));
    EXPECT_TRUE(tarvel::platform::IsMountPoint(net.string()));

    // Written through the drive, the boxes' files land on the server, encrypted.
    const Bytes data = boxoracle::Pattern(5000, 9);
    mnt::WriteBytes(DriveRoot() / "Team" / "t.txt", data);
    mnt::WriteBytes(DriveRoot() / "Nas" / "n.txt", data);
    // Each backing file is 1024 bytes longer than what was written: 5000 bytes become 6024.
    EXPECT_EQ(fs::file_size(share / "Team" / "t.txt.QUORV"), data.size() + 1024);
    EXPECT_EQ(fs::file_size(share / "nas" / "n.txt.QUORV"), data.size() + 1024);

    logic.OnCommand(kCmdLogout);
    EXPECT_EQ(AppData().userState(), 0);
    EXPECT_TRUE(logic.ConnectedShares().empty());
    EXPECT_FALSE(Mounted());
    // Every server cancelled: the share mount's helper ended and took its mount with it.
    EXPECT_FALSE(tarvel::platform::IsMountPoint(net.string()));
    EXPECT_FALSE(fs::exists(net / "127.0.0.1" / "docs" / "Team"));
    EXPECT_EQ(CancelNetworkShare("127.0.0.1", true), 2250u);  // not connected any more
    // The encrypted file stays on the server after the sign-out.
    EXPECT_TRUE(fs::exists(share / "Team" / "t.txt.QUORV"));
}

} // namespace
