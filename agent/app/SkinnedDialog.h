#pragma once
// What the agent's skinned dialogs share: a borderless top-level window that keeps its task-bar
// entry, painted with a skin bitmap stretched to its client size and a title in the dialogs' font;
// a press on the client area (not on a control) drags the window; closing and Escape only hide
// it. Children over the skin take the part under them (transparent CMyButtons through
// CopyParentBackground, CMyStatic labels through SkinSource).

#include "agent/controls/MessageBox.h"
#include "agent/controls/SkinSource.h"

#include <wx/bitmap.h>
#include <wx/dialog.h>
#include <wx/image.h>

class SkinnedDialog : public wxDialog, public SkinSource {
public:
    // The size is in dialog units of the dialogs' font (the desktop's sans at 10 points).
    SkinnedDialog(int skinId, const wxString& title, const wxSize& dialogUnits);

    const wxBitmap& PaintedSkin() const override { return cache_; }
    // Paints the skin and title into the cache (when it was dropped) and hands it to the children.
    void PaintSkin();
    // A language change: the title (and so the cached painting) is made again at the next paint.
    void DropSkinCache();
    // Another skin image (0: none, the plain background); painted at the next paint.
    void SetSkin(int skinId);
    // Whether the title is painted on the skin (a dialog without a visible title says no).
    void ShowSkinTitle(bool show) { showTitle_ = show; }
    bool SkinTitleShown() const { return showTitle_; }
    // The font the title is painted in.
    wxFont TitleFont() const;
    wxPoint DialogUnits(int x, int y) { return ConvertDialogToPixels(wxPoint(x, y)); }
    wxSize DialogUnits(const wxSize& size) { return ConvertDialogToPixels(size); }

    static const wxColour kTitleColour;

    // Controls sit where their templates put them; nothing is stretched over the client area (a
    // top-level window without sizer would make its only child fill it).
    bool Layout() override { return GetSizer() ? wxDialog::Layout() : true; }

private:
    void OnPaint(wxPaintEvent&);
    void OnSize(wxSizeEvent& event);

    wxImage skin_;
    wxBitmap cache_;
    bool showTitle_ = true;
};

// The drag of a skinned dialog by its client area: presses on the window itself (its children
// receive their own) move it. The window follows the pointer itself, so the drag works the same
// under any window manager and on a bare X server.
void EnableClientAreaDrag(wxTopLevelWindow& window);

// A message box of the agent's dialogs: no caption.
int SkinnedMessageBox(const wxString& text, long style, wxWindow* parent);

// Centres a window on the screen once it is shown: a hidden window the toolkit moves comes back,
// when shown, where it was hidden.
void CentreShown(wxTopLevelWindow& window);

// Brings a window to the front; where the window manager will not give it the focus, asks for the
// user's attention instead.
void BringToFront(wxTopLevelWindow& window);

// The about dialog, whose hit-test handler every skinned dialog uses for its drag.
#include "agent/app/AboutDlg.h"
