#pragma once
// The TLS pieces the fake servers share: a listening socket, a server context from a certificate
// chain and key, an acceptor that serves each connection on a thread of its own, and a stream over one
// accepted connection that reads into a buffer and writes whole byte ranges.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvel::fake {

// Thrown when ADDRESS:PORT is taken (by another test's server, typically).
struct FakeAddressInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A listening TCP socket (close-on-exec) on an IPv4 address; port 0 takes a free one. Throws
// FakeAddressInUse when the port is taken, std::runtime_error for anything else.
int ListenTcp(const std::string& address, std::uint16_t port);
// The port the socket is bound to; 0 when it cannot be read.
std::uint16_t BoundPort(int fd);

// A server context for the PEM chain (leaf first) and key; throws std::runtime_error with a readable
// message when either cannot be loaded.
SSL_CTX* NewServerTlsContext(const std::filesystem::path& certFile, const std::filesystem::path& keyFile);

class TlsStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    // Appends what arrives next; false when the peer closed or the connection failed.
    bool ReadMore(std::string& buffer);
    bool Write(const char* data, std::size_t size);
    bool Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }

private:
    SSL* ssl_;
};

// Reads one request's head (at most 64 KiB) off the front of buffer, reading more as needed: the
// request line's method and target, and the header lines in order with the blanks after the colon
// taken off. False when the peer closed or sent something that is not an HTTP head.
bool ReadHttpHead(TlsStream& stream, std::string& buffer, std::string& method, std::string& target,
                  std::vector<std::pair<std::string, std::string>>& headers);

// Serves the TLS connections that arrive on a listening socket, each on a thread of its own, until
// Stop. A client that stays silent for idleSeconds loses its connection, so that it cannot hold a
// thread for ever.
class TlsAcceptor {
public:
    using Handler = std::function<void(TlsStream&)>;
    // Takes over listenFd (closed even when this throws); ctx is borrowed and must outlive the
    // acceptor. Starts accepting at once.
    TlsAcceptor(int listenFd, SSL_CTX* ctx, int idleSeconds, Handler handler);
    // Stops, waits for every connection's thread and closes the socket.
    ~TlsAcceptor();
    TlsAcceptor(const TlsAcceptor&) = delete;
    TlsAcceptor& operator=(const TlsAcceptor&) = delete;

    // Accepts no more and cuts the open connections: their handlers' reads and writes fail from then
    // on. The handlers may still run; the destructor waits for them.
    void Stop();

private:
    struct Worker;
    void AcceptLoop();
    void Serve(int fd);

    int listenFd_;
    int wakeFd_ = -1;
    SSL_CTX* ctx_;
    int idleSeconds_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> openFds_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::thread acceptThread_;
};

}  // namespace tarvel::fake
