/*
 * Wraps the socket, poll, eventfd and getrandom calls for the LAN server search: it finds each
 * Ethernet-type interface's IPv4 broadcast address, sends UDP datagrams from a broadcast-enabled
 * socket, and waits on that socket and a wake descriptor together so another thread can end the
 * wait. Each descriptor is opened close-on-exec and returned as a plain int, to be closed with
 * CloseDescriptor.
 */
#include "platform/sys/Datagrams.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace tarvel::platform::sys {

std::vector<std::uint32_t> EthernetBroadcastAddresses(int& error)
{
    error = 0;
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = errno;
        return out;
    }
    // Ethernet-type interfaces only (wired and wireless alike show as Ethernet here), known by the
    // hardware type of their link-layer entry.
    std::set<std::string> ethernet;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name) continue;
        const auto hatype = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr)->sll_hatype;
        if (hatype == ARPHRD_ETHER || hatype == ARPHRD_IEEE80211) ethernet.insert(ifa->ifa_name);
    }
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_netmask) continue;
        if (!ifa->ifa_name || !ethernet.count(ifa->ifa_name)) continue;
        const unsigned flags = ifa->ifa_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST)) continue;
        const in_addr_t addr = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
        out.push_back(addr | ~mask);
    }
    freeifaddrs(list);
    return out;
}

int OpenBroadcastSocket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int SendDatagram(int fd, std::uint32_t address, std::uint16_t port, const std::string& bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    const ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Gives errno itself rather than -1; sending to a broadcast address without SO_BROADCAST fails
    // with EACCES.
    return n < 0 ? errno : 0;
}

Readiness WaitForDataOrOther(int fd, int other, int milliseconds)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    const int ready = poll(fds, 2, milliseconds);
    if (ready < 0) return errno == EINTR ? Readiness::Interrupted : Readiness::Failed;
    // The wake descriptor is tested first, so a raised wake wins over waiting data, and any event
    // on it, error or hang-up included, counts as Other.
    if (fds[1].revents) return Readiness::Other;
    if (fds[0].revents & POLLIN) return Readiness::Data;
    return Readiness::TimedOut;
}

long ReceiveDatagram(int fd, void* buffer, std::size_t length, std::string& from)
{
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    // MSG_DONTWAIT keeps this from blocking when no wait came first; with no datagram queued it
    // returns -EAGAIN.
    const ssize_t n = recvfrom(fd, buffer, length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n < 0) return -errno;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &source.sin_addr, address, sizeof address);
    from = address;
    return static_cast<long>(n);
}

int OpenWakeSignal()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void RaiseWakeSignal(int fd)
{
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter; two raises before a take still make one wake, since the
    // read takes the whole count.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

bool TakeWakeSignal(int fd)
{
    std::uint64_t raised = 0;
    // On the non-blocking eventfd a read returns and zeroes the whole count, or fails with EAGAIN
    // when nothing was raised, giving false.
    return read(fd, &raised, sizeof raised) == sizeof raised && raised != 0;
}

void CloseDescriptor(int fd)
{
    if (fd >= 0) close(fd);
}

bool SystemRandomBytes(void* buffer, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked; the loop asks again for the rest and retries
    // only after EINTR.
    while (got < length) {
        const ssize_t n = getrandom(out + got, length - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace tarvel::platform::sys
