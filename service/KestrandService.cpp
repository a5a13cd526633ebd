/*
 * Runs the Kestrand service: KestrandMain checks the account and reads the socket settings into
 * pipeOptions, then hands control to the service dispatcher, which calls ServiceMain. ServiceMain
 * registers ServiceCtrlHandler, creates stopEvent and the listening socket, reports running, and
 * joins the worker thread, which serves the pipe until the stop control sets stopEvent. Status
 * reports from both threads go through ReportStatus.
 */
#include "service/KestrandService.h"

#include "platform/pipe/PipeSocket.h"
#include "platform/registry/WinRegistryKey.h"
#include "platform/service/SafeFile.h"
#include "platform/win/Win32Error.h"
#include "service/ErrorLogCleaner.h"
#include "service/PipeServer.h"
#include "service/RequestPolicy.h"
#include "service/ServiceRequests.h"
#include "service/ServiceTrace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace tarvel;

namespace {

constexpr const wchar_t* kServiceName = L"Kestrand";

// The status record is written by the service-main thread and by the control handler on the
// dispatcher thread; the mutex keeps each report whole.
std::mutex statusMutex;
SERVICE_STATUS serviceStatus{};
SERVICE_STATUS_HANDLE statusHandle = nullptr;

service::PipeServerOptions pipeOptions;
// Made while starting, so that clients can connect as soon as the service reports it runs; the
// worker thread takes it over.
std::unique_ptr<platform::PipeListener> startListener;
// Set by the stop control; every wait of the worker thread watches it.
std::unique_ptr<platform::CancelEvent> stopEvent;

// Every field is rewritten on each report, with zero exit codes and wait hint; only the state,
// accepted controls and checkpoint come from the caller.
void ReportStatus(DWORD state, DWORD controlsAccepted, DWORD checkPoint)
{
    std::lock_guard lock(statusMutex);
    serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    serviceStatus.dwCurrentState = state;
    serviceStatus.dwControlsAccepted = controlsAccepted;
    serviceStatus.dwWin32ExitCode = 0;
    serviceStatus.dwServiceSpecificExitCode = 0;
    serviceStatus.dwCheckPoint = checkPoint;
    serviceStatus.dwWaitHint = 0;
    if (!SetServiceStatus(statusHandle, &serviceStatus))
        ServiceDebugPrint("Kestrand: SetServiceStatus returned error.");
}

DWORD CurrentState()
{
    std::lock_guard lock(statusMutex);
    return serviceStatus.dwCurrentState;
}

} // namespace

namespace tarvel::service {

// A null or empty value leaves out's default. The mode is stored before the group is checked, so a
// bad group still leaves a good mode in out.
std::optional<std::string> ParsePipeSettings(const char* group, const char* mode, PipeSettings& out)
{
    if (mode && *mode) {
        char* end = nullptr;
        unsigned long m = std::strtoul(mode, &end, 8);
        // Trailing characters fail, as in "0778", where parsing stops at the '8'; "0660" gives
        // 432. The bound admits the permission bits and the three special bits.
        if (*end != '\0' || m > 07777) return std::string("TARVEL_PIPE_MODE is not an octal mode: ") + mode;
        out.mode = static_cast<unsigned>(m);
    }
    if (group && *group) {
        char* end = nullptr;
        unsigned long g = std::strtoul(group, &end, 10);
        // All digits, such as "1001", is taken as a group number; anything else, such as "staff",
        // is looked up by name.
        if (*end == '\0') {
            out.group = static_cast<unsigned>(g);
        } else {
            auto gid = platform::GroupByName(group);
            if (!gid) return std::string("TARVEL_PIPE_GROUP names no group: ") + group;
            out.group = *gid;
        }
    }
    return std::nullopt;
}

} // namespace tarvel::service

int KestrandMain()
{
    char userName[32] = {};
    DWORD size = sizeof userName;
    // The buffer starts zeroed, so if the call fails the name is empty and the run is refused.
    GetUserNameA(userName, &size);
    if (std::strcmp(userName, "SYSTEM") != 0) {
        // There is no desktop to show a message box on; the refusal goes to the terminal.
        std::fprintf(stderr, "Error: You don't have permission to run this program.\n");
        return 0;
    }

    service::PipeSettings settings;
    if (auto error = service::ParsePipeSettings(std::getenv("TARVEL_PIPE_GROUP"),
                                                std::getenv("TARVEL_PIPE_MODE"), settings)) {
        std::fprintf(stderr, "Kestrand: %s\n", error->c_str());
        return 1;
    }
    pipeOptions.path = platform::PipeSocketPath();
    // Without a group setting, the access's own default group is left in place.
    if (settings.group) pipeOptions.access.group = static_cast<gid_t>(*settings.group);
    pipeOptions.access.mode = static_cast<mode_t>(settings.mode);

    ServiceDebugPrint("Kestrand: Service is Starting...");
    const SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
    // The call returns only after the service has stopped; a failure becomes the process's exit
    // code.
    if (!StartServiceCtrlDispatcherW(table)) {
        ServiceDebugPrint("Kestrand: failed to start!");
        return static_cast<int>(GetLastError());
    }
    ServiceDebugPrint("Kestrand: Service Stopped!");
    return 0;
}

void ServiceMain(DWORD, LPWSTR*)
{
    ServiceDebugPrint("Kestrand: Service main entry.");
    statusHandle = RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
    // Without a handle no status can be reported, so ServiceMain simply returns.
    if (!statusHandle) {
        ServiceDebugPrint("Kestrand: RegisterServiceCtrlHandler returned error.");
        ServiceDebugPrint("Kestrand: Exit.");
        return;
    }
    // Made before running is reported, because the control handler uses it once the state is
    // running.
    stopEvent = std::make_unique<platform::CancelEvent>();
    ReportStatus(SERVICE_START_PENDING, 0, 0);

    ServiceDebugPrint("Kestrand: Performing Service Start Operations...");
    // A null listener still lets the service report running; RunPipeServer then retries creating
    // the socket every second.
    startListener = service::CreatePipe(pipeOptions);
    ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);

    std::thread worker(ServiceWorkerThread, nullptr);
    ServiceDebugPrint("Kestrand: Waiting for Worker Thread to complete...");
    worker.join();

    ServiceDebugPrint("Kestrand: Worker Thread Stop Event signaled.");
    ServiceDebugPrint("Kestrand: Performing Cleanup Operations...");
    // Stopped is reported only after the worker has returned, that is, after the pipe server and
    // the cleaner have ended.
    ReportStatus(SERVICE_STOPPED, 0, 3);
    ServiceDebugPrint("Kestrand: Exit.");
}

void ServiceCtrlHandler(DWORD control)
{
    // Only a stop while running acts; once STOP_PENDING is reported, a repeated stop is ignored.
    if (control != SERVICE_CONTROL_STOP || CurrentState() != SERVICE_RUNNING) return;
    ReportStatus(SERVICE_STOP_PENDING, 0, 4);
    // The workers are asked to stop, never killed: a request in progress finishes its write
    // first. One that waits for the registry's lock stops waiting.
    stopEvent->Set();
    platform::CancelRegistryWaits();
}

DWORD ServiceWorkerThread(void*)
{
    ServiceDebugPrint("Kestrand: ServiceWorkerThread entry.");
    // If the running report did not take effect, the worker serves nothing.
    if (CurrentState() != SERVICE_RUNNING) return 0;

    auto locations = service::MakeRegistryLocations();
    // The cleaner is declared after locations and so destroyed before it, and its look-up holds
    // locations by reference; a request handler arms it.
    service::ErrorLogCleaner cleaner([&locations] { return locations->InstallFolder(); });
    service::RequestHandlers handlers(*locations, [&cleaner] { cleaner.Arm(); });
    service::RunPipeServer(pipeOptions, std::move(startListener), handlers, *stopEvent);
    // Waits out any cleaning pass under way before the function returns.
    cleaner.Stop();
    return 0;
}
