/*
 * Walks up from the child through its ancestors, adding up each passed window's position, and
 * stops at the first skin painter or at the top-level window.
 */
#include "agent/controls/SkinSource.h"

#include <wx/toplevel.h>

SkinSource* FindSkinSource(wxWindow* child, wxPoint& offset)
{
    wxPoint at(0, 0);
    for (wxWindow* w = child; w; w = w->GetParent()) {
        if (w != child) {
            if (auto* source = dynamic_cast<SkinSource*>(w)) {
                offset = at;
                return source;
            }
        }
        if (w->IsTopLevel()) break;
        at += w->GetPosition();
    }
    return nullptr;
}
