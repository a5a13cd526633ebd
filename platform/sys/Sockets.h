#pragma once
// Stream sockets as the HTTP client handles them: opened for libcurl, asked whether they are
// connected, and how far the kernel has carried their bytes.

#include <cstdint>
#include <optional>
#include <utility>

namespace tarvel::platform::sys {

// A socket of the family, type and protocol given, closed on exec; -1 (errno set) on failure.
int OpenSocket(int family, int type, int protocol);
// 0, or -1 with errno set.
int CloseSocket(int fd);

// Whether the socket has a peer: its connect finished.
bool SocketConnected(int fd);

// Bytes of ours the peer acknowledged and bytes received from it, as the kernel counts them for a
// TCP connection; nullopt when the kernel cannot say.
std::optional<std::pair<std::uint64_t, std::uint64_t>> TcpProgress(int fd);

} // namespace tarvel::platform::sys
