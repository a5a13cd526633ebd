#pragma once
// The service host: what the Service Control Manager gives a Windows service, served on Linux by
// systemd and signals. The process runs as root under systemd (or by hand in the foreground);
// SIGTERM and SIGINT are the stop control; status reports go to systemd's notification socket
// ($NOTIFY_SOCKET) when there is one, as READY=1 / STOPPING=1 with a STATUS= line, and are
// otherwise only kept.

#include "platform/win/Win32Types.h"

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct ServiceStatusHandleTag;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleTag*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
    LPCWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Runs the first entry's service-main function on a thread of its own and, on the calling thread,
// turns SIGTERM and SIGINT into SERVICE_CONTROL_STOP for the registered handler. Returns TRUE once
// the service-main function has returned. FALSE (ERROR_INVALID_PARAMETER) for an empty table.
// The stop signals are blocked in every thread the process starts afterwards.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);

// Registers the control handler of the running service. Null (ERROR_INVALID_PARAMETER) for a null
// name or handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);

// Records the status and tells systemd. FALSE for a null handle or status, or when systemd's
// socket is named but cannot be reached.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// The account the process acts as: "SYSTEM" when the effective user is root, else that user's
// login name. `size` holds the buffer's size in characters and receives the length written with
// the terminator (or, on ERROR_INSUFFICIENT_BUFFER, the size needed).
BOOL GetUserNameA(char* buffer, DWORD* size);

namespace tarvel::platform {

// The last status recorded by SetServiceStatus (tests and traces).
SERVICE_STATUS LastServiceStatus();

} // namespace tarvel::platform
