#pragma once
// What the kernel says about another process's sockets, read from procfs:
// its descriptors with the inode of each socket, and the UDP sockets of its
// network namespace with their addresses. Linux has no per-process socket
// description call, so these are the same facts from /proc/PID/fd and
// /proc/PID/net/udp and udp6.
//
// Stateless and thread-safe. Every failure (a process that is gone or may not
// be inspected, a table that cannot be read or grows past its bound) gives
// nothing, never a partial list that looks whole, and nothing throws except
// std::bad_alloc. Bounds: the descriptor list takes head-room over the first
// count, at most three fetches and never more than 64 MiB of entries; a UDP
// table is read whole up to 64 MiB.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace platform {

struct ProcessDescriptor {
    int fd = -1;
    unsigned long socketInode = 0;  // 0 when the descriptor is not a socket
};

// The process's open descriptors in ascending order. Nothing when the folder
// cannot be read; an empty list when the process has none.
std::optional<std::vector<ProcessDescriptor>> processDescriptors(pid_t pid);

struct UdpSocket {
    unsigned long inode = 0;
    bool ipv6 = false;                      // from the udp6 table
    std::array<std::uint8_t, 16> remote{};  // network order; an IPv4 address fills the last four bytes
    std::uint16_t remotePort = 0;           // host order
    std::uint16_t localPort = 0;            // host order
};

// The UDP sockets of the process's network namespace whose inode is among
// `inodes`, IPv4 table first. A table that cannot be read adds nothing.
std::vector<UdpSocket> udpSockets(pid_t pid, const std::unordered_set<unsigned long>& inodes);

}  // namespace platform
