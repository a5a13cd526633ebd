#pragma once
// The agent's state: who is signed in and how, the language, the program's and the data folder's
// paths, the last account's sign-in data and the signed-in user's profile.
//
// Only the UI thread changes the state. The sign-in data and the profile never change once
// installed: a new token or a changed entry installs a new copy. After every change the UI thread
// publishes a session snapshot {userState, loginInfo, userProfile} in one swap, and every other
// thread (upload, cloud worker) reads only snapshots, which keep what they hold alive for as long
// as they hold it, whatever the UI thread installs or clears meanwhile.

#include "Common/server/UserProfile.h"
#include "agent/core/SessionDrive.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct LoginInfo {
    std::string account;
    std::string Server1; // every server request goes here first
    std::string Server2;
    int LoginTypes = 0;    // bits: 1 password, 2 one-time password, 4 certificate, 8 smart card
    int LastLoginType = 0; // one of those bits, or 0
};

struct SessionSnapshot {
    int userState = 0; // 0 signed out, 1 online, 2 outdoor
    std::shared_ptr<const LoginInfo> loginInfo;
    std::shared_ptr<const UserProfile> userProfile;
};

class ConsoleAppData {
public:
    ConsoleAppData();

    // 0 English, 1 Traditional Chinese, 2 Simplified Chinese. Texts read it at each load.
    std::atomic<int> language{0};
    std::string exePath;    // the agent's executable
    std::string dataFolder; // the user's data folder of the agent, ending with "/"
    std::wstring personalSafeName;
    // The drive of the session (mappingDisk) with its mount thread; replaced at each set-up.
    SessionDrive drive;

    // The UI thread's view; other threads use Snapshot().
    int userState() const { return userState_; }
    const std::shared_ptr<const LoginInfo>& loginInfo() const { return loginInfo_; }
    const std::shared_ptr<const UserProfile>& userProfile() const { return userProfile_; }

    std::shared_ptr<const SessionSnapshot> Snapshot() const;

    void SetUserState(int state);

    // 10000 for English, 20000 for Simplified Chinese, 0 otherwise: text n has the id
    // 10000 + n + this base.
    int GetStringIdBase() const;

    // Rebuilds the sign-in data from the registry's last account; false (nothing changed) when the
    // account, its servers or its sign-in types cannot be read.
    bool LoadLoginInfo();
    // Drops the sign-in data and the profile.
    void ClearUserInfo();
    // Installs a copy of the sign-in data with these sign-in types; nothing without sign-in data.
    void SetLoginTypes(int types);
    // Installs a copy of the profile without its token. Online (fromOutdoor false) it also stores
    // or destroys the outdoor copy, as the profile allows, and takes the profile's token. False only
    // for a null profile.
    bool SetUserProfile(const UserProfile* profile, bool fromOutdoor);
    // A given token replaces the installed profile's (true); either way the outdoor period
    // restarts now, or is marked unused when the profile allows no outdoor use. Without an installed
    // profile nothing changes and the answer is false.
    bool UpdateSessionToken(const SessionToken* token);
    // Installs an amended copy of the installed profile as it stands (no outdoor copy stored, no
    // period restarted); false, nothing changed, without an installed profile or for null.
    bool ReplaceUserProfile(std::shared_ptr<const UserProfile> profile);
    // Now on the clock of the outdoor period.
    std::int64_t Now() const { return clock_(); }

    // The clock of the outdoor period, milliseconds since 1970; tests set their own.
    void SetClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

private:
    void Publish();
    // Stores now, or the mark of no outdoor use, as the installed profile allows.
    void RestartOutdoorPeriod();
    std::string Account() const;

    int userState_ = 0;
    std::shared_ptr<const LoginInfo> loginInfo_;
    std::shared_ptr<const UserProfile> userProfile_;
    std::function<std::int64_t()> clock_;

    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const SessionSnapshot> snapshot_;
};

// The program's one state object.
ConsoleAppData& AppData();

// AppData().LoadLoginInfo().
bool LoadLoginInfo();

// The agent's data folder for this user, ending with "/": $TARVEL_DATA_DIR/Tarvel/ when that is
// set, else the user's data home + "/Tarvel/". Empty when no folder can be named.
std::string DefaultDataFolder();
