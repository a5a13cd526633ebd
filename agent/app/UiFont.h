#pragma once
// The dialogs' text font: the source font at 14 points with the face of text 21 of the current
// language (a face that has the language's characters).

#include <wx/font.h>

void CreateUiFont(const wxFont& source, wxFont& target);
