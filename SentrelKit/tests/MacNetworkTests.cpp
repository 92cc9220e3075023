/*
 * Checks how the network state of the machine is judged before and during a tunnel: which uplink
 * and console user the dynamic store names, which interface names count as physical, and which
 * addresses or routes collide with the tunnel. The rule tests call functions that take their input
 * as arguments. The store tests seed a store through SystemSandbox, then read it back through
 * MacNetwork, so the sandbox has to be standing before the first read. The collision tests make
 * real links and routes, while the sandbox's log shows which command line tools were run.
 */
#include "SentrelKit/MacNetwork.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/HelperFailureOf.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/NetworkInterfaces.h"

using namespace SentrelKit;
using namespace SentrelKit::testing;

TEST(MacNetworkRules, RouteOutputConflictsOnlyThroughUtun) {
    // Columns are the route tool's output, its exit status and whether that is a conflict. The
    // value after "interface:" has to be a utun name and nothing more: tabs and a trailing
    // carriage return are trimmed, but "utun4 extra" does not count. A status of 1 voids the
    // output, even when it names utun4.
    const std::vector<std::tuple<std::string, int, bool>> rows = {
        {"   route to: 1.1.1.1\n  interface: utun4\n      flags: <UP>\n", 0, true},
        {"interface: utun4", 0, true},
        {"\t\tinterface:\tutun0\r", 0, true},
        {"  interface: en0\n", 0, false},
        {"  interface: utun4 extra\n", 0, false},
        {"  interface: utun4\n", 1, false},
        {"  interfaces: utun4\n", 0, false},
        {"", 0, false},
    };
    for (const auto& [output, status, conflict] : rows)
        EXPECT_EQ(MacNetwork::conflicts(output, status), conflict) << output << " " << status;
}

TEST(MacNetworkRules, AddressesConflictInsideTheTunnelRanges) {
    for (const char* text :
         {"172.31.254.0", "172.31.254.1", "172.31.254.3", "fd7e:7665:6c6b:6fff::1", "fd7e:7665:6c6b:6fff::3"})
        EXPECT_TRUE(MacNetwork::conflicts(*Brisko::VPNIPAddress::parse(text))) << text;
    for (const char* text : {"172.31.254.5", "172.31.253.1", "fd7e:7665:6c6b:6fff::4", "192.168.1.10", "::1"})
        EXPECT_FALSE(MacNetwork::conflicts(*Brisko::VPNIPAddress::parse(text))) << text;
}

TEST(MacNetworkStore, PhysicalNetworkFromTheStore) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
        std::optional<PhysicalNetwork> network;
        std::optional<HelperFailure> failure;
    };
    const std::vector<Row> rows = {
        {"router with a newline",
         {{"State:/Network/Global/IPv4",
           R"({"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1\n"})"},
          {"State:/Network/Service/S1/IPv4", R"({"Addresses":["  ", " 192.168.1.10\n"]})"}},
         PhysicalNetwork{"en0", "192.168.1.1", "192.168.1.10"},
         std::nullopt},
        {"address from the interface key",
         {{"State:/Network/Global/IPv4", R"({"PrimaryService":"S1","PrimaryInterface":"en1","Router":""})"},
          {"State:/Network/Interface/en1/IPv4", R"({"Addresses":["10.0.0.5"]})"}},
         PhysicalNetwork{"en1", std::nullopt, "10.0.0.5"},
         std::nullopt},
        {"IPv6 only",
         {{"State:/Network/Global/IPv6", R"({"PrimaryService":"S2","PrimaryInterface":"en0","Router":"fe80::1"})"},
          {"State:/Network/Service/S2/IPv4", R"({"Addresses":["192.168.1.10"]})"}},
         PhysicalNetwork{"en0", "fe80::1", std::nullopt},
         std::nullopt},
        {"IPv4 entry without a service",
         {{"State:/Network/Global/IPv4", R"({"PrimaryInterface":"en0"})"},
          {"State:/Network/Global/IPv6", R"({"PrimaryService":"S2","PrimaryInterface":"en2"})"}},
         PhysicalNetwork{"en2", std::nullopt, std::nullopt},
         std::nullopt},
        {"utun3",
         {{"State:/Network/Global/IPv4", R"({"PrimaryService":"S1","PrimaryInterface":"utun3"})"}},
         std::nullopt,
         HelperFailure::conflictingNetwork},
        {"a Linux uplink",
         {{"State:/Network/Global/IPv4", R"({"PrimaryService":"S1","PrimaryInterface":"wlp2s0"})"}},
         PhysicalNetwork{"wlp2s0", std::nullopt, std::nullopt},
         std::nullopt},
        {"loopback",
         {{"State:/Network/Global/IPv4", R"({"PrimaryService":"S1","PrimaryInterface":"lo"})"}},
         std::nullopt,
         HelperFailure::conflictingNetwork},
        {"a quote in the name",
         {{"State:/Network/Global/IPv4", R"({"PrimaryService":"S1","PrimaryInterface":"en\"0"})"}},
         std::nullopt,
         HelperFailure::conflictingNetwork},
        {"no entry", {}, std::nullopt, HelperFailure::networkUnavailable},
        {"not a dictionary",
         {{"State:/Network/Global/IPv4", R"(["en0"])"}},
         std::nullopt,
         HelperFailure::networkUnavailable},
    };
    for (const auto& row : rows) {
        SystemSandbox sandbox;
        std::vector<std::string> values;
        // Store contents go in as argument pairs, "--set" followed by key=value.
        for (const auto& [key, value] : row.keys) values.insert(values.end(), {"--set", key + "=" + value});
        sandbox.startStore(values);
        // A row holds either a network or a failure, and the one that is set picks the check.
        if (row.network) {
            EXPECT_EQ(MacNetwork::physical(), *row.network) << row.name;
        } else {
            EXPECT_EQ(failureOf([] { MacNetwork::physical(); }), row.failure) << row.name;
        }
    }
    // With no store running the read fails just as it does with an empty one, so callers see one
    // error for both.
    SystemSandbox noStore;
    EXPECT_EQ(failureOf([] { MacNetwork::physical(); }), HelperFailure::networkUnavailable);
}

TEST(MacNetworkRules, InterfaceNamesAreTheKernelsNamesWithoutOddCharacters) {
    // The last name here has 15 characters, the longest Linux allows for an interface. The same
    // name with one more letter is in the refused list below.
    for (const char* name : {"eth0", "enp3s0", "wlp2s0", "wlan0", "en0", "enx00e04c680001", "eth0.100", "br-lan",
                             "bridge0", "Wi_Fi", "abcdefghijklmno"})
        EXPECT_TRUE(MacNetwork::isPhysicalInterfaceName(name)) << name;
    for (const char* name : {"", "lo", "utun3", ".", "..", "abcdefghijklmnop", "en/0", "en:0", "en 0", "en0\n", "en\"0",
                             "en{0}", "wl\xC3\xA4n0"})
        EXPECT_FALSE(MacNetwork::isPhysicalInterfaceName(name)) << name;
    // The length is given because a plain C string would end at the zero byte and be tested as
    // "en", which hides the character in question.
    EXPECT_FALSE(MacNetwork::isPhysicalInterfaceName(std::string("en\0", 3)));
}

// Real links in a network namespace of their own: what the kernel names an
// uplink is one, its loopback is not, and a name it allows but that has an
// odd character stays refused.
TEST(MacNetworkKernel, LinksOfTheKernelAreJudgedByTheirNameAndKind) {
    if (::geteuid() != 0 || ::access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip";
    // The work is done in a child because unshare moves the calling process into the new
    // namespace, and the test process has to stay where it is. Test macros that fail in the child
    // would not reach the parent's results, so the outcome travels in the exit status.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Status 77 tells the parent that no namespace could be made, which it turns into a skip
        // and not a failure.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
        // Each group of checks below has its own bit, so one status can report several: 6 would
        // mean that both the odd name (2) and the loopback (4) were misjudged.
        int failures = 0;
        // veth pairs and bridges, which any kernel has.
        for (const char* command :
             {"/usr/sbin/ip link add wlp2s0 type veth peer name enx00e04c680001",
              "/usr/sbin/ip link add eth0.100 type veth peer name 'od\"d'", "/usr/sbin/ip link add br-lan type bridge",
              "/usr/sbin/ip link add abcdefghijklmno type bridge"}) {
            if (std::system(command) != 0) ::_exit(10);
        }
        for (const char* name : {"wlp2s0", "enx00e04c680001", "eth0.100", "br-lan", "abcdefghijklmno"}) {
            if (platform::interfaceIndex(name) == 0 || !MacNetwork::isPhysicalInterface(name)) failures |= 1;
        }
        // The index check proves that the kernel did create this link. Without it, the refusal
        // could come from the link being absent and the name rule would go untested.
        if (platform::interfaceIndex("od\"d") == 0 || MacNetwork::isPhysicalInterface("od\"d")) failures |= 2;
        if (MacNetwork::isPhysicalInterface("lo")) failures |= 4;
        if (!platform::interfaceFlags("lo") || platform::interfaceFlags("no-such-link")) failures |= 8;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to decode, so this must hold before WEXITSTATUS
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MacNetworkStore, ConsoleUserIsARegularUser) {
    // The loginwindow row has an acceptable UID and is refused by its name, while svc is refused
    // by UID 500, one below the 501 that passes. A missing GID or name is not what decides the -1
    // row, as the UID itself is out of range.
    const std::vector<std::pair<std::string, std::optional<uid_t>>> rows = {
        {R"({"Name":"loginwindow","UID":501,"GID":20})", std::nullopt},
        {R"({"Name":"root","UID":0,"GID":0})", std::nullopt},
        {R"({"Name":"svc","UID":500,"GID":20})", std::nullopt},
        {R"({"Name":"anna","UID":501,"GID":20})", 501},
        {R"({"Name":"anna","UID":-1})", std::nullopt},
        {R"("anna")", std::nullopt},
    };
    for (const auto& [user, uid] : rows) {
        SystemSandbox sandbox;
        sandbox.startStore({"--set", std::string(platform::consoleUserKey) + "=" + user});
        EXPECT_EQ(MacNetwork::consoleUID(), uid) << user;
    }
    SystemSandbox empty;
    // A running store without the key and no store at all both mean that nobody is at the console.
    // Neither is an error here, unlike for the physical network.
    empty.startStore();
    EXPECT_EQ(MacNetwork::consoleUID(), std::nullopt);
    SystemSandbox noStore;
    EXPECT_EQ(MacNetwork::consoleUID(), std::nullopt);
}

// The helper reads the store on every tick through one watching session:
// what it keeps must follow every change another session makes, a value
// that appears or goes, and a store that is started anew.
TEST(MacNetworkStore, ReadsFollowTheStoresChanges) {
    SystemSandbox sandbox;
    sandbox.startStore({"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})",
                        "--set", R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0"})"});
    // These first reads matter beyond their values: they leave something kept from before the
    // changes, which a stale answer further down would show.
    EXPECT_EQ(MacNetwork::consoleUID(), 501u);
    EXPECT_EQ(MacNetwork::physical(), (PhysicalNetwork{"en0", std::nullopt, std::nullopt}));
    auto writer = platform::DynamicStore::open("writer");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->setValue(platform::consoleUserKey, {{"Name", "bo"}, {"UID", 502}, {"GID", 20}}));
    ASSERT_TRUE(writer->setValue("State:/Network/Global/IPv4",
                                 {{"PrimaryService", "S1"}, {"PrimaryInterface", "en1"}, {"Router", "10.0.0.1"}}));
    ASSERT_TRUE(writer->setValue("State:/Network/Service/S1/IPv4", {{"Addresses", {"10.0.0.7"}}}));
    // No waiting here: a read made after setValue has returned must already give the new value.
    EXPECT_EQ(MacNetwork::consoleUID(), 502u);
    EXPECT_EQ(MacNetwork::physical(), (PhysicalNetwork{"en1", "10.0.0.1", "10.0.0.7"}));
    ASSERT_TRUE(writer->removeValue(platform::consoleUserKey));
    ASSERT_TRUE(writer->removeValue("State:/Network/Service/S1/IPv4"));
    EXPECT_EQ(MacNetwork::consoleUID(), std::nullopt);
    // Removing the service key takes away the address alone. Interface and router come from the
    // global entry, which still stands.
    EXPECT_EQ(MacNetwork::physical(), (PhysicalNetwork{"en1", "10.0.0.1", std::nullopt}));
    // A temporary value goes with its session.
    ASSERT_TRUE(writer->addTemporaryValue(platform::consoleUserKey, {{"Name", "cy"}, {"UID", 503}}));
    EXPECT_EQ(MacNetwork::consoleUID(), 503u);
    writer.reset();
    // The store drops the value once it notices that the session has ended, at no fixed moment, so
    // this polls and does not check once.
    EXPECT_TRUE(eventually([] { return !MacNetwork::consoleUID(); }));

    // Another store at the same place, with other values.
    sandbox.store.reset();
    sandbox.startStore({"--set", std::string(platform::consoleUserKey) + R"(={"Name":"di","UID":504})"});
    EXPECT_EQ(MacNetwork::consoleUID(), 504u);
    // The second store holds a console user but no network entry. An answer of en1 here would be a
    // leftover from the first store.
    EXPECT_EQ(failureOf([] { MacNetwork::physical(); }), HelperFailure::networkUnavailable);
}

// The tools of one step run side by side: their lines come in either order.
std::vector<std::string> sortedLog(const SystemSandbox& sandbox) {
    auto lines = sandbox.log();
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(MacNetworkTools, FlushingTheCacheRunsBothToolsWithAnExactEnvironment) {
    SystemSandbox sandbox;
    MacNetwork::flushDNSCache();
    EXPECT_EQ(sortedLog(sandbox), (std::vector<std::string>{"dscacheutil -flushcache", "killall -HUP mDNSResponder"}));
    // A tool that fails or is missing does not stop the other.
    std::filesystem::remove(sandbox.tools / "usr/bin/dscacheutil");
    // Cleared so that the next comparison sees the second flush alone. With one tool left to write
    // a line, the log needs no sorting.
    sandbox.clearLog();
    MacNetwork::flushDNSCache();
    EXPECT_EQ(sandbox.log(), (std::vector<std::string>{"killall -HUP mDNSResponder"}));
}

TEST(MacNetworkCollisions, AnOrdinaryLanPasses) {
    SENTREL_ENTER_NETWORK_NAMESPACE();
    SystemSandbox sandbox;
    addEthernet();
    ip("route add default via 192.168.1.1 dev en0");
    EXPECT_NO_THROW(MacNetwork::checkCollisions());
    // An ordinary network costs two route lookups, one public address for each IP family.
    EXPECT_EQ(sortedLog(sandbox),
              (std::vector<std::string>{"route -n get -inet 1.1.1.1", "route -n get -inet6 2001:4860:4860::8888"}));
}

TEST(MacNetworkCollisions, TunnelAddressesAndRoutesOverUtunCollide) {
    SENTREL_ENTER_NETWORK_NAMESPACE();
    SystemSandbox sandbox;
    addEthernet();
    ip("tuntap add dev utun0 mode tun");
    ip("link set utun0 up");

    ip("addr add 172.31.254.5/32 dev en0");  // outside the /30
    EXPECT_NO_THROW(MacNetwork::checkCollisions());

    // The address sits on en1, an ordinary link, so it is the address that collides and not the
    // interface. It is removed again before the next case, so that each failure has one cause.
    ip("addr add 172.31.254.1/30 dev en1");
    EXPECT_EQ(failureOf([] { MacNetwork::checkCollisions(); }), HelperFailure::conflictingNetwork);
    ip("addr del 172.31.254.1/30 dev en1");

    // nodad skips duplicate address detection, so the address is usable at once and not tentative
    // for a while.
    ip("addr add fd7e:7665:6c6b:6fff::1/126 dev en1 nodad");
    EXPECT_EQ(failureOf([] { MacNetwork::checkCollisions(); }), HelperFailure::conflictingNetwork);
    ip("addr del fd7e:7665:6c6b:6fff::1/126 dev en1");

    // One probed address routed over utun0 is enough, even though the default route is untouched.
    ip("route add 1.1.1.1/32 dev utun0");
    EXPECT_EQ(failureOf([] { MacNetwork::checkCollisions(); }), HelperFailure::conflictingNetwork);
    // The teardown wait gives up at its deadline and never fails.
    EXPECT_NO_THROW(MacNetwork::waitForTeardown(std::chrono::milliseconds(200)));
    // With the route gone the same call passes, so the check looks at the present state and keeps
    // no earlier verdict.
    ip("route del 1.1.1.1/32 dev utun0");
    EXPECT_NO_THROW(MacNetwork::checkCollisions());
}

TEST(MacNetworkCollisions, ATimeOutOfZeroChecksNothing) {
    SystemSandbox sandbox;
    // The empty log shows that the deadline is tested before the first check. With 500
    // milliseconds at least one check runs.
    MacNetwork::waitForTeardown(std::chrono::milliseconds(0));
    EXPECT_TRUE(sandbox.log().empty());
    MacNetwork::waitForTeardown(std::chrono::milliseconds(500));
    EXPECT_FALSE(sandbox.log().empty());
}

TEST(MacNetworkCollisions, ARouteToolThatCannotStartIsALaunchError) {
    SystemSandbox sandbox;
    std::filesystem::remove(sandbox.tools / "sbin/route");
    // Mode 0644 has no execute bit, so the tool exists but cannot be started. That is kept apart
    // from a tool that runs and exits with an error, which the rule table counts as no conflict.
    spill(sandbox.tools / "sbin/route", "not a program", 0644);
    EXPECT_THROW(MacNetwork::checkCollisions(), CommandLaunchError);
}
