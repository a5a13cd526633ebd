#include "agent/cloudui/CloudCreateFolderDlg.h"

#include "agent/core/StringTable.h"

#include <wx/font.h>
#include <wx/frame.h>

namespace {

constexpr int kPromptText = 512;   // "Please Input Folder Name :"
constexpr int kConfirmText = 13;   // "Confirm"

}  // namespace

CCloudCreateFolderDlg::CCloudCreateFolderDlg(wxWindow*)
{
    // Caption with its system menu and close box, a tool window's frame, no parent.
    Create(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxFRAME_TOOL_WINDOW | wxDIALOG_NO_PARENT);
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    SetClientSize(ConvertDialogToPixels(wxSize(143, 57)));
    prompt = new CMyStatic(this, kPromptId, wxEmptyString, ConvertDialogToPixels(wxPoint(11, 6)),
                           ConvertDialogToPixels(wxSize(120, 10)));
    // A single-line edit scrolls its text sideways by itself.
    edit = new wxTextCtrl(this, kEditId, wxEmptyString, ConvertDialogToPixels(wxPoint(9, 18)),
                          ConvertDialogToPixels(wxSize(124, 12)));
    ok = new wxButton(this, wxID_OK, wxEmptyString, ConvertDialogToPixels(wxPoint(46, 36)),
                      ConvertDialogToPixels(wxSize(50, 16)));
    ok->SetDefault();
    CtlColor(*this);

    Bind(wxEVT_BUTTON, &CCloudCreateFolderDlg::OnOK, this, wxID_OK);
    // Esc and the close box cancel; there is no cancel button for the toolkit to press instead.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE && IsModal()) EndModal(wxID_CANCEL);
        else e.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        if (IsModal()) EndModal(wxID_CANCEL);
        else e.Skip();
    });
}

void CCloudCreateFolderDlg::CtlColor(wxWindow& window)
{
    window.SetBackgroundColour(*wxWHITE);
    for (wxWindow* child : window.GetChildren())
        if (dynamic_cast<CMyStatic*>(child)) child->SetBackgroundColour(*wxWHITE);
    window.Refresh();
}

int CCloudCreateFolderDlg::ShowModal()
{
    OnInitDialog();
    return wxDialog::ShowModal();
}

void CCloudCreateFolderDlg::OnInitDialog()
{
    SetTitle(wxEmptyString);
    prompt->SetLabel(wxString(LoadUiText(kPromptText)));
    ok->SetLabel(wxString(LoadUiText(kConfirmText)));
    edit->SetFocus();
}

void CCloudCreateFolderDlg::OnOK(wxCommandEvent&)
{
    folderName = edit->GetValue();
    EndModal(wxID_OK);
}

void CCloudCreateFolderDlg::GetFolderName(wxString& out) const
{
    if (!folderName.empty()) out = folderName;
}
