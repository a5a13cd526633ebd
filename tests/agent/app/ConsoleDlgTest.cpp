// The main window's toolkit side under a private X server: never shown, the tray menu, the
// chunked timer; TARVEL_SCREENSHOT=file.png saves the icons and the menu as drawn, for a person to
// look at.

#include "agent/core/ConsoleAppData.h"
#include "agent/app/ConsoleAdapters.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/wx/EventPump.h"
#include "tests/support/XDesktop.h"

#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using tarvel::test::RunLoopUntil;

class ConsoleDlgTest : public ::testing::Test {
protected:
    tarvel::test::TempDir dir{"console"};
    // No system bus: the machine's logind is never asked for an inhibitor.
    tarvel::test::ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
    void SetUp() override
    {
        // The enrolment dialog may come up while the loop runs: its search finds nothing, sends nothing.
        SetDefaultLanSearch([](char**) { return 0; });
        AppData().dataFolder.clear();
        AppData().SetUserState(0);
    }
    void TearDown() override { AppData().SetUserState(0); }
};

TEST_F(ConsoleDlgTest, NeverShownAndCloseIsRefused)
{
    auto* dlg = new CConsoleDlg({});
    EXPECT_FALSE(dlg->Show(true));
    EXPECT_FALSE(dlg->IsShown());
    EXPECT_FALSE(dlg->Close(false)); // vetoed
    EXPECT_FALSE(dlg->IsShown());
    // The sign-in timer of a start without arguments is armed; the test has no use for the dialog.
    EXPECT_TRUE(dlg->Timers().IsRunning(101));
    EXPECT_FALSE(dlg->Timers().IsRunning(108));
    dlg->Timers().KillTimer(console::kTimerShowLogin);
    RunLoopUntil([] { return false; }, 200ms);
    EXPECT_FALSE(dlg->IsShown());
    dlg->Destroy();
}

TEST_F(ConsoleDlgTest, TrayMenuHoldsTheItemsOfTheState)
{
    auto* dlg = new CConsoleDlg({});
    struct Case {
        int state;
        std::vector<int> enabled;
    };
    const Case cases[] = {{0, {1129, 1131, 1133, 1132, 1134}},
                          {1, {1126, 1127, 1130, 1131, 1133, 1132, 1134}},
                          {2, {1126, 1127, 1128, 1130, 1131, 1133, 1132, 1134}}};
    for (const Case& c : cases) {
        AppData().SetUserState(c.state);
        std::unique_ptr<wxMenu> menu(dlg->Tray().MakeMenu(dlg->Logic().BuildTrayMenu()));
        std::vector<int> ids, enabled;
        std::vector<wxString> labels;
        for (const wxMenuItem* item : menu->GetMenuItems()) {
            ids.push_back(item->IsSeparator() ? 0 : item->GetId());
            if (!item->IsSeparator()) labels.push_back(item->GetItemLabelText());
            if (!item->IsSeparator() && item->IsEnabled()) enabled.push_back(item->GetId());
        }
        EXPECT_EQ((std::vector<int>{1126, 1127, 1128, 0, 1129, 1130, 0, 1131, 1133, 1132, 1134}), ids);
        EXPECT_EQ(c.enabled, enabled) << "state " << c.state;
        EXPECT_EQ((std::vector<wxString>{"Open Safe Box", "Open Personal Safe", "Open cloud Safe Box browser", "Login",
                                         "Logout", "Settings", "About", "Help", "Exit"}),
                  labels);
    }

    if (const char* shot = std::getenv("TARVEL_SCREENSHOT")) {
        wxInitAllImageHandlers();
        wxBitmap bitmap(420, 330);
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        int x = 10;
        for (int id : {128, 129, 130}) {
            dc.DrawIcon(LoadAgentIcon(id), x, 10);
            dc.DrawIcon(LoadAgentIcon(id, 22), x + 70, 10);
            dc.DrawIcon(LoadAgentIcon(id, 16), x + 70, 40);
            x += 130;
        }
        AppData().SetUserState(1);
        int y = 90;
        for (const auto& item : dlg->Logic().BuildTrayMenu()) {
            if (item.id == 0) {
                dc.SetPen(*wxLIGHT_GREY_PEN);
                dc.DrawLine(10, y + 4, 250, y + 4);
                y += 10;
                continue;
            }
            dc.SetTextForeground(item.enabled ? *wxBLACK : *wxLIGHT_GREY);
            dc.DrawText(wxString(item.text), 16, y);
            y += 22;
        }
        dc.SelectObject(wxNullBitmap);
        EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(shot, wxBITMAP_TYPE_PNG));
    }
    dlg->Destroy();
}

// Should a box stay, the test ends it itself rather than hang, and fails.
class ModalRescue {
public:
    ModalRescue()
    {
        timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            for (wxWindow* window : wxTopLevelWindows)
                if (auto* box = dynamic_cast<wxDialog*>(window); box && box->IsModal()) {
                    leftOpen = true;
                    box->EndModal(wxID_ABORT);
                }
        });
    }
    void Arm() { timer_.StartOnce(30000); }
    bool leftOpen = false;

private:
    wxTimer timer_;
};

// Exit (as a stop signal's end of the session) while a message box waits for the user: the box
// ends, so the program can.
TEST_F(ConsoleDlgTest, TheProgramsEndEndsAnOpenMessageBox)
{
    auto* dlg = new CConsoleDlg({});
    dlg->Timers().KillTimer(console::kTimerShowLogin);  // only the message box is to be open
    int answer = 0;
    bool returned = false;
    wxTimer exit;
    exit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dlg->Logic().OnCommand(console::kCmdExit); });
    ModalRescue rescue;
    dlg->CallAfter([&] {
        exit.StartOnce(300);
        rescue.Arm();
        answer = ShowMessageBox("Still there?", wxEmptyString, wxOK | wxICON_EXCLAMATION, nullptr);
        returned = true;
    });
    EXPECT_TRUE(RunLoopUntil([&] { return returned; }, 60s));
    EXPECT_FALSE(rescue.leftOpen);
    EXPECT_EQ(wxCANCEL, answer);
    dlg->Destroy();
    RunLoopUntil([] { return false; }, 100ms);
}

// Two boxes, the second opened inside the first one's run: the program's end closes the inner one,
// then the outer one once the inner run has returned (ending a run that is not the running one is a
// toolkit error, whose assert window would hang the program).
TEST_F(ConsoleDlgTest, TheProgramsEndEndsNestedMessageBoxesInnermostFirst)
{
    tarvel::test::RecordedAsserts asserts;
    auto* dlg = new CConsoleDlg({});
    dlg->Timers().KillTimer(console::kTimerShowLogin);
    std::vector<std::string> returned;
    wxTimer exit;
    exit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dlg->Logic().OnCommand(console::kCmdExit); });
    ModalRescue rescue;
    dlg->CallAfter([&] {
        rescue.Arm();
        dlg->CallAfter([&] {
            exit.StartOnce(300);
            ShowMessageBox("Inner", wxEmptyString, wxOK | wxICON_EXCLAMATION, nullptr);
            returned.push_back("inner");
        });
        ShowMessageBox("Outer", wxEmptyString, wxOK | wxICON_EXCLAMATION, nullptr);
        returned.push_back("outer");
    });
    EXPECT_TRUE(RunLoopUntil([&] { return returned.size() == 2; }, 60s));
    EXPECT_FALSE(rescue.leftOpen);
    EXPECT_EQ(returned, (std::vector<std::string>{"inner", "outer"}));
    EXPECT_TRUE(asserts.seen().empty()) << asserts.first();
    dlg->Destroy();
    RunLoopUntil([] { return false; }, 100ms);
}

// A user clicks the docked icon: on this toolkit the status icon reports a left click as a button
// press and a right click as its menu request, never as button releases.
TEST(WxTray, TheStatusIconsClicksAreTheTrayMessage)
{
    tarvel::test::StatusIconArea area;
    ASSERT_TRUE(area.ok());
    std::vector<std::intptr_t> notified;
    WxTray tray([&](std::intptr_t mouse) { notified.push_back(mouse); }, [](int) {});
    tray.SetIcon(console::kIconSignedOut, L"Tarvel");
    std::optional<tarvel::test::ScreenRect> icon;
    ASSERT_TRUE(RunLoopUntil([&] { return (icon = area.WaitForIcon(0ms)).has_value(); }, 60s));

    wxUIActionSimulator input;
    struct Case {
        int button;
        std::intptr_t message;
    };
    for (const Case& c : {Case{wxMOUSE_BTN_LEFT, console::kLeftButtonUp}, Case{wxMOUSE_BTN_RIGHT, console::kRightButtonUp}}) {
        notified.clear();
        input.MouseMove(icon->CentreX(), icon->CentreY());
        input.MouseClick(c.button);
        EXPECT_TRUE(RunLoopUntil([&] { return !notified.empty(); }, 30s)) << "button " << c.button;
        // One click is one message, whatever else the toolkit reports for it.
        RunLoopUntil([] { return false; }, 300ms);
        EXPECT_EQ(std::vector<std::intptr_t>{c.message}, notified) << "button " << c.button;
    }
    tray.Remove();
    RunLoopUntil([] { return false; }, 100ms);
}

TEST(ChunkedTimer, LongPeriodFiresOnceAtItsEnd)
{
    std::vector<std::chrono::steady_clock::time_point> fired;
    WxTimerService* self = nullptr;
    WxTimerService timers(
        [&](int id) {
            fired.push_back(std::chrono::steady_clock::now());
            self->KillTimer(id); // one-shot: the handler kills its own timer
        },
        /*chunkLimit=*/40);
    self = &timers;
    const auto start = std::chrono::steady_clock::now();
    timers.SetTimer(7, 400); // ten chunks
    ASSERT_TRUE(RunLoopUntil([&] { return !fired.empty(); }, 60s));
    EXPECT_GE(fired[0] - start, 400ms);
    // Killed by its handler: nothing more comes.
    RunLoopUntil([] { return false; }, 300ms);
    EXPECT_EQ(1u, fired.size());
    EXPECT_FALSE(timers.IsRunning(7));
}

TEST(ChunkedTimer, RepeatingTimerStartsOverAfterEachFire)
{
    int fired = 0;
    WxTimerService timers([&](int) { ++fired; }, /*chunkLimit=*/25);
    timers.SetTimer(9, 60);
    ASSERT_TRUE(RunLoopUntil([&] { return fired >= 3; }, 60s));
    timers.KillTimer(9);
    EXPECT_FALSE(timers.IsRunning(9));
}

} // namespace

// The tray item opens the cloud browser once made, relabelled at a language change; the sign-out's
// close clears the main window's pointer and ends the window.
TEST_F(ConsoleDlgTest, TrayItemOpensTheCloudBrowserWhichTheSignOutEnds)
{
    auto* dlg = new CConsoleDlg({});
    // The sign-in dialog would come up modal while the test's loop waits.
    dlg->Timers().KillTimer(console::kTimerShowLogin);
    AppData().SetUserState(2);
    dlg->Logic().OnCommand(1128);
    CCloudFileBrowserDlg* browser = dlg->Dialogs().cloudBrowser;
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->IsShown());
    EXPECT_EQ(browser->GetParent(), dlg);
    EXPECT_EQ(browser->model.rootsLoaded, 1);
    EXPECT_EQ(browser->GetTitle(), wxString("Cloud files"));
    wxCommandEvent hide(wxEVT_BUTTON, CCloudFileBrowserDlg::kCloseId);
    browser->GetEventHandler()->ProcessEvent(hide);
    EXPECT_FALSE(browser->IsShown());
    dlg->Logic().OnCommand(1128);
    EXPECT_EQ(dlg->Dialogs().cloudBrowser, browser);  // made once
    EXPECT_TRUE(browser->IsShown());

    AppData().language = 2;
    dlg->Logic().OnLanguageChanged();
    EXPECT_EQ(browser->GetTitle(), wxString(L"\u4e91\u7aef\u6587\u4ef6"));
    AppData().language = 0;

    wxWeakRef<CCloudFileBrowserDlg> alive(browser);
    dlg->Dialogs().DestroyCloudBrowser();
    EXPECT_EQ(dlg->Dialogs().cloudBrowser, nullptr);
    EXPECT_TRUE(RunLoopUntil([&] { return !alive; }, 20000ms));
    dlg->Destroy();
}
