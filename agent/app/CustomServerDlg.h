#pragma once
// The custom-server dialog: skin 305 without a title, a hint, "IP :" and the address field, Confirm
// and Cancel. Run modally by the enrolment dialog; after wxID_OK, `address` holds the typed address
// without surrounding white space, checked to be a host name or an IP address (forms::ServerList).

#include "agent/app/SkinnedDialog.h"

#include <string>

class CHMXEdit;
class CMyButton;
class CMyStatic;

class CCustomServerDlg : public SkinnedDialog {
public:
    static constexpr int kLabelId = 1321, kHintId = 1322, kAddressId = 1323, kConfirmId = 1325, kCancelId = 1326;

    CCustomServerDlg();

    // The typed server address; empty at construction, read by the caller after wxID_OK.
    std::wstring address;

    void LoadTexts();
    // IDOK and Confirm: an empty field gives text 311, an address that cannot be a server's text 313
    // (the dialog stays); otherwise the dialog ends with wxID_OK.
    void OnOK();
    CHMXEdit& AddressField() { return *addressField_; }

private:
    void OnInitDialog();

    CMyStatic* label_ = nullptr;
    CMyStatic* hint_ = nullptr;
    CHMXEdit* addressField_ = nullptr;
    CMyButton* confirm_ = nullptr;
    CMyButton* cancel_ = nullptr;
};

// The text broken into lines that fit the width in the window's font: at blanks where there are
// any, else between characters (texts without blanks, such as Chinese).
wxString WrapLabel(wxWindow& window, const wxString& text, int width);

// A text button of the skinned dialogs: layout 3, icons 147 (pointer over, pressed) / 146,
// transparent without border, white text in the face of text 21 at the given size.
void SetUpTextButton(CMyButton& button, int points);
