#pragma once
// The agent's message boxes.

#include <wx/string.h>

class wxWindow;

// A message box: the toolkit's own dialog, which runs the toolkit's modal loop, so the end of the
// program can end it (agent/app OpenModalDialogs); the answer as wxMessageBox gives it (wxOK,
// wxYES, wxNO, wxHELP, else wxCANCEL). Its buttons speak the interface's language (ToolkitLanguage.h).
int ShowMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent);
