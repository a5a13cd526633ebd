// The server requests against the fake company server: real TLS on a loopback address of the test's
// own, with a certificate from a CA the test makes.

#include "Common/server/ServerClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/http/HttpClient.h"
#include "Common/util/Utils.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"

using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeReply;
using tarvel::fake::FakeScenario;
using tarvel::test::LoopbackPort;
using tarvel::test::NoProxyEnv;
using tarvel::test::ScopedEnv;
using tarvel::test::TempDir;
using tarvel::test::TestCa;

namespace {

// Contains "&", "=", "+", a space and "%", each of which must be percent-encoded in a form body; A
// below is its expected encoding.
constexpr const char* kPassword = "p&ss=w+rd %";

// A single account. Its secret is stored under auth id 1, the id the session logs in with.
// renewProfileUpdate makes renewals report a profile update, and HeartBeatTime is given as text,
// which the client must turn into a number.
FakeScenario Scenario()
{
    FakeScenario s;
    s.tokenLifetime = 7200000;
    FakeAccount ann;
    ann.userName = "ann";
    ann.authId = 3;
    ann.secrets[1] = kPassword;
    ann.profileUpdate = 1;
    ann.renewProfileUpdate = true;
    ann.offlineProfile = R"({"role_level":2})";
    ann.userProfile["role_level"] = 4;
    ann.userProfile["role_name"] = "Auditor";
    ann.userProfile["sysConfig"]["HeartBeatTime"] = "60000";
    s.accounts.push_back(ann);
    return s;
}

// Members are built in declaration order: the CA needs the temp directory, and the CA-file
// variable needs the CA's certificate path.
class ServerClientTest : public ::testing::Test {
protected:
    TempDir dir_{"server"};
    TestCa ca_{dir_.path()};
    // No proxy of the machine may stand between the client and the loopback server.
    NoProxyEnv noProxy_;
    // Points the client at the test CA's certificate, so the server's certificate verifies.
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    std::unique_ptr<FakeCompanyServer> server_;

    void SetUp() override
    {
        HttpClient::SetCaFileProvider(nullptr);
        // The server picks its loopback address first. The callback then issues a certificate
        // whose subjectAltName is that IP, so host checking against a bare address succeeds.
        server_ =
            FakeCompanyServer::StartOnLoopback(Scenario(), [&](const std::string& address, FakeScenario& s) {
                const auto cert = ca_.Issue("server", "IP:" + address);
                s.certFile = cert.certFile;
                s.keyFile = cert.keyFile;
            });
    }

    std::string Url() const
    {
        std::string url;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function.
        EXPECT_TRUE(BuildServerUrl(url, server_->Address().c_str()));
        return url;
    }

    // Replaces the fake's reply for one operation. The defaults are a Content-Length body, status
    // 200 and a JSON content type.
    void Reply(const std::string& operation, const std::string& body,
               FakeReply::Framing framing = FakeReply::Framing::Length, int status = 200,
               const std::string& type = "application/json")
    {
        FakeReply r;
        r.status = status;
        r.contentType = type;
        r.body = body;
        r.framing = framing;
        server_->SetReply(operation, r);
    }
};

// Every request's body as the server received it, byte for byte. Awkward characters are
// percent-encoded, so a standard form decoder gives back exactly what the caller passed.
TEST_F(ServerClientTest, EveryRequestSendsItsFieldsInOrderEncoded)
{
    // The last two bytes are "é" in UTF-8. U shows that a space becomes %20, not "+", and that
    // each UTF-8 byte is encoded on its own.
    const std::string user = "u&s=r+1 \xC3\xA9";
    const std::string U = "u%26s%3Dr%2B1%20%C3%A9";
    const std::string A = "p%26ss%3Dw%2Brd%20%25";
    SessionToken token;
    token.token = "t/k+=";
    // The token's "/", "+" and "=" must be encoded as well, or a form decoder would read "+" as a
    // space.
    const std::string T = "t%2Fk%2B%3D";

    struct Case {
        const char* name;
        std::function<void(const std::string& url)> call;
        std::string body;
    };
    // Output variables shared by all cases; this test checks only the bodies, not the reply
    // values.
    std::int32_t errcode = 0, i32 = 0;
    std::string msg, text;
    bool b1 = false, b2 = false;
    SessionToken renewed;
    // Each expected body gives the fields in a fixed order; every operation except enable ends its
    // common part with agent_type=1.
    const std::vector<Case> cases = {
        {"enable", [&](const std::string& u) { RequestEnableUser(u, user, i32, errcode, msg); },
         "operation=enable&user_name=" + U},
        {"auth_account",
         [&](const std::string& u) {
             UserProfile p;
             RequestAuthAccount(u, user, kPassword, 2, p, errcode, msg);
         },
         "operation=auth_account&user_name=" + U + "&user_authstr=" + A + "&user_authid=2&agent_type=1"},
        {"get_offline_profile",
         [&](const std::string& u) { RequestOfflineProfile(u, user, kPassword, -1, text, errcode); },
         "operation=get_offline_profile&user_name=" + U + "&user_authstr=" + A +
             "&user_authid=-1&agent_type=1"},
        {"renew_quorvtkn",
         [&](const std::string& u) { RequestRenewToken(u, user, b1, b2, token, renewed, errcode, msg); },
         "operation=renew_quorvtkn&user_name=" + U + "&quorvtkn=" + T + "&agent_type=1"},
        {"get_status", [&](const std::string& u) { RequestServerStatus(u, user, i32, errcode, msg); },
         "operation=get_status&user_name=" + U + "&agent_type=1"},
        {"get_userprofile",
         [&](const std::string& u) {
             UserProfile p;
             RequestUserProfile(u, user, token, p, errcode, msg);
         },
         "operation=get_userprofile&user_name=" + U + "&quorvtkn=" + T + "&agent_type=1"},
        {"logout", [&](const std::string& u) { RequestLogout(u, user, token, errcode, msg); },
         "operation=logout&user_name=" + U + "&quorvtkn=" + T + "&agent_type=1"},
        {"write_log (rename)",
         [&](const std::string& u) {
             // Wide strings reach the body as UTF-8, so "Ü" becomes %C3%9C; backslashes become %5C
             // and the space in "dir 1" %20.
             RequestWriteLog(u, user, token, L"a&b=c.txt", L"\u00DC+1.txt", L"\\Box\\dir 1\\", 5,
                             1700000000123ULL, true, errcode, msg);
         },
         "operation=write_log&user_name=" + U + "&quorvtkn=" + T +
             "&agent_type=1&log_filename=a%26b%3Dc.txt&log_rename_name=%C3%9C%2B1.txt"
             "&log_filepath=%5CBox%5Cdir%201%5C&log_action=5&log_is_file=true&log_accesstime=1700000000123"},
        {"write_log (empty rename name)",
         [&](const std::string& u) {
             // An empty rename name leaves log_rename_name out entirely, and the largest 64-bit
             // access time is written as its full decimal value.
             RequestWriteLog(u, user, token, L"f", L"", L"p", 1, 18446744073709551615ULL, false, errcode,
                             msg);
         },
         "operation=write_log&user_name=" + U + "&quorvtkn=" + T +
             "&agent_type=1&log_filename=f&log_filepath=p&log_action=1&log_is_file=false"
             "&log_accesstime=18446744073709551615"},
        {"write_log (null rename name)",
         [&](const std::string& u) {
             // A null rename name is left out just as an empty one is.
             RequestWriteLog(u, user, token, L"f", nullptr, L"p", 2, 0, true, errcode, msg);
         },
         "operation=write_log&user_name=" + U + "&quorvtkn=" + T +
             "&agent_type=1&log_filename=f&log_filepath=p&log_action=2&log_is_file=true&log_accesstime=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting the requests before the call shows that each call sends exactly one request.
        const std::size_t before = server_->Requests().size();
        c.call(Url());
        const auto requests = server_->Requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/TarvelServlet/Tarvel");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
        // The length header must equal the encoded body's length, not the raw field lengths.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.Field("user_name"), user); // decoded by the server as any form decoder would
    }
}

// A whole session against the scripted account: each request's reply values reach the caller, and
// the access record's awkward names arrive intact.
TEST_F(ServerClientTest, SessionAgainstTheScriptedAccount)
{
    // Starting errcode at -7 shows that the call really writes 0.
    std::int32_t errcode = -7, authId = 0, update = 0;
    std::string msg;
    ASSERT_EQ(RequestEnableUser(Url(), "ann", authId, errcode, msg), SERVER_OK);
    EXPECT_EQ(errcode, 0);
    EXPECT_EQ(authId, 3);

    UserProfile profile;
    ASSERT_EQ(RequestAuthAccount(Url(), "ann", kPassword, 1, profile, errcode, msg), SERVER_OK) << msg;
    EXPECT_EQ(profile.role_level, 4);
    EXPECT_EQ(profile.role_name, "Auditor");
    // The account stores "60000" as text; the profile holds the number.
    EXPECT_EQ(profile.HeartBeatTime, 60000);
    EXPECT_EQ(profile.token.lifetime, 7200000);
    // The fake issues 32-character tokens.
    EXPECT_EQ(profile.token.token.size(), 32u);
    EXPECT_EQ(profile.offline_user_profile, R"({"role_level":2})");
    EXPECT_GT(profile.loginservertime, 0);

    std::string offline;
    ASSERT_EQ(RequestOfflineProfile(Url(), "ann", kPassword, 1, offline, errcode), SERVER_OK);
    EXPECT_EQ(offline, R"({"role_level":2})");

    ASSERT_EQ(RequestServerStatus(Url(), "ann", update, errcode, msg), SERVER_OK);
    EXPECT_EQ(update, 1);

    // offlineUpdate starts true so that the expected false shows the renewal wrote it.
    bool profileUpdate = false, offlineUpdate = true;
    SessionToken next;
    ASSERT_EQ(
        RequestRenewToken(Url(), "ann", profileUpdate, offlineUpdate, profile.token, next, errcode, msg),
        SERVER_OK);
    EXPECT_TRUE(profileUpdate);
    EXPECT_FALSE(offlineUpdate);
    EXPECT_EQ(next.lifetime, 7200000);
    EXPECT_NE(next.token, profile.token.token);

    // The old token is gone after the renewal.
    UserProfile again;
    // Renewal ended the old token, so the fake refuses it with its own message.
    EXPECT_EQ(RequestUserProfile(Url(), "ann", profile.token, again, errcode, msg), SERVER_REPORTED_ERROR);
    EXPECT_EQ(msg, "invalid token");
    ASSERT_EQ(RequestUserProfile(Url(), "ann", next, again, errcode, msg), SERVER_OK);
    EXPECT_EQ(again.role_level, 4);

    // "中" (U+4E2D) must arrive as UTF-8 E4 B8 AD; the "%" and "&" in the names arrive literally,
    // showing they were encoded on the way.
    ASSERT_EQ(RequestWriteLog(Url(), "ann", next, L"x&y=1+1.txt", L"\u4E2D %.txt", L"\\Box\\a&b\\", 5,
                              1700000000123ULL, true, errcode, msg),
              SERVER_OK);
    const auto records = server_->LogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fileName, "x&y=1+1.txt");
    EXPECT_TRUE(records[0].hasRenameName);
    EXPECT_EQ(records[0].renameName, "\xE4\xB8\xAD %.txt");
    EXPECT_EQ(records[0].filePath, "\\Box\\a&b\\");
    EXPECT_EQ(records[0].action, "5");
    EXPECT_EQ(records[0].isFile, "true");
    EXPECT_EQ(records[0].accessTime, "1700000000123");

    ASSERT_EQ(RequestLogout(Url(), "ann", next, errcode, msg), SERVER_OK);
    // The logout ended the token, so a second logout is refused with the fake's invalid-token
    // code.
    EXPECT_EQ(RequestLogout(Url(), "ann", next, errcode, msg), SERVER_REPORTED_ERROR);
    EXPECT_EQ(errcode, tarvel::fake::kFakeErrInvalidToken);

    // A wrong password is the server's refusal, with its message.
    UserProfile refused;
    // The prefix of the right password must not pass; errcode and msg come from the server's
    // reply.
    EXPECT_EQ(RequestAuthAccount(Url(), "ann", "p&ss", 1, refused, errcode, msg), SERVER_REPORTED_ERROR);
    EXPECT_EQ(errcode, tarvel::fake::kFakeErrAuthFailed);
    EXPECT_EQ(msg, "authentication failed");
}

// How each kind of reply ends for the requests that read errcode and msg themselves.
TEST_F(ServerClientTest, ReplyShapesGiveTheirResults)
{
    using F = FakeReply::Framing;
    struct Case {
        const char* name;
        std::string body;
        F framing;
        int status;
        std::string type;
        ServerResult result;
        std::int32_t errcode;
        // msg starts as "<kept>" in every case, so cases that must not touch msg expect that value
        // back.
        std::string msg; // "<kept>" when msg must stay untouched
        std::int32_t authId;
    };
    // Ten thousand brackets nested 5000 deep, which must end as a bad response.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // The HTTP status is ignored; a missing or empty body gives SERVER_NO_RESPONSE with errcode 0;
    // shape errors at the top level keep msg, while a bad auth_id clears msg to "". A boolean
    // auth_id is accepted as 1, a numeric msg is turned into text, and a missing errcode gives
    // 31201 with the server's msg.
    const std::vector<Case> cases = {
        {"plain", R"({"errcode":0,"msg":"hi","auth_id":7})", F::Length, 200, "application/json", SERVER_OK, 0,
         "hi", 7},
        {"chunked", R"({"errcode":0,"auth_id":8})", F::Chunked, 200, "application/json", SERVER_OK, 0, "", 8},
        {"status not examined", R"({"errcode":0,"auth_id":9})", F::Length, 500, "application/json", SERVER_OK,
         0, "", 9},
        {"Content-Length 0", "", F::Length, 200, "application/json", SERVER_NO_RESPONSE, 0, "<kept>", -1},
        {"neither length nor chunks", R"({"errcode":0,"auth_id":9})", F::None, 200, "application/json",
         SERVER_NO_RESPONSE, 0, "<kept>", -1},
        {"HTML error page", "<html><body>Internal error</body></html>", F::Length, 500, "text/html",
         SERVER_BAD_RESPONSE, 31201, "<kept>", -1},
        {"truncated JSON", R"({"errcode":0,"auth_id":)", F::Length, 200, "application/json",
         SERVER_BAD_RESPONSE, 31201, "<kept>", -1},
        {"array root", "[0]", F::Length, 200, "application/json", SERVER_BAD_RESPONSE, 31201, "<kept>", -1},
        {"deep nesting", deep, F::Length, 200, "application/json", SERVER_BAD_RESPONSE, 31201, "<kept>", -1},
        {"errcode as text", R"({"errcode":"0"})", F::Length, 200, "application/json", SERVER_BAD_RESPONSE,
         31201, "<kept>", -1},
        {"msg as object", R"({"errcode":0,"msg":{}})", F::Length, 200, "application/json",
         SERVER_BAD_RESPONSE, 31201, "<kept>", -1},
        {"auth_id as text", R"({"errcode":0,"auth_id":"7"})", F::Length, 200, "application/json",
         SERVER_BAD_RESPONSE, 31201, "", -1},
        {"auth_id past i32", R"({"errcode":0,"auth_id":4294967296})", F::Length, 200, "application/json",
         SERVER_BAD_RESPONSE, 31201, "", -1},
        {"auth_id as array", R"({"errcode":0,"auth_id":[1]})", F::Length, 200, "application/json",
         SERVER_BAD_RESPONSE, 31201, "", -1},
        {"auth_id as boolean", R"({"errcode":0,"auth_id":true})", F::Length, 200, "application/json",
         SERVER_OK, 0, "", 1},
        {"errcode missing", R"({"msg":"no code","auth_id":1})", F::Length, 200, "application/json",
         SERVER_REPORTED_ERROR, 31201, "no code", -1},
        {"errcode not 0", R"({"errcode":27,"msg":"locked"})", F::Length, 200, "application/json",
         SERVER_REPORTED_ERROR, 27, "locked", -1},
        {"msg as number", R"({"errcode":3,"msg":42})", F::Length, 200, "application/json",
         SERVER_REPORTED_ERROR, 3, "42", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply("enable", c.body, c.framing, c.status, c.type);
        // Sentinel values: authId -1 shows that the value was never written.
        std::int32_t errcode = -99, authId = -1;
        std::string msg = "<kept>";
        EXPECT_EQ(RequestEnableUser(Url(), "ann", authId, errcode, msg), c.result);
        EXPECT_EQ(errcode, c.errcode);
        EXPECT_EQ(msg, c.msg);
        EXPECT_EQ(authId, c.authId);
    }
}

TEST_F(ServerClientTest, RefusedConnectionGivesNoResponseWithTheTransportError)
{
    // A bound socket that never listens: the connection is refused at once.
    const LoopbackPort refusing;
    const std::string url = refusing.HttpsUrl("/TarvelServlet/Tarvel");

    std::int32_t errcode = 0, update = 0;
    std::string msg = "<kept>";
    EXPECT_EQ(RequestServerStatus(url, "ann", update, errcode, msg), SERVER_NO_RESPONSE);
    EXPECT_EQ(errcode, static_cast<std::int32_t>(ERROR_WINHTTP_CANNOT_CONNECT));
    EXPECT_EQ(msg, "<kept>");
    UserProfile profile;
    EXPECT_EQ(RequestAuthAccount(url, "ann", kPassword, 1, profile, errcode, msg), SERVER_NO_RESPONSE);
    EXPECT_EQ(errcode, static_cast<std::int32_t>(ERROR_WINHTTP_CANNOT_CONNECT));
}

// The two profile requests read errcode as the profile parser does; the outdoor-profile request
// reads no errcode at all.
TEST_F(ServerClientTest, ProfileAndOutdoorRequestsFollowTheirOwnRules)
{
    struct ProfileCase {
        const char* name;
        std::string body;
        ServerResult result;
        std::int32_t errcode;
        std::string msg;
    };
    // Unlike enable, a missing errcode gives -1 here, and a parse failure writes the fixed message
    // "Failed to parse response". A good reply fills the token from quorvtkn and quorvtkn_duedate.
    const std::vector<ProfileCase> profileCases = {
        {"errcode missing", R"({"user_profile":{"role_level":1}})", SERVER_REPORTED_ERROR, -1, ""},
        {"errcode not 0", R"({"errcode":12,"msg":"expired"})", SERVER_REPORTED_ERROR, 12, "expired"},
        {"HTML", "<html>502</html>", SERVER_BAD_RESPONSE, 31201, "Failed to parse response"},
        {"profile of the wrong type", R"({"errcode":0,"user_profile":"x"})", SERVER_BAD_RESPONSE, 31201,
         "Failed to parse response"},
        {"list of the wrong type", R"({"errcode":0,"user_profile":{"strongBox":{}}})", SERVER_BAD_RESPONSE,
         31201, "Failed to parse response"},
        {"token", R"({"errcode":0,"quorvtkn":"abc","quorvtkn_duedate":5000})", SERVER_OK, 0, ""},
    };
    SessionToken token;
    token.token = "t";
    for (const auto& c : profileCases) {
        SCOPED_TRACE(c.name);
        // Both operations get the same body, so each case checks that the two requests read it the
        // same way.
        Reply("auth_account", c.body);
        Reply("get_userprofile", c.body);
        for (int op = 0; op < 2; ++op) {
            UserProfile profile;
            std::int32_t errcode = -99;
            std::string msg = "<kept>";
            const ServerResult r = op == 0
                                       ? RequestAuthAccount(Url(), "ann", kPassword, 1, profile, errcode, msg)
                                       : RequestUserProfile(Url(), "ann", token, profile, errcode, msg);
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(errcode, c.errcode);
            EXPECT_EQ(msg, c.msg);
            if (r == SERVER_OK) {
                EXPECT_EQ(profile.token.token, "abc");
                EXPECT_EQ(profile.token.lifetime, 5000);
            }
        }
    }

    struct OfflineCase {
        const char* name;
        std::string body;
        ServerResult result;
        std::int32_t errcode; // -99: untouched
        std::string text;
    };
    // errcode is never written on success, even when the body holds one; a body without
    // offline_user_profile clears the text. Shape errors write 31201 and leave the text alone.
    const std::vector<OfflineCase> offlineCases = {
        {"server error, no profile", R"({"errcode":1,"msg":"no"})", SERVER_OK, -99, ""},
        {"no errcode", R"({"offline_user_profile":"ENC"})", SERVER_OK, -99, "ENC"},
        {"errcode and a profile", R"({"errcode":5,"offline_user_profile":"ENC"})", SERVER_OK, -99, "ENC"},
        {"array root", R"(["ENC"])", SERVER_BAD_RESPONSE, 31201, "<kept>"},
        {"profile as object", R"({"offline_user_profile":{}})", SERVER_BAD_RESPONSE, 31201, "<kept>"},
        {"HTML", "<html></html>", SERVER_BAD_RESPONSE, 31201, "<kept>"},
    };
    for (const auto& c : offlineCases) {
        SCOPED_TRACE(c.name);
        Reply("get_offline_profile", c.body);
        std::int32_t errcode = -99;
        std::string text = "<kept>";
        EXPECT_EQ(RequestOfflineProfile(Url(), "ann", kPassword, 1, text, errcode), c.result);
        EXPECT_EQ(errcode, c.errcode);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ServerClientTest, RenewalAndStatusReplyValues)
{
    struct Case {
        const char* name;
        std::string body;
        ServerResult result;
        SessionToken token;
        bool profileUpdate, offlineUpdate;
    };
    // SessionToken braces list the lifetime first, then the token. A reply without a new token
    // resets next to {0, ""}, and a lifetime of 9000000000 needs 64 bits. A flag given as text
    // leaves next and both flags as they were set before the call.
    const std::vector<Case> cases = {
        {"no new token", R"({"errcode":0})", SERVER_OK, {0, ""}, false, false},
        {"all values",
         R"({"errcode":0,"new_quorvtkn":"n2","quorvtkn_remainingtime":9000000000,
           "userprofile_update":1,"offline_userprofile_update":true})",
         SERVER_OK,
         {9000000000, "n2"},
         true,
         true},
        {"flag as text",
         R"({"errcode":0,"new_quorvtkn":"n3","userprofile_update":"yes"})",
         SERVER_BAD_RESPONSE,
         {-1, "old"},
         false,
         true},
    };
    SessionToken current;
    current.token = "t";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply("renew_quorvtkn", c.body);
        SessionToken next{-1, "old"};
        bool profileUpdate = false, offlineUpdate = true;
        std::int32_t errcode = 0;
        std::string msg;
        EXPECT_EQ(RequestRenewToken(Url(), "ann", profileUpdate, offlineUpdate, current, next, errcode, msg),
                  c.result);
        EXPECT_EQ(next.token, c.token.token);
        EXPECT_EQ(next.lifetime, c.token.lifetime);
        EXPECT_EQ(profileUpdate, c.profileUpdate);
        EXPECT_EQ(offlineUpdate, c.offlineUpdate);
    }

    // A whole number written as 2.0 is accepted as 2; a missing profile_update gives 0.
    Reply("get_status", R"({"errcode":0,"profile_update":2.0})");
    std::int32_t update = -1, errcode = 0;
    std::string msg;
    EXPECT_EQ(RequestServerStatus(Url(), "ann", update, errcode, msg), SERVER_OK);
    EXPECT_EQ(update, 2);
    Reply("get_status", R"({"errcode":0})");
    EXPECT_EQ(RequestServerStatus(Url(), "ann", update, errcode, msg), SERVER_OK);
    EXPECT_EQ(update, 0);
}

// What the session's tests script on the fake: successive renewal lifetimes (the last repeats), the
// outdoor profile sent with the refreshed profile, and a profile replaced while signed in.
TEST_F(ServerClientTest, ScriptedRenewalsAndReplacedProfile)
{
    FakeScenario s = Scenario();
    // After the listed lifetimes run out the last one repeats, so the third renewal again gets
    // 4294968296 (2^32 + 1000); login keeps tokenLifetime.
    s.renewLifetimes = {60000, 4294968296LL};
    // Assigning a new server to the unique_ptr destroys the one SetUp started; the new one gets
    // its own certificate for its address.
    server_ = FakeCompanyServer::StartOnLoopback(s, [&](const std::string& address, FakeScenario& sc) {
        const auto cert = ca_.Issue("server", "IP:" + address);
        sc.certFile = cert.certFile;
        sc.keyFile = cert.keyFile;
    });
    std::int32_t errcode = 0;
    std::string msg;
    UserProfile profile;
    ASSERT_EQ(RequestAuthAccount(Url(), "ann", kPassword, 1, profile, errcode, msg), SERVER_OK) << msg;
    EXPECT_EQ(profile.token.lifetime, 7200000);

    SessionToken token = profile.token;
    for (std::int64_t expected : {60000LL, 4294968296LL, 4294968296LL}) {
        bool profileUpdate = false, offlineUpdate = false;
        SessionToken next;
        ASSERT_EQ(RequestRenewToken(Url(), "ann", profileUpdate, offlineUpdate, token, next, errcode, msg),
                  SERVER_OK);
        EXPECT_EQ(next.lifetime, expected);
        token = next;
    }

    Json::Value changed;
    changed["role_level"] = 7;
    EXPECT_TRUE(server_->ReplaceProfile("ann", changed));
    // Replacing the profile of an unknown user fails.
    EXPECT_FALSE(server_->ReplaceProfile("nobody", changed));
    EXPECT_TRUE(server_->SetProfileUpdate("ann", 0));
    std::int32_t update = -1;
    ASSERT_EQ(RequestServerStatus(Url(), "ann", update, errcode, msg), SERVER_OK);
    EXPECT_EQ(update, 0);

    UserProfile refreshed;
    ASSERT_EQ(RequestUserProfile(Url(), "ann", token, refreshed, errcode, msg), SERVER_OK) << msg;
    EXPECT_EQ(refreshed.role_level, 7);
    // The refreshed profile has the new role level and still carries the stored offline profile.
    EXPECT_EQ(refreshed.offline_user_profile, R"({"role_level":2})");

    // A fractional lifetime is refused when the scenario is parsed, while whole numbers are read
    // into renewLifetimes.
    EXPECT_THROW(FakeScenario::Parse(R"({"certificate":"c","key":"k","renew_lifetimes":[1.5]})", "/"),
                 std::runtime_error);
    EXPECT_EQ(FakeScenario::Parse(R"({"certificate":"c","key":"k","renew_lifetimes":[5,6]})", "/").renewLifetimes,
              (std::vector<std::int64_t>{5, 6}));
}

} // namespace
