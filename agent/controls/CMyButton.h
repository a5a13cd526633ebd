#pragma once
// The skinned button: drawn entirely by itself (no native button under it), with an icon per state,
// colours per state, and optionally the parent's skin under it instead of a filled face. A click
// (a double click counts as a second click, Space when focused) sends wxEVT_BUTTON with its id.

#include "agent/skin/ButtonLayout.h"

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/string.h>

class CMyButton : public wxControl {
public:
    enum StateColor { BackOver = 0, TextOver, BackNormal, TextNormal, BackFocus, TextFocus, kStateColors };

    CMyButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, bool defaultButton = false);

    // Icons by resource id (normal 0: none). A corner-placed icon on a screen above 96 pixels per
    // inch is loaded at the button's client size, else at its own. False when over does not load.
    bool SetIconResource(int over, int normal = 0);
    // Over (also the general icon), normal, disabled; the last two may be null bitmaps.
    bool SetIconHandles(const wxBitmap& over, const wxBitmap& normal = wxNullBitmap, const wxBitmap& disabled = wxNullBitmap);
    void SetTipText(const wxString* text);
    void SetTransparent(bool transparent);
    void SetBorder(bool border);
    void SetIconLayout(int layout);
    void SetStateColor(StateColor which, const wxColour& colour);
    // The parent's painted client area (its memory bitmap): the part under this button becomes the
    // button's background while it is transparent.
    void CopyParentBackground(const wxBitmap& parentClient);
    void SetFontSize(int points);
    // At most 31 characters of the face are kept; a face the system lacks changes nothing.
    void SetFontFaceName(const wxString& face);

    bool IsHovered() const { return hover_; }
    bool IsPressed() const { return pressed_; }
    // Paints the button as it is now, as the paint handler does.
    void DrawItem(wxDC& dc);

protected:
    virtual void PaintBackground(wxDC& dc, const wxRect& rect);
    virtual void PaintBorder(wxDC& dc, const wxRect& rect);
    virtual void PaintIcon(wxDC& dc, bool hasText, const wxRect& client, wxRect& textRect);
    virtual void PaintText(wxDC& dc, const wxString& text, wxRect rect);

private:
    void OnPaint(wxPaintEvent&);
    void OnLeftDown(wxMouseEvent&);
    void OnLeftUp(wxMouseEvent&);
    void OnMotion(wxMouseEvent&);
    void OnLeave(wxMouseEvent&);
    void OnCaptureLost(wxMouseCaptureLostEvent&);
    void OnKeyDown(wxKeyEvent&);
    void OnKeyUp(wxKeyEvent&);
    void OnFocus(wxFocusEvent&);
    void Click();
    bool AcceptsFocus() const override { return IsEnabled(); }
    wxSize DoGetBestSize() const override;
    const wxColour& StateColour(bool text) const;

    bool hover_ = false, transparent_ = false, pressed_ = false, spaceDown_ = false;
    bool defaultButton_ = false, border_ = true;
    skin::IconLayout layout_ = skin::IconLayout::Left;
    skin::ButtonMetrics metrics_;
    wxColour colours_[kStateColors];
    wxBitmap icons_[3];
    wxBitmap background_; // the parent's pixels under the button
};
