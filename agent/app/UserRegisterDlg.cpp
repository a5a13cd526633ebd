/*
 * Runs the enrolment dialog's flow. A tick of the search timer shows the LAN search dialog
 * modally, fills the server list from its result and the saved servers, then treats the selection
 * as a change, so row 0 opens the custom-server dialog. Each server row carries its server pair as
 * UTF-8 string client data, which Enable splits and passes with the account name to
 * forms::EnableAccount. modal_ points at whichever of the two dialogs is running. Once
 * EndModalRuns sets ending_, no further dialog opens and no search result is used.
 */
#include "agent/app/UserRegisterDlg.h"

#include "agent/core/StringTable.h"
#include "agent/app/CustomServerDlg.h"
#include "agent/app/SearchLanDlg.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/dialoglogic/ServerList.h"

#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace {

// Text numbers for LoadUiText; kTextFontFace is the text that gives the Enable button's face name.
constexpr int kTextTitle = 300, kTextAccount = 301, kTextEnable = 302, kTextServer = 303;
constexpr int kTextFontFace = 21;
// The account field takes at most 32 characters, so EnableAccount never sees a longer name.
constexpr int kAccountMaxLength = 32;

} // namespace

// Controls are placed in dialog units, so the layout follows the dialog font. Labels and captions
// start empty and get their texts from LoadTexts.
CUserRegisterDlg::CUserRegisterDlg(std::function<void()> showLogin, LanSearchFunction search,
                                   forms::EnableRequest request)
    : SkinnedDialog(300, wxString(LoadUiText(kTextTitle)), wxSize(211, 243)),
      showLogin_(std::move(showLogin)),
      search_(std::move(search)),
      request_(std::move(request)),
      searchTimer_(this, kTimerSearch)
{
    serverLabel_ = new CMyStatic(this, kServerLabelId, wxEmptyString, DialogUnits(30, 32), DialogUnits(wxSize(114, 10)));
    // Only the width is in dialog units; a height of -1 leaves the choice control its default
    // height.
    serverList_ = new wxChoice(this, kServerListId, DialogUnits(30, 43), wxSize(DialogUnits(wxSize(139, 12)).x, -1));
    accountLabel_ = new CMyStatic(this, kAccountLabelId, wxEmptyString, DialogUnits(30, 62), DialogUnits(wxSize(114, 10)));
    accountField_ = new CHMXEdit(this, kAccountId, wxEmptyString, DialogUnits(30, 72), DialogUnits(wxSize(120, 12)),
                                 wxBORDER_SIMPLE);
    close_ = new CMyButton(this, kCloseId, wxEmptyString, DialogUnits(192, 0), DialogUnits(wxSize(18, 16)));
    enable_ = new CMyButton(this, kEnableId, wxEmptyString, DialogUnits(74, 140), DialogUnits(wxSize(61, 53)));
    searchAgain_ = new CMyButton(this, kSearchAgainId, wxEmptyString, DialogUnits(189, 17), DialogUnits(wxSize(17, 16)));

    Bind(wxEVT_TIMER, [this](wxTimerEvent& event) { OnTimer(event.GetId()); }, kTimerSearch);
    Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { OnServerSelChange(); }, kServerListId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, kCloseId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnEnable(); }, kEnableId);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSearchAgain(); }, kSearchAgainId);
    // Enter is IDOK, which is Enable; Escape and closing only hide (SkinnedDialog).
    SetAffirmativeId(wxID_NONE);
    // The hook sees keys before the focused control, so Enter in the account field enables; any
    // other key is skipped on to normal handling.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) OnEnable();
        else event.Skip();
    });
    // Styling runs last, once every control exists.
    OnInitDialog();
}

CUserRegisterDlg::~CUserRegisterDlg()
{
    // The timer stops first so no tick starts a search while the dialog is torn down; Clear frees
    // the list's client data, and JoinLanSearchThread runs last.
    searchTimer_.Stop();
    ClearServerList();
    JoinLanSearchThread();
}

void CUserRegisterDlg::OnInitDialog()
{
    serverLabel_->SetFontBold();
    accountLabel_->SetFontBold();
    accountField_->SetFontSize(12);
    accountField_->SetMaxLength(kAccountMaxLength);

    close_->SetIconResource(152, 153);
    close_->SetTransparent(true);
    close_->SetBorder(false);

    enable_->SetIconLayout(3);
    enable_->SetIconResource(154);
    enable_->SetTransparent(true);
    enable_->SetBorder(false);
    // The Enable caption stays white whether the button is idle, hovered or focused.
    for (auto which : {CMyButton::TextNormal, CMyButton::TextOver, CMyButton::TextFocus})
        enable_->SetStateColor(which, *wxWHITE);
    enable_->SetFontSize(18);

    searchAgain_->SetIconLayout(0);
    searchAgain_->SetIconResource(164);
    searchAgain_->SetTransparent(true);
    searchAgain_->SetBorder(false);
    for (auto which : {CMyButton::TextNormal, CMyButton::TextOver, CMyButton::TextFocus})
        searchAgain_->SetStateColor(which, *wxWHITE);
}

// Reloads every visible text from the current language. It is called again on each new search, so
// it also empties and focuses the account field, and it drops the skin cache after the labels
// change.
void CUserRegisterDlg::LoadTexts()
{
    SetTitle(wxString(LoadUiText(kTextTitle)));
    serverLabel_->SetLabel(wxString(LoadUiText(kTextServer)));
    accountLabel_->SetLabel(wxString(LoadUiText(kTextAccount)));
    enable_->SetLabel(wxString(LoadUiText(kTextEnable)));
    enable_->SetFontFaceName(wxString(LoadUiText(kTextFontFace)));
    accountField_->ChangeValue(wxEmptyString);
    accountField_->SetFocus();
    DropSkinCache();
}

void CUserRegisterDlg::ClearServerList()
{
    // Each entry's text is a client object of the list, which deletes it with the entry.
    if (serverList_) serverList_->Clear();
}

void CUserRegisterDlg::StartSearchTimer()
{
    // wxTimer::Start without the one-shot flag repeats. OnTimer stops the timer on its first tick,
    // so each call gives one search about 100 ms later.
    searchTimer_.Start(kSearchDelayMs);
}

void CUserRegisterDlg::OnTimer(int id)
{
    if (id != kTimerSearch) return;
    searchTimer_.Stop();
    if (ending_) return;
    // The saved servers are read before the search, so they reach the merged list even when the
    // search is cancelled and result stays empty.
    const std::optional<forms::SavedServers> saved = forms::LoadSavedServers();
    std::string result;
    {
        // The search dialog lives only in this block, and modal_ points at it only while ShowModal
        // runs, so EndModalRuns never reaches a destroyed dialog.
        CSearchLanDlg search(this, search_);
        modal_ = &search;
        // The result is read only when the search ended by itself.
        if (search.ShowModal() == wxID_OK) result = GetLanSearchResult();
        modal_ = nullptr;
    }
    // EndModalRuns may have run while the search dialog was open; in that case the list is left as
    // it was.
    if (ending_) return;
    const forms::ServerListModel model =
        forms::BuildServerList(result, saved, LoadUiText(forms::kTextCustomize));
    ClearServerList();
    for (const forms::ServerEntry& entry : model.entries) {
        // Rows with data carry their server text as UTF-8 string client data. Rows without it get
        // a null client object, for which GetSelectedServers returns false.
        if (entry.data) serverList_->Append(wxString(entry.text), new wxStringClientData(wxString::FromUTF8(*entry.data)));
        else serverList_->Append(wxString(entry.text), static_cast<wxClientData*>(nullptr));
    }
    serverList_->SetSelection(model.selected);
    // Called by hand because SetSelection sends no choice event. If row 0 ends up selected, the
    // custom-server dialog opens straight away.
    OnServerSelChange();
}

void CUserRegisterDlg::OnServerSelChange()
{
    if (serverList_->GetSelection() == 0 && !ending_) {
        CCustomServerDlg custom;
        modal_ = &custom;
        const int code = custom.ShowModal();
        modal_ = nullptr;
        // Cancelling, or the program ending meanwhile, leaves the list and selection unchanged.
        if (code == wxID_OK && !ending_) {
            const forms::ServerEntry entry = forms::TypedServerEntry(custom.address);
            const int index = serverList_->Append(wxString(entry.text),
                                                  new wxStringClientData(wxString::FromUTF8(*entry.data)));
            // Selecting the appended row sends no choice event, so the custom dialog does not open
            // again.
            serverList_->SetSelection(index);
        }
    }
    accountField_->SetFocus();
}

bool CUserRegisterDlg::GetSelectedServers(std::wstring& first, std::wstring& second) const
{
    const int index = serverList_->GetSelection();
    // With no selection, no client objects or a null object, first and second are left untouched.
    if (index == wxNOT_FOUND || !serverList_->HasClientObjectData()) return false;
    const auto* data = static_cast<const wxStringClientData*>(serverList_->GetClientObject(index));
    if (!data) return false;
    forms::SplitServerData(data->GetData().ToStdString(wxConvUTF8), first, second);
    return true;
}

void CUserRegisterDlg::OnEnable()
{
    std::optional<forms::ChosenServers> servers;
    forms::ChosenServers chosen;
    // servers stays empty when no row with server data is selected, and it is passed to
    // EnableAccount that way.
    if (GetSelectedServers(chosen.first, chosen.second)) servers = chosen;
    forms::EnableOutcome outcome;
    {
        // The requests are synchronous: the loop waits with them.
        wxBusyCursor wait;
        outcome = forms::EnableAccount(accountField_->GetValue().ToStdWstring(), servers, request_);
    }
    using Step = forms::EnableOutcome::Step;
    // The message is shown before the step is acted on, so the user reads it before focus moves or
    // the dialog hides.
    if (!outcome.message.empty()) SkinnedMessageBox(wxString(outcome.message), wxOK | wxICON_EXCLAMATION, this);
    switch (outcome.step) {
    case Step::AccountMissing:
    case Step::AccountUnusable: accountField_->SetFocus(); break;
    case Step::NoServer:
    case Step::Failed: break;
    case Step::Enabled:
        // The sign-in dialog is requested before this dialog hides.
        if (showLogin_) showLogin_();
        Hide();
        break;
    }
}

namespace {

// Modal runs nest: a dialog made after `dialog` that is modal now runs inside its run.
bool RunsInnermost(const wxDialog& dialog)
{
    // wxTopLevelWindows lists windows in creation order. `after` turns true at `dialog`, and any
    // later modal dialog means a loop runs inside this one: the custom dialog with a message box
    // open gives false. A dialog missing from the list also gives false.
    bool after = false;
    for (const wxWindow* window : wxTopLevelWindows) {
        if (window == &dialog) {
            after = true;
        } else if (after) {
            const auto* other = dynamic_cast<const wxDialog*>(window);
            if (other && other->IsModal()) return false;
        }
    }
    return after;
}

} // namespace

void CUserRegisterDlg::EndModalRuns()
{
    // ending_ is set first, so the timer and selection handlers open nothing more when their modal
    // call returns.
    ending_ = true;
    searchTimer_.Stop();
    // Only the running loop may be ended: with a message box open over the custom dialog, the box
    // ends first and the dialog once the box has returned (OpenModalDialogs, agent/app).
    if (modal_ && RunsInnermost(*modal_)) modal_->Close(true);
}

void CUserRegisterDlg::OnSearchAgain()
{
    // LoadTexts also empties the account field. The search itself runs on the timer tick after
    // this handler returns.
    LoadTexts();
    ClearServerList();
    StartSearchTimer();
}
