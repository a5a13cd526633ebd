// The settings dialog under a private X server against the real Kestrand: its controls and
// template places, the language change and its one message, the auto-start switch, the location
// while signed in and out, the signed-in-only controls, the cache label and the drive letters.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/app/ConsoleAdapters.h"
#include "agent/app/SettingsDlg.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/session/ConsoleLogic.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/support/wx/EventPump.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
namespace fs = std::filesystem;

namespace {

// Copies of the settings key names, used by the tests to read back what the dialog stored in the
// registry.
const std::string kProduct = settings::kProductKey;
const std::string kRun = settings::kRunKey;

// One message the dialog sent through the callback given to its constructor, kept in order so a
// test can count them and check the message and both parameters.
struct Sent {
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Builds one CSettingsDlg per test against the fixture's service, with its message sender, message
// box and folder picker replaced by recorders, so tests read back what it sent, showed or asked
// for.
class SettingsDlgTest : public AgentServiceTest {
protected:
    // The stored LocalFolderPath; SetUp creates its Cache subfolder, so the location field and
    // cache label start from a folder that exists.
    fs::path local = dir / "home" / "Tarvel";
    std::vector<Sent> sent;
    std::vector<wxString> boxes;
    // Counts calls to the replaced folder picker; picked is what each call returns, nullopt acting
    // as a cancelled picker until a test sets a path.
    int picks = 0;
    std::optional<std::string> picked;
    CSettingsDlg* dlg = nullptr;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The state is set before the dialog is built: signed out, language 0 and the stored
        // folder, so the fill calls at the end read it.
        AppData().language = 0;
        AppData().SetUserState(0);
        AppData().exePath = "/opt/tarvel/bin/Tarvel";
        RegPutString(kProduct, "LocalFolderPath", local.string());
        fs::create_directories(local / "Cache");
        // Records each message before handling it and answers 1 to every message.
        dlg = new CSettingsDlg([this](unsigned m, std::uintptr_t w, std::intptr_t l) {
            sent.push_back({m, w, l});
            // The main window relabels its dialogs at a language change.
            if (m == console::kMsgLanguageChanged) dlg->LoadTexts();
            return std::intptr_t{1};
        });
        dlg->messageBox = [this](const wxString& text) { boxes.push_back(text); };
        dlg->pickFolder = [this](const wxString&) {
            ++picks;
            return picked;
        };
        // The same fill calls the dialog's owner makes before a show: texts, selected language,
        // location, cache label and drive list.
        dlg->LoadTexts();
        dlg->SelectLanguage();
        dlg->UpdateLocation(nullptr);
        dlg->ShowCacheSize();
        dlg->FillDriveLetters();
    }
    void TearDown() override
    {
        // Destroyed only when SetUp got as far as creating it; state and language are reset so the
        // next test starts signed out in language 0.
        if (dlg) dlg->Destroy();
        AppData().SetUserState(0);
        AppData().language = 0;
        AgentServiceTest::TearDown();
    }

    void Click(int id)
    {
        // Delivers the button event straight to the control's handler, with the control as its
        // object, so no click on screen is needed.
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(dlg->FindWindow(id));
        dlg->FindWindow(id)->GetEventHandler()->ProcessEvent(click);
    }
    void Choose(wxChoice* list, int index)
    {
        // The selection is set before the event, and the event carries the same index, so a
        // handler reading either the list or the event sees the new choice.
        list->SetSelection(index);
        wxCommandEvent change(wxEVT_CHOICE, list->GetId());
        change.SetInt(index);
        change.SetEventObject(list);
        list->GetEventHandler()->ProcessEvent(change);
    }
    wxString Text(int n) { return wxString(LoadUiText(n)); }
};

} // namespace

TEST_F(SettingsDlgTest, TheFourteenControlsAtTheirPlacesWithTheirTexts)
{
    // Sizes and places are compared after the dialog's own conversion from dialog units to pixels.
    EXPECT_EQ(dlg->GetClientSize(), dlg->DialogUnits(wxSize(183, 190)));
    EXPECT_EQ(dlg->GetTitle(), "Settings");
    struct Place {
        int id;
        int x, y;
    };
    // Each control id with its x and y in dialog units, fourteen in all, one per control the test
    // name counts.
    const Place places[] = {{1206, 164, 0}, {1209, 0, 44},   {1210, 124, 42}, {1213, 0, 61},   {1214, 135, 58},
                            {1201, 15, 86}, {1204, 124, 78}, {1207, 10, 96},  {1202, 17, 125}, {1205, 124, 121},
                            {1212, 2, 148}, {1211, 124, 144}, {1203, 18, 169}, {1208, 85, 167}};
    for (const Place& p : places) {
        wxWindow* control = dlg->FindWindow(p.id);
        ASSERT_NE(control, nullptr) << p.id;
        EXPECT_EQ(control->GetPosition(), dlg->DialogUnits(p.x, p.y)) << p.id;
    }
    EXPECT_EQ(dlg->locationLabel->GetLabel(), "Location of Safe Box :");
    EXPECT_EQ(dlg->driveLabel->GetLabel(), "Drive letter of Safe Box :");
    EXPECT_EQ(dlg->autoRunLabel->GetLabel(), "Start Tarvel on system startup :");
    EXPECT_EQ(dlg->languageLabel->GetLabel(), "Language :");
    EXPECT_EQ(dlg->changeButton->GetLabel(), "Change");
    EXPECT_EQ(dlg->cleanCacheButton->GetLabel(), "Clean Cache");
    EXPECT_TRUE(dlg->driveLabel->HasFlag(wxALIGN_RIGHT));
    EXPECT_FALSE(dlg->location->IsFieldEditable());
    EXPECT_EQ(dlg->location->GetValue(), wxString::FromUTF8(local.string()));
    EXPECT_EQ(dlg->language->GetCount(), 3u);
    EXPECT_EQ(dlg->language->GetString(1), wxString(L"繁體中文"));
    EXPECT_EQ(dlg->driveLetter->GetString(0), "Auto");
    EXPECT_EQ(dlg->AutoRunIconShown(), 131);
}

TEST_F(SettingsDlgTest, ChoosingSimplifiedChineseStoresItAndSendsOneMessage)
{
    // Picking index 2 must store the language in the uninstall key and in AppData, send exactly
    // one message with zero parameters, and relabel at once through the SetUp callback.
    Choose(dlg->language, 2);
    EXPECT_EQ(RegGetString(settings::kUninstallKey, "NSIS:Language"), "2052");
    EXPECT_EQ(AppData().language, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, console::kMsgLanguageChanged);
    EXPECT_EQ(sent[0].wParam, 0u);
    EXPECT_EQ(sent[0].lParam, 0);
    // Relabelled at once.
    EXPECT_EQ(dlg->GetTitle(), wxString(L"设置"));
    EXPECT_EQ(dlg->changeButton->GetLabel(), wxString(L"更改"));
}

TEST_F(SettingsDlgTest, TheSwitchShowsWhatIsStored)
{
    // With the service running, each click writes the setting and the icon follows it: on, then
    // off with the Run value emptied.
    Click(CSettingsDlg::IDC_AUTORUN);
    EXPECT_EQ(dlg->AutoRunIconShown(), 132);
    EXPECT_TRUE(IsAutoRun());
    Click(CSettingsDlg::IDC_AUTORUN);
    EXPECT_EQ(dlg->AutoRunIconShown(), 131);
    EXPECT_EQ(RegGetString(kRun, "Tarvel"), "");

    // With the service stopped the third click cannot store anything, so the icon must stay as it
    // was after the second click.
    ASSERT_EQ(service.Stop(), 0);
    Click(CSettingsDlg::IDC_AUTORUN);
    EXPECT_EQ(dlg->AutoRunIconShown(), 131) << "nothing was stored";
}

TEST_F(SettingsDlgTest, TheLocationChangesOnlyWhileSignedOut)
{
    // A file in the old folder, so the last step can check that the move carried its contents.
    std::ofstream(local / "file.txt") << "mine";

    // Signed in: the click shows the logout message and never reaches the picker.
    AppData().SetUserState(1);
    Click(CSettingsDlg::IDC_CHANGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "You have to logout to change this setting.");
    EXPECT_EQ(picks, 0);
    EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), local.string());

    // Signed out: a cancelled picker changes nothing.
    AppData().SetUserState(0);
    boxes.clear();
    Click(CSettingsDlg::IDC_CHANGE);
    EXPECT_EQ(picks, 1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(RegGetString(kProduct, "LocalFolderPath"), local.string());

    // A refused move shows text 119 with the reason and the stored path.
    fs::create_directories(dir / "busy" / "Tarvel");
    std::ofstream(dir / "busy" / "Tarvel" / "theirs.txt") << "theirs";
    picked = (dir / "busy").string();
    Click(CSettingsDlg::IDC_CHANGE);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "The Safe Box folder could not be moved.\n\nDirectory not empty");
    EXPECT_EQ(dlg->location->GetValue(), wxString::FromUTF8(local.string()));

    // A move shows the new path.
    fs::create_directories(dir / "Data");
    picked = (dir / "Data").string();
    Click(CSettingsDlg::IDC_CHANGE);
    // Still one box: the refusal's box was not cleared and the successful move adds none.
    EXPECT_EQ(boxes.size(), 1u);
    // The picked folder is a parent; Tarvel is appended to it and the contents arrive there.
    EXPECT_EQ(dlg->location->GetValue(), wxString::FromUTF8((dir / "Data" / "Tarvel").string()));
    EXPECT_EQ(ReadFileBytes(dir / "Data" / "Tarvel" / "file.txt"), "mine");
}

TEST_F(SettingsDlgTest, TheLogoutHintSettingOnlyWhileSignedIn)
{
    EXPECT_FALSE(dlg->logoutHintButton->IsShown());
    EXPECT_FALSE(dlg->logoutHintLabel->IsShown());
    // State 2 counts as signed in for these controls, and they appear only once LoadTexts runs
    // again.
    AppData().SetUserState(2);
    dlg->LoadTexts(); // the refresh after a sign-in
    EXPECT_TRUE(dlg->logoutHintButton->IsShown());
    EXPECT_TRUE(dlg->logoutHintLabel->IsShown());
    EXPECT_EQ(dlg->logoutHintButton->GetLabel(), "set");
    EXPECT_EQ(dlg->logoutHintLabel->GetLabel(), "Logout hint setting");

    Click(CSettingsDlg::IDC_LOGOUT_HINT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, console::kMsgShowLogoutHint);
    EXPECT_EQ(sent[0].wParam, 1u);
}

TEST_F(SettingsDlgTest, TheCacheLabelAndItsCleaning)
{
    // 2048 bytes shows as 2.00 KB, so a KB is 1024 bytes with two decimals; the empty subfolder
    // adds nothing.
    std::ofstream(local / "Cache" / "big.bin") << std::string(2048, 'x');
    fs::create_directories(local / "Cache" / "sub");
    dlg->ShowCacheSize();
    EXPECT_EQ(dlg->cacheSize->GetLabel(), "Used cache space: 2.00 KB");
    Click(CSettingsDlg::IDC_CLEAN_CACHE);
    // Cleaning empties the folder, subfolder included, and relabels to 0.00 B without asking or
    // reporting.
    EXPECT_TRUE(fs::is_empty(local / "Cache"));
    EXPECT_EQ(dlg->cacheSize->GetLabel(), "Used cache space: 0.00 B");
    EXPECT_TRUE(boxes.empty()) << "no question, no message";

    // A cache that cannot be read keeps the label's text.
    fs::remove_all(local / "Cache");
    // A plain file where the folder was, so the size cannot be read and the label must keep the
    // text set just before.
    std::ofstream(local / "Cache") << "not a folder";
    dlg->cacheSize->SetLabel("previous");
    dlg->ShowCacheSize();
    EXPECT_EQ(dlg->cacheSize->GetLabel(), "previous");
}

TEST_F(SettingsDlgTest, ARefusedDriveLetterShowsWhatIsStored)
{
    const fs::path base = dir / "mounts";
    fs::create_directories(base);
    // The mount base is a folder of this test only while this test runs.
    ScopedEnv mountBase("TARVEL_MOUNT_BASE", base.string());
    ASSERT_TRUE(SetSafeboxDriveLetter('Q'));
    dlg->FillDriveLetters();
    EXPECT_EQ(dlg->driveLetter->GetStringSelection(), "Q:");

    // Index 0 is the Auto entry, stored as "0"; a letter is stored without its colon.
    Choose(dlg->driveLetter, 0);
    EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "0");
    Choose(dlg->driveLetter, dlg->driveLetter->FindString("T:"));
    EXPECT_EQ(RegGetString(kProduct, "DriveLetter"), "T");

    // With the service stopped the Auto choice is not stored, and the list goes back to the stored
    // T:.
    ASSERT_EQ(service.Stop(), 0);
    Choose(dlg->driveLetter, 0);
    EXPECT_EQ(dlg->driveLetter->GetStringSelection(), "T:");
}

TEST_F(SettingsDlgTest, TheMainWindowShowsAndRelabelsIt)
{
    AgentDialogs dialogs;
    EXPECT_FALSE(dialogs.Has(console::IAgentDialogs::Kind::Settings));
    int languageMessages = 0;
    // The callback relabels through AgentDialogs, as the main window does, rather than through the
    // dialog's own LoadTexts.
    dialogs.CreateSettings([&](unsigned m, std::uintptr_t, std::intptr_t) {
        if (m == console::kMsgLanguageChanged) {
            ++languageMessages;
            dialogs.ReloadTexts(console::IAgentDialogs::Kind::Settings);
        }
        return std::intptr_t{1};
    });
    ASSERT_TRUE(dialogs.Has(console::IAgentDialogs::Kind::Settings));
    CSettingsDlg& shown = *dialogs.Settings();
    // AppData's language sets the texts of the show, while the list's selection comes from what is
    // stored, which this test never changed.
    AppData().language = 1;
    dialogs.ShowSettings();
    EXPECT_TRUE(shown.IsShown());
    EXPECT_EQ(shown.GetTitle(), wxString(L"設定"));
    EXPECT_EQ(shown.location->GetValue(), wxString::FromUTF8(local.string()));
    EXPECT_EQ(shown.language->GetSelection(), 0) << "the stored language, English";

    Choose(shown.language, 2);
    EXPECT_EQ(languageMessages, 1);
    EXPECT_EQ(shown.GetTitle(), wxString(L"设置"));
    EXPECT_EQ(shown.cleanCacheButton->GetLabel(), wxString(L"清除缓存"));

    // The close button hides it; the next show fills it again.
    wxCommandEvent close(wxEVT_BUTTON, CSettingsDlg::IDC_CLOSE);
    close.SetEventObject(shown.closeButton);
    shown.closeButton->GetEventHandler()->ProcessEvent(close);
    EXPECT_FALSE(shown.IsShown());
}

// The switch is its picture alone: around the picture, the skin the dialog shows without it.
TEST_F(SettingsDlgTest, TheSwitchStandsOnTheSkin)
{
    // Placed at the origin and shown so its client area is on screen for the grabs below.
    dlg->Move(0, 0);
    dlg->Show();
    // Copies the switch's rectangle, in client coordinates, from what the dialog's client area
    // shows on screen.
    auto capture = [&] {
        const wxRect area = dlg->autoRunSwitch->GetRect();
        wxBitmap bitmap(area.GetSize());
        wxMemoryDC mem(bitmap);
        wxClientDC client(dlg);
        mem.Blit(0, 0, area.width, area.height, &client, area.x, area.y);
        mem.SelectObject(wxNullBitmap);
        return bitmap.ConvertToImage();
    };
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsShownOnScreen() && dlg->PaintedSkin().IsOk(); }));
    // The first grab, with the switch hidden, gives the skin alone; each 300 ms pump lets the
    // repaint finish before grabbing.
    dlg->autoRunSwitch->Hide();
    dlg->Refresh();
    Pump(300);
    const wxImage behind = capture();
    dlg->autoRunSwitch->Show();
    dlg->Refresh();
    Pump(300);
    const wxImage shown = capture();
    // The icon (48 × 24) is centred in the button: the button's left and right margins are skin.
    const int margin = (shown.GetWidth() - 48) / 2;
    ASSERT_GT(margin, 2);
    int differ = 0;
    // Every row of those five columns must match the hidden-switch grab in red, green and blue.
    for (int y = 0; y < shown.GetHeight(); ++y)
        for (int x : {0, 1, margin - 1, shown.GetWidth() - margin, shown.GetWidth() - 1})
            if (shown.GetRed(x, y) != behind.GetRed(x, y) || shown.GetGreen(x, y) != behind.GetGreen(x, y) ||
                shown.GetBlue(x, y) != behind.GetBlue(x, y))
                ++differ;
    EXPECT_EQ(differ, 0) << "pixels beside the switch that are not the skin";
}
