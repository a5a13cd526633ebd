#pragma once
// The skinned edit field: its own colours while focused and while not, a font size, and a
// read-only mode that refuses every way text could come in (keys, paste, the right button's menu,
// the middle button's paste of the primary selection, dropped text).

#include <wx/textctrl.h>

class CHMXEdit : public wxTextCtrl {
public:
    CHMXEdit(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString, const wxPoint& pos = wxDefaultPosition,
             const wxSize& size = wxDefaultSize, long style = 0);

    bool SetFontSize(int points);
    // Both backgrounds, focused and not.
    void SetBackColor(const wxColour& colour);
    void SetEditable(bool editable) override;
    bool IsFieldEditable() const { return editable_; }

    wxColour focusText, focusBack, normalText, normalBack;

private:
    void ApplyColours();
    void OnFocus(wxFocusEvent& event);
    void OnKey(wxKeyEvent& event);
    void OnMouseRefused(wxMouseEvent& event);
    void OnPaste(wxClipboardTextEvent& event);

    bool editable_ = true;
    bool hasFocus_ = false;
};
