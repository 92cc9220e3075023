#pragma once
// The machine's interface addresses and interface indexes, as the kernel
// reports them now (getifaddrs, if_nametoindex). Stateless and safe from any
// thread; nothing is cached, so every call sees the current interfaces.
#include <sys/socket.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct InterfaceAddress {
    std::string interface;   // the interface's name ("en0")
    int family = AF_UNSPEC;  // AF_INET or AF_INET6
    // The address in numeric form, with an IPv6 scope ("fe80::1%en0") as the
    // system formats it.
    std::string address;
};

// Every IPv4 and IPv6 address of every interface, in the kernel's order.
// None when the list cannot be read; addresses that cannot be formatted are
// left out.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// The interface's index, or 0 when no interface has that name.
std::uint32_t interfaceIndex(std::string_view name);

// A name as the kernel gives interfaces ("eth0", "enp3s0", "wlp2s0",
// "wlan0", "enx00e04c680001", "eth0.100", "br-lan"): 1 to 15 bytes (the
// kernel's IFNAMSIZ less its terminator), neither "." nor "..", with none of
// '/', ':' and white space, which the kernel refuses too. A name goes into
// rule and configuration texts, so of what else the kernel allows only
// ASCII letters, digits, '-', '_' and '.' are accepted; a quote, a brace or
// any byte outside ASCII is refused.
bool isInterfaceName(std::string_view name);

// The kernel's flags of the interface now (IFF_UP, IFF_LOOPBACK,
// IFF_POINTOPOINT, ...; SIOCGIFFLAGS), or none when no interface has that
// name or it cannot be asked.
std::optional<unsigned> interfaceFlags(std::string_view name);

}  // namespace platform
