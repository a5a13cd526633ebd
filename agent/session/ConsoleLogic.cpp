/*
 * Turns the main window's events into actions through the injected timer, tray, sink, opener, idle
 * and dialog interfaces, so none of it touches a window. Start runs the set-up; Deliver queues
 * three messages and hands the rest to Handle, while OnTimer and OnCommand dispatch timer ids and
 * menu commands. Session work goes through the std::function slots in session_, which the
 * constructor fills in part and others may fill through Session(). Call traces an empty slot
 * instead of calling it. The user state read from data_ decides the menu, the icon and whether
 * leaving signs out first.
 */
#include "agent/session/ConsoleLogic.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/util/Utils.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/StringTable.h"

#include <algorithm>
#include <cwctype>
#include <system_error>

namespace console {

namespace {

constexpr std::int64_t kShortDelayMs = 500;
constexpr std::int64_t kPowerOnLoginDelayMs = 30000;
constexpr std::int64_t kMinuteMs = 60000;
// The answer of InitAccessLogDb on which Start initialises the database again with its second
// argument true.
constexpr int kSqliteNotADb = 26;

// Sizes must match first. Each byte is lowered with towlower as an unsigned char, so only
// single-byte letters compare without case: "-POWERON" matches "-PowerOn".
bool EqualsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::towlower(static_cast<unsigned char>(x)) == std::towlower(static_cast<unsigned char>(y));
           });
}

} // namespace

bool StartedAtSignIn(const std::vector<std::string>& arguments)
{
    // Any other argument count fails, even when one of the arguments is -PowerOn.
    return arguments.size() == 1 && EqualsIgnoringCase(arguments[0], "-PowerOn");
}

std::string HelpPageUrl() { return std::string("https://") + kHelpHost + "/Tarvel/PC/index.html"; }

bool IsPostedMessage(unsigned message)
{
    // Deliver queues these three, so their handlers run after the sender has returned.
    return message == kMsgOnlineLoginDone || message == kMsgOfflineLoginDone || message == kMsgLoginPageOk;
}

ConsoleLogic::ConsoleLogic(ConsoleAppData& data, ITimerService& timers, ITray& tray, IMessageSink& sink,
                           IOpener& opener, IIdleSource& idle, IAgentDialogs& dialogs, StartupServices services)
    : data_(data), timers_(timers), tray_(tray), sink_(sink), opener_(opener), idle_(idle), dialogs_(dialogs),
      services_(std::move(services))
{
    // These slots are bound to this object. openCloudBrowser is left empty here, so its command is
    // only traced until something fills it through Session().
    session_.userLogout = [this] { UserLogout(); };
    session_.onOnlineLoginDone = [this] { OnOnlineLoginDone(); };
    session_.onOfflineLoginDone = [this] { OnOfflineLoginDone(); };
    session_.renewSessionToken = [this] { RenewSessionToken(); };
    session_.startHeartBeat = [this] { StartHeartBeat(); };
    session_.openSafeboxDrive = [this] { OpenSafeboxDrive(); };
    // An empty path while the drive is not running tells OpenPersonalSafe that there is nothing to
    // open.
    session_.mountRoot = [this] {
        return data_.drive.MountRunning() ? SafeboxDriveFolder() : std::filesystem::path();
    };
}

void ConsoleLogic::Start(const std::vector<std::string>& arguments)
{
    UpdateTrayIcon();
    // Skipped without a database path. Only the answer kSqliteNotADb leads to the second call, and
    // that call's answer is not checked.
    if (!services_.accessLogDbPath.empty() && InitAccessLogDb(services_.accessLogDbPath, false) == kSqliteNotADb)
        InitAccessLogDb(services_.accessLogDbPath, true);
    BuildTrayMenu();
    if (services_.startUpload) services_.startUpload();
    StartTimersFromCommandLine(arguments);
}

void ConsoleLogic::StartTimersFromCommandLine(const std::vector<std::string>& arguments)
{
    if (StartedAtSignIn(arguments)) {
        timers_.SetTimer(kTimerShowLogin, kPowerOnLoginDelayMs);
        timers_.SetTimer(kTimerCleanErrorLog, kShortDelayMs);
    } else {
        timers_.SetTimer(kTimerShowLogin, kShortDelayMs);
    }
}

const std::vector<MenuItem>& ConsoleLogic::BuildTrayMenu()
{
    const int state = data_.userState();
    // State 0 greys both drive items, the cloud browser and sign-out; state 1 greys the cloud
    // browser and sign-in; state 2 greys only sign-in; any other state greys nothing.
    auto greyed = [state](int id) {
        switch (state) {
        case 0: return id == kCmdOpenSafebox || id == kCmdOpenPersonalSafe || id == kCmdOpenCloudBrowser ||
                       id == kCmdLogout;
        case 1: return id == kCmdOpenCloudBrowser || id == kCmdLogin;
        case 2: return id == kCmdLogin;
        default: return false;
        }
    };
    // Pairs of a command and its UI text number; id 0 makes a separator.
    static constexpr std::pair<int, int> kItems[] = {
        {kCmdOpenSafebox, 8}, {kCmdOpenPersonalSafe, 10}, {kCmdOpenCloudBrowser, 9}, {0, 0},
        {kCmdLogin, 3},       {kCmdLogout, 4},            {0, 0},                    {kCmdSettings, 5},
        {kCmdAbout, 6},       {kCmdHelp, 24},             {kCmdExit, 7}};
    // Cleared first, so each call replaces the kept menu rather than adding to it.
    menu_.clear();
    for (const auto& [id, text] : kItems) {
        if (id == 0)
            menu_.push_back(MenuItem{});
        else
            menu_.push_back(MenuItem{id, LoadUiText(text), !greyed(id)});
    }
    return menu_;
}

void ConsoleLogic::UpdateTrayIcon()
{
    tray_.SetIcon(data_.userState() != 0 ? kIconSignedIn : kIconSignedOut, LoadUiText(1));
}

void ConsoleLogic::ShowBalloon(const std::wstring& text) { tray_.ShowBalloon(LoadUiText(1), text); }

std::intptr_t ConsoleLogic::Deliver(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    if (IsPostedMessage(message)) {
        // The parameters are captured by value because the work runs after Deliver has returned.
        sink_.Post([this, message, wParam, lParam] { Handle(message, wParam, lParam); });
        return 1;
    }
    return Handle(message, wParam, lParam);
}

std::intptr_t ConsoleLogic::Handle(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    switch (message) {
    case kMsgTrayNotify:
        // Shows menu_ as it was last built. Nothing here rebuilds it, so a state change has to
        // call BuildTrayMenu.
        if (lParam == kLeftButtonUp || lParam == kRightButtonUp) tray_.PopupMenu(menu_);
        return 1;
    case kMsgUserLogout: Call(session_.userLogout, "UserLogout"); return 1;
    case kMsgShowRegisterDlg: timers_.SetTimer(kTimerShowRegister, kShortDelayMs); return 1;
    case kMsgShowLoginDlg: timers_.SetTimer(kTimerShowLogin, kShortDelayMs); return 1;
    case kMsgOnlineLoginDone: Call(session_.onOnlineLoginDone, "OnOnlineLoginDone"); return 1;
    case kMsgOfflineLoginDone: Call(session_.onOfflineLoginDone, "OnOfflineLoginDone"); return 1;
    case kMsgLanguageChanged: OnLanguageChanged(); return 1;
    case kMsgShowLogoutHint: OnShowLogoutHint(wParam != 0 ? 1 : 0); return 1;
    case kMsgSetIdleTimeout:
        // wParam is the count of minutes as the sender's signed value: "less than 1" takes in the
        // negative ones too.
        OnSetIdleTimeout(static_cast<std::int64_t>(static_cast<std::intptr_t>(wParam)));
        return 1;
    default:
        // The sign-in page's OK and a file dropped on the browser's list belong to those dialogs.
        DebugPrintA("ConsoleLogic: message 0x%X is not the main window's\n", message);
        return 0;
    }
}

void ConsoleLogic::OnTimer(int id)
{
    switch (id) {
    // One-shot timers are killed before their work, since a set timer repeats until killed; the
    // heartbeat and the idle check keep firing.
    case kTimerShowRegister: timers_.KillTimer(id); ShowRegisterDlg(); break;
    case kTimerShowLogin: timers_.KillTimer(id); ShowLoginDlg(); break;
    case kTimerRenewToken: timers_.KillTimer(id); Call(session_.renewSessionToken, "RenewSessionToken"); break;
    case kTimerOutdoorEnd: timers_.KillTimer(id); Call(session_.userLogout, "UserLogout"); break;
    case kTimerHeartbeat: Call(session_.startHeartBeat, "StartHeartBeat"); break;
    case kTimerIdleCheck: IdleCheck(); break;
    case kTimerCleanErrorLog:
        timers_.KillTimer(id);
        if (services_.cleanErrorLog) services_.cleanErrorLog();
        break;
    default: DebugPrintA("ConsoleLogic: timer %d has no handler\n", id); break;
    }
}

void ConsoleLogic::IdleCheck()
{
    const std::optional<std::int64_t> idle = idle_.IdleMilliseconds();
    // Nothing happens when the idle time is unknown or at most 60999 ms. At 61000 ms the check
    // kills its own timer and opens the reminder, and it stays off until armed again.
    if (!idle || *idle <= kIdleLimitMs) return;
    timers_.KillTimer(kTimerIdleCheck);
    OnShowLogoutHint(0);
}

void ConsoleLogic::OnCommand(int id)
{
    switch (id) {
    case kCmdOpenSafebox: Call(session_.openSafeboxDrive, "OpenSafeboxDrive"); break;
    case kCmdOpenPersonalSafe: OpenPersonalSafe(); break;
    case kCmdOpenCloudBrowser: Call(session_.openCloudBrowser, "OpenCloudBrowser"); break;
    case kCmdLogin: ShowLoginDlg(); break;
    case kCmdLogout: Call(session_.userLogout, "UserLogout"); break;
    case kCmdSettings: ShowSettingsDlg(); break;
    case kCmdHelp:
        if (!opener_.OpenUrl(HelpPageUrl())) DebugPrintA("ConsoleLogic: the help page could not be opened\n");
        break;
    case kCmdAbout: ShowAboutDlg(); break;
    case kCmdExit: Exit(); break;
    default: DebugPrintA("ConsoleLogic: command %d has no handler\n", id); break;
    }
}

void ConsoleLogic::OnShowLogoutHint(int mode)
{
    if (!dialogs_.Has(IAgentDialogs::Kind::LogoutHint)) {
        DebugPrintA("ConsoleLogic: the logout hint is not available\n");
        return;
    }
    dialogs_.ShowLogoutHint(mode);
}

void ConsoleLogic::OnSetIdleTimeout(std::int64_t minutes)
{
    // Below one minute, negatives included, the check is stopped. Otherwise it fires every minutes
    // × 60000 ms, so 5 minutes gives 300000.
    if (minutes < 1)
        timers_.KillTimer(kTimerIdleCheck);
    else
        timers_.SetTimer(kTimerIdleCheck, minutes * kMinuteMs);
}

void ConsoleLogic::OnLanguageChanged()
{
    BuildTrayMenu();
    using Kind = IAgentDialogs::Kind;
    for (Kind kind : {Kind::Register, Kind::Login, Kind::Settings, Kind::About, Kind::LogoutHint, Kind::CloudBrowser}) {
        // The logout hint keeps its texts while nobody is signed in; every other dialog that
        // exists reloads.
        if (kind == Kind::LogoutHint && data_.userState() == 0) continue;
        if (dialogs_.Has(kind)) dialogs_.ReloadTexts(kind);
    }
}

void ConsoleLogic::ShowRegisterDlg()
{
    if (!dialogs_.Has(IAgentDialogs::Kind::Register)) {
        DebugPrintA("ConsoleLogic: the enrolment dialog is not available\n");
        return;
    }
    dialogs_.ShowRegister();
}

void ConsoleLogic::ShowLoginDlg()
{
    // Without a loader, after a failed load, or with no sign-in data afterwards, the enrolment
    // dialog is shown instead.
    if (!services_.loadLoginInfo || !services_.loadLoginInfo() || !data_.loginInfo()) {
        ShowRegisterDlg();
        return;
    }
    if (!dialogs_.Has(IAgentDialogs::Kind::Login)) {
        DebugPrintA("ConsoleLogic: the sign-in dialog is not available\n");
        return;
    }
    // The stored account is UTF-8, while the dialog takes wide text.
    dialogs_.ShowLogin(Utf8ToWide(data_.loginInfo()->account));
}

void ConsoleLogic::ShowSettingsDlg()
{
    if (!dialogs_.Has(IAgentDialogs::Kind::Settings)) {
        DebugPrintA("ConsoleLogic: the settings dialog is not available\n");
        return;
    }
    dialogs_.ShowSettings();
}

void ConsoleLogic::ShowAboutDlg()
{
    if (!dialogs_.Has(IAgentDialogs::Kind::About)) {
        DebugPrintA("ConsoleLogic: the about dialog is not available\n");
        return;
    }
    dialogs_.ShowAbout();
}

void ConsoleLogic::OpenPersonalSafe()
{
    // Needs a running drive and a personal safe name. The folder must exist as a directory; the
    // error_code form makes a failed check answer false rather than throw.
    const std::filesystem::path root = session_.mountRoot ? session_.mountRoot() : std::filesystem::path();
    if (root.empty() || data_.personalSafeName.empty()) {
        DebugPrintA("ConsoleLogic: no drive is mounted; the personal safe cannot be opened\n");
        return;
    }
    const std::filesystem::path folder = root / std::filesystem::path(data_.personalSafeName);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return;
    opener_.OpenFolder(folder);
}

void ConsoleLogic::Exit()
{
    // Signs out first only when a session is there; the end follows either way.
    if (data_.userState() != 0) Call(session_.userLogout, "UserLogout");
    End();
}

void ConsoleLogic::OnEndSession(std::uint32_t flags)
{
    WriteErrorLog("[MSG] %s, %s(%d), shutting down(0x%08X).", kProgramVersion, "CConsoleDlg::WindowProc", __LINE__,
                  flags);
    // The flags are only logged; the sign-out and the end do not depend on them.
    if (data_.userState() != 0) Call(session_.userLogout, "UserLogout");
    End();
}

void ConsoleLogic::OnResume()
{
    WriteErrorLog("[MSG] %s, %s(%d), resumed windows.", kProgramVersion, "CConsoleDlg::WindowProc", __LINE__);
    // Only states 1 and 2 are signed out after a resume, and the program keeps running.
    if (data_.userState() == 1 || data_.userState() == 2) Call(session_.userLogout, "UserLogout");
}

void ConsoleLogic::End()
{
    // ended_ makes the upload stop, the tray removal and the end of the loop happen once, even
    // when both Exit and OnEndSession run.
    if (ended_) return;
    ended_ = true;
    if (services_.stopUpload) services_.stopUpload();
    tray_.Remove();
    sink_.EndLoop(0);
}

void ConsoleLogic::Call(const std::function<void()>& operation, const char* name)
{
    // Calling an empty std::function would throw bad_function_call, so an empty slot is only
    // traced by name.
    if (operation)
        operation();
    else
        DebugPrintA("ConsoleLogic: %s is not available\n", name);
}

} // namespace console
