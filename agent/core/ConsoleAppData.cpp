/*
 * Holds the agent's session state for the UI thread and hands other threads immutable snapshots of
 * it. Every setter swaps in a new LoginInfo or UserProfile and then calls Publish, which packs
 * userState_, loginInfo_ and userProfile_ into one shared SessionSnapshot under snapshotMutex_.
 * Profile changes also keep the registry's outdoor copy and outdoor time in step through
 * SetOfflineUserProfile and SetOfflineTime.
 */
#include "agent/core/ConsoleAppData.h"

#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/RegistrySettings.h"
#include "platform/desktop/DesktopSystem.h"

#include <cstdlib>
#include <utility>

ConsoleAppData::ConsoleAppData() : clock_([] { return static_cast<std::int64_t>(GetCurrentTimeMs()); })
{
    // Starting with an empty snapshot means Snapshot() has something to return before the first
    // Publish.
    snapshot_ = std::make_shared<const SessionSnapshot>();
}

std::shared_ptr<const SessionSnapshot> ConsoleAppData::Snapshot() const
{
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

void ConsoleAppData::Publish()
{
    // The snapshot is built outside the lock, so the mutex covers only the pointer swap.
    auto next = std::make_shared<const SessionSnapshot>(SessionSnapshot{userState_, loginInfo_, userProfile_});
    std::shared_ptr<const SessionSnapshot> previous;
    {
        std::lock_guard lock(snapshotMutex_);
        previous = std::exchange(snapshot_, std::move(next));
    }
    // `previous` may hold the last reference to an old profile; it goes outside the lock.
}

void ConsoleAppData::SetUserState(int state)
{
    userState_ = state;
    Publish();
}

int ConsoleAppData::GetStringIdBase() const
{
    // Language 1 (Traditional Chinese) falls to the default and gets base 0.
    switch (language.load()) {
    case 0: return 10000;
    case 2: return 20000;
    default: return 0;
    }
}

bool ConsoleAppData::LoadLoginInfo()
{
    auto info = std::make_shared<LoginInfo>();
    if (!GetLastAccount(info->account)) return false;
    if (!GetServerUrl(info->account, info->Server1, info->Server2)) return false;
    if (!GetLoginTypes(info->account, info->LoginTypes)) return false;
    // Without a stored last type, the lowest set bit of LoginTypes is used: LoginTypes 6 (one-time
    // password and certificate) gives 2, and LoginTypes 0 leaves 0.
    if (!GetLastLoginType(info->account, info->LastLoginType)) {
        info->LastLoginType = 0;
        for (int bit : {1, 2, 4, 8}) {
            if (info->LoginTypes & bit) {
                info->LastLoginType = bit;
                break;
            }
        }
    }
    loginInfo_ = std::move(info);
    Publish();
    return true;
}

void ConsoleAppData::SetLoginTypes(int types)
{
    if (!loginInfo_) return;
    auto info = std::make_shared<LoginInfo>(*loginInfo_);
    info->LoginTypes = types;
    loginInfo_ = std::move(info);
    Publish();
}

void ConsoleAppData::ClearUserInfo()
{
    loginInfo_.reset();
    userProfile_.reset();
    Publish();
}

bool ConsoleAppData::SetUserProfile(const UserProfile* profile, bool fromOutdoor)
{
    if (!profile) return false;
    auto copy = std::make_shared<UserProfile>(*profile);
    if (!fromOutdoor) {
        // The outdoor copy is written, or destroyed when the profile disallows outdoor use, before
        // the new profile is installed.
        SetOfflineUserProfile(Account(), profile->agent_offlineflag ? profile->offline_user_profile : std::string());
    } else {
        copy->token = SessionToken{}; // an outdoor sign-in has no session on the server
    }
    // Online, the copy is published with its token at once, so no reader sees it without one.
    userProfile_ = std::move(copy);
    Publish();
    // This runs after the install because RestartOutdoorPeriod reads userProfile_ to decide
    // between now and kOfflineNotAllowed.
    if (!fromOutdoor) RestartOutdoorPeriod();
    return true;
}

bool ConsoleAppData::UpdateSessionToken(const SessionToken* token)
{
    if (!userProfile_) return false;
    if (token) {
        auto copy = std::make_shared<UserProfile>(*userProfile_);
        copy->token = *token;
        userProfile_ = std::move(copy);
        Publish();
    }
    // A null token still restarts the period, but the answer is false.
    RestartOutdoorPeriod();
    return token != nullptr;
}

bool ConsoleAppData::ReplaceUserProfile(std::shared_ptr<const UserProfile> profile)
{
    if (!userProfile_ || !profile) return false;
    userProfile_ = std::move(profile);
    Publish();
    return true;
}

void ConsoleAppData::RestartOutdoorPeriod()
{
    // Callers must have installed a profile first, because userProfile_ is dereferenced without a
    // check.
    SetOfflineTime(Account(), userProfile_->agent_offlineflag ? clock_() : settings::kOfflineNotAllowed);
}

std::string ConsoleAppData::Account() const { return loginInfo_ ? loginInfo_->account : std::string(); }

ConsoleAppData& AppData()
{
    static ConsoleAppData data;
    return data;
}

bool LoadLoginInfo() { return AppData().LoadLoginInfo(); }

std::string DefaultDataFolder()
{
    std::string base;
    if (const char* dir = std::getenv("TARVEL_DATA_DIR"); dir && *dir)
        base = dir;
    else
        base = platform::desktop::DataHomeFolder();
    // A base of "/data" gives "/data/Tarvel/", and "/data/" gives the same result.
    if (base.empty()) return {};
    if (base.back() != '/') base.push_back('/');
    return base + "Tarvel/";
}
