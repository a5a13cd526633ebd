// The dialogs' font in each language, on a real X server.

#include "agent/core/ConsoleAppData.h"
#include "agent/core/StringTable.h"
#include "agent/app/UiFont.h"

#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/image.h>

#include <cstdlib>

#include <gtest/gtest.h>

TEST(UiFont, FourteenPointsInTheFaceOfText21)
{
    wxDialog dialog(nullptr, wxID_ANY, "font");
    const int previous = AppData().language;
    const struct {
        int language;
        const char* face;
        const wchar_t* sample;
    } cases[] = {{0, "Arial", L"Login online successful!!"},
                 {1, "Noto Sans CJK TC", L"線上登入成功！"},
                 {2, "Noto Sans CJK SC", L"在线登录成功！"}};

    // With TARVEL_SCREENSHOT set, the samples are drawn in their fonts and saved there as a PNG,
    // for a person to look at.
    wxBitmap bitmap(500, 150);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    int y = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        AppData().language = c.language;
        wxFont font;
        CreateUiFont(dialog.GetFont(), font);
        ASSERT_TRUE(font.IsOk());
        EXPECT_EQ(font.GetPointSize(), 14);
        EXPECT_EQ(font.GetFaceName(), wxString(c.face));
        EXPECT_EQ(font.GetFaceName(), wxString(LoadUiText(21)));
        dc.SetFont(font);
        dc.DrawText(wxString(c.sample), 10, y);
        y += 45;
    }
    AppData().language = previous;
    dc.SelectObject(wxNullBitmap);
    if (const char* shot = std::getenv("TARVEL_SCREENSHOT")) {
        wxInitAllImageHandlers();
        EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(shot, wxBITMAP_TYPE_PNG));
    }
}
