// tarvel-dialog-shots FOLDER: starts a private X server, shows the agent's skinned windows in each
// language and state, and writes what the X server shows of them as PNG files into FOLDER, for a
// person to look at. Not a test: it judges nothing.

#include "agent/ConsoleAppData.h"
#include "agent/StringTable.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CPictureEx.h"
#include "agent/controls/CMyStatic.h"
#include "tests/support/XvfbDisplay.h"
#include "agent/app/SettingsDlg.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/init.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

void Pump(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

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
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    bool ok = true;
    for (int language = 0; language < 3; ++language) {
        AppData().language = language;
        ok &= ShootSkins(folder, kLanguages[language]);
        ok &= ShootButtons(folder, kLanguages[language]);
        ok &= ShootSettings(folder, kLanguages[language]);
    }
    ok &= ShootSpinner(folder);
    wxEntryCleanup();
    return ok ? 0 : 1;
}
