#include "agent/cloudui/CloudWorkingDlg.h"

#include "agent/core/StringTable.h"
#include "agent/cloudui/CloudCreateFolderDlg.h"

#include <wx/app.h>
#include <wx/font.h>
#include <wx/modalhook.h>

namespace {

// The worker's end, posted to the window (the one thread-safe way into the toolkit).
wxDEFINE_EVENT(EVT_CLOUD_JOB_DONE, wxThreadEvent);

constexpr int kTextNumber = 513;  // "One moment, please."
constexpr int kStartDelayMs = 500;
constexpr int kEndDelayMs = 100;

// How many modal runs are open right now, the busy window's own included. The toolkit ends the
// innermost running loop when a window ends its modal run, so a busy window may end its own run only
// while no other modal window (a message box a sign-out or a timer opened inside its run) is above it.
class ModalDepth : public wxModalDialogHook {
public:
    static ModalDepth& Instance()
    {
        static ModalDepth* hook = [] {
            auto* h = new ModalDepth;  // lives as long as the program: the hook list keeps its address
            h->Register();
            return h;
        }();
        return *hook;
    }
    int Depth() const { return depth_; }

protected:
    int Enter(wxDialog*) override
    {
        ++depth_;
        return wxID_NONE;
    }
    void Exit(wxDialog*) override { --depth_; }

private:
    int depth_ = 0;
};

}  // namespace

CCloudWorkingDlg::CCloudWorkingDlg(wxWindow*) : job(ownJob_) { Build(); }

CCloudWorkingDlg::CCloudWorkingDlg(CloudWorkJob& external) : job(external) { Build(); }

void CCloudWorkingDlg::Build()
{
    // No parent, a thin border and no caption.
    Create(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE | wxDIALOG_NO_PARENT);
    SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_SWISS)));
    SetClientSize(ConvertDialogToPixels(wxSize(136, 36)));
    picture = new CPictureEx(this, kPictureId, ConvertDialogToPixels(wxPoint(8, 5)));
    text = new CMyStatic(this, kTextId, wxEmptyString, ConvertDialogToPixels(wxPoint(52, 13)),
                         ConvertDialogToPixels(wxSize(80, 10)));
    CCloudCreateFolderDlg::CtlColor(*this);

    Bind(wxEVT_TIMER, &CCloudWorkingDlg::OnTimer, this);
    Bind(EVT_CLOUD_JOB_DONE, &CCloudWorkingDlg::OnJobDone, this);
    // Nothing the user does closes the window: it closes itself when the job is done.
    Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& e) {
        const int key = e.GetKeyCode();
        if (key == WXK_ESCAPE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) return;
        e.Skip();
    });
    Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_OK);
    Bind(wxEVT_BUTTON, [](wxCommandEvent&) {}, wxID_CANCEL);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        if (e.CanVeto()) e.Veto();
        else if (!worker_.joinable()) e.Skip();
    });
}

CCloudWorkingDlg::~CCloudWorkingDlg()
{
    startTimer_.Stop();
    endTimer_.Stop();
    // A run always joins its worker before it ends; this is only a guard for a window torn down otherwise.
    if (worker_.joinable()) worker_.join();
    if (picture) picture->StopAnimation();
}

int CCloudWorkingDlg::ShowModal()
{
    OnInitDialog();
    // The hook counts this run once the toolkit enters it.
    ownDepth_ = ModalDepth::Instance().Depth() + 1;
    return wxDialog::ShowModal();
}

void CCloudWorkingDlg::OnInitDialog()
{
    text->SetLabel(wxString(LoadUiText(kTextNumber)));
    if (picture->LoadGifResource()) picture->Draw();
    startTimer_.StartOnce(kStartDelayMs);
}

void CCloudWorkingDlg::OnTimer(wxTimerEvent& event)
{
    if (event.GetId() == kStartTimer) {
        worker_ = std::thread([this] {
            job.Run();
            // The job's fields are final before the window hears of the end.
            wxQueueEvent(this, new wxThreadEvent(EVT_CLOUD_JOB_DONE));
        });
    } else if (event.GetId() == kEndTimer) {
        // A window opened above this one runs its own loop: ending now would end that loop instead of
        // this one. Wait until it has closed.
        if (ModalDepth::Instance().Depth() > ownDepth_) {
            endTimer_.StartOnce(kEndDelayMs);
            return;
        }
        if (worker_.joinable()) worker_.join();
        picture->StopAnimation();
        EndModal(wxID_OK);
    }
}

void CCloudWorkingDlg::OnJobDone(wxThreadEvent&) { endTimer_.StartOnce(kEndDelayMs); }

void CloudWorkingDlgRunner::RunJob(CloudWorkJob& job)
{
    CCloudWorkingDlg dialog(job);
    dialog.ShowModal();
}
