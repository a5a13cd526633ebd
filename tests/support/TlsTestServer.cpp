/*
 * Implements the scripted test HTTP server and the CONNECT proxy, which share the same listening
 * and accepting helpers. Listen binds a loopback listener plus an eventfd; AcceptUntilStopped runs
 * on the accept thread, registers each accepted socket in openFds under the object's mutex and
 * starts one worker thread per connection. TlsTestServer workers run Serve, which may delay or
 * drop the TLS handshake and then runs the current script on a Connection whose reads keep
 * leftover bytes in buffer_ between requests; each parsed request is appended to requests_ under
 * the mutex. ConnectProxy workers run Relay, which reads the CONNECT head, opens a loopback
 * upstream and copies bytes both ways. Both destructors set stopping, shut down open sockets under
 * the mutex, wake the accept loop and join every thread before closing the listener.
 */
#include "tests/support/TlsTestServer.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarvel::test {

namespace {

// The size check runs first so std::equal never reads past the end of b; characters are then
// compared after tolower, so "content-length" matches "Content-Length".
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs at both ends only; a string made only of them gives empty because b is
// npos. Example: "  text/plain \t" becomes "text/plain".
std::string Trim(std::string s)
{
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Writing to a socket the peer closed must end in an error, not in SIGPIPE for the whole test.
void IgnoreSigpipe()
{
    // call_once makes the process-wide signal change happen once, even when several servers and
    // proxies start on different threads.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A listening socket on 127.0.0.1 with an ephemeral port, and an eventfd that wakes the accept loop.
void Listen(int& listenFd, int& wakeFd, std::uint16_t& port)
{
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) throw std::runtime_error("test server: socket failed");
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back the one it chose.
    addr.sin_port = 0;
    // On failure the socket is closed before throwing, so the caller is left owning nothing; on
    // success the caller owns listenFd.
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 64) != 0) {
        close(listenFd);
        throw std::runtime_error("test server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The eventfd counter starts at 0; Wake adds 1 and makes it readable, which is what ends the
    // blocked poll in AcceptOne. It is never read, so it stays readable afterwards.
    wakeFd = eventfd(0, EFD_CLOEXEC);
}

// Waits for a connection or the wake-up; -1 when stopping.
int AcceptOne(int listenFd, int wakeFd, const std::atomic<bool>& stopping)
{
    while (!stopping) {
        // Infinite timeout: only a connection or a Wake ends the wait; a failed poll, such as one
        // interrupted by a signal, just retries.
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Stopping and the wake-up are checked before the listener, so a connection that is
        // pending at the same moment as the wake-up is not accepted.
        if (stopping || (fds[1].revents & POLLIN)) return -1;
        if (fds[0].revents & POLLIN) {
            // A failed accept4 goes back to poll rather than ending the loop.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

// Accepts until stopping. Each connection joins openFds and is handed to start under the lock, the one
// the destructor takes to shut the open connections down, so none slips past it; one that arrives
// once stopping is set is closed.
void AcceptUntilStopped(int listenFd, int wakeFd, const std::atomic<bool>& stopping, std::mutex& mutex,
                        std::vector<int>& openFds, const std::function<void(int fd)>& start)
{
    for (;;) {
        const int fd = AcceptOne(listenFd, wakeFd, stopping);
        if (fd < 0) return;
        // This is the mutex the destructor holds while setting stopping and shutting down openFds,
        // so a new connection is either registered before that sweep and shut down by it, or sees
        // stopping here and is closed.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            close(fd);
            return;
        }
        openFds.push_back(fd);
        // start runs with the mutex held, so it must not take the mutex again (std::mutex is not
        // recursive). The destructor joins the workers only after the accept thread has ended, so
        // the vector start appends to is not touched by both at once.
        start(fd);
    }
}

void Wake(int wakeFd)
{
    // An eventfd write must be exactly 8 bytes; the value is added to the counter. The result of
    // the write is discarded.
    std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
}

}  // namespace

bool HttpRequestRecord::HasHeader(std::string_view name) const
{
    // A header counts as present by name alone, whatever its value, empty included.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

std::string HttpRequestRecord::Header(std::string_view name) const
{
    // The first match in sent order wins; later duplicates are ignored, and a header sent with an
    // empty value looks the same as an absent one.
    for (const auto& h : headers)
        if (EqualsNoCase(h.first, name)) return h.second;
    return {};
}

// ---- Connection ------------------------------------------------------------------------------------

int TlsTestServer::Connection::ReadSome(char* buf, int len)
{
    // After Drop the socket is shut down, so reads report -1 without touching the socket or the
    // SSL object.
    if (dropped_) return -1;
    // SSL_read returns 0 or less on close or error; every caller treats any value that is not
    // positive as the end.
    if (ssl_) return SSL_read(static_cast<SSL*>(ssl_), buf, len);
    return static_cast<int>(recv(fd_, buf, len, 0));
}

// Returns a line with its LF removed and one trailing CR dropped, so CRLF and bare LF endings both
// work. Bytes after the newline stay in buffer_, which ReadExact also consumes, so body bytes that
// arrived with the head are not lost.
bool TlsTestServer::Connection::ReadLine(std::string& line)
{
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffer_.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        int n = ReadSome(buf, sizeof buf);
        // A close or an error before a full line gives false; the partial line stays in buffer_.
        if (n <= 0) return false;
        buffer_.append(buf, n);
    }
}

bool TlsTestServer::Connection::ReadExact(size_t n, std::string& out)
{
    // Example: buffer_ holds 10 body bytes and n is 100; reading goes on until at least 100 are
    // buffered, the first 100 go to out and any excess stays for the next request.
    while (buffer_.size() < n) {
        char buf[16384];
        int got = ReadSome(buf, sizeof buf);
        if (got <= 0) return false;
        buffer_.append(buf, got);
    }
    // Appends rather than assigns, so the chunks of a chunked body build up in one string.
    out.append(buffer_, 0, n);
    buffer_.erase(0, n);
    return true;
}

bool TlsTestServer::Connection::ReadRequest(HttpRequestRecord* out)
{
    try {
        return ReadRequestOrThrow(out);
    } catch (const std::exception&) {
        // std::stoul throws on a Content-Length or chunk size that is not a number or is too
        // large; such a request counts as unreadable and is not recorded.
        return false;  // a length or chunk size that is no number
    }
}

bool TlsTestServer::Connection::ReadRequestOrThrow(HttpRequestRecord* out)
{
    HttpRequestRecord req;
    req.connection = index_;
    std::string line;
    // Blank lines before the request line are skipped, such as a stray CRLF after the previous
    // body.
    do {
        if (!ReadLine(line)) return false;
    } while (line.empty());
    size_t a = line.find(' ');
    // With no first space, npos is passed on and find returns npos, which the next line rejects.
    // Example "GET /a HTTP/1.1": a is 3 and b is 6, giving method "GET", target "/a" and version
    // "HTTP/1.1".
    size_t b = line.find(' ', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    req.method = line.substr(0, a);
    req.target = line.substr(a + 1, b - a - 1);
    req.version = line.substr(b + 1);
    for (;;) {
        if (!ReadLine(line)) return false;
        if (line.empty()) break;
        size_t colon = line.find(':');
        // One header line without a colon makes the whole request unreadable.
        if (colon == std::string::npos) return false;
        req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // Transfer-Encoding is checked before Content-Length and matched as a lowercase substring, so
    // "gzip, Chunked" also counts as chunked.
    std::string te = req.Header("Transfer-Encoding");
    std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return std::tolower(c); });
    if (te.find("chunked") != std::string::npos) {
        for (;;) {
            if (!ReadLine(line)) return false;
            // Base 16, and parsing stops at the first character that is not a hex digit, so an
            // extension after ';' is ignored: "1a;x=y" gives 26.
            size_t size = std::stoul(line, nullptr, 16);
            if (size == 0) {
                // Reads trailer lines up to the blank line that ends the request; a close while
                // reading them still ends the loop and the request is recorded.
                while (ReadLine(line) && !line.empty()) {}
                break;
            }
            // The ReadLine after the chunk data consumes the line ending that follows each chunk.
            if (!ReadExact(size, req.body) || !ReadLine(line)) return false;
        }
    } else if (req.HasHeader("Content-Length")) {
        // With neither header the body stays empty.
        if (!ReadExact(std::stoul(req.Header("Content-Length")), req.body)) return false;
    }
    {
        // A request is recorded only once fully read, so one whose body is cut short never shows
        // up in Requests.
        std::lock_guard<std::mutex> lock(server_.mutex_);
        server_.requests_.push_back(req);
    }
    // The record was already copied into requests_ above, so moving it out to the caller leaves
    // that copy intact.
    if (out) *out = std::move(req);
    return true;
}

bool TlsTestServer::Connection::Send(std::string_view bytes)
{
    while (!bytes.empty() && !dropped_) {
        // At most 1 MiB per call, which keeps the length inside an int; a partial write shrinks
        // the view and the loop sends the rest.
        int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
        int n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), chunk)
                     : static_cast<int>(send(fd_, bytes.data(), chunk, MSG_NOSIGNAL));
        if (n <= 0) return false;
        bytes.remove_prefix(n);
    }
    // True only when every byte went out; a Drop in the middle of sending makes it false.
    return bytes.empty();
}

bool TlsTestServer::Connection::Stall(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // wait_for returns the predicate's value: true when stopping was seen, which Stall turns into
    // false, and false on a plain timeout, giving true. The destructor sets stopping under this
    // mutex before notify_all, so the wake-up cannot be missed.
    return !server_.stopCv_.wait_for(lock, time, [&] { return server_.stopping_.load(); });
}

void TlsTestServer::Connection::Drop()
{
    if (dropped_) return;
    dropped_ = true;
    // shutdown rather than close: the fd number stays owned, and so cannot be reused elsewhere,
    // until Serve closes it; Serve also skips SSL_shutdown for a dropped connection, so no TLS
    // close is sent.
    shutdown(fd_, SHUT_RDWR);
}

// ---- TlsTestServer ---------------------------------------------------------------------------------

TlsTestServer::TlsTestServer(Script script, const TestCertificate* cert) : script_(std::move(script))
{
    IgnoreSigpipe();
    // Without a certificate ctx_ stays null and every connection is plain TCP.
    if (cert) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert->certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, cert->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this also covers a failed SSL_CTX_new.
            SSL_CTX_free(ctx);
            throw std::runtime_error("test server: cannot load " + cert->certFile.string());
        }
        ctx_ = ctx;
    }
    try {
        Listen(listenFd_, wakeFd_, port_);
    } catch (...) {
        SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
        throw;
    }
    // The thread is started last, once every member it reads is set.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsTestServer::~TlsTestServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Shutting the sockets down makes blocked reads and writes in the workers fail, so their
        // scripts end; notify_all below ends any Stall.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    Wake(wakeFd_);
    // The accept thread is joined first because it is the only one that appends to workers_.
    acceptThread_.join();
    for (auto& t : workers_) t.join();
    close(listenFd_);
    close(wakeFd_);
    // Freed only after every worker is joined, so no SSL object still uses the context.
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsTestServer::Url(std::string_view path, std::string_view host) const
{
    return std::string(ctx_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
}

void TlsTestServer::SetScript(Script script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies to connections whose Serve fetches the script after this; a script already running
    // keeps its own copy.
    script_ = std::move(script);
}

TlsTestServer::Script TlsTestServer::CurrentScript() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy so the script runs without the mutex held; ReadRequest and Stall take it
    // themselves.
    return script_;
}

std::vector<HttpRequestRecord> TlsTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

TlsTestServer::Script TlsTestServer::Reply(std::string raw)
{
    return [raw = std::move(raw)](Connection& c) {
        // Ends at the first request that cannot be read or the first failed send; the script then
        // returns and Serve closes the connection.
        while (c.ReadRequest())
            if (!c.Send(raw)) break;
    };
}

void TlsTestServer::AcceptLoop()
{
    AcceptUntilStopped(listenFd_, wakeFd_, stopping_, mutex_, openFds_, [this](int fd) {
        // Indexes count from 0 in the order connections are accepted; Connections() reads the same
        // counter.
        const int index = accepted_++;
        workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    });
}

void TlsTestServer::Serve(int fd, int index)
{
    Connection c(*this, fd, index);
    SSL* ssl = nullptr;
    bool ready = true;
    if (ctx_) {
        // The delay is read per connection, so SetHandshakeDelay affects connections served after
        // it.
        const std::chrono::milliseconds delay(handshakeDelayMs_.load());
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // Stall returns false when the server is stopping, which skips the handshake altogether.
        ready = (delay.count() <= 0 || c.Stall(delay));
        // fetch_sub decrements even when the count is already 0 or below, and only a value above
        // zero before the decrement drops the connection. Example: after SetHandshakeDrops(2) the
        // first two connections see 2 and 1 and are dropped, the third sees 0.
        if (ready && handshakeDrops_.fetch_sub(1) > 0) {
            char hello[512];
            (void)::recv(fd, hello, sizeof hello, 0);
            ready = false;
        }
        // SSL_accept runs only while ready is still true; a failed handshake never runs the
        // script.
        ready = ready && SSL_accept(ssl) == 1;
        if (ready) {
            ++handshakes_;
            // ssl_ is set only after a complete handshake, so Connection never reads through an
            // unfinished TLS session.
            c.ssl_ = ssl;
        }
        // Clears this thread's OpenSSL error queue so a failed handshake does not leave errors
        // behind for later calls on the thread.
        ERR_clear_error();
    }
    if (ready) {
        if (Script script = CurrentScript()) script(c);
        // A TLS close is sent only after a script that did not Drop the connection.
        if (ssl && !c.dropped_) SSL_shutdown(ssl);
    }
    // ssl is null for plain TCP, and SSL_free accepts null.
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex_);
    // The fd leaves openFds_ under the lock before it is closed, so the destructor never shuts
    // down a number that may already belong to another socket.
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    close(fd);
}

// ---- ConnectProxy ----------------------------------------------------------------------------------

ConnectProxy::ConnectProxy()
{
    IgnoreSigpipe();
    Listen(listenFd_, wakeFd_, port_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    // No condition variable here: Relay polls with a 200 ms timeout and rechecks stopping_, and
    // the shutdown above also ends its reads.
    Wake(wakeFd_);
    acceptThread_.join();
    for (auto& t : workers_) t.join();
    close(listenFd_);
    close(wakeFd_);
}

std::vector<std::string> ConnectProxy::Targets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

void ConnectProxy::AcceptLoop()
{
    AcceptUntilStopped(listenFd_, wakeFd_, stopping_, mutex_, openFds_,
                       [this](int fd) { workers_.emplace_back([this, fd] { Relay(fd); }); });
}

void ConnectProxy::Relay(int client)
{
    // Removes an fd from openFds_ and closes it under the lock, for the same reason as at the end
    // of Serve.
    auto forget = [this](int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        close(fd);
    };
    // The request head, byte by byte so that nothing of the tunnel is read with it.
    std::string head;
    char ch;
    // The head is capped at 8192 bytes; a longer one stops there and is handled as whatever was
    // read.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        // A close or error before the head is complete drops the client with no reply and records
        // nothing.
        if (recv(client, &ch, 1, 0) != 1) {
            forget(client);
            return;
        }
        head += ch;
    }
    std::string target;
    if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(target);
    }
    // The last colon splits off the port.
    size_t colon = target.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : target.substr(0, colon);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    bool loopback = host == "localhost" ? (addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK), true)
                                        : inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
                                              (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
    int upstream = -1;
    if (loopback) {
        // The port is the text after the last colon.
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
        upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(upstream);
            upstream = -1;
        }
    }
    if (upstream < 0) {
        // 502 for a loopback target that could not be reached, 403 for any target that is not
        // loopback.
        const char* refusal = loopback ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        send(client, refusal, std::char_traits<char>::length(refusal), MSG_NOSIGNAL);
        forget(client);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The upstream joins openFds_ so the destructor's shutdown reaches it as well.
        openFds_.push_back(upstream);
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The head was read byte by byte, so anything the client sent after it is still in the socket
    // and goes through the tunnel.
    send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    // The 200 ms poll timeout makes stopping_ be rechecked even when neither side sends anything.
    while (!stopping_) {
        if (poll(fds, 2, 200) < 0) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            // POLLHUP and POLLERR are included so that recv reports the close or error and ends
            // the tunnel.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            // A read of 0 or less, or a send shorter than what was read, ends the tunnel for both
            // sides.
            if (n <= 0 || send(fds[1 - i].fd, buf, n, MSG_NOSIGNAL) != n) closed = true;
        }
        if (closed) break;
    }
    forget(upstream);
    forget(client);
}

}  // namespace tarvel::test
