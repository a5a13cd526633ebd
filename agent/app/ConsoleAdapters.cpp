#include "agent/app/ConsoleAdapters.h"

#include "agent/app/LoginDlg.h"
#include "agent/app/UserRegisterDlg.h"

#include "Common/util/Utils.h"
#include "agent/core/LocalFolders.h"
#include "agent/core/Resources.h"
#include "agent/app/AboutDlg.h"
#include "agent/app/LogoutHintDlg.h"
#include "agent/app/SkinnedDialog.h"
#include "agent/cloudui/CloudFileBrowserDlg.h"
#include "agent/cloudui/CloudWorkingDlg.h"
#include "agent/core/ConsoleAppData.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/notifmsg.h>
#include <wx/utils.h>

#include <algorithm>

void ChunkedTimer::StartPeriod(std::int64_t periodMs)
{
    period_ = std::max<std::int64_t>(periodMs, 1);
    remaining_ = period_;
    ArmNext();
}

void ChunkedTimer::ArmNext()
{
    const std::int64_t chunk = std::min(remaining_, chunkLimit_);
    remaining_ -= chunk;
    Start(static_cast<int>(chunk), wxTIMER_ONE_SHOT);
}

void ChunkedTimer::Notify()
{
    if (remaining_ > 0) {
        ArmNext();
        return;
    }
    // Armed again before the handler runs, which may kill or re-arm it.
    remaining_ = period_;
    ArmNext();
    fire_(id_);
}

void WxTimerService::SetTimer(int id, std::int64_t periodMs)
{
    auto& timer = timers_[id];
    if (!timer) timer = std::make_unique<ChunkedTimer>(id, fire_, chunkLimit_);
    timer->Stop();
    timer->StartPeriod(periodMs);
}

void WxTimerService::KillTimer(int id)
{
    auto timer = timers_.find(id);
    if (timer != timers_.end()) timer->second->Kill();
}

bool WxTimerService::IsRunning(int id) const
{
    auto timer = timers_.find(id);
    return timer != timers_.end() && timer->second->IsRunning();
}

wxIcon LoadAgentIcon(int id, int size)
{
    wxIcon icon;
    const EmbeddedResource* resource = FindResourceById(id);
    if (!resource) return icon;
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream stream(resource->data, resource->size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk()) return icon;
    if (size > 0) image.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

WxTray::WxTray(std::function<void(std::intptr_t)> notify, std::function<void(int)> command)
    : icon_(std::make_unique<wxTaskBarIcon>()), command_(std::move(command))
{
    // The status icon of this toolkit reports no button releases: a left click arrives as the
    // icon's activation (a left press) and a right click as its menu request. Each is the click
    // the tray message stands for.
    icon_->Bind(wxEVT_TASKBAR_LEFT_DOWN, [notify](wxTaskBarIconEvent&) { notify(console::kLeftButtonUp); });
    icon_->Bind(wxEVT_TASKBAR_CLICK, [notify](wxTaskBarIconEvent&) { notify(console::kRightButtonUp); });
    icon_->Bind(wxEVT_MENU, [this](wxCommandEvent& event) { command_(event.GetId()); });
}

WxTray::~WxTray() { Remove(); }

void WxTray::SetIcon(int iconId, const std::wstring& tip)
{
    if (!icon_) return;
    const wxIcon icon = LoadAgentIcon(iconId);
    if (icon.IsOk()) icon_->SetIcon(wxBitmapBundle(icon), wxString(tip.substr(0, 127)));
}

wxMenu* WxTray::MakeMenu(const std::vector<console::MenuItem>& menu) const
{
    auto* popup = new wxMenu;
    for (const auto& item : menu) {
        if (item.id == 0) {
            popup->AppendSeparator();
            continue;
        }
        popup->Append(item.id, wxString(item.text));
        popup->Enable(item.id, item.enabled);
    }
    return popup;
}

void WxTray::PopupMenu(const std::vector<console::MenuItem>& menu)
{
    if (!icon_) return;
    std::unique_ptr<wxMenu> popup(MakeMenu(menu));
    icon_->PopupMenu(popup.get());
}

void WxTray::ShowBalloon(const std::wstring& title, const std::wstring& text)
{
    wxNotificationMessage note(wxString(title.substr(0, 63)), wxString(text.substr(0, 255)));
    note.Show(wxNotificationMessage::Timeout_Auto);
}

void WxTray::Remove()
{
    if (icon_) {
        icon_->RemoveIcon();
        // Destroyed from the loop: it may be in the middle of its own event.
        icon_.release()->Destroy();
    }
}

OpenModalDialogs::OpenModalDialogs() { Register(); }

OpenModalDialogs::~OpenModalDialogs() { Unregister(); }

int OpenModalDialogs::Enter(wxDialog* dialog)
{
    open_.push_back(dialog);
    return wxID_NONE;
}

void OpenModalDialogs::Exit(wxDialog* dialog)
{
    open_.erase(std::remove(open_.begin(), open_.end(), dialog), open_.end());
    // The run below the one that just returned is the running one again.
    if (ending_) EndInnermost();
}

void OpenModalDialogs::EndAll()
{
    ending_ = true;
    EndInnermost();
}

void OpenModalDialogs::EndInnermost()
{
    // The toolkit may end only the running loop: the innermost run ends now, each one below it once
    // the run above has returned. A cloud job's busy window ends itself when its job (cancelled by
    // the sign-out) has returned; ended early, its caller would read the job while the worker runs.
    if (open_.empty()) return;
    wxDialog* inner = open_.back();
    if (inner->IsModal() && !dynamic_cast<CCloudWorkingDlg*>(inner)) inner->EndModal(wxID_CANCEL);
}

void EndMainLoopOnceOutermost()
{
    wxEventLoopBase* main = wxTheApp ? wxTheApp->GetMainLoop() : nullptr;
    if (!main || wxEventLoopBase::GetActive() == main || !wxEventLoopBase::GetActive()) {
        if (wxTheApp) wxTheApp->ExitMainLoop();
        return;
    }
    // The toolkit ends only the main loop, and only while it is the running one: a nested loop (a
    // modal dialog's, told to end) returns first.
    wxTheApp->CallAfter([] { EndMainLoopOnceOutermost(); });
}

void WxMessageSink::Post(std::function<void()> work) { owner_.CallAfter(std::move(work)); }

void WxMessageSink::MessageBox(const std::wstring& text)
{
    ShowMessageBox(wxString(text), wxEmptyString, wxOK | wxICON_EXCLAMATION, &owner_);
}

void WxMessageSink::ShowWarning(const std::wstring& caption, const std::wstring& text)
{
    ShowMessageBox(wxString(text), wxString(caption), wxOK | wxICON_WARNING, nullptr);
}

void WxMessageSink::WaitCursor(bool on)
{
    if (on) {
        ++busy_;
        wxBeginBusyCursor();
    } else if (busy_ > 0) {
        --busy_;
        wxEndBusyCursor();
    }
}

bool WxOpener::OpenFolder(const std::filesystem::path& folder)
{
    OpenFolderInExplorer(Utf8ToWide(folder.string()).c_str());
    return true;
}

bool WxOpener::OpenUrl(const std::string& url) { return wxLaunchDefaultBrowser(wxString::FromUTF8(url)); }

AgentDialogs::AgentDialogs() = default;

AgentDialogs::~AgentDialogs()
{
    SetLoginDialog(nullptr);
    // Top-level windows go through the toolkit's own deletion; one it already deleted is null here.
    if (settings_) settings_->Destroy();
}

bool AgentDialogs::Has(Kind kind) const
{
    switch (kind) {
    case Kind::Login: return login_ != nullptr;
    case Kind::About: return about != nullptr;
    case Kind::LogoutHint: return logoutHint != nullptr;
    case Kind::Register: return registerDlg != nullptr;
    case Kind::CloudBrowser: return cloudBrowser != nullptr;
    case Kind::Settings: return settings_ != nullptr;
    default: return false;
    }
}

void AgentDialogs::ShowLogin(const std::wstring& account)
{
    if (login_) login_->ShowFor(account);
}

void AgentDialogs::ShowAbout()
{
    if (about) about->Open();
}

void AgentDialogs::ShowLogoutHint(int mode)
{
    if (logoutHint) logoutHint->Open(mode);
}

void AgentDialogs::ShowRegister()
{
    if (!registerDlg) return;
    // Each show starts with an empty list and account, and searches 100 ms later.
    if (!registerDlg->IsShown()) {
        registerDlg->CentreOnScreen();
        registerDlg->LoadTexts();
        registerDlg->ClearServerList();
        registerDlg->StartSearchTimer();
        registerDlg->Show();
    }
    BringToFront(*registerDlg);
}

void AgentDialogs::StopLogoutHint()
{
    if (logoutHint) logoutHint->Dismiss();
}

void AgentDialogs::CreateSettings(CSettingsDlg::SendToParent send)
{
    if (!settings_) settings_ = new CSettingsDlg(std::move(send));
}

void AgentDialogs::ShowSettings()
{
    if (!settings_) return;
    CSettingsDlg& dialog = *settings_;
    if (!dialog.IsShown()) {
        dialog.Centre();
        dialog.LoadTexts();
        dialog.SelectLanguage();
        dialog.UpdateLocation(nullptr);
        dialog.ShowCacheSize();
        dialog.FillDriveLetters();
        dialog.Show();
    }
    // Raised only: asking for the user's attention (BringToFront) crashed the toolkit here on an X
    // server without a window manager.
    dialog.Raise();
}

void AgentDialogs::CleanCache()
{
    if (settings_) settings_->OnCleanCache();
}

void AgentDialogs::ReloadTexts(Kind kind)
{
    if (kind == Kind::About && about) {
        // Relabelled only: the page keeps its text until a tab is chosen or the dialog is shown again.
        about->LoadTexts();
        about->Refresh();
    } else if (kind == Kind::LogoutHint && logoutHint) {
        logoutHint->RefreshForm();
    } else if (kind == Kind::Login && login_) {
        login_->ReloadTexts();
    } else if (kind == Kind::Register && registerDlg) {
        registerDlg->LoadTexts();
    } else if (kind == Kind::CloudBrowser && cloudBrowser) {
        cloudBrowser->ApplyLanguage();
    } else if (kind == Kind::Settings && settings_) {
        settings_->LoadTexts();
        settings_->ShowCacheSize();
        settings_->FillDriveLetters();
        settings_->Refresh();
    }
}

void AgentDialogs::SetLoginDialog(CLoginDlg* dialog)
{
    // Not from one of its own handlers: the dialog goes at once.
    delete login_;
    login_ = dialog;
}

void AgentDialogs::EndModalRuns()
{
    if (registerDlg) registerDlg->EndModalRuns();
}

void AgentDialogs::OpenCloudBrowser(wxWindow* parent)
{
    if (!cloudBrowser) {
        cloudBrowser = new CCloudFileBrowserDlg(parent, [] {
            return CloudBrowserSession{AppData().loginInfo(), AppData().userProfile()};
        });
        cloudBrowser->CentreOnScreen();
    }
    cloudBrowser->ApplyLanguage();
    if (!cloudBrowser->model.rootsLoaded) cloudBrowser->LoadRootTreeItems();
    cloudBrowser->Show();
    cloudBrowser->Raise();
}

void AgentDialogs::DestroyCloudBrowser()
{
    if (!cloudBrowser) return;
    CCloudFileBrowserDlg* closing = cloudBrowser;
    closing->CloseCloudBrowser([this, closing] {
        if (cloudBrowser == closing) cloudBrowser = nullptr;
    });
}
