// The profile parser over hand-written replies: one full reply, then one row per edge.

#include "Common/server/UserProfile.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The key bytes 0x00..0x1F, URL-safe Base64 without padding.
constexpr const char* kNameKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 0xFF down to 0xE0.
constexpr const char* kOtherNameKeyText = "__79_Pv6-fj39vX08_Lx8O_u7ezr6uno5-bl5OPi4eA";

// Builds 32 bytes where byte i is first + step * i, reduced modulo 256 by the cast, so Ramp(0, 1)
// gives 0x00..0x1F and Ramp(0xFF, -1) gives 0xFF, 0xFE, ... down to 255 - 31 = 0xE0, the bytes the
// two key texts above encode.
std::array<unsigned char, 32> Ramp(unsigned char first, int step)
{
    std::array<unsigned char, 32> k{};
    // The sum is formed in int, so a negative step never underflows; the cast keeps only its low 8
    // bits.
    for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(first + step * i);
    return k;
}

// Value-initialized array that nameKey is compared against when the reply's name key entry is
// missing or rejected, showing the member kept its initial value.
const std::array<unsigned char, 32> kZeroKey{};

const char* kFullReply = R"({
  "errcode": 0, "msg": "ok",
  "loginservertime": 1700000000000,
  "quorvtkn": "TOKEN-1", "quorvtkn_duedate": 3600000,
  "offline_user_profile": "ENCRYPTED==",
  "user_profile": {
    "role_level": 3, "role_name": "Ing\u00e9nieur",
    "agentinfo": [
      {"agent_name": "Mobile Agent", "agent_offlineflag": true, "agent_offlinetime": 1},
      {"agent_name": "pc agent", "agent_offlineflag": true, "agent_offlinetime": 86400},
      {"agent_name": "PC Agent", "agent_offlineflag": false, "agent_offlinetime": 5}
    ],
    "safetybox": [
      {"address": "\\\\nas1\\share", "name": "Share", "mount_point_pwd": "pw", "mount_point_account": "acct"}
    ],
    "strongBox": [
      {"level": 2, "enc_name_flag": 1, "box_status": 4, "name": "Finance", "attribute": "R|W", "cld_name": "",
       "access_mode": 1, "addr": "10.0.0.8", "dir_path": "/vol/fin", "nas_account": "svc", "nas_password": "p\u00e4"},
      {"level": 1, "enc_name_flag": 0, "name": "Cloud box", "attribute": "r", "cld_name": "dropbox-main",
       "access_mode": 2, "addr": "x", "dir_path": "x", "nas_account": "x", "nas_password": "x"},
      {"level": 0, "name": "WriteOnly", "attribute": "w"}
    ],
    "subFolderRules": [
      {"level": 3, "path": "Finance\\Pl\u00e4ne", "attribute": "EXTEND"},
      {"level": 1, "path": "x", "attribute": "r"}
    ],
    "cldtkn": [
      {"cld_alias_name": "dropbox-main", "cldaccesstkn_str": "AT", "cld_type": 1, "refreshToken": "RT",
       "client_id_key": "", "client_secret": "", "remaining_time": 14400},
      {"cld_alias_name": "gd", "cldaccesstkn_str": "AT2", "cld_type": 2, "refreshToken": "RT2",
       "client_id_key": "id", "client_secret": "sec", "remaining_time": 5000000000}
    ],
    "rolekeypairs": [
      {"keyalgo": "aes", "keylen": 256, "key_level": 2, "prikey": "S2V5Mg=="},
      {"keyalgo": "RSA2048", "keylen": 2048, "key_level": 1, "prikey": "S2V5MQ=="},
      {"keyalgo": "AES", "keylen": 256, "key_level": -1, "prikey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
      {"keyalgo": "AES", "keylen": 256, "key_level": 0, "prikey": "Wg=="},
      {"keyalgo": "AES", "keylen": 256, "key_level": -2, "prikey": "Wg=="}
    ],
    "sysConfig": {"HeartBeatTime": "120000", "AgentLockTime": 15, "ProxyUrl": "https://proxy.example/p"}
  }
})";

TEST(UserProfileTest, FullReply)
{
    UserProfile p;
    // Seeded with -99 so the check below shows the parser wrote the 0 from the reply.
    std::int32_t errcode = -99;
    std::string msg;
    // ASSERT stops the test here on failure, since the checks below would read an unfilled
    // profile; the message explains why.
    ASSERT_EQ(ParseUserProfile(kFullReply, p, errcode, msg, false), SERVER_OK) << msg;
    EXPECT_EQ(errcode, 0);
    EXPECT_EQ(msg, "ok");
    EXPECT_EQ(p.loginservertime, 1700000000000);
    EXPECT_EQ(p.token.token, "TOKEN-1");
    EXPECT_EQ(p.token.lifetime, 3600000);
    EXPECT_EQ(p.offline_user_profile, "ENCRYPTED==");
    EXPECT_EQ(p.role_level, 3);
    EXPECT_EQ(p.role_name, "Ing\xC3\xA9nieur");

    // The first entry named "PC Agent" in any letter case decides.
    EXPECT_TRUE(p.agent_offlineflag);
    EXPECT_EQ(p.agent_offlinetime, 86400);
    // The name is kept as the reply spelled it, not in the case used for matching; the later "PC
    // Agent" entry (false, 5) is ignored.
    EXPECT_EQ(p.agent_name, "pc agent");

    ASSERT_EQ(p.safetybox.size(), 1u);
    // The JSON text \\\\nas1\\share decodes to two leading backslashes and one before share, the
    // same bytes as this C++ literal.
    EXPECT_EQ(p.safetybox[0].address, "\\\\nas1\\share");
    EXPECT_EQ(p.safetybox[0].name, "Share");
    EXPECT_EQ(p.safetybox[0].mount_point_pwd, "pw");
    EXPECT_EQ(p.safetybox[0].mount_point_account, "acct");

    ASSERT_EQ(p.strongBox.size(), 3u);
    const StrongBoxEntry& nas = p.strongBox[0];
    EXPECT_EQ(nas.level, 2);
    EXPECT_TRUE(nas.enc_name_flag);
    EXPECT_EQ(nas.box_status, 4);
    EXPECT_EQ(nas.name, "Finance");
    // "R|W" maps to 3 and "r" to 1; judging by these rows, the attribute text is matched without
    // regard to letter case.
    EXPECT_EQ(nas.attribute, 3);
    // An empty cld_name stays empty; only the cloud token's client fields get a default.
    EXPECT_EQ(nas.cld_name, "");
    EXPECT_EQ(nas.access_mode, 1);
    EXPECT_EQ(nas.addr, "10.0.0.8");
    EXPECT_EQ(nas.dir_path, "/vol/fin");
    EXPECT_EQ(nas.nas_account, "svc");
    // Non-ASCII in a password is decoded to UTF-8 like any other string.
    EXPECT_EQ(nas.nas_password, "p\xC3\xA4");
    const StrongBoxEntry& cloud = p.strongBox[1];
    EXPECT_FALSE(cloud.enc_name_flag);
    EXPECT_EQ(cloud.attribute, 1);
    EXPECT_EQ(cloud.cld_name, "dropbox-main");
    EXPECT_EQ(cloud.access_mode, 2);
    // With access_mode 2 the address, path, account and password from the reply are dropped, even
    // though the reply filled them with "x".
    EXPECT_EQ(cloud.addr + cloud.dir_path + cloud.nas_account + cloud.nas_password, "");
    EXPECT_EQ(p.strongBox[2].attribute, 0); // "w" alone grants nothing
    // An entry with no access_mode gets 0.
    EXPECT_EQ(p.strongBox[2].access_mode, 0);

    ASSERT_EQ(p.subFolderRules.size(), 2u);
    EXPECT_EQ(p.subFolderRules[0].level, 3);
    // Subfolder paths are stored as wide strings, so the UTF-8 from the reply is widened and the ä
    // survives as one character.
    EXPECT_EQ(p.subFolderRules[0].path, L"Finance\\Pl\u00E4ne");
    // "EXTEND" gives 128 in a subfolder rule, while the same word in a strongBox entry gives 0
    // (see the attribute map row).
    EXPECT_EQ(p.subFolderRules[0].attribute, 128);
    EXPECT_EQ(p.subFolderRules[1].attribute, 1);

    ASSERT_EQ(p.cldtkn.size(), 2u);
    EXPECT_EQ(p.cldtkn[0].cld_alias_name, "dropbox-main");
    EXPECT_EQ(p.cldtkn[0].cldaccesstkn_str, "AT");
    EXPECT_EQ(p.cldtkn[0].cld_type, 1);
    EXPECT_EQ(p.cldtkn[0].refreshToken, "RT");
    // Empty client_id_key and client_secret are replaced with "default"; non-empty ones below are
    // kept.
    EXPECT_EQ(p.cldtkn[0].client_id_key, "default");
    EXPECT_EQ(p.cldtkn[0].client_secret, "default");
    EXPECT_EQ(p.cldtkn[0].remaining_time, 14400);
    EXPECT_EQ(p.cldtkn[1].client_id_key, "id");
    EXPECT_EQ(p.cldtkn[1].client_secret, "sec");
    // remaining_time is held in 64 bits: 5000000000 is above INT32_MAX and comes back unchanged.
    EXPECT_EQ(p.cldtkn[1].remaining_time, 5000000000);

    // Only levels above 0 are level keys; -1 is the name key; 0 and -2 are dropped.
    ASSERT_EQ(p.rolekeypairs.size(), 2u);
    // "aes" maps to 20 and "RSA2048" to 0, and the kept keys stay in reply order (level 2, then
    // level 1).
    EXPECT_EQ(p.rolekeypairs[0].keyalgo, 20);
    EXPECT_EQ(p.rolekeypairs[0].keylen, 256);
    EXPECT_EQ(p.rolekeypairs[0].key_level, 2);
    EXPECT_EQ(p.rolekeypairs[0].prikey, "S2V5Mg==");
    EXPECT_EQ(p.rolekeypairs[1].keyalgo, 0);
    EXPECT_EQ(p.rolekeypairs[1].key_level, 1);
    // The level -1 entry is decoded from URL-safe Base64 without padding into nameKey instead of
    // joining rolekeypairs.
    EXPECT_EQ(p.nameKey, Ramp(0, 1));

    // HeartBeatTime arrives as the string "120000" and AgentLockTime as a number; both end up
    // numeric.
    EXPECT_EQ(p.HeartBeatTime, 120000);
    EXPECT_EQ(p.AgentLockTime, 15);
    EXPECT_EQ(p.ProxyUrl, "https://proxy.example/p");
}

// Each row is one reply (or stored outdoor profile) and what it must give.
TEST(UserProfileTest, EdgeRows)
{
    // One case: the reply text, the offline flag, the expected result and out-values, and an
    // optional check of the filled profile.
    struct Row {
        const char* name;
        bool offline;
        std::string text;
        ServerResult result;
        std::int32_t errcode; // -99: untouched
        std::string msg;      // "<kept>": untouched
        std::function<void(const UserProfile&)> check;
    };
    // Wraps members into a reply with errcode 0, so each row states only the members under test.
    auto profile = [](const std::string& inner) { return R"({"errcode":0,"user_profile":{)" + inner + "}}"; };
    auto keys = [&](const std::string& entries) { return profile(R"("rolekeypairs":[)" + entries + "]"); };
    // Builds a level -1 entry whose prikey is the given text, the one entry the parser decodes
    // into nameKey.
    auto nameKeyEntry = [](const std::string& text) {
        return R"({"keyalgo":"AES","keylen":256,"key_level":-1,"prikey":")" + text + R"("})";
    };
    // The value is inserted unquoted, so the caller chooses between a JSON number and a JSON
    // string.
    auto heartBeat = [&](const std::string& value) {
        return profile(R"("sysConfig":{"HeartBeatTime":)" + value + "}");
    };
    // Missing errcode yields -1 with an empty msg; a non-zero errcode is passed back with its msg.
    // In both cases role_level stays 0, so nothing is read from user_profile. Text that is not a
    // JSON object, and any member of a type the profile cannot take, including a level above
    // INT32_MAX, gives 31201 and "Failed to parse response". That holds for the empty outdoor text
    // too.
    const std::vector<Row> rows = {
        {"errcode missing", false, R"({"user_profile":{"role_level":1}})", SERVER_REPORTED_ERROR, -1, "",
         [](const UserProfile& p) { EXPECT_EQ(p.role_level, 0); }},
        {"errcode not 0", false, R"({"errcode":7,"msg":"gone","user_profile":{"role_level":1}})",
         SERVER_REPORTED_ERROR, 7, "gone", [](const UserProfile& p) { EXPECT_EQ(p.role_level, 0); }},
        {"not JSON", false, "<html>", SERVER_BAD_RESPONSE, 31201, "Failed to parse response", nullptr},
        {"not JSON, outdoor", true, "", SERVER_BAD_RESPONSE, 31201, "Failed to parse response", nullptr},
        {"array root", false, "[]", SERVER_BAD_RESPONSE, 31201, "Failed to parse response", nullptr},
        {"no user_profile", false, R"({"errcode":0})", SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // Without user_profile the reply still succeeds, and HeartBeatTime takes 300000. The
             // heartbeat rows show the same 300000 replacing 0, negative and non-numeric values.
             // Text with leading spaces and a trailing unit parses its digits (" 45000ms" gives
             // 45000). Values past INT32_MAX are kept, and text past INT64_MAX is clamped to
             // INT64_MAX.
             EXPECT_EQ(p.HeartBeatTime, 300000);
             EXPECT_EQ(p.AgentLockTime, 0);
             EXPECT_TRUE(p.strongBox.empty());
         }},
        {"no sysConfig", false, profile(R"("role_level":2)"), SERVER_OK, 0, "",
         [](const UserProfile& p) {
             EXPECT_EQ(p.HeartBeatTime, 300000); // a zero period would fire the heartbeat without pause
             // AgentLockTime has no substitute and stays 0 when absent; given as text, as in "30",
             // it is parsed.
             EXPECT_EQ(p.AgentLockTime, 0);
             EXPECT_EQ(p.ProxyUrl, "");
         }},
        {"heartbeat as number", false, heartBeat("45000"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 45000); }},
        {"heartbeat as text with a tail", false, heartBeat(R"(" 45000ms")"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 45000); }},
        {"heartbeat past i32", false, heartBeat("3000000000"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 3000000000); }},
        {"heartbeat as text past i32", false, heartBeat(R"("3000000000")"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 3000000000); }},
        {"heartbeat 0", false, heartBeat(R"("0")"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 300000); }},
        {"heartbeat negative", false, heartBeat("-5"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 300000); }},
        {"heartbeat not a number", false, heartBeat(R"("soon")"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, 300000); }},
        {"heartbeat past i64", false, heartBeat(R"("99999999999999999999")"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.HeartBeatTime, INT64_MAX); }},
        {"idle limit as text", false, profile(R"("sysConfig":{"AgentLockTime":"30"})"), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.AgentLockTime, 30); }},
        {"sysConfig of the wrong type", false, profile(R"("sysConfig":"x")"), SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"agent name with a hyphen", false,
         profile(R"("agentinfo":[{"agent_name":"PC-Agent","agent_offlineflag":true,"agent_offlinetime":9}])"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // "PC-Agent" does not match the agent name, so none of the agent fields are set
             // despite the entry's true flag and time 9.
             EXPECT_FALSE(p.agent_offlineflag);
             EXPECT_EQ(p.agent_offlinetime, 0);
             EXPECT_EQ(p.agent_name, "");
         }},
        {"attribute map", false,
         profile(
             R"("strongBox":[{"attribute":"R|W"},{"attribute":"W"},{"attribute":"extend"},{"attribute":"r"}],
                    "subFolderRules":[{"attribute":"Extend"},{"attribute":"r|w"},{"attribute":"rw"}])"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // The strongBox map accepts only "r" (1) and "r|w" (3) in any case. "W" alone and
             // "extend" give 0. Subfolder rules add "extend" (128), and "rw" without the bar gives
             // 0.
             ASSERT_EQ(p.strongBox.size(), 4u);
             EXPECT_EQ(p.strongBox[0].attribute, 3);
             EXPECT_EQ(p.strongBox[1].attribute, 0);
             EXPECT_EQ(p.strongBox[2].attribute, 0);
             EXPECT_EQ(p.strongBox[3].attribute, 1);
             ASSERT_EQ(p.subFolderRules.size(), 3u);
             EXPECT_EQ(p.subFolderRules[0].attribute, 128);
             EXPECT_EQ(p.subFolderRules[1].attribute, 3);
             EXPECT_EQ(p.subFolderRules[2].attribute, 0);
         }},
        {"access modes", false,
         profile(
             R"("strongBox":[{"access_mode":1,"addr":"a","dir_path":"d","nas_account":"n","nas_password":"p"},
                                 {"access_mode":2,"addr":"a","dir_path":"d","nas_account":"n","nas_password":"p"},
                                 {"access_mode":1}])"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // access_mode 1 keeps all four connection fields, mode 2 drops them, and mode 1 with
             // none given leaves them empty.
             ASSERT_EQ(p.strongBox.size(), 3u);
             EXPECT_EQ(p.strongBox[0].addr + p.strongBox[0].dir_path + p.strongBox[0].nas_account +
                           p.strongBox[0].nas_password,
                       "adnp");
             EXPECT_EQ(p.strongBox[1].addr + p.strongBox[1].dir_path, "");
             EXPECT_EQ(p.strongBox[2].addr, "");
         }},
        {"two name keys: the later one", false,
         keys(nameKeyEntry(kNameKeyText) + "," + nameKeyEntry(kOtherNameKeyText)), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.nameKey, Ramp(0xFF, -1)); }},
        {"short name key", false, keys(nameKeyEntry("AAECAwQFBgcICQoLDA0ODw")), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.nameKey, kZeroKey); }},
        {"name key that is no Base64", false, keys(nameKeyEntry("!!**")), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.nameKey, kZeroKey); }},
        {"long name key: its first 32 bytes", false,
         keys(nameKeyEntry("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw")), SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_EQ(p.nameKey, Ramp(0, 1)); }},
        {"key levels", false,
         keys(
             R"({"key_level":0,"prikey":"a"},{"key_level":-2,"prikey":"b"},{"key_level":5,"keyalgo":"Aes","prikey":"c"})"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // Levels 0 and -2 are dropped without a trace, and "Aes" maps to 20 like "AES". The
             // other rows show a later -1 entry overwriting an earlier one, a long key cut to its
             // first 32 bytes, and a short or non-Base64 key rejected outright.
             ASSERT_EQ(p.rolekeypairs.size(), 1u);
             EXPECT_EQ(p.rolekeypairs[0].key_level, 5);
             EXPECT_EQ(p.rolekeypairs[0].keyalgo, 20);
             EXPECT_EQ(p.rolekeypairs[0].prikey, "c");
             // There is no level -1 entry here, so nameKey is left untouched.
             EXPECT_EQ(p.nameKey, kZeroKey);
         }},
        {"cloud registration defaults", false,
         profile(R"("cldtkn":[{"cld_alias_name":"od","cld_type":3,"client_id_key":"mine","client_secret":""},
                              {"cld_alias_name":"gd","cld_type":2}])"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) {
             // Each client field is defaulted on its own: a given id is kept while its empty
             // secret becomes "default", and both become "default" when absent.
             ASSERT_EQ(p.cldtkn.size(), 2u);
             EXPECT_EQ(p.cldtkn[0].client_id_key, "mine");
             EXPECT_EQ(p.cldtkn[0].client_secret, "default");
             EXPECT_EQ(p.cldtkn[1].client_id_key, "default");
             EXPECT_EQ(p.cldtkn[1].client_secret, "default");
         }},
        {"null and empty lists", false, profile(R"("strongBox":null,"cldtkn":[],"rolekeypairs":null)"),
         SERVER_OK, 0, "",
         [](const UserProfile& p) { EXPECT_TRUE(p.strongBox.empty() && p.cldtkn.empty()); }},
        {"outdoor profile: the root is the profile", true,
         R"({"errcode":9,"msg":"m","quorvtkn":"x","loginservertime":5,"role_level":5,
             "sysConfig":{"HeartBeatTime":1000}})",
         SERVER_OK, -99, "<kept>",
         [](const UserProfile& p) {
             // In offline mode the whole root is the profile: errcode and msg are neither read nor
             // written (the sentinels survive), and quorvtkn and loginservertime are ignored even
             // though present.
             EXPECT_EQ(p.role_level, 5);
             EXPECT_EQ(p.HeartBeatTime, 1000);
             EXPECT_EQ(p.token.token, "");
             EXPECT_EQ(p.loginservertime, 0);
         }},
        // Members of types the profile cannot take end in the parse failure, not in an exception.
        {"role_level as text", false, profile(R"("role_level":"3")"), SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"list as object", false, profile(R"("strongBox":{"name":"x"})"), SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"entry as number", false, profile(R"("agentinfo":[5])"), SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"name as object", false, profile(R"("safetybox":[{"name":{}}])"), SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"token as array", false, R"({"errcode":0,"quorvtkn":[]})", SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response", nullptr},
        {"level past i32", false, profile(R"("strongBox":[{"level":2147483648}])"), SERVER_BAD_RESPONSE,
         31201, "Failed to parse response", nullptr},
    };
    for (const Row& row : rows) {
        // Tags every failure inside this iteration with the row's name, since all rows share the
        // same assertions.
        SCOPED_TRACE(row.name);
        // A fresh profile per row, because the parser appends to lists and leaves untouched fields
        // as they were.
        UserProfile p;
        // Sentinels that let rows tell "left alone" apart from any value the parser writes.
        std::int32_t errcode = -99;
        std::string msg = "<kept>";
        EXPECT_EQ(ParseUserProfile(row.text.c_str(), p, errcode, msg, row.offline), row.result);
        EXPECT_EQ(errcode, row.errcode);
        EXPECT_EQ(msg, row.msg);
        // Rows that expect a parse failure carry no check, since the profile is not meant to
        // change.
        if (row.check) row.check(p);
    }
}

// The parser appends to the caller's lists; a reply that fails half-way leaves the profile as it was.
TEST(UserProfileTest, AppendsAndLeavesTheProfileAloneOnFailure)
{
    UserProfile p;
    // A preloaded entry, to show the parser adds to the caller's list rather than replacing it.
    p.strongBox.push_back(StrongBoxEntry{});
    p.strongBox.back().name = "kept";
    std::int32_t errcode = 0;
    std::string msg;
    ASSERT_EQ(ParseUserProfile(R"({"errcode":0,"user_profile":{"strongBox":[{"name":"new"}]}})", p, errcode,
                               msg, false),
              SERVER_OK);
    // The old entry stays first and the parsed one is appended after it.
    ASSERT_EQ(p.strongBox.size(), 2u);
    EXPECT_EQ(p.strongBox[1].name, "new");

    // strongBox comes before the bad role_level in this reply, yet the failure must not leave its
    // "more" entry behind.
    EXPECT_EQ(
        ParseUserProfile(R"({"errcode":0,"user_profile":{"strongBox":[{"name":"more"}],"role_level":[]}})", p,
                         errcode, msg, false),
        SERVER_BAD_RESPONSE);
    // Still two entries: nothing from the failed reply is applied.
    EXPECT_EQ(p.strongBox.size(), 2u);
    // HeartBeatTime keeps the 300000 from the first parse; a failed reply does not reset or
    // overwrite it.
    EXPECT_EQ(p.HeartBeatTime, 300000);

    // A null text is reported as a bad response rather than read.
    EXPECT_EQ(ParseUserProfile(nullptr, p, errcode, msg, false), SERVER_BAD_RESPONSE);
}

} // namespace
