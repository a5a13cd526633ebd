#pragma once
// The agent program's application object. It owns the agent's state (agent/core/ConsoleAppData.h) and
// runs the program: one copy per desktop user, the language and data folder fixed at start, then
// the main window's message loop until the main window ends.

#include "agent/core/ConsoleAppData.h"

#include <wx/app.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::desktop {
class InstanceLock;
}
class CConsoleDlg;

// The name of the lock file in the user's runtime folder that keeps a second copy from running.
inline constexpr char kSingleInstanceLockName[] = "ZQ_QUORV_PC_AGENT.lock";

class CConsoleApp : public wxApp {
public:
    CConsoleApp();
    ~CConsoleApp() override;

    int osMajorVersion = 0;
    ConsoleAppData& appData;

    // The program's arguments, kept apart from the windowing library's command-line parser,
    // which would refuse "-PowerOn".
    static void SetArguments(std::vector<std::string> arguments);
    // True when the start ended on purpose before the main window (a second copy, or a start at
    // sign-in with auto-start off): the program then ends with 0. Outlives the object.
    static bool StartDeclined();

    int GetStringIdBase() const { return appData.GetStringIdBase(); }
    void ClearUserInfo() { appData.ClearUserInfo(); }
    bool SetUserProfile(const UserProfile* profile, bool fromOutdoor)
    {
        return appData.SetUserProfile(profile, fromOutdoor);
    }
    bool UpdateSessionToken(const SessionToken* token) { return appData.UpdateSessionToken(token); }

    // The desktop session or the system ends: the main window signs out and ends the program.
    void EndSession(std::uint32_t flags);

    bool OnInit() override;
    int OnExit() override;

private:
    bool InitInstance();
    void EndMainWindow();

    std::unique_ptr<platform::desktop::InstanceLock> instanceLock_;
    CConsoleDlg* mainWindow_ = nullptr;
};

wxDECLARE_APP(CConsoleApp);

// Runs the program: what main() does.
int RunAgent(int argc, char** argv);
