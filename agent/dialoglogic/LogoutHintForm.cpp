/*
 * Decides the logout hint's two forms and drives the dialog through ILogoutHintView. Open picks
 * the form and arms the timers, Refresh loads the texts and puts the stored idle limit on the
 * slider, and OnTimer brings the dialog in front once and counts the reminder down. OnContinue,
 * OnLogoutNow and Dismiss end a form. The countdown state (countdown, countingDown_) is shared by
 * Open, OnTimer and StopCountdown, and Open's early return depends on StopCountdown clearing
 * countingDown_ each time it kills the countdown timer.
 */
#include "agent/dialoglogic/LogoutHintForm.h"

#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/session/ConsoleLogic.h"

#include <algorithm>

namespace forms {

SliderRange IdleLimitSlider(int serverLimit, int stored)
{
    // Without a server limit the slider runs 0 to 1440, 0 meaning Never; a stored 2000 is shown as
    // 1440.
    if (serverLimit < 1) {
        // A stored value outside the slider (written by hand, or by another version) is shown as
        // the nearest one the slider has, so what the slider shows is what Continue stores.
        return {0, kHintMaxMinutes, std::clamp(stored, 0, kHintMaxMinutes)};
    }
    // With a server limit the slider starts at 1, so Never is not offered; limit 30 with stored 0
    // or 45 shows 30, stored 12 shows 12.
    return {1, serverLimit, (stored >= 1 && stored <= serverLimit) ? stored : serverLimit};
}

std::wstring IdleLimitText(int minutes)
{
    return minutes != 0 ? FormatUiText(113, minutes) : LoadUiText(116);
}

void LogoutHintForm::Open(int mode)
{
    // Only a settings request meets this; a reminder request (mode 0) during a countdown restarts
    // it from 59.
    if (mode != 0 && countingDown_) {
        view_.Show();
        view_.SetTimer(kHintTimerFront, kHintFrontDelayMs);
        return;
    }
    settingsMode = mode != 0;
    view_.Centre();
    // Reset in the settings form as well, where the countdown is neither shown nor run.
    countdown = kHintCountdownStart;
    Refresh();
    view_.SetTimer(kHintTimerFront, kHintFrontDelayMs);
    if (!settingsMode) {
        view_.SetTimer(kHintTimerCountdown, kHintTickMs);
        countingDown_ = true;
    }
    view_.Show();
    view_.BringToFront();
}

void LogoutHintForm::Refresh()
{
    view_.SetTitle(std::wstring());
    std::wstring message, confirm, cancel;
    if (settingsMode) {
        message = LoadUiText(111);
        confirm = LoadUiText(13);
        cancel = LoadUiText(14);
    } else {
        message = LoadUiText(112);
        confirm = LoadUiText(114);
        cancel = FormatUiText(115, countdown);
    }
    const HintSession session = session_();
    // A failed read counts as 0, which IdleLimitSlider shows as Never without a server limit and
    // as the server limit with one.
    if (!GetLockNotifyTime(session.account, minutes)) minutes = 0;
    view_.SetSlider(IdleLimitSlider(session.serverLimit, minutes));
    view_.SetMessage(message);
    view_.SetButtonTexts(confirm, cancel);
    UpdateValueText();
}

void LogoutHintForm::UpdateValueText() { view_.SetValueText(IdleLimitText(view_.SliderPosition())); }

void LogoutHintForm::OnTimer(int id)
{
    if (id == kHintTimerFront) {
        view_.KillTimer(kHintTimerFront);
        if (view_.IsVisible()) view_.BringToFront();
        return;
    }
    if (id != kHintTimerCountdown) return;
    // Starting at 59, the 59th tick shows 0 and the next one signs out, about 60 seconds after
    // Open.
    if (countdown > 0) {
        --countdown;
        view_.SetCancelText(FormatUiText(115, countdown));
    } else {
        OnLogoutNow();
    }
}

void LogoutHintForm::OnContinue()
{
    const int position = view_.SliderPosition();
    // The settings form has no countdown to stop and leaves minutes as it is.
    if (!settingsMode) {
        minutes = position;
        StopCountdown();
    }
    // A failed store is logged by the accessor; the idle check still follows the slider for this
    // session.
    SetLockNotifyTime(session_().account, position);
    view_.SendToMain(console::kMsgSetIdleTimeout, static_cast<std::uintptr_t>(static_cast<std::intptr_t>(position)));
    view_.Hide();
}

void LogoutHintForm::OnLogoutNow()
{
    // Only the reminder signs the user out; in the settings form this button just closes it.
    const bool reminder = !settingsMode;
    StopCountdown();
    view_.Hide();
    if (reminder) view_.SendToMain(console::kMsgUserLogout, 0);
}

void LogoutHintForm::Dismiss()
{
    StopCountdown();
    view_.Hide();
}

void LogoutHintForm::StopCountdown()
{
    view_.KillTimer(kHintTimerCountdown);
    countingDown_ = false;
}

} // namespace forms
