#pragma once
// The modal prompt for the name of a new cloud folder: a label, an edit and a "Confirm" button. OK
// keeps the edit's text exactly as typed in folderName and ends with wxID_OK; Esc and the close box
// end with wxID_CANCEL.

#include "agent/controls/CMyStatic.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

class CCloudCreateFolderDlg : public wxDialog {
public:
    static constexpr int kTemplateId = 1930;
    static constexpr int kPromptId = 1931;
    static constexpr int kEditId = 1932;

    // The argument is not used: the window has no parent.
    explicit CCloudCreateFolderDlg(wxWindow* unused = nullptr);

    int ShowModal() override;
    // Copies folderName into out when it is not empty; otherwise out is left as it was.
    void GetFolderName(wxString& out) const;

    // The white background of the cloud browser's small windows, for the window and its labels.
    static void CtlColor(wxWindow& window);

    CMyStatic* prompt = nullptr;  // 1931
    wxTextCtrl* edit = nullptr;   // 1932
    wxButton* ok = nullptr;
    wxString folderName;

private:
    void OnInitDialog();
    void OnOK(wxCommandEvent& event);
};
