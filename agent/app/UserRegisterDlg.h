#pragma once
// The enrolment dialog: binds the agent to an account and a pair of servers. It runs the LAN search
// through the search dialog, lists the servers found after "Customize" (which opens the
// custom-server dialog), takes the account name, and "Enable" asks the server to enable the account
// and stores what the agent needs for it (agent/dialoglogic/EnrolmentSequence); on success it asks the
// main window for the sign-in dialog and hides. Made once, hidden, by the main window.

#include "agent/app/SkinnedDialog.h"
#include "agent/dialoglogic/EnrolmentSequence.h"
#include "agent/dialoglogic/LanSearchWorker.h"

#include <wx/timer.h>

#include <functional>
#include <optional>
#include <string>

class CHMXEdit;
class CMyButton;
class CMyStatic;
class wxChoice;

class CUserRegisterDlg : public SkinnedDialog {
public:
    static constexpr int kServerLabelId = 1301, kAccountId = 1302, kAccountLabelId = 1303, kServerListId = 1304;
    static constexpr int kCloseId = 1305, kEnableId = 1306, kSearchAgainId = 1307;
    static constexpr int kTimerSearch = 100;
    static constexpr int kSearchDelayMs = 100;

    // showLogin: what the main window's WM_USER+121 does (sent, not posted). search and request
    // replace SearchLanServers and RequestEnableUser when given (tests).
    explicit CUserRegisterDlg(std::function<void()> showLogin, LanSearchFunction search = {},
                              forms::EnableRequest request = {});
    ~CUserRegisterDlg() override;

    void LoadTexts();
    void ClearServerList();
    // Timer 100 at 100 ms: the next search.
    void StartSearchTimer();
    void OnTimer(int id);
    void OnServerSelChange();
    bool GetSelectedServers(std::wstring& first, std::wstring& second) const;
    void OnEnable();
    void OnSearchAgain();
    // The program ends: the search or custom-server dialog running modally now is closed (as
    // cancelled) and none opens any more, so that the main loop can end. A message box open over
    // it is ended first (OpenModalDialogs), and the dialog then with it.
    void EndModalRuns();

    wxChoice& ServerList() { return *serverList_; }
    CHMXEdit& AccountField() { return *accountField_; }

private:
    void OnInitDialog();

    std::function<void()> showLogin_;
    LanSearchFunction search_;
    forms::EnableRequest request_;
    wxTimer searchTimer_;
    wxDialog* modal_ = nullptr; // the search or custom-server dialog while it runs modally
    bool ending_ = false;
    CMyButton* close_ = nullptr;
    CMyButton* enable_ = nullptr;
    CMyButton* searchAgain_ = nullptr;
    CMyStatic* serverLabel_ = nullptr;
    CMyStatic* accountLabel_ = nullptr;
    CHMXEdit* accountField_ = nullptr;
    wxChoice* serverList_ = nullptr;
};
