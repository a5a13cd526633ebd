/*
 * Builds a UserProfile from a JSON reply or a stored outdoor-mode profile. Each reading helper
 * reads one member through serverjson and passes the result to Need, which throws BadShape on
 * failure; ParseUserProfile catches that and Json::Exception and reports SERVER_BAD_RESPONSE, so
 * one ill-typed member anywhere ends the whole parse. ReadProfileObject reads the sections in a
 * fixed order into a copy of the caller's profile, which replaces the original only when
 * everything has been read. Text members are converted to the ANSI code page (Converted) except
 * those kept as UTF-8 (Utf8).
 */
#include "Common/server/UserProfile.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "Common/crypto/ZQ_PD_Base64.h"
#include "Common/server/JsonRead.h"
#include "Common/util/Utils.h"

namespace sj = tarvel::serverjson;

namespace {

// The msg of every parse failure, whichever member failed.
constexpr const char* kParseFailure = "Failed to parse response";

// Thrown inside the parser only, for a member of a type the profile cannot take.
struct BadShape {};

void Need(bool ok)
{
    if (!ok) throw BadShape{};
}

std::string ToAnsi(const std::string& utf8)
{
    std::string out;
    // A failed conversion gives empty text rather than a partial one.
    if (Utf8ToAnsi(utf8.c_str(), out) == 0) out.clear();
    return out;
}

std::string Converted(const Json::Value& obj, const char* key)
{
    std::string text;
    Need(sj::ReadString(obj, key, text));
    return ToAnsi(text);
}

std::string Utf8(const Json::Value& obj, const char* key)
{
    std::string text;
    Need(sj::ReadString(obj, key, text));
    return text;
}

std::int32_t Int32(const Json::Value& obj, const char* key)
{
    std::int32_t v = 0;
    Need(sj::ReadInt32(obj, key, v));
    return v;
}

std::int64_t Int64(const Json::Value& obj, const char* key)
{
    std::int64_t v = 0;
    Need(sj::ReadInt64(obj, key, v));
    return v;
}

const Json::Value* List(const Json::Value& obj, const char* key)
{
    const Json::Value* list = nullptr;
    Need(sj::ReadList(obj, key, list));
    return list;
}

template <typename Fn>
void ForEach(const Json::Value& obj, const char* key, Fn fn)
{
    // When List gives no list, the callback never runs.
    if (const Json::Value* list = List(obj, key)) {
        for (Json::ArrayIndex i = 0; i < list->size(); ++i) fn((*list)[i]);
    }
}

// Compared without regard to case: "R|W" gives 3, and "extend" gives 128 only for sub-folder rules
// (0 for a box); any other text gives 0.
std::int32_t MapAttribute(const std::string& text, bool subFolder)
{
    if (strcasecmp(text.c_str(), "r") == 0) return kBoxAttributeRead;
    if (strcasecmp(text.c_str(), "r|w") == 0) return kBoxAttributeRead | kBoxAttributeWrite;
    if (subFolder && strcasecmp(text.c_str(), "extend") == 0) return kSubFolderAttributeExtend;
    return 0;
}

std::string OrDefaultRegistration(std::string value)
{
    // An empty id or secret selects the program's own registration ("default").
    return value.empty() ? std::string(kCloudDefaultRegistration) : value;
}

// A name key that does not decode to at least 32 bytes gives a zero key rather than a partial one.
std::array<unsigned char, 32> DecodeNameKey(const std::string& text)
{
    std::array<unsigned char, 32> key{};
    ByteVec decoded;
    try {
        ZQ_PD_Base64 base64;
        // A decode failure and a thrown exception both leave the decoded bytes empty, so the key
        // stays zero.
        if (!base64.DecodeUrlSafe(text, decoded, 0)) decoded.clear();
    } catch (const std::exception&) {
        decoded.clear();
    }
    // Longer input keeps only the first 32 bytes: 48 decoded bytes give bytes 0 to 31, 16 give an
    // all-zero key.
    if (decoded.size() >= key.size()) std::copy_n(decoded.begin(), key.size(), key.begin());
    return key;
}

std::int64_t HeartBeatOrDefault(std::int64_t value)
{
    // 0 or a negative period becomes 300000.
    return value > 0 ? value : kDefaultHeartBeatTimeMs;
}

std::int32_t ClampToInt32(std::int64_t value)
{
    // Out-of-range values are pinned to the int32 limits, e.g. 3000000000 becomes 2147483647.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The entry of this agent's kind in "agentinfo" (the first one; other agents' entries are not ours).
void ReadAgentInfo(const Json::Value& p, UserProfile& profile)
{
    bool agentFound = false;
    ForEach(p, "agentinfo", [&](const Json::Value& entry) {
        // Entries after the first match are not read at all, so their types cannot fail the parse.
        if (agentFound) return;
        const std::string name = Converted(entry, "agent_name");
        // Every entry up to the match has its agent_name read, so an ill-typed name in an earlier
        // entry still fails the parse; non-matching entries' flags are never read.
        if (strcasecmp(name.c_str(), kPcAgentName) != 0) return;
        agentFound = true;
        bool flag = false;
        Need(sj::ReadBool(entry, "agent_offlineflag", flag));
        profile.agent_offlineflag = flag;
        profile.agent_offlinetime = Int64(entry, "agent_offlinetime");
        profile.agent_name = name;
    });
}

SafetyBoxEntry ReadSafetyBox(const Json::Value& entry)
{
    SafetyBoxEntry box;
    box.address = Converted(entry, "address");
    box.name = Converted(entry, "name");
    box.mount_point_pwd = Converted(entry, "mount_point_pwd");
    box.mount_point_account = Converted(entry, "mount_point_account");
    return box;
}

StrongBoxEntry ReadStrongBox(const Json::Value& entry)
{
    StrongBoxEntry box;
    box.level = Int32(entry, "level");
    box.enc_name_flag = Int32(entry, "enc_name_flag") != 0;
    box.box_status = Int32(entry, "box_status");
    box.name = Converted(entry, "name");
    box.attribute = MapAttribute(Converted(entry, "attribute"), false);
    box.cld_name = Converted(entry, "cld_name");
    box.access_mode = Int32(entry, "access_mode");
    // The NAS fields are read, in UTF-8, only in NAS mode; in other modes their types are never
    // checked.
    if (box.access_mode == kBoxAccessModeNas) {
        box.addr = Utf8(entry, "addr");
        box.dir_path = Utf8(entry, "dir_path");
        box.nas_account = Utf8(entry, "nas_account");
        box.nas_password = Utf8(entry, "nas_password");
    }
    return box;
}

SubFolderRule ReadSubFolderRule(const Json::Value& entry)
{
    SubFolderRule rule;
    rule.level = Int32(entry, "level");
    const std::string path = Utf8(entry, "path");
    // A path that fails UTF-8 conversion is kept as an empty path, not a parse failure.
    if (MultiByteToWide(CP_UTF8, path.c_str(), rule.path) == 0) rule.path.clear();
    rule.attribute = MapAttribute(Converted(entry, "attribute"), true);
    return rule;
}

CloudToken ReadCloudToken(const Json::Value& entry)
{
    CloudToken token;
    token.cld_alias_name = Converted(entry, "cld_alias_name");
    token.cldaccesstkn_str = Converted(entry, "cldaccesstkn_str");
    token.cld_type = Int32(entry, "cld_type");
    token.refreshToken = Converted(entry, "refreshToken");
    token.client_id_key = OrDefaultRegistration(Converted(entry, "client_id_key"));
    token.client_secret = OrDefaultRegistration(Converted(entry, "client_secret"));
    token.remaining_time = Int64(entry, "remaining_time");
    return token;
}

// A role key of a level, or the name key (level -1); other levels are not kept.
void ReadRoleKeyPair(const Json::Value& entry, UserProfile& profile)
{
    RoleKeyPair pair;
    // "AES" in any case gives 20; every other algorithm name gives 0.
    pair.keyalgo = strcasecmp(Converted(entry, "keyalgo").c_str(), "AES") == 0 ? kKeyAlgoAes : 0;
    pair.keylen = Int32(entry, "keylen");
    pair.key_level = Int32(entry, "key_level");
    pair.prikey = Converted(entry, "prikey");
    // Levels 0 and below other than -1 are dropped; with several -1 entries the last one sets the
    // name key.
    if (pair.key_level > 0) profile.rolekeypairs.push_back(std::move(pair));
    else if (pair.key_level == -1) profile.nameKey = DecodeNameKey(pair.prikey);
}

// "sysConfig", when there is one, must be an object; without it every setting takes its default.
void ReadSysConfig(const Json::Value& p, UserProfile& profile)
{
    const Json::Value* sys = nullptr;
    bool hasSys = false;
    Need(sj::HasMember(p, "sysConfig", hasSys));
    // An empty value stands in for a missing "sysConfig", so the same reads run on it as on a real
    // one.
    static const Json::Value kNoMembers;
    if (hasSys) {
        sys = &p["sysConfig"];
        Need(sys->isObject());
    } else {
        sys = &kNoMembers;
    }
    std::int64_t heartBeat = 0, lockTime = 0;
    Need(sj::ReadDecimal(*sys, "HeartBeatTime", heartBeat));
    Need(sj::ReadDecimal(*sys, "AgentLockTime", lockTime));
    // E.g. HeartBeatTime 0 gives 300000, and AgentLockTime 5000000000 gives 2147483647.
    profile.HeartBeatTime = HeartBeatOrDefault(heartBeat);
    profile.AgentLockTime = ClampToInt32(lockTime);
    profile.ProxyUrl = Utf8(*sys, "ProxyUrl");
}

void ReadProfileObject(const Json::Value& p, UserProfile& profile)
{
    // The sections are read in this order, and each list is appended to whatever entries the
    // profile already held.
    profile.role_level = Int32(p, "role_level");
    profile.role_name = Converted(p, "role_name");
    ReadAgentInfo(p, profile);
    ForEach(p, "safetybox", [&](const Json::Value& entry) { profile.safetybox.push_back(ReadSafetyBox(entry)); });
    ForEach(p, "strongBox", [&](const Json::Value& entry) { profile.strongBox.push_back(ReadStrongBox(entry)); });
    ForEach(p, "subFolderRules",
            [&](const Json::Value& entry) { profile.subFolderRules.push_back(ReadSubFolderRule(entry)); });
    ForEach(p, "cldtkn", [&](const Json::Value& entry) { profile.cldtkn.push_back(ReadCloudToken(entry)); });
    ForEach(p, "rolekeypairs", [&](const Json::Value& entry) { ReadRoleKeyPair(entry, profile); });
    ReadSysConfig(p, profile);
}

}  // namespace

ServerResult ParseUserProfile(const char* text, UserProfile& profile, std::int32_t& errcode, std::string& msg,
                              bool offline)
{
    // Every parse failure sets both errcode and msg, unlike a server-reported error, which keeps
    // the reply's own msg.
    auto badResponse = [&] {
        errcode = SERVER_BAD_RESPONSE;
        msg = kParseFailure;
        return SERVER_BAD_RESPONSE;
    };
    Json::Value root;
    if (!sj::Parse(text, root) || !root.isObject()) return badResponse();

    // Built aside and moved in at the end, so a reply that fails half-way leaves the caller's profile
    // as it was.
    UserProfile parsed = profile;
    try {
        if (!offline) {
            bool hasErrcode = false;
            std::int32_t code = 0;
            std::string text;
            Need(sj::HasMember(root, "errcode", hasErrcode));
            Need(sj::ReadInt32(root, "errcode", code));
            Need(sj::ReadString(root, "msg", text));
            // A missing errcode gives -1; any non-zero value returns before the profile is
            // touched.
            errcode = hasErrcode ? code : -1;
            msg = text;
            if (errcode != 0) return SERVER_REPORTED_ERROR;

            bool hasProfile = false;
            Need(sj::HasMember(root, "user_profile", hasProfile));
            static const Json::Value kNoMembers;
            // A reply without "user_profile" reads the sections from an empty value; an inner
            // value that is neither an object nor null fails the parse.
            const Json::Value& p = hasProfile ? root["user_profile"] : kNoMembers;
            Need(p.isObject() || p.isNull());
            // The token, login time and outdoor-mode text come from the top level, before the
            // inner profile's sections.
            parsed.loginservertime = Int64(root, "loginservertime");
            parsed.token.lifetime = Int64(root, "quorvtkn_duedate");
            parsed.token.token = Utf8(root, "quorvtkn");
            parsed.offline_user_profile = Utf8(root, "offline_user_profile");
            ReadProfileObject(p, parsed);
        } else {
            // An outdoor-mode profile is the inner object itself: no envelope, and the token,
            // login time and outdoor-mode text keep their old values.
            ReadProfileObject(root, parsed);
        }
    } catch (const BadShape&) {
        return badResponse();
    } catch (const Json::Exception&) {
        return badResponse();
    }
    // The only point where the caller's profile changes.
    profile = std::move(parsed);
    return SERVER_OK;
}
