#include "tests/support/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvel::test {

namespace {

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

} // namespace

LoopbackPort::LoopbackPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("loopback port: socket failed");
    // Port 0 asks the kernel for a free port; getsockname then reads back which one it gave.
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("loopback port: bind failed");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackPort::LoopbackPort(std::uint16_t port) : port_(port)
{
    constexpr unsigned kCandidates = 250 * 64;
    // Different processes start at different candidates, so parallel tests that need the same port
    // seldom try the same address first; pid 1000, for example, starts at 7000.
    const unsigned start = static_cast<unsigned>(getpid()) * 7 % kCandidates;
    for (unsigned i = 0; i < kCandidates; ++i) {
        const unsigned n = (start + i) % kCandidates;
        // n runs from 0 to 15999. The third byte is n / 250 (0 to 63) and the fourth is n % 250 +
        // 1 (1 to 250), so n = 7000 gives 127.1.28.1.
        const std::string address = "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("loopback port: socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd_ = fd;
            address_ = address;
            return;
        }
        close(fd);
    }
    throw std::runtime_error("loopback port: no free address for the port");
}

LoopbackPort::~LoopbackPort()
{
    close(fd_);
}

bool LoopbackPort::Listen(int backlog)
{
    return listen(fd_, backlog) == 0;
}

int LoopbackPort::Connect() const
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = Loopback(port_);
    inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string LoopbackPort::HttpsUrl(const std::string& path) const
{
    return "https://" + address_ + ":" + std::to_string(port_) + path;
}

} // namespace tarvel::test
