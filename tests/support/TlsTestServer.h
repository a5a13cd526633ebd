#pragma once
// A scripted raw HTTP/1.1 server on 127.0.0.1 for tests, over TLS (with a certificate from a TestCa)
// or plain TCP. It listens on an ephemeral port and runs the test's script once per accepted
// connection, on a thread of its own; the script reads requests, sends any raw bytes, stalls and drops
// the connection as it likes. Every request read is recorded. Destroying the server stops it: stalls
// end at once, connections are closed and every thread is joined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/TestCa.h"

namespace tarvel::test {

struct HttpRequestRecord {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;                                          // de-chunked when sent in chunks
    int connection = 0;                                        // index of the connection it came on

    bool HasHeader(std::string_view name) const;
    // The first value of the header (name without regard to case); empty when absent.
    std::string Header(std::string_view name) const;
};

class TlsTestServer {
public:
    class Connection {
    public:
        // Reads one whole request (head, then a body by Content-Length or chunks) and records it.
        // False when the peer closed or the request could not be read.
        bool ReadRequest(HttpRequestRecord* out = nullptr);
        // Sends raw bytes; false when the peer is gone.
        bool Send(std::string_view bytes);
        // Waits for the given time; returns early (false) when the server is stopping.
        bool Stall(std::chrono::milliseconds time);
        // Ends the connection at once, without a TLS close, as a crash or a cut cable would.
        void Drop();
        int index() const { return index_; }

    private:
        friend class TlsTestServer;
        Connection(TlsTestServer& server, int fd, int index) : server_(server), fd_(fd), index_(index) {}
        bool ReadRequestOrThrow(HttpRequestRecord* out);
        int ReadSome(char* buf, int len);
        bool ReadLine(std::string& line);
        bool ReadExact(size_t n, std::string& out);

        TlsTestServer& server_;
        int fd_;
        int index_;
        void* ssl_ = nullptr;  // SSL*, null for plain TCP
        bool dropped_ = false;
        std::string buffer_;  // bytes read past the last request
    };

    using Script = std::function<void(Connection&)>;

    // cert null: plain HTTP. The script may be replaced later with SetScript.
    explicit TlsTestServer(Script script, const TestCertificate* cert = nullptr);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port><path>" ("http" for a plain server); host may be given instead of the address.
    std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    void SetScript(Script script);
    // Holds every later connection this long after accepting it before the TLS hand-shake begins (a
    // slow line or an overloaded server); the stop of the server ends the wait.
    void SetHandshakeDelay(std::chrono::milliseconds delay) { handshakeDelayMs_ = delay.count(); }
    // Ends the next count connections in their TLS hand-shake, once the client's first bytes arrived
    // (a connection lost before the request could go out).
    void SetHandshakeDrops(int count) { handshakeDrops_ = count; }

    std::vector<HttpRequestRecord> Requests() const;
    int Connections() const { return accepted_.load(); }  // TCP connections accepted
    int Handshakes() const { return handshakes_.load(); }  // of which completed the TLS handshake

    // A script that answers every request on a connection with the same raw bytes (a whole response),
    // until the peer closes.
    static Script Reply(std::string raw);

private:
    void AcceptLoop();
    void Serve(int fd, int index);
    Script CurrentScript() const;

    void* ctx_ = nullptr;  // SSL_CTX*, null for plain TCP
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<long long> handshakeDelayMs_{0};
    std::atomic<int> handshakeDrops_{0};

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    Script script_;
    std::vector<HttpRequestRecord> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests of proxy use: it opens tunnels only to loopback
// addresses (others get 403) and records each CONNECT target ("127.0.0.1:4433").
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Targets() const;

private:
    void AcceptLoop();
    void Relay(int client);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

}  // namespace tarvel::test
