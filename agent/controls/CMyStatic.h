#pragma once
// The skinned label: its text in its own colour straight on the parent's skin (or on the parent's
// background colour where there is no skin), aligned left, centred or right as its style says
// (wxALIGN_LEFT, wxALIGN_CENTRE_HORIZONTAL, wxALIGN_RIGHT). A click sends wxEVT_BUTTON with its id.

#include <wx/control.h>

class CMyStatic : public wxControl {
public:
    CMyStatic(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxALIGN_LEFT);

    void SetFontBold();
    void SetFontSize14();
    void SetLabel(const wxString& label) override;
    void DrawItem(wxDC& dc);

    wxColour textColor;

private:
    void OnPaint(wxPaintEvent&);
    wxSize DoGetBestSize() const override;
    bool AcceptsFocus() const override { return false; }
};
