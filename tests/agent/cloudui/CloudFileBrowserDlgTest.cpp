// The cloud browser's window under a private X server, over the fake cloud: where its controls sit,
// its texts in each language, the tree's images, every gesture reaching the model, and a sign-out
// while a listing is stalled behind the real busy window.

#include "Common/accesslog/AccessLogDb.h"
#include "agent/ConsoleAppData.h"
#include "agent/RegistrySettings.h"
#include "agent/StringTable.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "tests/agent/AgentServiceFixture.h"
#include "tests/cloud/RecordingOperations.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/modalhook.h>
#include <wx/weakref.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <list>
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
    TestCa ca_{dir.path()};
    TestCertificate cert_ = ca_.Issue("cloud");
    NoProxyEnv noProxy_;
    ScopedEnv caFile_{"TARVEL_CA_FILE", ca_.certFile().string()};
    std::unique_ptr<fake::FakeCloudServer> server_;
    std::list<ScopedEnv> urls_;
    std::shared_ptr<UserProfile> profile_ = std::make_shared<UserProfile>();
    std::shared_ptr<LoginInfo> login_ = std::make_shared<LoginInfo>();
    SyncCloudJobRunner sync_;
    RecordingOperations ops_;

    void SetUp() override
    {
        AgentServiceTest::SetUp();
        if (IsSkipped()) return;
        AppData().language = 0;
        login_->account = "alice";
        ASSERT_TRUE(SetLocalFolderPath((dir_ / "local").string()));
        fake::FakeCloudScenario s;
        s.certFile = cert_.certFile;
        s.keyFile = cert_.keyFile;
        fake::FakeCloudAccount a;
        a.token = "tok";
        for (const char* p : {"/Box/Docs/a.txt", "/Box/Docs/b.txt", "/Box/Photos/p.jpg", "/Box/readme.txt.QUORV"}) {
            fake::FakeCloudFile f;
            f.path = p;
            f.content = std::string(2000, 'x');
            a.files.push_back(f);
        }
        s.accounts.push_back(a);
        server_ = std::make_unique<fake::FakeCloudServer>(s);
        urls_.emplace_back("TARVEL_DROPBOX_API_URL", server_->Url(fake::CloudRole::DropboxApi));
        urls_.emplace_back("TARVEL_DROPBOX_CONTENT_URL", server_->Url(fake::CloudRole::DropboxContent));
        profile_->role_level = 3;
        profile_->safetybox.push_back({"10.0.0.1", "office", "", ""});
        StrongBoxEntry box;
        box.name = "Box";
        box.cld_name = "d";
        box.level = 1;
        box.attribute = 3;
        profile_->strongBox.push_back(box);
        CloudToken t;
        t.cld_alias_name = "d";
        t.cld_type = 1;
        t.cldaccesstkn_str = "tok";
        profile_->cldtkn.push_back(t);
    }
    void TearDown() override
    {
        AppData().language = 0;
        AgentServiceTest::TearDown();
    }

    CCloudFileBrowserDlg* Make(CloudJobRunner* runner)
    {
        auto* dlg = new CCloudFileBrowserDlg(nullptr, [this] { return CloudBrowserSession{login_, profile_}; }, runner);
        dlg->model.SetOperations(&ops_);
        return dlg;
    }

    // Selects the node through the tree, as a click would, and waits for the listing.
    static void Select(CCloudFileBrowserDlg& dlg, const CloudTreeNode* node)
    {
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
        if (dlg) dlg->Destroy();
        wxTheApp->Yield(true);
    }
};

TEST_F(CloudBrowserWindow, ControlsSitWhereTheTemplatePutsThemAndTakeEachLanguagesTexts)
{
    CCloudFileBrowserDlg* dlg = Make(&sync_);
    Closer closer{dlg};
    EXPECT_EQ(dlg->GetClientSize(), dlg->ConvertDialogToPixels(wxSize(406, 265)));
    const struct {
        wxWindow* control;
        int id, x, y, w, h;
    } layout[] = {{dlg->goUp, 1901, 165, 21, 64, 16}, {dlg->refresh, 1902, 235, 21, 64, 16},
                  {dlg->close, 1903, 387, 0, 18, 16},  {dlg->tree, 1904, 5, 21, 156, 240},
                  {dlg->list, 1905, 165, 40, 236, 221}};
    for (const auto& c : layout) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.control->GetId(), c.id);
        EXPECT_EQ(c.control->GetPosition(), dlg->ConvertDialogToPixels(wxPoint(c.x, c.y)));
        EXPECT_EQ(c.control->GetSize(), dlg->ConvertDialogToPixels(wxSize(c.w, c.h)));
    }
    EXPECT_EQ(dlg->list->GetColumnCount(), 2);
    EXPECT_EQ(dlg->list->GetColumnWidth(0), 280);
    EXPECT_EQ(dlg->list->GetColumnWidth(1), 100);
    EXPECT_TRUE(dlg->list->HasFlag(wxLC_EDIT_LABELS));
    EXPECT_TRUE(dlg->list->HasFlag(wxLC_SINGLE_SEL));
    const std::vector<std::vector<std::wstring>> expected = {
        {L"Cloud files", L"Go up", L"Refresh", L"Name", L"Size"},
        {L"\u96f2\u7aef\u6a94\u6848", L"\u4e0a\u4e00\u5c64", L"\u91cd\u65b0\u6574\u7406", L"\u540d\u7a31", L"\u5927\u5c0f"},
        {L"\u4e91\u7aef\u6587\u4ef6", L"\u4e0a\u4e00\u7ea7", L"\u5237\u65b0", L"\u540d\u79f0", L"\u5927\u5c0f"}};
    for (int language = 0; language < 3; ++language) {
        SCOPED_TRACE(language);
        AppData().language = language;
        dlg->ApplyLanguage();
        wxListItem col;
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
    dlg->LoadRootTreeItems();
    ASSERT_EQ(dlg->model.Roots().size(), 1u);
    CloudTreeNode* root = dlg->model.Roots()[0].get();
    Select(*dlg, root);
    ASSERT_EQ(dlg->list->GetItemCount(), 3);
    EXPECT_EQ(dlg->list->GetItemText(0), wxString("Docs"));
    EXPECT_EQ(dlg->list->GetItemText(2), wxString("readme.txt"));
    EXPECT_EQ(dlg->list->GetItemText(2, 1), wxString("1.95 KB"));
    ASSERT_EQ(root->children.size(), 2u);
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root)), 0);

    // Sub-folders: the selected one shows image 2, the one left goes back to 1.
    Select(*dlg, root->children[0].get());
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[0].get())), 2);
    EXPECT_EQ(dlg->list->GetItemCount(), 2);
    Select(*dlg, root->children[1].get());
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[0].get())), 1);
    EXPECT_EQ(dlg->tree->GetItemImage(dlg->ItemOf(root->children[1].get())), 2);
    wxCommandEvent up(wxEVT_BUTTON, CCloudFileBrowserDlg::kGoUpId);
    dlg->GetEventHandler()->ProcessEvent(up);
    wxTheApp->Yield(true);
    EXPECT_EQ(dlg->tree->GetSelection(), dlg->ItemOf(root));
    EXPECT_EQ(dlg->list->GetItemCount(), 3);

    // Double-click, ended edit (vetoed), dropped file, right click and each menu command.
    wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, dlg->list->GetId());
    activate.m_itemIndex = 2;
    dlg->list->GetEventHandler()->ProcessEvent(activate);
    wxListEvent edit(wxEVT_LIST_END_LABEL_EDIT, dlg->list->GetId());
    edit.m_itemIndex = 2;
    edit.m_item.SetText("new.txt");
    dlg->list->GetEventHandler()->ProcessEvent(edit);
    EXPECT_FALSE(edit.IsAllowed());
    const std::filesystem::path dropped = dir_ / "dropped.bin";
    std::ofstream(dropped) << "x";
    EXPECT_TRUE(dlg->list->HandleDroppedFiles(wxArrayString(1, wxString(dropped.string()))));

    std::vector<std::pair<int, bool>> shown;
    dlg->showPopup = [&](wxMenu& menu) {
        for (const wxMenuItem* item : menu.GetMenuItems()) shown.emplace_back(item->GetId(), item->IsEnabled());
    };
    wxListEvent right(wxEVT_LIST_ITEM_RIGHT_CLICK, dlg->list->GetId());
    right.m_itemIndex = 2;
    dlg->list->GetEventHandler()->ProcessEvent(right);
    EXPECT_EQ(shown, (std::vector<std::pair<int, bool>>{{1325, true}, {1327, true}}));
    EXPECT_EQ(dlg->popup->GetLabelText(1327), wxString("Add To Personal Safe"));
    dlg->askFolderName = [](std::wstring& n) { n = L"Fresh"; return true; };
    dlg->askOpenFile = [](std::wstring& p) { p = L"/srv/up.bin"; return true; };
    for (int id = 1325; id <= 1330; ++id) {
        if (id == 1326) continue;  // starts the in-place edit, below
        wxCommandEvent command(wxEVT_MENU, id);
        dlg->GetEventHandler()->ProcessEvent(command);
    }
    EXPECT_EQ(ops_.calls, (std::vector<RecordedOperation>{{"open", 2, {}}, {"rename", 2, L"new.txt"}, {"upload", -1, dropped.wstring()},
                                             {"open", 2, {}}, {"save", 2, {}}, {"delete", 2, {}},
                                             {"mkdir", -1, L"Fresh"}, {"upload", -1, L"/srv/up.bin"}}));

    // Below the last row: no entries.
    shown.clear();
    right.m_itemIndex = -1;
    dlg->list->GetEventHandler()->ProcessEvent(right);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(dlg->model.contextRow, -1);

    // The cached file's row turns blue.
    std::filesystem::create_directories(dir_ / "local" / "Cache");
    std::ofstream(dir_ / "local" / "Cache" / "readme.txt.QUORV") << "x";
    wxCommandEvent refresh(wxEVT_BUTTON, CCloudFileBrowserDlg::kRefreshId);
    dlg->GetEventHandler()->ProcessEvent(refresh);
    EXPECT_EQ(dlg->list->GetItemTextColour(2), wxColour(0, 0, 255));
    EXPECT_NE(dlg->list->GetItemTextColour(1), wxColour(0, 0, 255));
}

// Runs the script inside the next modal run (the busy window's), once its loop is going.
class ModalScript : public wxModalDialogHook {
public:
    explicit ModalScript(std::function<void(wxDialog&)> script) : script_(std::move(script)) { Register(); }
    ~ModalScript() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        if (!script_) return wxID_NONE;
        auto script = std::move(script_);
        script_ = nullptr;
        dialog->CallAfter([script, dialog] { script(*dialog); });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(wxDialog&)> script_;
};

TEST_F(CloudBrowserWindow, ASignOutWhileAListingStallsDestroysTheWindowOnlyAfterItReturned)
{
    CCloudFileBrowserDlg* dlg = Make(nullptr);  // behind the real busy window
    wxWeakRef<CCloudFileBrowserDlg> alive(dlg);
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 3; }));

    fake::FakeCloudFailure stall;
    stall.role = fake::CloudRole::DropboxApi;
    stall.path = "/2/files/list_folder";
    stall.action = fake::FakeCloudFailure::Action::Stall;
    stall.stallMs = 120000;
    server_->AddFailure(stall);
    server_->ClearRequests();

    std::vector<std::string> order;
    CCloudFileBrowserDlg* pointer = dlg;  // the main window's pointer
    ModalScript script([&](wxDialog&) {
        ASSERT_TRUE(PumpUntil([&] { return !server_->Requests().empty(); }));
        order.push_back("sign-out");
        profile_.reset();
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
    ASSERT_TRUE(PumpUntil([&] { return !alive; }));
}

} // namespace

TEST_F(CloudBrowserWindow, TheWindowsOperationsRunBehindTheBusyWindowAndTheGateShowsText515)
{
    const std::string savedData = AppData().dataFolder;
    std::filesystem::create_directories(dir_ / "data");
    AppData().dataFolder = (dir_ / "data").string() + "/";
    struct Restore {
        std::string data;
        ~Restore() { AppData().dataFolder = data; }
    } restore{savedData};
    ASSERT_EQ(InitAccessLogDb(AppData().dataFolder + "_ZQPARecord.db", false), 0);
    fake::FakeCloudFile status;
    status.path = "/Box/~mount.status";
    status.content = R"({"update_time": 99})";
    server_->PutFile("tok", status);

    CCloudFileBrowserDlg* dlg = Make(nullptr);  // behind the real busy window
    Closer closer{dlg};
    dlg->model.SetOperations(&dlg->operations);
    std::vector<wxString> boxes;
    dlg->showStatusChanged = [&](const wxString& text) { boxes.push_back(text); };
    dlg->Show();
    dlg->LoadRootTreeItems();
    Select(*dlg, dlg->model.Roots()[0].get());
    ASSERT_TRUE(PumpUntil([&] { return dlg->list->GetItemCount() == 3; }));

    EXPECT_EQ(dlg->operations.DeleteFile(2), -1);
    EXPECT_EQ(boxes, std::vector<wxString>{wxString("Setting is changed, please login to server for updating info.")});
    EXPECT_TRUE(server_->Entry("tok", "/Box/readme.txt.QUORV"));

    status.content = R"({"update_time": 0})";
    server_->PutFile("tok", status);
    EXPECT_EQ(dlg->operations.DeleteFile(2), 0);
    EXPECT_FALSE(server_->Entry("tok", "/Box/readme.txt.QUORV"));
    EXPECT_EQ(dlg->list->GetItemCount(), 2);
    EXPECT_EQ(dlg->operations.CreateFolder(L"New"), 0);
    EXPECT_TRUE(server_->Entry("tok", "/Box/New"));
    EXPECT_EQ(boxes.size(), 1u);
}
