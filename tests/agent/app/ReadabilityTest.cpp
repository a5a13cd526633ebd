// Every text of every window of the agent, in every language, measured on the pictures the X server
// shows (tests/agent/gallery): its ink against what lies behind and around it, never the colours the
// code asks for. Each window is captured once as it is and once with all its texts blanked (spaces,
// so nothing moves); a text's ink is what differs inside its place, the picture without texts is its
// background. Contrast as the accessibility guidelines define it: 4.5:1, or 3:1 for text of 18 pt
// and up or 14 pt bold and up. A single-line label whose ink is taller than a line was wrapped; ink
// on the window's edge, or a text larger than its control, was cut.

#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyStatic.h"
#include "tests/agent/gallery/DialogGallery.h"
#include "tests/support/wx/EventPump.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tarvel::test::Pump;
using tarvel::test::gallery::Capture;
using tarvel::test::gallery::Gallery;
using tarvel::test::gallery::kLanguages;

// ---------------------------------------------------------------------------------------------
// Colour arithmetic of the guidelines (sRGB relative luminance).

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
    bool operator<(const Rgb& o) const { return std::tie(r, g, b) < std::tie(o.r, o.g, o.b); }
};

double Channel(unsigned char c)
{
    const double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

double Luminance(Rgb c) { return 0.2126 * Channel(c.r) + 0.7152 * Channel(c.g) + 0.0722 * Channel(c.b); }

double Contrast(Rgb a, Rgb b)
{
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb At(const wxImage& image, int x, int y)
{
    const unsigned char* p = image.GetData() + (std::size_t(y) * image.GetWidth() + x) * 3;
    return {p[0], p[1], p[2]};
}

TEST(ContrastArithmetic, KnownPairs)
{
    EXPECT_NEAR(Contrast({0, 0, 0}, {255, 255, 255}), 21.0, 0.01);
    EXPECT_NEAR(Contrast({255, 255, 255}, {255, 255, 255}), 1.0, 0.001);
    // The pairs the issue of unreadable texts measured.
    EXPECT_NEAR(Contrast({167, 167, 167}, {40, 186, 238}), 1.07, 0.01);
    EXPECT_NEAR(Contrast({77, 193, 233}, {255, 255, 255}), 2.08, 0.01);
    EXPECT_NEAR(Contrast({118, 118, 118}, {255, 255, 255}), 4.54, 0.01);
}

// ---------------------------------------------------------------------------------------------
// The texts of a window: where each lies (in the window's client area), its font, and how to blank
// it and bring it back.

struct TextSpot {
    std::string what;
    wxRect place;
    wxFont font;
    bool singleLine = true;
    bool mustFit = false; // the text is drawn by us into its control: it has to fit
    wxSize needed;        // its extent in its font
    std::function<void()> blank, restore;
    // On the toolkit's selection, in the desktop theme's colours: measured and shown, not judged.
    bool themed = false;
};

wxRect PlaceIn(wxWindow& top, wxWindow& control, wxRect rect)
{
    rect.SetPosition(top.ScreenToClient(control.ClientToScreen(rect.GetPosition())));
    return rect;
}

wxSize Extent(wxWindow& window, const wxFont& font, const wxString& text)
{
    wxClientDC dc(&window);
    dc.SetFont(font);
    wxCoord w = 0, h = 0;
    dc.GetMultiLineTextExtent(text, &w, &h);
    return {w, h};
}

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

bool Blank(const wxString& s) { return s.Strip(wxString::both).empty(); }

void AddListTexts(wxWindow& top, wxListCtrl& list, std::vector<TextSpot>& spots)
{
    const int columns = list.GetColumnCount();
    for (long row = 0; row < list.GetItemCount(); ++row) {
        for (int col = 0; col < columns; ++col) {
            const wxString text = list.GetItemText(row, col);
            wxRect rect;
            if (Blank(text) || !list.GetSubItemRect(row, col, rect, wxLIST_RECT_LABEL)) continue;
            auto set = [&list, row, col](const wxString& value) {
                wxListItem item;
                item.SetId(row);
                item.SetColumn(col);
                item.SetMask(wxLIST_MASK_TEXT);
                item.SetText(value);
                list.SetItem(item);
            };
            spots.push_back({"list " + Utf8(text), PlaceIn(top, list, rect), list.GetFont(), true, false, {},
                             [set] { set(" "); }, [set, text] { set(text); },
                             list.GetItemState(row, wxLIST_STATE_SELECTED) != 0});
        }
    }
    // The column headers: one place for all, the header window of the toolkit's own list (of its
    // two windows, the one at its top that is not the rows').
    for (wxWindow* child : list.GetChildren()) {
        if (child->GetPosition().y != 0 || child->GetSize().y * 3 > list.GetClientSize().y) continue;
        std::vector<wxString> titles;
        for (int col = 0; col < columns; ++col) {
            wxListItem item;
            item.SetMask(wxLIST_MASK_TEXT);
            list.GetColumn(col, item);
            titles.push_back(item.GetText());
        }
        auto set = [&list, columns](const std::vector<wxString>& values) {
            for (int col = 0; col < columns; ++col) {
                wxListItem item;
                item.SetMask(wxLIST_MASK_TEXT);
                item.SetText(values[std::size_t(col)]);
                list.SetColumn(col, item);
            }
        };
        std::string names;
        for (const wxString& t : titles) names += Utf8(t) + " ";
        spots.push_back({"headers " + names, PlaceIn(top, *child, wxRect(child->GetClientSize())), child->GetFont(), true,
                         false, {}, [set, columns] { set(std::vector<wxString>(std::size_t(columns), " ")); },
                         [set, titles] { set(titles); }});
    }
}

// Spaces as wide as the text, to a pixel or so: where the toolkit draws a selection behind a text
// as wide as the text, the blanked picture keeps it.
wxString SpacesAsWide(wxWindow& window, const wxFont& font, const wxString& text)
{
    const int target = Extent(window, font, text).x;
    wxString out;
    for (const wxString& step : {wxString(" "), wxString(L"\u2009"), wxString(L"\u200A")})
        while (Extent(window, font, out + step).x <= target && out.length() < 400) out += step;
    return out.empty() ? wxString(" ") : out;
}

void AddTreeTexts(wxWindow& top, wxTreeCtrl& tree, wxTreeItemId item, std::vector<TextSpot>& spots)
{
    if (!item.IsOk()) return;
    if (item != tree.GetRootItem() || !tree.HasFlag(wxTR_HIDE_ROOT)) {
        const wxString text = tree.GetItemText(item);
        wxRect rect;
        const wxFont font = tree.GetItemFont(item).IsOk() ? tree.GetItemFont(item) : tree.GetFont();
        const wxString spaces = SpacesAsWide(tree, font, text);
        if (!Blank(text) && tree.GetBoundingRect(item, rect, true))
            spots.push_back({"tree " + Utf8(text), PlaceIn(top, tree, rect), font, true, false, {},
                             [&tree, item, spaces] { tree.SetItemText(item, spaces); },
                             [&tree, item, text] { tree.SetItemText(item, text); }, tree.IsSelected(item)});
    }
    if (!tree.IsExpanded(item) && item != tree.GetRootItem()) return;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree.GetFirstChild(item, cookie); child.IsOk(); child = tree.GetNextChild(item, cookie))
        AddTreeTexts(top, tree, child, spots);
}

void FindTexts(wxWindow& top, wxWindow& window, std::vector<TextSpot>& spots)
{
    for (wxWindow* child : window.GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel()) continue;
        const wxRect place = PlaceIn(top, *child, wxRect(child->GetClientSize()));
        if (auto* label = dynamic_cast<CMyStatic*>(child)) {
            const wxString text = label->GetLabel();
            if (!Blank(text))
                spots.push_back({"label " + Utf8(text), place, label->GetFont(), !text.Contains("\n"), true,
                                 Extent(*label, label->GetFont(), text), [label] { label->SetLabel(" "); },
                                 [label, text] { label->SetLabel(text); }});
        } else if (auto* button = dynamic_cast<CMyButton*>(child)) {
            const wxString text = button->GetLabel();
            if (!Blank(text))
                spots.push_back({"button " + Utf8(text), place, button->GetFont(), true, true,
                                 Extent(*button, button->GetFont(), text), [button] { button->SetLabel(" "); },
                                 [button, text] { button->SetLabel(text); }});
        } else if (auto* stat = dynamic_cast<wxStaticText*>(child)) {
            const wxString text = stat->GetLabel();
            const wxRect rect = stat->GetRect();
            if (!Blank(text))
                spots.push_back({"text " + Utf8(text), place, stat->GetFont(), !text.Contains("\n"), true,
                                 Extent(*stat, stat->GetFont(), text), [stat] { stat->SetLabel(" "); },
                                 [stat, text, rect] { stat->SetLabel(text); stat->SetSize(rect); }});
        } else if (auto* native = dynamic_cast<wxButton*>(child)) {
            const wxString text = native->GetLabel();
            const wxRect rect = native->GetRect();
            if (!Blank(text))
                spots.push_back({"button " + Utf8(native->GetLabelText()), place, native->GetFont(), true, false, {},
                                 [native] { native->SetLabel(" "); },
                                 [native, text, rect] { native->SetLabel(text); native->SetSize(rect); }});
        } else if (auto* choice = dynamic_cast<wxChoice*>(child)) {
            const int selection = choice->GetSelection();
            if (selection != wxNOT_FOUND && !Blank(choice->GetString(selection)))
                spots.push_back({"choice " + Utf8(choice->GetString(selection)), place, choice->GetFont(), true, false, {},
                                 [choice] { choice->SetSelection(wxNOT_FOUND); },
                                 [choice, selection] { choice->SetSelection(selection); }});
        } else if (auto* field = dynamic_cast<wxTextCtrl*>(child)) {
            const wxString text = field->GetValue();
            if (!Blank(text) && !field->HasFlag(wxTE_PASSWORD))
                spots.push_back({"field " + Utf8(text.BeforeFirst('\n')), place, field->GetFont(), !field->IsMultiLine(),
                                 false, {}, [field] { field->ChangeValue(""); },
                                 [field, text] { field->ChangeValue(text); }});
        } else if (auto* list = dynamic_cast<wxListCtrl*>(child)) {
            AddListTexts(top, *list, spots);
        } else if (auto* tree = dynamic_cast<wxTreeCtrl*>(child)) {
            AddTreeTexts(top, *tree, tree->GetRootItem(), spots);
        } else {
            FindTexts(top, *child, spots);
        }
    }
}

std::vector<TextSpot> TextsOf(wxWindow& top)
{
    std::vector<TextSpot> spots;
    auto* skinned = dynamic_cast<SkinnedDialog*>(&top);
    if (skinned && skinned->SkinTitleShown() && !Blank(skinned->GetTitle())) {
        const wxString title = skinned->GetTitle();
        // Where SkinnedDialog paints it, in its font.
        const wxRect band(0, 4, top.GetClientSize().x, 26);
        spots.push_back({"title " + Utf8(title), band, skinned->TitleFont(), true, false, {},
                         [skinned] { skinned->SetTitle(" "); skinned->DropSkinCache(); },
                         [skinned, title] { skinned->SetTitle(title); skinned->DropSkinCache(); }});
    }
    FindTexts(top, top, spots);
    return spots;
}

// ---------------------------------------------------------------------------------------------
// Measuring one text on the two pictures.

struct Finding {
    double contrast = 0, needed = 0;
    bool wrapped = false, cut = false, themed = false;
    std::string what;
    bool ok() const { return themed || (contrast >= needed && !wrapped && !cut); }
    std::string Describe() const
    {
        char line[64];
        std::snprintf(line, sizeof line, "%.2f:1 (needs %.1f)", contrast, needed);
        return what + ": " + line + (wrapped ? ", wrapped" : "") + (cut ? ", cut" : "");
    }
};

bool LargeText(const wxFont& font)
{
    const double points = font.GetFractionalPointSize();
    return points >= 18 || (points >= 14 && font.GetNumericWeight() >= wxFONTWEIGHT_BOLD);
}

Finding Measure(const TextSpot& spot, const wxImage& shown, const wxImage& blanked, wxWindow& top)
{
    Finding f;
    f.what = spot.what;
    f.themed = spot.themed;
    f.needed = LargeText(spot.font) ? 3.0 : 4.5;
    const wxRect area = spot.place.Intersect(wxRect(shown.GetSize()));
    // The ink: what the text changes. Its colour: that of the glyphs' solid cores, the pixels that
    // stand out most from their own ground (anti-aliased edges are blends; thin strokes of small
    // Chinese glyphs have few cores, so the top twentieth, not the commonest colour).
    std::vector<std::pair<double, Rgb>> ink;
    int left = area.GetRight() + 1, right = -1, topRow = area.GetBottom() + 1, bottom = -1;
    for (int y = area.y; y <= area.GetBottom(); ++y)
        for (int x = area.x; x <= area.GetRight(); ++x) {
            const Rgb a = At(shown, x, y), b = At(blanked, x, y);
            const int diff = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
            if (diff < 24) continue;
            ink.emplace_back(Contrast(a, b), a);
            left = std::min(left, x);
            right = std::max(right, x);
            topRow = std::min(topRow, y);
            bottom = std::max(bottom, y);
        }
    if (ink.empty()) {
        // A text that changes nothing on the screen cannot be read at all.
        f.contrast = 1.0;
        return f;
    }
    std::sort(ink.begin(), ink.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const Rgb inkColour = ink[ink.size() * 19 / 20].second;
    // Around it: the picture without texts under the ink and two pixels beyond it. The text counts
    // as readable where nine tenths of that ground is.
    const wxRect around = wxRect(wxPoint(left, topRow), wxPoint(right, bottom)).Inflate(2).Intersect(area);
    std::vector<double> ratios;
    for (int y = around.y; y <= around.GetBottom(); ++y)
        for (int x = around.x; x <= around.GetRight(); ++x) ratios.push_back(Contrast(inkColour, At(blanked, x, y)));
    std::sort(ratios.begin(), ratios.end());
    f.contrast = ratios[ratios.size() / 10];

    const int lineHeight = Extent(top, spot.font, "Ag").y;
    f.wrapped = spot.singleLine && bottom - topRow + 1 > lineHeight * 3 / 2;
    const wxSize client = top.GetClientSize();
    f.cut = left == 0 || topRow == 0 || right == client.x - 1 || bottom == client.y - 1 ||
            !wxRect(client).Contains(spot.place) ||
            (spot.mustFit && (spot.needed.x > spot.place.width || spot.needed.y > spot.place.height));
    return f;
}

// Every text of the window as it is shown now.
std::vector<Finding> MeasureWindow(wxWindow& window, const std::string& name)
{
    std::vector<TextSpot> spots = TextsOf(window);
    const wxImage shown = Capture(window);
    for (auto& spot : spots) spot.blank();
    window.Refresh();
    window.Update();
    Pump(300);
    const wxImage blanked = Capture(window);
    for (auto& spot : spots) spot.restore();
    window.Refresh();
    Pump(200);
    if (const char* dump = std::getenv("TARVEL_READABILITY_DUMP")) {
        // For a person who wants to see what was measured: both pictures, the places outlined.
        wxImage places = blanked.Copy();
        for (const auto& spot : spots) {
            const wxRect r = spot.place.Intersect(wxRect(places.GetSize()));
            for (int x = r.x; x <= r.GetRight(); ++x) places.SetRGB(x, r.y, 255, 0, 255), places.SetRGB(x, r.GetBottom(), 255, 0, 255);
            for (int y = r.y; y <= r.GetBottom(); ++y) places.SetRGB(r.x, y, 255, 0, 255), places.SetRGB(r.GetRight(), y, 255, 0, 255);
        }
        const wxString base = wxString::FromUTF8(dump) + "/" + wxString::FromUTF8(name);
        shown.SaveFile(base + "-shown.png", wxBITMAP_TYPE_PNG);
        places.SaveFile(base + "-blanked.png", wxBITMAP_TYPE_PNG);
    }
    std::vector<Finding> findings;
    for (const auto& spot : spots) findings.push_back(Measure(spot, shown, blanked, window));
    return findings;
}

} // namespace

TEST(Readability, EveryTextOfEveryWindowInEveryLanguage)
{
    Gallery gallery;
    // window → language → the worst of its texts, as the table shows it
    std::map<std::string, std::map<int, std::string>> table;
    std::vector<std::string> windows, failures, themed;
    for (int language = 0; language < 3; ++language) {
        const bool shown = gallery.ShowAll(language, [&](wxWindow& window, const std::string& name) {
            if (std::find(windows.begin(), windows.end(), name) == windows.end()) windows.push_back(name);
            const std::vector<Finding> findings = MeasureWindow(window, name + "-" + kLanguages[language]);
            const Finding* worst = nullptr;
            for (const Finding& f : findings) {
                if (f.themed) themed.push_back(name + " [" + kLanguages[language] + "] " + f.Describe());
                if (f.themed) continue;
                if (!f.ok()) failures.push_back(name + " [" + kLanguages[language] + "] " + f.Describe());
                if (!worst || f.contrast / f.needed < worst->contrast / worst->needed) worst = &f;
            }
            const bool fine = std::all_of(findings.begin(), findings.end(), [](const Finding& f) { return f.ok(); });
            char cell[32];
            if (!worst) std::snprintf(cell, sizeof cell, "-");
            else std::snprintf(cell, sizeof cell, "%.2f%s", worst->contrast, fine ? "" : " NO");
            table[name][language] = cell;
            return true;
        });
        EXPECT_TRUE(shown) << "a window of the gallery did not show in " << kLanguages[language];
    }

    // The table: per window and language, the contrast of the text that is furthest from (or
    // closest to) what it needs; NO where a text fails, the reasons below.
    std::ostringstream out;
    out << "\n" << std::string(32, ' ');
    for (const char* language : kLanguages) out << std::string(10 - std::string(language).size(), ' ') << language;
    out << "\n";
    for (const std::string& name : windows) {
        out << name << std::string(name.size() < 32 ? 32 - name.size() : 1, ' ');
        for (int language = 0; language < 3; ++language) {
            const std::string& cell = table[name][language];
            out << std::string(cell.size() < 10 ? 10 - cell.size() : 1, ' ') << cell;
        }
        out << "\n";
    }
    if (!themed.empty()) {
        out << "On the toolkit's selection, in the desktop theme's colours (not judged):\n";
        for (const std::string& t : themed) out << "  " << t << "\n";
    }
    std::printf("%s", out.str().c_str());
    std::string all;
    for (const std::string& f : failures) all += f + "\n";
    EXPECT_TRUE(failures.empty()) << all;
    for (const std::string& name : windows) EXPECT_EQ(table[name].size(), 3u) << name << " is missing in a language";
}
