// The logout hint and the about dialog under a private X server: the hint's real timers, Escape and
// the sign-out; the about dialog's tabs clicked with the pointer (the skin read back from the
// screen) and its texts across a language change.

#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/app/AboutDlg.h"
#include "agent/app/ConsoleAdapters.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/app/LogoutHintDlg.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/controls/ResourceImage.h"
#include "agent/session/ConsoleLogic.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/wx/EventPump.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/slider.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using tarvel::test::RunLoopUntil;

class DialogTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory, and the registry and the service pipe are
    // pointed inside it through environment variables before any dialog is built. Members are set
    // up in declaration order, so `dir` must stay above `registry` and `pipe`, which both read its
    // path.
    tarvel::test::TempDir dir{"hint-about"};
    // A registry of the test's own, and no service: nothing here may reach the machine's.
    tarvel::test::ScopedEnv registry{"TARVEL_REGISTRY_DIR", dir.path().string()};
    // The pipe path names a file inside the test's directory that the test never creates.
    tarvel::test::ScopedEnv pipe{"TARVEL_PIPE_PATH", (dir / "no-service").string()};
    // Language 0 gives the English texts that most checks compare against. The derived fixtures
    // call this before they build their dialog.
    void SetUp() override
    {
        // The main window may bring up the enrolment dialog: its search finds nothing, sends nothing.
        SetDefaultLanSearch([](char**) { return 0; });
        AppData().language = 0;
    }
    // `AppData()` is shared by all tests, and some tests switch the language to 1 or 2. Resetting
    // it here keeps the next test in English.
    void TearDown() override { AppData().language = 0; }
};

// ---------------------------------------------------------------------------------------------
// The logout hint

class HintDlgTest : public DialogTest {
protected:
    // Each message id the dialog sends through its callback, in order. The callback always answers
    // 1.
    std::vector<unsigned> sent;
    CLogoutHintDlg* dlg = nullptr;

    void SetUp() override
    {
        DialogTest::SetUp();
        // Stores 20 as alice's timeout before the dialog exists. The session function below names
        // alice, and the first test expects this value back as the slider's 20 and the text "20
        // minutes".
        tarvel::platform::WinRegistryKey(std::string("HKEY_LOCAL_MACHINE\\") + settings_key + "\\alice", false)
            .setString("LockNotifyTimeout", "20");
        dlg = new CLogoutHintDlg(
            [this](unsigned message, std::uintptr_t, std::intptr_t) {
                sent.push_back(message);
                return std::intptr_t{1};
            },
            [] { return forms::HintSession{"alice", 0}; });
    }
    // `Destroy` rather than `delete`, because wx windows are deleted by the event loop.
    void TearDown() override
    {
        dlg->Destroy();
        DialogTest::TearDown();
    }
    static constexpr const char* settings_key = "Software\\Holmvard\\Tarvel";

    // Sends a char-hook event straight to the dialog's handler, the way wx offers a key to a
    // dialog before its controls. This needs neither a real keyboard nor focus.
    void Key(int code)
    {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = code;
        key.SetEventObject(dlg);
        dlg->GetEventHandler()->ProcessEvent(key);
    }
};

TEST_F(HintDlgTest, TheReminderHiddenByEscapeStillSignsOutOnItsTimer)
{
    // `Open(0)` opens the reminder, which runs both timers and counts down from 59. `Open(1)`, in
    // the next test, opens the settings form, where timer 101 does not run.
    dlg->Open(0);
    EXPECT_TRUE(dlg->IsShown());
    EXPECT_TRUE(dlg->IsTimerRunning(100));
    EXPECT_TRUE(dlg->IsTimerRunning(101));
    EXPECT_EQ(dlg->GetTitle(), "");
    EXPECT_EQ(dlg->CancelButton().GetLabel(), "Logout now(59)");
    EXPECT_EQ(dlg->ConfirmButton().GetLabel(), "Continue");
    EXPECT_EQ(dlg->Slider().GetValue(), 20);
    EXPECT_EQ(dlg->Slider().GetMax(), 1440);
    EXPECT_EQ(dlg->ValueText().GetLabel(), "20 minutes");
    EXPECT_EQ(dlg->ValueText().textColor, wxColour(0, 129, 204));
    // With no predicate left true, `RunLoopUntil` spins the real event loop until the dialog stops
    // timer 100 by itself.
    EXPECT_TRUE(RunLoopUntil([&] { return !dlg->IsTimerRunning(100); })) << "timer 100 fires once";

    // Escape only hides the reminder; the countdown timer goes on.
    Key(WXK_ESCAPE);
    EXPECT_FALSE(dlg->IsShown());
    EXPECT_TRUE(dlg->IsTimerRunning(101));
    // The last seconds on the real timer: 1, 0, then the sign-out.
    dlg->Form().countdown = 1;
    EXPECT_TRUE(RunLoopUntil([&] { return !sent.empty(); }));
    EXPECT_EQ(dlg->Form().countdown, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], console::kMsgUserLogout);
    // The countdown timer stops once the sign-out is sent, so the message is sent exactly once.
    EXPECT_FALSE(dlg->IsTimerRunning(101));
    EXPECT_FALSE(dlg->IsShown());
}

TEST_F(HintDlgTest, ButtonsOfTheSettingsFormAndTheSignOut)
{
    dlg->Open(1);
    EXPECT_EQ(dlg->ConfirmButton().GetLabel(), "Confirm");
    EXPECT_EQ(dlg->CancelButton().GetLabel(), "Cancel");
    EXPECT_FALSE(dlg->IsTimerRunning(101));
    // The slider moved: the value text follows.
    dlg->Slider().SetValue(0);
    // The slider's event carries id 1000, and the buttons use 1002 for Cancel and 1001 for
    // Confirm. Each event goes straight to the control's own handler.
    wxCommandEvent moved(wxEVT_SLIDER, 1000);
    dlg->Slider().GetEventHandler()->ProcessEvent(moved);
    // A value of 0 is shown as "Never", not "0 minutes".
    EXPECT_EQ(dlg->ValueText().GetLabel(), "Never");
    wxCommandEvent cancel(wxEVT_BUTTON, 1002);
    dlg->CancelButton().GetEventHandler()->ProcessEvent(cancel);
    EXPECT_FALSE(dlg->IsShown());
    // Cancel in the settings form hides the dialog without sending anything.
    EXPECT_TRUE(sent.empty());

    // A language change while the reminder counts: the texts of the new language.
    dlg->Open(0);
    AppData().language = 1;
    // `RefreshForm` rereads the texts in the new language. No tick has passed since `Open(0)`, so
    // the label still shows 59.
    dlg->RefreshForm();
    EXPECT_EQ(dlg->ConfirmButton().GetLabel(), wxString(L"繼續"));
    EXPECT_EQ(dlg->CancelButton().GetLabel(), wxString(L"立即登出(59)"));
    // The sign-out ends the countdown and hides the dialog.
    dlg->Dismiss();
    EXPECT_FALSE(dlg->IsShown());
    EXPECT_FALSE(dlg->IsTimerRunning(101));
    EXPECT_TRUE(sent.empty());
}

// ---------------------------------------------------------------------------------------------
// The about dialog

// The pixel at `at` of the window as the X server shows it.
wxColour ScreenPixel(wxWindow& window, wxPoint at)
{
    // Copies one pixel from the window's client area, as the X server holds it, into a 1×1 bitmap.
    // The bitmap is taken out of the memory DC before it is converted to an image.
    wxBitmap bitmap(1, 1);
    wxMemoryDC mem(bitmap);
    wxClientDC client(&window);
    mem.Blit(0, 0, 1, 1, &client, at.x, at.y);
    mem.SelectObject(wxNullBitmap);
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(0, 0), image.GetGreen(0, 0), image.GetBlue(0, 0));
}

// Sum of the absolute differences of the three channels, from 0 to 765. For example, (0,129,204)
// against (40,186,238) gives 40+57+34 = 131.
int Distance(const wxColour& a, const wxColour& b)
{
    return std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) + std::abs(a.Blue() - b.Blue());
}

class AboutDlgTest : public DialogTest {
protected:
    forms::AboutSnapshot state;
    CAboutDlg* dlg = nullptr;

    void SetUp() override
    {
        DialogTest::SetUp();
        state.userState = 1;
        state.account = "alice";
        state.roleName = "Manager";
        state.roleLevel = 3;
        state.server1 = "https://one.example";
        state.server2 = "https://two.example";
        // The dialog calls this function whenever it needs the state. A later change to `state`,
        // such as `userState = 0`, is therefore seen at the next tab click.
        dlg = new CAboutDlg([this] { return state; });
        // Places the dialog at a fixed screen position before it is shown.
        dlg->Move(20, 20);
    }
    void TearDown() override
    {
        dlg->Destroy();
        DialogTest::TearDown();
    }

    // Moves the pointer to the control's centre and lets the loop handle the move before clicking.
    // Screen coordinates come from `ClientToScreen` on half the control's size.
    void Click(wxWindow& control)
    {
        wxUIActionSimulator sim;
        const wxSize size = control.GetSize();
        sim.MouseMove(control.ClientToScreen(wxPoint(size.x / 2, size.y / 2)));
        // The predicate is never true, so this runs the loop for the whole 50 ms.
        RunLoopUntil([] { return false; }, 50ms);
        sim.MouseClick();
    }

    // A point of the client area that no child covers and where the two skins, stretched to the
    // client size, differ most; with their colours there.
    void DifferingPixel(wxPoint& at, wxColour& first, wxColour& second)
    {
        // Both skins are stretched to the client size, so their pixels line up with client
        // coordinates.
        const wxSize size = dlg->GetClientSize();
        const wxImage a = LoadResourceImage(303).Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH);
        const wxImage b = LoadResourceImage(304).Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH);
        int best = -1;
        // Starts at y = 32, skipping the top band, and keeps 2 pixels from each edge so the (x+1,
        // y+1) neighbour stays inside the image. It steps by 2 in each direction.
        for (int y = 32; y < size.y - 2; y += 2) {
            for (int x = 2; x < size.x - 2; x += 2) {
                bool covered = false;
                for (wxWindow* child : dlg->GetChildren())
                    covered |= wxRect(child->GetPosition(), child->GetSize()).Inflate(3).Contains(x, y);
                if (covered) continue;
                const wxColour ca(a.GetRed(x, y), a.GetGreen(x, y), a.GetBlue(x, y));
                const wxColour cb(b.GetRed(x, y), b.GetGreen(x, y), b.GetBlue(x, y));
                // Where the neighbours agree, so a pixel's rounding does not matter.
                const wxColour na(a.GetRed(x + 1, y + 1), a.GetGreen(x + 1, y + 1), a.GetBlue(x + 1, y + 1));
                const wxColour nb(b.GetRed(x + 1, y + 1), b.GetGreen(x + 1, y + 1), b.GetBlue(x + 1, y + 1));
                // A difference of more than 6 to the diagonal neighbour marks an edge or gradient,
                // and such points are skipped.
                if (Distance(ca, na) > 6 || Distance(cb, nb) > 6) continue;
                const int d = Distance(ca, cb);
                if (d > best) {
                    best = d;
                    at = wxPoint(x, y);
                    first = ca;
                    second = cb;
                }
            }
        }
        // `best` stays −1 if every point is covered or uneven. The chosen point must differ by
        // more than 60 between the two skins.
        ASSERT_GT(best, 60) << "the two skins differ somewhere";
    }
};

TEST_F(AboutDlgTest, EachTabClickSwitchesTheSkinAndThePage)
{
    dlg->Open();
    // `IsShownOnScreen` becomes true only once the window is mapped. `Open` alone does not wait
    // for that.
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->IsShownOnScreen(); }));
    EXPECT_EQ(dlg->page, 2);
    EXPECT_EQ(dlg->TextBox().GetValue(), wxString(L"\n\nVersion :1.4.17.706\n\nCopyright \u00A9 Holmvard. All rights reserved."));
    EXPECT_TRUE(dlg->TextBox().GetFont().GetWeight() == wxFONTWEIGHT_BOLD);
    EXPECT_EQ(dlg->TextBox().normalBack, wxColour(253, 201, 55));
    EXPECT_FALSE(dlg->TextBox().IsFieldEditable());

    wxPoint at;
    wxColour first, second;
    DifferingPixel(at, first, second);
    // The tolerance of 24 allows for the screen's rounding. Skin 304 goes with page 2, the page
    // `Open` starts on.
    ASSERT_TRUE(RunLoopUntil([&] { return Distance(ScreenPixel(*dlg, at), second) <= 24; }))
        << "skin 304 on the screen";

    Click(dlg->AuthorizationTab());
    // The page changes only after the loop handles the simulated click, so the test waits for it
    // rather than checking at once.
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->page == 1; }));
    EXPECT_TRUE(RunLoopUntil([&] { return Distance(ScreenPixel(*dlg, at), first) <= 24; })) << "skin 303";
    EXPECT_TRUE(dlg->TextBox().GetValue().StartsWith(L"Account：alice\n\nRole：Manager"));
    EXPECT_EQ(dlg->TextBox().normalBack, wxColour(40, 186, 238));
    EXPECT_EQ(dlg->TextBox().GetFont().GetPointSize(), 10);
    EXPECT_TRUE(dlg->TextBox().GetFont().GetWeight() == wxFONTWEIGHT_NORMAL);

    Click(dlg->InformationTab());
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->page == 2; }));
    EXPECT_TRUE(RunLoopUntil([&] { return Distance(ScreenPixel(*dlg, at), second) <= 24; })) << "skin 304";

    // Signed out, the "Authorization" page is empty; the close button hides.
    state.userState = 0;
    Click(dlg->AuthorizationTab());
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->page == 1; }));
    EXPECT_EQ(dlg->TextBox().GetValue(), "");
    Click(dlg->CloseButton());
    EXPECT_TRUE(RunLoopUntil([&] { return !dlg->IsShown(); }));
}

TEST_F(AboutDlgTest, ALanguageChangeRelabelsAndLeavesThePageUntilATabIsChosen)
{
    // `dialogs` only refers to `dlg` here. It is set back to null at the end, so that nothing but
    // `TearDown` acts on the dialog afterwards.
    AgentDialogs dialogs;
    dialogs.about = dlg;
    ASSERT_TRUE(dialogs.Has(console::IAgentDialogs::Kind::About));
    dialogs.ShowAbout();
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->IsShownOnScreen(); }));
    const wxString english = dlg->TextBox().GetValue();
    EXPECT_EQ(dlg->GetTitle(), "About");
    EXPECT_EQ(dlg->AuthorizationTab().GetLabel(), "Authorization");

    AppData().language = 2;
    dialogs.ReloadTexts(console::IAgentDialogs::Kind::About);
    EXPECT_EQ(dlg->GetTitle(), wxString(L"关于"));
    EXPECT_EQ(dlg->InformationTab().GetLabel(), wxString(L"版本信息"));
    // `ReloadTexts` relabels the title and the tabs, but the text box keeps the English page until
    // a tab is clicked.
    EXPECT_EQ(dlg->TextBox().GetValue(), english) << "the page keeps its text";

    Click(dlg->InformationTab());
    EXPECT_TRUE(RunLoopUntil([&] { return dlg->TextBox().GetValue().Contains(L"版本：1.4.17.706"); }));

    // Shown again while visible: only brought to the front, the page stays.
    Click(dlg->AuthorizationTab());
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->page == 1; }));
    dialogs.ShowAbout();
    EXPECT_EQ(dlg->page, 1);
    dlg->Hide();
    dialogs.ShowAbout();
    // A show while the dialog is visible keeps the page. A show after `Hide` starts again on page
    // 2.
    EXPECT_EQ(dlg->page, 2) << "a new show starts on Information";
    dialogs.about = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The main window shows both

TEST_F(DialogTest, TheMainWindowShowsBothDialogs)
{
    // Points the system bus at a socket path in the test's directory that nothing creates, so the
    // main window cannot reach the machine's bus.
    tarvel::test::ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    // With an empty data folder and the user state at 0, the main window starts out signed out.
    AppData().dataFolder.clear();
    AppData().SetUserState(0);
    auto* main = new CConsoleDlg({});
    // The sign-in dialog would come up modal while the test's loop waits.
    main->Timers().KillTimer(console::kTimerShowLogin);
    AgentDialogs& dialogs = main->Dialogs();
    ASSERT_NE(dialogs.about, nullptr);
    ASSERT_NE(dialogs.logoutHint, nullptr);
    EXPECT_FALSE(dialogs.about->IsShown());
    EXPECT_FALSE(dialogs.logoutHint->IsShown());

    // The About command shows the about dialog on page 2, as `Open` does.
    main->Logic().OnCommand(console::kCmdAbout);
    EXPECT_TRUE(dialogs.about->IsShown());
    EXPECT_EQ(dialogs.about->page, 2);

    // The first argument picks the form: 1 opens the settings form and 0 the reminder, matching
    // `Open(1)` and `Open(0)`.
    main->Logic().Deliver(console::kMsgShowLogoutHint, 1, 0);
    EXPECT_TRUE(dialogs.logoutHint->IsShown());
    EXPECT_TRUE(dialogs.logoutHint->Form().settingsMode);

    // The reminder, answered with Continue at 15: the main window's idle check runs every 15 minutes.
    main->Logic().Deliver(console::kMsgShowLogoutHint, 0, 0);
    EXPECT_FALSE(dialogs.logoutHint->Form().settingsMode);
    EXPECT_TRUE(dialogs.logoutHint->IsTimerRunning(101));
    dialogs.logoutHint->Slider().SetValue(15);
    // Id 1001 is the Confirm button. With the slider at 15, it hides the reminder and stops its
    // countdown.
    wxCommandEvent go(wxEVT_BUTTON, 1001);
    dialogs.logoutHint->ConfirmButton().GetEventHandler()->ProcessEvent(go);
    EXPECT_FALSE(dialogs.logoutHint->IsShown());
    EXPECT_FALSE(dialogs.logoutHint->IsTimerRunning(101));
    EXPECT_TRUE(main->Timers().IsRunning(console::kTimerIdleCheck));
    // The loop runs for 100 ms after `Destroy`, so the main window's pending deletion is handled
    // before the fixture's `TearDown`.
    main->Destroy();
    RunLoopUntil([] { return false; }, 100ms);
}

} // namespace
