// tarvel-dialog-shots FOLDER: starts a private X server, shows the agent's skinned windows in each
// language and state, and writes what the X server shows of them as PNG files into FOLDER, for a
// person to look at. Not a test: it judges nothing.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/app/SettingsDlg.h"
#include "agent/app/CustomServerDlg.h"
#include "agent/app/SearchLanDlg.h"
#include "agent/app/UserRegisterDlg.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/dialoglogic/ServerList.h"
#include "agent/app/AboutDlg.h"
#include "agent/app/LogoutHintDlg.h"
#include "agent/cloudui/CloudCreateFolderDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "tests/fakes/FakeCloudServer.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "platform/registry/WinRegistryKey.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CPictureEx.h"
#include "agent/controls/CMyStatic.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbDisplay.h"
#include "agent/app/LoginDlg.h"
#include "platform/registry/WinRegistryKey.h"
#include "tests/fakes/FakeCompanyServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCa.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/clntdata.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace {

using tarvel::test::Pump;

// The window's client area with its children, as the X server has it.
wxImage Capture(wxWindow& window, wxRect area = {})
{
    if (area.IsEmpty()) area = wxRect(window.GetClientSize());
    wxBitmap bitmap(area.GetSize());
    wxMemoryDC mem(bitmap);
    wxClientDC client(&window);
    mem.Blit(0, 0, area.width, area.height, &client, area.x, area.y);
    mem.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

bool Save(const wxImage& image, const std::filesystem::path& file)
{
    const bool ok = image.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    return ok;
}

const char* const kLanguages[] = {"en", "zh-Hant", "zh-Hans"};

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

struct ButtonShot {
    const char* name;
    int over, normal;
    int layout;
    int text; // text n, 0 for none
    wxSize size;
};
const ButtonShot kButtons[] = {
    {"password", 160, 159, 0, 0, {40, 40}},   {"otp", 158, 157, 0, 0, {40, 40}},
    {"certificate", 151, 150, 0, 0, {40, 40}}, {"smartcard", 162, 161, 0, 0, {40, 40}},
    {"outdoor", 156, 155, 0, 0, {40, 40}},    {"close", 152, 153, 0, 0, {24, 24}},
    {"switch-account", 163, 0, 0, 0, {24, 24}}, {"refresh", 164, 0, 0, 0, {24, 24}},
    {"switch", 132, 131, 0, 0, {48, 24}},      {"text-face", 147, 146, 3, 3, {98, 34}},
    {"signin-face", 154, 0, 3, 3, {122, 113}},
};

bool ShootSkins(const std::filesystem::path& folder, const char* language)
{
    bool ok = true;
    for (const auto& s : kSkins) {
        auto* dialog = new SkinnedDialog(s.skin, wxString(LoadUiText(s.titleText)), s.units);
        dialog->Move(0, 0);
        dialog->Show();
        Pump(300);
        ok &= Save(Capture(*dialog), folder / (std::string("skin-") + s.name + "-" + language + ".png"));
        dialog->Destroy();
        Pump(50);
    }
    return ok;
}

// Every button kind in a row; columns: at rest, pointer over, pressed, disabled.
bool ShootButtons(const std::filesystem::path& folder, const char* language)
{
    auto* dialog = new SkinnedDialog(302, wxString(LoadUiText(5)), wxSize(172, 190));
    const int margin = 10;
    std::vector<CMyButton*> buttons;
    int y = margin;
    for (const auto& b : kButtons) {
        auto* button = new CMyButton(dialog, wxID_ANY, b.text ? wxString(LoadUiText(b.text)) : wxString(), wxPoint(margin, y), b.size);
        button->SetIconLayout(b.layout);
        button->SetTransparent(true);
        button->SetBorder(false);
        button->SetStateColor(CMyButton::TextNormal, *wxWHITE);
        button->SetStateColor(CMyButton::TextOver, *wxWHITE);
        button->SetStateColor(CMyButton::TextFocus, *wxWHITE);
        button->SetIconResource(b.over, b.normal);
        buttons.push_back(button);
        y += b.size.y + 4;
    }
    dialog->SetClientSize(wxSize(160, y + margin));
    dialog->Move(0, 0);
    dialog->Show();
    Pump(300);

    int width = 0;
    for (const auto& b : kButtons) width = std::max(width, b.size.x);
    const int columns = 4, cell = width + 8;
    wxImage sheet(cell * columns, y + margin);
    sheet.SetRGB(wxRect(sheet.GetSize()), 255, 255, 255);
    wxUIActionSimulator sim;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        CMyButton* button = buttons[i];
        const wxRect rect(button->GetPosition(), button->GetSize());
        sim.MouseMove(dialog->ClientToScreen(wxPoint(150, 2)));
        Pump(100);
        sheet.Paste(Capture(*dialog, rect), 0 * cell + 4, rect.y);
        sim.MouseMove(button->ClientToScreen(wxPoint(rect.width / 2, rect.height / 2)));
        Pump(150);
        sheet.Paste(Capture(*dialog, rect), 1 * cell + 4, rect.y);
        sim.MouseDown();
        Pump(150);
        sheet.Paste(Capture(*dialog, rect), 2 * cell + 4, rect.y);
        sim.MouseMove(dialog->ClientToScreen(wxPoint(150, 2)));
        Pump(50);
        sim.MouseUp();
        Pump(50);
        button->Disable();
        Pump(150);
        sheet.Paste(Capture(*dialog, rect), 3 * cell + 4, rect.y);
        button->Enable();
    }
    dialog->Destroy();
    Pump(50);
    return Save(sheet, folder / (std::string("buttons-") + language + ".png"));
}

// The busy animation's frames as the control shows them, side by side.
bool ShootSpinner(const std::filesystem::path& folder)
{
    auto* dialog = new SkinnedDialog(305, "busy", wxSize(172, 110));
    auto* picture = new CPictureEx(dialog, wxID_ANY, wxPoint(20, 40));
    if (!picture->LoadGifResource()) return false;
    dialog->Show();
    picture->Draw();
    std::vector<wxImage> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (frames.size() < 12 && std::chrono::steady_clock::now() < end) {
        const wxImage now = picture->CanvasImage();
        const bool blank = std::all_of(now.GetAlpha(), now.GetAlpha() + 50 * 50, [](unsigned char a) { return a == 0; });
        if (blank) {
            Pump(10);
            continue;
        }
        if (frames.empty() || std::memcmp(now.GetData(), frames.back().GetData(), 50 * 50 * 3) != 0 ||
            std::memcmp(now.GetAlpha(), frames.back().GetAlpha(), 50 * 50) != 0)
            frames.push_back(now);
        Pump(10);
    }
    picture->StopAnimation();
    wxImage strip(12 * 54, 54);
    strip.SetRGB(wxRect(strip.GetSize()), 255, 255, 255);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        wxBitmap cell(50, 50);
        {
            wxMemoryDC dc(cell);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            dc.DrawBitmap(wxBitmap(frames[i]), 0, 0, true);
        }
        strip.Paste(cell.ConvertToImage(), int(i) * 54 + 2, 2);
    }
    const bool ok = Save(strip, folder / "busy-frames.png") && Save(Capture(*dialog), folder / "busy-dialog.png");
    dialog->Destroy();
    Pump(50);
    return ok;
}

// Captures a modal window once its run is going, then lets `finish` end it.
class ShotHook : public wxModalDialogHook {
public:
    ShotHook(std::filesystem::path file, std::function<void(wxDialog&)> finish)
        : file_(std::move(file)), finish_(std::move(finish))
    {
        Register();
    }
    ~ShotHook() override { Unregister(); }
    bool ok = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        dialog->CallAfter([this, dialog] {
            Pump(300);
            ok = Save(Capture(*dialog), file_);
            if (finish_) finish_(*dialog);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::filesystem::path file_;
    std::function<void(wxDialog&)> finish_;
};

// The cloud browser's busy window (it closes itself) and its folder-name prompt.
bool ShootCloudDialogs(const std::filesystem::path& folder, const char* language)
{
    bool ok = true;
    {
        CCloudWorkingDlg busy;
        busy.SetListFolder(nullptr, L"root");
        ShotHook hook(folder / (std::string("cloud-working-") + language + ".png"), nullptr);
        busy.ShowModal();
        ok &= hook.ok;
    }
    {
        CCloudCreateFolderDlg prompt;
        ShotHook hook(folder / (std::string("cloud-create-folder-") + language + ".png"),
                      [](wxDialog& d) { d.EndModal(wxID_CANCEL); });
        prompt.ShowModal();
        ok &= hook.ok;
    }
    return ok;
}

// The sign-in dialog with the servers unreachable (outdoor alone), and offering two and four types
// from a fake company server on loopback.
bool ShootLogin(const std::filesystem::path& folder, const char* language, const std::string& server)
{
    using tarvel::platform::WinRegistryKey;
    struct State {
        const char* name;
        const char* account;
        std::string server;
        int last;
    };
    const State states[] = {{"outdoor", "ann", "x.y", 1}, {"two", "ann", server, 2}, {"four", "bob", server, 1}};
    bool ok = true;
    for (const State& state : states) {
        WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel", false).setString("LastAccount", state.account);
        WinRegistryKey key(std::string("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\") + state.account, false);
        key.setString("Server1", state.server);
        key.setString("Server2", "");
        key.setInt("LoginTypes", 1);
        key.setInt("LastLoginType", state.last);
        AppData().LoadLoginInfo();
        auto* dialog = new CLoginDlg([](unsigned) {});
        dialog->Move(0, 0);
        dialog->ShowFor(wxString(state.account).ToStdWstring());
        Pump(400);
        ok &= Save(Capture(*dialog), folder / (std::string("signin-") + state.name + "-" + language + ".png"));
        dialog->Destroy();
        Pump(50);
    }
    return ok;
}

// The cloud browser over the fake cloud: a box with two folders and files, one file in the cache,
// the first folder opened.
bool ShootCloudBrowser(const std::filesystem::path& folder, const char* language)
{
    tarvel::test::TempDir dir{"shots-cloud"};
    tarvel::test::TestCa ca{dir.path()};
    const tarvel::test::TestCertificate cert = ca.Issue("cloud");
    tarvel::test::NoProxyEnv noProxy;
    tarvel::test::ScopedEnv caFile{"TARVEL_CA_FILE", ca.certFile().string()};
    tarvel::fake::FakeCloudScenario s;
    s.certFile = cert.certFile;
    s.keyFile = cert.keyFile;
    tarvel::fake::FakeCloudAccount a;
    a.token = "tok";
    const std::pair<const char*, int> files[] = {{"/Team Box/Contracts/2026 lease.pdf.QUORV", 1843200},
                                                 {"/Team Box/Contracts/notes.txt.QUORV", 2048},
                                                 {"/Team Box/Designs/logo.svg.QUORV", 5120},
                                                 {"/Team Box/budget.xlsx.QUORV", 73728},
                                                 {"/Team Box/readme.txt.QUORV", 812},
                                                 {"/Team Box/~mount.status", 10}};
    for (auto [path, size] : files) {
        tarvel::fake::FakeCloudFile f;
        f.path = path;
        f.content = std::string(static_cast<std::size_t>(size), 'x');
        a.files.push_back(f);
    }
    s.accounts.push_back(a);
    tarvel::fake::FakeCloudServer server(s);
    tarvel::test::ScopedEnv api{"TARVEL_DROPBOX_API_URL", server.Url(tarvel::fake::CloudRole::DropboxApi)};
    tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel", false)
        .setString("LocalFolderPath", (dir / "local").string());
    std::filesystem::create_directories(dir / "local" / "Cache");
    std::ofstream(dir / "local" / "Cache" / "budget.xlsx.QUORV") << "x";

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
    auto* browser = new CCloudFileBrowserDlg(nullptr, [&] { return CloudBrowserSession{login, profile}; }, &runner);
    browser->ApplyLanguage();
    browser->Move(0, 0);
    browser->Show();
    browser->LoadRootTreeItems();
    const CloudTreeNode* root = browser->model.Roots().empty() ? nullptr : browser->model.Roots()[0].get();
    bool ok = root != nullptr;
    if (root) {
        browser->tree->SelectItem(browser->ItemOf(root));
        Pump(300);
        // The listing may hold the loop a while (no service here to log to); let the list paint.
        Pump(500);
    }
    ok &= Save(Capture(*browser), folder / (std::string("cloud-browser-") + language + ".png"));
    browser->Destroy();
    Pump(50);
    return ok;
}

// The logout hint as reminder and as settings form; the about dialog on both tabs, signed in and
// signed out.
bool ShootHintAndAbout(const std::filesystem::path& folder, const char* language)
{
    bool ok = true;
    auto* hint = new CLogoutHintDlg([](unsigned, std::uintptr_t, std::intptr_t) { return std::intptr_t{1}; },
                                    [] { return forms::HintSession{"alice", 0}; });
    for (int mode : {0, 1}) {
        hint->Open(mode);
        hint->Move(0, 0);
        Pump(300);
        ok &= Save(Capture(*hint), folder / (std::string("hint-") + (mode ? "settings-" : "reminder-") + language + ".png"));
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
    auto* about = new CAboutDlg([&state] { return state; });
    for (int signedIn : {1, 0}) {
        state.userState = signedIn;
        for (int page : {1, 2}) {
            about->Hide();
            about->Open();
            about->Move(0, 0);
            if (page == 1) about->ShowInfoPage();
            Pump(300);
            ok &= Save(Capture(*about), folder / (std::string("about-") + (page == 1 ? "authorization-" : "information-") +
                                                  (signedIn ? "" : "signed-out-") + language + ".png"));
        }
    }
    about->Destroy();
    Pump(50);
    return ok;
}

// The enrolment dialog with servers listed and with "Customize" only, the custom-server dialog with
// an address typed, and the search dialog while its (injected, never broadcasting) search runs.
bool ShootEnrolment(const std::filesystem::path& folder, const char* language)
{
    bool ok = true;
    const std::string suffix = std::string("-") + language + ".png";
    auto* enrol = new CUserRegisterDlg([] {}, [](char**) { return 0; });
    enrol->LoadTexts();
    enrol->Move(0, 0);
    enrol->Show();
    wxChoice& list = enrol->ServerList();
    const char* servers[] = {"A#10.0.0.5", "B#10.0.0.6"};
    list.Append(wxString(LoadUiText(310)), static_cast<wxClientData*>(nullptr));
    for (const char* server : servers) {
        const forms::ServerListModel model = forms::BuildServerList(std::string(server) + "|", std::nullopt, L"");
        list.Append(wxString(model.entries[1].text), new wxStringClientData(server));
    }
    list.SetSelection(1);
    enrol->AccountField().ChangeValue("ann");
    Pump(300);
    ok &= Save(Capture(*enrol), folder / ("enrolment-servers" + suffix));
    enrol->ClearServerList();
    list.Append(wxString(LoadUiText(310)), static_cast<wxClientData*>(nullptr));
    list.SetSelection(0);
    enrol->AccountField().ChangeValue("");
    Pump(200);
    ok &= Save(Capture(*enrol), folder / ("enrolment-customize" + suffix));
    enrol->Destroy();

    auto* custom = new CCustomServerDlg();
    custom->Move(0, 0);
    custom->Show();
    custom->AddressField().ChangeValue("10.1.1.1");
    Pump(300);
    ok &= Save(Capture(*custom), folder / ("custom-server" + suffix));
    custom->Destroy();

    auto* search = new CSearchLanDlg(nullptr, [](char**) { return 0; });
    search->Move(0, 0);
    search->Show();
    Pump(600);
    ok &= Save(Capture(*search), folder / ("search-lan" + suffix));
    search->Destroy();
    Pump(50);
    return ok;
}

// The settings dialog signed out and signed in, with its own registry, home and no service, so
// nothing of the machine is read or changed.
bool ShootSettings(const std::filesystem::path& folder, const char* language)
{
    tarvel::test::TempDir scratch("shots-settings");
    tarvel::test::ScopedEnv registry("TARVEL_REGISTRY_DIR", (scratch / "registry").string());
    tarvel::test::ScopedEnv pipe("TARVEL_PIPE_PATH", (scratch / "no-service").string());
    tarvel::test::ScopedEnv home("HOME", (scratch / "home").string());
    std::filesystem::create_directories(scratch / "home");
    bool ok = true;
    for (int state : {0, 1}) {
        AppData().SetUserState(state);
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
        ok &= Save(Capture(*dialog), folder / (std::string("settings-") + (state ? "signed-in-" : "signed-out-") + language + ".png"));
        dialog->Destroy();
        Pump(50);
    }
    AppData().SetUserState(0);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    tarvel::test::XvfbDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    // A registry of its own with an idle limit, so the hint reads one without asking a service.
    tarvel::test::TempDir registry{"shots-registry"};
    setenv("TARVEL_REGISTRY_DIR", registry.path().c_str(), 1);
    tarvel::platform::WinRegistryKey("HKEY_LOCAL_MACHINE\\Software\\Holmvard\\Tarvel\\alice", false)
        .setString("LockNotifyTimeout", "30");
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    // The sign-in shots read the registry above and a company server of their own, and reach no service.
    tarvel::test::TempDir scratch("shots");
    tarvel::test::ScopedEnv pipe("TARVEL_PIPE_PATH", (scratch / "no-service").string());
    tarvel::test::TestCa ca(scratch.path());
    tarvel::test::ScopedEnv caFile("TARVEL_CA_FILE", ca.certFile().string());
    tarvel::fake::FakeScenario scenario;
    for (auto [name, types] : {std::pair{"ann", 3}, std::pair{"bob", 15}}) {
        tarvel::fake::FakeAccount account;
        account.userName = name;
        account.authId = types;
        scenario.accounts.push_back(account);
    }
    auto server = tarvel::fake::FakeCompanyServer::StartOnLoopback(
        scenario, [&](const std::string& address, tarvel::fake::FakeScenario& s) {
            const auto cert = ca.Issue("server", "IP:" + address);
            s.certFile = cert.certFile;
            s.keyFile = cert.keyFile;
        });

    bool ok = true;
    for (int language = 0; language < 3; ++language) {
        AppData().language = language;
        ok &= ShootSkins(folder, kLanguages[language]);
        ok &= ShootButtons(folder, kLanguages[language]);
        ok &= ShootCloudDialogs(folder, kLanguages[language]);
        ok &= ShootHintAndAbout(folder, kLanguages[language]);
        ok &= ShootCloudBrowser(folder, kLanguages[language]);
        ok &= ShootSettings(folder, kLanguages[language]);
        ok &= ShootLogin(folder, kLanguages[language], server->Address());
        ok &= ShootEnrolment(folder, kLanguages[language]);
    }
    ok &= ShootSpinner(folder);
    wxEntryCleanup();
    return ok ? 0 : 1;
}
