#pragma once
// What the logout hint decides, without the windowing library: its two forms (the reminder that
// counts down to a sign-out, and the settings form of the idle limit), their texts, the slider's
// range and position, the countdown, what is stored and what is sent to the main window. The
// dialog (agent/app/LogoutHintDlg) draws and hands its events in through ILogoutHintView.
//
// UI thread only.

#include <cstdint>
#include <functional>
#include <string>

namespace forms {

inline constexpr int kHintTimerFront = 100;     // one shot: bring the dialog in front
inline constexpr int kHintTimerCountdown = 101; // every second while the reminder counts down
inline constexpr int kHintFrontDelayMs = 500;
inline constexpr int kHintTickMs = 1000;
inline constexpr int kHintCountdownStart = 59;
// The longest idle limit the user may choose without a server limit: one day.
inline constexpr int kHintMaxMinutes = 1440;

struct SliderRange {
    int min = 0;
    int max = 0;
    int pos = 0;
    bool operator==(const SliderRange&) const = default;
};

// The slider for a server limit (minutes; less than 1: none) and the limit the user stored.
SliderRange IdleLimitSlider(int serverLimit, int stored);
// "%d minutes" for 1 or more, "Never" for 0, in the current language.
std::wstring IdleLimitText(int minutes);

// What the form reads of the session when it is refreshed.
struct HintSession {
    std::string account;
    int serverLimit = 0; // the profile's AgentLockTime; 0 without a profile
};

// The dialog's side: it draws what it is told and answers with the slider's position.
class ILogoutHintView {
public:
    virtual ~ILogoutHintView() = default;
    virtual void SetTitle(const std::wstring& title) = 0;
    virtual void SetMessage(const std::wstring& text) = 0;
    virtual void SetButtonTexts(const std::wstring& confirm, const std::wstring& cancel) = 0;
    virtual void SetCancelText(const std::wstring& cancel) = 0;
    virtual void SetSlider(const SliderRange& slider) = 0;
    virtual int SliderPosition() const = 0;
    virtual void SetValueText(const std::wstring& text) = 0;
    virtual void SetTimer(int id, int periodMs) = 0;
    virtual void KillTimer(int id) = 0;
    virtual void Centre() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual bool IsVisible() const = 0;
    virtual void BringToFront() = 0;
    // A message sent to the main window (handled before the call returns).
    virtual void SendToMain(unsigned message, std::uintptr_t wParam) = 0;
};

class LogoutHintForm {
public:
    LogoutHintForm(ILogoutHintView& view, std::function<HintSession()> session)
        : view_(view), session_(std::move(session))
    {
    }

    int countdown = kHintCountdownStart;
    int minutes = 0;
    bool settingsMode = false;

    // The main window asks for a form: 0 the reminder, 1 the settings form. While a reminder
    // counts down (shown or hidden by Escape) a request for the settings form only brings the
    // reminder back in front: switching would end the countdown, and the idle check with it.
    void Open(int mode);
    void Refresh();
    void UpdateValueText();
    void OnTimer(int id);
    void OnContinue();
    void OnLogoutNow();
    void OnHScroll() { UpdateValueText(); }
    // Escape: hidden, the countdown goes on.
    void OnEscape() { view_.Hide(); }
    // The user was signed out: the countdown stops and the dialog hides.
    void Dismiss();

    bool CountingDown() const { return countingDown_; }

private:
    void StopCountdown();

    ILogoutHintView& view_;
    std::function<HintSession()> session_;
    bool countingDown_ = false;
};

} // namespace forms
