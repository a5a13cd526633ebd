#pragma once
// The LAN search dialog: a small window with a caption and no close box, the busy animation and a
// Cancel button, shown modally while one LAN search runs on a worker thread
// (agent/dialoglogic/LanSearchWorker). It ends by itself with wxID_OK when the search is over (the caller
// then reads GetLanSearchResult), or at once with wxID_CANCEL on Cancel, Escape or a close through
// the window manager; the search still running is then cancelled and abandoned, so its end touches
// neither this window nor the result. Enter does nothing.

#include "agent/dialoglogic/LanSearchWorker.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>

class CPictureEx;

class CSearchLanDlg : public wxDialog {
public:
    static constexpr int kTimerStart = 100;
    static constexpr int kStartDelayMs = 300;
    static constexpr int kAnimationId = 1351;

    // search: the search to run (SearchLanServers when empty).
    explicit CSearchLanDlg(wxWindow* parent, LanSearchFunction search = {});
    ~CSearchLanDlg() override;

private:
    void OnInitDialog();
    void OnTimer(wxTimerEvent& event);
    void OnSearchDone(wxThreadEvent& event);
    void OnCancel();

    LanSearchFunction search_;
    CPictureEx* animation_ = nullptr;
    wxTimer startTimer_;
    std::shared_ptr<LanSearchTicket> ticket_;
};
