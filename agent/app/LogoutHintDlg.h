#pragma once
// The logout hint: the reminder that signs an idle user out after a countdown, and the settings
// form of the idle limit. A plain dialog with a caption; its decisions are forms::LogoutHintForm's,
// this class draws them and hands the events in. Created hidden once by the main window; closing
// and Escape only hide it (a reminder hidden so keeps counting down).

#include "agent/dialoglogic/LogoutHintForm.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <memory>

class CMyStatic;
class wxButton;
class wxSlider;

class CLogoutHintDlg : public wxDialog {
public:
    // What the dialog sends to the main window, as ConsoleLogic::Deliver takes it.
    using Sender = std::function<std::intptr_t(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

    CLogoutHintDlg(Sender toMain, std::function<forms::HintSession()> session);
    ~CLogoutHintDlg() override;

    // Everything the main window does to show a form: 0 the reminder, 1 the settings form.
    void Open(int mode) { form_.Open(mode); }
    // The texts of the current language, the stored limit and the server's range (the form's
    // Refresh: wxWindow::Refresh is the repaint).
    void RefreshForm() { form_.Refresh(); }
    void UpdateValueText() { form_.UpdateValueText(); }
    void OnTimer(int id) { form_.OnTimer(id); }
    void OnContinue() { form_.OnContinue(); }
    void OnLogoutNow() { form_.OnLogoutNow(); }
    void OnHScroll() { form_.OnHScroll(); }
    // The sign-out: the countdown stops and the dialog hides.
    void Dismiss() { form_.Dismiss(); }

    forms::LogoutHintForm& Form() { return form_; }
    bool IsTimerRunning(int id) const;
    wxSlider& Slider() { return *slider_; }
    wxButton& ConfirmButton() { return *confirm_; }
    wxButton& CancelButton() { return *cancel_; }
    CMyStatic& Message() { return *message_; }
    CMyStatic& ValueText() { return *value_; }

private:
    class View;
    friend class View;

    void OnInitDialog();
    void Relayout();

    Sender toMain_;
    std::unique_ptr<View> view_;
    forms::LogoutHintForm form_;
    std::wstring messageText_;
    CMyStatic* message_ = nullptr;
    CMyStatic* value_ = nullptr;
    wxSlider* slider_ = nullptr;
    wxButton* confirm_ = nullptr;
    wxButton* cancel_ = nullptr;
    wxTimer front_;
    wxTimer countdown_;
};
