// The edit field, the label, the list's drops and the skinned dialog's drag, under a private X
// server; input goes through the X server's input simulation.

#include "agent/app/SkinnedDialog.h"
#include "agent/controls/CHMXEdit.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/CMyListCtrl.h"
#include "agent/controls/CMyStatic.h"
#include "agent/controls/CPictureEx.h"
#include "tests/support/TempDir.h"
#include "tests/support/wx/EventPump.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/uiaction.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using tarvel::test::PumpUntil;
using tarvel::test::Pump;

// What the X server shows of the window's client area, its children included. (The screen's own
// device context is not used: it can answer with pixels from before the last paint.)
wxImage Capture(wxWindow& window)
{
    const wxSize size = window.GetClientSize();
    wxBitmap bitmap(size);
    wxMemoryDC mem(bitmap);
    wxClientDC client(&window);
    mem.Blit(0, 0, size.x, size.y, &client, 0, 0);
    // The bitmap is taken out of the memory DC before it is converted, because a wx bitmap should
    // not still be selected into a DC while it is read elsewhere.
    mem.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

// Each test gets a 400 × 300 top-level frame at the origin. Controls are created as its children,
// so destroying the frame in TearDown takes them with it. The setup waits until the X server
// reports the frame on screen.
struct FrameFixture : ::testing::Test {
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "skinned", wxPoint(0, 0), wxSize(400, 300));
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    }
    void TearDown() override
    {
        frame->Destroy();
        // Top-level windows are deleted at idle time after Destroy, so a short pump lets that
        // deletion happen before the next test.
        Pump(50);
    }
    wxFrame* frame = nullptr;
};

} // namespace

using EditTest = FrameFixture;

TEST_F(EditTest, ReadOnlyFieldRefusesEveryWayIn)
{
    auto* locked = new CHMXEdit(frame, 1605, "locked text", wxPoint(10, 10), wxSize(200, 30));
    auto* open = new CHMXEdit(frame, 1606, "", wxPoint(10, 60), wxSize(200, 30));
    // The first field is made read-only; the second, built the same way, stays editable as the
    // control case.
    locked->SetEditable(false);
    EXPECT_FALSE(locked->IsEditable());

    // A primary selection (what a middle click pastes) and a clipboard text (Ctrl+V), both ours.
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject("CLIP"));
    wxTheClipboard->UsePrimarySelection(true);
    wxTheClipboard->SetData(new wxTextDataObject("PRIMARY"));
    wxTheClipboard->UsePrimarySelection(false);
    wxTheClipboard->Close();

    wxUIActionSimulator sim;
    // The same barrage of typing, editing keys, Ctrl+V, right click and middle click is aimed at
    // whichever field is given. The caret is placed at 3 first so any movement can be seen.
    auto everything = [&](wxTextCtrl* field) {
        // Without a window manager the keyboard follows the pointer: it rests on the field.
        sim.MouseMove(field->ClientToScreen(wxPoint(100, 15)));
        Pump(50);
        field->SetFocus();
        ASSERT_TRUE(PumpUntil([&] { return field->HasFocus(); }));
        field->SetInsertionPoint(3);
        sim.Text("abc");
        for (int key : {WXK_DELETE, WXK_BACK, WXK_LEFT, WXK_RIGHT, WXK_HOME, WXK_END}) sim.Char(key);
        sim.Char('v', wxMOD_CONTROL);
        Pump(100);
        sim.MouseClick(wxMOUSE_BTN_RIGHT);
        Pump(100);
        // Escape dismisses a context menu that the right click may have opened, so the middle
        // click lands on the field itself.
        sim.Char(WXK_ESCAPE); // a context menu, if one opened
        sim.MouseClick(wxMOUSE_BTN_MIDDLE);
        Pump(300);
    };
    everything(locked);
    EXPECT_EQ(locked->GetValue(), "locked text");
    // Home followed by End would leave the caret at the end, 11, so finding it still at 3 shows
    // that no key moved it.
    EXPECT_EQ(locked->GetInsertionPoint(), 3);

    // The same input does reach an editable field, so the refusal above is the field's own.
    everything(open);
    // On an empty field, "abc" followed by Back leaves "ab". Pastes and the middle click may add
    // text around it, so only that piece is searched for.
    EXPECT_NE(open->GetValue().Find("ab"), wxNOT_FOUND) << open->GetValue();

    // Focus colours.
    open->focusBack = wxColour(250, 250, 200);
    open->normalBack = wxColour(200, 200, 250);
    locked->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return locked->HasFocus(); }));
    EXPECT_EQ(open->GetBackgroundColour(), wxColour(200, 200, 250));
    open->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return open->HasFocus(); }));
    EXPECT_EQ(open->GetBackgroundColour(), wxColour(250, 250, 200));
}

namespace {

struct DialogFixture : ::testing::Test {
    void SetUp() override
    {
        // The dialog is skinned with image 301. Setup waits until its skin has been painted,
        // because the tests compare screen captures against PaintedSkin.
        dialog = new SkinnedDialog(301, "Sign in", wxSize(211, 274));
        dialog->Move(40, 40);
        dialog->Show();
        ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen() && dialog->PaintedSkin().IsOk(); }));
    }
    void TearDown() override
    {
        dialog->Destroy();
        Pump(50);
    }
    SkinnedDialog* dialog = nullptr;
};

// Counts the pixels inside the area, edges included, where the shot differs from the skin.
// GetRight and GetBottom are x + width − 1 and y + height − 1, hence the + 1 bounds. Both images
// must cover the area.
int DiffersFromSkin(const wxImage& shot, const wxImage& skin, const wxRect& area)
{
    int differ = 0;
    for (int y = area.y; y < area.GetBottom() + 1; ++y)
        for (int x = area.x; x < area.GetRight() + 1; ++x)
            if (shot.GetRed(x, y) != skin.GetRed(x, y) || shot.GetGreen(x, y) != skin.GetGreen(x, y) ||
                shot.GetBlue(x, y) != skin.GetBlue(x, y))
                ++differ;
    return differ;
}

} // namespace

TEST_F(DialogFixture, LabelLeavesNoTraceOfALongerText)
{
    const wxRect area(20, 80, 360, 24);
    auto* label = new CMyStatic(dialog, 1004, "A much longer text than the one that follows it", area.GetPosition(), area.GetSize());
    label->textColor = *wxBLACK;
    dialog->Refresh();
    Pump(200);
    const wxImage skin = dialog->PaintedSkin().ConvertToImage();
    // At least 50 changed pixels are required before the long text counts as drawn, so that the
    // later check for its removal means something.
    ASSERT_TRUE(PumpUntil([&] { return DiffersFromSkin(Capture(*dialog), skin, area) > 50; })) << "the long text never showed";

    label->SetLabel("OK");
    // The short text plus a 2-pixel margin is measured. Everything to the right of it was covered
    // only by the old text and must go back to bare skin, which means the label paints nothing but
    // its text there.
    const int shortWidth = label->GetTextExtent("OK").x + 2;
    const wxRect oldTextOnly(area.x + shortWidth, area.y, area.width - shortWidth, area.height);
    ASSERT_TRUE(PumpUntil([&] { return DiffersFromSkin(Capture(*dialog), skin, oldTextOnly) == 0; }))
        << DiffersFromSkin(Capture(*dialog), skin, oldTextOnly) << " pixels of the old text remain";
    // The new, short text still has to show inside its own width.
    EXPECT_GT(DiffersFromSkin(Capture(*dialog), skin, wxRect(area.x, area.y, shortWidth, area.height)), 0);
}

TEST_F(DialogFixture, ClientAreaDragsButControlsDoNot)
{
    auto* button = new CMyButton(dialog, 1509, "Sign in", wxPoint(150, 300), wxSize(98, 34));
    wxUIActionSimulator sim;
    // Five moves of (6, 4) add up to (30, 20), which is the shift the first drag must give the
    // dialog.
    auto drag = [&](wxPoint from) {
        sim.MouseMove(from);
        Pump(50);
        sim.MouseDown();
        Pump(50);
        for (int step = 1; step <= 5; ++step) {
            sim.MouseMove(from + wxPoint(6 * step, 4 * step));
            Pump(30);
        }
        sim.MouseUp();
        Pump(100);
    };
    const wxPoint start = dialog->GetPosition();
    // The drag starts at client point (200, 200), where there is no control, so it lands on the
    // dialog itself.
    drag(dialog->ClientToScreen(wxPoint(200, 200)));
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetPosition() == start + wxPoint(30, 20); })) << dialog->GetPosition().x << "," << dialog->GetPosition().y;

    const wxPoint moved = dialog->GetPosition();
    // A drag that starts on the button must leave the dialog where it was.
    drag(button->ClientToScreen(wxPoint(10, 10)));
    Pump(200);
    EXPECT_EQ(dialog->GetPosition(), moved);
}

TEST_F(DialogFixture, CloseAndEscapeHide)
{
    // Close only hides the dialog: it can be shown again below, and TearDown still destroys it.
    dialog->Close();
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsShown(); }));
    auto* button = new CMyButton(dialog, 1509, "Sign in", wxPoint(150, 300), wxSize(98, 34));
    dialog->Show();
    ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    wxUIActionSimulator sim;
    // Focus into the dialog the way a user gives it: a click on its control.
    sim.MouseMove(button->ClientToScreen(wxPoint(5, 5)));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return button->HasFocus(); }));
    // Escape hides the dialog once focus is inside it.
    sim.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsShown(); }));
}

TEST_F(EditTest, TabReachesTheButtonAndLabelsClick)
{
    // Tab moves between controls of a window that keeps a tab order (a panel, like a dialog).
    auto* panel = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), frame->GetClientSize());
    auto* field = new CHMXEdit(panel, 1605, "", wxPoint(10, 10), wxSize(200, 30));
    field->SetEditable(false); // read-only still lets Tab through
    auto* button = new CMyButton(panel, 1509, "Sign in", wxPoint(10, 60), wxSize(98, 34));
    auto* label = new CMyStatic(panel, 1004, "General", wxPoint(10, 120), wxSize(100, 24));
    std::vector<int> commands;
    // The ids of the button events are recorded in the order they arrive. The button's id and then
    // the label's id are both expected.
    frame->Bind(wxEVT_BUTTON, [&](wxCommandEvent& e) { commands.push_back(e.GetId()); });

    wxUIActionSimulator sim;
    // Without a window manager the keyboard follows the pointer: it rests on the window.
    sim.MouseMove(panel->ClientToScreen(wxPoint(300, 250)));
    Pump(50);
    field->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return field->HasFocus(); }));
    sim.Char(WXK_TAB);
    ASSERT_TRUE(PumpUntil([&] { return button->HasFocus(); }));
    // Space on the focused button must produce exactly one command carrying the button's id.
    sim.Char(' ');
    ASSERT_TRUE(PumpUntil([&] { return commands.size() == 1; }));
    EXPECT_EQ(commands[0], 1509);

    sim.MouseMove(label->ClientToScreen(wxPoint(20, 10)));
    Pump(50);
    // A click on the label must send a command with the label's own id, 1004.
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([&] { return commands.size() == 2; }));
    EXPECT_EQ(commands[1], 1004);
}

using ListTest = FrameFixture;

TEST_F(ListTest, OnlyOneFileDropReachesTheParent)
{
    tarvel::test::TempDir dir("list-drop");
    const std::string file = (dir / "report.txt").string(), other = (dir / "other.txt").string();
    std::ofstream(file) << "x";
    std::ofstream(other) << "y";
    std::filesystem::create_directory(dir / "folder");

    auto* list = new CMyListCtrl(frame, 1200, wxPoint(0, 0), wxSize(300, 200));
    std::vector<wxString> received;
    // Each forwarded drop carries WM_LIST_FILE_DROPPED as its int and the dropped path as its
    // string.
    frame->Bind(EVT_LIST_FILE_DROPPED, [&](wxCommandEvent& e) {
        EXPECT_EQ(e.GetInt(), WM_LIST_FILE_DROPPED);
        received.push_back(e.GetString());
    });
    // The list's file drop target is called directly, so no drag is simulated through the X
    // server.
    auto* target = dynamic_cast<wxFileDropTarget*>(list->GetDropTarget());
    ASSERT_NE(target, nullptr);

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool sent;
    };
    // Only a single path naming an existing regular file is passed on. Two files, a folder, a
    // missing file, a path under a regular file (whose status cannot be read) and an empty drop
    // are all ignored.
    const Case cases[] = {
        {"one file", {file}, true},
        {"two files", {file, other}, false},
        {"one folder", {(dir / "folder").string()}, false},
        {"gone", {(dir / "gone.txt").string()}, false},
        {"status unreadable", {file + "/inside"}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        received.clear();
        wxArrayString paths;
        for (const auto& p : c.paths) paths.Add(wxString::FromUTF8(p));
        target->OnDropFiles(10, 10, paths);
        if (c.sent) {
            ASSERT_EQ(received.size(), 1u) << c.name;
            EXPECT_EQ(received[0], wxString::FromUTF8(c.paths[0])) << c.name;
        } else {
            EXPECT_TRUE(received.empty()) << c.name;
        }
    }

    // Row colours chosen by the owner; rows without one keep the list's own.
    list->InsertColumn(0, "name");
    for (int i = 0; i < 3; ++i) list->InsertItem(i, wxString::Format("row %d", i));
    // itemColors maps row numbers to text colours, and ApplyItemColors pushes them onto the rows.
    list->itemColors[1] = wxColour(0, 0, 255);
    list->ApplyItemColors();
    EXPECT_EQ(list->GetItemTextColour(1), wxColour(0, 0, 255));
    list->itemColors.clear();
    // Once the map is cleared, applying it again returns row 1 to the list's own colour and drops
    // the blue.
    list->ApplyItemColors();
    EXPECT_NE(list->GetItemTextColour(1), wxColour(0, 0, 255));
}

// The animated picture over a skinned window: where its frames leave the canvas clear, the skin the
// window shows without it.
TEST_F(DialogFixture, AnimatedPictureStandsOnTheSkin)
{
    const wxSize client = dialog->GetClientSize();
    // Over the waves at the bottom, where the skin is not one colour.
    auto* picture = new CPictureEx(dialog, wxID_ANY, wxPoint(20, client.y - 52));
    ASSERT_TRUE(picture->LoadGifResource());
    // The picture is hidden for the first capture, so that capture shows only what the skin draws
    // at that spot.
    picture->Hide();
    dialog->Refresh();
    Pump(300);
    const wxImage behind = Capture(*dialog);
    picture->Show();
    // Draw returning 0 is the animated case: playback starts, whereas a still picture would return
    // 1.
    ASSERT_EQ(picture->Draw(), 0);
    Pump(300);
    const wxImage shown = Capture(*dialog);
    // The captures are already taken; stopping here ends the animation thread before the
    // comparison.
    picture->StopAnimation();
    const wxRect area = picture->GetRect();
    int differ = 0, corners = 0;
    // The check samples a 5 × 5 square in each of the four corners, 100 pixels in all. The busy
    // animation leaves them clear, so they must match the capture taken without the picture.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            for (wxPoint corner : {area.GetTopLeft(), area.GetTopRight() - wxPoint(4, 0), area.GetBottomLeft() - wxPoint(0, 4),
                                   area.GetBottomRight() - wxPoint(4, 4)}) {
                const wxPoint p = corner + wxPoint(x, y);
                ++corners;
                if (shown.GetRed(p.x, p.y) != behind.GetRed(p.x, p.y) || shown.GetGreen(p.x, p.y) != behind.GetGreen(p.x, p.y) ||
                    shown.GetBlue(p.x, p.y) != behind.GetBlue(p.x, p.y))
                    ++differ;
            }
    EXPECT_EQ(differ, 0) << "of " << corners << " corner pixels, where the busy animation draws nothing";
    // Elsewhere in its area the animation must change the picture, proving it was drawn at all.
    EXPECT_NE(DiffersFromSkin(shown, behind, area), 0) << "the animation shows";
}
