#pragma once
// Helper processes: a program started with posix_spawn that talks to its starter over a socket pair
// (SOCK_SEQPACKET, so every message arrives whole or not at all) handed to it as descriptor 3, plus
// the names of signals for the reasons a helper ended, and RunProgram for a program that is only run
// and waited for. Both start children the same way (posix_spawn, nothing of this process inherited).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {

// The descriptor a helper finds its end of the socket pair on.
inline constexpr int kHelperSocketFd = 3;

struct HelperProcess {
    pid_t pid = -1;
    int socket = -1; // the starter's end; close-on-exec
};

// Starts program with args (args[0] is the program's name) and the caller's environment. The child
// gets descriptors 0-2, its end of the socket pair as descriptor 3 and nothing else; SIGINT, SIGTERM,
// SIGHUP and SIGPIPE take their default actions, and only SIGTERM is blocked, so that the helper
// takes it in its own time (PrepareHelperSignals). False with a reason in
// error when the pair or the process cannot be made.
bool StartHelper(const std::string& program, const std::vector<std::string>& args, HelperProcess& helper,
                 std::string& error);

// Runs a program found on PATH (args[0]) with the caller's environment, descriptors 0-2 only and
// no signal blocked, and waits up to the limit for it to end. Its raw wait status; nullopt when it
// could not be started, or ran past the limit and was killed.
std::optional<int> RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// Waits up to the limit for the process to end and reaps it: its raw wait status, or nullopt when it
// still runs after the limit (or is not a child of this process).
std::optional<int> WaitForProcess(pid_t pid, std::chrono::milliseconds limit);

// "exited with status N" or "killed by signal N (SIGNAME)" for a raw wait status.
std::string DescribeWaitStatus(int status);
// What a wait status says: ended by itself with this exit code, or by a signal.
std::optional<int> ExitCodeOf(int status);
bool EndedBySignal(int status);
// "SIGKILL" for 9; "signal N" for a number without a name.
std::string SignalName(int signal);

// True when descriptor 3 of this process is a SOCK_SEQPACKET socket: the helper was started by
// StartHelper and not by hand.
bool HasHelperSocket();

// One message on a SOCK_SEQPACKET socket. Send: false when the peer is gone (never SIGPIPE).
bool SendPacket(int socket, const void* data, std::size_t size);
enum class PacketResult { Message, Closed, TooLarge, Error };
// Receives one message of at most maxSize bytes into packet (blocking, retried on EINTR). A larger
// message is consumed and reported as TooLarge; Closed when the peer has gone.
PacketResult ReceivePacket(int socket, std::vector<unsigned char>& packet, std::size_t maxSize);

// For a helper's main, first thing (before any thread starts, so every thread inherits it): ignores
// SIGINT and SIGHUP (a terminal's signals are for its starter, which ends the helper in order),
// SIGXFSZ (a write past a file-size limit fails with EFBIG instead of ending the process) and
// SIGPIPE; blocks SIGTERM and asks for SIGTERM when the starting thread dies. Returns a descriptor
// that becomes readable when SIGTERM arrives (-1 when it cannot be made).
int PrepareHelperSignals();
// Takes one pending signal from that descriptor: its number, or 0 when none was pending.
int TakeSignal(int signalFd);

// A flag that a thread sets and a poll loop sees: its descriptor becomes readable once set.
class EventFlag {
public:
    EventFlag();
    ~EventFlag();
    EventFlag(const EventFlag&) = delete;
    EventFlag& operator=(const EventFlag&) = delete;
    void Set();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Waits up to the time-out until one of the descriptors is readable or hung up; entry i of the
// result says whether fds[i] is. Negative descriptors are left out.
std::vector<bool> WaitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout);

void CloseDescriptor(int fd);
// Sends a signal to a process; false when it is gone.
bool SignalProcess(pid_t pid, int signal);
// Kills the process outright (SIGKILL).
bool KillProcess(pid_t pid);

// The folder this program's executable lies in (from /proc/self/exe); empty when unknown.
std::string ProgramFolder();

} // namespace tarvel::platform
