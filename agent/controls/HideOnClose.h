#pragma once
// For a window its user only ever hides: closing it and Escape hide it; a close that cannot be
// vetoed (the program ending) goes through.

#include <wx/event.h>
#include <wx/toplevel.h>

inline void HideOnCloseAndEscape(wxTopLevelWindow& window)
{
    window.Bind(wxEVT_CLOSE_WINDOW, [&window](wxCloseEvent& e) {
        if (e.CanVeto()) {
            e.Veto();
            window.Hide();
        } else {
            e.Skip();
        }
    });
    window.Bind(wxEVT_CHAR_HOOK, [&window](wxKeyEvent& e) {
        if (e.GetKeyCode() == WXK_ESCAPE) window.Hide();
        else e.Skip();
    });
}
