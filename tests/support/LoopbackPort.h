#pragma once
// A TCP socket bound to 127.0.0.1 on an ephemeral port, for tests of what a client does when
// nothing answers there. Until Listen it does not listen, so every connection to it is refused
// while the port stays the test's. Closed with the object, also when the test fails.

#include <cstdint>
#include <string>

namespace tarvel::test {

class LoopbackPort {
public:
    // Throws std::runtime_error when the socket cannot be made or bound.
    LoopbackPort();
    // Claims `port` on the first loopback address from 127.1.0.1 on (the start spread by process
    // id) where it is free, for clients that always dial that port: every connection to the
    // address and port is refused while the object lives. Throws when no address is free.
    explicit LoopbackPort(std::uint16_t port);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    // Starts listening with this backlog; false when listen fails.
    bool Listen(int backlog);
    // A new socket connected to the port (-1 on failure); the caller closes it.
    int Connect() const;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // "https://<address>:<port><path>".
    std::string HttpsUrl(const std::string& path) const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string address_ = "127.0.0.1";
};

} // namespace tarvel::test
