/*
 * Checks the way from netlink messages to store keys: Datagram builds raw messages,
 * KernelNetwork::apply turns them into links, addresses and default routes, and networkStoreKeys
 * derives the State:/Network values from those. The first tests need no kernel, as they feed
 * hand-made bytes. The later ones run in a private network namespace, where `ip` commands change
 * real tables and either a RouteMonitor or a store process has to follow. They poll with a
 * deadline, because announcements arrive asynchronously.
 */
#include "platform/RouteMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/DynamicStore.h"
#include "platform/tests/DynamicStoreProcess.h"
#include "platform/tests/NetworkNamespace.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::KernelNetwork;
using Keys = std::map<std::string, nlohmann::json>;

// Netlink messages as the kernel lays them out, one datagram of them.
class Datagram {
public:
    // Opens a new message with its header and the fixed struct of its type. The length field stays
    // zero until finish() knows where the message ends, so attributes can be chained after it.
    template <typename Fixed>
    Datagram& message(std::uint16_t type, const Fixed& fixed) {
        // The previous message has to be closed before start_ moves on, or its length would stay
        // zero.
        finish();
        start_ = bytes_.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        append(&header, sizeof header);
        append(&fixed, sizeof fixed);
        return *this;
    }
    Datagram& attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr header{};
        header.rta_type = type;
        // The length counts the attribute's header and data but not the padding append() adds:
        // "lo" with its terminator is 3 bytes, so rta_len is 7 while the attribute takes up 8.
        header.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        append(&header, sizeof header);
        append(data, size);
        return *this;
    }
    Datagram& text(std::uint16_t type, const std::string& value) {
        // Netlink strings carry their terminating zero, hence the extra byte.
        return attribute(type, value.c_str(), value.size() + 1);
    }
    Datagram& word(std::uint16_t type, std::uint32_t value) { return attribute(type, &value, sizeof value); }
    Datagram& address(std::uint16_t type, const std::string& value) {
        std::uint8_t raw[16] = {};
        // A colon decides the family, which is enough to tell the literals of these tests apart.
        // It also sets the size sent: 16 bytes for IPv6, 4 for IPv4.
        const bool six = value.find(':') != std::string::npos;
        ::inet_pton(six ? AF_INET6 : AF_INET, value.c_str(), raw);
        return attribute(type, raw, six ? 16 : 4);
    }
    // The default flags describe a link that is up and has its carrier. Sending the same index
    // again with other flags models a change of state.
    Datagram& link(int index, const std::string& name, unsigned flags = IFF_UP | IFF_RUNNING,
                   std::uint16_t type = RTM_NEWLINK) {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        return message(type, info).text(IFLA_IFNAME, name);
    }
    // Announces an address, or its removal with RTM_DELADDR. The flags go into the 32-bit
    // IFA_FLAGS attribute, and the older 8-bit field in the fixed struct stays zero.
    Datagram& addr(int index, const std::string& value, std::uint32_t flags = 0, std::uint16_t type = RTM_NEWADDR) {
        ifaddrmsg info{};
        info.ifa_family = value.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        info.ifa_index = static_cast<std::uint32_t>(index);
        message(type, info).address(IFA_ADDRESS, value);
        // For IPv4 the kernel sends the interface's own address as IFA_LOCAL; IFA_ADDRESS is the
        // peer's on a point-to-point link. Here both are the same.
        if (info.ifa_family == AF_INET) address(IFA_LOCAL, value);
        return word(IFA_FLAGS, flags);
    }
    // A destination length of 0 makes this a default route. Other lengths and tables are used to
    // build routes that must be ignored.
    Datagram& route(int index, const std::string& gateway, std::uint32_t metric, std::uint16_t type = RTM_NEWROUTE,
                    unsigned char destinationLength = 0, unsigned char table = RT_TABLE_MAIN) {
        rtmsg info{};
        info.rtm_family = gateway.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        info.rtm_dst_len = destinationLength;
        info.rtm_table = table;
        info.rtm_type = RTN_UNICAST;
        message(type, info).word(RTA_OIF, static_cast<std::uint32_t>(index)).word(RTA_PRIORITY, metric);
        return address(RTA_GATEWAY, gateway);
    }
    // Closes the last message first, so the result is complete. More messages may still be added
    // afterwards, but not more attributes to the closed one, whose length would no longer cover
    // them.
    std::vector<std::uint8_t> bytes() {
        finish();
        return bytes_;
    }

private:
    void append(const void* data, std::size_t size) {
        const auto* at = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), at, at + size);
        // Netlink aligns headers and attributes to 4 bytes. Padding with zeros after each piece
        // means the next one starts where a parser looks for it.
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    // Writes the length of the open message, if there is one. nlmsg_len is the first field of the
    // header, so the four bytes at start_ are the ones to overwrite.
    void finish() {
        if (start_ == npos) return;
        const auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &length, sizeof length);
        start_ = npos;
    }
    // Marks that no message is open; zero cannot do so, as it is the offset of the first message.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = npos;
};

// Feeds the datagram to an empty network. It is taken by value because bytes() closes the last
// message and so changes the object.
KernelNetwork applied(Datagram datagram) {
    KernelNetwork network;
    auto bytes = datagram.bytes();
    network.apply(bytes.data(), bytes.size());
    return network;
}

// The value expected under a Global key. The service has the same name as the interface, so the
// one argument fills both fields.
nlohmann::json primary(const std::string& interface, const std::string& router) {
    return {{"PrimaryService", interface}, {"PrimaryInterface", interface}, {"Router", router}};
}
nlohmann::json service(const std::string& interface, std::vector<std::string> addresses) {
    return {{"Addresses", addresses}, {"InterfaceName", interface}};
}

// Two links with addresses of both families, each with a default route.
Datagram twoLinks() {
    Datagram d;
    // The loopback link is up and has an address, yet the services test expects no key for it.
    d.link(1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK).addr(1, "127.0.0.1");
    d.link(2, "en0").addr(2, "192.168.1.10").addr(2, "fd00:1::10");
    d.link(3, "en1").addr(3, "10.9.0.10").addr(3, "fd00:2::10");
    // Routes that are no default of the main table count for nothing.
    d.route(3, "10.9.0.1", 1, RTM_NEWROUTE, 24).route(3, "10.9.0.1", 1, RTM_NEWROUTE, 0, 200);
    return d;
}

TEST(RouteMonitorKeys, FollowTheDefaultRouteOfLowestMetricOverALinkThatCarries) {
    struct Case {
        const char* what;
        Datagram routes;
        Keys globals;
    };
    // Each case starts from its own copy of twoLinks() and adds messages to it, so the cases
    // cannot affect each other and the order of messages within a case is kept.
    auto with = [](auto add) {
        Datagram d = twoLinks();
        add(d);
        return d;
    };
    std::vector<Case> cases = {
        {"the lower metric wins",
         with([](Datagram& d) { d.route(2, "192.168.1.1", 100).route(3, "10.9.0.1", 50); }),
         {{"State:/Network/Global/IPv4", primary("en1", "10.9.0.1")}}},
        {"the same metric: the lower index",
         with([](Datagram& d) { d.route(3, "10.9.0.1", 100).route(2, "192.168.1.1", 100); }),
         {{"State:/Network/Global/IPv4", primary("en0", "192.168.1.1")}}},
        {"each family by itself",
         with([](Datagram& d) { d.route(2, "192.168.1.1", 100).route(3, "fd00:2::1", 1024); }),
         {{"State:/Network/Global/IPv4", primary("en0", "192.168.1.1")},
          {"State:/Network/Global/IPv6", primary("en1", "fd00:2::1")}}},
        {"IPv6 only",
         with([](Datagram& d) { d.route(3, "fd00:2::1", 1024); }),
         {{"State:/Network/Global/IPv6", primary("en1", "fd00:2::1")}}},
        {"no default route", twoLinks(), {}},
        {"a deleted route is gone",
         with([](Datagram& d) {
             // The removal names the same link, gateway and metric as the route it takes away,
             // which leaves the route over en0 with metric 100 as the best one.
             d.route(2, "192.168.1.1", 100).route(3, "10.9.0.1", 50).route(3, "10.9.0.1", 50, RTM_DELROUTE);
         }),
         {{"State:/Network/Global/IPv4", primary("en0", "192.168.1.1")}}},
        {"a link without its carrier is passed over",
         with([](Datagram& d) { d.route(2, "192.168.1.1", 100).route(3, "10.9.0.1", 50).link(3, "en1", IFF_UP); }),
         {{"State:/Network/Global/IPv4", primary("en0", "192.168.1.1")}}},
        {"a link set down is passed over",
         with([](Datagram& d) { d.route(2, "192.168.1.1", 100).route(3, "10.9.0.1", 50).link(3, "en1", 0); }),
         {{"State:/Network/Global/IPv4", primary("en0", "192.168.1.1")}}},
        {"a deleted link takes its routes along",
         with([](Datagram& d) { d.route(3, "10.9.0.1", 50).link(3, "en1", 0, RTM_DELLINK).link(3, "en1"); }),
         {}},
    };
    for (auto& c : cases) {
        auto keys = networkStoreKeys(applied(c.routes));
        Keys globals;
        // The service keys are left out here, since both links have addresses in most cases and
        // would add keys that say nothing about the choice of route.
        for (const auto& [key, value] : keys)
            if (key.starts_with("State:/Network/Global/")) globals[key] = value;
        EXPECT_EQ(globals, c.globals) << c.what;
    }
}

TEST(RouteMonitorKeys, ServicesHoldTheAddressesOfEachLinkThatCarries) {
    Datagram d = twoLinks();
    d.addr(2, "192.168.1.11", IFA_F_SECONDARY).addr(2, "192.168.1.12");
    // An address whose duplicate check is still running or has failed is not usable, so neither
    // may be listed.
    d.addr(2, "fd00:1::99", IFA_F_TENTATIVE).addr(2, "fd00:1::98", IFA_F_DADFAILED);
    d.link(4, "en2", IFF_UP).addr(4, "10.8.0.1");  // no carrier
    d.link(5, "bad name").addr(5, "10.6.0.1");     // no name for a key
    // This was the only IPv6 address of en1, so the expected keys hold no IPv6 service for en1 at
    // all, rather than one with an empty list.
    d.addr(3, "fd00:2::10", 0, RTM_DELADDR);
    EXPECT_EQ(
        networkStoreKeys(applied(std::move(d))),
        (Keys{{"State:/Network/Service/en0/IPv4", service("en0", {"192.168.1.10", "192.168.1.12", "192.168.1.11"})},
              {"State:/Network/Service/en0/IPv6", service("en0", {"fd00:1::10"})},
              {"State:/Network/Service/en1/IPv4", service("en1", {"10.9.0.10"})}}));

    // However many addresses a link holds, its service lists the first
    // ones, the primary one first.
    Datagram many = twoLinks();
    // The suffixes 1000 to 1199 are also valid hexadecimal groups, so each makes a distinct
    // address. With the one from twoLinks() the link holds 201.
    for (int i = 0; i < 200; ++i) many.addr(3, "fd00:2::" + std::to_string(1000 + i));
    for (int i = 0; i < 100; ++i) many.addr(3, "10.9.1." + std::to_string(i), IFA_F_SECONDARY);
    auto crowded = networkStoreKeys(applied(std::move(many)));
    EXPECT_EQ(crowded.at("State:/Network/Service/en1/IPv6")["Addresses"].size(), platform::maximumServiceAddresses);
    EXPECT_EQ(crowded.at("State:/Network/Service/en1/IPv4")["Addresses"].size(), platform::maximumServiceAddresses);
    EXPECT_EQ(crowded.at("State:/Network/Service/en1/IPv4")["Addresses"][0], "10.9.0.10");

    // An address that finished its duplicate check is one.
    Datagram later = twoLinks();
    // The second announcement has no flags and must replace the tentative entry; a stale copy
    // would keep the address hidden, and an added one could list it twice.
    later.addr(3, "fd00:2::11", IFA_F_TENTATIVE).addr(3, "fd00:2::11");
    EXPECT_EQ(networkStoreKeys(applied(std::move(later))).at("State:/Network/Service/en1/IPv6"),
              service("en1", {"fd00:2::10", "fd00:2::11"}));
}

TEST(RouteMonitorParser, TakesWhatIsWholeAndSkipsTheRest) {
    Datagram d;
    d.link(2, "en0").addr(2, "192.168.1.10").route(2, "192.168.1.1", 0);
    auto whole = d.bytes();
    KernelNetwork complete;
    complete.apply(whole.data(), whole.size());
    ASSERT_EQ(complete.links.size(), 1u);
    ASSERT_EQ(complete.addresses.size(), 1u);
    ASSERT_EQ(complete.defaultRoutes.size(), 1u);

    // Every cut of the datagram keeps the whole messages before the cut.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        KernelNetwork cut;
        cut.apply(whole.data(), size);
        // The sizes stop one short of the whole datagram, so the last message is always cut and at
        // most two of the three entries can appear.
        EXPECT_LE(cut.links.size() + cut.addresses.size() + cut.defaultRoutes.size(), 2u) << size;
    }

    // A message that claims more than the datagram holds, or an attribute
    // longer than its message, is read no further.
    auto lying = whole;
    const std::uint32_t huge = 0xffffff;
    // Overwrites nlmsg_len of the first message with 16777215, far more than the datagram holds.
    // The messages behind it cannot be found either, as their start depends on that length, so the
    // network stays empty.
    std::memcpy(lying.data(), &huge, sizeof huge);
    KernelNetwork none;
    none.apply(lying.data(), lying.size());
    EXPECT_EQ(none, KernelNetwork{});

    Datagram bad;
    bad.link(2, "en0");
    auto bytes = bad.bytes();
    const std::uint16_t longer = 200;
    // This offset is the rta_len of the first attribute, right behind the netlink header and the
    // ifinfomsg. 200 exceeds the message, so the name is not read, but the link itself is still
    // recorded under index 2.
    std::memcpy(bytes.data() + NLMSG_HDRLEN + sizeof(ifinfomsg), &longer, sizeof longer);
    KernelNetwork nameless;
    nameless.apply(bytes.data(), bytes.size());
    EXPECT_EQ(nameless.links.at(2).name, "");

    // An address of the wrong length is no address.
    Datagram shortAddress;
    ifaddrmsg info{};
    info.ifa_family = AF_INET6;
    info.ifa_index = 2;
    // The struct says IPv6, which needs 16 bytes, but the attribute brings 4.
    shortAddress.message(RTM_NEWADDR, info).attribute(IFA_ADDRESS, "\x0a\x00\x00\x01", 4);
    EXPECT_TRUE(applied(std::move(shortAddress)).addresses.empty());

    // The end of a dump and an error say so.
    Datagram done;
    // The int 0 serves as the message's fixed part. Link 3 follows the end marker, so finding only
    // one link shows that reading stops there.
    done.link(2, "en0").message(NLMSG_DONE, 0).link(3, "en1");
    auto doneBytes = done.bytes();
    KernelNetwork dumped;
    auto outcome = dumped.apply(doneBytes.data(), doneBytes.size());
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(dumped.links.size(), 1u);
}

// The kernel's own tables, in a network namespace of the test.
class RouteMonitorInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Skipping in SetUp returns at once and keeps the test body from running, so no test sees
        // the null peer.
        if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
        peer = std::make_unique<platform::testing::PeerNamespace>();
        platform::testing::ipCommand("link add en0 type veth peer name pn0");
        // A veth link has its carrier only while both ends are up. The far end goes into the peer
        // namespace and is set up there, so en0 can count as a link that carries.
        peer->take("pn0");
        peer->ip("link set pn0 up");
        platform::testing::ipCommand("addr add 192.168.1.10/24 dev en0");
        platform::testing::ipCommand("link set en0 up");
        // This has to come last: the kernel accepts the gateway only once en0 is up and has an
        // address whose subnet contains 192.168.1.1.
        platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
    }
    std::unique_ptr<platform::testing::PeerNamespace> peer;
};

// Tries the condition about every 20 ms for up to 20 seconds, then once more after the deadline. A
// condition may therefore run many times, and whatever it reads or consumes happens on each try.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST_F(RouteMonitorInNamespace, ReadsTheTablesAndHearsTheirChanges) {
    auto monitor = platform::RouteMonitor::open();
    ASSERT_TRUE(monitor);
    // Nothing has been drained or refreshed yet, so open() itself must have read the tables.
    auto keys = networkStoreKeys(monitor->network());
    EXPECT_EQ(keys["State:/Network/Global/IPv4"], primary("en0", "192.168.1.1"));
    EXPECT_EQ(keys["State:/Network/Service/en0/IPv4"], service("en0", {"192.168.1.10"}));

    platform::testing::ipCommand("route replace default via 192.168.1.2 dev en0");
    EXPECT_TRUE(eventually([&] {
        // Waits up to 100 ms for the socket to become readable before draining it, and goes on
        // until drain() returns true for the change.
        pollfd ready{monitor->fd(), POLLIN, 0};
        return ::poll(&ready, 1, 100) == 1 && monitor->drain();
    }));
    ASSERT_TRUE(monitor->refresh());
    EXPECT_EQ(networkStoreKeys(monitor->network())["State:/Network/Global/IPv4"], primary("en0", "192.168.1.2"));

    // Set down, the link carries nothing: the kernel drops its routes
    // without saying so, which the tables read again show.
    platform::testing::ipCommand("link set en0 down");
    ASSERT_TRUE(monitor->refresh());
    EXPECT_EQ(networkStoreKeys(monitor->network()), Keys{});
}

// Only the kernel speaks for the kernel: a datagram another socket sends
// to the monitor's port (which only a process with the network's
// administration may) is no announcement.
TEST_F(RouteMonitorInNamespace, AnnouncementsFromAnotherSocketAreNotTaken) {
    auto monitor = platform::RouteMonitor::open();
    ASSERT_TRUE(monitor);
    // Reads out what the set-up left queued. Otherwise the drain() at the end could return true
    // for a genuine announcement.
    while (monitor->drain()) {}
    sockaddr_nl own{};
    socklen_t length = sizeof own;
    // The kernel chose the monitor's port id, so it is read back from the socket to address the
    // datagram to it directly.
    ASSERT_EQ(::getsockname(monitor->fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
    int forger = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(forger, 0);
    Datagram forged;
    forged.link(9, "en9").route(9, "10.66.0.1", 0);
    auto bytes = forged.bytes();
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid;
    ASSERT_EQ(::sendto(forger, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    ::close(forger);
    pollfd ready{monitor->fd(), POLLIN, 0};
    // Without this wait, drain() could return false merely because nothing had arrived yet, and
    // the test would prove nothing.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the forged datagram arrived";
    EXPECT_FALSE(monitor->drain());
    EXPECT_EQ(networkStoreKeys(monitor->network())["State:/Network/Global/IPv4"], primary("en0", "192.168.1.1"));
}

// The store that follows the kernel: a session that watches a key hears of
// each change of its value, and of nothing else.
TEST_F(RouteMonitorInNamespace, TheStoreFollowsTheKernelAndWritesOnlyWhatChanged) {
    platform::testing::TempFolder folder;
    platform::testing::DynamicStoreProcess store(folder / "store.sock", {"--follow-network"});
    auto session = platform::DynamicStore::open("watcher", store.socket());
    ASSERT_TRUE(session);
    const std::string global = "State:/Network/Global/IPv4";
    const std::string en1 = "State:/Network/Service/en1/IPv4";
    ASSERT_TRUE(session->setNotificationKeys({global, en1, "State:/Network/Global/IPv6"}));
    EXPECT_EQ(session->copyValue(global), primary("en0", "192.168.1.1"));

    // Changes that leave the watched values as they were: no notification.
    platform::testing::ipCommand("route add 10.20.0.0/16 via 192.168.1.1 dev en0");
    // A second address changes the service of en0, which this session does not watch, and leaves
    // the primary interface and router alone.
    platform::testing::ipCommand("addr add 192.168.1.20/24 dev en0");
    platform::testing::ipCommand("link add en1 type veth peer name pn1");
    peer->take("pn1");
    peer->ip("link set pn1 up");
    // The address is added while en1 is still down, so its service can appear only with the next
    // command, when the link comes up.
    platform::testing::ipCommand("addr add 10.9.0.10/24 dev en1");
    platform::testing::ipCommand("link set en1 up");
    // The new link's addresses are a watched key's change: its notification
    // comes after the earlier changes were read.
    EXPECT_TRUE(eventually([&] {
        auto changed = session->copyNotifiedKeys();
        // Checked on every try, so a notification for the global key fails the test even if it
        // arrives before the one for en1.
        EXPECT_EQ(std::count(changed.begin(), changed.end(), global), 0);
        return std::count(changed.begin(), changed.end(), en1) == 1;
    }));
    EXPECT_EQ(session->copyValue(en1), service("en1", {"10.9.0.10"}));

    // The default route moves with `ip` alone.
    platform::testing::ipCommand("route add default via 10.9.0.1 dev en1 metric 50");
    platform::testing::ipCommand("route del default via 192.168.1.1 dev en0");
    EXPECT_TRUE(eventually([&] { return session->copyValue(global) == primary("en1", "10.9.0.1"); }));
    EXPECT_TRUE(eventually([&] {
        auto changed = session->copyNotifiedKeys();
        return std::count(changed.begin(), changed.end(), global) == 1;
    }));

    // A link with more addresses than a service lists: its value still
    // fits the store's frame.
    std::string batch;
    // 300 distinct addresses, fd00:9::1000 to fd00:9::1299. With nodad the kernel skips the
    // duplicate check, so none of them is tentative. One batch spares starting `ip` 300 times.
    for (int i = 0; i < 300; ++i) batch += "addr add fd00:9::" + std::to_string(1000 + i) + "/64 dev en1 nodad\n";
    {
        platform::testing::TempFolder batchFolder;
        const auto file = batchFolder / "batch";
        FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_TRUE(out);
        std::fputs(batch.c_str(), out);
        // Closing flushes the text, so `ip` finds the whole batch. The enclosing block keeps
        // batchFolder alive until the command has returned.
        std::fclose(out);
        platform::testing::ipCommand("-batch " + file.string());
    }
    const std::string en1v6 = "State:/Network/Service/en1/IPv6";
    EXPECT_TRUE(eventually([&] {
        auto value = session->copyValue(en1v6);
        // The key is absent until the first address is read, and the list then grows with the
        // announcements, so the test waits for the full size.
        return value && (*value)["Addresses"].size() == platform::maximumServiceAddresses;
    }));

    // No default route left: the key goes.
    platform::testing::ipCommand("route del default via 10.9.0.1 dev en1");
    // The missing value alone could also mean a failed request; lastError(), read after
    // copyValue(), confirms that the key is gone.
    EXPECT_TRUE(eventually(
        [&] { return !session->copyValue(global) && session->lastError() == platform::DynamicStoreStatus::noKey; }));
}

}  // namespace
