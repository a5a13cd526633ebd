#include "agent/controls/CMyListCtrl.h"

#include <wx/dnd.h>
#include <wx/filename.h>

wxDEFINE_EVENT(EVT_LIST_FILE_DROPPED, wxCommandEvent);

namespace {

class ListDropTarget : public wxFileDropTarget {
public:
    explicit ListDropTarget(CMyListCtrl* list) : list_(list) {}
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& paths) override { return list_->HandleDroppedFiles(paths); }

private:
    CMyListCtrl* list_;
};

} // namespace

CMyListCtrl::CMyListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxListCtrl(parent, id, pos, size, (style & ~wxLC_MASK_TYPE) | wxLC_REPORT)
{
    SetDropTarget(new ListDropTarget(this));
}

void CMyListCtrl::ApplyItemColors()
{
    const wxColour normal = GetTextColour();
    for (long row = 0; row < GetItemCount(); ++row) {
        const auto it = itemColors.find(row);
        SetItemTextColour(row, it != itemColors.end() ? it->second : normal);
    }
}

bool CMyListCtrl::HandleDroppedFiles(const wxArrayString& paths)
{
    if (paths.size() != 1) return false;
    // Only a path that is a file for certain: a folder, or anything whose kind cannot be read
    // (gone, behind a folder this user may not search), sends nothing.
    if (!wxFileName::FileExists(paths[0])) return false;
    wxCommandEvent dropped(EVT_LIST_FILE_DROPPED, GetId());
    dropped.SetEventObject(this);
    dropped.SetInt(WM_LIST_FILE_DROPPED);
    dropped.SetString(paths[0]);
    if (wxWindow* parent = GetParent()) parent->GetEventHandler()->ProcessEvent(dropped);
    return true;
}
