#pragma once
// The sign-in dialog and its three pages. What it decides (servers, types, texts, the sign-in
// itself) is the LoginForm's (agent/dialoglogic); the dialog draws, takes the user's input and forwards.
// Made once by the main window, hidden until shown; closing, Escape, a sign-in and switching the
// account hide it.

#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "agent/dialoglogic/LoginForm.h"

#include <wx/panel.h>

#include <array>
#include <functional>
#include <string>

class CLoginDlg;

// What the three pages share: a header, "Account :", the account, the field's label and one
// masked field, over the part of the dialog's skin under the page. Enter in the field asks the
// dialog for a sign-in (queued, so it runs after the key's handling); Escape does nothing.
class CLoginPage : public wxPanel {
public:
    // The page's template: its first control id (header), its header and field-label texts, the
    // field's length limit.
    CLoginPage(CLoginDlg& dialog, int firstId, int headerText, int fieldText, int limit);

    // Texts of the current language; the field emptied and focused.
    void ResetPage();
    void SetAccount(const wxString& account);
    // The dialog's painted skin under the page becomes the page's background.
    void CopyParentBackground(const wxBitmap& parentClient);
    CHMXEdit& Field() { return *field_; }
    CMyStatic& Header() { return *header_; }
    CMyStatic& FieldLabel() { return *fieldLabel_; }

private:
    void OnInitDialog(int limit);
    void OnEraseBkgnd(wxPaintEvent&);

    CLoginDlg& dialog_;
    int headerText_, fieldText_;
    wxBitmap background_;
    CMyStatic* header_ = nullptr;
    CMyStatic* accountLabel_ = nullptr;
    CMyStatic* account_ = nullptr;
    CMyStatic* fieldLabel_ = nullptr;
    CHMXEdit* field_ = nullptr;
};

class CLogin_AccPassDlg : public CLoginPage {
public:
    explicit CLogin_AccPassDlg(CLoginDlg& dialog) : CLoginPage(dialog, 1601, 403, 411, loginform::kPasswordLimit) {}
};

class CLogin_OtpDlg : public CLoginPage {
public:
    explicit CLogin_OtpDlg(CLoginDlg& dialog) : CLoginPage(dialog, 1621, 404, 412, loginform::kOtpLimit) {}
};

class CLogin_OfflineDlg : public CLoginPage {
public:
    explicit CLogin_OfflineDlg(CLoginDlg& dialog) : CLoginPage(dialog, 1701, 416, 411, loginform::kPasswordLimit) {}
};

class CLoginDlg : public SkinnedDialog, private loginform::ILoginHost {
public:
    // toMain delivers a private message to the main window (which queues the posted ones).
    explicit CLoginDlg(std::function<void(unsigned message)> toMain);

    // What the main window does to show it: centred when hidden, the account, the texts, shown,
    // the buttons, to the front.
    void ShowFor(const std::wstring& account);
    // A language change: title, texts and the pages (their fields emptied).
    void ReloadTexts();

    void LoadTexts();
    void SetButtons();
    void OnSelectPassword() { Select(loginform::kTypePassword); }
    void OnSelectOtp() { Select(loginform::kTypeOtp); }
    void OnSelectCertificate() { Select(loginform::kTypeCertificate); }
    void OnSelectSmartCard() { Select(loginform::kTypeSmartCard); }
    void OnSelectOutdoor() { Select(loginform::kTypeOutdoor); }
    void ResetTypeButtons();
    void OnLogin();
    void OnLoginPageOk() { OnLogin(); }
    void OnSwitchAccount();
    void OnReshow();

    // The selected type's page, null when none is shown.
    CLoginPage* VisiblePage();
    CLoginPage& Page(loginform::Page page);
    CMyButton& TypeButton(int index) { return *typeButtons_[static_cast<std::size_t>(index)]; }
    CMyButton& RefreshButton() { return *refresh_; }
    CMyButton& LoginButton() { return *login_; }
    CMyButton& SwitchButton() { return *switchAccount_; }
    CMyButton& CloseButton() { return *close_; }
    const loginform::LoginForm& Form() const { return form_; }
    const std::wstring& account() const { return account_; }
    void SetAccount(const std::wstring& account) { account_ = account; }

    // How boxes are shown: text and style (wxICON_EXCLAMATION or wxICON_STOP with wxOK).
    using BoxFunction = std::function<void(const wxString& text, long style)>;
    void SetMessageBoxFunction(BoxFunction box) { box_ = std::move(box); }

    // The sign-in button's face and the type buttons' text colours.
    static const wxColour kTypeText, kTypeTextSelected;

private:
    void OnInitDialog();
    void OnEraseBkgnd(wxPaintEvent& event);
    void Select(int type);
    void DoDataExchange();

    // loginform::ILoginHost
    void MessageBox(const std::wstring& text, bool stopIcon) override;
    void WaitCursor(bool on) override;
    void PostToMain(unsigned message) override { toMain_(message); }
    void SendToMain(unsigned message) override { toMain_(message); }

    std::function<void(unsigned)> toMain_;
    BoxFunction box_;
    loginform::LoginForm form_;
    wxRect firstTypeButton_;
    wxRect pageFrame_;
    std::wstring title_, account_;
    wxWindow* frame_ = nullptr;
    CMyButton* close_ = nullptr;
    CMyButton* switchAccount_ = nullptr;
    std::array<CMyButton*, 5> typeButtons_{};
    CMyButton* login_ = nullptr;
    CMyButton* refresh_ = nullptr;
    CLogin_AccPassDlg* passwordPage_ = nullptr;
    CLogin_OtpDlg* otpPage_ = nullptr;
    CLogin_OfflineDlg* outdoorPage_ = nullptr;
};
