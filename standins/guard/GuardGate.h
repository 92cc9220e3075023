#pragma once
// The guard's gate, enforced: the kill switch as nftables rules in the tables
// `inet velko_guard` and `bridge velko_guard`, which nothing else touches
// (platform/Nftables.h), changed together in one transaction.
//
// While the content filter of session protection is on (the host's saved
// filter configuration, enabled, naming the guard's packet provider, in a
// document and folder that are root's and that no one else may write:
// Brisko/FilterStore.h says how the app changes it) and the
// gate is closed, every packet is dropped, in and out and forwarded, on every
// interface, whichever links exist now or come up later, except:
//   - loopback;
//   - the captured tunnel interface (its rule counts what it carried), and
//     what is forwarded into or out of it;
//   - the tunnel transport: the prepared protocol to the server's address and
//     port, on the prepared interface from its prepared source address (when
//     one was given), from root's sockets only (the engine runs as root) and
//     from the engine's own ports once the helper named them; and the
//     server's answers to them. A network change moves it with the helper's
//     next prepare on the new link; until then the new link carries nothing
//     of it;
//   - the flows the split-flow broker was granted, each both ways, on the
//     prepared interface;
//   - what a link needs to come up and reach the server at all, held to the
//     link: IPv6 neighbour discovery (router solicitations and advertisements
//     among them, without which an IPv6 link has no router) with hop limit
//     255, between unspecified, link-local, link multicast (ff02::/16) and
//     on-link addresses; and DHCP, without which a link that appears during a
//     network change never gets the address the transport must move to: from
//     root's sockets, v4 68 -> 67 to the broadcast address or an on-link
//     server, v6 546 -> 547 from a link-local address to ff02::1:2, and the
//     servers' answers to the client's port. On-link is what the kernel's
//     routes without a gateway name, on every link but loopback and the
//     tunnel (none wider than a /8 or a /32); the guard follows their changes
//     at its next look (GuardGate::followFilter). A DHCP server behind a
//     relay is not on-link: its client renews by broadcast.
// Bridged frames pass the inet table only when br_netfilter hands them to it;
// the bridge table drops every frame bridged between two ports (but into or
// out of the tunnel) whatever br_netfilter says, on every bridge and every
// port, one added later included, and every frame to or from this machine's
// own bridges that carries neither IP (which the inet table then judges),
// ARP nor PPPoE, but the bridges' own control frames.
// So a link that appears later is blocked from its first packet, a machine
// bridged onto a link gets nothing through, and a socket bound to another
// link (SO_BINDTODEVICE) gains nothing. Root's own traffic is blocked too,
// but root can remove the tables: the gate does not hold against root. Nor
// does it see what another network namespace sends straight out of a link of
// this one's (a macvlan or ipvlan device on it): only a netdev hook on that
// link would.
//
// Life of the gate:
//   prepare     closes it, holds the transport to the interface and address
//               the call names, and starts a session (a new session each time:
//               the engine the helper starts after it is captured anew)
//   capture     opens the tunnel interface the engine carries the tunnel on
//   closeGate   the engine stopped: the session's exceptions go, the gate
//               stays closed (traffic stays blocked) until released
//   release     (releaseBootGate) opens a gate that no session holds
//   filter off  (the user restored the internet or turned protection off)
//               opens the gate and ends the session
// The gate is kept in a state file (0600, written atomically), and the table
// stays in the kernel when the guard ends, so stopping or killing the guard
// lets nothing through. A guard that starts finds its gate again: from the
// same boot as it was, from an earlier boot without the session (whose tunnel
// is gone), closed until released.
//
// Every answer is what nft did: a change whose table did not load answers
// false, and the gate in memory then still says what the kernel holds.
// Thread safety: every operation takes the gate's lock, nft runs included.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velko_guard {

inline constexpr std::string_view tableName = "velko_guard";

class GuardGate {
public:
    struct Flow {
        std::uint8_t proto = 6;
        std::uint16_t local = 0;
        std::string peer;  // IPv4, dotted
        std::uint16_t port = 0;
    };
    struct Session {
        std::string endpoint;  // the server's address, numeric
        std::uint16_t port = 0;
        std::uint8_t proto = 17;
        std::set<std::uint16_t> ports;
        std::optional<std::string> source;  // the prepared link's address, numeric
        std::optional<std::string> tunnel;
        std::map<std::string, Flow> grants;  // by flow id
    };

    // Reads the state file and re-imposes what it holds.
    GuardGate(std::filesystem::path stateFile, std::string bootID);

    // The source is the interface's address (4 or 16 bytes); all zeros, or
    // another family than the endpoint's, holds the transport to the
    // interface alone.
    bool prepare(std::uint32_t interfaceIndex, const std::vector<std::uint8_t>& source,
                 const std::vector<std::uint8_t>& endpoint, std::uint16_t port, std::uint8_t proto);
    bool transportPorts(const std::vector<std::uint16_t>& ports);
    bool capture(std::uint32_t interfaceIndex);
    bool healthy();
    bool closeGate();
    bool grant(const std::string& flow, std::uint8_t proto, std::uint16_t local, std::uint32_t peer,
               std::uint16_t port);
    void revoke(const std::string& flow);
    bool releaseBootGate();
    // Opens the gate once the content filter is off, and follows the links'
    // networks while it is closed; run it now and then.
    void followFilter();

    // At most this many granted flows at once.
    static constexpr std::size_t maxGrants = 1024;

    // The links' own networks (prefixes, numeric) that DHCP and neighbour
    // discovery may reach: the kernel's routes without a gateway.
    struct OnLink {
        std::set<std::string> v4;
        std::set<std::string> v6;
        friend bool operator==(const OnLink&, const OnLink&) = default;
    };
    static OnLink onLink(const std::optional<std::string>& tunnel);

    // The inet table's body for a gate whose transport is held to `interface`.
    static std::string rules(const std::string& interface, const std::optional<Session>& session,
                             const OnLink& onLink = {});
    // The bridge table's body.
    static std::string bridgeRules(const std::optional<Session>& session);
    // Whether the host's saved filter configuration is on and the guard's,
    // in root's document; any other document counts as none. (Where the
    // sandbox root lies in a user's folder, as the demo's does, that user
    // could move the whole tree aside: the check holds on a real root.)
    static bool filterOn();

private:
    bool apply(std::optional<std::string> interface, bool closed, std::optional<Session> session);
    void save() const;

    std::mutex lock_;
    std::filesystem::path stateFile_;
    std::string bootID_;
    std::optional<std::string> interface_;
    bool closed_ = false;
    std::optional<Session> session_;
    OnLink onLink_;
};

}  // namespace velko_guard
