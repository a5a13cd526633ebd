/*
 * Builds each agent dialog in turn, places it at the screen origin, pumps events so it paints, and
 * hands the window and a shot name to a Visit callback whose results are ANDed. Modeless dialogs
 * are visited right after Show. Modal ones are visited through VisitHook, which visits inside the
 * running modal loop and then ends or unblocks it. Gallery's constructor starts a fake company
 * server on loopback with two accounts, and the sign-in shots point at its address. The other
 * groups prepare their own registry values, environment variables, temporary folders and fake
 * cloud server.
 */
#include "tests/agent/gallery/DialogGallery.h"

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/app/AboutDlg.h"
#include "agent/app/CustomServerDlg.h"
#include "agent/app/LoginDlg.h"
#include "agent/app/LogoutHintDlg.h"
#include "agent/app/SearchLanDlg.h"
#include "agent/app/SettingsDlg.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/app/UserRegisterDlg.h"
#include "agent/cloudui/CloudCreateFolderDlg.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/dialoglogic/ServerList.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/fakes/FakeCloudServer.h"
#include "tests/support/wx/EventPump.h"

#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/modalhook.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

namespace tarvel::test::gallery {

using platform::WinRegistryKey;

// Copies the area from the window's client DC into a bitmap; an empty area means the whole client
// area. Deselecting the bitmap from the memory DC comes before ConvertToImage.
wxImage Capture(wxWindow& window, wxRect area)
{
    if (area.IsEmpty()) area = wxRect(window.GetClientSize());
    wxBitmap bitmap(area.GetSize());
    wxMemoryDC mem(bitmap);
    wxClientDC client(&window);
    mem.Blit(0, 0, area.width, area.height, &client, area.x, area.y);
    mem.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

namespace {

// Registry root for the last account, the per-account subkeys and the local folder path written
// below.
const char* const kRoot = "HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel";

struct SkinShot {
    int skin;
    const char* name;
    int titleText; // text n of the string table
    wxSize units;  // dialog units
};
const SkinShot kSkins[] = {
    {300, "enrolment", 1, {198, 242}}, {301, "signin", 3, {198, 274}}, {302, "settings", 5, {172, 190}},
    {303, "about", 6, {225, 175}},     {304, "about-second", 6, {225, 175}}, {305, "custom-server", 1, {172, 110}},
};

// Each skin is shown for 300 ms of events, visited as "skin-<name>", then destroyed with a 50 ms
// pump so it is gone before the next one. A failed visit does not stop the rest.
bool ShowSkins(const Visit& visit)
{
    bool ok = true;
    for (const auto& s : kSkins) {
        auto* dialog = new SkinnedDialog(s.skin, wxString(LoadUiText(s.titleText)), s.units);
        dialog->Move(0, 0);
        dialog->Show();
        Pump(300);
        ok &= visit(*dialog, std::string("skin-") + s.name);
        dialog->Destroy();
        Pump(50);
    }
    return ok;
}

// Icon resources for the hover and normal states (0 for none), the icon layout, and the size in
// pixels.
struct ButtonKind {
    int over, normal;
    int layout;
    int text; // text n, 0 for none
    wxSize size;
};
const ButtonKind kButtons[] = {
    {160, 159, 0, 0, {40, 40}},  {158, 157, 0, 0, {40, 40}}, {151, 150, 0, 0, {40, 40}}, {162, 161, 0, 0, {40, 40}},
    {156, 155, 0, 0, {40, 40}},  {152, 153, 0, 0, {24, 24}}, {163, 0, 0, 0, {24, 24}},   {164, 0, 0, 0, {24, 24}},
    {132, 131, 0, 0, {48, 24}},  {147, 146, 3, 3, {98, 34}}, {154, 0, 3, 3, {122, 113}},
};

// Every button kind in a column on the settings skin, at rest.
bool ShowButtons(const Visit& visit)
{
    // Buttons are stacked with a 4 px gap: the first 40 px button sits at y=10 and the next at 54.
    // The client height becomes the last y plus the margin.
    auto* dialog = new SkinnedDialog(302, wxString(LoadUiText(5)), wxSize(172, 190));
    const int margin = 10;
    int y = margin;
    for (const auto& b : kButtons) {
        auto* button = new CMyButton(dialog, wxID_ANY, b.text ? wxString(LoadUiText(b.text)) : wxString(),
                                     wxPoint(margin, y), b.size);
        button->SetIconLayout(b.layout);
        button->SetTransparent(true);
        button->SetBorder(false);
        button->SetStateColor(CMyButton::TextNormal, *wxWHITE);
        button->SetStateColor(CMyButton::TextOver, *wxWHITE);
        button->SetStateColor(CMyButton::TextFocus, *wxWHITE);
        button->SetIconResource(b.over, b.normal);
        y += b.size.y + 4;
    }
    dialog->ShowSkinTitle(false);
    dialog->SetClientSize(wxSize(160, y + margin));
    dialog->Move(0, 0);
    dialog->Show();
    Pump(300);
    const bool ok = visit(*dialog, "buttons");
    dialog->Destroy();
    Pump(50);
    return ok;
}

// Visits a modal window once its run is going, then lets `finish` end it.
class VisitHook : public wxModalDialogHook {
public:
    VisitHook(const Visit& visit, std::string name, std::function<void(wxDialog&)> finish)
        : visit_(visit), name_(std::move(name)), finish_(std::move(finish))
    {
        // Registration lasts as long as the object, so only the ShowModal called inside the hook's
        // scope is visited.
        Register();
    }
    ~VisitHook() override { Unregister(); }
    bool ok = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        // CallAfter delays the visit until the modal loop handles events, so the dialog is on
        // screen. Returning wxID_NONE lets the dialog run as usual. finish has to end or unblock
        // the modal run, or ShowModal would not return.
        dialog->CallAfter([this, dialog] {
            Pump(300);
            ok = visit_(*dialog, name_);
            if (finish_) finish_(*dialog);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    // The hook keeps a reference to the callback, which outlives every hook made in
    // ShowCloudDialogs.
    const Visit& visit_;
    std::string name_;
    std::function<void(wxDialog&)> finish_;
};

// A drive whose listing lasts until it is released (a minute at most): the busy window, which
// closes itself once its job is done, stays while it is visited.
class HeldDrive : public ICloudDriveApi {
public:
    // finish sets this flag while ListFolder polls it. The loop runs 6000 × 10 ms, so the listing
    // lasts 60 s at most.
    std::atomic<bool> released{false};
    int ListFolder(const std::wstring&, std::list<CloudItem>&) override
    {
        for (int i = 0; i < 6000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }
    // The other operations succeed at once without doing anything; Download reports zero bytes.
    int GetMetadata(const std::wstring&, CloudItem&) override { return 0; }
    int Download(const std::wstring&, std::int64_t& size, BYTE*&) override { size = 0; return 0; }
    int Rename(const std::wstring&, const std::wstring&) override { return 0; }
    int UpdateFile(const std::wstring&, const std::wstring&) override { return 0; }
    int UploadFile(const std::wstring&, const std::wstring&) override { return 0; }
    int Delete(const std::wstring&) override { return 0; }
    int CreateFolder(const std::wstring&, const std::wstring&) override { return 0; }
};

// The cloud browser's busy window and its folder-name prompt.
bool ShowCloudDialogs(const Visit& visit)
{
    bool ok = true;
    {
        HeldDrive drive;
        CCloudWorkingDlg busy;
        busy.SetListFolder(&drive, L"root");
        // Instead of ending the modal run, finish releases the listing so the busy window can
        // close itself.
        VisitHook hook(visit, "cloud-working", [&drive](wxDialog&) { drive.released = true; });
        busy.ShowModal();
        ok &= hook.ok;
    }
    {
        CCloudCreateFolderDlg prompt;
        VisitHook hook(visit, "cloud-create-folder", [](wxDialog& d) { d.EndModal(wxID_CANCEL); });
        prompt.ShowModal();
        ok &= hook.ok;
    }
    return ok;
}

// The sign-in dialog with the servers unreachable (outdoor alone), and offering two and four types
// from the fake company server.
bool ShowLogin(const Visit& visit, const std::string& server)
{
    struct State {
        const char* name;
        const char* account;
        std::string server;
        int last;
    };
    // ann and bob are the accounts of the fake company server, with authId 3 and 15. "outdoor"
    // stores the address "x.y" instead of that server.
    const State states[] = {{"outdoor", "ann", "x.y", 1}, {"two", "ann", server, 2}, {"four", "bob", server, 1}};
    bool ok = true;
    for (const State& state : states) {
        // Each state rewrites the last account and that account's servers and login types, then
        // LoadLoginInfo reads them before the dialog is made.
        WinRegistryKey(kRoot, false).setString("LastAccount", state.account);
        WinRegistryKey key(std::string(kRoot) + "\\" + state.account, false);
        key.setString("Server1", state.server);
        key.setString("Server2", "");
        key.setInt("LoginTypes", 1);
        key.setInt("LastLoginType", state.last);
        AppData().LoadLoginInfo();
        auto* dialog = new CLoginDlg([](unsigned) {});
        dialog->Move(0, 0);
        dialog->ShowFor(wxString(state.account).ToStdWstring());
        dialog->Move(0, 0);
        Pump(400);
        ok &= visit(*dialog, std::string("signin-") + state.name);
        dialog->Destroy();
        Pump(50);
    }
    return ok;
}

// The cloud browser over the fake cloud: a box with two folders and files, one file in the cache,
// the first folder opened.
bool ShowCloudBrowser(const Visit& visit)
{
    // A temporary CA issues the fake cloud's certificate, and TARVEL_CA_FILE points the client at
    // that CA. The proxy environment is cleared for the duration.
    TempDir dir{"gallery-cloud"};
    TestCa ca{dir.path()};
    const TestCertificate cert = ca.Issue("cloud");
    NoProxyEnv noProxy;
    ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    fake::FakeCloudScenario s;
    s.certFile = cert.certFile;
    s.keyFile = cert.keyFile;
    fake::FakeCloudAccount a;
    a.token = "tok";
    const std::pair<const char*, int> files[] = {{"/Team Box/Contracts/2026 lease.pdf.QUORV", 1843200},
                                                 {"/Team Box/Contracts/notes.txt.QUORV", 2048},
                                                 {"/Team Box/Designs/logo.svg.QUORV", 5120},
                                                 {"/Team Box/budget.xlsx.QUORV", 73728},
                                                 {"/Team Box/readme.txt.QUORV", 812},
                                                 {"/Team Box/~mount.status", 10}};
    // Each file's content is that many "x" bytes, so the listing shows those sizes. The budget
    // file is also written into the local Cache folder to appear as cached.
    for (auto [path, size] : files) {
        fake::FakeCloudFile f;
        f.path = path;
        f.content = std::string(static_cast<std::size_t>(size), 'x');
        a.files.push_back(f);
    }
    s.accounts.push_back(a);
    fake::FakeCloudServer server(s);
    ScopedEnv api{"TARVEL_DROPBOX_API_URL", server.Url(fake::CloudRole::DropboxApi)};
    WinRegistryKey(kRoot, false).setString("LocalFolderPath", (dir / "local").string());
    std::filesystem::create_directories(dir / "local" / "Cache");
    std::ofstream(dir / "local" / "Cache" / "budget.xlsx.QUORV") << "x";

    // The profile's box "Team Box" uses the cloud alias "drop", whose token "tok" equals the fake
    // account's token.
    auto profile = std::make_shared<UserProfile>();
    profile->role_level = 3;
    profile->safetybox.push_back({"10.0.0.1", "office", "", ""});
    StrongBoxEntry box;
    box.name = "Team Box";
    box.cld_name = "drop";
    box.level = 1;
    box.attribute = 3;
    profile->strongBox.push_back(box);
    CloudToken token;
    token.cld_alias_name = "drop";
    token.cld_type = 1;
    token.cldaccesstkn_str = "tok";
    profile->cldtkn.push_back(token);
    auto login = std::make_shared<LoginInfo>();
    login->account = "alice";
    SyncCloudJobRunner runner;
    // The session factory captures login and profile by reference; the browser is destroyed before
    // they go out of scope.
    auto* browser = new CCloudFileBrowserDlg(nullptr, [&] { return CloudBrowserSession{login, profile}; }, &runner);
    browser->ApplyLanguage();
    browser->Move(0, 0);
    browser->Show();
    browser->LoadRootTreeItems();
    // With no root, ok becomes false, but the browser is still visited so a shot exists.
    const CloudTreeNode* root = browser->model.Roots().empty() ? nullptr : browser->model.Roots()[0].get();
    bool ok = root != nullptr;
    if (root) {
        browser->tree->SelectItem(browser->ItemOf(root));
        Pump(300);
        // The listing may hold the loop a while (no service here to log to); let the list paint.
        Pump(500);
    }
    ok &= visit(*browser, "cloud-browser");
    browser->Destroy();
    Pump(50);
    return ok;
}

// The logout hint as reminder and as settings form; the about dialog on both tabs, signed in and
// signed out.
bool ShowHintAndAbout(const Visit& visit)
{
    bool ok = true;
    // The message callback answers 1 to everything, and the session reports alice. Mode 0 is
    // visited as the reminder and mode 1 as the settings form. The dialog is dismissed after each
    // visit and destroyed once.
    auto* hint = new CLogoutHintDlg([](unsigned, std::uintptr_t, std::intptr_t) { return std::intptr_t{1}; },
                                    [] { return forms::HintSession{"alice", 0}; });
    for (int mode : {0, 1}) {
        hint->Open(mode);
        hint->Move(0, 0);
        Pump(300);
        ok &= visit(*hint, mode ? "hint-settings" : "hint-reminder");
        hint->Dismiss();
    }
    hint->Destroy();

    forms::AboutSnapshot state;
    state.account = "alice";
    state.roleName = "Manager";
    state.roleLevel = 3;
    state.outdoorAllowed = true;
    state.outdoorStart = 1700000000000LL;
    state.outdoorPeriod = 86400;
    state.server1 = "https://one.example.com";
    state.server2 = "https://two.example.com";
    // The snapshot is captured by reference, so changing userState before each Open changes what
    // the dialog reads. The names combine page and state: page 2 signed out gives
    // "about-information-signed-out".
    auto* about = new CAboutDlg([&state] { return state; });
    for (int signedIn : {1, 0}) {
        state.userState = signedIn;
        for (int page : {1, 2}) {
            about->Hide();
            about->Open();
            about->Move(0, 0);
            if (page == 1) about->ShowInfoPage();
            Pump(300);
            ok &= visit(*about, std::string("about-") + (page == 1 ? "authorization" : "information") +
                                    (signedIn ? "" : "-signed-out"));
        }
    }
    about->Destroy();
    Pump(50);
    return ok;
}

// The enrolment dialog with servers listed and with "Customize" only, the custom-server dialog with
// an address typed, and the search dialog while its (injected, never broadcasting) search runs.
bool ShowEnrolment(const Visit& visit)
{
    bool ok = true;
    // The dialog's search returns 0 without output. The list is filled by hand: "Customize" (text
    // 310) with no client data, then one entry per server.
    auto* enrol = new CUserRegisterDlg([] {}, [](char**) { return 0; });
    enrol->LoadTexts();
    enrol->Move(0, 0);
    enrol->Show();
    wxChoice& list = enrol->ServerList();
    const char* servers[] = {"A#10.0.0.5", "B#10.0.0.6"};
    list.Append(wxString(LoadUiText(310)), static_cast<wxClientData*>(nullptr));
    for (const char* server : servers) {
        // A single-token result makes entry 1 the server's display text. The raw token is kept as
        // the entry's client data.
        const forms::ServerListModel model = forms::BuildServerList(std::string(server) + "|", std::nullopt, L"");
        list.Append(wxString(model.entries[1].text), new wxStringClientData(server));
    }
    list.SetSelection(1);
    enrol->AccountField().ChangeValue("ann");
    Pump(300);
    ok &= visit(*enrol, "enrolment-servers");
    // The second shot keeps only "Customize", selected, with the account field emptied.
    enrol->ClearServerList();
    list.Append(wxString(LoadUiText(310)), static_cast<wxClientData*>(nullptr));
    list.SetSelection(0);
    enrol->AccountField().ChangeValue("");
    Pump(200);
    ok &= visit(*enrol, "enrolment-customize");
    enrol->Destroy();

    auto* custom = new CCustomServerDlg();
    custom->Move(0, 0);
    custom->Show();
    custom->AddressField().ChangeValue("10.1.1.1");
    Pump(300);
    ok &= visit(*custom, "custom-server");
    custom->Destroy();

    // The search returns at once with nothing found. The longer pump lets the dialog settle after
    // its search.
    auto* search = new CSearchLanDlg(nullptr, [](char**) { return 0; });
    search->Move(0, 0);
    search->Show();
    Pump(600);
    ok &= visit(*search, "search-lan");
    search->Destroy();
    Pump(50);
    return ok;
}

// The settings dialog signed out and signed in, with its own registry, home and no service, so
// nothing of the machine is read or changed.
bool ShowSettings(const Visit& visit)
{
    // The registry, the pipe path (no service listens there) and HOME all point into the scratch
    // folder, and are restored when this returns.
    TempDir scratch("gallery-settings");
    ScopedEnv registry("TARVEL_REGISTRY_DIR", (scratch / "registry").string());
    ScopedEnv pipe("TARVEL_PIPE_PATH", (scratch / "no-service").string());
    ScopedEnv home("HOME", (scratch / "home").string());
    std::filesystem::create_directories(scratch / "home");
    bool ok = true;
    for (int state : {0, 1}) {
        AppData().SetUserState(state);
        // State 0 is visited as signed out and state 1 as signed in. The language list shows the
        // current UI language.
        auto* dialog = new CSettingsDlg(nullptr);
        dialog->LoadTexts();
        dialog->SelectLanguage();
        dialog->language->SetSelection(AppData().language);
        dialog->UpdateLocation(nullptr);
        dialog->ShowCacheSize();
        dialog->FillDriveLetters();
        dialog->Move(0, 0);
        dialog->Show();
        Pump(300);
        ok &= visit(*dialog, state ? "settings-signed-in" : "settings-signed-out");
        dialog->Destroy();
        Pump(50);
    }
    // Signed out again, so later groups do not inherit the signed-in state.
    AppData().SetUserState(0);
    return ok;
}

} // namespace

Gallery::Gallery()
{
    // The hint reads its idle limit here without asking a service.
    WinRegistryKey(std::string(kRoot) + "\\alice", false).setString("LockNotifyTimeout", "30");
    fake::FakeScenario scenario;
    for (auto [name, types] : {std::pair{"ann", 3}, std::pair{"bob", 15}}) {
        fake::FakeAccount account;
        account.userName = name;
        account.authId = types;
        scenario.accounts.push_back(account);
    }
    // StartOnLoopback passes the bound address to the lambda, so the certificate is issued for
    // that IP before the server uses it.
    server_ = fake::FakeCompanyServer::StartOnLoopback(scenario, [&](const std::string& address, fake::FakeScenario& s) {
        const auto cert = ca_.Issue("server", "IP:" + address);
        s.certFile = cert.certFile;
        s.keyFile = cert.keyFile;
    });
}

Gallery::~Gallery() = default;

// The language is set first because the dialogs load their texts from it. Every group runs even
// after a failed visit, and the result is false if any visit failed.
bool Gallery::ShowAll(int language, const Visit& visit)
{
    AppData().language = language;
    bool ok = true;
    ok &= ShowSkins(visit);
    ok &= ShowButtons(visit);
    ok &= ShowCloudDialogs(visit);
    ok &= ShowHintAndAbout(visit);
    ok &= ShowCloudBrowser(visit);
    ok &= ShowSettings(visit);
    ok &= ShowLogin(visit, server_->Address());
    ok &= ShowEnrolment(visit);
    return ok;
}

} // namespace tarvel::test::gallery
