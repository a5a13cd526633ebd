#include "agent/app/ConsoleAdapters.h"

#include "Common/util/Utils.h"
#include "agent/LocalFolders.h"
#include "agent/Resources.h"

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
    icon_->Bind(wxEVT_TASKBAR_LEFT_UP, [notify](wxTaskBarIconEvent&) { notify(console::kLeftButtonUp); });
    icon_->Bind(wxEVT_TASKBAR_RIGHT_UP, [notify](wxTaskBarIconEvent&) { notify(console::kRightButtonUp); });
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

void WxMessageSink::Post(std::function<void()> work) { owner_.CallAfter(std::move(work)); }

void WxMessageSink::MessageBox(const std::wstring& text)
{
    wxMessageBox(wxString(text), wxEmptyString, wxOK | wxICON_EXCLAMATION, &owner_);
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

AgentDialogs::~AgentDialogs()
{
    // Top-level windows go through the toolkit's own deletion; one it already deleted is null here.
    if (settings_) settings_->Destroy();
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

void AgentDialogs::ReloadTexts(Kind kind)
{
    if (kind == Kind::Settings && settings_) {
        settings_->LoadTexts();
        settings_->ShowCacheSize();
        settings_->FillDriveLetters();
        settings_->Refresh();
    }
}
