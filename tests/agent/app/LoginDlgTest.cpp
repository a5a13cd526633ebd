// The sign-in dialog under a private X server: the keys of its pages, a language change, switching
// the account, and the main window showing it and hearing of an outdoor sign-in. The servers are
// names too short for an address, so nothing goes to the network; the registry is a temporary one.

#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/OutdoorProfileKey.h"
#include "agent/core/StringTable.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/app/LoginDlg.h"
#include "agent/session/ConsoleLogic.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/agent/ProtectedText.h"
#include "tests/support/EvpCipher.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/XDesktop.h"
#include "tests/support/wx/EventPump.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <wx/app.h>
#include <wx/gdicmn.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
using tarvel::platform::WinRegistryKey;

namespace {

using tarvel::test::PumpUntil;
using tarvel::test::Pump;

// Each test gets a fresh temporary folder, and the dialog is wired to the fixture instead of the
// main window: messages meant for the main window collect in toMain and message-box texts collect
// in boxes, so nothing modal ever blocks the event loop.
class LoginDlgTest : public ::testing::Test {
protected:
    TempDir dir{"login"};
    ScopedEnv registry{"TARVEL_REGISTRY_DIR", (dir / "registry").string()};
    // No service: nothing here writes through it.
    ScopedEnv pipe{"TARVEL_PIPE_PATH", (dir / "no-service").string()};
    // A socket path inside the temporary folder that nothing creates, so a bus connection attempt
    // finds no system bus.
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    // Set only by Open; TearDown destroys it when set. The main-window test creates its own dialog
    // and leaves this null.
    CLoginDlg* dialog = nullptr;
    // Kept in the order sent; the switch-account test compares the whole vector, so an extra or
    // repeated message fails it.
    std::vector<unsigned> toMain;
    // The box texts in order, so a test can require exactly one.
    std::vector<wxString> boxes;
    // AppData() is shared by every test in the process, so its data folder is restored in
    // TearDown.
    std::string savedDataFolder;

    // The registry must hold account ann before LoadLoginInfo reads it: two servers and login type
    // 1, both allowed and last used.
    void SetUp() override
    {
        // The main window may bring up the enrolment dialog: its search finds nothing, sends nothing.
        SetDefaultLanSearch([](char**) { return 0; });
        // Saved before it is overwritten on the next line.
        savedDataFolder = AppData().dataFolder;
        AppData().dataFolder = (dir / "data").string() + "/";
        AppData().language = 0;
        WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel", false).setString("LastAccount", "ann");
        WinRegistryKey account("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\ann", false);
        account.setString("Server1", "a.b");
        account.setString("Server2", "c.d");
        account.setInt("LoginTypes", 1);
        account.setInt("LastLoginType", 1);
        // A failed assertion here ends the test before its body runs.
        ASSERT_TRUE(AppData().LoadLoginInfo());
    }
    void TearDown() override
    {
        // wx top-level windows are deleted by Destroy later, from the event loop; the pump lets
        // that pending deletion happen before the shared state is reset.
        if (dialog) dialog->Destroy();
        Pump(50);
        // Language, user and user state go back to their start values so one test's sign-in or
        // language change cannot leak into the next.
        AppData().language = 0;
        AppData().ClearUserInfo();
        AppData().SetUserState(0);
        AppData().dataFolder = savedDataFolder;
    }

    void Open()
    {
        // The callback stands in for the main window and records each message it receives.
        dialog = new CLoginDlg([this](unsigned message) { toMain.push_back(message); });
        dialog->SetMessageBoxFunction([this](const wxString& text, long) { boxes.push_back(text); });
        // Put in the corner first; the centring test shows that ShowFor still centres a dialog
        // shown from hidden.
        dialog->Move(0, 0);
        dialog->ShowFor(L"ann");
        // Mapping by the X server is asynchronous, so the test pumps until the dialog is really on
        // screen.
        ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    }

    // The keyboard follows the pointer without a window manager: it rests on the field.
    void FocusField(CLoginPage& page)
    {
        wxUIActionSimulator sim;
        sim.MouseMove(page.Field().ClientToScreen(wxPoint(5, 5)));
        Pump(50);
        page.Field().SetFocus();
        // Focus arrives through the event loop, so the pump runs until the field reports it.
        ASSERT_TRUE(PumpUntil([&] { return page.Field().HasFocus(); }));
    }
};

} // namespace

// With both servers unreachable, only the outdoor page and its type button remain.
TEST_F(LoginDlgTest, UnreachableServersOfferOutdoorAloneCentred)
{
    Open();
    CLoginPage* page = dialog->VisiblePage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page, &dialog->Page(loginform::Page::Outdoor));
    EXPECT_EQ(page->Header().GetLabel(), "Outdoor mode");
    // Type buttons 0 to 3 stay hidden; the streamed index names the one that failed.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(dialog->TypeButton(i).IsShown()) << i;
    CMyButton& outdoor = dialog->TypeButton(4);
    ASSERT_TRUE(outdoor.IsShown());
    const int width = dialog->GetClientSize().x;
    // Centred horizontally: with a client width of 400 and a button width of 120, x is (400 - 120)
    // / 2 = 140.
    EXPECT_EQ(outdoor.GetPosition().x, (width - outdoor.GetSize().x) / 2);
    EXPECT_TRUE(dialog->RefreshButton().IsShown());
    EXPECT_EQ(dialog->GetTitle(), "Login");
    EXPECT_EQ(dialog->LoginButton().GetLabel(), "Login");
    EXPECT_EQ(dialog->LoginButton().GetFont().GetPointSize(), 18);
    EXPECT_EQ(dialog->LoginButton().GetFont().GetFaceName(), "Arial");
}

TEST_F(LoginDlgTest, EnterInTheFieldSignsInOnceAndEscapeKeepsTheDialog)
{
    Open();
    CLoginPage& page = *dialog->VisiblePage();
    FocusField(page);
    wxUIActionSimulator sim;
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !boxes.empty(); }));
    // The pump continues after the first box, so that any second box from the same Enter is
    // counted too.
    Pump(300);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "Please input password.");
    EXPECT_TRUE(dialog->IsShown());

    FocusField(page);
    sim.Char(WXK_ESCAPE);
    Pump(300);
    EXPECT_TRUE(dialog->IsShown()) << "Escape in a page does nothing";
    EXPECT_TRUE(toMain.empty());

    // Typed text survives a failed sign-in; the close button hides.
    page.Field().ChangeValue("typed");
    // The click is delivered as an event, without the pointer, so no focus is needed.
    wxCommandEvent login(wxEVT_BUTTON, dialog->LoginButton().GetId());
    dialog->LoginButton().ProcessWindowEvent(login);
    Pump(100);
    EXPECT_EQ(page.Field().GetValue(), "typed");
    wxCommandEvent close(wxEVT_BUTTON, dialog->CloseButton().GetId());
    dialog->CloseButton().ProcessWindowEvent(close);
    // Hiding happens inside the handler: no pump is needed before the check.
    EXPECT_FALSE(dialog->IsShown());
}

TEST_F(LoginDlgTest, LanguageChangeRelabelsAndEmptiesTheField)
{
    Open();
    CLoginPage& page = *dialog->VisiblePage();
    page.Field().ChangeValue("secret");
    AppData().language = 1;
    dialog->ReloadTexts();
    Pump(100);
    // The expected texts come from LoadUiText, so a translation can be reworded without breaking
    // this test. The next line makes sure the title really changed.
    EXPECT_EQ(dialog->GetTitle(), wxString(LoadUiText(3)));
    EXPECT_NE(dialog->GetTitle(), "Login");
    EXPECT_EQ(page.Header().GetLabel(), wxString(LoadUiText(416)));
    EXPECT_EQ(page.FieldLabel().GetLabel(), wxString(LoadUiText(411)));
    // The Otp page is not visible, yet it is relabelled too.
    EXPECT_EQ(dialog->Page(loginform::Page::Otp).Header().GetLabel(), wxString(LoadUiText(404)));
    EXPECT_EQ(dialog->TypeButton(4).GetLabel(), wxString(LoadUiText(432)));
    EXPECT_TRUE(page.Field().GetValue().empty());
}

TEST_F(LoginDlgTest, SwitchAccountAsksForEnrolmentAndHides)
{
    Open();
    wxCommandEvent click(wxEVT_BUTTON, dialog->SwitchButton().GetId());
    dialog->SwitchButton().ProcessWindowEvent(click);
    // The message is sent at once during the click, before any pump, and it is the only message
    // sent.
    EXPECT_EQ(toMain, std::vector<unsigned>{console::kMsgShowRegisterDlg});
    EXPECT_FALSE(dialog->IsShown());
}

TEST_F(LoginDlgTest, MainWindowShowsItAndHearsOfTheOutdoorSignIn)
{
    const std::string profile = R"({"role_level":4,"sysConfig":{"AgentLockTime":"7"}})";
    // The stored profile is protected with "pw", the password typed below; its role_level 4 is
    // checked at the end.
    ASSERT_TRUE(SetOfflineUserProfile("ann", Protect(profile, "pw")));
    WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\ann", false).setString("ProxyURL", "");

    auto* main = new CConsoleDlg({});
    int outdoorDone = 0;
    main->Logic().Session().onOfflineLoginDone = [&] { ++outdoorDone; };
    // The start shows the sign-in after half a second.
    CLoginDlg* login = nullptr;
    // The login dialog may not exist yet, so it is fetched again on each poll until it exists and
    // is on screen.
    ASSERT_TRUE(PumpUntil([&] {
        login = main->Dialogs().LoginDialog();
        return login && login->IsShownOnScreen();
    }));
    // Installed only once the dialog exists; from here on, boxes are recorded instead of shown.
    login->SetMessageBoxFunction([this](const wxString& text, long) { boxes.push_back(text); });
    CLoginPage* page = login->VisiblePage();
    ASSERT_NE(page, nullptr);
    page->Field().ChangeValue("pw");
    wxCommandEvent click(wxEVT_BUTTON, login->LoginButton().GetId());
    login->LoginButton().ProcessWindowEvent(click);
    // If a box appears, its text goes into the failure message.
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? wxString() : boxes[0]);
    EXPECT_FALSE(login->IsShown());
    EXPECT_TRUE(page->Field().GetValue().empty()) << "the hidden dialog keeps no password";
    EXPECT_EQ(outdoorDone, 0) << "posted, not sent";
    EXPECT_TRUE(PumpUntil([&] { return outdoorDone == 1; }));
    ASSERT_NE(AppData().userProfile(), nullptr);
    EXPECT_EQ(AppData().userProfile()->role_level, 4);
    main->Destroy();
    Pump(50);
}

// Where the X server has the dialog: a user drags it away, it is hidden (switching the account,
// closing), and each time the main window shows it again it is back in the middle of the screen.
TEST_F(LoginDlgTest, CentredEachTimeItIsShownAfterBeingHidden)
{
    // Looks at the X server's view, not wx's: the mapped, non-override-redirect window titled
    // "Login", or nullopt when it is not mapped. The loop below uses nullopt to tell that the
    // dialog is hidden.
    auto placed = [&]() -> std::optional<ScreenRect> {
        for (const TopLevelWindow& w : VisibleTopLevelWindows())
            if (w.title == "Login" && !w.overrideRedirect) return w.rect;
        return std::nullopt;
    };
    const wxSize screen = wxGetDisplaySize();
    auto centred = [&] {
        const auto r = placed();
        // One pixel of slack for rounding: on a screen 1024 wide with a dialog 401 wide, (1024 -
        // 401) / 2 gives 311, and 312 is accepted as well.
        return r && std::abs(r->x - (screen.x - r->width) / 2) <= 1 && std::abs(r->y - (screen.y - r->height) / 2) <= 1;
    };
    Open();
    ASSERT_TRUE(PumpUntil(centred, std::chrono::seconds(10))) << "shown from hidden, but not centred";

    // Dragged by its client area, away from the middle.
    const ScreenRect before = *placed();
    wxUIActionSimulator sim;
    // Right of the pages, above the sign-in button: the dialog's own surface.
    const wxPoint from = dialog->ClientToScreen(wxPoint(dialog->GetClientSize().x - 30, 250));
    sim.MouseMove(from);
    Pump(50);
    sim.MouseDown();
    Pump(50);
    // Ten steps of (10, 5) move the pointer (100, 50) in all, which is the exact offset expected
    // afterwards.
    for (int step = 1; step <= 10; ++step) {
        sim.MouseMove(from + wxPoint(10 * step, 5 * step));
        Pump(30);
    }
    sim.MouseUp();
    ASSERT_TRUE(PumpUntil([&] {
        const auto r = placed();
        return r && r->x == before.x + 100 && r->y == before.y + 50;
    }, std::chrono::seconds(10))) << "the drag did not move it: " << placed()->x - before.x << "," << placed()->y - before.y;

    for (const char* how : {"switch account", "close"}) {
        CMyButton& button = std::string(how) == "close" ? dialog->CloseButton() : dialog->SwitchButton();
        wxCommandEvent click(wxEVT_BUTTON, button.GetId());
        button.ProcessWindowEvent(click);
        ASSERT_TRUE(PumpUntil([&] { return !placed(); }, std::chrono::seconds(10))) << how << " did not hide it";
        // Shown again from hidden, after the dialog was dragged off centre: it must come back to
        // the middle.
        dialog->ShowFor(L"ann");
        EXPECT_TRUE(PumpUntil(centred, std::chrono::seconds(10))) << "shown again after " << how << ", not centred";
        // Shown already: a second call leaves it where it is.
        if (std::string(how) == "close") continue;
        dialog->Move(dialog->GetPosition() + wxPoint(40, 0));
        // The move must reach the X server before the second ShowFor, or the check after it would
        // prove nothing.
        ASSERT_TRUE(PumpUntil([&] { return placed() && !centred(); }, std::chrono::seconds(10)));
        dialog->ShowFor(L"ann");
        // A fixed wait, because nothing is supposed to change and there is no condition to poll
        // for.
        Pump(300);
        EXPECT_FALSE(centred()) << "a visible dialog was moved";
    }
}
