/*
 * Builds the hidden main window. It creates the adapters for timers, tray, message sink, upload
 * thread and child dialogs, hands them all to a ConsoleLogic, and routes the callbacks of the
 * timers, the tray and the child dialogs into that logic through OnTimer, Deliver and OnCommand.
 * The constructor body must create logic_ before OnInitDialog runs, because the child dialogs'
 * callbacks and the power watcher call it. The destructor tears things down in a fixed order:
 * child dialogs, then the power watcher, the upload thread and the tray icon.
 */
#include "agent/app/ConsoleDlg.h"

#include "agent/app/LoginDlg.h"

#include "Common/accesslog/AccessLogDb.h"
#include "Common/pipeclient/ServiceLib.h"
#include "agent/core/StringTable.h"
#include "agent/app/AboutDlg.h"
#include "agent/app/LogoutHintDlg.h"
#include "agent/app/UserRegisterDlg.h"
#include "agent/controls/ControlEvents.h"
#include "agent/session/ConsoleLogic.h"

#include <wx/app.h>

// The list control posts its drop under the main window's private message number: one number.
static_assert(WM_LIST_FILE_DROPPED == static_cast<int>(console::kMsgListFileDropped));

namespace {

// Returns an empty path when no data folder is known, rather than the bare file name, which would
// resolve against the working directory.
std::string AccessLogDbPath()
{
    const std::string& folder = AppData().dataFolder;
    return folder.empty() ? std::string() : folder + kAccessLogDbFileName;
}

} // namespace

// The member lambdas call logic_, which stays null until the body creates it, so none of these
// adapters may fire before then.
CConsoleDlg::CConsoleDlg(const std::vector<std::string>& arguments)
    : wxDialog(nullptr, wxID_ANY, wxString(LoadUiText(1))),
      timers_([this](int id) { logic_->OnTimer(id); }),
      tray_([this](std::intptr_t mouse) { logic_->Deliver(console::kMsgTrayNotify, 0, mouse); },
            [this](int command) { logic_->OnCommand(command); }),
      sink_(*this, [this](int) {
          // The sink's callback ends the child dialogs' modal runs, then the other open modal
          // runs, then the main loop, so the inner loops are ended before the outermost one.
          dialogs_.EndModalRuns();
          modal_.EndAll();
          EndMainLoopOnceOutermost();
      }),
      upload_(AccessLogDbPath(), [] { return AppData().Snapshot(); })
{
    console::StartupServices services;
    services.accessLogDbPath = AccessLogDbPath();
    services.startUpload = [this] { upload_.Start(); };
    services.stopUpload = [this] { upload_.Stop(); };
    services.cleanErrorLog = [] { return KRD_CleanErrorLog(); };
    services.loadLoginInfo = [] { return LoadLoginInfo(); };
    // Every adapter passed by reference is declared before logic_, so it is built before logic_
    // and destroyed after it.
    logic_ = std::make_unique<console::ConsoleLogic>(AppData(), timers_, tray_, sink_, opener_, idle_, dialogs_,
                                                     std::move(services));
    // The sign-in dialog's one-number messages go into Deliver with both parameters set to zero.
    dialogs_.SetLoginDialog(new CLoginDlg([this](unsigned message) { logic_->Deliver(message, 0, 0); }));
    dialogs_.CreateSettings([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
        return logic_->Deliver(message, wParam, lParam);
    });

    // Enter and Escape do nothing; a close request is refused.
    SetEscapeId(wxID_NONE);
    SetAffirmativeId(wxID_NONE);
    Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent& event) {
        if (event.GetKeyCode() != WXK_RETURN && event.GetKeyCode() != WXK_ESCAPE) event.Skip();
    });
    Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
        // When the close can't be vetoed, Skip passes it on to the default handling.
        if (event.CanVeto())
            event.Veto();
        else
            event.Skip();
    });
    // This runs last, once logic_ and the settings dialog exist.
    OnInitDialog(arguments);
}

CConsoleDlg::~CConsoleDlg()
{
    // The child dialogs have no parent window (they keep their task-bar entries): they go with it.
    dialogs_.SetLoginDialog(nullptr);
    if (dialogs_.about) dialogs_.about->Destroy();
    if (dialogs_.logoutHint) dialogs_.logoutHint->Destroy();
    dialogs_.DestroyCloudBrowser();
    // The power watcher goes before the upload thread and the tray. Its callbacks queue work on
    // this window through CallAfter.
    power_.reset();
    upload_.Stop();
    tray_.Remove();
    if (dialogs_.registerDlg) {
        // Its timer stops now: the window itself goes only at the next idle time.
        dialogs_.registerDlg->EndModalRuns();
        dialogs_.registerDlg->Destroy();
        dialogs_.registerDlg = nullptr;
    }
}

// Show(true) returns false without showing anything. Show(false) is passed through, so the window
// can still be hidden.
bool CConsoleDlg::Show(bool show) { return show ? false : wxDialog::Show(false); }

void CConsoleDlg::OnInitDialog(const std::vector<std::string>& arguments)
{
    wxIconBundle icons;
    // Sizes whose icon fails to load are skipped, so the bundle may hold fewer than three icons.
    for (int size : {16, 32, 64}) {
        const wxIcon icon = LoadAgentIcon(console::kIconWindow, size);
        if (icon.IsOk()) icons.AddIcon(icon);
    }
    SetIcons(icons);
    dialogs_.about = new CAboutDlg();
    dialogs_.logoutHint = new CLogoutHintDlg(
        [this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
            return logic_->Deliver(message, wParam, lParam);
        },
        [] {
            // The session is built anew on each call from the current app data. The account and
            // the server limit keep their defaults when there is no login info or no profile.
            forms::HintSession session;
            if (const auto& login = AppData().loginInfo()) session.account = login->account;
            if (const auto& profile = AppData().userProfile()) session.serverLimit = profile->AgentLockTime;
            return session;
        });
    // WM_USER+121 is sent: the sign-in dialog's timer is set before the enrolment dialog hides.
    dialogs_.registerDlg = new CUserRegisterDlg([this] { logic_->Deliver(console::kMsgShowLoginDlg, 0, 0); });
    // This is set before Start, so the logic already has the callback while it starts.
    logic_->Session().openCloudBrowser = [this] { dialogs_.OpenCloudBrowser(this); };
    logic_->Start(arguments);

    // A shutdown waits for the sign-out; resuming from sleep signs out.
    platform::logind::InhibitRequest inhibit;
    inhibit.who = "Tarvel";
    inhibit.why = "Closing Safebox...";
    platform::logind::PowerEvents events;
    // Only the start of a shutdown counts. The sign-out runs on the GUI thread, and only after it
    // is the inhibitor released, so the shutdown waits for it.
    events.prepareForShutdown = [this](bool starting) {
        if (!starting) return;
        CallAfter([this] {
            logic_->OnEndSession(0);
            power_->ReleaseInhibitor();
        });
    };
    events.prepareForSleep = [this](bool starting) {
        // Only waking up (starting false) acts. Going to sleep is ignored.
        if (!starting) CallAfter([this] { logic_->OnResume(); });
    };
    // The watcher is made after the logic has started, so its events find a running session.
    power_ = std::make_unique<platform::logind::LogindWatcher>(inhibit, std::move(events));
}
