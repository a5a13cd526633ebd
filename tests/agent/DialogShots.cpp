// tarvel-dialog-shots FOLDER: starts a private X server, shows the agent's windows in each language
// and state (tests/agent/gallery), and writes what the X server shows of them as PNG files into
// FOLDER, for a person to look at. Not a test: it judges nothing (the readability test does).

#include "agent/core/ConsoleAppData.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CPictureEx.h"
#include "tests/agent/gallery/DialogGallery.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/init.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using tarvel::test::Pump;
using tarvel::test::gallery::Capture;

// Reports each file as written or failed, flushing so the line appears at once even when output is
// piped.
bool Save(const wxImage& image, const std::filesystem::path& file)
{
    const bool ok = image.SaveFile(wxString::FromUTF8(file.string()), wxBITMAP_TYPE_PNG);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.c_str());
    std::fflush(stdout);
    return ok;
}

// The gallery's button window as a sheet: a row per button kind; columns at rest, pointer over,
// pressed, disabled.
wxImage ButtonSheet(wxWindow& dialog)
{
    // Width is that of the widest button; height reaches 10 px below the lowest one, so each row
    // is pasted at its button's own y.
    std::vector<CMyButton*> buttons;
    int width = 0, height = 0;
    for (wxWindow* child : dialog.GetChildren()) {
        if (auto* button = dynamic_cast<CMyButton*>(child)) {
            buttons.push_back(button);
            width = std::max(width, button->GetSize().x);
            height = std::max(height, button->GetRect().GetBottom() + 10);
        }
    }
    // Each cell adds 8 px to the widest button, leaving the 4 px margin used when pasting.
    const int columns = 4, cell = width + 8;
    wxImage sheet(cell * columns, height);
    sheet.SetRGB(wxRect(sheet.GetSize()), 255, 255, 255);
    wxUIActionSimulator sim;
    // A point just inside the top-right corner of the client area, used to move the pointer off
    // the buttons.
    const wxPoint away = dialog.ClientToScreen(wxPoint(dialog.GetClientSize().x - 2, 2));
    for (CMyButton* button : buttons) {
        const wxRect rect(button->GetPosition(), button->GetSize());
        // Moving away and pumping first makes the rest state show even after the previous button's
        // turn.
        sim.MouseMove(away);
        Pump(100);
        sheet.Paste(Capture(dialog, rect), 0 * cell + 4, rect.y);
        sim.MouseMove(button->ClientToScreen(wxPoint(rect.width / 2, rect.height / 2)));
        Pump(150);
        sheet.Paste(Capture(dialog, rect), 1 * cell + 4, rect.y);
        sim.MouseDown();
        Pump(150);
        sheet.Paste(Capture(dialog, rect), 2 * cell + 4, rect.y);
        // The pointer leaves before the button is released, so the release is not a click on it.
        sim.MouseMove(away);
        Pump(50);
        sim.MouseUp();
        Pump(50);
        // Re-enabled after the capture so the next rows start from a usable window.
        button->Disable();
        Pump(150);
        sheet.Paste(Capture(dialog, rect), 3 * cell + 4, rect.y);
        button->Enable();
    }
    return sheet;
}

// The busy animation's frames as the control shows them, side by side, and the control over a skin.
bool ShootSpinner(const std::filesystem::path& folder)
{
    auto* dialog = new SkinnedDialog(305, "busy", wxSize(172, 110));
    auto* picture = new CPictureEx(dialog, wxID_ANY, wxPoint(20, 40));
    // Returns false when the GIF does not load, before anything is shown.
    if (!picture->LoadGifResource()) return false;
    dialog->Show();
    picture->Draw();
    std::vector<wxImage> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Collects up to 12 frames within 20 seconds. Images whose first 50×50 alpha values are all
    // zero count as not yet drawn, and a frame is kept only if its pixels or alpha differ from the
    // last one kept.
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
    // Room for 12 cells of 54 px: a 50 px frame with a 2 px margin on each side.
    wxImage strip(12 * 54, 54);
    strip.SetRGB(wxRect(strip.GetSize()), 255, 255, 255);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        wxBitmap cell(50, 50);
        {
            wxMemoryDC dc(cell);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            // Drawn with transparency over a white-cleared bitmap, so transparent pixels come out
            // white on the strip.
            dc.DrawBitmap(wxBitmap(frames[i]), 0, 0, true);
        }
        strip.Paste(cell.ConvertToImage(), int(i) * 54 + 2, 2);
    }
    // With && the dialog shot is not taken if the strip could not be saved.
    const bool ok = Save(strip, folder / "busy-frames.png") && Save(Capture(*dialog), folder / "busy-dialog.png");
    dialog->Destroy();
    // Pumped after Destroy so the toolkit actually deletes the window before the caller goes on.
    Pump(50);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 is for wrong usage; 1 is for a failed start or any file not written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    // A failure to create the folder is ignored here; it shows up as failed saves instead.
    std::filesystem::create_directories(folder, error);
    tarvel::test::XvfbDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    wxApp::SetInstance(new wxApp());
    int wxArgc = 1;
    // Only the program name is passed on, so the toolkit does not try to parse FOLDER.
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "the toolkit did not start\n");
        return 1;
    }
    bool ok = true;
    {
        // Scoped so the gallery and its windows are gone before wxEntryCleanup.
        tarvel::test::gallery::Gallery gallery;
        for (int language = 0; language < 3; ++language) {
            const std::string suffix = std::string("-") + tarvel::test::gallery::kLanguages[language] + ".png";
            // With &= one failed file does not stop the rest from being written.
            ok &= gallery.ShowAll(language, [&](wxWindow& window, const std::string& name) {
                // The "buttons" window is saved as a state sheet rather than a plain capture.
                if (name == "buttons") return Save(ButtonSheet(window), folder / (name + suffix));
                return Save(Capture(window), folder / (name + suffix));
            });
        }
        // The language goes back to 0 so the spinner's dialog is shot in that language.
        AppData().language = 0;
        ok &= ShootSpinner(folder);
    }
    wxEntryCleanup();
    return ok ? 0 : 1;
}
