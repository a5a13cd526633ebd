#pragma once
// The signed-in user's profile as the company server states it, and the parser that builds it from
// the server's reply or from the stored outdoor-mode profile.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/server/ServerResult.h"

// One file-server share that the drive set-up connects. Text in the ANSI code page.
struct SafetyBoxEntry {
    std::string address;
    std::string name;
    std::string mount_point_pwd;
    std::string mount_point_account;
};

// Attribute bits of a box or sub-folder rule.
constexpr std::int32_t kBoxAttributeRead = 1;
constexpr std::int32_t kBoxAttributeWrite = 2;
constexpr std::int32_t kSubFolderAttributeExtend = 128;

// Access mode of a box that lives in a folder on a network file server.
constexpr std::int32_t kBoxAccessModeNas = 1;

// One safe box.
struct StrongBoxEntry {
    std::int32_t level = 0;
    bool enc_name_flag = false;  // names in the box are encrypted
    std::string name;            // ANSI code page
    std::int32_t attribute = 0;  // kBoxAttributeRead | kBoxAttributeWrite
    std::string cld_name;        // the CloudToken alias that holds the box; empty for other boxes
    std::int32_t box_status = 0;
    std::int32_t access_mode = 0;
    // Only filled when access_mode is kBoxAccessModeNas; UTF-8.
    std::string addr;
    std::string dir_path;
    std::string nas_account;
    std::string nas_password;
};

struct SubFolderRule {
    std::int32_t level = 0;
    std::wstring path;
    std::int32_t attribute = 0;  // as StrongBoxEntry, plus kSubFolderAttributeExtend
};

// Cloud provider of a CloudToken.
constexpr std::int32_t kCloudTypeDropbox = 1;
constexpr std::int32_t kCloudTypeGoogleDrive = 2;
constexpr std::int32_t kCloudTypeOneDrive = 3;

// The client id or secret that selects the program's own registration with the provider.
inline constexpr const char* kCloudDefaultRegistration = "default";

struct CloudToken {
    std::string cld_alias_name;
    std::string cldaccesstkn_str;  // the access token
    std::int32_t cld_type = 0;
    std::string refreshToken;
    std::int64_t remaining_time = 0;
    std::string client_id_key;  // kCloudDefaultRegistration when the server gave none
    std::string client_secret;  // likewise
};

constexpr std::int32_t kKeyAlgoAes = 20;

// One level key.
struct RoleKeyPair {
    std::int32_t keyalgo = 0;  // kKeyAlgoAes, or 0 for any other algorithm
    std::int32_t keylen = 0;
    std::int32_t key_level = 0;
    std::string prikey;  // the key in Base64 text
};

constexpr std::int64_t kDefaultHeartBeatTimeMs = 300000;
constexpr std::int32_t kDefaultAgentLockTimeMin = 300;

struct UserProfile {
    std::int32_t role_level = 0;
    std::string role_name;  // ANSI code page
    std::int64_t loginservertime = 0;
    std::string offline_user_profile;  // the outdoor-mode profile text as the server sent it
    SessionToken token;
    bool agent_offlineflag = false;  // outdoor mode allowed
    std::int64_t agent_offlinetime = 0;
    std::string agent_name;
    std::vector<SafetyBoxEntry> safetybox;
    std::vector<StrongBoxEntry> strongBox;
    std::vector<SubFolderRule> subFolderRules;
    std::vector<CloudToken> cldtkn;
    std::vector<RoleKeyPair> rolekeypairs;  // only keys of levels above 0
    // Always positive: a missing or non-positive period would make the heartbeat timer fire
    // without pause, so the parser keeps the default then.
    std::int64_t HeartBeatTime = kDefaultHeartBeatTimeMs;
    std::int32_t AgentLockTime = kDefaultAgentLockTimeMin;  // minutes
    std::string ProxyUrl;                                   // UTF-8
    std::array<unsigned char, 32> nameKey{};                // zero when the profile has none
};

// The agent entry whose outdoor-mode settings apply to this program (compared without regard to case).
inline constexpr const char* kPcAgentName = "PC Agent";

// text is a server reply ("auth_account", "get_userprofile") when offline is false, an outdoor-mode
// profile (the reply's inner "user_profile" object) when true. Returns SERVER_OK,
// SERVER_BAD_RESPONSE (not JSON, or a member of a type the profile cannot take; msg "Failed to parse
// response") or SERVER_REPORTED_ERROR (errcode from the reply, -1 when missing). On SERVER_OK the
// profile's lists are appended to and the scalar fields read are overwritten; on failure the profile
// is left as it was.
ServerResult ParseUserProfile(const char* text, UserProfile& profile, std::int32_t& errcode, std::string& msg,
                              bool offline);
