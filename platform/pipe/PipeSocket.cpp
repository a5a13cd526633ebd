/*
 * Runs a Linux message pipe over Unix-domain SOCK_SEQPACKET sockets and reports failures as Win32
 * codes through SetLastError. Every socket is non-blocking. Each operation tries its system call
 * first, and on EAGAIN it sleeps in a poll-based wait before retrying. That wait also watches an
 * optional CancelEvent eventfd and gives a time-out or cancel result back to the caller. UniqueFd
 * closes each descriptor on every path. A PipeListener keeps the device and inode of the socket
 * file it bound, so its destructor removes only that file.
 */
#include "platform/pipe/PipeSocket.h"

#include "platform/win/Win32Error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarvel::platform {

namespace {

// Waits for `events` on `fd`, or for the cancel event, for at most `timeoutMs` (negative: no limit).
// Interrupted waits resume with the time that is left.
WaitResult WaitFor(int fd, short events, int timeoutMs, const CancelEvent* cancel)
{
    using Clock = std::chrono::steady_clock;
    // With a negative timeout this deadline is never read, because the wait stays -1 and the
    // deadline check is skipped. With 3000 ms and an EINTR at 1200 ms, the next poll waits about
    // 1800 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // The cancel slot gets fd -1 when there is no event, but the poll count of 1 leaves it out
        // anyway.
        pollfd fds[2] = {{fd, events, 0}, {cancel ? cancel->Fd() : -1, POLLIN, 0}};
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // duration_cast truncates, so 0.9 ms left becomes 0. That poll returns at once and the
            // loop repeats until the deadline check below passes.
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(fds, cancel ? 2 : 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        // Cancel is checked before readiness, so a set event wins even when the socket became
        // ready in the same poll.
        if (cancel && (fds[1].revents & POLLIN)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return WaitResult::Cancelled;
        }
        // Any revents counts, including POLLERR or POLLHUP. The caller's retried send, recv or
        // accept then reports the real error.
        if (n > 0 && fds[0].revents) return WaitResult::Ready;
        if (timeoutMs >= 0 && Clock::now() >= deadline) {
            SetLastError(ERROR_TIMEOUT);
            return WaitResult::TimedOut;
        }
    }
}

bool FillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // memset leaves the terminating zero, so the path must be shorter than sun_path. With Linux's
    // 108-byte sun_path, 107 characters fit and 108 are rejected.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

} // namespace

std::string PipeSocketPath()
{
    const char* env = std::getenv("TARVEL_PIPE_PATH");
    // An empty value falls back to the default path, the same as an unset one.
    if (env && *env) return env;
    return "/run/kestrand/KestrandPipe";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Takes the other descriptor and closes the one held before, through Reset.
    if (this != &other) Reset(other.Release());
    return *this;
}

int UniqueFd::Release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// The counter starts at 0, which means not set. EFD_NONBLOCK keeps Set from ever blocking.
CancelEvent::CancelEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Without it no wait could be stopped; only a process out of descriptors gets here.
    if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void CancelEvent::Set()
{
    const std::uint64_t one = 1;
    // The counter only grows; a full counter already reads as set.
    [[maybe_unused]] auto n = ::write(fd_.Get(), &one, sizeof one);
}

bool CancelEvent::IsSet() const
{
    pollfd p{fd_.Get(), POLLIN, 0};
    // A zero-timeout poll only peeks and does not drain the counter.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool CancelEvent::WaitFor(int ms) const
{
    std::vector<bool> ready;
    // The fd list is empty, so only the cancel descriptor is polled. Otherwise the result is
    // TimedOut after `ms`.
    return WaitForInput({}, ready, ms, this) == WaitResult::Cancelled;
}

WaitResult WaitForInput(const std::vector<int>& fds, std::vector<bool>& ready, int timeoutMs,
                        const CancelEvent* cancel)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<pollfd> polled;
    // Cancel goes last, so polled.back() is the event and indices 0 to n-1 match `fds`.
    polled.reserve(fds.size() + 1);
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (cancel) polled.push_back({cancel->Fd(), POLLIN, 0});
    // `ready` is resized and cleared on every call, whatever the result.
    ready.assign(fds.size(), false);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(polled.data(), polled.size(), wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return WaitResult::Failed;
        }
        if (cancel && (polled.back().revents & POLLIN)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return WaitResult::Cancelled;
        }
        bool any = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, including hang-up, error or an invalid descriptor.
            ready[i] = polled[i].revents != 0;
            any = any || ready[i];
        }
        if (any) return WaitResult::Ready;
        if (timeoutMs >= 0 && Clock::now() >= deadline) {
            SetLastError(ERROR_TIMEOUT);
            return WaitResult::TimedOut;
        }
    }
}

bool PipeConnection::Send(const void* data, size_t size, int timeoutMs, const CancelEvent* cancel)
{
    if (!Valid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE. On SEQPACKET the
        // message goes out whole or not at all.
        ssize_t n = ::send(fd_.Get(), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            if (static_cast<size_t>(n) == size) return true;
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        // Each retry gets the full timeoutMs, so the limit bounds each wait rather than the whole
        // send.
        if (WaitFor(fd_.Get(), POLLOUT, timeoutMs, cancel) != WaitResult::Ready) return false;
    }
}

long PipeConnection::Receive(void* buffer, size_t capacity, int timeoutMs, const CancelEvent* cancel)
{
    if (!Valid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    for (;;) {
        // On SEQPACKET, recv copies at most `capacity` bytes and drops the rest of that message.
        ssize_t n = ::recv(fd_.Get(), buffer, capacity, 0);
        if (n >= 0) {
            // A zero return is reported as a broken pipe.
            if (n == 0) SetLastError(ERROR_BROKEN_PIPE);
            return static_cast<long>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A reset peer is reported as EPIPE, the same as a peer that closed.
            SetLastErrorFromErrno(errno == ECONNRESET ? EPIPE : errno);
            return -1;
        }
        if (WaitFor(fd_.Get(), POLLIN, timeoutMs, cancel) != WaitResult::Ready) return -1;
    }
}

std::optional<PeerCredentials> PipeConnection::Peer() const
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // The length check makes sure the kernel filled the whole ucred.
    if (!Valid() || ::getsockopt(fd_.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::unique_ptr<PipeListener> PipeListener::Create(const std::string& path, const PipeAccess& access)
{
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return nullptr;

    // A path such as "/sock" has no parent to make. Only the last folder is created, so a missing
    // grandparent fails with ENOENT.
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
    }

    struct stat st;
    // lstat does not follow links, so a symlink at the path is not a socket and is refused.
    if (::lstat(path.c_str(), &st) == 0) {
        // Only a socket left behind by an earlier run may be replaced; anything else at the path
        // is somebody else's file.
        if (!S_ISSOCK(st.st_mode)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return nullptr;
        }
        if (::unlink(path.c_str()) != 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // A failed bind leaves no file to remove, and fd closes itself.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // Group and mode are set before listen(): until then every connect is refused, so no client
    // gets in under the default mode.
    auto fail = [&](int err) {
        ::unlink(path.c_str());
        SetLastErrorFromErrno(err);
        return nullptr;
    };
    if (access.group && ::chown(path.c_str(), static_cast<uid_t>(-1), *access.group) != 0) return fail(errno);
    if (access.mode && ::chmod(path.c_str(), *access.mode) != 0) return fail(errno);
    // This dev and ino identify the file for the destructor's ownership check.
    if (::lstat(path.c_str(), &st) != 0) return fail(errno);
    if (::listen(fd.Get(), kPipeListenQueue) != 0) return fail(errno);
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<PipeListener>(new PipeListener(std::move(fd), path, st.st_dev, st.st_ino));
}

PipeListener::PipeListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino)
{
}

PipeListener::~PipeListener()
{
    // Remove the socket file only when it is still ours; a newer instance may have replaced it.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

PipeConnection PipeListener::Accept(int timeoutMs, const CancelEvent* cancel)
{
    for (;;) {
        // accept4 makes the connection non-blocking, so Send and Receive take their wait path.
        int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) return PipeConnection(UniqueFd(c));
        // ECONNABORTED means a client left before being accepted, so the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastErrorFromErrno(errno);
            return {};
        }
        // WaitFor has already set the error code.
        if (WaitFor(fd_.Get(), POLLIN, timeoutMs, cancel) != WaitResult::Ready) return {};
    }
}

PipeConnection PipeConnect(const std::string& path)
{
    sockaddr_un addr;
    if (!FillAddress(path, addr)) return {};
    // Non-blocking connect makes a full listen queue fail with EAGAIN instead of sleeping.
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        SetLastErrorFromErrno(errno);
        return {};
    }
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return PipeConnection(std::move(fd));
        if (errno == EINTR) continue;
        // A full queue (EAGAIN) and a socket nobody listens on (ECONNREFUSED) both read as busy.
        if (errno == EAGAIN) {
            SetLastError(ERROR_PIPE_BUSY);
        } else {
            // Other errors, such as ENOENT for a missing socket file, go through
            // SetLastErrorFromErrno.
            SetLastErrorFromErrno(errno);
        }
        return {};
    }
}

} // namespace tarvel::platform
