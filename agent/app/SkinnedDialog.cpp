#include "agent/app/SkinnedDialog.h"

#include "agent/app/UiFont.h"
#include "agent/controls/CMyButton.h"
#include "agent/controls/HideOnClose.h"
#include "agent/controls/ResourceImage.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/msgdlg.h>

#include <memory>

const wxColour SkinnedDialog::kTitleColour(77, 193, 233);

SkinnedDialog::SkinnedDialog(int skinId, const wxString& title, const wxSize& dialogUnits)
{
    // No parent: the main window is never shown, and a transient parent would take the task-bar
    // entry away.
    SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
    Create(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxDIALOG_NO_PARENT);
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetClientSize(ConvertDialogToPixels(dialogUnits));
    skin_ = LoadResourceImage(skinId);
    Bind(wxEVT_PAINT, &SkinnedDialog::OnPaint, this);
    Bind(wxEVT_SIZE, &SkinnedDialog::OnSize, this);
    HideOnCloseAndEscape(*this);
    CAboutDlg::OnNcHitTest(*this);
}

void SkinnedDialog::DropSkinCache()
{
    cache_ = wxNullBitmap;
    Refresh();
}

void SkinnedDialog::SetSkin(int skinId)
{
    skin_ = skinId != 0 ? LoadResourceImage(skinId) : wxImage();
    DropSkinCache();
}

void SkinnedDialog::OnSize(wxSizeEvent& event)
{
    DropSkinCache();
    event.Skip();
}

void SkinnedDialog::PaintSkin()
{
    const wxSize size = GetClientSize();
    if (size.x <= 0 || size.y <= 0) return;
    if (!cache_.IsOk() || cache_.GetSize() != size) {
        wxBitmap painted(size);
        wxMemoryDC dc(painted);
        if (skin_.IsOk()) {
            dc.DrawBitmap(wxBitmap(skin_.Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH)), 0, 0);
        } else {
            dc.SetBackground(wxBrush(GetBackgroundColour()));
            dc.Clear();
        }
        if (showTitle_) {
            dc.SetFont(TitleFont());
            dc.SetTextForeground(kTitleColour);
            dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
            dc.DrawLabel(GetTitle(), wxRect(0, 4, size.x, 26), wxALIGN_CENTRE);
        }
        dc.SelectObject(wxNullBitmap);
        cache_ = painted;
    }
    for (wxWindow* child : GetChildren()) {
        if (auto* button = dynamic_cast<CMyButton*>(child)) button->CopyParentBackground(cache_);
        else child->Refresh(false);
    }
}

wxFont SkinnedDialog::TitleFont() const
{
    wxFont font;
    CreateUiFont(GetFont(), font);
    return font;
}

void SkinnedDialog::OnPaint(wxPaintEvent&)
{
    const bool fresh = !cache_.IsOk() || cache_.GetSize() != GetClientSize();
    if (fresh) PaintSkin();
    wxAutoBufferedPaintDC dc(this);
    if (cache_.IsOk()) dc.DrawBitmap(cache_, 0, 0);
}

namespace {

// The drag in progress on one window: where the pointer and the window were at the press.
struct DragState {
    bool active = false;
    wxPoint pointerAtPress, windowAtPress;
};

} // namespace

void EnableClientAreaDrag(wxTopLevelWindow& window)
{
    auto state = std::make_shared<DragState>();
    wxTopLevelWindow* w = &window;
    window.Bind(wxEVT_LEFT_DOWN, [w, state](wxMouseEvent& e) {
        state->active = true;
        state->pointerAtPress = w->ClientToScreen(e.GetPosition());
        state->windowAtPress = w->GetPosition();
        if (!w->HasCapture()) w->CaptureMouse();
    });
    window.Bind(wxEVT_MOTION, [w, state](wxMouseEvent& e) {
        if (!state->active || !e.LeftIsDown()) return;
        const wxPoint now = w->ClientToScreen(e.GetPosition());
        w->Move(state->windowAtPress + (now - state->pointerAtPress));
    });
    auto end = [w, state] {
        state->active = false;
        if (w->HasCapture()) w->ReleaseMouse();
    };
    window.Bind(wxEVT_LEFT_UP, [end](wxMouseEvent&) { end(); });
    window.Bind(wxEVT_MOUSE_CAPTURE_LOST, [state](wxMouseCaptureLostEvent&) { state->active = false; });
}

int SkinnedMessageBox(const wxString& text, long style, wxWindow* parent)
{
    return ShowMessageBox(text, wxEmptyString, style, parent);
}

void CentreShown(wxTopLevelWindow& window)
{
    // The toolkit skips a move to where it believes the window already is, and that belief may be
    // a move made while hidden that the X server never saw: one pixel aside first, so the centring
    // reaches the X server.
    window.Move(window.GetPosition() + wxPoint(1, 0));
    window.CentreOnScreen();
}

void BringToFront(wxTopLevelWindow& window)
{
    if (!window.IsShown()) window.Show();
    window.Raise();
    // The toolkit's attention request runs the active event loop's yield: with no loop running
    // (before the program's loop starts, or after it ended) there is nothing to ask with.
    if (!window.IsActive() && wxEventLoopBase::GetActive()) window.RequestUserAttention();
}
