// The access-log upload against real SQLite files, the fake company server on loopback and the
// real Kestrand for the error log; passes are called directly.

#include "agent/session/AccessLogUpload.h"
#include "agent/session/ServerFallback.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/http/HttpClient.h"
#include "Common/server/ServerClient.h"
#include "agent/core/RegistrySettings.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TestCa.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel::test;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;

namespace {

// The account the fake server knows; SetUp signs in with it for real, and every record the server
// receives is expected to carry this user name.
constexpr const char* kUser = "ann";
constexpr const char* kPassword = "secret";

// Builds on AgentServiceTest, which supplies dir and AllLogLines. Members are initialised in
// declaration order, so ca must come before caFile, which reads its certificate path, and dir must
// come before both.
class AccessLogUploadTest : public AgentServiceTest {
protected:
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    // Started in SetUp, after the base fixture, because its certificate is issued by ca for
    // whatever loopback address it binds.
    std::unique_ptr<FakeCompanyServer> server;
    // Nothing answers on the company port of these addresses.
    LoopbackPort refusing{8443};
    // A second refusing address, so the "both down" case has a dead Server1 and a dead Server2 at
    // once.
    LoopbackPort refusing2{8443};
    // Each pass gets this path through Options; SetUp creates the table, and the cases recreate it
    // empty with InitAccessLogDb(db, true).
    std::string db = (dir / "_ZQPARecord.db").string();
    // The snapshot each pass reads through Options().snapshot. SignIn replaces it whole, so a pass
    // keeps whatever snapshot it has already taken.
    std::shared_ptr<const SessionSnapshot> session;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        HttpClient::SetCaFileProvider(nullptr);
        FakeScenario scenario;
        FakeAccount ann;
        ann.userName = kUser;
        // The secret is stored under key 1, matching the 1 passed to RequestAuthAccount below.
        ann.secrets[1] = kPassword;
        scenario.accounts.push_back(ann);
        // The certificate names the bound address as an IP entry, so a client that trusts ca
        // through TARVEL_CA_FILE accepts the IP-literal URL.
        server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });
        UserProfile profile;
        std::int32_t errcode = 0;
        std::string msg;
        // A real sign-in fetches the profile that later passes send with; ASSERT here stops the
        // test before any pass runs.
        ASSERT_EQ(SERVER_OK, RequestAuthAccount(server->Url(), kUser, kPassword, 1, profile, errcode, msg)) << msg;
        // State 1 is the state in which passes send; OutdoorOrSignedOutSendsAndDeletesNothing
        // shows that states 0 and 2 send nothing.
        SignIn(1, server->Address(), "", profile);
        ASSERT_EQ(0, InitAccessLogDb(db, false));
    }

    // Builds a fresh snapshot with new LoginInfo and UserProfile objects instead of editing the
    // current one.
    void SignIn(int state, const std::string& server1, const std::string& server2, const UserProfile& profile)
    {
        auto info = std::make_shared<LoginInfo>();
        info->account = kUser;
        info->Server1 = server1;
        info->Server2 = server2;
        auto s = std::make_shared<SessionSnapshot>();
        s->userState = state;
        s->loginInfo = info;
        s->userProfile = std::make_shared<UserProfile>(profile);
        session = s;
    }
    // Keeps the state and the profile and only swaps the two addresses.
    void SetServers(const std::string& server1, const std::string& server2)
    {
        SignIn(session->userState, server1, server2, *session->userProfile);
    }

    // Each call builds new options. pause sleeps for real and returns true;
    // MarkingUnderAHeldWriteLockTriesThreeTimes replaces it to record the waits instead of
    // sleeping.
    accesslogupload::Options Options()
    {
        accesslogupload::Options o;
        o.dbPath = db;
        o.snapshot = [this] { return session; };
        o.pause = [](std::chrono::milliseconds ms) {
            std::this_thread::sleep_for(ms);
            return true;
        };
        return o;
    }

    // ASSERT_EQ inside a void helper only returns from the helper, so a failed insert is reported
    // but the test goes on.
    void Insert(const wchar_t* name, const wchar_t* rename, const wchar_t* path, int action, LONGLONG time)
    {
        ASSERT_EQ(0, InsertAccessLog(db, name, rename, path, action, time, true, L"proc"));
    }
    // accessTime|isUpload of every row, in time order.
    std::vector<std::string> Rows()
    {
        SqliteOracle oracle(db);
        oracle.Exec("PRAGMA busy_timeout = 30000;"); // the upload thread may be writing
        return oracle.Rows("SELECT accessTime, isUpload FROM accessLog ORDER BY accessTime");
    }
    // Counts every matching line in the error log so far; the tests compare counts before and
    // after a pass.
    std::size_t UploadErrorLines()
    {
        std::size_t n = 0;
        for (const auto& line : AllLogLines())
            if (line.find(u"CConsoleApp::UploadFileAccessLog") != std::u16string::npos) ++n;
        return n;
    }
};

struct Row {
    const wchar_t* name;
    const wchar_t* rename;
    const wchar_t* path;
    int action;
    LONGLONG time;
};

// Rows are bucketed by whole second (time / 1000): 5000100 and 5000900 share second 5000, so one
// is sent, while 5000900 and 5001000 fall in 5000 and 5001, so both are sent although only 100
// apart. "ab","","c" and "a","bc","" join to the same text yet both are sent, so fields are
// compared one by one. In "back to the first", the third row matches the first despite a different
// row between them.
TEST_F(AccessLogUploadTest, DuplicatesWithinOneSecondAreSentOnce)
{
    struct Case {
        const char* title;
        std::vector<Row> rows;
        std::size_t sent;
    };
    const Case cases[] = {
        {"two reads in one second", {{L"a", L"", L"/d/a", 1, 5000100}, {L"a", L"", L"/d/a", 1, 5000900}}, 1},
        {"a second apart", {{L"a", L"", L"/d/a", 1, 5000900}, {L"a", L"", L"/d/a", 1, 5001000}}, 2},
        {"read then write", {{L"a", L"", L"/d/a", 1, 5000100}, {L"a", L"", L"/d/a", 2, 5000200}}, 2},
        {"colliding fields", {{L"ab", L"", L"c", 1, 5000100}, {L"a", L"bc", L"", 1, 5000200}}, 2},
        {"back to the first", {{L"a", L"", L"/d/a", 1, 5000100}, {L"b", L"", L"/d/b", 1, 5000200},
                               {L"a", L"", L"/d/a", 1, 5000300}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Recreated empty, so each case's sent count and rows are its own.
        ASSERT_EQ(0, InitAccessLogDb(db, true));
        for (const Row& r : c.rows) Insert(r.name, r.rename, r.path, r.action, r.time);
        const std::size_t before = server->LogRecords().size();
        accesslogupload::UploadPass(Options());
        EXPECT_EQ(c.sent, server->LogRecords().size() - before);
        // A skipped duplicate is still marked uploaded ("|1"), so no later pass retries it.
        for (const auto& row : Rows()) EXPECT_TRUE(row.ends_with("|1")) << row;
    }
    // Records pile up across the cases, so back() is the last row sent by the last case.
    const auto records = server->LogRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(kUser, records.back().userName);
    // The last case's third row repeated the first within its second: the second row was the last sent.
    EXPECT_EQ("5000200", records.back().accessTime);
    EXPECT_EQ("/d/b", records.back().filePath);
    EXPECT_EQ("b", records.back().fileName);
    EXPECT_EQ("1", records.back().action);
}

// An address too short to use ("1.2.3") or empty is skipped without a request. When Server1
// refuses or answers an error, the pass goes on to Server2. When neither works, both rows stay
// pending and two upload lines reach the error log.
TEST_F(AccessLogUploadTest, ServerFallbackAndFailures)
{
    struct Case {
        const char* title;
        std::string server1, server2;
        bool sent;
        int firstErrors; // Server1 answers an error to its first requests
    };
    const std::string good = server->Address();
    const Case cases[] = {
        {"Server1 answers", good, refusing.address(), true, 0},
        {"Server1 empty", "", good, true, 0},
        {"Server1 too short", "1.2.3", good, true, 0},
        {"Server1 refusing", refusing.address(), good, true, 0},
        {"Server1 reports an error", good, good, true, 1},
        {"both down", refusing.address(), refusing2.address(), false, 0},
        {"no address at all", "", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(0, InitAccessLogDb(db, true));
        Insert(L"a", L"", L"/d/a", 1, 7000000);
        Insert(L"b", L"", L"/d/b", 1, 7000001);
        // The last argument is how many write_log requests get error 40 before the server answers
        // normally again.
        if (c.firstErrors) server->SetError(kUser, "write_log", 40, "busy", c.firstErrors);
        SetServers(c.server1, c.server2);
        const std::size_t before = server->LogRecords().size();
        const std::size_t linesBefore = UploadErrorLines();
        accesslogupload::UploadPass(Options());
        EXPECT_EQ(c.sent ? 2u : 0u, server->LogRecords().size() - before);
        // Sent or not, both rows remain after an upload pass; only DeletePass removes rows.
        EXPECT_EQ((std::vector<std::string>{c.sent ? "7000000|1" : "7000000|0", c.sent ? "7000001|1" : "7000001|0"}),
                  Rows());
        EXPECT_EQ(c.sent ? 0u : 2u, UploadErrorLines() - linesBefore);
    }
}

// The pre-marked row checks that DeletePass also does nothing in states 0 and 2.
TEST_F(AccessLogUploadTest, OutdoorOrSignedOutSendsAndDeletesNothing)
{
    Insert(L"a", L"", L"/d/a", 1, 9000000);
    ASSERT_EQ(0, SetAccessLogUploaded(db, 9000000));
    Insert(L"b", L"", L"/d/b", 1, 9000001);
    for (int state : {0, 2}) {
        SignIn(state, server->Address(), "", *session->userProfile);
        accesslogupload::UploadPass(Options());
        accesslogupload::DeletePass(Options());
        EXPECT_TRUE(server->LogRecords().empty());
        EXPECT_EQ((std::vector<std::string>{"9000000|1", "9000001|0"}), Rows());
    }
    // Online again: the pending row goes up, and the deletion pass removes the uploaded ones only.
    SignIn(1, server->Address(), "", *session->userProfile);
    Insert(L"c", L"", L"/d/c", 1, 9000002);
    // With Server2 empty, the single error cannot fall back, so 9000001 stays pending while
    // 9000002, the next row, still goes up in the same pass.
    server->SetError(kUser, "write_log", 40, "busy", 1);
    accesslogupload::UploadPass(Options());
    EXPECT_EQ((std::vector<std::string>{"9000000|1", "9000001|0", "9000002|1"}), Rows());
    accesslogupload::DeletePass(Options());
    // Only rows marked 1 are removed; the failed row waits for a later pass.
    EXPECT_EQ((std::vector<std::string>{"9000001|0"}), Rows());
}

// The held write lock lets the upload send its record but stops it from marking the row: three 300
// ms waits are recorded and the row stays at 0. Zero-length pauses are left out of the list.
TEST_F(AccessLogUploadTest, MarkingUnderAHeldWriteLockTriesThreeTimes)
{
    Insert(L"a", L"", L"/d/a", 1, 11000000);
    std::vector<std::chrono::milliseconds> pauses;
    auto options = Options();
    options.pause = [&](std::chrono::milliseconds ms) {
        if (ms.count() > 0) pauses.push_back(ms);
        return true;
    };
    SqliteOracle holder(db);
    // BEGIN IMMEDIATE takes SQLite's write lock right away and holds it until COMMIT; reads are
    // still allowed.
    ASSERT_EQ(SQLITE_OK, holder.Exec("BEGIN IMMEDIATE;"));
    accesslogupload::UploadPass(options);
    ASSERT_EQ(SQLITE_OK, holder.Exec("COMMIT;"));
    EXPECT_EQ(1u, server->LogRecords().size());
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(300)), pauses);
    EXPECT_EQ(std::vector<std::string>{"11000000|0"}, Rows());
}

// One period is 20 ms and the other an hour; within the 30 s deadline the row is both uploaded and
// deleted, and Stop must return while the hour-long wait is under way, or the test hangs.
TEST_F(AccessLogUploadTest, ThreadStopsPromptlyAndUploadsWhileRunning)
{
    Insert(L"a", L"", L"/d/a", 1, 12000000);
    // The lambda captures a copy of the shared pointer, so the thread never reads the fixture's
    // session member.
    AccessLogUploadThread thread(db, [s = session] { return s; },
                                 AccessLogUploadThread::Periods{std::chrono::milliseconds(20),
                                                                std::chrono::milliseconds(3600000)});
    thread.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls with a deadline instead of a fixed sleep, so a slow machine does not fail the test and
    // a fast one does not wait.
    while (!Rows().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Rows().empty()); // uploaded, then deleted
    EXPECT_EQ(1u, server->LogRecords().size());
    // Now in its hour-long wait: the stop ends it.
    thread.Stop();
}

// The thread against a slow server while the UI thread signs in and out and renews the token a few
// hundred times: every pass works from its snapshot (ThreadSanitizer watches the rest).
TEST_F(AccessLogUploadTest, PassesSurviveSignInAndOutOnTheUiThread)
{
    // Registry settings that app.LoadLoginInfo reads in the loop below.
    ASSERT_TRUE(SetLastAccount(kUser));
    ASSERT_TRUE(SetServerUrl(kUser, server->Address().c_str(), ""));
    ASSERT_TRUE(SetLoginTypes(kUser, 1));
    // Rows 700 ms apart with alternating actions: t=0 and t=1 (20000000, 20000700) share second
    // 20000 but differ in action, so no row is a duplicate and every one must go up.
    for (LONGLONG t = 0; t < 100; ++t) Insert(L"f", L"", L"/d/f", 1 + t % 2, 20000000 + t * 700);
    // Slows write_log answers, so passes are still in flight while the loop below signs in and
    // out.
    server->SetDelay("write_log", 3);

    ConsoleAppData app;
    app.dataFolder = (dir / "data").string() + "/";
    const UserProfile signedIn = *session->userProfile;
    // Both periods are 1 ms, so passes run back to back, each taking app.Snapshot() while the UI
    // loop changes it.
    AccessLogUploadThread thread(db, [&app] { return app.Snapshot(); },
                                 AccessLogUploadThread::Periods{std::chrono::milliseconds(1),
                                                                std::chrono::milliseconds(1)});
    thread.Start();
    // Each round signs in, renews the token, sleeps 0 to 2 ms and signs out again, so passes catch
    // every stage.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(app.LoadLoginInfo());
        ASSERT_TRUE(app.SetUserProfile(&signedIn, true));
        app.SetUserState(1);
        app.UpdateSessionToken(&signedIn.token);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        app.SetUserState(0);
        app.ClearUserInfo();
    }
    thread.Stop();
    // What the churn left pending goes up in one more signed-in pass.
    server->SetDelay("write_log", 0);
    ASSERT_TRUE(app.LoadLoginInfo());
    ASSERT_TRUE(app.SetUserProfile(&signedIn, true));
    app.SetUserState(1);
    app.UpdateSessionToken(&signedIn.token);
    // A final signed-in pass picks up whatever the churn left pending; rows the thread already
    // deleted simply no longer appear.
    auto options = Options();
    options.snapshot = [&app] { return app.Snapshot(); };
    accesslogupload::UploadPass(options);
    for (const auto& row : Rows()) EXPECT_TRUE(row.ends_with("|1")) << row;
    // No record went up under another user name or an empty one while the session was being
    // cleared.
    for (const auto& record : server->LogRecords()) EXPECT_EQ(kUser, record.userName);
}

TEST(ServerFallbackTest, ReportsTheLastRequestsError)
{
    struct Case {
        const char* title;
        std::string server1, server2;
        std::vector<std::int32_t> results; // answers of the requests in turn
        std::int32_t expected;
        std::vector<std::string> urls;
        std::int32_t errcode;
    };
    // The URL the fallback builds from a bare address: https, port 8443 and a fixed servlet path.
    const std::string url1 = "https://server-1:8443/TarvelServlet/Tarvel";
    const std::string url2 = "https://server-2:8443/TarvelServlet/Tarvel";
    // A non-zero answer is a failure. "short" and "" are unusable and cost no request. The
    // reported error is the last request's: with both failing, 31301 comes back with errcode 2 and
    // "reply 2" from the second request. With no usable address, kNoServerAddress comes back and
    // errcode and msg are cleared.
    const Case cases[] = {
        {"first succeeds", "server-1", "server-2", {0}, 0, {url1}, 0},
        {"first fails", "server-1", "server-2", {31101, 0}, 0, {url1, url2}, 0},
        {"both fail", "server-1", "server-2", {31101, 31301}, 31301, {url1, url2}, 2},
        {"first unusable", "short", "server-2", {31301}, 31301, {url2}, 1},
        {"none usable", "", "short", {}, kNoServerAddress, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        LoginInfo info;
        info.Server1 = c.server1;
        info.Server2 = c.server2;
        std::vector<std::string> urls;
        // Sentinel values show that errcode and msg are overwritten and not left as they were.
        std::int32_t errcode = 99;
        std::string msg = "stale";
        const std::int32_t result = RequestWithServerFallback(
            info,
            [&](const std::string& url, std::int32_t& code, std::string& text) {
                urls.push_back(url);
                code = static_cast<std::int32_t>(urls.size());
                text = "reply " + std::to_string(urls.size());
                // at() throws if the fallback makes more requests than the case lists.
                return c.results.at(urls.size() - 1);
            },
            errcode, msg);
        EXPECT_EQ(c.expected, result);
        EXPECT_EQ(c.urls, urls);
        if (c.expected != 0) {
            EXPECT_EQ(c.errcode, errcode);
            EXPECT_EQ(c.errcode ? "reply " + std::to_string(c.errcode) : "", msg);
        }
    }
}

} // namespace
