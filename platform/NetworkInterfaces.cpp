/*
 * Asks the kernel about network interfaces through getifaddrs, if_nametoindex and an ioctl. The
 * functions are independent of each other and share no state. Names are checked for length before
 * they reach a C interface that has a fixed-size name field.
 */
#include "platform/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/UniqueFd.h"

namespace platform {

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a null ifa_addr; other
        // families, such as link-layer entries, are dropped below.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[1025];
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        addresses.push_back({entry->ifa_name, family, text});
    }
    ::freeifaddrs(list);
    return addresses;
}

std::uint32_t interfaceIndex(std::string_view name) {
    std::string text(name);
    // An embedded NUL would cut the name short in c_str(), so "eth0" followed by NUL and more text
    // would find eth0. Zero is free to mean failure because real indexes start at 1.
    if (text.empty() || text.size() >= IF_NAMESIZE || text.find('\0') != std::string::npos) return 0;
    return ::if_nametoindex(text.c_str());
}

bool isInterfaceName(std::string_view name) {
    if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") return false;
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

std::optional<unsigned> interfaceFlags(std::string_view name) {
    if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) return std::nullopt;
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::nullopt;
    ifreq request{};
    // The request is zeroed and the name is at most IF_NAMESIZE - 1 bytes, so a terminator always
    // follows it.
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return std::nullopt;
    // ifr_flags is a signed short; without this cast a set top bit would spread, turning 0x8000
    // into 0xFFFF8000.
    return static_cast<unsigned short>(request.ifr_flags);
}

}  // namespace platform
