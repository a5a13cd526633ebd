/*
 * Draws a label itself. Each paint goes through a buffered DC: it first lays down the part of the
 * nearest skin-painting ancestor's bitmap that lies under the control, or the parent's background
 * colour when that bitmap is invalid or does not cover the control. It then draws the label in
 * textColor, top-aligned, with the style's horizontal alignment. A left-button release inside the
 * client area becomes a wxEVT_BUTTON with the control's id, processed as if the control sent it.
 * The best size is the label's text extent, so the font setters reset it.
 */
#include "agent/controls/CMyStatic.h"

#include "agent/controls/SkinSource.h"

#include <wx/dcbuffer.h>
#include <wx/settings.h>

CMyStatic::CMyStatic(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos, const wxSize& size, long style)
    : wxControl(parent, id, pos, size, (style & wxALIGN_MASK) | wxBORDER_NONE)
{
    wxControl::SetLabel(label);
    textColor = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    // The paint handler fills every pixel itself, skin or colour first, so nothing is erased
    // beforehand; wxAutoBufferedPaintDC also expects this style.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CMyStatic::OnPaint, this);
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) {
        // Skipped first so other handlers still see the release; a release outside the client area
        // (the mouse dragged off) is no click.
        e.Skip();
        if (!wxRect(GetClientSize()).Contains(e.GetPosition())) return;
        wxCommandEvent click(wxEVT_BUTTON, GetId());
        click.SetEventObject(this);
        ProcessWindowEvent(click);
    });
}

void CMyStatic::SetFontBold()
{
    wxFont font = GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    SetFont(font);
    InvalidateBestSize();
    Refresh();
}

void CMyStatic::SetFontSize14()
{
    wxFont font = GetFont();
    font.SetPointSize(14);
    SetFont(font);
    InvalidateBestSize();
    Refresh();
}

void CMyStatic::SetLabel(const wxString& label)
{
    wxControl::SetLabel(label);
    // The whole label is repainted at once, skin first: nothing of a longer old text can stay.
    Refresh();
    Update();
}

wxSize CMyStatic::DoGetBestSize() const
{
    return GetTextExtent(GetLabel());
}

void CMyStatic::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    DrawItem(dc);
}

void CMyStatic::DrawItem(wxDC& dc)
{
    const wxRect client(GetClientSize());
    wxPoint offset;
    SkinSource* source = FindSkinSource(this, offset);
    const wxBitmap* skin = source ? &source->PaintedSkin() : nullptr;
    const wxRect under(offset, client.GetSize());
    // The skin is used only when it is valid and wholly covers the control's rectangle at offset:
    // a 100x20 label at (90,5) on a 150-wide skin ends at 190, so the colour fill is used instead.
    if (skin && skin->IsOk() && wxRect(skin->GetSize()).Contains(under)) {
        dc.DrawBitmap(skin->GetSubBitmap(under), 0, 0);
    } else {
        dc.SetBrush(wxBrush(GetParent()->GetBackgroundColour()));
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.DrawRectangle(client);
    }
    dc.SetFont(GetFont());
    dc.SetTextForeground(textColor);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    int align = wxALIGN_TOP;
    const long style = GetWindowStyle();
    if (style & wxALIGN_CENTRE_HORIZONTAL) align |= wxALIGN_CENTRE_HORIZONTAL;
    else if (style & wxALIGN_RIGHT) align |= wxALIGN_RIGHT;
    else align |= wxALIGN_LEFT;
    dc.DrawLabel(GetLabel(), client, align);
}
