#pragma once
// The Kestrand program: the run-as check, the service's registration and status reports, the stop
// control and the worker thread that runs the pipe server.
//
// Settings (environment, set in the unit): TARVEL_PIPE_PATH the socket (default
// /run/kestrand/KestrandPipe), TARVEL_PIPE_GROUP the socket's group (name or number; default
// unchanged), TARVEL_PIPE_MODE the socket's mode in octal (default 0666: every local account may
// connect, as the agent runs as the desktop user), TARVEL_REGISTRY_DIR the registry's root folder.

#include "platform/service/ServiceHost.h"

#include <optional>
#include <string>

// The program's entry point; returns the process's exit code.
int KestrandMain();

void ServiceMain(DWORD argc, LPWSTR* argv);
void ServiceCtrlHandler(DWORD control);
DWORD ServiceWorkerThread(void* parameter);

namespace tarvel::service {

// Parses the socket settings; an error text for a value that cannot be used.
struct PipeSettings {
    std::optional<unsigned> group;
    unsigned mode = 0666;
};
std::optional<std::string> ParsePipeSettings(const char* group, const char* mode, PipeSettings& out);

} // namespace tarvel::service
