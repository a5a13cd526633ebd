/*
 * Plays the Windows service-control calls on Linux: StartServiceCtrlDispatcherW runs the
 * service-main function on a new thread and keeps the calling thread to turn SIGTERM and SIGINT
 * into SERVICE_CONTROL_STOP. The service-main function must call RegisterServiceCtrlHandlerW
 * before a stop can reach it; a signal taken earlier finds no handler and is dropped.
 * SetServiceStatus records each status and forwards it to systemd. stateMutex guards
 * controlHandler and lastStatus, which the dispatcher, the service thread and LastServiceStatus
 * all use.
 */
#include "platform/service/ServiceHost.h"

#include "platform/win/Win32Error.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Windows's "no mapping between account names and security IDs".
constexpr DWORD kErrorNoneMapped = 1332;

std::mutex stateMutex;
LPHANDLER_FUNCTION controlHandler = nullptr;
SERVICE_STATUS lastStatus{};

// Any non-null value serves; there is one service per process.
SERVICE_STATUS_HANDLE TheHandle()
{
    // The address of a function-local static is fixed and unique for the process, so
    // SetServiceStatus can recognise the handle by comparison alone.
    static int tag;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&tag);
}

const char* StateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED: return "Stopped";
    case SERVICE_START_PENDING: return "Starting";
    case SERVICE_STOP_PENDING: return "Stopping";
    case SERVICE_RUNNING: return "Running";
    default: return "Unknown";
    }
}

// systemd's readiness protocol: one datagram of "KEY=value" lines to $NOTIFY_SOCKET. True when
// there is no socket to tell.
bool NotifySystemd(const std::string& text)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    // An unset or empty variable means nobody to notify, which is not an error.
    if (!socketPath || !*socketPath) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(socketPath);
    if ((socketPath[0] != '/' && socketPath[0] != '@') || len >= sizeof addr.sun_path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath, len);
    // An abstract name starts with a NUL byte in place of the "@".
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0'; // abstract namespace
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The length covers exactly len bytes of the name and no terminator, since every byte of an
    // abstract name counts: "@sd" sends "\0sd" with the header size plus 3.
    socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t n =
        ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
    // Saved before close can change errno; a byte count other than the whole text, with no error,
    // is reported as EIO.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        SetLastErrorFromErrno(n < 0 ? err : EIO);
        return false;
    }
    return true;
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table)
{
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Block the stop signals before any thread starts, so that every thread inherits the mask and
    // only this thread ever takes them, through sigtimedwait.
    const sigset_t stopSignals = StopSignals();
    sigset_t previous;
    if (int err = pthread_sigmask(SIG_BLOCK, &stopSignals, &previous); err != 0) {
        SetLastErrorFromErrno(err);
        return FALSE;
    }

    std::atomic<bool> serviceReturned{false};
    std::wstring name = table[0].lpServiceName;
    // argv must hold a writable NUL-terminated name; the buffer and argv live on this frame, which
    // the join below keeps alive for as long as the thread runs.
    std::vector<wchar_t> nameBuffer(name.begin(), name.end());
    nameBuffer.push_back(L'\0');
    LPWSTR argv[] = {nameBuffer.data(), nullptr};
    auto serviceMain = table[0].lpServiceProc;
    std::thread serviceThread([&] {
        serviceMain(1, argv);
        serviceReturned = true;
    });

    while (!serviceReturned) {
        // The 100 ms timeout bounds how long after service-main returns this loop notices
        // serviceReturned.
        const timespec tick{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) {
            // Copied out under the lock and called after it is released, so a handler that calls
            // SetServiceStatus, which takes the same mutex, does not deadlock. Each further signal
            // calls the handler again.
            LPHANDLER_FUNCTION handler;
            {
                std::lock_guard lock(stateMutex);
                handler = controlHandler;
            }
            if (handler) handler(SERVICE_CONTROL_STOP);
        }
    }
    serviceThread.join();
    {
        std::lock_guard lock(stateMutex);
        controlHandler = nullptr;
    }
    // From here a stop signal takes its default action again instead of being queued.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler)
{
    if (!serviceName || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(stateMutex);
    controlHandler = handler;
    return TheHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)
{
    if (handle != TheHandle() || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(stateMutex);
        lastStatus = *status;
    }
    // SERVICE_RUNNING sends "READY=1\nSTATUS=Running\n"; SERVICE_START_PENDING sends only
    // "STATUS=Starting\n". The status above stays recorded even when the notification fails.
    std::string text;
    if (status->dwCurrentState == SERVICE_RUNNING) text += "READY=1\n";
    if (status->dwCurrentState == SERVICE_STOP_PENDING) text += "STOPPING=1\n";
    text += "STATUS=";
    text += StateName(status->dwCurrentState);
    text += "\n";
    return NotifySystemd(text) ? TRUE : FALSE;
}

BOOL GetUserNameA(char* buffer, DWORD* size)
{
    if (!buffer || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    const uid_t euid = ::geteuid();
    if (euid == 0) {
        name = "SYSTEM";
    } else {
        passwd pw{};
        passwd* found = nullptr;
        std::vector<char> strings(16384);
        int err = getpwuid_r(euid, &pw, strings.data(), strings.size(), &found);
        if (err != 0 || !found) {
            // getpwuid_r returning 0 with no entry means the uid has no name, given as
            // kErrorNoneMapped.
            SetLastError(err != 0 ? Win32ErrorFromErrno(err) : kErrorNoneMapped);
            return FALSE;
        }
        name = found->pw_name;
    }
    // The size counts the terminator: "daemon" needs 7, so with *size 6 the call fails and sets
    // *size to 7.
    if (name.size() + 1 > *size) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

namespace tarvel::platform {

SERVICE_STATUS LastServiceStatus()
{
    // A copy taken under the lock never mixes fields of two SetServiceStatus calls.
    std::lock_guard lock(stateMutex);
    return lastStatus;
}

} // namespace tarvel::platform
