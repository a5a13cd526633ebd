/*
 * Each input handler bound in the constructor lets its event reach the toolkit (Skip) only while
 * editable_ is set, so read-only input is swallowed before it lands rather than undone afterwards.
 * OnFocus records focus in hasFocus_, and ApplyColours picks the focused or normal colour pair
 * from it.
 */
#include "agent/controls/CHMXEdit.h"

#include <wx/settings.h>

CHMXEdit::CHMXEdit(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos, const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style)
{
    // Both pairs start at the system window colours, so gaining focus changes nothing visible
    // until a caller sets focusText or focusBack.
    focusText = normalText = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
    focusBack = normalBack = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    Bind(wxEVT_SET_FOCUS, &CHMXEdit::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CHMXEdit::OnFocus, this);
    Bind(wxEVT_KEY_DOWN, &CHMXEdit::OnKey, this);
    Bind(wxEVT_CHAR, &CHMXEdit::OnKey, this);
    // Double clicks are their own event types, so they are listed apart from the presses.
    for (auto type : {wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_RIGHT_DCLICK, wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP, wxEVT_MIDDLE_DCLICK})
        Bind(type, &CHMXEdit::OnMouseRefused, this);
    // Not skipping while read-only means the toolkit's default edit menu never appears.
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) {
        if (editable_) e.Skip();
    });
    Bind(wxEVT_TEXT_PASTE, &CHMXEdit::OnPaste, this);
}

// Always returns true.
bool CHMXEdit::SetFontSize(int points)
{
    wxFont font = GetFont();
    font.SetPointSize(points);
    SetFont(font);
    return true;
}

void CHMXEdit::SetBackColor(const wxColour& colour)
{
    // Both backgrounds change, so the colours are applied at once whether or not the field has
    // focus.
    focusBack = normalBack = colour;
    ApplyColours();
}

void CHMXEdit::SetEditable(bool editable)
{
    editable_ = editable;
    // The toolkit's read-only state too: it also refuses text dropped on the field.
    wxTextCtrl::SetEditable(editable);
}

void CHMXEdit::ApplyColours()
{
    SetForegroundColour(hasFocus_ ? focusText : normalText);
    SetBackgroundColour(hasFocus_ ? focusBack : normalBack);
    Refresh();
}

void CHMXEdit::OnFocus(wxFocusEvent& event)
{
    // Both focus events come here and the event type decides the state; Skip keeps the toolkit's
    // own focus handling.
    hasFocus_ = event.GetEventType() == wxEVT_SET_FOCUS;
    ApplyColours();
    event.Skip();
}

void CHMXEdit::OnKey(wxKeyEvent& event)
{
    // Tab still moves on to the next control; every other key is refused while read-only.
    if (editable_ || event.GetKeyCode() == WXK_TAB) event.Skip();
}

void CHMXEdit::OnMouseRefused(wxMouseEvent& event)
{
    if (editable_) event.Skip();
}

void CHMXEdit::OnPaste(wxClipboardTextEvent& event)
{
    if (editable_) event.Skip();
}
