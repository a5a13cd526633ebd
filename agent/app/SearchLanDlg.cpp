#include "agent/app/SearchLanDlg.h"

#include "agent/core/StringTable.h"
#include "agent/controls/CPictureEx.h"

#include <wx/button.h>
#include <wx/frame.h>

namespace {

constexpr int kTextSearching = 304;
constexpr int kTextCancel = 14;

// The worker's end, queued to the dialog: the one toolkit call that is safe from another thread.
wxDEFINE_EVENT(EVT_LAN_SEARCH_DONE, wxThreadEvent);

} // namespace

CSearchLanDlg::CSearchLanDlg(wxWindow* parent, LanSearchFunction search)
    : wxDialog(parent, wxID_ANY, wxString(LoadUiText(kTextSearching)), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxFRAME_TOOL_WINDOW),
      search_(std::move(search)),
      startTimer_(this, kTimerStart)
{
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    SetBackgroundColour(*wxWHITE);
    SetClientSize(ConvertDialogToPixels(wxSize(130, 71)));
    animation_ = new CPictureEx(this, kAnimationId, ConvertDialogToPixels(wxPoint(51, 10)));
    animation_->SetBackgroundColour(*wxWHITE);
    new wxButton(this, wxID_CANCEL, wxString(LoadUiText(kTextCancel)), ConvertDialogToPixels(wxPoint(40, 49)),
                 ConvertDialogToPixels(wxSize(50, 16)));
    // Enter has no button to press; Escape and the window manager's close both cancel.
    SetAffirmativeId(wxID_NONE);
    SetEscapeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        switch (event.GetKeyCode()) {
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: return;
        case WXK_ESCAPE: OnCancel(); return;
        default: event.Skip();
        }
    });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); }, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { OnCancel(); });
    Bind(wxEVT_TIMER, &CSearchLanDlg::OnTimer, this, kTimerStart);
    Bind(EVT_LAN_SEARCH_DONE, &CSearchLanDlg::OnSearchDone, this);
    OnInitDialog();
}

CSearchLanDlg::~CSearchLanDlg()
{
    startTimer_.Stop();
    // Whatever happens to the search now happens without this window.
    if (ticket_) ticket_->Abandon();
}

void CSearchLanDlg::OnInitDialog()
{
    if (animation_->LoadGifResource()) {
        animation_->SetSize(animation_->GetBestSize());
        // Centred in the template's 36 × 30 place.
        const wxRect place(ConvertDialogToPixels(wxPoint(51, 10)), ConvertDialogToPixels(wxSize(36, 30)));
        animation_->Move(place.x + (place.width - animation_->GetSize().x) / 2,
                         place.y + (place.height - animation_->GetSize().y) / 2);
        animation_->Draw();
    }
    CentreOnScreen();
    startTimer_.StartOnce(kStartDelayMs);
}

void CSearchLanDlg::OnTimer(wxTimerEvent&)
{
    startTimer_.Stop();
    if (ticket_) return;
    ticket_ = std::make_shared<LanSearchTicket>([this] { wxQueueEvent(this, new wxThreadEvent(EVT_LAN_SEARCH_DONE)); });
    StartSearchServerThread(ticket_, search_);
}

void CSearchLanDlg::OnSearchDone(wxThreadEvent&)
{
    if (!IsModal() || !ticket_ || ticket_->Abandoned()) return;
    ticket_->Abandon(); // done: nothing more is expected of the worker
    animation_->StopAnimation();
    EndModal(wxID_OK);
}

void CSearchLanDlg::OnCancel()
{
    startTimer_.Stop();
    // A ticket made here, before the search started, keeps the timer from starting one.
    if (!ticket_) ticket_ = std::make_shared<LanSearchTicket>(nullptr);
    CancelSearchServerThread(ticket_);
    animation_->StopAnimation();
    if (IsModal()) EndModal(wxID_CANCEL);
    else Hide();
}
