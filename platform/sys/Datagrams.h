#pragma once
// UDP datagrams over IPv4 for the LAN server search, the interfaces' broadcast addresses, a
// signal one thread raises to wake another out of its wait, and the system's random source.
// Addresses are IPv4 in network byte order; failures give errno values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::platform::sys {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;

// The broadcast address (address OR NOT mask) of every IPv4 address of every Ethernet-type
// interface (wired or wireless) that is up and can broadcast, in the system's order. `error` is
// set (and the list empty) when the interfaces cannot be listed.
std::vector<std::uint32_t> EthernetBroadcastAddresses(int& error);

// A UDP socket allowed to send to broadcast addresses, closed on exec; -1 with errno set.
int OpenBroadcastSocket();
// 0 or errno.
int SendDatagram(int fd, std::uint32_t address, std::uint16_t port, const std::string& bytes);

enum class Readiness { Data, Other, TimedOut, Interrupted, Failed };
// Waits at most `milliseconds` for `fd` to have data or `other` to be readable (the other is
// looked at first).
Readiness WaitForDataOrOther(int fd, int other, int milliseconds);
// Takes one datagram without waiting: its length, or -errno; `from` gets the sender's dotted
// address.
long ReceiveDatagram(int fd, void* buffer, std::size_t length, std::string& from);

// A wake-up signal: readable once raised. -1 with errno set when none can be had.
int OpenWakeSignal();
void RaiseWakeSignal(int fd);
// Whether the signal was raised (and lowers it again).
bool TakeWakeSignal(int fd);

void CloseDescriptor(int fd);

// Fills the buffer from the system's random source; false when it could not.
bool SystemRandomBytes(void* buffer, std::size_t length);

} // namespace tarvel::platform::sys
