// The cloud browser's window under a private X server, over the fake cloud: where its controls sit,
// its texts in each language, the tree's images, every gesture reaching the model, and a sign-out
// while a listing is stalled behind the real busy window.

#include "Common/accesslog/AccessLogDb.h"
#include "agent/core/ConsoleAppData.h"
#include "agent/core/RegistrySettings.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/StringTable.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "agent/dialoglogic/LanSearchWorker.h"
#include "agent/session/ConsoleLogic.h"
#include "tests/agent/OpenedFolders.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/agent/cloudbrowser/RecordingOperations.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SqliteOracle.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;

namespace {

using tarvel::test::PumpUntil;

// The real Kestrand behind the agent's settings and error log.
class CloudBrowserWindow : public AgentServiceTest {
protected:
    const TempDir& dir_ = dir;
    // A certificate authority kept in the test's temporary folder issues the certificate that the
    // fake cloud server serves. TARVEL_CA_FILE is set to that authority's certificate file.
    TestCa ca_{dir.path()};
    TestCertificate cert_ = ca_.Issue("cloud");
    NoProxyEnv noProxy_;
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    // Created in SetUp, once the scenario's files and certificate are ready.
    std::unique_ptr<fake::FakeCloudServer> server_;
    // A std::list never moves its elements when more are added, so each ScopedEnv stays where it
    // was built until the fixture ends.
    std::list<ScopedEnv> urls_;
    std::shared_ptr<UserProfile> profile_ = std::make_shared<UserProfile>();
    std::shared_ptr<LoginInfo> login_ = std::make_shared<LoginInfo>();
    // Tests that pass &sync_ to Make use this runner. Tests that pass nullptr go through the real
    // busy window instead.
    SyncCloudJobRunner sync_;
    // Make hands this to the model, so every gesture is only recorded. Tests that need real work
    // replace it with the window's own operations.
    RecordingOperations ops_;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped()) return;
        // Language 0 gives the English texts that later checks compare against, such as the menu
        // label "Add To Personal Safe".
        AppData().language = 0;
        login_->account = "alice";
        ASSERT_TRUE(SetLocalFolderPath((dir_ / "local").string()));
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        fake::FakeCloudAccount a;
        a.token = "tok";
        // These four files make /Box list as Docs, Photos and readme.txt (three rows), with Docs
        // and Photos as the root's two tree children. Docs holds two files.
        for (const char* p : {"/Box/Docs/a.txt", "/Box/Docs/b.txt", "/Box/Photos/p.jpg", "/Box/readme.txt.QUORV"}) {
            fake::FakeCloudFile f;
            f.path = p;
            // 2000 bytes per file shows in the size column as 1.95 KB, since 2000 / 1024 = 1.953.
            f.content = std::string(2000, 'x');
            a.files.push_back(f);
        }
        s.accounts.push_back(a);
        server_ = std::make_unique<fake::FakeCloudServer>(s);
        // The agent's Dropbox API and content URLs are pointed at the fake server's two roles, so
        // the listing and file requests reach it.
        urls_.emplace_back("TARVEL_DROPBOX_API_URL", server_->Url(fake::CloudRole::DropboxApi));
        urls_.emplace_back("TARVEL_DROPBOX_CONTENT_URL", server_->Url(fake::CloudRole::DropboxContent));
        profile_->role_level = 3;
        profile_->safetybox.push_back({"10.0.0.1", "office", "", ""});
        // One strong box named "Box" whose cloud alias "d" matches the token below, so the browser
        // gets exactly one root.
        StrongBoxEntry box;
        box.name = "Box";
        box.cld_name = "d";
        box.level = 1;
        box.attribute = 3;
        profile_->strongBox.push_back(box);
        // The token string must equal the fake account's token "tok", or the fake server would not
        // match the requests to that account.
        CloudToken t;
        t.cld_alias_name = "d";
        t.cld_type = 1;
        t.cldaccesstkn_str = "tok";
        profile_->cldtkn.push_back(t);
    }
    void TearDown() override
    {
        // Language is reset here because the first test leaves it at 2.
        AppData().language = 0;
        AgentServiceTest::TearDown();
    }

    CCloudFileBrowserDlg* Make(CloudJobRunner* runner)
    {
        // The session lambda reads login_ and profile_ each time it is called, so a test that
        // resets profile_ changes what the browser sees next.
        auto* dlg = new CCloudFileBrowserDlg(nullptr, [this] { return CloudBrowserSession{login_, profile_}; }, runner);
        dlg->model.SetOperations(&ops_);
        return dlg;
    }

    // Selects the node through the tree, as a click would, and waits for the listing.
    static void Select(CCloudFileBrowserDlg& dlg, const CloudTreeNode* node)
    {
        // SelectItem raises the tree's selection event just as a click would. The loop then waits
        // until the model has taken the node, and Yield runs the events that fill the list.
        dlg.tree->SelectItem(dlg.ItemOf(node));
        ASSERT_TRUE(PumpUntil([&] { return dlg.model.Selected() == node; }));
        wxTheApp->Yield(true);
    }
};

// Destroys the window at the end of a test whatever happens.
struct Closer {
    CCloudFileBrowserDlg* dlg;
    ~Closer()
    {
        // Destroy on a top-level window defers the deletion to idle time, and the Yield that
        // follows gives that deletion a chance to run before the fixture's teardown.
        if (dlg) dlg->Destroy();
        wxTheApp->Yield(true);
    }
};

TEST_F(CloudBrowserWindow, ControlsSitWhereTheTemplatePutsThemAndTakeEachLanguagesTexts)
{
    CCloudFileBrowserDlg* dlg = Make(&sync_);
    Closer closer{dlg};
    // Every size and position in this test is given in dialog units and converted, so the checks
    // hold at any font size.
    EXPECT_EQ(dlg->GetClientSize(), dlg->ConvertDialogToPixels(wxSize(406, 265)));
    const struct {
        wxWindow* control;
        int id, x, y, w, h;
    } layout[] = {{dlg->goUp, 1901, 165, 21, 64, 16}, {dlg->refresh, 1902, 235, 21, 64, 16},
                  {dlg->close, 1903, 387, 0, 18, 16},  {dlg->tree, 1904, 5, 21, 156, 240},
                  {dlg->list, 1905, 165, 40, 236, 221}};
    for (const auto& c : layout) {
        // SCOPED_TRACE tags each failure with the control's id, so a failed check inside the loop
        // names the control that failed.
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.control->GetId(), c.id);
        EXPECT_EQ(c.control->GetPosition(), dlg->ConvertDialogToPixels(wxPoint(c.x, c.y)));
        EXPECT_EQ(c.control->GetSize(), dlg->ConvertDialogToPixels(wxSize(c.w, c.h)));
    }
    // The column widths are plain pixels, not dialog units: 280 for the name column and 100 for
    // the size column.
    EXPECT_EQ(dlg->list->GetColumnCount(), 2);
    EXPECT_EQ(dlg->list->GetColumnWidth(0), 280);
    EXPECT_EQ(dlg->list->GetColumnWidth(1), 100);
    EXPECT_TRUE(dlg->list->HasFlag(wxLC_EDIT_LABELS));
    EXPECT_TRUE(dlg->list->HasFlag(wxLC_SINGLE_SEL));
    // One row per language index in AppData().language: the window's title, the two button labels,
    // and the two column headers.
    const std::vector<std::vector<std::wstring>> expected = {
        {L"Cloud files", L"Go up", L"Refresh", L"Name", L"Size"},
        {L"\u96f2\u7aef\u6a94\u6848", L"\u4e0a\u4e00\u5c64", L"\u91cd\u65b0\u6574\u7406", L"\u540d\u7a31", L"\u5927\u5c0f"},
        {L"\u4e91\u7aef\u6587\u4ef6", L"\u4e0a\u4e00\u7ea7", L"\u5237\u65b0", L"\u540d\u79f0", L"\u5927\u5c0f"}};
    for (int language = 0; language < 3; ++language) {
        SCOPED_TRACE(language);
        AppData().language = language;
        // ApplyLanguage re-reads every text for the current language without rebuilding the
        // window, so one window serves all three rows.
        dlg->ApplyLanguage();
        wxListItem col;
        // GetColumn fills only the fields named in the mask, so the text mask is needed for
        // GetText to return the header.
        col.SetMask(wxLIST_MASK_TEXT);
        std::vector<std::wstring> got = {dlg->GetTitle().ToStdWstring(), dlg->goUp->GetLabel().ToStdWstring(),
                                         dlg->refresh->GetLabel().ToStdWstring()};
        for (int i = 0; i < 2; ++i) {
            dlg->list->GetColumn(i, col);
            got.push_back(col.GetText().ToStdWstring());
        }
        EXPECT_EQ(got, expected[static_cast<std::size_t>(language)]);
    }
    dlg->Show();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsShownOnScreen(); }));
    // ProcessEvent runs the handler at once, so the check right after it sees the window already
    // hidden.
    wxCommandEvent click(wxEVT_BUTTON, CCloudFileBrowserDlg::kCloseId);
    dlg->GetEventHandler()->ProcessEvent(click);
    EXPECT_FALSE(dlg->IsShown());
}

TEST_F(CloudBrowserWindow, GesturesReachTheModelWithTheRightRowAndText)
{
    CCloudFileBrowserDlg* dlg = Make(&sync_);
    Closer closer{dlg};
    dlg->ApplyLanguage();
    dlg->Show();
    // The profile has one strong box, so exactly one root is loaded.
    dlg->LoadRootTreeItems();
    ASSERT_EQ(dlg->model.Roots().size(), 1u);
    CloudTreeNode* root = dlg->model.Roots()[0].get();
    Select(*dlg, root);
    ASSERT_EQ(dlg->list->GetItemCount(), 3);
    EXPECT_EQ(dlg->list->GetItemText(0), wxString("Docs"));
    // The file is stored as readme.txt.QUORV on the server but is listed without that suffix.
    EXPECT_EQ(dlg->list->GetItemText(2), wxString("readme.txt"));
    EXPECT_EQ(dlg->list->GetItemText(2, 1), wxString("1.95 KB"));
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root)), 0);

    // Sub-folders: the selected one shows image 2, the one left goes back to 1.
    Select(*dlg, root->children[0].get());
    // Tree images as these checks pin them: the root shows 0, the selected sub-folder shows 2, and
    // a sub-folder that is left goes back to 1.
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[0].get())), 2);
    EXPECT_EQ(dlg->list->GetItemCount(), 2);
    Select(*dlg, root->children[1].get());
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[0].get())), 1);
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[1].get())), 2);
    // Going up from Photos selects the root in the tree and lists its three rows again.
    wxCommandEvent up(wxEVT_BUTTON, CCloudFileBrowserDlg::kGoUpId);
    dlg->GetEventHandler()->ProcessEvent(up);
    wxTheApp->Yield(true);
    EXPECT_EQ(dlg->tree->GetSelection(), dlg->ItemOf(root));
    EXPECT_EQ(dlg->list->GetItemCount(), 3);

    // Double-click, ended edit (vetoed), dropped file, right click and each menu command.
    wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, dlg->list->GetId());
    activate.m_itemIndex = 2;
    dlg->list->GetEventHandler()->ProcessEvent(activate);
    // The ended edit reaches the model as a rename of row 2 to new.txt, but the event is vetoed,
    // so the label only changes if the model relists.
    wxListEvent edit(wxEVT_LIST_END_LABEL_EDIT, dlg->list->GetId());
    edit.m_itemIndex = 2;
    edit.m_item.SetText("new.txt");
    dlg->list->GetEventHandler()->ProcessEvent(edit);
    EXPECT_FALSE(edit.IsAllowed());
    const std::filesystem::path dropped = dir_ / "dropped.bin";
    std::ofstream(dropped) << "x";
    // A dropped file becomes an upload of its full local path with no row. The call returns true
    // when the drop is taken.
    EXPECT_TRUE(dlg->list->HandleDroppedFiles(wxArrayString(1, wxString(dropped.string()))));

    std::vector<std::pair<int, bool>> shown;
    // The showPopup hook replaces the real popup, recording each entry's id and enabled state
    // instead of opening a menu.
    dlg->showPopup = [&](wxMenu& menu) {
        for (const wxMenuItem* item : menu.GetMenuItems()) shown.emplace_back(item->GetId(), item->IsEnabled());
    };
    wxListEvent right(wxEVT_LIST_ITEM_RIGHT_CLICK, dlg->list->GetId());
    right.m_itemIndex = 2;
    dlg->list->GetEventHandler()->ProcessEvent(right);
    // A file row's right click offers only 1325 and 1327, both enabled.
    EXPECT_EQ(shown, (std::vector<std::pair<int, bool>>{{1325, true}, {1327, true}}));
    EXPECT_EQ(dlg->popup->GetLabelText(1327), wxString("Add To Personal Safe"));
    // These hooks answer the folder-name and open-file prompts directly, so no modal dialog opens
    // during the loop.
    dlg->askFolderName = [](std::wstring& n) { n = L"Fresh"; return true; };
    dlg->askOpenFile = [](std::wstring& p) { p = L"/srv/up.bin"; return true; };
    // As the expected calls below show, the ids map to open (1325), rename (1326), save (1327),
    // delete (1328), new folder (1329) and upload (1330). Each one acts on the row set by the last
    // right click, which is 2.
    for (int id = 1325; id <= 1330; ++id) {
        wxCommandEvent command(wxEVT_MENU, id);
        dlg->GetEventHandler()->ProcessEvent(command);
        if (id != 1326) continue;
        // Rename opens the row's in-place edit; what is typed there reaches the model when it ends.
        wxTextCtrl* editor = dlg->list->GetEditControl();
        ASSERT_NE(editor, nullptr);
        editor->SetValue("typed.txt");
        // false means the edit is not cancelled, so the end-edit event carries the typed text to
        // the model.
        dlg->list->EndEditLabel(false);
        wxTheApp->Yield(true);
    }
    // The first three calls come from the activation, the vetoed edit and the drop. The remaining
    // six come from the menu loop in id order.
    EXPECT_EQ(ops_.calls, (std::vector<RecordedOperation>{{"open", 2, {}}, {"rename", 2, L"new.txt"}, {"upload", -1, dropped.wstring()},
                                             {"open", 2, {}}, {"rename", 2, L"typed.txt"}, {"save", 2, {}},
                                             {"delete", 2, {}}, {"mkdir", -1, L"Fresh"},
                                             {"upload", -1, L"/srv/up.bin"}}));
    EXPECT_EQ(dlg->list->GetItemText(2), wxString("readme.txt"));  // vetoed: the label stays

    // Below the last row: no entries.
    shown.clear();
    right.m_itemIndex = -1;
    dlg->list->GetEventHandler()->ProcessEvent(right);
    EXPECT_TRUE(shown.empty());
    // A right click below the rows also clears the model's context row to -1, so row commands have
    // no target.
    EXPECT_EQ(dlg->model.contextRow, -1);

    // The cached file's row turns blue.
    std::filesystem::create_directories(dir_ / "local" / "Cache");
    // A local copy under the Cache folder, named like the server file including its suffix, is
    // enough to mark that row as cached once the list is rebuilt.
    std::ofstream(dir_ / "local" / "Cache" / "readme.txt.QUORV") << "x";
    wxCommandEvent refresh(wxEVT_BUTTON, CCloudFileBrowserDlg::kRefreshId);
    dlg->GetEventHandler()->ProcessEvent(refresh);
    EXPECT_EQ(dlg->list->GetItemTextColour(2), wxColour(0, 0, 255));
    // Row 1 is the Photos folder, which has no cached copy.
    EXPECT_NE(dlg->list->GetItemTextColour(1), wxColour(0, 0, 255));
}

// Runs the script inside the next modal run (the busy window's), once its loop is going.
class ModalScript : public wxModalDialogHook {
public:
    // Registering the hook makes wx call Enter at the start of every modal run in the process,
    // until the destructor unregisters it.
    explicit ModalScript(std::function<void(wxDialog&)> script) : script_(std::move(script)) { Register(); }
    ~ModalScript() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        // After the first modal run the script is gone, so later modal runs pass through
        // untouched.
        if (!script_) return wxID_NONE;
        auto script = std::move(script_);
        script_ = nullptr;
        // CallAfter queues the script on the dialog, so it runs from inside the dialog's own modal
        // loop. The lambda keeps its own copy because script_ is already cleared.
        dialog->CallAfter([script, dialog] { script(*dialog); });
        // wxID_NONE lets ShowModal go ahead normally instead of returning at once.
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(wxDialog&)> script_;
};

TEST_F(CloudBrowserWindow, ASignOutWhileAListingStallsDestroysTheWindowOnlyAfterItReturned)
{
    CCloudFileBrowserDlg* dlg = Make(nullptr);  // behind the real busy window
    // The weak reference becomes null when the window is really deleted. This is the only way to
    // check the deletion here, since the test has no Closer.
    wxWeakRef<CCloudFileBrowserDlg> alive(dlg);
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 3; }));

    fake::FakeCloudFailure stall;
    stall.role = fake::CloudRole::DropboxApi;
    stall.path = "/2/files/list_folder";
    stall.action = fake::FakeCloudFailure::Action::Stall;
    // A 120-second stall on list_folder keeps the refresh's listing hanging. The 60-second bound
    // below can then only hold if the listing was cancelled rather than waited out.
    stall.stallMs = 120000;
    server_->AddFailure(stall);
    // Clearing the recorded requests makes the script's wait succeed only once the refresh's own
    // listing has reached the server.
    server_->ClearRequests();

    std::vector<std::string> order;
    CCloudFileBrowserDlg* pointer = dlg;  // the main window's pointer
    ModalScript script([&](wxDialog&) {
        ASSERT_TRUE(PumpUntil([&] { return !server_->Requests().empty(); }));
        order.push_back("sign-out");
        profile_.reset();
        // The expected order pins down three things. CloseCloudBrowser returns before its callback
        // runs, the callback runs only once the stalled listing is over, and all of this happens
        // before ProcessEvent returns from the refresh.
        dlg->CloseCloudBrowser([&] {
            order.push_back("destroyed");
            pointer = nullptr;
        });
        order.push_back("sign-out went on");
    });
    const auto start = std::chrono::steady_clock::now();
    wxCommandEvent refresh(wxEVT_BUTTON, CCloudFileBrowserDlg::kRefreshId);
    dlg->GetEventHandler()->ProcessEvent(refresh);
    order.push_back("refresh returned");
    EXPECT_EQ(order, (std::vector<std::string>{"sign-out", "sign-out went on", "destroyed", "refresh returned"}));
    EXPECT_EQ(pointer, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    // The window is destroyed after the callback ran, once events are pumped.
    ASSERT_TRUE(PumpUntil([&] { return !alive; }));
}

// The same sign-out through the session's own paths, the main window's real ones: the outdoor
// period's end (timer 104, firing in the busy window's loop) and the tray's Logout. The rest of the
// sign-out goes on at once; the browser, its providers and the command's profile outlive it until
// the listing has returned.
TEST_F(CloudBrowserWindow, TheSessionsSignOutDuringAStalledListingEndsTheBrowserAfterTheListingReturned)
{
    // LAN search is replaced by a function that always returns 0, so signing in scans nothing.
    SetDefaultLanSearch([](char**) { return 0; });
    // The system bus address points at a socket path that does not exist inside the temporary
    // folder.
    ScopedEnv systemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()};
    ScopedEnv mountBase{"TARVEL_MOUNT_BASE", (dir_ / "base").string()};
    // Clearing the user info and state in a destructor resets the signed-in state however the test
    // ends, including after a failed ASSERT.
    struct SignedOut {
        ~SignedOut()
        {
            AppData().ClearUserInfo();
            AppData().SetUserState(0);
        }
    } signedOut;
    // The company server the sign-out says goodbye to.
    fake::FakeScenario scenario;
    fake::FakeAccount alice;
    alice.userName = "alice";
    scenario.accounts.push_back(alice);
    // The company server's certificate is issued for its own loopback address as an IP name, so
    // the agent's connection to it verifies against the test authority.
    auto company = fake::FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, fake::FakeScenario& s) {
        const auto cert = ca_.Issue("company", "IP:" + address);
        s.certFile = cert.certFile;
        s.keyFile = cert.keyFile;
    });
    auto logouts = [&] {
        std::size_t n = 0;
        // Counts every request whose operation field is "logout", so a sign-out shows up as an
        // increase of exactly one.
        for (const auto& request : company->Requests()) n += request.Field("operation") == "logout";
        return n;
    };
    ASSERT_TRUE(SetLastAccount("alice"));
    ASSERT_TRUE(SetServerUrl("alice", company->Address().c_str(), ""));
    ASSERT_TRUE(SetLoginTypes("alice", 1));

    auto* main = new CConsoleDlg({});
    struct MainCloser {
        CConsoleDlg* main;
        ~MainCloser()
        {
            main->Destroy();
            wxTheApp->Yield(true);
        }
    } mainCloser{main};
    main->Timers().KillTimer(console::kTimerShowLogin);  // no sign-in dialog: the test signs in
    // The drive factory returns nullptr for every mapping.
    main->Logic().SetDriveFactory([](const std::wstring&, const MappingDiskPara&) { return nullptr; });

    const struct {
        const char* name;
        std::function<void()> signOut;
    } cases[] = {
        {"the outdoor period ends",
         [&] {
             // A 1 ms timer fires almost at once, which happens inside the busy window's loop
             // because the script calls it there. PumpUntil then waits until the state reaches 0.
             main->Timers().SetTimer(console::kTimerOutdoorEnd, 1);
             ASSERT_TRUE(PumpUntil([] { return AppData().userState() == 0; }));
         }},
        {"the tray's Logout", [&] { main->Logic().OnCommand(console::kCmdLogout); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's stall is removed, so this case's setup listing answers normally.
        server_->ClearFailures();
        // A copy of the fixture's profile with an offline time of 3600 is stored as the user
        // profile, and the offline time is stamped now. The offline-login-done message must then
        // reach state 2 and start the outdoor-end timer.
        UserProfile outdoor = *profile_;
        outdoor.agent_offlinetime = 3600;
        ASSERT_TRUE(AppData().LoadLoginInfo());
        ASSERT_TRUE(AppData().SetUserProfile(&outdoor, true));
        ASSERT_TRUE(SetOfflineTime("alice", AppData().Now()));
        main->Logic().Handle(console::kMsgOfflineLoginDone, 0, 0);
        ASSERT_EQ(AppData().userState(), 2);
        ASSERT_TRUE(main->Timers().IsRunning(console::kTimerOutdoorEnd));

        // The browser is opened through the session's own command, so the main window's dialog
        // table holds its pointer.
        main->Logic().OnCommand(console::kCmdOpenCloudBrowser);
        CCloudFileBrowserDlg* browser = main->Dialogs().cloudBrowser;
        ASSERT_NE(browser, nullptr);
        wxWeakRef<CCloudFileBrowserDlg> alive(browser);
        ASSERT_EQ(browser->model.Roots().size(), 1u);
        Select(*browser, browser->model.Roots()[0].get());
        ASSERT_TRUE(PumpUntil([&] { return browser->list->GetItemCount() == 3; }));

        fake::FakeCloudFailure stall;
        stall.role = fake::CloudRole::DropboxApi;
        stall.path = "/2/files/list_folder";
        stall.action = fake::FakeCloudFailure::Action::Stall;
        stall.stallMs = 120000;
        server_->AddFailure(stall);
        server_->ClearRequests();

        // The weak pointer shows when the last holder of the signed-in profile lets it go.
        std::weak_ptr<const UserProfile> held = AppData().userProfile();
        const std::size_t logoutsBefore = logouts();
        bool signedOutInside = false;
        ModalScript script([&](wxDialog&) {
            ASSERT_TRUE(PumpUntil([&] { return !server_->Requests().empty(); }));
            c.signOut();
            // The session's steps went on while the listing still runs; the browser waits.
            signedOutInside = true;
            EXPECT_EQ(logouts(), logoutsBefore + 1);
            EXPECT_EQ(AppData().userState(), 0);
            EXPECT_EQ(AppData().loginInfo(), nullptr);
            EXPECT_EQ(AppData().userProfile(), nullptr);
            EXPECT_FALSE(main->Timers().IsRunning(console::kTimerOutdoorEnd));
            // The main window keeps the browser pointer and the browser stays alive while the
            // listing runs. Only the model is marked as closing.
            EXPECT_EQ(main->Dialogs().cloudBrowser, browser);
            EXPECT_TRUE(alive);
            EXPECT_TRUE(browser->model.Closing());
            EXPECT_FALSE(held.expired());  // the listing's command still holds its snapshot
        });
        const auto start = std::chrono::steady_clock::now();
        wxCommandEvent refresh(wxEVT_BUTTON, CCloudFileBrowserDlg::kRefreshId);
        browser->GetEventHandler()->ProcessEvent(refresh);
        EXPECT_TRUE(signedOutInside);
        // The cancelled listing returned long before the fake's stall ends; only then the pointer went.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        // The pointer in the main window is cleared only after the refresh's ProcessEvent
        // returned.
        EXPECT_EQ(main->Dialogs().cloudBrowser, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return held.expired(); }));
        ASSERT_TRUE(PumpUntil([&] { return !alive; }));
        // No line of the error log names a CCloudFileBrowserDlg method, so closing during the
        // listing logged nothing from the browser.
        for (const auto& line : AllLogLines()) EXPECT_EQ(line.find(u"CCloudFileBrowserDlg::"), std::u16string::npos);
    }
}

} // namespace

TEST_F(CloudBrowserWindow, TheWindowsOperationsRunBehindTheBusyWindowAndTheGateShowsText515)
{
    const std::string savedData = AppData().dataFolder;
    std::filesystem::create_directories(dir_ / "data");
    // The access-log database is created in a temporary data folder. The trailing slash matters
    // because the database path is formed by plain string concatenation.
    AppData().dataFolder = (dir_ / "data").string() + "/";
    struct Restore {
        std::string data;
        ~Restore() { AppData().dataFolder = data; }
    } restore{savedData};
    ASSERT_EQ(InitAccessLogDb(AppData().dataFolder + "_ZQPARecord.db", false), 0);
    fake::FakeCloudFile status;
    status.path = "/Box/~mount.status";
    // A status file with update_time 99 makes the gate refuse changes. With update_time 0 later in
    // this test, the same calls go through.
    status.content = R"({"update_time": 99})";
    server_->PutFile("tok", status);

    CCloudFileBrowserDlg* dlg = Make(nullptr);  // behind the real busy window
    Closer closer{dlg};
    // The window's real operations replace the recording ones, so delete and create folder act on
    // the fake server.
    dlg->model.SetOperations(&dlg->operations);
    std::vector<wxString> boxes;
    // The hook collects each status-changed message instead of showing a box.
    dlg->showStatusChanged = [&](const wxString& text) { boxes.push_back(text); };
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 3; }));

    // The refused delete returns -1, shows the message once, and leaves the file on the server.
    EXPECT_EQ(dlg->operations.DeleteFile(2), -1);
    EXPECT_EQ(boxes, std::vector<wxString>{wxString("Setting is changed, please login to server for updating info.")});
    EXPECT_TRUE(server_->Entry("tok", "/Box/readme.txt.QUORV"));

    status.content = R"({"update_time": 0})";
    server_->PutFile("tok", status);
    // Once allowed, the delete returns 0, removes the file and relists /Box with two rows. The new
    // folder follows, and no second message appears.
    EXPECT_EQ(dlg->operations.DeleteFile(2), 0);
    EXPECT_FALSE(server_->Entry("tok", "/Box/readme.txt.QUORV"));
    EXPECT_EQ(dlg->list->GetItemCount(), 2);
    EXPECT_EQ(dlg->operations.CreateFolder(L"New"), 0);
    EXPECT_TRUE(server_->Entry("tok", "/Box/New"));
    EXPECT_EQ(boxes.size(), 1u);
}

namespace {

// Sees every modal run of the window: the busy window's job (its operation), and the gate's message
// box, which it answers at once. A script, when set, runs inside the busy window of the first
// download.
class ModalWatch : public wxModalDialogHook {
public:
    std::vector<CloudWorkOp> jobs;
    struct Box {
        std::wstring message, caption;
        long style;
    };
    std::vector<Box> boxes;
    std::function<void()> onDownload;

    ModalWatch() { Register(); }
    ~ModalWatch() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        // A message box is recorded and answered wxID_OK. Returning a value other than wxID_NONE
        // makes ShowModal return it without ever showing the box.
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            boxes.push_back({box->GetMessage().ToStdWstring(), box->GetCaption().ToStdWstring(),
                             box->GetMessageDialogStyle()});
            return wxID_OK;
        }
        if (auto* busy = dynamic_cast<CCloudWorkingDlg*>(dialog)) {
            jobs.push_back(busy->job.op);
            // Only the first Download with a script set runs it. The script is moved out first, so
            // a later download does not repeat it.
            if (busy->job.op == CloudWorkOp::Download && onDownload) {
                auto script = std::move(onDownload);
                onDownload = nullptr;
                dialog->CallAfter([script] { script(); });
            }
        }
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

// Signed in with a plain box over the fake cloud, the access-log database in the data folder, the
// personal key stored and the file opener replaced: the window's own operations run for real.
class CloudBrowserSignedIn : public CloudBrowserWindow {
protected:
    std::string savedData_;
    std::string db_;
    tarvel::test::OpenedFolders opened_;
    std::filesystem::path cache_ = dir_ / "local" / "Cache";

    void SetUp() override
    {
        CloudBrowserWindow::SetUp();
        // An ASSERT in the base SetUp only returns from that function, so HasFatalFailure is
        // checked here to stop early.
        if (IsSkipped() || HasFatalFailure()) return;
        savedData_ = AppData().dataFolder;
        std::filesystem::create_directories(dir_ / "data");
        AppData().dataFolder = (dir_ / "data").string() + "/";
        db_ = AppData().dataFolder + "_ZQPARecord.db";
        ASSERT_EQ(InitAccessLogDb(db_, false), 0);
        // A fixed 32-byte key is stored as alice's personal key, so adding to the personal safe
        // can encrypt.
        unsigned char key[32];
        for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0x30 + i);
        ASSERT_TRUE(SetUserPersonalKey("alice", key));
        profile_->strongBox[0].level = 0;
        fake::FakeCloudFile meta;
        // A metadata folder and a six-byte note.txt are added. With these, the root lists four
        // rows.
        meta.path = "/Box/~Tarvel_MetaData";
        meta.folder = true;
        server_->PutFile("tok", meta);
        fake::FakeCloudFile note;
        note.path = "/Box/note.txt";
        note.content = "a note";
        server_->PutFile("tok", note);
    }
    void TearDown() override
    {
        AppData().dataFolder = savedData_;
        CloudBrowserWindow::TearDown();
    }

    std::vector<std::string> Records()
    {
        // Each row reads "fileName|action|isFile", ordered by access time.
        return SqliteOracle(db_).Rows("SELECT fileName, action, isFile FROM accessLog ORDER BY accessTime");
    }
    std::size_t ChangeRecords()
    {
        std::size_t n = 0;
        for (const auto& f : server_->Entries("tok"))
            if (f.path.rfind("/Box/~Tarvel_MetaData/~alice_PCAgent_", 0) == 0) ++n;
        return n;
    }

    // The context menu's command on a row, as a right click and a click on the entry give it.
    static void Command(CCloudFileBrowserDlg& dlg, int row, int id)
    {
        // The popup is silenced, so the right click only sets the context row before the menu
        // command runs on it.
        dlg.showPopup = [](wxMenu&) {};
        wxListEvent right(wxEVT_LIST_ITEM_RIGHT_CLICK, dlg.list->GetId());
        right.m_itemIndex = row;
        dlg.list->GetEventHandler()->ProcessEvent(right);
        wxCommandEvent command(wxEVT_MENU, id);
        dlg.GetEventHandler()->ProcessEvent(command);
    }
    // FindItem from -1 searches from the first row and returns -1 when no row has that text.
    static int Row(CCloudFileBrowserDlg& dlg, const char* text) { return static_cast<int>(dlg.list->FindItem(-1, text)); }
};

} // namespace

TEST_F(CloudBrowserSignedIn, EachOperationRunsBehindTheBusyWindowAndTheGateShowsItsMessageBox)
{
    CCloudFileBrowserDlg* dlg = Make(nullptr);  // behind the real busy window
    Closer closer{dlg};
    dlg->model.SetOperations(&dlg->operations);
    ModalWatch watch;
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 4; }));
    const std::filesystem::path local = dir_ / "up.txt";
    std::ofstream(local) << "uploaded through the window";
    dlg->askOpenFile = [&](std::wstring& p) { p = local.wstring(); return true; };
    dlg->askFolderName = [](std::wstring& n) { n = L"Fresh"; return true; };

    // Open (double click), Add To Personal Safe, rename (the in-place edit), delete, new folder, upload.
    watch.jobs.clear();
    wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, dlg->list->GetId());
    activate.m_itemIndex = Row(*dlg, "note.txt");
    dlg->list->GetEventHandler()->ProcessEvent(activate);
    // Opening note.txt downloads it once behind the busy window into the cache. The cached copy's
    // 6 bytes are the length of "a note".
    EXPECT_EQ(std::count(watch.jobs.begin(), watch.jobs.end(), CloudWorkOp::Download), 1);
    EXPECT_EQ(std::filesystem::file_size(cache_ / "note.txt"), 6u);
    Command(*dlg, Row(*dlg, "note.txt"), 1327);
    EXPECT_EQ(std::count(watch.jobs.begin(), watch.jobs.end(), CloudWorkOp::EncryptFile), 1);
    const auto safe = dir_ / "local" / "MySafebox" / "alice";
    ASSERT_TRUE(std::filesystem::is_directory(safe));
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(safe), {}), 1);
    // The safe holds one file of 1030 bytes: the 6 content bytes plus 1024 more.
    EXPECT_EQ(std::filesystem::directory_iterator(safe)->file_size(), 1024u + 6u);

    wxListEvent edit(wxEVT_LIST_END_LABEL_EDIT, dlg->list->GetId());
    edit.m_itemIndex = Row(*dlg, "note.txt");
    edit.m_item.SetText("renamed.txt");
    dlg->list->GetEventHandler()->ProcessEvent(edit);
    EXPECT_TRUE(server_->Entry("tok", "/Box/renamed.txt"));
    ASSERT_GE(Row(*dlg, "renamed.txt"), 0);
    Command(*dlg, Row(*dlg, "renamed.txt"), 1328);
    EXPECT_FALSE(server_->Entry("tok", "/Box/renamed.txt"));
    // Row -1 stands for a click below the rows, which is enough for new folder (1329) and upload
    // (1330).
    Command(*dlg, -1, 1329);
    EXPECT_TRUE(server_->Entry("tok", "/Box/Fresh"));
    Command(*dlg, -1, 1330);
    auto up = server_->Entry("tok", "/Box/up.txt");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->content, "uploaded through the window");
    for (const CloudWorkOp op : {CloudWorkOp::Rename, CloudWorkOp::Delete, CloudWorkOp::CreateFolder})
        EXPECT_EQ(std::count(watch.jobs.begin(), watch.jobs.end(), op), 1) << static_cast<int>(op);
    EXPECT_EQ(Row(*dlg, "up.txt") >= 0 && Row(*dlg, "Fresh") >= 0, true) << "the list was refreshed";
    // Six access records, one per action in the order done, each with its action code and whether
    // it is a file. Four change records go to the server alongside them.
    EXPECT_EQ(Records(), (std::vector<std::string>{"note.txt|1|1", "note.txt.QUORV|1|1", "note.txt|5|1", "renamed.txt|4|1", "Fresh|3|0", "up.txt|3|1"}));
    EXPECT_EQ(ChangeRecords(), 4u);
    EXPECT_TRUE(watch.boxes.empty());
    {
        // Only the downloaded cache copy reached the file opener. Adding to the safe opened
        // nothing.
        EXPECT_EQ(opened_.Paths(), std::vector<std::string>{(cache_ / "note.txt").string()});
    }

    // The box changed on the server after the sign-in: the real message box, and nothing changes.
    fake::FakeCloudFile status;
    status.path = "/Box/~mount.status";
    status.content = R"({"update_time": 99})";
    server_->PutFile("tok", status);
    // The gated delete shows one real message box, with an empty caption and an exclamation icon.
    // It adds no record and leaves up.txt in place.
    Command(*dlg, Row(*dlg, "up.txt"), 1328);
    ASSERT_EQ(watch.boxes.size(), 1u);
    EXPECT_EQ(watch.boxes[0].message, L"Setting is changed, please login to server for updating info.");
    EXPECT_EQ(watch.boxes[0].caption, L"");
    EXPECT_TRUE(watch.boxes[0].style & wxICON_EXCLAMATION);
    EXPECT_TRUE(server_->Entry("tok", "/Box/up.txt"));
    EXPECT_EQ(Records().size(), 6u);
}

TEST_F(CloudBrowserSignedIn, ASignOutWhileADownloadStallsLeavesNoFileAndNoRecord)
{
    CCloudFileBrowserDlg* dlg = Make(nullptr);
    wxWeakRef<CCloudFileBrowserDlg> alive(dlg);
    dlg->model.SetOperations(&dlg->operations);
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 4; }));

    fake::FakeCloudFailure stall;
    // This time the stall is on the content role's download, so the Open command's download hangs
    // inside its busy window.
    stall.role = fake::CloudRole::DropboxContent;
    stall.path = "/2/files/download";
    stall.action = fake::FakeCloudFailure::Action::Stall;
    stall.stallMs = 120000;
    server_->AddFailure(stall);
    ModalWatch watch;
    bool signedOut = false;
    watch.onDownload = [&] {
        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& r : server_->Requests())
                if (r.target.find("/2/files/download") != std::string::npos) return true;
            return false;
        }));
        // The profile is dropped and the browser closed while the download still hangs, mirroring
        // a sign-out.
        profile_.reset();
        dlg->CloseCloudBrowser([&] { signedOut = true; });
    };
    const auto start = std::chrono::steady_clock::now();
    Command(*dlg, Row(*dlg, "note.txt"), 1325);
    EXPECT_TRUE(signedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_TRUE(PumpUntil([&] { return !alive; }));
    // The cancelled download leaves no cached file, no access or change record, and nothing handed
    // to the opener.
    EXPECT_FALSE(std::filesystem::exists(cache_ / "note.txt"));
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(ChangeRecords(), 0u);
    EXPECT_TRUE(opened_.Paths().empty());
}
