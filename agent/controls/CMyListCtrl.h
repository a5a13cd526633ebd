#pragma once
// The list of the cloud browser: report mode, a text colour per row chosen by its owner, and one
// dropped file handed to the parent (EVT_LIST_FILE_DROPPED, sent synchronously with the path).

#include "agent/controls/ControlEvents.h"

#include <wx/listctrl.h>

#include <map>

class CMyListCtrl : public wxListCtrl {
public:
    CMyListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxLC_REPORT);

    // Row → text colour; filled and emptied by the owner, who then calls ApplyItemColors. Rows
    // without an entry have the list's own text colour.
    std::map<long, wxColour> itemColors;
    void ApplyItemColors();

    // What a drop of these paths does: true when exactly one file (not a folder, and a path whose
    // kind cannot be read counts as a folder) went to the parent.
    bool HandleDroppedFiles(const wxArrayString& paths);
};
