#pragma once
// A window that paints a skin: what it painted, at its client size, so that children drawn over it
// (labels, transparent buttons) can show the part that lies under them.

#include <wx/bitmap.h>
#include <wx/window.h>

class SkinSource {
public:
    // Invalid until the window has painted once.
    virtual const wxBitmap& PaintedSkin() const = 0;

protected:
    ~SkinSource() = default;
};

// The nearest window above `child` that paints a skin, and where the child's client area sits in
// it; null when none does.
SkinSource* FindSkinSource(wxWindow* child, wxPoint& offset);
