#pragma once
// The kernel's network facts as the configuration store states them: the
// links, their addresses and the default routes, read over rtnetlink, and
// the store's network keys they give.
//
//   "State:/Network/Global/IPv4" and ".../IPv6": {"PrimaryService",
//       "PrimaryInterface", "Router"} from the default route of lowest metric
//       over a link that is up and has its carrier; no default route, no key.
//   "State:/Network/Service/<link>/IPv4" and ".../IPv6": {"InterfaceName",
//       "Addresses"} for every such link that has addresses of the family.
// A service is named by its link ("en1"), so the primary service's
// addresses lie under the primary interface's name. A service lists at most
// maximumServiceAddresses of a family (primaries first), so that its value
// stays within one frame of the store however many a link holds.
//
// KernelNetwork is a plain value built from the kernel's messages: apply()
// takes one datagram of them as it came from the socket, so it reads bytes
// from outside this process and checks every length before it reads.
// RouteMonitor owns the sockets: one subscribed to the kernel's link,
// address and route announcements, and one it asks for the whole tables.
// It takes only what the kernel itself sent (the sender's port 0).
//
// Thread safety: neither type is; use each from one thread. Failures never
// throw: open() gives null, refresh() false, and a malformed message is
// skipped with the rest of its datagram.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct KernelNetwork {
    struct Link {
        std::string name;
        unsigned flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
        friend bool operator==(const Link&, const Link&) = default;
    };
    struct Address {
        int index = 0;
        int family = 0;       // AF_INET or AF_INET6
        std::string address;  // numeric text, without a scope
        bool secondary = false;
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct Route {
        int family = 0;
        int index = 0;
        std::string gateway;  // empty for a route straight onto the link
        std::uint32_t metric = 0;
        friend bool operator==(const Route&, const Route&) = default;
    };

    std::map<int, Link> links;  // by index
    std::vector<Address> addresses;
    // Only the main table's unicast default routes.
    std::vector<Route> defaultRoutes;

    // Applies every message of one datagram (new and deleted links,
    // addresses and routes; the rest is ignored). False when the datagram
    // ends a dump (NLMSG_DONE) or reports an error; `done`/`failed` tell
    // which, for a dump's reader.
    struct Outcome {
        bool done = false;
        bool failed = false;
        bool interrupted = false;  // the tables changed during a dump
    };
    Outcome apply(const void* data, std::size_t size);

    friend bool operator==(const KernelNetwork&, const KernelNetwork&) = default;
};

inline constexpr std::size_t maximumServiceAddresses = 64;

// The store's network keys and their values for these facts.
std::map<std::string, nlohmann::json> networkStoreKeys(const KernelNetwork& network);

class RouteMonitor {
public:
    // Subscribes to the kernel's announcements and reads the tables once.
    // Null when the sockets cannot be made or the tables read.
    static std::unique_ptr<RouteMonitor> open();
    ~RouteMonitor();
    RouteMonitor(const RouteMonitor&) = delete;
    RouteMonitor& operator=(const RouteMonitor&) = delete;

    // The announcements' socket, to poll for reading.
    int fd() const { return events_; }
    // Reads every announcement waiting, never blocking; true when one may
    // have changed the facts (an overrun counts, since some were lost).
    bool drain();
    // Reads the whole tables again; false (the facts kept) when the kernel
    // does not answer within two seconds.
    bool refresh();
    const KernelNetwork& network() const { return network_; }

private:
    RouteMonitor(int events, int dump) : events_(events), dump_(dump) {}
    bool dumpOne(int type, KernelNetwork& into);

    int events_;
    int dump_;
    std::uint32_t sequence_ = 0;
    KernelNetwork network_;
};

}  // namespace platform
