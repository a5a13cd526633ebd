#pragma once
// The windowing library's side of the main window's interfaces (agent/session/ConsoleLogic.h):
// timers, the tray icon and its menu, the loop's queue and message boxes, the opener, the idle
// clock, and the child dialogs as far as they exist.

#include "agent/app/SettingsDlg.h"
#include "agent/session/ConsoleLogic.h"
#include "platform/idle/IdleTime.h"

#include <wx/modalhook.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// One timer of the main window. wxTimer takes an int of milliseconds; a longer period is armed in
// chunks of at most chunkLimit, and the timer fires once at the period's end, then starts over.
class ChunkedTimer : public wxTimer {
public:
    ChunkedTimer(int id, std::function<void(int)> fire, std::int64_t chunkLimit)
        : id_(id), fire_(std::move(fire)), chunkLimit_(chunkLimit)
    {
    }
    void StartPeriod(std::int64_t periodMs);
    void Kill() { Stop(); }
    void Notify() override;

private:
    void ArmNext();

    int id_;
    std::function<void(int)> fire_;
    std::int64_t chunkLimit_;
    std::int64_t period_ = 0;
    std::int64_t remaining_ = 0;
};

class WxTimerService : public console::ITimerService {
public:
    explicit WxTimerService(std::function<void(int)> fire, std::int64_t chunkLimit = INT_MAX)
        : fire_(std::move(fire)), chunkLimit_(chunkLimit)
    {
    }
    // Killed timers keep their object: a handler may kill its own timer while it runs.
    void SetTimer(int id, std::int64_t periodMs) override;
    void KillTimer(int id) override;
    bool IsRunning(int id) const;

private:
    std::function<void(int)> fire_;
    std::int64_t chunkLimit_;
    std::map<int, std::unique_ptr<ChunkedTimer>> timers_;
};

// The tray icon. Its button events go to the window as the tray's message; the menu it pops up is
// the logic's model, and a chosen item comes back as a command.
class WxTray : public console::ITray {
public:
    WxTray(std::function<void(std::intptr_t mouse)> notify, std::function<void(int command)> command);
    ~WxTray() override;
    void SetIcon(int iconId, const std::wstring& tip) override;
    void PopupMenu(const std::vector<console::MenuItem>& menu) override;
    void ShowBalloon(const std::wstring& title, const std::wstring& text) override;
    void Remove() override;

    // The menu the tray would pop up now, for tests; the caller owns it.
    wxMenu* MakeMenu(const std::vector<console::MenuItem>& menu) const;
    bool IsShown() const { return icon_ && icon_->IsIconInstalled(); }

private:
    std::unique_ptr<wxTaskBarIcon> icon_;
    std::function<void(int)> command_;
};

// The modal dialogs running now, message boxes included: the end of the program ends them, as no
// one will answer them any more. Dialogs of the desktop's own (which run loops of their own) are
// not ended; the program then ends once the user closed them.
class OpenModalDialogs : public wxModalDialogHook {
public:
    OpenModalDialogs();
    ~OpenModalDialogs() override;
    void EndAll();

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    void EndInnermost();
    std::vector<wxDialog*> open_;
    bool ending_ = false;
};

// Ends the program's main loop; while a nested loop runs, as soon as it has returned.
void EndMainLoopOnceOutermost();

class WxMessageSink : public console::IMessageSink {
public:
    WxMessageSink(wxWindow& owner, std::function<void(int)> endLoop) : owner_(owner), endLoop_(std::move(endLoop)) {}
    void Post(std::function<void()> work) override;
    void MessageBox(const std::wstring& text) override;
    void ShowWarning(const std::wstring& caption, const std::wstring& text) override;
    void WaitCursor(bool on) override;
    void EndLoop(int code) override { endLoop_(code); }

private:
    wxWindow& owner_;
    std::function<void(int)> endLoop_;
    int busy_ = 0;
};

class WxOpener : public console::IOpener {
public:
    bool OpenFolder(const std::filesystem::path& folder) override;
    bool OpenUrl(const std::string& url) override;
};

class XIdleSource : public console::IIdleSource {
public:
    std::optional<std::int64_t> IdleMilliseconds() override { return clock_.IdleMilliseconds(); }

private:
    platform::idle::IdleClock clock_;
};

// The child dialogs. Each dialog's code adds itself here; a missing one is not available. The main
// window makes them.
class CAboutDlg;
class CLogoutHintDlg;
class CLoginDlg;
class CUserRegisterDlg;
class CCloudFileBrowserDlg;
class wxWindow;
class AgentDialogs : public console::IAgentDialogs {
public:
    AgentDialogs();
    ~AgentDialogs() override;
    AgentDialogs(const AgentDialogs&) = delete;
    AgentDialogs& operator=(const AgentDialogs&) = delete;

    bool Has(Kind kind) const override;
    void ShowRegister() override;
    void ShowLogin(const std::wstring& account) override;
    void ShowSettings() override;
    void ShowAbout() override;
    void ShowLogoutHint(int mode) override;
    void ReloadTexts(Kind kind) override;

    CAboutDlg* about = nullptr;
    CLogoutHintDlg* logoutHint = nullptr;
    CUserRegisterDlg* registerDlg = nullptr;

    // The program ends: dialogs running modal loops end them, so the main loop can end too.
    void EndModalRuns();
    // The sign-out: the hint's countdown stops and the dialog hides.
    void StopLogoutHint() override;

    // The sign-in dialog, made by the main window once its logic exists; deleted with this object.
    void SetLoginDialog(CLoginDlg* dialog);
    CLoginDlg* LoginDialog() const { return login_; }

    // The cloud browser: made once with the main window as parent, relabelled before every show,
    // its roots loaded on the first. Null until then and again once it has been destroyed.
    void OpenCloudBrowser(wxWindow* parent);
    // The sign-out's and the main window's end of the browser: a running cloud job is cancelled and
    // the browser goes (and this pointer is cleared) once the command that ran it has returned; the
    // caller goes on at once.
    void DestroyCloudBrowser() override;
    CCloudFileBrowserDlg* cloudBrowser = nullptr;

    // The settings dialog, hidden until shown; its messages go to the main window through send.
    void CreateSettings(CSettingsDlg::SendToParent send);
    CSettingsDlg* Settings() const { return settings_.get(); }
    // The sign-out empties the cache folder through the dialog, which then shows the new size.
    void CleanCache() override;

private:
    CLoginDlg* login_ = nullptr;
    wxWeakRef<CSettingsDlg> settings_;
};

// The icon of the resource id (128, 129, 130) at the given size.
wxIcon LoadAgentIcon(int id, int size = 0);
