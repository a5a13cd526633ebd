// The session's life cycle: the online and outdoor sign-ins, the heartbeat, the renewal of the
// session token, the refresh of the profile and the sign-out.
//
// A message box runs a nested loop in which timers fire and the logout hint can sign the user out.
// So every step that shows one walks data it holds itself (the profile is an immutable shared copy)
// and afterwards asks whether its session still runs before going on.

#include "agent/session/ConsoleLogic.h"

#include "Common/server/ServerClient.h"
#include "Common/util/Utils.h"
#include "agent/core/AppVersion.h"
#include "agent/core/ErrorLog.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/session/ServerFallback.h"
#include "agent/session/SessionRules.h"

#include <utility>

namespace console {

namespace {

// Text ids for LoadUiText and FormatUiText.
constexpr int kTextOnline = 19;
constexpr int kTextOutdoor = 20;
constexpr int kTextSignedOut = 22;
constexpr int kTextNoOutdoor = 23;
constexpr int kTextNasBoxFailed = 25;
constexpr int kTextShareFailed = 26;
constexpr int kTextCloudFailed = 600;
constexpr int kTextPersonalSafe = 17;
// The longest share name the sign-out cancels, as the system's path limit allows.
constexpr std::size_t kMaxShareName = 260;

// Shows the wait cursor for as long as it lives.
class WaitCursor {
public:
    // Turns the cursor on here and off in the destructor, so every return inside its scope
    // restores it; copies are deleted so only one object turns it off.
    explicit WaitCursor(IMessageSink& sink) : sink_(sink) { sink_.WaitCursor(true); }
    ~WaitCursor() { sink_.WaitCursor(false); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    IMessageSink& sink_;
};

// Like LogFailure, plus the server's code and message.
void LogRequestFailure(const char* operation, int line, std::int32_t errcode, const std::string& msg)
{
    WriteErrorLog("[ERROR] %s, %s(%d), msg=[%d]%s", kProgramVersion, operation, line, errcode, msg.c_str());
}

void LogFailure(const char* operation, int line)
{
    WriteErrorLog("[ERROR] %s, %s(%d)", kProgramVersion, operation, line);
}

} // namespace

// The stored lock-notify minutes (0 when unread) and the server's limit give the idle limit. With
// no limit or no period the timer is killed, so any check armed before stops firing.
void ConsoleLogic::ArmIdleCheck(bool outdoor, std::int64_t serverLimit)
{
    int stored = 0;
    const std::string account = data_.loginInfo() ? data_.loginInfo()->account : std::string();
    if (!GetLockNotifyTime(account, stored)) stored = 0;
    const std::optional<std::int64_t> minutes = IdleLimitMinutes(stored, serverLimit, outdoor);
    const std::optional<std::int64_t> period = minutes ? IdlePeriodMs(*minutes) : std::nullopt;
    if (period)
        timers_.SetTimer(kTimerIdleCheck, *period);
    else
        timers_.KillTimer(kTimerIdleCheck);
}

// Only an open settings dialog reloads its texts.
void ConsoleLogic::ReloadSettings()
{
    if (dialogs_.Has(IAgentDialogs::Kind::Settings)) dialogs_.ReloadTexts(IAgentDialogs::Kind::Settings);
}

// Signs in online. The state turns 1 before the first message box, so running() can be asked after
// each. Shares and readable NAS boxes are connected and recorded for sign-out; then the drive is
// built, mounted and opened.
void ConsoleLogic::OnOnlineLoginDone()
{
    if (data_.userState() != 0) {
        // A second drive would be mounted over the running session's.
        WriteErrorLog("[ERROR] %s, %s(%d), already signed in", kProgramVersion, "CConsoleDlg::OnOnlineLoginDone",
                      __LINE__);
        return;
    }
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (!login || !profile) {
        LogFailure("CConsoleDlg::OnOnlineLoginDone", __LINE__);
        return;
    }
    // Each sign-in and sign-out raises the serial, so running() holds only while this session is
    // the latest and online.
    const std::uint64_t serial = ++sessionSerial_;
    auto running = [this, serial] { return sessionSerial_ == serial && data_.userState() == 1; };

    data_.SetUserState(1);
    BuildTrayMenu();
    ArmIdleCheck(false, profile->AgentLockTime);
    if (profile->HeartBeatTime > 0) {
        timers_.SetTimer(kTimerHeartbeat, profile->HeartBeatTime);
    } else {
        // A timer of no period would fire as fast as the system allows: no heartbeat instead.
        timers_.KillTimer(kTimerHeartbeat);
        LogFailure("CConsoleDlg::OnOnlineLoginDone", __LINE__);
    }
    // Records the server's time of this sign-in for the account.
    SetLastLoginTime(login->account, profile->loginservertime);
    tray_.SetIcon(kIconSignedIn, LoadUiText(1));
    ShowBalloon(LoadUiText(kTextOnline));
    // true selects the delay used at sign-in.
    ScheduleTokenRenewal(true);
    ReloadSettings();

    WaitCursor cursor(sink_);
    // The lists walked are this profile's; a refresh meanwhile installs another copy.
    for (const SafetyBoxEntry& entry : profile->safetybox) {
        const DWORD result = ConnectNetworkShare(entry.address.c_str(), entry.mount_point_account.c_str(),
                                                 entry.mount_point_pwd.c_str());
        if (result == 0) {
            // Recorded so that UserLogout can cancel it.
            connectedShares_.push_back(entry.address);
            continue;
        }
        sink_.MessageBox(FormatUiText(kTextShareFailed, result));
        if (!running()) return;
    }
    for (const StrongBoxEntry& entry : profile->strongBox) {
        // Only readable boxes with NAS access get their own connection.
        if (entry.access_mode != kBoxAccessModeNas || (entry.attribute & kBoxAttributeRead) == 0) continue;
        const DWORD result =
            ConnectNetworkShare(entry.addr.c_str(), entry.nas_account.c_str(), entry.nas_password.c_str());
        if (result == 0) {
            connectedShares_.push_back(entry.addr);
            continue;
        }
        // Dropped before the box is shown, so that whatever runs in its loop sees the box gone.
        DropNasBox(entry);
        sink_.MessageBox(FormatUiText(kTextNasBoxFailed, Utf8ToWide(entry.name), result));
        if (!running()) return;
    }

    if (CreateMappingDisk()) {
        MountProfileSafeboxes();
        MountPersonalSafebox(false);
        StartMappingDiskThread();
        OpenSafeboxDrive();
        if (!running()) return;
    }
    // Reached also when the drive could not be created; the stored user state is written last.
    data_.personalSafeName = LoadUiText(kTextPersonalSafe);
    SetREGUserState(1);
}

// The profile is shared and immutable, so a copy is made, the read bit of each matching entry
// (same mode, address, name and folder) is cleared, and the copy is installed. Steps that read
// data_.userProfile() afterwards, such as MountProfileSafeboxes and OpenSafeboxDrive, skip the
// box; the caller's own pointer still sees the old copy.
void ConsoleLogic::DropNasBox(const StrongBoxEntry& box)
{
    const std::shared_ptr<const UserProfile> current = data_.userProfile();
    if (!current) return;
    auto copy = std::make_shared<UserProfile>(*current);
    bool changed = false;
    for (StrongBoxEntry& entry : copy->strongBox) {
        if (entry.access_mode == box.access_mode && entry.addr == box.addr && entry.name == box.name &&
            entry.dir_path == box.dir_path && entry.attribute != 0) {
            entry.attribute = 0;
            changed = true;
        }
    }
    if (changed) data_.ReplaceUserProfile(std::move(copy));
}

// Signs in outdoor: no server request, heartbeat, token renewal or shares, only the personal and
// cache boxes, for the time left of the stored period.
void ConsoleLogic::OnOfflineLoginDone()
{
    if (data_.userState() != 0) {
        WriteErrorLog("[ERROR] %s, %s(%d), already signed in", kProgramVersion, "CConsoleDlg::OnOfflineLoginDone",
                      __LINE__);
        return;
    }
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (!login || !profile) {
        LogFailure("CConsoleDlg::OnOfflineLoginDone", __LINE__);
        return;
    }
    std::int64_t start = 0;
    if (!GetOfflineTime(login->account, start)) {
        // No period was ever granted: refused like an expired one, and said so.
        data_.ClearUserInfo();
        ShowBalloon(LoadUiText(kTextNoOutdoor));
        return;
    }
    const std::optional<std::int64_t> left = OutdoorTimeLeft(start, profile->agent_offlinetime, data_.Now());
    if (!left) {
        // An expired period clears the stored offline profile and sets the start to
        // kOfflineNotAllowed.
        SetOfflineUserProfile(login->account, std::string());
        SetOfflineTime(login->account, settings::kOfflineNotAllowed);
        data_.ClearUserInfo();
        ShowBalloon(LoadUiText(kTextNoOutdoor));
        return;
    }
    const std::uint64_t serial = ++sessionSerial_;
    // The end timer runs for exactly the time left and is set before the state turns 2.
    timers_.SetTimer(kTimerOutdoorEnd, *left);
    data_.SetUserState(2);
    BuildTrayMenu();
    ArmIdleCheck(true, profile->AgentLockTime);
    tray_.SetIcon(kIconSignedIn, LoadUiText(1));
    ShowBalloon(LoadUiText(kTextOutdoor));
    ReloadSettings();

    WaitCursor cursor(sink_);
    if (CreateMappingDisk()) {
        MountPersonalSafebox(true);
        StartMappingDiskThread();
        OpenSafeboxDrive();
        // The same check as running() in the online sign-in, against state 2.
        if (sessionSerial_ != serial || data_.userState() != 2) return;
    }
    data_.personalSafeName = LoadUiText(kTextPersonalSafe);
    SetREGUserState(2);
}

// The delay comes from the current profile's token lifetime; without a profile nothing is
// scheduled.
void ConsoleLogic::ScheduleTokenRenewal(bool atSignIn)
{
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (!profile) return;
    timers_.SetTimer(kTimerRenewToken, RenewalDelayMs(profile->token.lifetime, atSignIn));
}

// Signs out first and only then shows the box; with no server message nothing is shown, whatever
// the code.
void ConsoleLogic::SignOutForCloudFailure(std::int32_t errcode, const std::string& msg)
{
    UserLogout();
    if (msg.empty()) return;
    sink_.MessageBox(FormatUiText(kTextCloudFailed, errcode) + L"\n" + Utf8ToWide(msg));
}

// Online only. Returns 1 when the token was renewed and, if the server flags a profile change, the
// refresh worked; 0 otherwise. A failed renewal signs the user out.
int ConsoleLogic::RenewSessionToken()
{
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (data_.userState() != 1 || !login || !profile) return 0;
    if (renewing_) {
        // Only a nested loop inside this renewal gets here; the running one schedules the next.
        LogFailure("CConsoleDlg::RenewSessionToken", __LINE__);
        return 0;
    }
    renewing_ = true;
    // Clears renewing_ on every return, including the early ones below.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{renewing_};

    WaitCursor cursor(sink_);
    bool profileUpdate = false;
    bool offlineProfileUpdate = false;
    SessionToken renewed;
    std::int32_t errcode = 0;
    std::string msg;
    const std::int32_t result = RequestWithServerFallback(
        *login,
        [&](const std::string& url, std::int32_t& code, std::string& text) {
            return static_cast<std::int32_t>(RequestRenewToken(url, login->account, profileUpdate,
                                                               offlineProfileUpdate, profile->token, renewed, code,
                                                               text));
        },
        errcode, msg);
    if (result != 0) {
        SignOutForCloudFailure(errcode, msg);
        return 0;
    }
    // The new token is stored before the next renewal is scheduled.
    data_.UpdateSessionToken(&renewed);
    ScheduleTokenRenewal(false);
    if (profileUpdate || offlineProfileUpdate) return RefreshUserProfile() ? 1 : 0;
    return 1;
}

// Online only. Each attempt starts from an empty profile, so nothing from a failed Server1 reply
// reaches Server2's. A reply without a token keeps the current one; failure signs the user out.
bool ConsoleLogic::RefreshUserProfile()
{
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (data_.userState() != 1 || !login || !profile) return false;

    WaitCursor cursor(sink_);
    UserProfile fresh;
    std::int32_t errcode = 0;
    std::string msg;
    const std::int32_t result = RequestWithServerFallback(
        *login,
        [&](const std::string& url, std::int32_t& code, std::string& text) {
            fresh = UserProfile{};
            return static_cast<std::int32_t>(
                RequestUserProfile(url, login->account, profile->token, fresh, code, text));
        },
        errcode, msg);
    if (result != 0) {
        SignOutForCloudFailure(errcode, msg);
        return false;
    }
    if (fresh.token.token.empty()) fresh.token = profile->token;
    data_.SetUserProfile(&fresh, false);
    return true;
}

// Online only. A failed status request is only logged, unlike renewal; a flagged profile change
// refreshes the profile and, when it has key pairs, reloads the drive's keys. False on any failed
// step.
bool ConsoleLogic::StartHeartBeat()
{
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    if (data_.userState() != 1 || !login) return false;
    std::int32_t profileUpdate = 0;
    std::int32_t errcode = 0;
    std::string msg;
    const std::int32_t result = RequestWithServerFallback(
        *login,
        [&](const std::string& url, std::int32_t& code, std::string& text) {
            return static_cast<std::int32_t>(RequestServerStatus(url, login->account, profileUpdate, code, text));
        },
        errcode, msg);
    if (result != 0) {
        LogRequestFailure("CConsoleDlg::StartHeartBeat", __LINE__, errcode, msg);
        return false;
    }
    if (profileUpdate == 0) return true;
    if (!RefreshUserProfile()) return false;
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    // A profile without key pairs leaves the drive's keys as they are.
    if (profile && !profile->rolekeypairs.empty() && !SetSafeboxKeyData()) return false;
    return true;
}

// Signs out whether or not the server can be told: the serial rises first so any sign-in step
// paused in a message box stops, a failed server logout is only logged, and the drive, timers,
// logout hint and shares are torn down before the user data is cleared.
void ConsoleLogic::UserLogout()
{
    ++sessionSerial_;
    const std::shared_ptr<const LoginInfo> login = data_.loginInfo();
    const std::shared_ptr<const UserProfile> profile = data_.userProfile();
    if (login) {
        WaitCursor cursor(sink_);
        // Without a profile an empty token is sent.
        const SessionToken token = profile ? profile->token : SessionToken{};
        std::int32_t errcode = 0;
        std::string msg;
        const std::int32_t result = RequestWithServerFallback(
            *login,
            [&](const std::string& url, std::int32_t& code, std::string& text) {
                return static_cast<std::int32_t>(RequestLogout(url, login->account, token, code, text));
            },
            errcode, msg);
        if (result != 0) LogRequestFailure("CConsoleDlg::UserLogout", __LINE__, errcode, msg);
    }
    if (data_.drive.Disk()) UnmountSafeboxDrive();
    // The outdoor period's start is left as it is: only online contact restarts it, so leaving
    // outdoor state (also at the period's end) never grants a new period.
    data_.SetUserState(0);
    BuildTrayMenu();
    // Every session timer is killed, the outdoor end included.
    for (int id : {kTimerRenewToken, kTimerOutdoorEnd, kTimerHeartbeat, kTimerIdleCheck}) timers_.KillTimer(id);
    dialogs_.DestroyCloudBrowser();
    if (dialogs_.Has(IAgentDialogs::Kind::LogoutHint)) dialogs_.StopLogoutHint();
    // The member is emptied before any cancel, so the loop walks its own list.
    const std::vector<std::string> shares = std::exchange(connectedShares_, {});
    for (const std::string& address : shares) {
        std::string name = "\\\\" + address;
        // A name over kMaxShareName characters is cut to that length.
        if (name.size() > kMaxShareName) name.resize(kMaxShareName);
        CancelNetworkShare(name.c_str(), true);
    }
    data_.ClearUserInfo();
    if (dialogs_.Has(IAgentDialogs::Kind::Settings)) {
        dialogs_.CleanCache();
        dialogs_.ReloadTexts(IAgentDialogs::Kind::Settings);
    }
    tray_.SetIcon(kIconSignedOut, LoadUiText(1));
    ShowBalloon(LoadUiText(kTextSignedOut));
    // The stored user state goes to 0 last, after everything else was torn down.
    SetREGUserState(0);
}

} // namespace console
