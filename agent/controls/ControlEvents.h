#pragma once
// The events the skinned controls send to their parents. The numbers are those of the messages
// the agent's windows know them by.

#include <wx/event.h>

// Sent synchronously to a CMyListCtrl's parent when exactly one file (not a folder) was dropped on
// the list; the event's string is the file's full path.
inline constexpr int WM_LIST_FILE_DROPPED = 0x0400 + 500;
wxDECLARE_EVENT(EVT_LIST_FILE_DROPPED, wxCommandEvent);
