#include "agent/app/ConsoleApp.h"

#include "agent/NetworkShares.h"
#include "agent/RegistrySettings.h"
#include "agent/app/ConsoleDlg.h"
#include "platform/desktop/DesktopSystem.h"

#include <clocale>
#include <csignal>

wxIMPLEMENT_APP_NO_MAIN(CConsoleApp);

namespace desktop = platform::desktop;

namespace {

std::vector<std::string>& Arguments()
{
    static std::vector<std::string> arguments;
    return arguments;
}

bool startDeclined = false;

// Stop signals end the main loop from the loop itself, so the program ends as after Exit.
void OnStopSignal(int) { wxGetApp().ExitMainLoop(); }

} // namespace

CConsoleApp::CConsoleApp() : appData(AppData()) {}
CConsoleApp::~CConsoleApp() = default;

bool CConsoleApp::StartDeclined() { return startDeclined; }

void CConsoleApp::SetArguments(std::vector<std::string> arguments) { Arguments() = std::move(arguments); }

bool CConsoleApp::OnInit()
{
    // wxApp::OnInit is not called: its command-line parser would refuse the program's arguments.
    return InitInstance();
}

bool CConsoleApp::InitInstance()
{
    // Started at sign-in to the desktop: the auto-start setting decides whether to go on.
    if (Arguments() == std::vector<std::string>{settings::kPowerOnSwitch} && !IsAutoRun()) {
        startDeclined = true;
        return false;
    }

    // The toolkit may have taken the user's locale; numbers read and written keep the C form.
    std::setlocale(LC_NUMERIC, "C");

    // Linux takes the newer system's paths (a shutdown is held up with a reason).
    osMajorVersion = 6;

    // Before the lock is taken: whoever sees the lock held may stop the program at once.
    SetSignalHandler(SIGINT, OnStopSignal);
    SetSignalHandler(SIGTERM, OnStopSignal);

    // One copy per desktop user. A copy without a usable runtime folder or lock file runs unguarded.
    std::string runtime = desktop::RuntimeFolder();
    if (!runtime.empty() && runtime.back() != '/') runtime.push_back('/');
    if (!runtime.empty())
        instanceLock_ = std::make_unique<desktop::InstanceLock>(runtime + kSingleInstanceLockName);
    if (instanceLock_ && instanceLock_->state() == desktop::InstanceLock::State::HeldElsewhere) {
        instanceLock_.reset();
        startDeclined = true;
        return false;
    }

    appData.language = GetUserLanguageID();
    appData.SetUserState(0);
    appData.exePath = desktop::ExecutablePath();
    InstallShareConnector(appData.exePath);
    appData.dataFolder = DefaultDataFolder();
    if (!appData.dataFolder.empty()) desktop::MakePrivateFolders(appData.dataFolder);

    mainWindow_ = new CConsoleDlg();
    SetTopWindow(mainWindow_);
    return true;
}

void CConsoleApp::EndMainWindow()
{
    if (mainWindow_) mainWindow_->Destroy();
    mainWindow_ = nullptr;
}

int CConsoleApp::OnExit()
{
    EndMainWindow();
    RemoveShareConnector(); // ends the share helper and its mount
    instanceLock_.reset();
    return wxApp::OnExit();
}

int RunAgent(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    CConsoleApp::SetArguments(std::move(arguments));
    // Only the program's name reaches the toolkit.
    int toolkitArgc = 1;
    char name[] = "Tarvel";
    char* toolkitArgv[] = {argc > 0 ? argv[0] : name, nullptr};
    int result = wxEntry(toolkitArgc, toolkitArgv);
    // The application object is gone after wxEntry; its verdict was kept for this.
    return CConsoleApp::StartDeclined() ? 0 : result;
}
