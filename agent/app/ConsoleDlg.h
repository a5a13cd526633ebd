#pragma once
// The agent's main window. It is never shown: it owns the program's life (the program ends when
// it goes) and, as the tray's owner, receives the agent's messages.

#include <wx/dialog.h>

class CConsoleDlg : public wxDialog {
public:
    CConsoleDlg();
};
