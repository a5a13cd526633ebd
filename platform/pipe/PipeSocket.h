#pragma once
// The service's message pipe on Linux: a Unix domain socket of type SOCK_SEQPACKET, so that one
// write stays one message. The server side listens, accepts connections and waits on many of them
// at once (WaitForInput); the client side connects, sends one request and reads one reply. Every
// wait is bounded and can be cut short by a cancel descriptor (an eventfd the owner signals to
// stop), so no peer can hold the other side for good.
//
// Failures return false or an empty result and leave a Win32 error in GetLastError():
// ERROR_FILE_NOT_FOUND (no socket at the path), ERROR_PIPE_BUSY (nobody accepts, or the queue is
// full), ERROR_TIMEOUT, ERROR_OPERATION_ABORTED (cancelled), ERROR_BROKEN_PIPE (peer gone).

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {

// The socket path: TARVEL_PIPE_PATH when set, else "/run/kestrand/KestrandPipe".
std::string PipeSocketPath();

// The pipe's default time-out for one read or one write, in milliseconds.
constexpr int kPipeTimeoutMs = 3000;

// Connections the kernel queues for the listener before it refuses more.
constexpr int kPipeListenQueue = 128;

// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A signal that wakes every wait that was given its descriptor. Set once, stays set. The
// constructor throws std::system_error when no descriptor is left.
class CancelEvent {
public:
    CancelEvent();
    void Set();
    bool IsSet() const;
    // Sleeps `ms` or until the event is set; true when it is set.
    bool WaitFor(int ms) const;
    int Fd() const { return fd_.Get(); }

private:
    UniqueFd fd_;
};

// Who is on the other end, as the kernel saw it when the connection was made.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// One connection, either side.
class PipeConnection {
public:
    PipeConnection() = default;
    explicit PipeConnection(UniqueFd fd) : fd_(std::move(fd)) {}

    bool Valid() const { return fd_.Valid(); }
    int Fd() const { return fd_.Get(); }

    // Sends one message of `size` bytes. True only when the whole message went out.
    bool Send(const void* data, size_t size, int timeoutMs, const CancelEvent* cancel = nullptr);

    // Reads one message into `buffer`; a longer message is cut to `capacity`. Returns the number
    // of bytes read (the message's own length when it was shorter), 0 when the peer closed
    // without sending, or -1 on failure.
    long Receive(void* buffer, size_t capacity, int timeoutMs, const CancelEvent* cancel = nullptr);

    // The peer's process, user and group (SO_PEERCRED). Empty when the kernel cannot say.
    std::optional<PeerCredentials> Peer() const;

    void Close() { fd_.Reset(); }

private:
    UniqueFd fd_;
};

// Who may connect: the socket file's group and mode. Unset fields keep what bind() gave.
struct PipeAccess {
    std::optional<gid_t> group;
    std::optional<mode_t> mode;
};

// The listening end. The socket file is created at construction and removed at destruction.
class PipeListener {
public:
    // Creates the parent folder when it is missing (mode 0755), replaces a stale socket left at the
    // path (only a socket: any other file there is an error), binds, applies `access` and listens.
    static std::unique_ptr<PipeListener> Create(const std::string& path, const PipeAccess& access = {});
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Waits up to `timeoutMs` (negative: no limit) for a client. An empty connection means time-out
    // (ERROR_TIMEOUT), cancel (ERROR_OPERATION_ABORTED) or failure.
    PipeConnection Accept(int timeoutMs, const CancelEvent* cancel = nullptr);

    const std::string& Path() const { return path_; }
    // For WaitForInput: readable when a client waits to be accepted.
    int Fd() const { return fd_.Get(); }

private:
    PipeListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino);
    UniqueFd fd_;
    std::string path_;
    dev_t dev_;
    ino_t ino_;
};

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// Waits until one of `fds` can be read (or its peer hung up), `cancel` is set, or `timeoutMs`
// passes (negative: no limit). On Ready, `ready[i]` tells whether `fds[i]` is one of them.
WaitResult WaitForInput(const std::vector<int>& fds, std::vector<bool>& ready, int timeoutMs,
                        const CancelEvent* cancel = nullptr);

// Connects to the socket at `path` without waiting: a server that is missing or whose queue is full
// fails at once (as a busy named pipe does).
PipeConnection PipeConnect(const std::string& path);

} // namespace tarvel::platform
