/*
 * Starts and watches child processes. Spawn is the one posix_spawn path: StartHelper uses it with
 * a SOCK_SEQPACKET pair whose child end lands on descriptor 3 and with SIGTERM blocked, and
 * RunProgram uses it with a PATH search, no socket and a bounded wait. The starter then exchanges
 * whole messages with SendPacket and ReceivePacket and waits on sockets, EventFlag descriptors and
 * a signalfd through WaitReadable. On the helper's side PrepareHelperSignals runs first, and
 * TakeSignal drains its descriptor.
 */
#include "platform/process/HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tarvel::platform {

namespace {

std::string ErrnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

} // namespace

namespace {

// Starts a child with posix_spawn, the one way this layer starts programs: with descriptors 0-2,
// socketEnd (when not -1) as descriptor 3 and nothing else of this process (an agent holds
// sockets, databases, other helpers' sockets); SIGINT, SIGTERM, SIGHUP and SIGPIPE at their
// default actions and the signals of `blocked` blocked. 0 or the error number.
int Spawn(const std::string& program, bool searchPath, const std::vector<std::string>& args, int socketEnd,
          const sigset_t& blocked, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added, so the socket is copied onto 3 first and closefrom then
    // closes 4 and up. Without a socket, closefrom starts at 3 and leaves only 0-2.
    if (socketEnd >= 0) posix_spawn_file_actions_adddup2(&actions, socketEnd, kHelperSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, socketEnd >= 0 ? kHelperSocketFd + 1 : kHelperSocketFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // An empty args still gives the child an argv[0], the program's own name.
    std::vector<std::string> argCopy = args.empty() ? std::vector<std::string>{program} : args;
    std::vector<char*> argv;
    for (auto& a : argCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = -1;
    const int rc = searchPath ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                              : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

} // namespace

bool StartHelper(const std::string& program, const std::vector<std::string>& args, HelperProcess& helper,
                 std::string& error)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = ErrnoText("socket pair", errno);
        return false;
    }
    // The child's end must not sit on descriptor 3 already: dup2 onto itself would keep close-on-exec
    // on some C libraries.
    int childEnd = pair[1];
    // Any end at 0-3 is moved above 3. For example, with descriptor 2 closed the pair may come
    // back as 2 and 3; childEnd then becomes the lowest free descriptor from 4 up, still
    // close-on-exec, and the original is closed.
    if (childEnd <= kHelperSocketFd) {
        childEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kHelperSocketFd + 1);
        ::close(pair[1]);
        if (childEnd < 0) {
            error = ErrnoText("socket pair", errno);
            ::close(pair[0]);
            return false;
        }
    }
    // SIGTERM starts blocked: one that comes before the helper's main has set up its own handling
    // (PrepareHelperSignals) waits for it instead of killing the helper with its volume half made.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pid_t pid = -1;
    // The child gets its end only through the file action, so it is closed here whether or not the
    // spawn worked. The starter keeps only pair[0], and ReceivePacket sees the end of the stream
    // once the helper is gone.
    const int rc = Spawn(program, false, args, childEnd, blocked, pid);
    ::close(childEnd);
    if (rc != 0) {
        ::close(pair[0]);
        // posix_spawn returns the error number itself rather than setting errno, so rc is passed
        // on.
        error = ErrnoText("cannot start " + program, rc);
        return false;
    }
    helper.pid = pid;
    helper.socket = pair[0];
    return true;
}

std::optional<int> RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds limit)
{
    if (args.empty()) return std::nullopt;
    sigset_t none;
    sigemptyset(&none);
    pid_t pid = -1;
    if (Spawn(args[0], true, args, -1, none, pid) != 0) return std::nullopt;
    // On a time-out the process is killed and waited for once more, so it is reaped rather than
    // left a zombie. The answer stays nullopt even when that second wait gets a status.
    if (auto status = WaitForProcess(pid, limit)) return status;
    KillProcess(pid);
    WaitForProcess(pid, limit);
    return std::nullopt;
}

std::optional<int> WaitForProcess(pid_t pid, std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The WNOHANG poll sleeps 1, 2, 4, 8, 16 and then 32 ms each round, since 32 is no longer
    // below 20. A wait can therefore pass its limit by up to 32 ms, and a zero limit makes exactly
    // one check.
    auto pause = 1ms;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // A result of 0 (still running) and EINTR go round again. ECHILD (not a child, or already
        // reaped) ends with nullopt.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        if (pause < 20ms) pause *= 2;
    }
}

std::string SignalName(int signal)
{
    // sigabbrev_np gives the name without its SIG prefix, or null for a number it has no name for.
    if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

std::string DescribeWaitStatus(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + SignalName(WTERMSIG(status)) +
               ")";
    return "ended with wait status " + std::to_string(status);
}

bool HasHelperSocket()
{
    int type = 0;
    socklen_t length = sizeof type;
    // getsockopt fails when descriptor 3 is closed or is not a socket, so only an open seqpacket
    // socket counts.
    return ::getsockopt(kHelperSocketFd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

bool SendPacket(int socket, const void* data, std::size_t size)
{
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // Any count short of size is reported as failure.
        const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == size;
        if (errno != EINTR) return false;
    }
}

PacketResult ReceivePacket(int socket, std::vector<unsigned char>& packet, std::size_t maxSize)
{
    // The buffer is one byte larger than maxSize, and MSG_TRUNC makes recv return the message's
    // real length. With maxSize 4, a 10-byte message gives n 10, so it is consumed and reported
    // TooLarge; a 4-byte message gives n 4 and a 4-byte packet.
    packet.resize(maxSize + 1);
    for (;;) {
        const ssize_t n = ::recv(socket, packet.data(), packet.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            packet.clear();
            // ECONNRESET is counted as the peer having gone, like a zero-length read; any other
            // failure is Error.
            return errno == ECONNRESET ? PacketResult::Closed : PacketResult::Error;
        }
        if (n == 0) {
            // A zero-length message cannot be told from the end on a seqpacket socket; nothing here
            // sends one, so both mean the peer is gone.
            packet.clear();
            return PacketResult::Closed;
        }
        if (static_cast<std::size_t>(n) > maxSize) {
            // The received bytes of a rejected message are overwritten before clear, so they do
            // not stay in the vector's storage.
            std::fill(packet.begin(), packet.end(), 0);
            packet.clear();
            return PacketResult::TooLarge;
        }
        packet.resize(static_cast<std::size_t>(n));
        return PacketResult::Message;
    }
}

int PrepareHelperSignals()
{
    for (int s : {SIGINT, SIGHUP, SIGXFSZ, SIGPIPE}) ::signal(s, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // SIGTERM is blocked before the signalfd is made, so it stays pending and is read from this
    // descriptor instead of being delivered. One sent during start-up, while StartHelper's mask
    // still held it, is already pending and makes the descriptor readable at once.
    return ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
}

int TakeSignal(int signalFd)
{
    signalfd_siginfo info{};
    // The descriptor is non-blocking: with nothing pending, read fails with EAGAIN and the result
    // is 0.
    if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

EventFlag::EventFlag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFlag::~EventFlag()
{
    if (fd_ >= 0) ::close(fd_);
}

void EventFlag::Set()
{
    const std::uint64_t one = 1;
    // A failed write leaves the counter as it was. Near its maximum the write fails with EAGAIN,
    // and the descriptor is readable anyway.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

std::vector<bool> WaitReadable(const std::vector<int>& fds, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0}); // poll skips negative descriptors
    const int rc = ::poll(polls.data(), polls.size(), static_cast<int>(timeout.count()));
    std::vector<bool> ready(fds.size(), false);
    // On a time-out (0) or a poll error such as EINTR (-1), every entry is false, the same answer
    // as nothing ready.
    if (rc <= 0) return ready;
    // Any revents counts, so POLLHUP or POLLERR also mark a descriptor ready.
    for (std::size_t i = 0; i < polls.size(); ++i) ready[i] = fds[i] >= 0 && polls[i].revents != 0;
    return ready;
}

void CloseDescriptor(int fd)
{
    if (fd >= 0) ::close(fd);
}

bool SignalProcess(pid_t pid, int signal)
{
    // Without the pid > 0 test, 0 or a negative pid would signal a process group, and -1 every
    // process allowed. An unset HelperProcess (pid -1) is refused instead.
    return pid > 0 && ::kill(pid, signal) == 0;
}

std::string ProgramFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().string();
}

std::optional<int> ExitCodeOf(int status)
{
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

bool EndedBySignal(int status)
{
    return WIFSIGNALED(status);
}

bool KillProcess(pid_t pid)
{
    return SignalProcess(pid, SIGKILL);
}

} // namespace tarvel::platform
