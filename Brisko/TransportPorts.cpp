/*
 * Finds a process's connected UDP ports by joining two views of it: its open descriptors, which
 * carry socket inodes, and the UDP sockets that have those inodes. The exported function only
 * wraps transportPorts, turning exceptions into a count of 0.
 */
#include "Brisko/TransportPorts.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/ProcessSockets.h"

namespace {

// The leading 12 bytes of an IPv4-mapped IPv6 address; the IPv4 address fills the last four.
constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The remote address takes 16 bytes, with an IPv4 one in bytes 12 to 15. A 16-byte query matches
// IPv6 sockets only, even when it is a mapped address.
bool matches(const platform::UdpSocket& socket, const std::uint8_t* address, std::size_t length) {
    if (length == 4) {
        if (!socket.ipv6) return std::memcmp(socket.remote.data() + 12, address, 4) == 0;
        return std::memcmp(socket.remote.data(), mappedPrefix, 12) == 0 &&
               std::memcmp(socket.remote.data() + 12, address, 4) == 0;
    }
    return socket.ipv6 && std::memcmp(socket.remote.data(), address, 16) == 0;
}

std::int32_t transportPorts(std::int32_t pid, const std::uint8_t* address, std::size_t addressLength,
                            std::uint16_t port, std::uint16_t* outPorts, std::int32_t maxPorts) {
    if (pid <= 0 || address == nullptr || outPorts == nullptr || maxPorts <= 0) return 0;
    if (addressLength != 4 && addressLength != 16) return 0;

    const auto descriptors = platform::processDescriptors(pid);
    if (!descriptors || descriptors->empty()) return 0;
    std::unordered_set<unsigned long> inodes;
    for (const auto& descriptor : *descriptors)
        if (descriptor.socketInode != 0) inodes.insert(descriptor.socketInode);
    if (inodes.empty()) return 0;
    std::unordered_map<unsigned long, platform::UdpSocket> sockets;
    // Keyed by inode for the lookup below; emplace keeps the first entry if an inode appears
    // twice.
    for (const auto& socket : platform::udpSockets(pid, inodes)) sockets.emplace(socket.inode, socket);

    std::int32_t written = 0;
    // Walking the descriptors rather than the map gives the promised order. Two descriptors that
    // share one socket yield its port twice, and each takes a place in maxPorts.
    for (const auto& descriptor : *descriptors) {
        if (written == maxPorts) break;
        // A socket in neither UDP table is TCP, Unix or another kind.
        auto found = sockets.find(descriptor.socketInode);
        if (descriptor.socketInode == 0 || found == sockets.end()) continue;
        if (found->second.remotePort != port || !matches(found->second, address, addressLength)) continue;
        outPorts[written++] = found->second.localPort;
    }
    return written;
}

}  // namespace

extern "C" int32_t vpn_transport_ports(int32_t pid, const uint8_t* address, size_t addressLength, uint16_t port,
                                       uint16_t* outPorts, int32_t maxPorts) {
    // A C caller cannot catch a C++ exception, so none may leave this function.
    try {
        return transportPorts(pid, address, addressLength, port, outPorts, maxPorts);
    } catch (...) {
        // Allocation failures among them: every failure is simply no ports.
        return 0;
    }
}
