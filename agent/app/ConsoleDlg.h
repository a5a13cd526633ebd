#pragma once
// The agent's main window. It is never shown: it owns the program's life (the program ends when
// it goes) and, as the tray's owner, receives the agent's messages. Its decisions are the
// ConsoleLogic's; this class only wires the windowing library to it.

#include "agent/app/ConsoleAdapters.h"
#include "agent/session/AccessLogUpload.h"
#include "agent/session/ConsoleLogic.h"
#include "platform/logind/Logind.h"

#include <wx/dialog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CConsoleDlg : public wxDialog {
public:
    // Sets itself up at once (tray icon, database, menu, upload thread, timers of the command
    // line); arguments excludes the program's name.
    explicit CConsoleDlg(const std::vector<std::string>& arguments);
    ~CConsoleDlg() override;

    // Refused: the main window is never visible.
    bool Show(bool show = true) override;

    console::ConsoleLogic& Logic() { return *logic_; }
    WxTray& Tray() { return tray_; }
    WxTimerService& Timers() { return timers_; }
    AgentDialogs& Dialogs() { return dialogs_; }

private:
    void OnInitDialog(const std::vector<std::string>& arguments);

    OpenModalDialogs modal_;
    AgentDialogs dialogs_;
    WxTimerService timers_;
    WxTray tray_;
    WxMessageSink sink_;
    WxOpener opener_;
    XIdleSource idle_;
    AccessLogUploadThread upload_;
    std::unique_ptr<console::ConsoleLogic> logic_;
    // Last: its thread posts to this window and is joined first.
    std::unique_ptr<platform::logind::LogindWatcher> power_;
};
