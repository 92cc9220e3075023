#pragma once
// The helper's queries and commands on the system's network configuration:
// flushing the DNS cache, checking that nothing on the machine collides with
// the tunnel's address ranges (and waiting for that to clear after a stop),
// the console user, and the physical uplink.
//
// Stateless; every function may run on any thread. The tools it starts
// (dscacheutil, killall, route) run synchronously on the calling thread
// through platform::toolPath, with an exact environment and a deadline.
// Network facts and the console user come from the dynamic store; interface
// addresses from the kernel.
#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string_view>

#include "Brisko/Brand.h"
#include "Brisko/VPNIPAddress.h"
#include "SentrelKit/PhysicalNetwork.h"

namespace SentrelKit::MacNetwork {

// "State:/Network/Service/com.velkovpn.desktop/DNS"
inline constexpr std::string_view dnsKey = Brisko::Brand::dnsKey;

// True for a name the kernel gives a network interface
// (platform::isInterfaceName: "eth0", "enp3s0", "wlp2s0", "wlan0", ...)
// other than loopback's and the tunnel's own ("lo", "utun..."): the names the
// helper may treat as a physical uplink. A pure check of the name.
bool isPhysicalInterfaceName(std::string_view name);
// The name check, and where the kernel has an interface of that name, that
// it is neither a loopback nor a point-to-point link (a tunnel).
bool isPhysicalInterface(std::string_view name);

// Runs "dscacheutil -flushcache", then "killall -HUP mDNSResponder". A tool
// that cannot be started is skipped; never fails.
void flushDNSCache();

// True when the address lies in the tunnel's IPv4 /30 or IPv6 /126.
bool conflicts(const Brisko::VPNIPAddress& address);
// True when "route -n get" exited with 0 and a line of its output is exactly
// the two fields "interface:" and a name starting with "utun".
bool conflicts(std::string_view routeOutput, int exitStatus);

// Throws HelperFailureException: networkUnavailable when the interface
// addresses cannot be listed, conflictingNetwork for a tunnel-range address
// on any interface or a route to 1.1.1.1 or 2001:4860:4860::8888 over a
// "utun" interface. A route tool that cannot be started throws its
// CommandLaunchError unchanged.
void checkCollisions();

// Repeats checkCollisions() every 25 ms while it reports a collision, until
// the time-out; returns at once, checking nothing, for a time-out of 0.
// Never fails.
void waitForTeardown(std::chrono::milliseconds timeout);

// The console user's id: none without one, for "loginwindow" and for a
// user id below 501. Never fails.
std::optional<uid_t> consoleUID();

// The primary interface, its router and (for IPv4) its first address, from
// the store's global IPv4 entry or else its IPv6 one (on Linux the store
// keeps them as the kernel's default routes and addresses are; each change
// is read at the next call, as the store notifies it). Throws
// HelperFailureException: networkUnavailable without a store or a usable
// entry, conflictingNetwork when the primary interface is not a physical one
// (isPhysicalInterface: a loopback, a tunnel, a name no kernel gives).
PhysicalNetwork physical();

}  // namespace SentrelKit::MacNetwork
