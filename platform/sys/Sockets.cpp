/*
 * Thin wrappers over socket calls: sockets open close-on-exec, connection is tested by asking for
 * the peer, and TCP progress comes from the kernel's tcp_info.
 */
#include "platform/sys/Sockets.h"

#include <netinet/in.h>
#include <linux/tcp.h> // the tcp_info of this kernel: glibc's copy lacks the byte counts
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace tarvel::platform::sys {

int OpenSocket(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int CloseSocket(int fd)
{
    return ::close(fd);
}

bool SocketConnected(int fd)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // getpeername succeeds only once the socket has a peer.
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> TcpProgress(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    // A kernel whose tcp_info ends before the received-bytes field returns a shorter length, which
    // gives nullopt instead of unfilled zeros.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    // The pair is bytes acknowledged by the peer, then bytes received.
    return std::make_pair(static_cast<std::uint64_t>(info.tcpi_bytes_acked),
                          static_cast<std::uint64_t>(info.tcpi_bytes_received));
}

} // namespace tarvel::platform::sys
