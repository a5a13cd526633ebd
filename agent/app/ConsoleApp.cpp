#include "agent/app/ConsoleApp.h"

#include "agent/core/NetworkShares.h"
#include "agent/core/RegistrySettings.h"
#include "agent/app/ConsoleDlg.h"
#include "agent/session/ConsoleLogic.h"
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

// Stop signals (and the hang-up at the end of the desktop session) reach this from the loop
// itself, through the toolkit's self-pipe: the session ends as when the desktop logs off.
void OnStopSignal(int) { wxGetApp().EndSession(console::kEndSessionLogoff); }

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
    if (console::StartedAtSignIn(Arguments()) && !IsAutoRun()) {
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
    SetSignalHandler(SIGHUP, OnStopSignal);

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

    mainWindow_ = new CConsoleDlg(Arguments());
    SetTopWindow(mainWindow_);
    return true;
}

void CConsoleApp::EndSession(std::uint32_t flags)
{
    if (mainWindow_)
        mainWindow_->Logic().OnEndSession(flags);
    else
        ExitMainLoop();
}

void CConsoleApp::EndMainWindow()
{
    if (mainWindow_) mainWindow_->Destroy();
    mainWindow_ = nullptr;
}

int CConsoleApp::OnExit()
{
    EndMainWindow();
    // The drive first: its boxes may lie on the share mount.
    appData.drive.Release();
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
