/*
 * Builds the TLS serving path the fake servers share. ListenTcp opens the socket and
 * NewServerTlsContext loads the chain and key. TlsAcceptor takes both and runs AcceptLoop on its
 * own thread, polling the socket beside an eventfd and starting one worker thread per accepted
 * connection. Each worker completes the handshake in Serve and hands a TlsStream to the handler;
 * ReadHttpHead parses a request head from such a stream. Stop wakes and joins the accept thread,
 * then shuts down every socket still in openFds_, so the workers' blocked reads fail. The
 * destructor joins the workers before closing the descriptors.
 */
#include "tests/fakes/FakeTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tarvel::fake {

int ListenTcp(const std::string& address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    // SO_REUSEADDR lets a test bind again to an address whose earlier connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        // errno is saved before close can overwrite it; EADDRINUSE becomes FakeAddressInUse so
        // that a caller can try another address.
        const int err = errno;
        close(fd);
        const std::string what = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(err);
        if (err == EADDRINUSE) throw FakeAddressInUse(what);
        throw std::runtime_error(what);
    }
    return fd;
}

std::uint16_t BoundPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // For a socket bound with port 0, this reads the port the kernel chose.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

SSL_CTX* NewServerTlsContext(const std::filesystem::path& certFile, const std::filesystem::path& keyFile)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("cannot create a TLS context");
    std::string error;
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        error = "cannot load the certificate " + certFile.string();
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        error = "cannot load the key " + keyFile.string();
    // The OpenSSL error queue is cleared so stale errors do not show up in a later call on this
    // thread, and the context is freed before throwing.
    if (!error.empty()) {
        ERR_clear_error();
        SSL_CTX_free(ctx);
        throw std::runtime_error(error);
    }
    return ctx;
}

bool TlsStream::ReadMore(std::string& buffer)
{
    char chunk[65536];
    // One SSL_read of at most 64 KiB per call; a result of 0 or less (peer closed, SO_RCVTIMEO
    // expired, socket shut down by Stop) ends the stream.
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool TlsStream::Write(const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        // SSL_write takes an int length, so each call is capped at 1 MiB, and partial writes are
        // continued until every byte is out.
        const int n = SSL_write(ssl_, data + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 20)));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadHttpHead(TlsStream& stream, std::string& buffer, std::string& method, std::string& target,
                  std::vector<std::pair<std::string, std::string>>& headers)
{
    constexpr std::size_t kMaxHead = 64 * 1024;
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The limit is checked only before each further read, so the buffer can pass 64 KiB by up
        // to one chunk before the head is rejected.
        if (buffer.size() > kMaxHead || !stream.ReadMore(buffer)) return false;
    }
    std::istringstream head(buffer.substr(0, headEnd));
    // Bytes after the blank line stay in buffer as the start of the body or of the next request.
    buffer.erase(0, headEnd + 4);
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream requestLine(line);
    std::string version;
    // A request line with fewer than three words fails; the version is read but never checked.
    if (!(requestLine >> method >> target >> version)) return false;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        // One header line without a colon rejects the whole head; names keep their case, and only
        // the blanks right after the colon are trimmed.
        if (colon == std::string::npos) return false;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

struct TlsAcceptor::Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

TlsAcceptor::TlsAcceptor(int listenFd, SSL_CTX* ctx, int idleSeconds, Handler handler)
    : listenFd_(listenFd), ctx_(ctx), idleSeconds_(idleSeconds), handler_(std::move(handler))
{
    // On failure the listening socket is closed here, since no destructor runs for a throwing
    // constructor.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        const int err = errno;
        close(listenFd_);
        throw std::runtime_error("eventfd: " + std::string(std::strerror(err)));
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsAcceptor::~TlsAcceptor()
{
    Stop();
    // The accept thread is joined by now, so workers_ no longer changes and is walked without the
    // mutex.
    for (auto& w : workers_) w->thread.join();
    close(listenFd_);
    close(wakeFd_);
}

void TlsAcceptor::Stop()
{
    // The exchange makes a second Stop, such as the destructor's after an explicit one, return at
    // once.
    if (stopping_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
    std::lock_guard lock(mutex_);
    // shutdown, not close: the worker still owns the descriptor and closes it in Serve; this only
    // makes its pending reads and writes fail.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
}

void TlsAcceptor::AcceptLoop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{idleSeconds_, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // A real service answers at once: a small reply must not wait behind the peer's delayed
        // acknowledgement (Nagle), which costs each small request about 40 ms.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        // Checked again under the mutex: a socket added after Stop swept openFds_ would never be
        // shut down.
        if (stopping_) {
            close(fd);
            break;
        }
        // Finished workers are joined as new ones come, so a long run does not pile them up.
        std::erase_if(workers_, [](const std::unique_ptr<Worker>& w) {
            if (!w->done) return false;
            w->thread.join();
            return true;
        });
        openFds_.push_back(fd);
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        // The worker keeps a raw pointer to its Worker; the unique_ptr in workers_ keeps it alive
        // until the thread is joined.
        w->thread = std::thread([this, fd, w] {
            Serve(fd);
            w->done = true;
        });
        workers_.push_back(std::move(worker));
    }
}

void TlsAcceptor::Serve(int fd)
{
    SSL* ssl = SSL_new(ctx_);
    // If allocation, binding or the handshake fails, the handler is skipped, but the socket is
    // still removed and closed below.
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
        TlsStream stream(ssl);
        handler_(stream);
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    // Removed under the mutex before close, so Stop can never shut down a descriptor number
    // already reused elsewhere.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    close(fd);
}

}  // namespace tarvel::fake
