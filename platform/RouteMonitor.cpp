/*
 * Builds a picture of the kernel's links, addresses and default routes from rtnetlink messages and
 * turns it into store keys. Two sockets share the work: the events socket only tells that
 * something changed, and drain throws its messages away, while the dump socket carries the
 * requests and answers from which refresh builds a new picture through KernelNetwork::apply. The
 * picture therefore moves on only when refresh follows drain. open joins the event groups before
 * its first refresh, so a change during that reading still shows up in drain. networkStoreKeys
 * works on the picture alone.
 */
#include "platform/RouteMonitor.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>

#include "platform/NetworkInterfaces.h"

namespace platform {
namespace {

// Reads a value of T at `at` whatever its alignment there.
template <typename T>
T load(const std::uint8_t* at) {
    // Copying avoids a misaligned access through a cast pointer. The caller must have checked that
    // sizeof(T) bytes are there.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Calls visit(type, data, size) for each well-formed attribute in the
// block; one whose length runs past the block ends the walk.
template <typename Visit>
void attributes(const std::uint8_t* at, std::size_t size, Visit visit) {
    while (size >= sizeof(rtattr)) {
        const auto header = load<rtattr>(at);
        // rta_len counts its own header. A smaller value would make the data size below wrap
        // around, and a length of 0 would keep the walk in place.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > size) return;
        // The mask takes off the flag bits for nested and network-order data, so visitors can
        // compare plain type numbers.
        visit(static_cast<unsigned>(header.rta_type & NLA_TYPE_MASK), at + RTA_LENGTH(0),
              std::size_t{header.rta_len} - RTA_LENGTH(0));
        // Attributes start on 4-byte boundaries: "eth0" with its NUL has rta_len 4 + 5 = 9, and
        // the next one begins at 12.
        const std::size_t step = RTA_ALIGN(std::size_t{header.rta_len});
        // The last attribute may come without its padding; subtracting the step would then wrap
        // `size`.
        if (step >= size) return;
        at += step;
        size -= step;
    }
}

std::optional<std::string> addressText(int family, const std::uint8_t* data, std::size_t size) {
    // A family other than these two gets length 0 and is refused, as is data whose length does not
    // fit its family.
    const std::size_t wanted = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (wanted == 0 || size != wanted) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, data, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

// Only for attributes that hold one 32-bit number in host order; any other length gives none, and
// the callers choose the fallback.
std::optional<std::uint32_t> word(const std::uint8_t* data, std::size_t size) {
    if (size != sizeof(std::uint32_t)) return std::nullopt;
    return load<std::uint32_t>(data);
}

void link(KernelNetwork& network, const std::uint8_t* at, std::size_t size, bool added) {
    if (size < sizeof(ifinfomsg)) return;
    const auto info = load<ifinfomsg>(at);
    if (info.ifi_index <= 0) return;
    if (!added) {
        // What hangs on the link goes with it, so the picture keeps no address or route of a
        // removed link even if no message of its own arrives for them.
        network.links.erase(info.ifi_index);
        std::erase_if(network.addresses, [&](const auto& a) { return a.index == info.ifi_index; });
        std::erase_if(network.defaultRoutes, [&](const auto& r) { return r.index == info.ifi_index; });
        return;
    }
    // Creates the link or updates it in place. A message without a name attribute leaves the
    // earlier name standing.
    auto& entry = network.links[info.ifi_index];
    entry.flags = info.ifi_flags;
    // Attributes begin after the aligned header. The clamp keeps the subtraction from wrapping if
    // the aligned header were longer than the body.
    attributes(at + NLMSG_ALIGN(sizeof(ifinfomsg)), size - std::min(size, NLMSG_ALIGN(sizeof(ifinfomsg))),
               [&](unsigned type, const std::uint8_t* data, std::size_t length) {
                   if (type != IFLA_IFNAME) return;
                   std::string_view name(reinterpret_cast<const char*>(data), length);
                   name = name.substr(0, name.find('\0'));
                   // A name the product could not put into a key is no name.
                   entry.name = isInterfaceName(name) ? std::string(name) : std::string();
               });
}

void address(KernelNetwork& network, const std::uint8_t* at, std::size_t size, bool added) {
    if (size < sizeof(ifaddrmsg)) return;
    const auto info = load<ifaddrmsg>(at);
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return;
    std::optional<std::string> local, peer;
    // The header has room for only eight flag bits; IFA_FLAGS, where present, carries the full 32
    // and replaces them.
    std::uint32_t flags = info.ifa_flags;
    attributes(at + NLMSG_ALIGN(sizeof(ifaddrmsg)), size - std::min(size, NLMSG_ALIGN(sizeof(ifaddrmsg))),
               [&](unsigned type, const std::uint8_t* data, std::size_t length) {
                   if (type == IFA_LOCAL) local = addressText(info.ifa_family, data, length);
                   if (type == IFA_ADDRESS) peer = addressText(info.ifa_family, data, length);
                   if (type == IFA_FLAGS) flags = word(data, length).value_or(flags);
               });
    // IFA_LOCAL is this end's address; IFA_ADDRESS is the far end's on a
    // point-to-point link and the same address elsewhere.
    const auto text = local ? local : peer;
    // Indexes are held as int, so one that would not fit is refused before the cast.
    if (!text || info.ifa_index == 0 || info.ifa_index > static_cast<std::uint32_t>(INT32_MAX)) return;
    KernelNetwork::Address entry{static_cast<int>(info.ifa_index), info.ifa_family, *text,
                                 (flags & IFA_F_SECONDARY) != 0};
    // The secondary mark is left out of the comparison: an address whose mark changed replaces its
    // old entry and keeps its place in the order.
    auto same = [&](const KernelNetwork::Address& a) {
        return a.index == entry.index && a.family == entry.family && a.address == entry.address;
    };
    auto found = std::find_if(network.addresses.begin(), network.addresses.end(), same);
    // An address still being checked for duplicates, or found one, is no
    // address to be reached at.
    const bool usable = added && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
    // This also covers a "new address" message for a known address that has become tentative or
    // failed its check: the entry is taken out.
    if (!usable) {
        if (found != network.addresses.end()) network.addresses.erase(found);
    } else if (found != network.addresses.end()) {
        *found = entry;
    } else {
        // Appending keeps the kernel's order, which networkStoreKeys passes on.
        network.addresses.push_back(std::move(entry));
    }
}

void route(KernelNetwork& network, const std::uint8_t* at, std::size_t size, bool added) {
    if (size < sizeof(rtmsg)) return;
    const auto info = load<rtmsg>(at);
    // A destination prefix of length 0 is what makes a route the default one. Routes limited to a
    // source prefix are left out, and so are types that do not forward, such as blackhole and
    // unreachable.
    if ((info.rtm_family != AF_INET && info.rtm_family != AF_INET6) || info.rtm_dst_len != 0 || info.rtm_src_len != 0 ||
        info.rtm_type != RTN_UNICAST)
        return;
    // The header's table field is a single byte; RTA_TABLE gives the full number and takes its
    // place.
    std::uint32_t table = info.rtm_table;
    std::optional<std::uint32_t> index;
    // A route without RTA_PRIORITY counts as metric 0, ahead of every route with a higher one.
    std::uint32_t metric = 0;
    std::string gateway;
    attributes(at + NLMSG_ALIGN(sizeof(rtmsg)), size - std::min(size, NLMSG_ALIGN(sizeof(rtmsg))),
               [&](unsigned type, const std::uint8_t* data, std::size_t length) {
                   if (type == RTA_TABLE) table = word(data, length).value_or(table);
                   if (type == RTA_OIF) index = word(data, length);
                   if (type == RTA_PRIORITY) metric = word(data, length).value_or(0);
                   if (type == RTA_GATEWAY) gateway = addressText(info.rtm_family, data, length).value_or("");
                   // A route over several next hops: its first one stands for it.
                   if (type == RTA_MULTIPATH && !index && length >= sizeof(rtnexthop)) {
                       const auto hop = load<rtnexthop>(data);
                       // Leaves the visitor only, not route(). If no other attribute supplies an
                       // index, the route is dropped after the walk.
                       if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > length || hop.rtnh_ifindex <= 0) return;
                       index = static_cast<std::uint32_t>(hop.rtnh_ifindex);
                       // The hop's own attributes follow its header. The walk is bounded by
                       // rtnh_len, not by the whole attribute, so a second hop's gateway cannot
                       // replace the first one's.
                       attributes(data + RTNH_ALIGN(sizeof(rtnexthop)),
                                  hop.rtnh_len - std::min<std::size_t>(hop.rtnh_len, RTNH_ALIGN(sizeof(rtnexthop))),
                                  [&](unsigned inner, const std::uint8_t* value, std::size_t valueLength) {
                                      if (inner == RTA_GATEWAY)
                                          gateway = addressText(info.rtm_family, value, valueLength).value_or("");
                                  });
                   }
               });
    // Tested after the walk because attributes may come in any order and RTA_TABLE can still
    // change the table.
    if (table != RT_TABLE_MAIN || !index || *index == 0 || *index > static_cast<std::uint32_t>(INT32_MAX)) return;
    KernelNetwork::Route entry{info.rtm_family, static_cast<int>(*index), std::move(gateway), metric};
    // An equal route is not added twice, and the removal of one that is not held changes nothing.
    auto found = std::find(network.defaultRoutes.begin(), network.defaultRoutes.end(), entry);
    if (!added) {
        if (found != network.defaultRoutes.end()) network.defaultRoutes.erase(found);
    } else if (found == network.defaultRoutes.end()) {
        network.defaultRoutes.push_back(std::move(entry));
    }
}

// A link that can carry traffic now: up, with its carrier, not loopback,
// with a name that may go into a key.
bool usable(const KernelNetwork::Link& link) {
    return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) && !(link.flags & IFF_LOOPBACK) && !link.name.empty();
}

}  // namespace

// Applies one datagram, which may hold several messages, to this picture. A dump spreads over many
// datagrams, so the caller goes on until `done`, and must throw the picture away on `failed` or
// `interrupted`.
KernelNetwork::Outcome KernelNetwork::apply(const void* data, std::size_t size) {
    Outcome outcome;
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size >= sizeof(nlmsghdr)) {
        const auto header = load<nlmsghdr>(at);
        // nlmsg_len includes the header. A length below that, or past the datagram, ends the walk,
        // because the start of the next message is then unknown.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size) break;
        // The kernel sets this flag when a table changed while it was being dumped, so entries may
        // be missing or doubled. The walk goes on and the caller decides.
        if (header.nlmsg_flags & NLM_F_DUMP_INTR) outcome.interrupted = true;
        const std::uint8_t* body = at + NLMSG_HDRLEN;
        const std::size_t length = header.nlmsg_len - NLMSG_HDRLEN;
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                outcome.done = true;
                return outcome;
            // The same type with error code 0 would be an acknowledgement, but dumpOne does not
            // ask for one, so it is taken as a failure here.
            case NLMSG_ERROR:
                outcome.failed = true;
                return outcome;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                link(*this, body, length, header.nlmsg_type == RTM_NEWLINK);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                address(*this, body, length, header.nlmsg_type == RTM_NEWADDR);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                route(*this, body, length, header.nlmsg_type == RTM_NEWROUTE);
                break;
            default:
                break;
        }
        const std::size_t step = NLMSG_ALIGN(std::size_t{header.nlmsg_len});
        if (step >= size) break;
        at += step;
        size -= step;
    }
    return outcome;
}

std::map<std::string, nlohmann::json> networkStoreKeys(const KernelNetwork& network) {
    std::map<std::string, nlohmann::json> keys;
    for (const auto& [family, name] : {std::pair{AF_INET, "IPv4"}, std::pair{AF_INET6, "IPv6"}}) {
        const KernelNetwork::Route* best = nullptr;
        for (const auto& candidate : network.defaultRoutes) {
            if (candidate.family != family) continue;
            auto link = network.links.find(candidate.index);
            // A route through a link that is down does not compete: with metric 100 on an
            // unplugged cable and 600 on a working wireless link, the second wins.
            if (link == network.links.end() || !usable(link->second)) continue;
            // Lower metric first, then lower index: (100, 3) beats both (100, 5) and (600, 2). The
            // index makes the choice independent of the order in which routes arrived.
            if (!best || std::tie(candidate.metric, candidate.index) < std::tie(best->metric, best->index))
                best = &candidate;
        }
        if (best) {
            // at() finds the link because the candidate passed the lookup above, and usable() has
            // made sure its name is not empty.
            const auto& interface = network.links.at(best->index).name;
            nlohmann::json value = {{"PrimaryService", interface}, {"PrimaryInterface", interface}};
            // A route straight onto a link, such as a tunnel, has no gateway; the entry is then
            // left out instead of being set to an empty string.
            if (!best->gateway.empty()) value["Router"] = best->gateway;
            keys["State:/Network/Global/" + std::string(name)] = std::move(value);
        }
        for (const auto& [index, link] : network.links) {
            if (!usable(link)) continue;
            // The link's primary addresses first, each in the kernel's order.
            nlohmann::json addresses = nlohmann::json::array();
            // Both passes share one limit, so secondary addresses get only the places that primary
            // ones leave.
            for (bool secondary : {false, true})
                for (const auto& entry : network.addresses)
                    if (entry.index == index && entry.family == family && entry.secondary == secondary &&
                        addresses.size() < maximumServiceAddresses)
                        addresses.push_back(entry.address);
            // No key at all for a family in which the link has no address, rather than a key with
            // an empty list.
            if (addresses.empty()) continue;
            keys["State:/Network/Service/" + link.name + "/" + name] = {{"Addresses", std::move(addresses)},
                                                                        {"InterfaceName", link.name}};
        }
    }
    return keys;
}

namespace {

// recvfrom cuts a datagram that does not fit the buffer, so this must stay above the largest one
// the kernel sends.
constexpr std::size_t receiveBuffer = 64 * 1024;

int dumpSocket() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    // Two seconds for each receive, not for the whole dump. When they pass without an answer the
    // receive fails, and dumpOne with it, so a silent socket cannot block refresh for good.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// One datagram from the kernel into `buffer`; its size, 0 for one another
// process sent, -1 with errno.
ssize_t receiveFromKernel(int fd, std::vector<std::uint8_t>& buffer, int flags) {
    sockaddr_nl from{};
    socklen_t length = sizeof from;
    ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return -1;
    // The kernel sends from port id 0. Another local process can also address this socket, and its
    // messages must not change the picture or count as an event.
    if (length != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return 0;
    return got;
}

}  // namespace

std::unique_ptr<RouteMonitor> RouteMonitor::open() {
    int events = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (events < 0) return nullptr;
    // Room for a burst (a link with many addresses and routes going); an
    // overrun is survived by reading the tables again.
    int room = 1 << 20;
    // The forced size goes past the system's limit but needs privilege; without it the plain
    // option asks for the same 1 MiB and the kernel caps it.
    if (::setsockopt(events, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(events, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    // One group for each kind of change the picture depends on, in both families.
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(events, reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
        ::close(events);
        return nullptr;
    }
    int dump = dumpSocket();
    if (dump < 0) {
        ::close(events);
        return nullptr;
    }
    // The monitor owns both sockets from here, so a failed first refresh closes them through the
    // destructor.
    std::unique_ptr<RouteMonitor> monitor(new RouteMonitor(events, dump));
    if (!monitor->refresh()) return nullptr;
    return monitor;
}

RouteMonitor::~RouteMonitor() {
    ::close(events_);
    // dump_ is -1 after a refresh that could not open a new socket.
    if (dump_ >= 0) ::close(dump_);
}

bool RouteMonitor::drain() {
    std::vector<std::uint8_t> buffer(receiveBuffer);
    bool changed = false;
    for (;;) {
        ssize_t got = receiveFromKernel(events_, buffer, MSG_DONTWAIT);
        if (got > 0) changed = true;
        // A datagram from another process (0) is taken off the queue without counting as a change.
        if (got >= 0) continue;
        if (errno == EINTR) continue;
        // The queue overran and messages were lost. What they said is unknown, so it counts as a
        // change; reading goes on, as the socket still works and may hold more.
        if (errno == ENOBUFS) {
            changed = true;
            continue;
        }
        // Usually EAGAIN, the queue being empty; any other error ends the reading in the same way.
        return changed;
    }
}

bool RouteMonitor::dumpOne(int type, KernelNetwork& into) {
    // The request's body is the family's header, all zero: every family,
    // every link.
    struct {
        nlmsghdr header;
        // Sized for ifinfomsg, the largest of the three headers; nlmsg_len tells the kernel how
        // much of it counts.
        std::uint8_t body[sizeof(ifinfomsg)];
    } request{};
    const std::size_t body = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                             : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                   : sizeof(rtmsg);
    // Header and body together: 16 + 16 = 32 bytes for links, 16 + 8 = 24 for addresses, 16 + 12 =
    // 28 for routes.
    request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body));
    request.header.nlmsg_type = static_cast<std::uint16_t>(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Numbers the request, but answers are not matched against it. Dumps stay apart because each
    // is read to its end or its socket is replaced.
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(dump_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    std::vector<std::uint8_t> buffer(receiveBuffer);
    for (;;) {
        ssize_t got = receiveFromKernel(dump_, buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) continue;
        auto outcome = into.apply(buffer.data(), static_cast<std::size_t>(got));
        // `into` may be half filled at this point; refresh drops it.
        if (outcome.failed || outcome.interrupted) return false;
        if (outcome.done) return true;
    }
}

bool RouteMonitor::refresh() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt starts empty, so nothing from a broken dump is mixed into the next.
        KernelNetwork fresh;
        if (dumpOne(RTM_GETLINK, fresh) && dumpOne(RTM_GETADDR, fresh) && dumpOne(RTM_GETROUTE, fresh)) {
            // The old picture is replaced only when all three dumps are complete; after a failure
            // the last whole one stays in place.
            network_ = std::move(fresh);
            return true;
        }
        // A reply left over from the failed dump would be read as part of
        // the next: a new socket starts clean.
        ::close(dump_);
        dump_ = dumpSocket();
        // A later refresh can still recover: its first request fails on the descriptor -1, and
        // this same path then opens a new socket.
        if (dump_ < 0) return false;
    }
    return false;
}

}  // namespace platform
