/*
 * Builds the skinned settings dialog from controls placed at fixed dialog-unit positions. The main
 * window fills it through LoadTexts, SelectLanguage, UpdateLocation, ShowCacheSize and
 * FillDriveLetters. Each control's handler calls the matching settingsform function at once and
 * shows the result. The user is asked through the replaceable messageBox and pickFolder members,
 * and the main window is told of changes through send_.
 */
#include "agent/app/SettingsDlg.h"

#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/StringTable.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/session/ConsoleLogic.h"

#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

namespace sf = settingsform;

namespace {

// Loads a UI text by its number as a wxString.
wxString Text(int n) { return wxString(LoadUiText(n)); }

} // namespace

CSettingsDlg::CSettingsDlg(SendToParent send)
    : SkinnedDialog(kSkinId, Text(sf::kTextTitle), wxSize(183, 190)), send_(std::move(send))
{
    SetId(kTemplateId);
    // Both helpers convert dialog units to pixels of this dialog's font, so the layout follows the
    // font size.
    auto at = [this](int x, int y) { return DialogUnits(x, y); };
    auto size = [this](int w, int h) { return DialogUnits(wxSize(w, h)); };

    closeButton = new CMyButton(this, IDC_CLOSE, wxString(), at(164, 0), size(18, 16));
    driveLabel = new CMyStatic(this, IDC_DRIVE_LABEL, wxString(), at(0, 44), size(120, 10), wxALIGN_RIGHT);
    // A width from dialog units with height -1, so the choice keeps its default height.
    driveLetter = new wxChoice(this, IDC_DRIVE_LETTER, at(124, 42), wxSize(size(50, 12).x, -1));
    autoRunLabel = new CMyStatic(this, IDC_AUTORUN_LABEL, wxString(), at(0, 61), size(120, 10), wxALIGN_RIGHT);
    autoRunSwitch = new CMyButton(this, IDC_AUTORUN, wxString(), at(135, 58), size(29, 16));
    locationLabel = new CMyStatic(this, IDC_LOCATION_LABEL, wxString(), at(15, 86), size(101, 10));
    changeButton = new CMyButton(this, IDC_CHANGE, wxString(), at(124, 78), size(49, 16));
    location = new CHMXEdit(this, IDC_LOCATION, wxString(), at(10, 96), size(166, 12));
    cacheSize = new CMyStatic(this, IDC_CACHE_SIZE, wxString(), at(17, 125), size(97, 10), wxALIGN_RIGHT);
    cleanCacheButton = new CMyButton(this, IDC_CLEAN_CACHE, wxString(), at(124, 121), size(49, 16));
    logoutHintLabel = new CMyStatic(this, IDC_LOGOUT_HINT_LABEL, wxString(), at(2, 148), size(112, 10), wxALIGN_RIGHT);
    logoutHintButton = new CMyButton(this, IDC_LOGOUT_HINT, wxString(), at(124, 144), size(49, 16));
    languageLabel = new CMyStatic(this, IDC_LANGUAGE_LABEL, wxString(), at(18, 169), size(64, 10), wxALIGN_RIGHT);
    language = new wxChoice(this, IDC_LANGUAGE, at(85, 167), wxSize(size(88, 12).x, -1));

    // Set-up: the field is read-only; the buttons get their looks; the language names are listed.
    location->SetEditable(false);
    closeButton->SetIconResource(152, 153);
    closeButton->SetTransparent(true);
    closeButton->SetBorder(false);
    for (CMyButton* button : {changeButton, cleanCacheButton, logoutHintButton}) SetTextButtonLook(*button);
    // The switch is its picture alone, over the skin.
    autoRunSwitch->SetTransparent(true);
    autoRunSwitch->SetBorder(false);
    for (const std::wstring& name : sf::LanguageEntries()) language->Append(wxString(name));

    // Both are set here but may be replaced afterwards; every handler calls them only through
    // these members.
    messageBox = [this](const wxString& text) { SkinnedMessageBox(text, wxOK | wxICON_EXCLAMATION, this); };
    pickFolder = [this](const wxString& title) -> std::optional<std::string> {
        wxDirDialog picker(this, title, wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (picker.ShowModal() != wxID_OK) return std::nullopt;
        return std::string(picker.GetPath().utf8_str());
    };

    // Close only hides, matching the hide-on-close behaviour of skinned dialogs.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, IDC_CLOSE);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnChangeLocation(); }, IDC_CHANGE);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCleanCache(); }, IDC_CLEAN_CACHE);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnLogoutHintSet(); }, IDC_LOGOUT_HINT);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnAutoRunToggle(); }, IDC_AUTORUN);
    Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnLanguageChange(); }, IDC_LANGUAGE);
    Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnDriveLetterChange(); }, IDC_DRIVE_LETTER);
}

void CSettingsDlg::SetTextButtonLook(CMyButton& button)
{
    // All three text buttons share one icon layout, icon pair, and white text in the over, normal
    // and focus states.
    button.SetIconLayout(3);
    button.SetIconResource(147, 146);
    button.SetTransparent(true);
    button.SetBorder(false);
    for (auto which : {CMyButton::TextOver, CMyButton::TextNormal, CMyButton::TextFocus})
        button.SetStateColor(which, *wxWHITE);
    button.SetFontSize(11);
}

void CSettingsDlg::ShowAutoRunIcon(int icon)
{
    // Recorded so AutoRunIconShown can report what is shown. The same icon is used for both button
    // states.
    autoRunIcon_ = icon;
    autoRunSwitch->SetIconResource(icon, icon);
    autoRunSwitch->Refresh();
}

void CSettingsDlg::LoadTexts()
{
    SetTitle(Text(sf::kTextTitle));
    locationLabel->SetLabel(Text(sf::kTextLocation));
    languageLabel->SetLabel(Text(sf::kTextLanguage));
    driveLabel->SetLabel(Text(sf::kTextDriveLetter));
    autoRunLabel->SetLabel(Text(sf::kTextAutoStart));

    autoRunSwitch->SetBorder(false);
    ShowAutoRunIcon(sf::AutoRunIcon());

    changeButton->SetLabel(Text(sf::kTextChange));
    cleanCacheButton->SetLabel(Text(sf::kTextCleanCache));
    // The logout hint row is shown only while userState() is nonzero. Its texts are loaded only
    // then and are left as they were while it is hidden.
    const bool signedIn = AppData().userState() != 0;
    if (signedIn) {
        logoutHintLabel->SetLabel(Text(sf::kTextLogoutHint));
        logoutHintButton->SetLabel(Text(sf::kTextSet));
    }
    logoutHintLabel->Show(signedIn);
    logoutHintButton->Show(signedIn);

    // The face comes from the language's text table, so the buttons switch fonts along with the
    // language.
    const wxString face = Text(sf::kTextButtonFace);
    for (CMyButton* button : {changeButton, cleanCacheButton, logoutHintButton}) {
        button->SetFontFaceName(face);
        button->Refresh();
    }
    // The title is part of the painted skin.
    DropSkinCache();
}

void CSettingsDlg::SelectLanguage() { language->SetSelection(sf::StoredLanguageIndex()); }

void CSettingsDlg::UpdateLocation(const char* parent)
{
    // An empty parent passed to ChangeLocalFolder gives the stored folder without moving anything.
    if (!parent || !*parent) {
        location->ChangeValue(wxString::FromUTF8(sf::ChangeLocalFolder("").path));
        return;
    }
    const sf::LocationChange change = MoveFolderContents(parent);
    // The resulting path is shown whatever the outcome; only a Failed outcome also shows its
    // message. ChangeValue sends no text event.
    location->ChangeValue(wxString::FromUTF8(change.path));
    if (change.outcome == sf::LocationChange::Outcome::Failed) messageBox(wxString(change.message));
}

sf::LocationChange CSettingsDlg::MoveFolderContents(const std::string& parent)
{
    // The busy cursor lasts for the whole call and is restored when it returns.
    wxBusyCursor busy;
    return sf::ChangeLocalFolder(parent);
}

bool CSettingsDlg::DeleteFolderContents(const std::wstring& folder)
{
    wxBusyCursor busy;
    return sf::DeleteFolderContents(folder);
}

void CSettingsDlg::ShowCacheSize()
{
    std::wstring cache;
    // When the cache path or its size text is unavailable, the label keeps its previous text.
    if (!GetCacheFolderPath(cache)) return;
    if (const auto text = sf::FolderSizeText(cache)) cacheSize->SetLabel(wxString(*text));
}

void CSettingsDlg::FillDriveLetters()
{
    // The list is kept because StoreDriveLetter later needs the list matching the chosen index.
    drives_ = sf::DriveLetterEntries();
    driveLetter->Clear();
    for (const std::wstring& entry : drives_.entries) driveLetter->Append(wxString(entry));
    driveLetter->SetSelection(drives_.selected);
}

void CSettingsDlg::OnChangeLocation()
{
    // A refusal is shown before the picker opens, so no folder is picked in vain.
    if (const auto refusal = sf::LocationChangeRefusal(AppData().userState())) {
        messageBox(wxString(*refusal));
        return;
    }
    const auto parent = pickFolder(Text(sf::kTextPickFolder));
    if (!parent) return;
    UpdateLocation(parent->c_str());
}

void CSettingsDlg::OnCleanCache()
{
    std::wstring cache;
    // The size is shown again even when no cache path was found.
    if (GetCacheFolderPath(cache)) DeleteFolderContents(cache);
    ShowCacheSize();
}

void CSettingsDlg::OnLanguageChange()
{
    sf::ChangeLanguage(language->GetSelection());
    // send_ may be empty; the language is stored either way.
    if (send_) send_(console::kMsgLanguageChanged, 0, 0);
}

void CSettingsDlg::OnDriveLetterChange()
{
    const int index = driveLetter->GetSelection();
    // Nothing is done when no entry is selected.
    if (index == wxNOT_FOUND) return;
    // A refused store: the list shows again what is stored.
    if (!sf::StoreDriveLetter(drives_, index)) FillDriveLetters();
}

void CSettingsDlg::OnLogoutHintSet()
{
    // Asks the main window for the logout hint, with 1 as wParam.
    if (send_) send_(console::kMsgShowLogoutHint, 1, 0);
}

void CSettingsDlg::OnAutoRunToggle() { ShowAutoRunIcon(sf::ToggleAutoRun()); }
