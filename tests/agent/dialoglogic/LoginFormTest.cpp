// The sign-in dialog's decisions without a display: the server probe and the type buttons, the
// online and outdoor sign-ins, against the fake company server on loopback addresses (a refusing
// port for a dead server) and the real Kestrand for the registry and the error log.

#include "agent/dialoglogic/LoginForm.h"

#include "Common/http/HttpClient.h"
#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/OutdoorProfileKey.h"
#include "agent/core/RegistrySettings.h"
#include "agent/session/ConsoleLogic.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/agent/ProtectedText.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/EvpCipher.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestCa.h"
#include "tests/support/TlsTestServer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace loginform;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeReply;
using tarvel::fake::FakeScenario;

namespace {

// The same name is the fake server's account and the registry key that SetUp marks as the last
// account, so every stored setting below is read and written under it.
constexpr const char* kUser = "ann";
// Holds characters that carry meaning in a form or query body, so a sign-in that succeeds shows
// the password field reached the fake server with every character intact.
constexpr const char* kPassword = "s3cret&=+";
// Forty characters long; WholeOneTimePasswordIsSent checks that the request carries all of them.
const std::string kOtp40 = "0123456789abcdefghijABCDEFGHIJ0123456789";
// The outdoor copy has role_level 4, where the online profile built in Start has 2, so a test can
// tell which path filled the user profile; AgentLockTime is text here and is later read as the
// number 7.
constexpr const char* kOutdoorProfile = R"({"role_level":4,"role_name":"Field","sysConfig":{"AgentLockTime":"7"}})";

// One message box the form asked for: its text and whether it used the stop icon.
struct Box {
    std::wstring text;
    bool stop;
};

// Stands in for the dialog window and keeps, in order, every box, cursor change and message the
// form asks for, so tests check them after the call.
class RecordingHost : public ILoginHost {
public:
    void MessageBox(const std::wstring& text, bool stopIcon) override { boxes.push_back({text, stopIcon}); }
    void WaitCursor(bool on) override
    {
        // depth rises on each wait-cursor on and falls on each off, so 0 after a call means every
        // on was matched; waits counts only the ons.
        depth += on ? 1 : -1;
        if (on) ++waits;
    }
    void PostToMain(unsigned message) override
    {
        // The hook runs before the message is recorded, so a test sees the state at the moment of
        // posting, such as the proxy address already in the registry.
        if (onPost) onPost(message);
        posted.push_back(message);
    }
    void SendToMain(unsigned message) override { sent.push_back(message); }

    std::vector<Box> boxes;
    std::vector<unsigned> posted, sent;
    std::function<void(unsigned)> onPost;
    int depth = 0, waits = 0;
};

// Each test gets its own temporary folder, test CA, two refusing loopback ports and a fresh fake
// company server, with the agent's data folder moved into the temporary folder.
class LoginFormTest : public AgentServiceTest {
protected:
    // The CA's certificate file is exported through TARVEL_CA_FILE, so the client accepts the
    // certificates this CA issues for each fake server in Start.
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    // Two separate refusing ports, so Server1 and Server2 can both be dead yet still differ as
    // addresses.
    LoopbackPort dead1{8443};
    LoopbackPort dead2{8443};
    std::unique_ptr<FakeCompanyServer> server, server2;
    ConsoleAppData app;
    RecordingHost host;
    // The shared data folder is put back in TearDown, so later tests see the value they started
    // with.
    std::string savedDataFolder;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        // A skipped or already failed base setup leaves nothing here to run; TearDown still puts
        // the data folder back.
        if (IsSkipped() || HasFatalFailure()) return;
        HttpClient::SetCaFileProvider(nullptr);
        savedDataFolder = AppData().dataFolder;
        // A trailing slash is kept, and the same folder is copied into app, so both see one
        // location.
        AppData().dataFolder = (dir / "data").string() + "/";
        app.dataFolder = AppData().dataFolder;
        server = Start();
        ASSERT_TRUE(SetLastAccount(kUser));
    }
    void TearDown() override
    {
        AppData().dataFolder = savedDataFolder;
        AgentServiceTest::TearDown();
    }

    // Builds a server whose one account, ann, signs in with type 1 (the password) or type 2 (the
    // one-time password); its auth_id of 3 is the value StoredTypesDecideWhatIsOffered shows
    // offering exactly those two buttons.
    std::unique_ptr<FakeCompanyServer> Start()
    {
        FakeScenario scenario;
        FakeAccount ann;
        ann.userName = kUser;
        ann.authId = 3;
        ann.secrets[1] = kPassword;
        ann.secrets[2] = kOtp40;
        Json::Value profile;
        profile["role_level"] = 2;
        // The online profile carries a proxy address that a successful online sign-in writes to
        // the registry, replacing the older one.
        profile["sysConfig"]["ProxyUrl"] = "https://proxy.example:9443/p";
        ann.userProfile = profile;
        // The outdoor profile is kept encrypted with the account's password, the same form the
        // registry copy takes in the outdoor tests.
        ann.offlineProfile = Protect(kOutdoorProfile, kPassword);
        scenario.accounts.push_back(ann);
        // The loopback address is chosen at start, so the callback issues a certificate for that
        // exact IP address, letting the client's name check on it pass.
        return FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
            const auto cert = ca.Issue("server-" + address, "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });
    }

    // The account's registry values, then the sign-in data read back as the main window does.
    void Store(const std::string& server1, const std::string& server2, int types, std::optional<int> last)
    {
        // Both addresses are stored even when Server2 is empty; the types value is the stored
        // allowed types, and the last type is written only when given.
        ASSERT_TRUE(SetServerUrl(kUser, server1.c_str(), server2.c_str()));
        ASSERT_TRUE(SetLoginTypes(kUser, types));
        if (last) {
            ASSERT_TRUE(SetLastLoginType(kUser, *last));
        }
        // Reading back through app is what makes the stored values visible to the form.
        ASSERT_TRUE(app.LoadLoginInfo());
    }

    // The operation field of each request the server received, in arrival order, so a test can
    // compare the whole call sequence.
    static std::vector<std::string> Operations(const FakeCompanyServer& s)
    {
        std::vector<std::string> ops;
        for (const auto& r : s.Requests()) ops.push_back(r.Field("operation"));
        return ops;
    }
};

// Visibility is indexed by button slot, not by type value: the layout test shows password,
// one-time password, certificate, smart card and outdoor in slots 0 to 4.
std::array<bool, 5> Buttons(std::initializer_list<int> types)
{
    std::array<bool, 5> v{};
    for (int t : types) v[ButtonIndexOf(t)] = true;
    return v;
}

} // namespace

// Of n visible buttons of width w in width W, the gap g is (W - n*w)/(n+1) truncated and the k-th
// visible one starts at g + k*(w+g); hidden slots get -1.
TEST(LoginLayout, GapRuleByHand)
{
    // W 316, w 54: one button 131; two (316-108)/3 = 69 → 69, 192; four (316-216)/5 = 20 → 20, 94, 168, 242.
    EXPECT_EQ(LayOutTypeButtons(316, 54, Buttons({kTypeOutdoor})), (std::array<int, 5>{-1, -1, -1, -1, 131}));
    EXPECT_EQ(LayOutTypeButtons(316, 54, Buttons({kTypePassword, kTypeOtp})),
              (std::array<int, 5>{69, 192, -1, -1, -1}));
    EXPECT_EQ(LayOutTypeButtons(316, 54, Buttons({kTypePassword, kTypeOtp, kTypeCertificate, kTypeSmartCard})),
              (std::array<int, 5>{20, 94, 168, 242, -1}));
    // (317-108)/3 = 69.67 truncates to 69.
    EXPECT_EQ(LayOutTypeButtons(317, 54, Buttons({kTypeOtp, kTypeSmartCard})),
              (std::array<int, 5>{-1, 69, -1, 192, -1}));
}

// The probe asks for the status and then for the enabled types; the reply's types, not the stored
// 1, decide the buttons, and the stored last type 2 is selected unless no server can be used,
// which leaves outdoor only.
TEST_F(LoginFormTest, ProbeDecidesButtonsTypeAndPage)
{
    // Which server each setting names: the first live server, the second, a refusing port, a name
    // too short for an address.
    enum Slot { Live1, Live2, Dead, Short };
    struct Case {
        const char* title;
        Slot server1, server2;
        bool firstStatusFails;
        std::vector<std::string> atLive1, atLive2;
        std::array<bool, 5> visible;
        int selected;
    };
    const Case cases[] = {
        {"Server1 answers", Live1, Live2, false, {"get_status", "enable"}, {}, Buttons({kTypePassword, kTypeOtp}), 2},
        {"Server1 dead, Server2 answers", Dead, Live2, false, {}, {"get_status", "enable"},
         Buttons({kTypePassword, kTypeOtp}), 2},
        {"Server1 refuses the status; enable goes to it first again", Live1, Live2, true, {"get_status", "enable"},
         {"get_status"}, Buttons({kTypePassword, kTypeOtp}), 2},
        {"both dead", Dead, Dead, false, {}, {}, Buttons({kTypeOutdoor}), kTypeOutdoor},
        {"both too short", Short, Short, false, {}, {}, Buttons({kTypeOutdoor}), kTypeOutdoor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Fresh servers each case, so request logs start empty and an error set in an earlier case
        // is gone.
        server = Start();
        server2 = Start();
        auto name = [&](Slot slot, bool first) -> std::string {
            switch (slot) {
            case Live1: return server->Address();
            case Live2: return server2->Address();
            case Dead: return first ? dead1.address() : dead2.address();
            // Both names are too short to be taken as an address, so no request is made for them.
            default: return first ? "a.b.c" : "x";
            }
        };
        if (c.firstStatusFails) server->SetError(kUser, "get_status", 9, "busy");
        // Stored types 1 with last type 2: a case that still offers the one-time password shows
        // the reply's types won.
        Store(name(c.server1, true), name(c.server2, false), 1, 2);
        // A fresh host, so the single wait cursor checked below is this case's.
        host = RecordingHost{};
        LoginForm form(app, host);
        form.SetButtons();
        EXPECT_EQ(Operations(*server), c.atLive1);
        EXPECT_EQ(Operations(*server2), c.atLive2);
        EXPECT_EQ(form.VisibleButtons(), c.visible);
        EXPECT_EQ(form.curLoginType(), c.selected);
        EXPECT_EQ(form.CurrentPage(), c.selected == kTypeOutdoor ? Page::Outdoor : Page::Otp);
        EXPECT_EQ(form.RefreshVisible(), c.selected == kTypeOutdoor);
        // One wait-cursor spell around the whole probe, whichever servers answered.
        EXPECT_EQ(host.waits, 1);
        EXPECT_EQ(host.depth, 0) << "the wait cursor ends";
        EXPECT_TRUE(host.boxes.empty());
    }
}

// The types in the enable reply's auth_id replace the stored types in both the registry and the
// loaded sign-in info; with none allowed, no page shows and a sign-in is refused with a stop box.
TEST_F(LoginFormTest, StoredTypesDecideWhatIsOffered)
{
    struct Case {
        const char* title;
        int authId, last;
        std::array<bool, 5> visible;
        Page page;
    };
    const Case cases[] = {
        {"password and one-time password, last 2", 3, 2, Buttons({kTypePassword, kTypeOtp}), Page::Otp},
        {"last type no longer allowed", 1, 2, Buttons({kTypePassword}), Page::Otp},
        {"four types", 15, 1, Buttons({kTypePassword, kTypeOtp, kTypeCertificate, kTypeSmartCard}), Page::Password},
        {"none", 0, 0, Buttons({}), Page::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        server = Start();
        Json::Value reply;
        reply["errcode"] = 0;
        reply["msg"] = "";
        reply["auth_id"] = c.authId;
        // Overrides the fake's own enable reply, so auth_id is whatever the case sets.
        server->SetReply("enable", FakeReply{200, "application/json", reply.toStyledString()});
        Store(server->Address(), "", 1, c.last);
        // Only the boxes are cleared; the cursor counts are left to grow as they are not checked
        // here.
        host.boxes.clear();
        LoginForm form(app, host);
        form.SetButtons();
        EXPECT_EQ(form.VisibleButtons(), c.visible);
        EXPECT_EQ(form.CurrentPage(), c.page);
        int stored = -1;
        EXPECT_TRUE(GetLoginTypes(kUser, stored));
        EXPECT_EQ(stored, c.authId);
        EXPECT_EQ(app.loginInfo()->LoginTypes, c.authId);
        if (c.page == Page::None) {
            EXPECT_FALSE(form.Login(L"anything"));
            ASSERT_EQ(host.boxes.size(), 1u);
            EXPECT_EQ(host.boxes[0].text, L"Login mode is not supported!");
            EXPECT_TRUE(host.boxes[0].stop);
        }
    }
}

// An error code from enable writes one error-log line carrying the code in brackets and the
// server's message, and the stored types 2 stay both in use and in the registry.
TEST_F(LoginFormTest, RefusedEnableIsLoggedAndKeepsTheStoredTypes)
{
    server->SetError(kUser, "enable", 77, "not enabled");
    Store(server->Address(), "", 2, 2);
    LoginForm form(app, host);
    form.SetButtons();
    EXPECT_EQ(form.VisibleButtons(), Buttons({kTypeOtp}));
    int stored = 0;
    EXPECT_TRUE(GetLoginTypes(kUser, stored));
    EXPECT_EQ(stored, 2);
    const auto lines = AllLogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), u"[ERROR] 1.4.17.706, CLoginDlg::SetButtons(344), msg=[77]not enabled");
}

// A password sign-in per case; success stores the last type and the profile's proxy address, then
// posts the online-done message, while each failure shows one box without the stop icon and stores
// nothing.
TEST_F(LoginFormTest, OnlineResults)
{
    struct Case {
        const char* title;
        std::function<void()> prepare;
        bool useDeadFirst, noAddress;
        std::wstring box; // empty: success
    };
    const Case cases[] = {
        {"error code with a message", [&] { server->SetError(kUser, "auth_account", 5, "locked"); }, false, false,
         L"Invalid password"},
        // The client names the failure to parse as the message of such a reply.
        {"JSON of another shape",
         [&] { server->SetReply("auth_account", FakeReply{200, "text/html", R"({"errcode":0,"msg":"odd","user_profile":7})"}); },
         false, false, L"The reply from the Tarvel servers could not be read.\nFailed to parse response"},
        {"not JSON",
         [&] { server->SetReply("auth_account", FakeReply{200, "text/html", "<html>down</html>"}); }, false, false,
         L"The reply from the Tarvel servers could not be read.\nFailed to parse response"},
        {"no usable address", [] {}, false, true, L"Failed to login.\n\nCode : 0"},
        {"Server1 dead, Server2 answers", [] {}, true, false, L""},
        {"success", [] {}, false, false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        server = Start();
        c.prepare();
        // "short" leaves no usable address, so the box reports code 0 and no request is made.
        if (c.noAddress)
            Store("short", "", 1, 1);
        else if (c.useDeadFirst)
            Store(dead1.address(), server->Address(), 1, 1);
        else
            Store(server->Address(), "", 1, 1);
        // Old values are seeded so a failed case can show they were left as they were.
        ASSERT_TRUE(SetProxyUrl(kUser, "https://old.example/"));
        ASSERT_TRUE(SetLastLoginType(kUser, 2));
        host = RecordingHost{};
        std::optional<std::string> proxyAtPost;
        // Reads the registry at the moment of posting, which is how the test shows the proxy
        // address was stored first.
        host.onPost = [&](unsigned) { proxyAtPost = RegGetString(std::string(settings::kProductKey) + "\\" + kUser, "ProxyURL"); };
        LoginForm form(app, host);
        // Password type 1 is selected against the seeded last type 2, so a stored 1 proves the
        // sign-in wrote it.
        form.Select(kTypePassword);
        const bool ok = form.Login(Utf8ToWide(kPassword));
        EXPECT_EQ(host.depth, 0);
        std::string proxy;
        int last = 0;
        ASSERT_TRUE(GetProxyUrl(kUser, proxy));
        ASSERT_TRUE(GetLastLoginType(kUser, last));
        if (c.box.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(host.boxes.empty());
            EXPECT_EQ(host.posted, std::vector<unsigned>{console::kMsgOnlineLoginDone});
            EXPECT_EQ(last, 1);
            EXPECT_EQ(proxy, "https://proxy.example:9443/p");
            EXPECT_EQ(proxyAtPost, "https://proxy.example:9443/p") << "stored before the main window is told";
            ASSERT_NE(app.userProfile(), nullptr);
            EXPECT_EQ(app.userProfile()->role_level, 2);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(host.boxes.size(), 1u);
            EXPECT_EQ(host.boxes[0].text, c.box);
            EXPECT_FALSE(host.boxes[0].stop);
            EXPECT_TRUE(host.posted.empty());
            EXPECT_EQ(last, 2) << "nothing stored";
            EXPECT_EQ(proxy, "https://old.example/");
        }
    }
}

// A refusing port yields a box starting with the connection text followed by a nonzero code,
// unlike the code 0 shown when there is no usable address.
TEST_F(LoginFormTest, DeadServerNamesTheTransportError)
{
    Store(dead1.address(), "", 1, 1);
    LoginForm form(app, host);
    form.Select(kTypePassword);
    EXPECT_FALSE(form.Login(L"pw"));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text.rfind(L"Unable to connect to Tarvel servers！ \n\nCode：", 0), 0u) << WideToUtf8(host.boxes[0].text);
    EXPECT_NE(host.boxes[0].text, L"Unable to connect to Tarvel servers！ \n\nCode：0");
}

// All types are allowed by the stored 15; each case's input is rejected before any request, and
// only the unknown type 3 uses the stop icon.
TEST_F(LoginFormTest, EmptyFieldsAndTypesWithoutPage)
{
    Store(server->Address(), "", 15, 1);
    struct Case {
        int type;
        std::wstring text;
        const wchar_t* box;
        bool stop;
    };
    const Case cases[] = {
        {kTypePassword, L"", L"Please input password.", false},
        {kTypeOtp, L"", L"Please input OTP.", false},
        {kTypeOutdoor, L"", L"Please input password.", false},
        {kTypeCertificate, L"x", L"Certificate does not exist.", false},
        {kTypeSmartCard, L"x", L"Smart Card does not exist.", false},
        {3, L"x", L"Login mode is not supported!", true},
    };
    for (const Case& c : cases) {
        host = RecordingHost{};
        LoginForm form(app, host);
        form.Select(c.type);
        EXPECT_FALSE(form.Login(c.text));
        ASSERT_EQ(host.boxes.size(), 1u) << c.type;
        EXPECT_EQ(host.boxes[0].text, c.box);
        EXPECT_EQ(host.boxes[0].stop, c.stop);
    }
    EXPECT_TRUE(server->Requests().empty()) << "no request without a credential";
}

// One request only: the one-time password sign-in goes out without a probe first, with the 40
// characters whole and type 2 as user_authid.
TEST_F(LoginFormTest, WholeOneTimePasswordIsSent)
{
    Store(server->Address(), "", 3, 2);
    LoginForm form(app, host);
    form.Select(kTypeOtp);
    EXPECT_TRUE(form.Login(Utf8ToWide(kOtp40)));
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Field("user_authstr"), kOtp40);
    EXPECT_EQ(requests[0].Field("user_authid"), "2");
}

// With no usable online address, the outdoor sign-in goes through the stored proxy address if
// there is one, and falls back to the registry copy only when that address is empty.
TEST_F(LoginFormTest, OutdoorThroughTheProxyAndFromTheCopy)
{
    Store("short", "", 1, 1);
    // The proxy is dead: one box, the connection's, and the copy is not read.
    ASSERT_TRUE(SetOfflineUserProfile(kUser, Protect(kOutdoorProfile, kPassword)));
    ASSERT_TRUE(SetProxyUrl(kUser, dead1.HttpsUrl("/p")));
    {
        LoginForm form(app, host);
        form.Select(kTypeOutdoor);
        EXPECT_FALSE(form.Login(Utf8ToWide(kPassword)));
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text.rfind(L"Unable to connect to Tarvel servers！ \n\nCode：", 0), 0u);
        EXPECT_TRUE(host.posted.empty());
        EXPECT_EQ(app.userProfile(), nullptr);
    }
    // The proxy's reply is not JSON: text 27 alone, as this request hands back no message.
    ASSERT_TRUE(SetProxyUrl(kUser, server->Url()));
    {
        // Online failures append the parse message, while this outdoor request shows the bare
        // read-failure text.
        server->SetReply("get_offline_profile", FakeReply{200, "text/html", "<html>down</html>"});
        host = RecordingHost{};
        LoginForm form(app, host);
        form.Select(kTypeOutdoor);
        EXPECT_FALSE(form.Login(Utf8ToWide(kPassword)));
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, L"The reply from the Tarvel servers could not be read.");
        // Restores the fake's own handling of this operation.
        server->ClearReply("get_offline_profile");
    }
    // A new server, so its request log holds only this stage's one request.
    server = Start();
    // The proxy answers: its text is decrypted, sent to it unchanged with the last type.
    ASSERT_TRUE(SetProxyUrl(kUser, server->Url()));
    {
        host = RecordingHost{};
        LoginForm form(app, host);
        form.Select(kTypeOutdoor);
        EXPECT_TRUE(form.Login(Utf8ToWide(kPassword)));
        EXPECT_TRUE(host.boxes.empty());
        const auto requests = server->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/TarvelServlet/Tarvel");
        EXPECT_EQ(requests[0].Field("operation"), "get_offline_profile");
        // The sent type is the stored last type 1, and the role level 4 shows the profile came
        // from the encrypted outdoor copy the fake returned.
        EXPECT_EQ(requests[0].Field("user_authid"), "1");
        EXPECT_EQ(host.posted, std::vector<unsigned>{console::kMsgOfflineLoginDone});
        ASSERT_NE(app.userProfile(), nullptr);
        EXPECT_EQ(app.userProfile()->role_level, 4);
    }
    // No proxy: the copy alone, no network and no service request.
    ASSERT_TRUE(SetProxyUrl(kUser, ""));
    struct Case {
        const char* title;
        std::optional<std::string> copy;
        std::string password;
        const wchar_t* box; // null: success
    };
    const Case cases[] = {
        {"the copy opens", Protect(kOutdoorProfile, kPassword), kPassword, nullptr},
        {"wrong password", Protect(kOutdoorProfile, kPassword), "wrong", L"Verification failed. Please check your password is correct."},
        {"decrypts but is no profile", Protect("not a profile", kPassword), kPassword,
         L"Verification failed. Please check your password is correct."},
        {"no copy", std::nullopt, kPassword, L"You have no valid Outdoor-Mode authorization."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The no-copy case stores an empty value rather than leaving the previous case's copy.
        ASSERT_TRUE(SetOfflineUserProfile(kUser, c.copy.value_or("")));
        server = Start();
        // The profile left by the previous case is cleared, so a null profile after a failure
        // belongs to this case.
        app.ClearUserInfo();
        ASSERT_TRUE(app.LoadLoginInfo());
        // Cleared so only this sign-in's service requests are checked.
        wire->Clear();
        host = RecordingHost{};
        LoginForm form(app, host);
        form.Select(kTypeOutdoor);
        const bool ok = form.Login(Utf8ToWide(c.password));
        // The fresh server hears nothing, showing the copy path makes no network request.
        EXPECT_TRUE(server->Requests().empty());
        // The service hears at most the accessors' own error-log lines (a missing proxy URL, a copy
        // that does not open); the outdoor sign-in itself writes nothing.
        for (const auto& r : wire->Requests())
            EXPECT_EQ(PayloadPath(r).rfind(errLogs.string(), 0), 0u) << "the service was asked to write " << RegText(r);
        if (!c.box) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(host.boxes.empty());
            EXPECT_EQ(host.posted, std::vector<unsigned>{console::kMsgOfflineLoginDone});
            ASSERT_NE(app.userProfile(), nullptr);
            // The text "7" in the copy arrives as the integer 7.
            EXPECT_EQ(app.userProfile()->AgentLockTime, 7);
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(host.boxes.size(), 1u);
            EXPECT_EQ(host.boxes[0].text, c.box);
            EXPECT_TRUE(host.posted.empty());
            EXPECT_EQ(app.userProfile(), nullptr);
        }
    }
}

// The outdoor request carries the typed password to the stored proxy address as it is: an address
// that is not https is refused with the connection's box before anything is sent, and the cached
// copy is not tried in its place.
TEST_F(LoginFormTest, OutdoorProxyThatIsNotHttpsNeverHearsThePassword)
{
    // Each of the three addresses ends in the same connection box with the same code, and the
    // listener counts no connections at all.
    Store("short", "", 1, 1);
    ASSERT_TRUE(SetOfflineUserProfile(kUser, Protect(kOutdoorProfile, kPassword)));
    TlsTestServer listener(TlsTestServer::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
    for (const std::string& url : {listener.Url("/p"), "HTTP://127.0.0.1:" + std::to_string(listener.port()) + "/p",
                                   "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/p"}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(SetProxyUrl(kUser, url));
        host = RecordingHost{};
        LoginForm form(app, host);
        form.Select(kTypeOutdoor);
        EXPECT_FALSE(form.Login(Utf8ToWide(kPassword)));
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text, L"Unable to connect to Tarvel servers！ \n\nCode：12006");
        EXPECT_TRUE(host.posted.empty());
        EXPECT_EQ(app.userProfile(), nullptr);
    }
    EXPECT_EQ(listener.Connections(), 0);
}
