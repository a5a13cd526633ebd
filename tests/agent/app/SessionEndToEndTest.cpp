// A whole online session under a private X server: the main window shows the real sign-in dialog,
// which signs in against the fake company server on loopback and posts its message; the drive is
// mounted by the drive helper under a temporary mount base; the heartbeat and the renewal run from
// the window's own timers; Exit signs out and leaves no mount. The registry is the real Kestrand's.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/app/LoginDlg.h"
#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/session/ConsoleLogic.h"
#include "Common/http/HttpClient.h"
#include "platform/mounttable/MountTable.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/drive/box/BoxOracle.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/TestCa.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;
namespace fs = std::filesystem;

namespace {

using tarvel::test::PumpUntil;
using tarvel::test::Pump;

std::string MountTable()
{
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionEndToEndTest : public AgentServiceTest {
protected:
    ScopedEnv mountBase{"TARVEL_MOUNT_BASE", (dir / "base").string()};
    ScopedEnv configHome{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv helper{"TARVEL_DRIVE_HELPER", TARVEL_DRIVE_HELPER_PATH};
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    std::unique_ptr<FakeCompanyServer> server;
    std::mutex openedMutex;
    std::vector<std::string> opened;
    FolderOpener previousOpener;
    std::string savedDataFolder;

    std::size_t Count(const std::string& operation)
    {
        std::size_t n = 0;
        for (const auto& request : server->Requests()) n += request.Field("operation") == operation;
        return n;
    }

    void SetUp() override
    {
        // The main window may bring up the enrolment dialog: its search finds nothing, sends nothing.
        SetDefaultLanSearch([](char**) { return 0; });
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        HttpClient::SetCaFileProvider(nullptr);
        FakeScenario scenario;
        // Renewed a second after the sign-in and every second after that; a heartbeat every second.
        scenario.tokenLifetime = 181000;
        scenario.renewLifetimes = {2000};
        FakeAccount ann;
        ann.userName = "ann";
        ann.secrets[1] = "pw";
        Json::Value profile;
        profile["role_level"] = 3;
        Json::Value key;
        key["keyalgo"] = "AES";
        key["keylen"] = 256;
        key["key_level"] = 3;
        const std::vector<char> text = boxoracle::Base64Chars(boxoracle::Pattern(32, 3));
        key["prikey"] = std::string(text.begin(), text.end());
        profile["rolekeypairs"].append(key);
        profile["sysConfig"]["HeartBeatTime"] = "1000";
        profile["sysConfig"]["AgentLockTime"] = "0";
        ann.userProfile = profile;
        scenario.accounts.push_back(ann);
        server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });

        savedDataFolder = AppData().dataFolder;
        AppData().dataFolder = (dir / "data").string() + "/";
        AppData().language = 0;
        fs::create_directories(dir / "data");
        RegPutString(settings::kProductKey, "LocalFolderPath", (dir / "local").string());
        ASSERT_TRUE(SetLastAccount("ann"));
        ASSERT_TRUE(SetServerUrl("ann", server->Address().c_str(), ""));
        ASSERT_TRUE(SetLoginTypes("ann", 1));
        ASSERT_TRUE(SetLastLoginType("ann", 1));
        const unsigned char personal[32] = {7};
        ASSERT_TRUE(SetUserPersonalKey("ann", personal));
        // The drive's folder is opened by the file manager of no desktop here.
        previousOpener = SetFolderOpener([this](const std::string& path) {
            std::lock_guard lock(openedMutex);
            opened.push_back(path);
        });
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            WaitForFolderOpeners(std::chrono::seconds(30));
            SetFolderOpener(previousOpener);
            EXPECT_TRUE(AppData().drive.Release());
            AppData().ClearUserInfo();
            AppData().SetUserState(0);
            AppData().dataFolder = savedDataFolder;
        }
        server.reset();
        AgentServiceTest::TearDown();
    }
};

TEST_F(SessionEndToEndTest, SignInWorkAndExit)
{
    auto* main = new CConsoleDlg({});
    CLoginDlg* login = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        login = main->Dialogs().LoginDialog();
        return login && login->IsShownOnScreen() && login->VisiblePage() != nullptr;
    }));
    std::vector<wxString> boxes;
    login->SetMessageBoxFunction([&](const wxString& text, long) { boxes.push_back(text); });
    login->VisiblePage()->Field().ChangeValue("pw");
    wxCommandEvent click(wxEVT_BUTTON, login->LoginButton().GetId());
    login->LoginButton().ProcessWindowEvent(click);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? wxString() : boxes[0]);

    // The posted message starts the session: the drive is mounted and opened.
    ASSERT_TRUE(PumpUntil([&] { return AppData().userState() == 1 && AppData().drive.MountRunning(); }));
    const fs::path root = main->Logic().SafeboxDriveFolder();
    ASSERT_TRUE(PumpUntil([&] { return tarvel::platform::IsMountPoint(root.string()); }));
    EXPECT_EQ(RegGetDword(settings::kProductKey, "UserState"), 1u);
    EXPECT_EQ(AppData().personalSafeName, L"_Personal Safe_");

    // The window's timers keep the session: heartbeats, and renewals that each take the new token.
    ASSERT_TRUE(PumpUntil([&] { return Count("get_status") >= 2 && Count("renew_quorvtkn") >= 2; }));
    EXPECT_EQ(AppData().userState(), 1);
    const std::string token = AppData().userProfile()->token.token;

    // Exit signs out with that token, unmounts and ends.
    main->Logic().OnCommand(console::kCmdExit);
    EXPECT_EQ(AppData().userState(), 0);
    EXPECT_EQ(AppData().loginInfo(), nullptr);
    const auto requests = server->Requests();
    const auto logout = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.Field("operation") == "logout"; });
    ASSERT_NE(logout, requests.end());
    EXPECT_EQ(logout->Field("quorvtkn"), token);
    EXPECT_EQ(RegGetDword(settings::kProductKey, "UserState"), 0u);
    EXPECT_TRUE(PumpUntil([&] { return !tarvel::platform::IsMountPoint(root.string()); }));
    main->Destroy();
    Pump(50);
    EXPECT_EQ(MountTable().find(dir.str()), std::string::npos) << MountTable();
}

} // namespace
