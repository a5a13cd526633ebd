/*
 * A self-drawn push button: mouse, Space and focus events update hover_, pressed_ and spaceDown_,
 * each change repaints, and a release over the button or a Space release sends wxEVT_BUTTON
 * through Click. DrawItem paints the background (state colour, the parent's colour, or a bitmap
 * copied from the parent when transparent), then the border, the icon and the word-wrapped label
 * in the room the icon leaves. Icons sit in three slots (over, normal, disabled); slot 0 must hold
 * a bitmap for any icon to be drawn or to count in the best size.
 */
#include "agent/controls/CMyButton.h"

#include "agent/controls/ResourceImage.h"

#include <algorithm>

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>

CMyButton::CMyButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                     const wxSize& size, bool defaultButton)
    : wxControl(parent, id, pos, size, wxBORDER_NONE | wxWANTS_CHARS), defaultButton_(defaultButton)
{
    SetLabel(label);
    // Every pixel is drawn in OnPaint through a buffered DC, so the toolkit erases nothing.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetCursor(wxCursor(wxCURSOR_HAND));
    const wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT);
    // colours_ holds a background then a text colour for each state (even index background, odd
    // text), matching StateColour's offset of 1 for text.
    for (int i = 0; i < kStateColors; i += 2) {
        colours_[i] = face;
        colours_[i + 1] = text;
    }
    Bind(wxEVT_PAINT, &CMyButton::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CMyButton::OnLeftDown, this);
    // A double click is a second click: its press acts like any other.
    Bind(wxEVT_LEFT_DCLICK, &CMyButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &CMyButton::OnLeftUp, this);
    Bind(wxEVT_MOTION, &CMyButton::OnMotion, this);
    Bind(wxEVT_ENTER_WINDOW, &CMyButton::OnMotion, this);
    Bind(wxEVT_LEAVE_WINDOW, &CMyButton::OnLeave, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CMyButton::OnCaptureLost, this);
    Bind(wxEVT_KEY_DOWN, &CMyButton::OnKeyDown, this);
    Bind(wxEVT_KEY_UP, &CMyButton::OnKeyUp, this);
    Bind(wxEVT_SET_FOCUS, &CMyButton::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CMyButton::OnFocus, this);
}

wxSize CMyButton::DoGetBestSize() const
{
    // Label extent plus margins on both sides and 4 pixels of slack: text 60x14 with marginX 5 and
    // marginY 3 gives 74x24; an icon can then only grow that size.
    wxSize size = GetTextExtent(GetLabel()) + wxSize(2 * metrics_.marginX + 4, 2 * metrics_.marginY + 4);
    if (icons_[0].IsOk()) size.IncTo(icons_[0].GetSize() + wxSize(2 * metrics_.marginX, 2 * metrics_.marginY));
    return size;
}

bool CMyButton::SetIconResource(int over, int normal)
{
    const wxSize client = GetClientSize();
    // A scaled desktop (scale 2) counts like the pixels per inch it stands for.
    const int dpi = std::max(GetDPI().x, int(96 * GetContentScaleFactor()));
    // Id 0 or an image that fails to load gives an invalid bitmap; an invalid over icon then makes
    // SetIconHandles clear every slot and return false.
    auto load = [&](int id) {
        if (id == 0) return wxBitmap();
        wxImage image = LoadResourceImage(id);
        if (!image.IsOk()) return wxBitmap();
        // The image is rescaled only when the size skin::IconLoadSize picks is positive and
        // differs from the loaded one.
        const skin::Size size = skin::IconLoadSize(layout_, dpi, {client.x, client.y}, {image.GetWidth(), image.GetHeight()});
        if (size.width > 0 && size.height > 0 && (size.width != image.GetWidth() || size.height != image.GetHeight()))
            image.Rescale(size.width, size.height, wxIMAGE_QUALITY_HIGH);
        return wxBitmap(image);
    };
    // No disabled icon is loaded here; a disabled look comes only from PaintIcon's greying when
    // skin::ChooseIcon asks for it.
    return SetIconHandles(load(over), load(normal), wxNullBitmap);
}

bool CMyButton::SetIconHandles(const wxBitmap& over, const wxBitmap& normal, const wxBitmap& disabled)
{
    // Clearing first means a failed call leaves no icon at all rather than the old ones.
    for (auto& icon : icons_) icon = wxNullBitmap;
    if (!over.IsOk()) {
        Refresh();
        return false;
    }
    icons_[0] = over;
    icons_[1] = normal;
    icons_[2] = disabled;
    // The best size depends on icon 0.
    InvalidateBestSize();
    Refresh();
    return true;
}

void CMyButton::SetTipText(const wxString* text)
{
    // A null pointer leaves the current tooltip unchanged.
    if (!text) return;
    SetToolTip(*text);
}

void CMyButton::SetTransparent(bool transparent)
{
    transparent_ = transparent;
    // Any copy of the parent's background is dropped; until CopyParentBackground supplies a new
    // one, the parent's colour is painted.
    background_ = wxNullBitmap;
    Refresh();
}

void CMyButton::SetBorder(bool border)
{
    border_ = border;
    Refresh();
}

void CMyButton::SetIconLayout(int layout)
{
    // Values outside 0..3 are ignored and the current layout stays.
    if (layout < 0 || layout > 3) return;
    layout_ = skin::IconLayout(layout);
    Refresh();
}

void CMyButton::SetStateColor(StateColor which, const wxColour& colour)
{
    // Out-of-range indices are ignored.
    if (which < 0 || which >= kStateColors) return;
    colours_[which] = colour;
    Refresh();
}

void CMyButton::CopyParentBackground(const wxBitmap& parentClient)
{
    if (!transparent_ || !parentClient.IsOk()) return;
    background_ = wxNullBitmap;
    // GetPosition is in the parent's client coordinates, so the button's rectangle is cut straight
    // from the parent's bitmap; only the part inside it is copied and the rest stays white. A
    // 40x20 button at (90,10) over a 100x100 bitmap copies 10x20 pixels into the copy's left edge.
    const wxRect under(GetPosition(), GetClientSize());
    const wxRect inside = under.Intersect(wxRect(parentClient.GetSize()));
    // A button wholly outside the bitmap keeps no copy and paints the parent's colour.
    if (inside.IsEmpty()) return;
    wxBitmap copy(under.GetSize());
    {
        wxMemoryDC dc(copy);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        dc.DrawBitmap(parentClient.GetSubBitmap(inside), inside.GetPosition() - under.GetPosition());
    }
    background_ = copy;
    Refresh(false);
}

void CMyButton::SetFontSize(int points)
{
    wxFont font = GetFont();
    font.SetPointSize(points);
    SetFont(font);
    InvalidateBestSize();
    Refresh();
}

void CMyButton::SetFontFaceName(const wxString& face)
{
    // Built whole rather than through SetFaceName, which makes the font invalid (and so the
    // button's font the default one, size included) for a face the toolkit does not list under
    // that name; the font configuration maps such a face ("Arial") to an installed one.
    const wxFont base = GetFont();
    // Every attribute other than the face is carried over from the current font.
    const wxFont font(wxFontInfo(base.GetPointSize())
                          .FaceName(face.Left(31))
                          .Family(base.GetFamily())
                          .Style(base.GetStyle())
                          .Weight(base.GetNumericWeight())
                          .Underlined(base.GetUnderlined())
                          .Strikethrough(base.GetStrikethrough()));
    SetFont(font);
    InvalidateBestSize();
    Refresh();
}

// Hover or press wins over focus, and focus over the normal state.
const wxColour& CMyButton::StateColour(bool text) const
{
    const int offset = text ? 1 : 0;
    if (hover_ || pressed_) return colours_[BackOver + offset];
    if (HasFocus()) return colours_[BackFocus + offset];
    return colours_[BackNormal + offset];
}

void CMyButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    DrawItem(dc);
}

void CMyButton::DrawItem(wxDC& dc)
{
    const wxRect client(GetClientSize());
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    if (transparent_) {
        if (!background_.IsOk()) {
            // No copy from the parent's painting yet: a plain parent's colour is what lies under it.
            dc.SetBrush(wxBrush(GetParent()->GetBackgroundColour()));
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.DrawRectangle(client);
        } else {
            dc.DrawBitmap(background_, 0, 0);
        }
    } else {
        PaintBackground(dc, client);
    }
    // PaintIcon may shrink textRect so the label goes in the room the icon leaves.
    PaintBorder(dc, client);
    const wxString text = GetLabel();
    wxRect textRect = client;
    if (icons_[0].IsOk()) PaintIcon(dc, !text.empty(), client, textRect);
    if (!text.empty()) PaintText(dc, text, textRect);
}

void CMyButton::PaintBackground(wxDC& dc, const wxRect& rect)
{
    dc.SetBrush(wxBrush(StateColour(false)));
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.DrawRectangle(rect);
}

void CMyButton::PaintBorder(wxDC& dc, const wxRect& rect)
{
    // Only a bordered button that is hovered or pressed gets an edge: raised (light top-left) when
    // hovered, sunk (shadow top-left) when pressed.
    if (!border_ || !(hover_ || pressed_)) return;
    const wxColour light = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT);
    const wxColour shadow = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW);
    const wxColour& topLeft = pressed_ ? shadow : light;
    const wxColour& bottomRight = pressed_ ? light : shadow;
    const int r = rect.GetRight(), b = rect.GetBottom();
    dc.SetPen(wxPen(topLeft));
    dc.DrawLine(rect.x, rect.y, r, rect.y);
    dc.DrawLine(rect.x, rect.y, rect.x, b);
    dc.SetPen(wxPen(bottomRight));
    // DrawLine leaves out its end point, so r + 1 makes the bottom line reach the corner pixel.
    dc.DrawLine(rect.x, b, r + 1, b);
    dc.DrawLine(r, rect.y, r, b);
}

void CMyButton::PaintIcon(wxDC& dc, bool hasText, const wxRect& client, wxRect& textRect)
{
    const skin::IconSet set{icons_[0].IsOk(), icons_[1].IsOk(), icons_[2].IsOk()};
    const skin::IconChoice choice = skin::ChooseIcon(set, !IsEnabled(), pressed_, hover_);
    // The slots that hold bitmaps, with the enabled, pressed and hover states, decide the slot;
    // None draws nothing.
    if (choice.slot == skin::IconSlot::None) return;
    wxBitmap icon = icons_[int(choice.slot)];
    // Greyed and lightened, like a disabled label; the toolkit's own bitmap dimming keeps colour.
    if (choice.greyed) icon = wxBitmap(icon.ConvertToImage().ConvertToGreyscale().ConvertToDisabled());
    // skin::Rect keeps exclusive right and bottom edges, hence the +1 on the client; PlaceImage
    // returns the icon's place and may change text, which then becomes the label's rectangle.
    skin::Rect text{textRect.x, textRect.y, textRect.x + textRect.width, textRect.y + textRect.height};
    const skin::Rect place = skin::PlaceImage(layout_, hasText, {client.x, client.y, client.GetRight() + 1, client.GetBottom() + 1},
                                              text, pressed_, icon.GetWidth(), icon.GetHeight(), metrics_);
    textRect = wxRect(text.left, text.top, text.Width(), text.Height());
    // Drawn with its mask so transparent pixels show the background.
    dc.DrawBitmap(icon, place.left, place.top, true);
}

void CMyButton::PaintText(wxDC& dc, const wxString& text, wxRect rect)
{
    // A pressed label moves by the press offset, matching the sunk border.
    if (pressed_) rect.Offset(metrics_.pressOffsetX, metrics_.pressOffsetY);
    dc.SetFont(GetFont());
    // Word wrap: break before a word that would pass the right edge.
    wxString lines, line;
    // A word wider than the row on its own still gets its own line rather than being cut: at width
    // 50, with "Go up" 40 wide and "Go up now" 70 wide, "Go up now" becomes "Go up\nnow".
    for (const wxString& word : wxSplit(text, ' ', '\0')) {
        const wxString tried = line.empty() ? word : line + ' ' + word;
        if (!line.empty() && dc.GetTextExtent(tried).x > rect.width) {
            lines += line + '\n';
            line = word;
        } else {
            line = tried;
        }
    }
    lines += line;
    // A disabled label is drawn twice, in the highlight colour one pixel down and right, then in
    // the shadow colour on top, giving an etched look.
    if (!IsEnabled()) {
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT));
        dc.DrawLabel(lines, wxRect(rect.x + 1, rect.y + 1, rect.width, rect.height), wxALIGN_CENTRE);
        dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    } else {
        dc.SetTextForeground(StateColour(true));
    }
    dc.DrawLabel(lines, rect, wxALIGN_CENTRE);
}

void CMyButton::OnLeftDown(wxMouseEvent& event)
{
    // The event is not skipped on either path, so the press goes no further.
    if (!IsEnabled()) return;
    SetFocus();
    pressed_ = true;
    // Capture keeps LeftUp coming here when the button is released elsewhere, so every press ends.
    if (!HasCapture()) CaptureMouse();
    Refresh(false);
    event.Skip(false);
}

void CMyButton::OnLeftUp(wxMouseEvent& event)
{
    const bool wasPressed = pressed_;
    pressed_ = false;
    if (HasCapture()) ReleaseMouse();
    Refresh(false);
    // A click needs a press that began here and a release inside; pressing, dragging off and
    // releasing only repaints.
    if (wasPressed && wxRect(GetClientSize()).Contains(event.GetPosition())) Click();
}

void CMyButton::OnMotion(wxMouseEvent& event)
{
    event.Skip();
    const bool inside = wxRect(GetClientSize()).Contains(event.GetPosition());
    // While the button is held from elsewhere, passing over it does not light it.
    if (event.LeftIsDown() && !hover_ && !pressed_) return;
    if (inside != hover_) {
        hover_ = inside;
        Refresh(false);
    }
}

void CMyButton::OnLeave(wxMouseEvent& event)
{
    event.Skip();
    // While captured, leaving is ignored; OnMotion keeps tracking inside or outside through the
    // capture.
    if (hover_ && !HasCapture()) {
        hover_ = false;
        Refresh(false);
    }
}

void CMyButton::OnCaptureLost(wxMouseCaptureLostEvent&)
{
    // Losing the capture ends the press without a click; hover_ stays as it was.
    pressed_ = false;
    Refresh(false);
}

void CMyButton::OnKeyDown(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_SPACE && IsEnabled()) {
        // The click waits for Space's release in OnKeyUp.
        spaceDown_ = pressed_ = true;
        Refresh(false);
        return;
    }
    if (event.GetKeyCode() == WXK_TAB) {
        // wxWANTS_CHARS makes the control receive Tab itself, so focus is moved here.
        Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
        return;
    }
    event.Skip();
}

void CMyButton::OnKeyUp(wxKeyEvent& event)
{
    // spaceDown_ makes only a Space pressed while this button had focus click it; losing focus
    // clears it.
    if (event.GetKeyCode() == WXK_SPACE && spaceDown_) {
        spaceDown_ = pressed_ = false;
        Refresh(false);
        Click();
        return;
    }
    event.Skip();
}

void CMyButton::OnFocus(wxFocusEvent& event)
{
    // Losing focus mid-press cancels it, so no pressed look or later click remains.
    if (event.GetEventType() == wxEVT_KILL_FOCUS) spaceDown_ = pressed_ = false;
    Refresh(false);
    event.Skip();
}

void CMyButton::Click()
{
    // Sent through the button's own handlers; as a command event it then propagates to the parent
    // like a standard button's.
    wxCommandEvent click(wxEVT_BUTTON, GetId());
    click.SetEventObject(this);
    ProcessWindowEvent(click);
}
