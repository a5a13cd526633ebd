/*
 * Creates the about dialog's four controls, styles them, and connects the two tab labels and the
 * close button; each page's font, background, skin and text come from forms functions keyed by
 * page number. The constructor must run DoDataExchange before OnInitDialog, because OnInitDialog
 * dereferences the control pointers that DoDataExchange sets. The Authorization page takes a new
 * snapshot each time it is shown.
 */
#include "agent/app/AboutDlg.h"

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"

CAboutDlg::CAboutDlg(std::function<forms::AboutSnapshot()> snapshot)
    : SkinnedDialog(0, wxString(LoadUiText(200)), wxSize(240, 175)), snapshot_(std::move(snapshot))
{
    // An empty function falls back to the live application state, so ShowInfoPage can always call
    // snapshot_.
    if (!snapshot_) snapshot_ = [] { return forms::TakeAboutSnapshot(AppData()); };
    DoDataExchange();
    OnInitDialog();
}

void CAboutDlg::DoDataExchange()
{
    authorizationTab_ = new CMyStatic(this, kIdAuthorizationTab, wxEmptyString, DialogUnits(7, 24),
                                      DialogUnits(wxSize(68, 10)), wxALIGN_CENTRE_HORIZONTAL);
    informationTab_ = new CMyStatic(this, kIdInformationTab, wxEmptyString, DialogUnits(92, 24),
                                    DialogUnits(wxSize(68, 10)), wxALIGN_CENTRE_HORIZONTAL);
    textBox_ = new CHMXEdit(this, kIdTextBox, wxEmptyString, DialogUnits(4, 49), DialogUnits(wxSize(232, 122)),
                            wxTE_MULTILINE | wxTE_WORDWRAP);
    close_ = new CMyButton(this, kIdClose, wxEmptyString, DialogUnits(221, 0), DialogUnits(wxSize(18, 16)));
}

void CAboutDlg::OnInitDialog()
{
    for (CMyStatic* tab : {authorizationTab_, informationTab_}) {
        tab->SetFontBold();
        tab->textColor = *wxWHITE;
    }
    textBox_->SetEditable(false);
    close_->SetIconResource(152, 153);
    close_->SetTransparent(true);
    close_->SetBorder(false);

    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowInfoPage(); }, kIdAuthorizationTab);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ShowAboutPage(); }, kIdInformationTab);
    // Close only hides the dialog, and the same object is reused by the next Open.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, kIdClose);
    LoadTexts();
}

void CAboutDlg::Open()
{
    if (!IsShown()) {
        LoadTexts();
        ShowAboutPage();
        Show();
        CentreShown(*this);
    }
    // This runs even when the dialog is already shown, so a second Open just raises it.
    BringToFront(*this);
}

void CAboutDlg::LoadTexts()
{
    SetTitle(wxString(LoadUiText(200)));
    authorizationTab_->SetLabel(wxString(LoadUiText(201)));
    informationTab_->SetLabel(wxString(LoadUiText(202)));
    // The title is painted into the skin: the painting is made again.
    DropSkinCache();
}

void CAboutDlg::ShowInfoPage() { ShowPage(1, forms::AuthorizationPageText(snapshot_())); }

void CAboutDlg::ShowAboutPage() { ShowPage(2, forms::InformationPageText()); }

void CAboutDlg::ShowPage(int which, const std::wstring& text)
{
    page = which;
    const forms::PageLook look = forms::AboutPageLook(which);
    wxFont font = textBox_->GetFont();
    font.SetWeight(look.bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
    textBox_->SetFont(font);
    textBox_->SetFontSize(look.points);
    textBox_->SetBackColor(wxColour(look.red, look.green, look.blue));
    // ChangeValue replaces the text without sending a text-change event.
    textBox_->ChangeValue(wxString(text));
    SetSkin(look.skin);
    close_->SetFocus();
    Refresh();
    // Each child is refreshed after the parent so that the labels and the text box redraw over the
    // new skin.
    for (wxWindow* child : GetChildren()) child->Refresh();
}
