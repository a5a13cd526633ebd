// The Tarvel program's main window from the outside: the real Kestrand on a temporary socket (its
// requests recorded), a private X server, and a fake logind on the test's own D-Bus daemon. The
// program is copied into the test's installation folder, so that its error log lands there.

#include "Common/pipeclient/PipeMessage.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeLogin1.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/XDesktop.h"
#include "tests/support/XvfbDisplay.h"

#include <signal.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class MainWindowProgramTest : public AgentServiceTest {
protected:
    XvfbDisplay display;
    std::unique_ptr<FakeLogin1> login1;
    std::unique_ptr<ScopedEnv> systemBus;
    ScopedEnv data{"TARVEL_DATA_DIR", (dir / "data").string()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "runtime").string()};
    ScopedEnv mounts{"TARVEL_MOUNT_BASE", (dir / "mnt").string()};
    ScopedEnv home{"HOME", (dir / "home").string()};
    fs::path program = install / "Tarvel";
    fs::path db = dir / "data" / "Tarvel" / "_ZQPARecord.db";

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(display.ok());
        for (const char* d : {"data", "runtime", "mnt", "home", "bus"}) fs::create_directories(dir / d);
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        fs::copy_file(TARVEL_PATH, program);
        login1 = std::make_unique<FakeLogin1>(dir / "bus");
        ASSERT_TRUE(login1->ok());
        systemBus = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", login1->Address());
    }

    std::unique_ptr<ChildProcess> Start(std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), program.string());
        return std::make_unique<ChildProcess>(InPrivateNetwork(arguments), dir / "tarvel.out");
    }

    bool SawFunction(std::uint8_t function)
    {
        for (const auto& request : wire->Requests())
            if (request.Function() == function) return true;
        return false;
    }

    bool LoggedShutdown(const std::u16string& flags)
    {
        for (const auto& line : AllLogLines())
            if (line.find(u"[MSG]") != std::u16string::npos &&
                line.find(u"CConsoleDlg::WindowProc") != std::u16string::npos &&
                line.find(u"shutting down(" + flags + u").") != std::u16string::npos)
                return true;
        return false;
    }
};

TEST_F(MainWindowProgramTest, PowerOnCleansErrorLogsAndStopSignalEndsTheSession)
{
    RegPutString("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tarvel", "\"" + program.string() + "\" -PowerOn");
    auto tarvel = Start({"-PowerOn"});
    ASSERT_TRUE(login1->WaitForInhibit(60s));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"shutdown", "Tarvel", "Closing Safebox...", "delay"}}),
              login1->InhibitCalls());
    // The cleaning request goes to the service half a second after the start.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!SawFunction(tarvel::pipe::PipeFunctionCleanErrorLog) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(SawFunction(tarvel::pipe::PipeFunctionCleanErrorLog));

    tarvel->Signal(SIGTERM);
    EXPECT_EQ(std::optional<int>(0), tarvel->Wait(60s));
    EXPECT_TRUE(LoggedShutdown(u"0x80000000"));
    EXPECT_TRUE(login1->WaitForInhibitorsClosed(30s));
}

TEST_F(MainWindowProgramTest, LogindShutdownEndsTheProgramAfterRepairingTheDatabase)
{
    // Not a database: the start replaces it with a new one.
    fs::create_directories(db.parent_path());
    std::ofstream(db) << std::string(3000, 'x');
    auto tarvel = Start();
    ASSERT_TRUE(login1->WaitForInhibit(60s));
    EXPECT_FALSE(SawFunction(tarvel::pipe::PipeFunctionCleanErrorLog));
    {
        SqliteOracle oracle(db.string(), SQLITE_OPEN_READONLY);
        oracle.Exec("PRAGMA busy_timeout = 30000;");
        EXPECT_EQ(std::vector<std::string>{"0"}, oracle.Rows("SELECT count(*) FROM accessLog"));
    }
    login1->EmitPrepareForShutdown(true);
    EXPECT_EQ(std::optional<int>(0), tarvel->Wait(60s));
    EXPECT_TRUE(LoggedShutdown(u"0x00000000"));
    EXPECT_TRUE(login1->WaitForInhibitorsClosed(30s));
}

// No account yet: the enrolment dialog opens by itself, searches the LAN (a private network here:
// nothing is found) and opens the custom-server dialog. Confirming an empty address answers with a
// message box over it. A stop signal now ends the box, the dialog under it and the program, as
// nobody will answer them.
TEST_F(MainWindowProgramTest, AStopSignalWhileAnEnrolmentFailureIsShownEndsTheProgram)
{
    auto tarvel = Start();
    auto windows = [&] { return VisibleTopLevelWindows(display.display()); };
    auto waitFor = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        return done();
    };
    std::optional<TopLevelWindow> custom;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& w : windows())
            if (w.title == "Customize server address" && !w.overrideRedirect) custom = w;
        return custom.has_value();
    })) << ReadFileBytes(dir / "tarvel.out");
    const auto before = windows();
    ChildProcess enter({"xdotool", "windowfocus", "--sync", std::to_string(custom->id), "key", "Return"},
                       dir / "xdotool.out");
    ASSERT_EQ(enter.Wait(60s), std::optional<int>(0)) << ReadFileBytes(dir / "xdotool.out");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& w : windows())
            if (!w.overrideRedirect && std::none_of(before.begin(), before.end(), [&](const auto& b) { return b.id == w.id; }))
                return true;
        return false;
    })) << "no message box";
    ASSERT_TRUE(tarvel->Running());

    tarvel->Signal(SIGTERM);
    EXPECT_EQ(std::optional<int>(0), tarvel->Wait(60s)) << ReadFileBytes(dir / "tarvel.out");
    EXPECT_TRUE(LoggedShutdown(u"0x80000000"));
}

} // namespace
