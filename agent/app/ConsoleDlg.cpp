#include "agent/app/ConsoleDlg.h"

#include "agent/StringTable.h"

CConsoleDlg::CConsoleDlg() : wxDialog(nullptr, wxID_ANY, wxString(LoadUiText(1))) {}
