// The enrolment, LAN search and custom-server dialogs under a private X server: the list a search
// gives, the custom dialog opened through wx's modal hook, Cancel during a search that blocks, the
// keys, and a whole first enrolment against the fake company server and the real Kestrand. The
// search is always injected: nothing is broadcast.

#include "agent/app/CustomServerDlg.h"
#include "agent/app/SearchLanDlg.h"
#include "agent/app/UserRegisterDlg.h"

#include "Common/http/HttpClient.h"
#include "Common/util/Utils.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/StringTable.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/dialoglogic/ServerList.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/TestCa.h"
#include "tests/support/wx/EventPump.h"

#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

using namespace tarvel::test;
using namespace std::chrono_literals;
using tarvel::fake::FakeAccount;
using tarvel::fake::FakeCompanyServer;
using tarvel::fake::FakeScenario;

namespace {

using tarvel::test::RunLoopUntil;

// wx's modal hook: every modal dialog (message boxes included) passes here first; a handler that
// answers an id ends it with that id without showing it.
class ModalHook : public wxModalDialogHook {
public:
    std::function<int(wxDialog*)> onSearch, onCustom;
    std::vector<std::wstring> messages;
    int searches = 0, customs = 0;

    ModalHook() { Register(); }
    ~ModalHook() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            messages.push_back(box->GetMessage().ToStdWstring());
            return wxID_OK;
        }
        if (dynamic_cast<CSearchLanDlg*>(dialog)) {
            ++searches;
            return onSearch ? onSearch(dialog) : wxID_NONE;
        }
        if (dynamic_cast<CCustomServerDlg*>(dialog)) {
            ++customs;
            return onCustom ? onCustom(dialog) : wxID_CANCEL;
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// A search the test holds until it releases it.
class HeldSearch {
public:
    explicit HeldSearch(std::string answer) : answer_(std::move(answer)) {}
    ~HeldSearch() { Release(); }
    LanSearchFunction Function()
    {
        return [this](char** out) {
            std::unique_lock<std::mutex> lock(mutex_);
            started_ = true;
            changed_.wait(lock, [this] { return released_; });
            if (!answer_.empty()) *out = strdup(answer_.c_str());
            ended_ = true;
            return 0;
        };
    }
    bool Started()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    void Release()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::string answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, released_ = false, ended_ = false;
};

LanSearchFunction Answer(const char* text)
{
    return [text](char** out) {
        if (text) *out = strdup(text);
        return 0;
    };
}

std::vector<std::wstring> Entries(wxChoice& list)
{
    std::vector<std::wstring> texts;
    for (unsigned i = 0; i < list.GetCount(); ++i) texts.push_back(list.GetString(i).ToStdWstring());
    return texts;
}

struct RequestLog {
    std::vector<std::string> urls;
    ServerResult answer = SERVER_NO_RESPONSE;
    forms::EnableRequest Function()
    {
        return [this](const std::string& url, const std::string&, std::int32_t& authId, std::int32_t& errcode,
                      std::string&) {
            urls.push_back(url);
            authId = 1;
            errcode = answer == SERVER_OK ? 0 : 7;
            return answer;
        };
    }
};

class EnrolmentDialogTest : public AgentServiceTest {
protected:
    ModalHook hook;
    CUserRegisterDlg* dlg = nullptr;
    int loginAsked = 0;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        AppData().language = 0;
        ResetLanSearchResult();
    }
    void TearDown() override
    {
        if (dlg) dlg->Destroy();
        RunLoopUntil([] { return true; });
        JoinLanSearchThread();
        AgentServiceTest::TearDown();
    }
    void Make(LanSearchFunction search, forms::EnableRequest request = {})
    {
        dlg = new CUserRegisterDlg([this] { ++loginAsked; }, std::move(search), std::move(request));
        dlg->LoadTexts();
        dlg->ClearServerList();
        dlg->Show();
    }
};

TEST_F(EnrolmentDialogTest, TheListOfASearch)
{
    Make(Answer("A#10.0.0.5|B#10.0.0.6|"));
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    // 18 points also where the face of text 21 is not installed.
    EXPECT_EQ(dlg->FindWindow(CUserRegisterDlg::kEnableId)->GetFont().GetPointSize(), 18);
    EXPECT_EQ(hook.searches, 1);
    EXPECT_EQ(Entries(dlg->ServerList()), (std::vector<std::wstring>{L"Customize", L"A (10.0.0.5)", L"B (10.0.0.6)"}));
    EXPECT_EQ(dlg->ServerList().GetSelection(), 1);
    EXPECT_EQ(hook.customs, 0);
    std::wstring first, second;
    ASSERT_TRUE(dlg->GetSelectedServers(first, second));
    EXPECT_EQ(first, L"A");
    EXPECT_EQ(second, L"10.0.0.5");

    // The saved pair B / 10.0.0.6 selects the third entry.
    RegPutString(std::string(settings::kProductKey), "LastAccount", "ann");
    RegPutString(std::string(settings::kProductKey) + "\\ann", "Server1", "B");
    RegPutString(std::string(settings::kProductKey) + "\\ann", "Server2", "10.0.0.6");
    dlg->OnSearchAgain();
    ASSERT_TRUE(RunLoopUntil([&] { return hook.searches == 2 && dlg->ServerList().GetCount() == 3; }));
    EXPECT_EQ(dlg->ServerList().GetSelection(), 2);

    // A second search that finds nothing lists the two servers again.
    dlg->Destroy();
    Make(Answer(nullptr));
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    EXPECT_EQ(Entries(dlg->ServerList()), (std::vector<std::wstring>{L"Customize", L"A (10.0.0.5)", L"B (10.0.0.6)"}));
    EXPECT_EQ(hook.customs, 0);
}

TEST_F(EnrolmentDialogTest, NothingFoundOrCancelledOpensTheCustomDialog)
{
    Make(Answer(nullptr));
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    EXPECT_EQ(Entries(dlg->ServerList()), std::vector<std::wstring>{L"Customize"});
    EXPECT_EQ(dlg->ServerList().GetSelection(), 0);
    EXPECT_EQ(hook.customs, 1);

    // A cancelled search: its result is not read, even when an earlier search left one.
    dlg->Destroy();
    Make(Answer("A#10.0.0.5|"));
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    ASSERT_EQ(dlg->ServerList().GetCount(), 2u);
    hook.onSearch = [](wxDialog*) { return wxID_CANCEL; };
    dlg->ClearServerList();
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    EXPECT_EQ(Entries(dlg->ServerList()), std::vector<std::wstring>{L"Customize"});
    EXPECT_EQ(hook.customs, 2);

    // Each confirmed address is one more entry, also when it is listed already.
    hook.onCustom = [](wxDialog* d) {
        static_cast<CCustomServerDlg*>(d)->address = L"10.1.1.1";
        return wxID_OK;
    };
    for (int i = 0; i < 2; ++i) {
        dlg->ServerList().SetSelection(0);
        dlg->OnServerSelChange();
    }
    EXPECT_EQ(Entries(dlg->ServerList()), (std::vector<std::wstring>{L"Customize", L"10.1.1.1", L"10.1.1.1"}));
    EXPECT_EQ(dlg->ServerList().GetSelection(), 2);
    std::wstring first, second = L"old";
    ASSERT_TRUE(dlg->GetSelectedServers(first, second));
    EXPECT_EQ(first, L"10.1.1.1");
    EXPECT_EQ(second, L"");
}

TEST_F(EnrolmentDialogTest, CancelDuringABlockedSearchEndsAtOnce)
{
    // An earlier search's result, which the late one must not replace.
    {
        CSearchLanDlg first(nullptr, Answer("A#10.0.0.5|"));
        ASSERT_EQ(first.ShowModal(), wxID_OK);
    }
    HeldSearch held("LATE#10.9.9.9|");
    bool enterIgnored = false;
    int code = 0;
    {
        CSearchLanDlg search(nullptr, held.Function());
        wxTimer poll;
        poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!held.Started()) return;
            poll.Stop();
            // Enter does nothing.
            wxKeyEvent enter(wxEVT_CHAR_HOOK);
            enter.m_keyCode = WXK_RETURN;
            enter.SetEventObject(&search);
            search.GetEventHandler()->ProcessEvent(enter);
            enterIgnored = search.IsModal();
            wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
            cancel.SetEventObject(search.FindWindow(wxID_CANCEL));
            search.FindWindow(wxID_CANCEL)->GetEventHandler()->ProcessEvent(cancel);
        });
        poll.Start(10);
        code = search.ShowModal();
    }
    EXPECT_TRUE(enterIgnored);
    EXPECT_EQ(code, wxID_CANCEL);
    held.Release();
    JoinLanSearchThread();
    EXPECT_EQ(GetLanSearchResult(), "A#10.0.0.5|");

    // The next search runs as usual.
    CSearchLanDlg next(nullptr, Answer("C#10.0.0.9|"));
    EXPECT_EQ(next.ShowModal(), wxID_OK);
    EXPECT_EQ(GetLanSearchResult(), "C#10.0.0.9|");
}

// The program's end while the search runs: the search dialog closes, no custom dialog opens, and
// the timer's handler returns so that the main loop can end.
TEST_F(EnrolmentDialogTest, TheProgramsEndClosesTheSearch)
{
    HeldSearch held("A#10.0.0.5|");
    Make(held.Function());
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!held.Started()) return;
        poll.Stop();
        dlg->EndModalRuns();
    });
    poll.Start(10);
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    EXPECT_EQ(hook.searches, 1);
    EXPECT_EQ(hook.customs, 0);
    EXPECT_EQ(dlg->ServerList().GetCount(), 0u);
    held.Release();
    JoinLanSearchThread();
    EXPECT_EQ(GetLanSearchResult(), "") << "the abandoned search wrote nothing";
}

TEST_F(EnrolmentDialogTest, TheCustomDialogChecksTheAddress)
{
    struct Case {
        const wchar_t* typed;
        std::wstring message; // empty: accepted
    } cases[] = {
        {L"", L"Please input server address."},
        {L"a#b", L"The server address is not valid."},
        {L"host/x", L"The server address is not valid."},
        {L"1.2.3.4:8443", L"The server address is not valid."},
        {L" 10.1.1.1 ", L""},
    };
    hook.onCustom = [](wxDialog*) { return wxID_NONE; };
    CCustomServerDlg custom;
    for (const auto& c : cases) {
        hook.messages.clear();
        custom.AddressField().ChangeValue(c.typed);
        bool ended = false;
        custom.CallAfter([&] {
            custom.OnOK();
            ended = !custom.IsModal();
            if (!ended) custom.EndModal(wxID_CANCEL);
        });
        const int code = custom.ShowModal();
        if (c.message.empty()) {
            EXPECT_EQ(code, wxID_OK) << c.typed;
            EXPECT_TRUE(hook.messages.empty()) << c.typed;
            EXPECT_EQ(custom.address, L"10.1.1.1");
        } else {
            EXPECT_EQ(code, wxID_CANCEL) << c.typed << ": the dialog stays";
            EXPECT_EQ(hook.messages, std::vector<std::wstring>{c.message}) << c.typed;
        }
    }
    // Escape cancels (and does not merely hide a dialog whose modal loop would go on).
    CCustomServerDlg escaped;
    escaped.AddressField().ChangeValue("10.2.2.2");
    escaped.CallAfter([&] {
        wxKeyEvent escape(wxEVT_CHAR_HOOK);
        escape.m_keyCode = WXK_ESCAPE;
        escape.SetEventObject(&escaped.AddressField());
        escaped.GetEventHandler()->ProcessEvent(escape);
    });
    EXPECT_EQ(escaped.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(escaped.address, L"");

    hook.messages.clear();
    CCustomServerDlg ipv6;
    ipv6.AddressField().ChangeValue("[fd00::5]");
    ipv6.CallAfter([&] { ipv6.OnOK(); });
    EXPECT_EQ(ipv6.ShowModal(), wxID_OK);
    EXPECT_EQ(ipv6.address, L"[fd00::5]");
}

TEST_F(EnrolmentDialogTest, EnterEnablesAndNothingIsAskedWithoutServerOrUsableName)
{
    RequestLog requests;
    Make(Answer(nullptr), requests.Function());
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch); // "Customize" only; the custom dialog cancelled
    ASSERT_EQ(hook.customs, 1);

    // "Customize" still selected: Enable does nothing at all.
    dlg->AccountField().ChangeValue("ann");
    dlg->OnEnable();
    EXPECT_TRUE(requests.urls.empty());
    EXPECT_TRUE(hook.messages.empty());

    hook.onCustom = [](wxDialog* d) {
        static_cast<CCustomServerDlg*>(d)->address = L"10.1.1.1";
        return wxID_OK;
    };
    dlg->ServerList().SetSelection(0);
    dlg->OnServerSelChange();

    // An unusable name: text 309, no request.
    dlg->AccountField().ChangeValue("../x");
    dlg->OnEnable();
    EXPECT_EQ(hook.messages, std::vector<std::wstring>{L"This account name cannot be used."});
    EXPECT_TRUE(requests.urls.empty());

    // Enter in the account field runs Enable.
    hook.messages.clear();
    dlg->AccountField().ChangeValue("ann");
    dlg->Raise();
    dlg->AccountField().SetFocus();
    wxUIActionSimulator sim;
    sim.MouseMove(dlg->AccountField().GetScreenPosition() + wxPoint(4, 4));
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->AccountField().HasFocus(); }));
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(RunLoopUntil([&] { return !hook.messages.empty(); }));
    EXPECT_EQ(requests.urls, std::vector<std::string>{"https://10.1.1.1:8443/TarvelServlet/Tarvel"});
    EXPECT_EQ(hook.messages, std::vector<std::wstring>{L"Unable to connect to Tarvel servers！ \n\nCode：7"});
    EXPECT_TRUE(dlg->IsShown());
    EXPECT_EQ(loginAsked, 0);
}

// A first enrolment as a new user makes it: nothing found, the address typed, the account, Enter;
// then the sign-in dialog is asked for and the dialog hides.
TEST_F(EnrolmentDialogTest, AFirstEnrolmentAgainstTheFakeServer)
{
    TestCa ca{dir.path()};
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    HttpClient::SetCaFileProvider(nullptr);
    FakeScenario scenario;
    FakeAccount ann;
    ann.userName = "ann";
    ann.authId = 9;
    scenario.accounts.push_back(ann);
    auto server = FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, FakeScenario& s) {
        const auto cert = ca.Issue("server", "IP:" + address);
        s.certFile = cert.certFile;
        s.keyFile = cert.keyFile;
    });
    hook.onCustom = [&](wxDialog* d) {
        static_cast<CCustomServerDlg*>(d)->address = Utf8ToWide(server->Address());
        return wxID_OK;
    };
    Make(Answer(nullptr));
    dlg->OnTimer(CUserRegisterDlg::kTimerSearch);
    dlg->AccountField().ChangeValue("ann");
    dlg->OnEnable();
    EXPECT_TRUE(hook.messages.empty());
    EXPECT_EQ(loginAsked, 1);
    EXPECT_FALSE(dlg->IsShown());
    const std::string key = std::string(settings::kProductKey) + "\\ann";
    EXPECT_EQ(RegGetString(key, "Server1"), std::optional<std::string>(server->Address()));
    EXPECT_EQ(RegGetDword(key, "LoginTypes"), std::optional<unsigned>(9));
    EXPECT_EQ(RegGetString(settings::kProductKey, "LastAccount"), std::optional<std::string>("ann"));
    unsigned char personal[32];
    EXPECT_TRUE(GetUserPersonalKey("ann", personal));

    // With the service down: text 306 with code 4, the sign-in dialog not asked for.
    dlg->Show();
    ASSERT_GE(service.Stop(), 0);
    RegPutString(settings::kProductKey, "LastAccount", "someone");
    dlg->AccountField().ChangeValue("ann");
    dlg->OnEnable();
    EXPECT_EQ(hook.messages, std::vector<std::wstring>{L"Failed to enable account.\n\nCode : 4"});
    EXPECT_EQ(loginAsked, 1);
    EXPECT_TRUE(dlg->IsShown());
    EXPECT_EQ(RegGetString(settings::kProductKey, "LastAccount"), std::optional<std::string>("someone"));
}

} // namespace
