#include "Brisko/TransportPorts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Linux has no per-process socket description call, so the same facts come
// from procfs: /proc/PID/fd names each descriptor's socket inode, and the
// UDP tables of the process's own network namespace (/proc/PID/net/udp and
// udp6) give each inode's addresses. Buffers are bounded the same way as the
// descriptor list always has been: head-room over the first count, at most
// three fetches, never more than 64 MiB.

namespace {

constexpr std::size_t bufferLimit = 64u * 1024u * 1024u;
constexpr std::size_t headRoom = 1024;
constexpr std::size_t entrySize = 8;  // a descriptor number and its type, as counted by the list

struct Descriptor {
    int fd;
    unsigned long inode;  // 0 when the descriptor is not a socket
};

struct Endpoint {
    bool udp;   // found in one of the UDP tables
    bool ipv6;  // from the udp6 table
    std::uint8_t remote[16];
    std::uint16_t remotePort;
    std::uint16_t localPort;
};

// Lists the descriptors of the process, at most `capacity` of them. Returns
// false when the folder cannot be read.
bool listDescriptors(const std::string& folder, std::size_t capacity, std::vector<Descriptor>& out) {
    out.clear();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    const int dirFd = dirfd(dir);
    while (out.size() < capacity) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0) continue;
        char target[64];
        const ssize_t length = readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (length > 0) {
            target[length] = '\0';
            // "socket:[12345]"
            if (std::strncmp(target, "socket:[", 8) == 0) inode = std::strtoul(target + 8, nullptr, 10);
        }
        out.push_back({static_cast<int>(fd), inode});
    }
    closedir(dir);
    return true;
}

std::size_t countDescriptors(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// Reads a procfs table whole. procfs reports no size, so the buffer doubles
// until a read ends short of it, within the limit.
bool readTable(const std::string& path, std::string& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t size = 64 * 1024;
    bool ok = true;
    for (;;) {
        if (out.size() == size) {
            size *= 2;
            if (size > bufferLimit) {
                ok = false;
                break;
            }
        }
        const std::size_t used = out.size();
        out.resize(size);
        const ssize_t got = read(fd, out.data() + used, size - used);
        if (got < 0) {
            ok = false;
            break;
        }
        out.resize(used + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    close(fd);
    return ok;
}

bool parseHex(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        value = value << 4 | digit;
    }
    return true;
}

// "0100007F:0035" or 32 hex digits and a port. The kernel prints each 32-bit
// word of the address as the number it holds in memory, so copying the
// number back gives the bytes in network order on any byte order.
bool parseAddress(std::string_view text, bool ipv6, std::uint8_t* bytes, std::uint16_t& port) {
    const std::size_t digits = ipv6 ? 32 : 8;
    if (text.size() != digits + 5 || text[digits] != ':') return false;
    for (std::size_t word = 0; word < digits / 8; ++word) {
        std::uint32_t value;
        if (!parseHex(text.substr(word * 8, 8), value)) return false;
        std::memcpy(bytes + word * 4, &value, 4);
    }
    std::uint32_t portValue;
    if (!parseHex(text.substr(digits + 1), portValue)) return false;
    port = static_cast<std::uint16_t>(portValue);
    return true;
}

// Adds the table's sockets whose inode is one of the process's.
void collectEndpoints(const std::string& table, bool ipv6, std::unordered_map<unsigned long, Endpoint>& endpoints) {
    std::string_view rest = table;
    bool header = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        std::string_view fields[10];
        std::size_t count = 0;
        std::size_t position = 0;
        while (count < 10) {
            position = line.find_first_not_of(' ', position);
            if (position == std::string_view::npos) break;
            const std::size_t stop = std::min(line.find(' ', position), line.size());
            fields[count++] = line.substr(position, stop - position);
            position = stop;
        }
        if (count < 10) continue;
        const std::string inodeText(fields[9]);
        char* stop = nullptr;
        const unsigned long inode = std::strtoul(inodeText.c_str(), &stop, 10);
        if (stop == inodeText.c_str() || *stop != '\0' || inode == 0) continue;
        auto it = endpoints.find(inode);
        if (it == endpoints.end()) continue;
        Endpoint endpoint{};
        endpoint.udp = true;
        endpoint.ipv6 = ipv6;
        std::uint8_t local[16];
        if (!parseAddress(fields[1], ipv6, local, endpoint.localPort)) continue;
        std::uint8_t remote[16] = {};
        if (!parseAddress(fields[2], ipv6, remote, endpoint.remotePort)) continue;
        if (ipv6) {
            std::memcpy(endpoint.remote, remote, 16);
        } else {
            // Keep the IPv4 address in the last four bytes, as the matching
            // rules read it.
            std::memcpy(endpoint.remote + 12, remote, 4);
        }
        it->second = endpoint;
    }
}

constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool matches(const Endpoint& endpoint, const std::uint8_t* address, std::size_t length) {
    if (length == 4) {
        if (!endpoint.ipv6) return std::memcmp(endpoint.remote + 12, address, 4) == 0;
        return std::memcmp(endpoint.remote, mappedPrefix, 12) == 0 &&
               std::memcmp(endpoint.remote + 12, address, 4) == 0;
    }
    return endpoint.ipv6 && std::memcmp(endpoint.remote, address, 16) == 0;
}

std::int32_t transportPorts(std::int32_t pid, const std::uint8_t* address, std::size_t addressLength,
                            std::uint16_t port, std::uint16_t* outPorts, std::int32_t maxPorts) {
    if (pid <= 0 || address == nullptr || outPorts == nullptr || maxPorts <= 0) return 0;
    if (addressLength != 4 && addressLength != 16) return 0;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string folder = base + "/fd";

    const std::size_t needed = countDescriptors(folder) * entrySize;
    if (needed == 0) return 0;
    std::vector<Descriptor> descriptors;
    std::size_t size = needed + headRoom;
    for (int fetch = 1;; ++fetch) {
        if (size > bufferLimit) return 0;
        const std::size_t capacity = size / entrySize;
        descriptors.reserve(capacity);
        if (!listDescriptors(folder, capacity, descriptors) || descriptors.empty()) return 0;
        // A full list may have been cut off; the third fetch is used as it is.
        if (descriptors.size() < capacity || fetch == 3) break;
        size *= 2;
    }
    // procfs lists descriptors in ascending order; sorting keeps that
    // promise whatever the directory order.
    std::sort(descriptors.begin(), descriptors.end(),
              [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });

    std::unordered_map<unsigned long, Endpoint> endpoints;
    for (const Descriptor& d : descriptors) {
        if (d.inode != 0) endpoints.emplace(d.inode, Endpoint{});
    }
    if (endpoints.empty()) return 0;
    std::string table;
    for (bool ipv6 : {false, true}) {
        if (!readTable(base + (ipv6 ? "/net/udp6" : "/net/udp"), table)) continue;
        collectEndpoints(table, ipv6, endpoints);
    }

    std::int32_t written = 0;
    for (const Descriptor& d : descriptors) {
        if (written == maxPorts) break;
        if (d.inode == 0) continue;
        const Endpoint& endpoint = endpoints.at(d.inode);
        // A socket in neither UDP table is TCP, Unix or another kind.
        if (!endpoint.udp) continue;
        if (endpoint.remotePort != port) continue;
        if (!matches(endpoint, address, addressLength)) continue;
        outPorts[written++] = endpoint.localPort;
    }
    return written;
}

}  // namespace

extern "C" int32_t vpn_transport_ports(int32_t pid, const uint8_t* address, size_t addressLength, uint16_t port,
                                       uint16_t* outPorts, int32_t maxPorts) {
    try {
        return transportPorts(pid, address, addressLength, port, outPorts, maxPorts);
    } catch (...) {
        // Allocation failures among them: every failure is simply no ports.
        return 0;
    }
}
