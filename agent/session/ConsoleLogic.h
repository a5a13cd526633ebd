#pragma once
// The main window's decisions without the windowing library: the tray menu, the timers, the private
// messages, the start-up order, the commands and the end of the program. The window (agent/app)
// only hands events in and carries out what the interfaces below ask for, so everything here runs
// without a display and a test fires timers and messages directly.
//
// Everything runs on the UI thread.

#include "agent/ConsoleAppData.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace console {

// Timers of the main window.
inline constexpr int kTimerShowRegister = 100;
inline constexpr int kTimerShowLogin = 101;
inline constexpr int kTimerRenewToken = 102;
inline constexpr int kTimerOutdoorEnd = 104;
inline constexpr int kTimerHeartbeat = 106;
inline constexpr int kTimerIdleCheck = 107;
inline constexpr int kTimerCleanErrorLog = 108;

// Tray menu commands.
inline constexpr int kCmdOpenSafebox = 1126;
inline constexpr int kCmdOpenPersonalSafe = 1127;
inline constexpr int kCmdOpenCloudBrowser = 1128;
inline constexpr int kCmdLogin = 1129;
inline constexpr int kCmdLogout = 1130;
inline constexpr int kCmdSettings = 1131;
inline constexpr int kCmdHelp = 1132;
inline constexpr int kCmdAbout = 1133;
inline constexpr int kCmdExit = 1134;

// Private messages; their numbers are the event ids the dialogs use.
inline constexpr unsigned kUserBase = 0x0400;
inline constexpr unsigned kMsgTrayNotify = kUserBase + 101;
inline constexpr unsigned kMsgUserLogout = kUserBase + 106;
inline constexpr unsigned kMsgShowRegisterDlg = kUserBase + 120;
inline constexpr unsigned kMsgShowLoginDlg = kUserBase + 121;
inline constexpr unsigned kMsgOnlineLoginDone = kUserBase + 122;
inline constexpr unsigned kMsgOfflineLoginDone = kUserBase + 123;
inline constexpr unsigned kMsgLoginPageOk = kUserBase + 124;
inline constexpr unsigned kMsgLanguageChanged = kUserBase + 125;
inline constexpr unsigned kMsgShowLogoutHint = kUserBase + 126;
inline constexpr unsigned kMsgSetIdleTimeout = kUserBase + 127;
inline constexpr unsigned kMsgListFileDropped = kUserBase + 500;

// Mouse messages of the tray callback that open the menu.
inline constexpr std::intptr_t kLeftButtonUp = 514;
inline constexpr std::intptr_t kRightButtonUp = 517;

// Icons.
inline constexpr int kIconWindow = 128;
inline constexpr int kIconSignedIn = 129;
inline constexpr int kIconSignedOut = 130;

// Shutdown flags of the end of the desktop session.
inline constexpr std::uint32_t kEndSessionLogoff = 0x80000000u;

// Idle time above which the idle check opens the reminder.
inline constexpr std::int64_t kIdleLimitMs = 60999;

// The help page's host; the path is fixed.
inline constexpr char kHelpHost[] = "help.tarvel.example";
std::string HelpPageUrl();

// True for the messages that are posted (queued to the main loop) rather than sent.
bool IsPostedMessage(unsigned message);

struct MenuItem {
    int id = 0; // 0: a separator
    std::wstring text;
    bool enabled = true;
};

class ITimerService {
public:
    virtual ~ITimerService() = default;
    // Sets (or re-arms) the timer to fire every periodMs milliseconds until it is killed.
    virtual void SetTimer(int id, std::int64_t periodMs) = 0;
    virtual void KillTimer(int id) = 0;
};

class ITray {
public:
    virtual ~ITray() = default;
    // Shows the icon (or changes it) with its tip text.
    virtual void SetIcon(int iconId, const std::wstring& tip) = 0;
    virtual void PopupMenu(const std::vector<MenuItem>& menu) = 0;
    // A desktop notification.
    virtual void ShowBalloon(const std::wstring& title, const std::wstring& text) = 0;
    virtual void Remove() = 0;
};

class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    // Runs work later on the UI thread's loop, after the caller has returned.
    virtual void Post(std::function<void()> work) = 0;
    virtual void MessageBox(const std::wstring& text) = 0;
    virtual void WaitCursor(bool on) = 0;
    // Ends the main loop and with it the program.
    virtual void EndLoop(int code) = 0;
};

class IOpener {
public:
    virtual ~IOpener() = default;
    virtual bool OpenFolder(const std::filesystem::path& folder) = 0;
    virtual bool OpenUrl(const std::string& url) = 0;
};

class IIdleSource {
public:
    virtual ~IIdleSource() = default;
    // Milliseconds since the user's last input; nothing when it cannot be told.
    virtual std::optional<std::int64_t> IdleMilliseconds() = 0;
};

// The five child dialogs of the main window. Each dialog's own code plugs itself in; a command
// that needs one that is missing is traced and does nothing.
class IAgentDialogs {
public:
    enum class Kind { Register, Login, Settings, About, LogoutHint, CloudBrowser };
    virtual ~IAgentDialogs() = default;
    virtual bool Has(Kind kind) const = 0;
    virtual void ShowRegister() = 0;
    virtual void ShowLogin(const std::wstring& account) = 0;
    virtual void ShowSettings() = 0;
    virtual void ShowAbout() = 0;
    // mode 1 the settings form, 0 the reminder with its countdown.
    virtual void ShowLogoutHint(int mode) = 0;
    // The dialog takes the texts of the current language and repaints.
    virtual void ReloadTexts(Kind kind) = 0;
};

// Operations that the session and the drive add to the main window. An empty one is traced as not
// available.
struct SessionOperations {
    std::function<void()> userLogout;
    std::function<void()> onOnlineLoginDone;
    std::function<void()> onOfflineLoginDone;
    std::function<void()> renewSessionToken;
    std::function<void()> startHeartBeat;
    std::function<void()> openSafeboxDrive;
    std::function<void()> openCloudBrowser;
    // The folder the user's drive is mounted at; empty when no drive is set up or mounted.
    std::function<std::filesystem::path()> mountRoot;
};

// What start-up does beside the window itself.
struct StartupServices {
    std::string accessLogDbPath;          // checked (and repaired) at start
    std::function<void()> startUpload;    // starts the upload thread
    std::function<void()> stopUpload;     // stops and joins it
    std::function<int()> cleanErrorLog;   // asks the service to clean old error logs
    std::function<bool()> loadLoginInfo;  // the last account's sign-in data
};

class ConsoleLogic {
public:
    ConsoleLogic(ConsoleAppData& data, ITimerService& timers, ITray& tray, IMessageSink& sink, IOpener& opener,
                 IIdleSource& idle, IAgentDialogs& dialogs, StartupServices services);

    SessionOperations& Session() { return session_; }

    // The window's set-up after its children exist: tray icon, database check, menu, upload
    // thread, then the timers the command line asks for. arguments excludes the program's name.
    void Start(const std::vector<std::string>& arguments);
    // Timers from the command line: exactly one argument "-PowerOn" (any case) → the sign-in
    // dialog after 30 s and the error-log cleaning after 0.5 s; otherwise the sign-in after 0.5 s.
    void StartTimersFromCommandLine(const std::vector<std::string>& arguments);

    // The tray menu for the current state and language; also kept for the next pop-up.
    const std::vector<MenuItem>& BuildTrayMenu();
    const std::vector<MenuItem>& TrayMenu() const { return menu_; }
    // The icon of the current state.
    void UpdateTrayIcon();
    void ShowBalloon(const std::wstring& text);

    // A private message. A sent one is handled now and its answer returned; a posted one is
    // queued to the loop and answered 1 at once.
    std::intptr_t Deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    std::intptr_t Handle(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    void OnTimer(int id);
    void OnCommand(int id);

    void OnShowLogoutHint(int mode);
    void OnSetIdleTimeout(std::int64_t minutes);
    void OnLanguageChanged();
    void ShowRegisterDlg();
    void ShowLoginDlg();
    void ShowSettingsDlg();
    void ShowAboutDlg();
    void OpenPersonalSafe();
    void Exit();

    // The desktop session ends (or the system shuts down): sign-out, then the end of the program.
    void OnEndSession(std::uint32_t flags);
    // The system resumed from sleep.
    void OnResume();

private:
    void IdleCheck();
    void End();
    void Call(const std::function<void()>& operation, const char* name);

    ConsoleAppData& data_;
    ITimerService& timers_;
    ITray& tray_;
    IMessageSink& sink_;
    IOpener& opener_;
    IIdleSource& idle_;
    IAgentDialogs& dialogs_;
    StartupServices services_;
    SessionOperations session_;
    std::vector<MenuItem> menu_;
    bool ended_ = false;
};

} // namespace console
