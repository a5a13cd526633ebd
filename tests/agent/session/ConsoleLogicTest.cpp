// The main window's decisions with fakes in place of the window, the tray, the timers and the
// dialogs: no display, timers and messages fired by the test.

#include "agent/session/ConsoleLogic.h"

#include "agent/core/StringTable.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"

#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace console;

namespace {

// armed holds each live timer's period by id; log keeps the order of set and kill calls.
struct FakeTimers : ITimerService {
    std::map<int, std::int64_t> armed;
    std::vector<std::string> log;
    void SetTimer(int id, std::int64_t periodMs) override
    {
        armed[id] = periodMs;
        log.push_back("set " + std::to_string(id));
    }
    void KillTimer(int id) override
    {
        armed.erase(id);
        log.push_back("kill " + std::to_string(id));
    }
};

// Keeps the last icon and tip and counts menu popups, so tests can check the tray without a
// display.
struct FakeTray : ITray {
    int icon = 0;
    std::wstring tip;
    int popups = 0;
    bool removed = false;
    void SetIcon(int iconId, const std::wstring& text) override
    {
        icon = iconId;
        tip = text;
    }
    void PopupMenu(const std::vector<MenuItem>&) override { ++popups; }
    void ShowBalloon(const std::wstring&, const std::wstring&) override {}
    void Remove() override { removed = true; }
};

// Post queues work instead of running it, so a test can see what happens before and after the
// sender returns. events is set in SetUp; EndLoop writes through it, so it must be set before any
// exit path runs.
struct FakeSink : IMessageSink {
    std::deque<std::function<void()>> queue;
    std::vector<std::string>* events = nullptr;
    int endCode = -1;
    void Post(std::function<void()> work) override { queue.push_back(std::move(work)); }
    void MessageBox(const std::wstring&) override {}
    void WaitCursor(bool) override {}
    void EndLoop(int code) override
    {
        endCode = code;
        events->push_back("end loop");
    }
    // Work posted while the queue drains is run in the same call, because the loop checks the
    // queue again after each item.
    void RunQueued()
    {
        while (!queue.empty()) {
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }
};

// Folders and URLs go into one list in call order, and each open reports success.
struct FakeOpener : IOpener {
    std::vector<std::string> opened;
    bool OpenFolder(const std::filesystem::path& folder) override
    {
        opened.push_back(folder.string());
        return true;
    }
    bool OpenUrl(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
};

// nullopt stands for an idle time that cannot be read.
struct FakeIdle : IIdleSource {
    std::optional<std::int64_t> idle;
    std::optional<std::int64_t> IdleMilliseconds() override { return idle; }
};

// Has answers true for every kind, so every dialog counts as existing and is relabelled.
struct FakeDialogs : IAgentDialogs {
    std::vector<std::string> shown;
    std::vector<Kind> reloaded;
    bool Has(Kind) const override { return true; }
    void ShowRegister() override { shown.push_back("register"); }
    void ShowLogin(const std::wstring&) override { shown.push_back("login"); }
    void ShowSettings() override { shown.push_back("settings"); }
    void ShowAbout() override { shown.push_back("about"); }
    void ShowLogoutHint(int mode) override { shown.push_back("hint " + std::to_string(mode)); }
    void ReloadTexts(Kind kind) override { reloaded.push_back(kind); }
};

// AppData() is shared by all tests, so SetUp and TearDown reset its language and state. logic is
// declared last because it is initialised from the fakes above it and from Services(), which reads
// storedAccount.
class ConsoleLogicTest : public ::testing::Test {
protected:
    FakeTimers timers;
    FakeTray tray;
    FakeSink sink;
    FakeOpener opener;
    FakeIdle idle;
    FakeDialogs dialogs;
    std::vector<std::string> events;
    bool storedAccount = false;
    // Error-log lines go to no service at all.
    tarvel::test::TempDir dir{"console"};
    // Set before logic is built, so any error-log line the logic writes goes to a path where no
    // service answers.
    tarvel::test::ScopedEnv pipe{"TARVEL_PIPE_PATH", (dir / "no-service").string()};
    ConsoleLogic logic{AppData(), timers, tray, sink, opener, idle, dialogs, Services()};

    StartupServices Services()
    {
        StartupServices s;
        // Read when the show-login timer fires, so tests set storedAccount before firing it.
        s.loadLoginInfo = [this] { return storedAccount; };
        s.stopUpload = [this] { events.push_back("stop upload"); };
        s.cleanErrorLog = [this] {
            events.push_back("clean error log");
            return 0;
        };
        return s;
    }

    void SetUp() override
    {
        sink.events = &events;
        AppData().language = 0;
        AppData().SetUserState(0);
        // Set after construction; ExitSignsOutFirstOnlyWhenSignedIn gives each fresh logic its
        // own.
        logic.Session().userLogout = [this] { events.push_back("logout"); };
    }
    void TearDown() override
    {
        AppData().SetUserState(0);
        AppData().language = 0;
    }
};

// Separators have id 0 and are left out.
std::vector<int> Greyed(const std::vector<MenuItem>& menu)
{
    std::vector<int> ids;
    for (const auto& item : menu)
        if (item.id != 0 && !item.enabled) ids.push_back(item.id);
    return ids;
}

// The order, with separators as 0, stays the same in every state; only the greying changes. Signed
// out (0), the safes, the cloud browser and logout are greyed; in state 1, the cloud browser and
// login; in state 2, only login.
TEST_F(ConsoleLogicTest, MenuOrderAndGreyingFollowTheState)
{
    struct Case {
        int state;
        std::vector<int> greyed;
    };
    const Case cases[] = {
        {0, {kCmdOpenSafebox, kCmdOpenPersonalSafe, kCmdOpenCloudBrowser, kCmdLogout}},
        {1, {kCmdOpenCloudBrowser, kCmdLogin}},
        {2, {kCmdLogin}},
    };
    for (const Case& c : cases) {
        AppData().SetUserState(c.state);
        const auto& menu = logic.BuildTrayMenu();
        std::vector<int> ids;
        for (const auto& item : menu) ids.push_back(item.id);
        EXPECT_EQ((std::vector<int>{1126, 1127, 1128, 0, 1129, 1130, 0, 1131, 1133, 1132, 1134}), ids);
        EXPECT_EQ(c.greyed, Greyed(menu)) << "state " << c.state;
    }
}

TEST_F(ConsoleLogicTest, LanguageChangeRebuildsTheMenuAndRelabelsTheDialogs)
{
    logic.BuildTrayMenu();
    EXPECT_EQ(L"Exit", logic.TrayMenu().back().text);
    AppData().language = 2;
    ASSERT_EQ(1, logic.Deliver(kMsgLanguageChanged, 0, 0));
    // Only the text changes, not the item's place: the last entry stays the exit item.
    EXPECT_EQ(LoadStringById(30000 + 7), logic.TrayMenu().back().text);
    EXPECT_NE(L"Exit", logic.TrayMenu().back().text);
    using Kind = IAgentDialogs::Kind;
    // Signed out, the hint is left alone; signed in it is relabelled too. The cloud browser, once
    // made, is relabelled either way.
    EXPECT_EQ((std::vector<Kind>{Kind::Register, Kind::Login, Kind::Settings, Kind::About, Kind::CloudBrowser}),
              dialogs.reloaded);
    dialogs.reloaded.clear();
    AppData().SetUserState(1);
    logic.OnLanguageChanged();
    // Signed in, the logout hint is relabelled as well, making six kinds instead of five.
    EXPECT_EQ(6u, dialogs.reloaded.size());
}

TEST_F(ConsoleLogicTest, CommandLineChoosesTheTimers)
{
    struct Case {
        std::vector<std::string> arguments;
        std::map<int, std::int64_t> timers;
    };
    // "-PowerOn" is matched without regard to case, and only as the sole argument, to arm 101 at
    // 30000 ms plus 108 at 500 ms. An extra argument, a missing dash or no arguments arm only 101
    // at 500 ms.
    const Case cases[] = {
        {{"-PowerOn"}, {{101, 30000}, {108, 500}}},
        {{"-poweron"}, {{101, 30000}, {108, 500}}},
        {{"-POWERON"}, {{101, 30000}, {108, 500}}},
        {{"-PowerOn", "x"}, {{101, 500}}},
        {{"PowerOn"}, {{101, 500}}},
        {{}, {{101, 500}}},
    };
    for (const Case& c : cases) {
        // Cleared between cases, since arming does not remove timers left from the previous case.
        timers.armed.clear();
        logic.StartTimersFromCommandLine(c.arguments);
        EXPECT_EQ(c.timers, timers.armed) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

// A one-shot timer's handler kills it first, so the log holds "kill 108" and no new set.
TEST_F(ConsoleLogicTest, OneShotTimersKillThemselvesFirst)
{
    logic.StartTimersFromCommandLine({"-PowerOn"});
    timers.log.clear();
    logic.OnTimer(kTimerCleanErrorLog);
    EXPECT_EQ(std::vector<std::string>{"kill 108"}, timers.log);
    EXPECT_EQ(std::vector<std::string>{"clean error log"}, events);
    EXPECT_EQ(0u, timers.armed.count(108));
}

// Minutes become milliseconds: 5 gives 300000, and 100000 gives 6000000000, which exceeds 32 bits
// and must survive whole. 0 and the all-ones value remove the timer instead. Each case pre-arms
// with period 1, so a removal is visible.
TEST_F(ConsoleLogicTest, IdleTimeoutArmsWholeSixtyFourBitPeriods)
{
    struct Case {
        std::uintptr_t minutes;
        std::optional<std::int64_t> period;
    };
    const Case cases[] = {
        {5, 300000},
        {100000, 6000000000LL},
        {0, std::nullopt},
        {static_cast<std::uintptr_t>(-1), std::nullopt},
    };
    for (const Case& c : cases) {
        timers.SetTimer(kTimerIdleCheck, 1);
        ASSERT_EQ(1, logic.Deliver(kMsgSetIdleTimeout, c.minutes, 0));
        if (c.period)
            EXPECT_EQ(*c.period, timers.armed.at(kTimerIdleCheck)) << c.minutes;
        else
            EXPECT_EQ(0u, timers.armed.count(kTimerIdleCheck)) << c.minutes;
    }
}

// With 5 minutes set, idle times up to 60999 ms and an unreadable idle time do nothing and leave
// the check armed; 61000 ms opens the reminder with mode 0 and removes the check timer.
TEST_F(ConsoleLogicTest, IdleCheckOpensTheReminderOnlyPastTheLimit)
{
    logic.OnSetIdleTimeout(5);
    for (std::int64_t idleMs : {0LL, 60000LL, 60999LL}) {
        idle.idle = idleMs;
        logic.OnTimer(kTimerIdleCheck);
    }
    idle.idle = std::nullopt;
    logic.OnTimer(kTimerIdleCheck);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(1u, timers.armed.count(kTimerIdleCheck));

    idle.idle = 61000;
    logic.OnTimer(kTimerIdleCheck);
    EXPECT_EQ(std::vector<std::string>{"hint 0"}, dialogs.shown);
    EXPECT_EQ(0u, timers.armed.count(kTimerIdleCheck));
}

// Both login-done messages return 1 at once but run only when the queue is drained, after the
// sender, in the order sent. The logout hint, the register request and logout are handled during
// Deliver; the register request arms kTimerShowRegister at 500 ms instead of showing the dialog
// directly.
TEST_F(ConsoleLogicTest, PostedMessageRunsAfterItsSenderReturnedSentOneAtOnce)
{
    std::vector<std::string> order;
    logic.Session().onOnlineLoginDone = [&] { order.push_back("online done"); };
    logic.Session().onOfflineLoginDone = [&] { order.push_back("outdoor done"); };
    auto sender = [&] {
        EXPECT_EQ(1, logic.Deliver(kMsgOnlineLoginDone, 0, 0));
        EXPECT_EQ(1, logic.Deliver(kMsgOfflineLoginDone, 0, 0));
        order.push_back("sender returns");
    };
    sender();
    EXPECT_EQ(std::vector<std::string>{"sender returns"}, order);
    sink.RunQueued();
    EXPECT_EQ((std::vector<std::string>{"sender returns", "online done", "outdoor done"}), order);

    EXPECT_EQ(1, logic.Deliver(kMsgShowLogoutHint, 1, 0));
    EXPECT_EQ(std::vector<std::string>{"hint 1"}, dialogs.shown);
    EXPECT_TRUE(sink.queue.empty());
    EXPECT_EQ(1, logic.Deliver(kMsgShowRegisterDlg, 0, 0));
    EXPECT_EQ(500, timers.armed.at(kTimerShowRegister));
    EXPECT_EQ(1, logic.Deliver(kMsgUserLogout, 0, 0));
    EXPECT_EQ(std::vector<std::string>{"logout"}, events);
}

TEST_F(ConsoleLogicTest, TrayButtonsOpenTheMenu)
{
    // None of these mouse codes opens the menu; only left and right button-up do.
    for (std::intptr_t mouse : {512, 513, 516, 515}) logic.Deliver(kMsgTrayNotify, 0, mouse);
    EXPECT_EQ(0, tray.popups);
    logic.Deliver(kMsgTrayNotify, 0, kLeftButtonUp);
    logic.Deliver(kMsgTrayNotify, 0, kRightButtonUp);
    EXPECT_EQ(2, tray.popups);
}

TEST_F(ConsoleLogicTest, ExitSignsOutFirstOnlyWhenSignedIn)
{
    for (int state : {1, 0}) {
        // A fresh logic per state, so nothing is left over from the previous iteration.
        ConsoleLogic fresh{AppData(), timers, tray, sink, opener, idle, dialogs, Services()};
        fresh.Session().userLogout = [this] { events.push_back("logout"); };
        events.clear();
        AppData().SetUserState(state);
        fresh.OnCommand(kCmdExit);
        // Signed in, exit logs out before stopping the upload; in both states the loop ends last,
        // with code 0.
        const std::vector<std::string> expected =
            state ? std::vector<std::string>{"logout", "stop upload", "end loop"}
                  : std::vector<std::string>{"stop upload", "end loop"};
        EXPECT_EQ(expected, events) << "state " << state;
        EXPECT_TRUE(tray.removed);
        EXPECT_EQ(0, sink.endCode);
    }
}

// With no stored account, the sign-in timer shows enrolment instead of sign-in and removes itself.
TEST_F(ConsoleLogicTest, SignInTimerShowsEnrolmentWithoutAStoredAccount)
{
    storedAccount = false;
    logic.StartTimersFromCommandLine({});
    logic.OnTimer(kTimerShowLogin);
    EXPECT_EQ(std::vector<std::string>{"register"}, dialogs.shown);
    EXPECT_EQ(0u, timers.armed.count(kTimerShowLogin));
}

TEST_F(ConsoleLogicTest, EndOfSessionAndResume)
{
    struct Case {
        int state;
        bool logoutOnResume;
    };
    // Resume logs out in states 1 and 2 and does nothing when signed out.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}}) {
        events.clear();
        AppData().SetUserState(c.state);
        logic.OnResume();
        EXPECT_EQ(c.logoutOnResume, !events.empty()) << "state " << c.state;
    }
    events.clear();
    AppData().SetUserState(1);
    // A logoff end of session runs the same sequence as Exit while signed in.
    logic.OnEndSession(kEndSessionLogoff);
    EXPECT_EQ((std::vector<std::string>{"logout", "stop upload", "end loop"}), events);
}

// The folder opens only when mountRoot is set, returns a non-empty root, and the named folder
// exists under it. The three failing calls open nothing; help then opens HelpPageUrl. The name is
// cleared at the end because AppData() is shared.
TEST_F(ConsoleLogicTest, PersonalSafeOpensOnlyAnExistingFolderOfAMountedDrive)
{
    const std::filesystem::path root = dir.path();
    std::filesystem::create_directories(root / "Mine");
    AppData().personalSafeName = L"Mine";
    AppData().SetUserState(1);
    logic.OnCommand(kCmdOpenPersonalSafe); // no drive set up
    logic.Session().mountRoot = [] { return std::filesystem::path(); };
    logic.OnCommand(kCmdOpenPersonalSafe); // set up, not mounted
    logic.Session().mountRoot = [&] { return root; };
    AppData().personalSafeName = L"Other";
    logic.OnCommand(kCmdOpenPersonalSafe); // no such folder
    EXPECT_TRUE(opener.opened.empty());
    AppData().personalSafeName = L"Mine";
    logic.OnCommand(kCmdOpenPersonalSafe);
    logic.OnCommand(kCmdHelp);
    EXPECT_EQ((std::vector<std::string>{(root / "Mine").string(), HelpPageUrl()}), opener.opened);
    EXPECT_TRUE(HelpPageUrl().ends_with("/Tarvel/PC/index.html"));
    AppData().personalSafeName.clear();
}

TEST_F(ConsoleLogicTest, StartRepairsTheAccessLogDatabase)
{
    struct Case {
        const char* title;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"garbage file", [](const std::string& path) { std::ofstream(path) << std::string(5000, '\x5a'); }},
        {"foreign table",
         [](const std::string& path) {
             tarvel::test::SqliteOracle oracle(path);
             ASSERT_EQ(SQLITE_OK, oracle.Exec("CREATE TABLE accessLog (x TEXT); INSERT INTO accessLog VALUES ('a');"));
         }},
        {"no file", [](const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Each case gets its own file, named after its title, in the test directory.
        const std::string db = (dir / (std::string(c.title) + ".db")).string();
        c.make(db);
        StartupServices services = Services();
        services.accessLogDbPath = db;
        bool uploadStarted = false;
        services.startUpload = [&] { uploadStarted = true; };
        ConsoleLogic fresh{AppData(), timers, tray, sink, opener, idle, dialogs, services};
        // Whatever the file held, or with no file, Start leaves an accessLog table with the eight
        // expected columns and no rows, starts the upload, shows the signed-out icon and arms
        // sign-in at 500 ms.
        fresh.Start({});
        EXPECT_TRUE(uploadStarted);
        EXPECT_EQ(kIconSignedOut, tray.icon);
        EXPECT_EQ(500, timers.armed.at(kTimerShowLogin));
        tarvel::test::SqliteOracle oracle(db);
        EXPECT_EQ((std::vector<std::string>{"accessTime", "fileName", "fileReName", "filePath", "action", "isFile",
                                            "isUpload", "processName"}),
                  oracle.Rows("SELECT name FROM pragma_table_info('accessLog') ORDER BY cid"));
        EXPECT_EQ(std::vector<std::string>{"0"}, oracle.Rows("SELECT count(*) FROM accessLog"));
    }
}

} // namespace
