/*
 * Ties descriptors to UDP addresses through the socket inode that two parts of procfs share.
 * processDescriptors takes the inode from the links in the process's fd folder, sizing its list
 * from a first count and fetching again with twice the room when the list comes out full.
 * udpSockets loads each UDP table whole with readTable and has collect keep the rows whose inode
 * the caller passed in. Nothing is kept between calls, so the two results show different moments
 * and a socket may be in one and not in the other.
 */
#include "platform/ProcessSockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

// One bound for two uses: the room for entries in processDescriptors and the text of one table in
// readTable.
constexpr std::size_t bufferLimit = 64u * 1024u * 1024u;
// In bytes, so 1024 / 8 = 128 spare entries for descriptors opened between the count and the
// listing.
constexpr std::size_t headRoom = 1024;
constexpr std::size_t entrySize = 8;  // a descriptor number and its type, as counted by the list

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

// Lists at most `capacity` descriptors. False when the folder cannot be read.
bool listDescriptors(const std::string& folder, std::size_t capacity, std::vector<ProcessDescriptor>& out) {
    // A repeated fetch starts over from an empty list; entries of the cut-off one must not stay,
    // or they would appear twice.
    out.clear();
    Directory dir(::opendir(folder.c_str()));
    if (!dir) return false;
    const int dirFd = ::dirfd(dir.get());
    while (out.size() < capacity) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Drops "." and "..", where strtol reads no digit and leaves end at the start of the name.
        if (end == entry->d_name || *end != '\0' || fd < 0) continue;
        char target[64];
        // readlinkat writes no terminator, so one byte is kept back for it. A target longer than
        // 63 bytes is cut, which does no harm: only the short "socket:[...]" form is looked at.
        // When the link cannot be read the inode stays 0 and the descriptor is still listed, as
        // one that is not a socket.
        const ssize_t length = ::readlinkat(dirFd, entry->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (length > 0) {
            target[length] = '\0';
            // "socket:[12345]"
            if (std::strncmp(target, "socket:[", 8) == 0) inode = std::strtoul(target + 8, nullptr, 10);
        }
        out.push_back({static_cast<int>(fd), inode});
    }
    return true;
}

// Gives a size hint only. A folder that cannot be opened counts as 0 here, and listDescriptors
// then reports the failure when it opens the folder itself.
std::size_t countDescriptors(const std::string& folder) {
    Directory dir(::opendir(folder.c_str()));
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    return count;
}

// Reads a procfs table whole. procfs reports no size, so the buffer doubles
// until a read ends short of it, within the limit.
bool readTable(const std::string& path, std::string& out) {
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::size_t size = 64 * 1024;
    for (;;) {
        // A full buffer may hide more text, so it doubles. From 64 KiB, ten doublings reach
        // exactly 64 MiB, which is still allowed; the next one gives up.
        if (out.size() == size) {
            size *= 2;
            if (size > bufferLimit) return false;
        }
        const std::size_t used = out.size();
        out.resize(size);
        const ssize_t got = ::read(fd.get(), out.data() + used, size - used);
        // On failure `out` may hold part of the table and padding, so the caller must look at the
        // result before the text.
        if (got < 0) return false;
        out.resize(used + static_cast<std::size_t>(got));
        // A short read is not taken for the end: only a read of 0 bytes is, after the padding has
        // been trimmed off.
        if (got == 0) return true;
    }
}

bool parseHex(std::string_view text, std::uint32_t& value) {
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing.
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
        // "0035" goes 0, 0, 3, 3 * 16 + 5 = 53.
        value = value << 4 | digit;
    }
    return true;
}

// "0100007F:0035" or 32 hex digits and a port. The kernel prints each 32-bit
// word of the address as the number it holds in memory, so copying the
// number back gives the bytes in network order on any byte order.
bool parseAddress(std::string_view text, bool ipv6, std::uint8_t* bytes, std::uint16_t& port) {
    const std::size_t digits = ipv6 ? 32 : 8;
    // The 5 is the colon and four port digits: 8 + 5 = 13 characters for the IPv4 example. Four
    // hex digits also mean that the port fits its 16 bits.
    if (text.size() != digits + 5 || text[digits] != ':') return false;
    for (std::size_t word = 0; word < digits / 8; ++word) {
        std::uint32_t value;
        if (!parseHex(text.substr(word * 8, 8), value)) return false;
        // On a little-endian machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
        // `bytes` needs room for 4 or 16 bytes by family.
        std::memcpy(bytes + word * 4, &value, 4);
    }
    std::uint32_t portValue;
    if (!parseHex(text.substr(digits + 1), portValue)) return false;
    port = static_cast<std::uint16_t>(portValue);
    return true;
}

// Adds the table's sockets whose inode is among `inodes`.
void collect(std::string_view rest, bool ipv6, const std::unordered_set<unsigned long>& inodes,
             std::vector<UdpSocket>& out) {
    // The table's first line holds column titles, not a socket.
    bool header = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline uses up all the rest, so the loop ends.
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
        // Of the ten fields, 1 is the local address, 2 the remote one and 9 the inode. A shorter
        // row is skipped, and columns after the tenth are not split.
        if (count < 10) continue;
        const std::string inodeText(fields[9]);
        char* stop = nullptr;
        const unsigned long inode = std::strtoul(inodeText.c_str(), &stop, 10);
        // Inode 0 is refused even if the caller's set holds it, since a ProcessDescriptor uses 0
        // for "not a socket".
        if (stop == inodeText.c_str() || *stop != '\0' || inode == 0 || !inodes.contains(inode)) continue;
        UdpSocket socket;
        socket.inode = inode;
        socket.ipv6 = ipv6;
        // The local address is parsed to check the field and reach its port; the bytes themselves
        // are not kept.
        std::uint8_t local[16];
        if (!parseAddress(fields[1], ipv6, local, socket.localPort)) continue;
        std::uint8_t remote[16] = {};
        if (!parseAddress(fields[2], ipv6, remote, socket.remotePort)) continue;
        if (ipv6)
            std::memcpy(socket.remote.data(), remote, 16);
        else
            std::memcpy(socket.remote.data() + 12, remote, 4);
        out.push_back(socket);
    }
}

}  // namespace

std::optional<std::vector<ProcessDescriptor>> processDescriptors(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<ProcessDescriptor> descriptors;
    // Ten descriptors give 10 * 8 + 1024 = 1104 bytes, room for 138 entries.
    std::size_t size = countDescriptors(folder) * entrySize + headRoom;
    for (int fetch = 1;; ++fetch) {
        if (size > bufferLimit) return std::nullopt;
        const std::size_t capacity = size / entrySize;
        descriptors.reserve(capacity);
        if (!listDescriptors(folder, capacity, descriptors)) return std::nullopt;
        // A full list may have been cut off; the third fetch is used as it is.
        if (descriptors.size() < capacity || fetch == 3) break;
        // Continuing that example, 2208 bytes make room for 276 entries.
        size *= 2;
    }
    // procfs lists descriptors in ascending order; sorting keeps that
    // promise whatever the directory order.
    std::sort(descriptors.begin(), descriptors.end(),
              [](const ProcessDescriptor& a, const ProcessDescriptor& b) { return a.fd < b.fd; });
    return descriptors;
}

std::vector<UdpSocket> udpSockets(pid_t pid, const std::unordered_set<unsigned long>& inodes) {
    std::vector<UdpSocket> sockets;
    // With no inodes to look for no row could match, so the tables are not read.
    if (pid <= 0 || inodes.empty()) return sockets;
    const std::string base = "/proc/" + std::to_string(pid);
    std::string table;
    for (bool ipv6 : {false, true}) {
        if (!readTable(base + (ipv6 ? "/net/udp6" : "/net/udp"), table)) continue;
        collect(table, ipv6, inodes, sockets);
    }
    return sockets;
}

}  // namespace platform
