#include "agent/controls/MessageBox.h"

#include "agent/core/ConsoleAppData.h"
#include "agent/controls/ToolkitLanguage.h"

#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>

int ShowMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent)
{
    // Its buttons are the toolkit's: labelled when they are made.
    UseToolkitLanguage(AppData().language);
    // Not the desktop's native box: that one runs a loop of its own that nothing but the user can
    // end, so a stop signal while it is open would keep the program running.
    wxGenericMessageDialog box(parent, text, caption, style);
    switch (box.ShowModal()) {
    case wxID_OK: return wxOK;
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    case wxID_HELP: return wxHELP;
    default: return wxCANCEL;
    }
}
