#pragma once
// The main window's decisions without the windowing library: the tray menu, the timers, the private
// messages, the start-up order, the commands and the end of the program. The window (agent/app)
// only hands events in and carries out what the interfaces below ask for, so everything here runs
// without a display and a test fires timers and messages directly.
//
// Everything runs on the UI thread.

#include "agent/core/ConsoleAppData.h"
#include "drive/mount/MappingDisk.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace console {

// Started at sign-in to the desktop (the auto-start entry and the Run value): exactly one argument,
// "-PowerOn" in any case.
bool StartedAtSignIn(const std::vector<std::string>& arguments);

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
    // A message box without owner, with its own caption and an OK button.
    virtual void ShowWarning(const std::wstring& caption, const std::wstring& text)
    {
        (void)caption;
        MessageBox(text);
    }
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
    // The sign-out's part of the dialogs; a dialog that does not exist does nothing. The logout
    // hint stops its countdown and hides; the settings dialog empties the local cache folder; the
    // cloud browser is destroyed.
    virtual void StopLogoutHint() {}
    virtual void CleanCache() {}
    virtual void DestroyCloudBrowser() {}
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

// Makes a mount manager for a mount root and parameters; null when it cannot be made.
using DriveFactory = std::function<std::unique_ptr<MappingDisk>(const std::wstring& root, const MappingDiskPara& para)>;

// The caption and the fixed texts of the warning about boxes that could not be mounted (the same in
// every language).
inline constexpr wchar_t kMissingBoxesCaption[] = L"Warning";
inline constexpr wchar_t kMissingBoxesHead[] = L"檔案櫃 : ";
inline constexpr wchar_t kMissingBoxesTail[] = L"暫時無法掛載起來，請稍後或重新登入。";

// The backing folder of a profile's box as a UNC path ("\\server\share\dir\"): a NAS box's from
// its addr and dir_path, any other from the address of the first file-server entry and its name.
// False when there is none: an empty dir_path, or no file-server entry for a box built from one.
bool ProfileBoxUncFolder(const StrongBoxEntry& box, const std::vector<SafetyBoxEntry>& shares, std::string& unc);
// The name a profile's box has at the drive's root: its name without the separators it may begin with.
std::wstring ProfileBoxDriveName(const StrongBoxEntry& box);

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
    // Timers from the command line: started at sign-in (StartedAtSignIn) → the sign-in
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

    // ---- The drive of a session (DriveSetup.cpp) ----
    // A sign-in calls CreateMappingDisk and, only when it answered true, MountProfileSafeboxes
    // (online), MountPersonalSafebox, StartMappingDiskThread and OpenSafeboxDrive, in that order.
    // The drive and its mount thread are held in ConsoleAppData::drive.

    // Replaces how mount managers are made (tests); an empty factory restores the default.
    void SetDriveFactory(DriveFactory factory);
    // Letter, parameters, a new mount manager in place of the held one, keys. False (logged) when no
    // drive letter can be had or no manager made: the session then goes on without a drive.
    bool CreateMappingDisk();
    // The parameters of the current user's drive.
    MappingDiskPara MakeMappingDiskPara() const;
    std::unique_ptr<MappingDisk> MakeMappingDisk(const std::wstring& root, const MappingDiskPara& para);
    // Hands the drive the profile's role keys and the personal key as one new map (also while it is
    // mounted). False when there is no manager, the personal key cannot be read (the current one is
    // then kept) or a running drive did not take the map.
    bool SetSafeboxKeyData();
    bool AddSafeboxKeyData(const RoleKeyPair& record);
    // One box to the drive; level 0 to 255. False when there is no manager or the level is out of range.
    bool MountSafebox(bool encryptNames, int level, int attribute, const std::wstring& name,
                      const std::wstring& folder);
    // The profile's readable boxes whose folders resolve to local folders.
    void MountProfileSafeboxes();
    // The personal safe, and outdoor the cache.
    void MountPersonalSafebox(bool outdoor);
    // Runs the mount on its own thread and waits (at most 2000 ms) until the drive's folder is a
    // mount point. False when there is no manager or its mount runs already.
    bool StartMappingDiskThread();
    // Opens the drive's folder and, online, warns about readable boxes that are not on the drive.
    void OpenSafeboxDrive();
    // The drive's folder (the letter's folder); empty without a manager.
    std::filesystem::path SafeboxDriveFolder() const;
    // Unmounts the drive at sign-out; the manager stays held until the next set-up.
    bool UnmountSafeboxDrive();

    // ---- The session's life cycle (SessionLifecycle.cpp) ----
    // The sign-in dialog installed the profile: online (WM_USER+122) or outdoor (WM_USER+123).
    // Either is logged and ignored while a session runs.
    void OnOnlineLoginDone();
    void OnOfflineLoginDone();
    // Arms the renewal timer for the held token (see RenewalDelayMs); every renewal runs from it.
    void ScheduleTokenRenewal(bool atSignIn);
    // 1 success, 0 failure (the user is then signed out). Online only.
    int RenewSessionToken();
    // A fresh profile from the server; false when it failed (the user is then signed out). Online only.
    bool RefreshUserProfile();
    // The heartbeat; false for a failed request (logged, the session goes on) or a failed refresh.
    bool StartHeartBeat();
    // Ends the session, whatever its state; sends nothing to the server without sign-in data.
    void UserLogout();
    // The shares the running session connected; the sign-out cancels exactly these.
    const std::vector<std::string>& ConnectedShares() const { return connectedShares_; }

private:
    void ArmIdleCheck(bool outdoor, std::int64_t serverLimit);
    void ReloadSettings();
    // Signs out, then tells the user why when the server said so.
    void SignOutForCloudFailure(std::int32_t errcode, const std::string& msg);
    // Clears the attribute of a NAS box whose share failed, in a new copy of the held profile.
    void DropNasBox(const StrongBoxEntry& box);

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
    DriveFactory driveFactory_;
    // Changes at every sign-in and sign-out, so that a step that ran a nested loop (a message box)
    // can tell that its session ended or was replaced meanwhile.
    std::uint64_t sessionSerial_ = 0;
    std::vector<std::string> connectedShares_;
    bool renewing_ = false;
};

} // namespace console
