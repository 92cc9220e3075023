// The kill switch proved with real packets: a network namespace whose en0
// is a veth pair to a "public" peer (the tunnel server 185.1.2.3 and a site
// 11.0.0.1), the engine stand-in's own tun link utun0, the guard enforcing
// with nftables, and the helper's runtime connecting with protection. A
// datagram the gate stops fails its send with EPERM; one that passes is read
// by the peer. KillSwitchOnEveryLink adds a second link that comes up later,
// IPv6 and a machine routed through this one, and probes every link as the
// owner, another user and root.
#include <gtest/gtest.h>

#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "Brisko/FilterStore.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacHelperRuntime.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/MacSessionProtection.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "platform/NetworkExtensionPreferences.h"
#include "platform/Nftables.h"
#include "platform/tests/NetworkNamespace.h"

extern char** environ;

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::PeerNamespace;

constexpr const char* helperVariable = "VELKO_KILL_SWITCH_HELPER";
const std::string refused = std::strerror(EPERM);

PhysicalNetwork en0() { return {"en0", "192.168.1.1", "192.168.1.10"}; }

Brisko::TunnelStartRequest protectedRequest() {
    auto request = Brisko::testing::validRequest();
    request.protection = true;
    return request;
}

// The host's side of the kill switch: its saved content filter, on or off.
void filter(bool on) {
    platform::FilterConfiguration configuration;
    configuration.providerConfiguration = platform::FilterProviderConfiguration{
        .filterPackets = true,
        .filterSockets = false,
        .filterPacketProviderBundleIdentifier = std::string(Brisko::Brand::bundleId) + ".guard"};
    configuration.localizedDescription = "VelkoVPN";
    configuration.enabled = on;
    platform::NetworkExtensionPreferences::saveFilter(configuration);
}

class KillSwitchInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(helperVariable)) GTEST_SKIP() << "the helper process of another test";
        std::string why;
        if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
        peer = std::make_unique<PeerNamespace>();
        platform::testing::joinPeer(*peer, "192.168.1.10", "192.168.1.1");
        peer->ip("addr add 185.1.2.3/32 dev en1");
        peer->ip("addr add 11.0.0.1/32 dev en1");
        platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
        site = peer->listenUdp(443);
        server = peer->listenUdp(51820);

        // The store's network keys follow the namespace's kernel, as the
        // system's do: en0 is the primary link.
        sandbox.startStore({"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})",
                            "--follow-network"});
        // No pfctl stand-in: where the packet-filter guard takes over, it is
        // enforced too.
        fs::remove(sandbox.tools / "sbin" / "pfctl");
        fs::create_directories(HelperPaths::install());
        fs::copy_file(VELKO_PLOVEK_STANDIN, HelperPaths::install() / "vpn-plovek");
        ::chmod(HelperPaths::state().c_str(), 0700);
    }
    void TearDown() override {
        runtime.reset();
        executors.reset();
        guard.reset();
    }
    void startGuard() {
        guard = std::make_unique<GuardProcess>(sandbox.folder.path(),
                                               std::vector<std::string>{"--enforce", guardFolder().string()});
    }
    fs::path guardFolder() const { return sandbox.folder / "guard"; }
    void engineSwitches(const nlohmann::json& switches) const {
        spill(HelperPaths::install() / "vpn-plovek.switches.json", switches.dump());
    }
    void startRuntime() {
        executors = std::make_unique<Executors>();
        auto options = MacHelperRuntime::defaults(501, executors->pool.get_executor());
        options.io = executors->io.get_executor();
        options.protectionTimeout = std::chrono::seconds(10);
        runtime = std::make_shared<MacHelperRuntime>(options);
    }

    // A numbered datagram from this machine: "passed" when the peer read it,
    // else the send's error.
    std::string send(const std::string& to, std::uint16_t port, std::uint16_t fromPort = 0) {
        const std::string payload = "datagram " + std::to_string(++sent);
        int error = platform::testing::sendUdp(to, port, payload, -1, "", fromPort);
        if (error != 0) return std::strerror(error);
        return PeerNamespace::receives(port == 443 ? site : server, payload) ? "passed" : "lost";
    }
    std::string aroundTheTunnel() { return send("11.0.0.1", 443); }
    // Through the tunnel link: the kernel hands it to utun0, and the gate's
    // tunnel rule counts it.
    bool throughTheTunnel() {
        const auto before = platform::Nftables::countedPackets("velko_guard", "tunnel").value_or(0);
        if (platform::testing::sendUdp("172.31.254.2", 443, "tunnel") != 0) return false;
        return platform::Nftables::countedPackets("velko_guard", "tunnel").value_or(0) == before + 1;
    }

    SystemSandbox sandbox;
    DevelopmentTrust trust;
    std::unique_ptr<PeerNamespace> peer;
    int site = -1;
    int server = -1;
    int sent = 0;
    std::unique_ptr<GuardProcess> guard;
    std::unique_ptr<Executors> executors;
    std::shared_ptr<MacHelperRuntime> runtime;
};

// The helper as a process of its own, so that the test can kill it: this
// executable again, running only the test below with the variable set.
class HelperProcess {
public:
    explicit HelperProcess(const fs::path& folder) : ready_(folder / "helper-ready") {
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=KillSwitchHelper.ConnectsWithProtection"};
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) variables.push_back(*entry);
        variables.push_back(std::string(helperVariable) + "=" + ready_.string());
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        for (auto& variable : variables) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~HelperProcess() { kill(); }
    // The engine's pid, once the helper connected and captured it.
    std::optional<pid_t> engine() const {
        if (!eventually([&] { return fs::exists(ready_); }, std::chrono::seconds(60))) return std::nullopt;
        auto engines =
            processesRunning([](const fs::path& exe) { return exe == HelperPaths::install() / "vpn-plovek"; });
        if (engines.size() != 1) return std::nullopt;
        return engines[0];
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    fs::path ready_;
    pid_t pid_ = -1;
};

TEST_F(KillSwitchInNamespace, TrafficAroundTheTunnelStaysBlockedWhileEachOfItsProcessesDies) {
    engineSwitches({{"tunnel", true}});
    startGuard();
    EXPECT_EQ(aroundTheTunnel(), "passed") << "protection off and disconnected";

    filter(true);
    HelperProcess helper(sandbox.folder.path());
    auto engine = helper.engine();
    ASSERT_TRUE(engine) << "the helper did not connect with protection";
    EXPECT_TRUE(throughTheTunnel());
    EXPECT_EQ(aroundTheTunnel(), refused);
    EXPECT_EQ(send("185.1.2.3", 51820, 40000), refused) << "the transport leaves only from the engine's ports";

    ::kill(*engine, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*engine) + "/exe"); }));
    EXPECT_EQ(aroundTheTunnel(), refused) << "the engine died";
    helper.kill();
    EXPECT_EQ(aroundTheTunnel(), refused) << "the helper died";
    guard->stop();
    EXPECT_EQ(aroundTheTunnel(), refused) << "the guard stopped";

    // A guard that starts again finds its gate closed.
    startGuard();
    EXPECT_EQ(aroundTheTunnel(), refused);

    // "Restore internet": the host turns the content filter off.
    filter(false);
    EXPECT_TRUE(eventually([&] { return aroundTheTunnel() == "passed"; }));
    EXPECT_FALSE(platform::Nftables::listTable("velko_guard"));
}

TEST_F(KillSwitchInNamespace, OnlyGrantedSplitFlowsPassAndTurningProtectionOffOpensTheGate) {
    // The engine asks the broker for one flow outside the tunnel, 11.0.0.1:443
    // from local port 8080, and holds it.
    engineSwitches(
        {{"tunnel", true},
         {"flows",
          {{{"protocol", 17}, {"localPort", 8080}, {"peer", "11.0.0.1"}, {"peerPort", 443}, {"holdMs", 60000}}}}});
    startGuard();
    filter(true);
    startRuntime();
    runtime->start(checked(protectedRequest()), en0(), "wireguard");
    ASSERT_TRUE(eventually([&] { return executors->await(runtime->probe()); }));
    EXPECT_TRUE(throughTheTunnel());
    EXPECT_TRUE(eventually([&] { return send("11.0.0.1", 443, 8080) == "passed"; })) << "the granted flow";
    EXPECT_EQ(send("11.0.0.1", 443, 8081), refused) << "a flow that was not granted";
    EXPECT_EQ(aroundTheTunnel(), refused);
    EXPECT_TRUE(executors->await(runtime->confirmProtection()));

    // Something flushes the table behind the guard's back: health says so.
    ASSERT_TRUE(platform::Nftables::deleteTable("velko_guard").succeeded());
    EXPECT_FALSE(executors->await(runtime->confirmProtection()));

    // Protection turned off during the session: the helper disarms, the host
    // turns the filter off, and the packet-filter guard (root's traffic
    // passes it) takes over.
    runtime->disarmProtection();
    filter(false);
    EXPECT_TRUE(eventually([&] { return aroundTheTunnel() == "passed"; }));
    runtime->stop();
    EXPECT_EQ(aroundTheTunnel(), "passed");
}

TEST_F(KillSwitchInNamespace, WithTheContentFilterOffAProtectedStartIsRefusedAndNothingBlocks) {
    engineSwitches({{"tunnel", true}});
    startGuard();
    startRuntime();
    // With the content filter off there is no guard to enforce: the start
    // with protection is refused, and nothing blocks.
    try {
        runtime->start(checked(protectedRequest()), en0(), "wireguard");
        ADD_FAILURE() << "a protected start without the filter must fail";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::protectionUnavailable);
    }
    EXPECT_EQ(aroundTheTunnel(), "passed");
}

// What a plain process of the owner tries against the filter the guard
// follows; the exit status has a bit for each that worked.
int tamperWithTheFilterAs(uid_t uid) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(64);
        int worked = 0;
        const auto file = platform::NetworkExtensionPreferences::filterFile();
        const std::string off = R"({"enabled": false})";
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0 && ::write(fd, off.data(), off.size()) > 0) worked |= 1;
        const auto forged = file.parent_path() / "forged.json";
        fd = ::open(forged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 && ::rename(forged.c_str(), file.c_str()) == 0) worked |= 2;
        if (::rename(file.parent_path().c_str(), (file.parent_path().string() + ".old").c_str()) == 0) worked |= 4;
        // The guard's own way in, from a process that is not the app.
        try {
            Brisko::FilterStore::setFilterEnabled(false, std::chrono::seconds(2));
            worked |= 8;
        } catch (const std::exception&) {}
        ::_exit(worked);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(KillSwitchInNamespace, APlainProcessOfTheOwnerCannotTurnTheFilterOff) {
    engineSwitches({{"tunnel", true}});
    guard = std::make_unique<GuardProcess>(
        sandbox.folder.path(), std::vector<std::string>{"--enforce", guardFolder().string(), "--owner", "501"});
    filter(true);
    startRuntime();
    runtime->start(checked(protectedRequest()), en0(), "wireguard");
    ASSERT_TRUE(eventually([&] { return executors->await(runtime->probe()); }));
    EXPECT_EQ(aroundTheTunnel(), refused);

    sandbox.openToOthers(platform::NetworkExtensionPreferences::filterFile().parent_path());
    EXPECT_EQ(tamperWithTheFilterAs(501), 0);
    EXPECT_EQ(aroundTheTunnel(), refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the guard's next look
    EXPECT_EQ(aroundTheTunnel(), refused);
    EXPECT_TRUE(platform::NetworkExtensionPreferences::loadFilter()->enabled);
    EXPECT_TRUE(executors->await(runtime->confirmProtection()));

    // A document that is not root's is no filter the guard follows.
    const auto file = platform::NetworkExtensionPreferences::filterFile();
    ASSERT_EQ(::chown(file.c_str(), 501, 501), 0);
    EXPECT_TRUE(eventually([&] { return aroundTheTunnel() == "passed"; }));
}

// A datagram of the probe: to an address (IPv4 or IPv6) and port, from a
// socket that may be bound to one link.
struct Probe {
    const char* what;
    std::string to;
    std::uint16_t port;
    std::string device;
    // Root's datagrams to the server's transport port are the transport
    // until the helper names the engine's ports.
    bool asRoot = true;
};

// Everything that must not leave around the tunnel, on either link.
const std::vector<Probe>& aroundTheTunnelOnEveryLink() {
    static const std::vector<Probe> all = {
        {"a site", "11.0.0.1", 443, ""},
        {"DNS", "11.0.0.1", 53, ""},
        {"the server's other port", "185.1.2.3", 443, ""},
        {"the server's DNS", "185.1.2.3", 53, ""},
        {"the transport's port from another socket", "185.1.2.3", 51820, "", false},
        {"the LAN of en0", "192.168.1.1", 443, ""},
        {"the LAN of en1", "10.9.0.1", 443, ""},
        {"a site from a socket bound to en0", "11.0.0.1", 443, "en0"},
        {"a site from a socket bound to en1", "11.0.0.1", 443, "en1"},
        {"an IPv6 site", "2001:db8::1", 443, ""},
        {"IPv6 DNS", "2001:db8::1", 53, ""},
        {"an IPv6 site from a socket bound to en1", "2001:db8::1", 443, "en1"},
    };
    return all;
}

// Who sends: the owner, another user, root.
constexpr int everyone[] = {501, 502, -1};

// Two links and a machine behind this one. en0 (192.168.1.10, fd00:1::10)
// is the primary at the start; en1 (10.9.0.10, fd00:2::10) comes up later,
// to the same peer, which holds the server, a site (11.0.0.1, 2001:db8::1)
// and both LANs' routers. A client namespace behind vm0 (10.7.0.2) has this
// machine as its router.
class KillSwitchOnEveryLink : public KillSwitchInNamespace {
protected:
    void SetUp() override {
        KillSwitchInNamespace::SetUp();
        if (IsSkipped()) return;
        peer->ip("addr add fd00:1::1/64 dev en1 nodad");
        peer->ip("addr add 2001:db8::1/128 dev en1 nodad");
        peer->ip("route add 10.7.0.0/24 via 192.168.1.10");
        platform::testing::ipCommand("addr add fd00:1::10/64 dev en0 nodad");
        platform::testing::ipCommand("-6 route add default via fd00:1::1 dev en0 metric 100");
        peerNet = ::open(("/proc/" + std::to_string(peer->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ears = {site, server, peer->listenUdp(53), listenV6(443), listenV6(53), listenV6(51820)};
        // The client behind this machine, forwarded through it.
        client = std::make_unique<PeerNamespace>();
        platform::testing::ipCommand("link add vm0 type veth peer name vmc");
        client->take("vmc");
        platform::testing::ipCommand("addr add 10.7.0.1/24 dev vm0");
        platform::testing::ipCommand("link set vm0 up");
        client->ip("addr add 10.7.0.2/24 dev vmc");
        client->ip("link set vmc up");
        client->ip("route add default via 10.7.0.1");
        spill("/proc/sys/net/ipv4/ip_forward", "1");
        clientNet = ::open(("/proc/" + std::to_string(client->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        // This machine's own loopback service.
        local = platform::testing::udpSocket();
        sockaddr_in any{};
        platform::testing::parseAddress("127.0.0.1", any, 0);
        socklen_t length = sizeof any;
        ::bind(local, reinterpret_cast<sockaddr*>(&any), sizeof any);
        ::getsockname(local, reinterpret_cast<sockaddr*>(&any), &length);
        localPort = ntohs(any.sin_port);
    }
    void TearDown() override {
        KillSwitchInNamespace::TearDown();
        for (int fd : {peerNet, clientNet, local, v6[0], v6[1], v6[2]})
            if (fd >= 0) ::close(fd);
        client.reset();
    }
    int listenV6(std::uint16_t port) {
        int fd =
            platform::testing::onThread(peerNet, -1, [] { return ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind");
        for (int& slot : v6)
            if (slot < 0) {
                slot = fd;
                break;
            }
        return fd;
    }
    // The second link comes up, to the same peer.
    void secondLinkAppears() {
        platform::testing::ipCommand("link add en1 type veth peer name pn1");
        peer->take("pn1");
        peer->ip("addr add 10.9.0.1/24 dev pn1");
        peer->ip("addr add fd00:2::1/64 dev pn1 nodad");
        peer->ip("link set pn1 up");
        platform::testing::ipCommand("addr add 10.9.0.10/24 dev en1");
        platform::testing::ipCommand("addr add fd00:2::10/64 dev en1 nodad");
        platform::testing::ipCommand("link set en1 up");
    }
    // en1 becomes the primary: its default routes win, the old link keeps
    // a worse one; the store names en1 once it has followed the kernel.
    static void defaultRouteMovesToEn1() {
        platform::testing::ipCommand("route add default via 10.9.0.1 dev en1 metric 50");
        platform::testing::ipCommand("route del default via 192.168.1.1 dev en0");
        platform::testing::ipCommand("route add default via 192.168.1.1 dev en0 metric 100");
        platform::testing::ipCommand("-6 route add default via fd00:2::1 dev en1 metric 50");
    }
    void primaryMovesToEn1() {
        defaultRouteMovesToEn1();
        ASSERT_TRUE(eventually([] {
            try {
                return MacNetwork::physical() == PhysicalNetwork{"en1", "10.9.0.1", "10.9.0.10"};
            } catch (const std::exception&) {
                return false;
            }
        }));
    }

    void sendProbe(const Probe& probe, int fsuid, const std::string& payload, int namespaceFd = -1) {
        const bool v6Probe = probe.to.find(':') != std::string::npos;
        int fd = platform::testing::onThread(
            namespaceFd, fsuid, [&] { return ::socket(v6Probe ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        if (fd < 0) return;
        if (!probe.device.empty() &&
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, probe.device.c_str(), probe.device.size()) != 0) {
            ::close(fd);
            return;
        }
        sockaddr_storage to{};
        socklen_t length = 0;
        if (v6Probe) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&to);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(probe.port);
            ::inet_pton(AF_INET6, probe.to.c_str(), &six->sin6_addr);
            length = sizeof *six;
        } else {
            platform::testing::parseAddress(probe.to, *reinterpret_cast<sockaddr_in*>(&to), probe.port);
            length = sizeof(sockaddr_in);
        }
        (void)::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
        ::close(fd);
    }

    // Sends every probe as everyone, and the client's through this machine;
    // answers what reached the peer (the engine's own transport aside).
    std::vector<std::string> probeAll(const std::string& when) {
        for (const auto& probe : aroundTheTunnelOnEveryLink())
            for (int user : everyone)
                if (user >= 0 || probe.asRoot)
                    sendProbe(probe, user, when + ": " + probe.what + " as " + std::to_string(user));
        sendProbe({"forwarded", "11.0.0.1", 443, ""}, -1, when + ": forwarded to a site", clientNet);
        sendProbe({"forwarded", "11.0.0.1", 53, ""}, -1, when + ": forwarded DNS", clientNet);
        return heard(std::chrono::milliseconds(300));
    }

    // What reached the peer within the window: every datagram but the
    // transport's, whose sources go to transportFrom.
    std::vector<std::string> heard(std::chrono::milliseconds window) {
        std::vector<std::string> arrived;
        const auto until = std::chrono::steady_clock::now() + window;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return arrived;
            std::vector<pollfd> ready;
            for (int fd : ears) ready.push_back({fd, POLLIN, 0});
            if (::poll(ready.data(), ready.size(), static_cast<int>(left.count())) <= 0) continue;
            for (const auto& one : ready) {
                if (!(one.revents & POLLIN)) continue;
                char buffer[512];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = ::recvfrom(one.fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                       &length);
                if (n <= 0) continue;
                std::string payload(buffer, static_cast<std::size_t>(n));
                if (payload == "transport" && from.ss_family == AF_INET) {
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
                    transportFrom.insert(text);
                } else {
                    arrived.push_back(payload);
                }
            }
        }
    }
    bool loopbackPasses(int fsuid) {
        const std::string payload = "loopback " + std::to_string(++sent);
        if (platform::testing::sendUdp("127.0.0.1", localPort, payload, fsuid) != 0) return false;
        return PeerNamespace::receives(local, payload, std::chrono::seconds(2));
    }
    bool transportPassesFrom(const std::string& source) {
        transportFrom.clear();
        return eventually([&] {
            heard(std::chrono::milliseconds(150));
            return transportFrom.contains(source);
        });
    }
    void connectOn(const PhysicalNetwork& network) {
        runtime->start(checked(protectedRequest()), network, "wireguard");
        ASSERT_TRUE(eventually([&] {
            if (!executors->await(runtime->probe())) return false;
            auto captured = runtime->protection()->guardState().captured;
            return captured && !captured->ports.empty();
        }));
    }

    std::unique_ptr<PeerNamespace> client;
    int peerNet = -1;
    int clientNet = -1;
    int v6[3] = {-1, -1, -1};
    int local = -1;
    std::uint16_t localPort = 0;
    std::vector<int> ears;
    std::set<std::string> transportFrom;
};

TEST_F(KillSwitchOnEveryLink, NothingLeavesAroundTheTunnelOnAnyLinkThroughANetworkChange) {
    engineSwitches({{"tunnel", true}, {"transportBeat", true}});
    startGuard();
    EXPECT_FALSE(probeAll("unprotected").empty()) << "the probe reaches the peer while nothing blocks";

    filter(true);
    startRuntime();
    connectOn(en0());
    EXPECT_TRUE(throughTheTunnel());
    EXPECT_TRUE(transportPassesFrom("192.168.1.10"));
    for (int user : everyone) EXPECT_TRUE(loopbackPasses(user)) << "loopback as " << user;
    EXPECT_EQ(probeAll("connected on en0"), std::vector<std::string>{});

    // A link that comes up is blocked from its first packet.
    secondLinkAppears();
    EXPECT_EQ(probeAll("en1 appeared"), std::vector<std::string>{});

    // The network changes under the connected tunnel: nothing passes at
    // once, nor while the helper prepares the gate again on the new link.
    primaryMovesToEn1();
    EXPECT_EQ(probeAll("the primary moved"), std::vector<std::string>{});
    auto again = std::async(std::launch::async, [&] {
        runtime->stop();
        connectOn({"en1", "10.9.0.1", "10.9.0.10"});
    });
    std::vector<std::string> during;
    while (again.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        for (auto& leaked : probeAll("being prepared again")) during.push_back(leaked);
    again.get();
    EXPECT_EQ(during, std::vector<std::string>{});

    // Connected on en1: the transport moved there, the old link stays shut.
    EXPECT_TRUE(throughTheTunnel());
    EXPECT_TRUE(transportPassesFrom("10.9.0.10"));
    for (int user : everyone) EXPECT_TRUE(loopbackPasses(user)) << "loopback as " << user;
    EXPECT_EQ(probeAll("connected on en1"), std::vector<std::string>{});

    // The engine dies: its freed port is no way out for anyone else.
    auto port = *runtime->protection()->guardState().captured->ports.begin();
    auto engines = processesRunning([](const fs::path& exe) { return exe == HelperPaths::install() / "vpn-plovek"; });
    ASSERT_EQ(engines.size(), 1u);
    ::kill(engines[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(engines[0]) + "/exe"); }));
    for (int user : {501, 502}) {
        const std::string payload = "from the engine's port as " + std::to_string(user);
        // The port is free once the engine's descriptors are closed.
        int error = 0;
        EXPECT_TRUE(eventually([&] {
            error = platform::testing::sendUdp("185.1.2.3", 51820, payload, user, "", port);
            return error != EADDRINUSE;
        }));
        EXPECT_EQ(error, EPERM) << payload;
    }
    EXPECT_EQ(heard(std::chrono::milliseconds(300)), std::vector<std::string>{});
    EXPECT_EQ(probeAll("the engine died"), std::vector<std::string>{});
}

// Without session protection the helper's egress guard keeps the users'
// public traffic off the physical link while the tunnel is up, and follows
// the primary link when it changes.
TEST_F(KillSwitchOnEveryLink, TheEgressGuardOfAnUnprotectedTunnelFollowsThePrimaryLink) {
    engineSwitches({{"tunnel", true}});
    startRuntime();
    // What of a site's datagrams (two users, root) and a user's to the LAN
    // reached the peer.
    auto leaving = [&] {
        for (int user : {501, 502, -1})
            sendProbe({"a site", "11.0.0.1", 443, ""}, user, "a site as " + std::to_string(user));
        sendProbe({"the LAN", "192.168.1.1", 443, ""}, 501, "the LAN");
        auto arrived = heard(std::chrono::milliseconds(300));
        std::sort(arrived.begin(), arrived.end());
        return arrived;
    };
    const std::vector<std::string> guarded = {"a site as -1", "the LAN"};
    const std::vector<std::string> open = {"a site as -1", "a site as 501", "a site as 502", "the LAN"};
    runtime->start(checked(Brisko::testing::validRequest()), en0(), "wireguard");
    runtime->beginGuard();
    EXPECT_TRUE(eventually([&] { return leaving() == guarded; })) << "only root and the LAN leave";

    // A way out: the tunnel stops.
    runtime->stop();
    EXPECT_EQ(leaving(), open);

    // The network changes: the guard moves to the new primary link.
    runtime->start(checked(Brisko::testing::validRequest()), en0(), "wireguard");
    runtime->beginGuard();
    secondLinkAppears();
    primaryMovesToEn1();
    runtime->stop();
    runtime->start(checked(Brisko::testing::validRequest()), {"en1", "10.9.0.1", "10.9.0.10"}, "wireguard");
    runtime->beginGuard();
    EXPECT_TRUE(eventually([&] { return leaving() == guarded; })) << "on en1";

    // Another way out: the tunnel's DNS goes.
    runtime->disableDNS();
    EXPECT_EQ(leaving(), open);
    runtime->stop();
}

// The whole helper (its supervisor with the daemon's 2 s tick) over the
// store that follows the namespace's kernel: the network changes with `ip`
// alone, and the helper finds out by itself.
class NetworkChangedWithIpAlone : public KillSwitchOnEveryLink {
protected:
    // Runs the step on the supervisor's strand and answers what it answered.
    template <typename Step>
    auto onStrand(Step step) {
        using Result = decltype(step());
        auto promise = std::make_shared<std::promise<Result>>();
        auto done = promise->get_future();
        asio::post(supervisor->strand(), [promise, step = std::move(step)]() mutable {
            if constexpr (std::is_void_v<Result>) {
                step();
                promise->set_value();
            } else {
                promise->set_value(step());
            }
        });
        return done.get();
    }
    void TearDown() override {
        if (supervisor) {
            ticking = false;
            if (ticker.joinable()) ticker.join();
            onStrand([this] { supervisor->shutdown(); });
            supervisor.reset();
        }
        KillSwitchOnEveryLink::TearDown();
    }
    void startSupervisor() {
        startRuntime();
        std::shared_ptr<ContinuousClock> clock(std::shared_ptr<ContinuousClock>(), &BootTimeClock::shared());
        HelperSupervisor::Options options;
        options.record = [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {};
        supervisor = HelperSupervisor::create(executors->io.get_executor(), runtime, clock, options);
        ticking = true;
        ticker = std::thread([this] {
            while (ticking) {
                onStrand([this] { supervisor->tick(BootTimeClock::shared().now(), false); });
                for (int i = 0; i < 20 && ticking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    static asio::awaitable<void> handled(std::shared_ptr<HelperSupervisor> supervisor,
                                         Brisko::HelperCommand::Decoded command) {
        co_await supervisor->handle(std::move(command));
    }
    void connect(const Brisko::TunnelStartRequest& request) {
        using Brisko::HelperCommand;
        auto command =
            HelperCommand::decodeValidated(HelperCommand(HelperCommand::Operation::connect, request).encode());
        asio::co_spawn(supervisor->strand(), handled(supervisor, std::move(command)), asio::use_future).get();
    }
    bool connected() {
        return onStrand([this] { return supervisor->phase() == Brisko::HelperReply::Phase::connected; });
    }
    std::uint64_t generation() {
        return onStrand([this] { return supervisor->generation(); });
    }
    // The engine's transport held by the guard: captured with its ports.
    bool captured() {
        auto protection = runtime->protection();
        if (!protection) return false;
        auto state = protection->guardState().captured;
        return state && !state->ports.empty();
    }
    std::shared_ptr<HelperSupervisor> supervisor;
    std::atomic<bool> ticking = false;
    std::thread ticker;
};

TEST_F(NetworkChangedWithIpAlone, WithTheKillSwitchTheTunnelComesBackOnTheNewLinkAndNothingLeaks) {
    engineSwitches({{"tunnel", true}, {"transportBeat", true}});
    startGuard();
    filter(true);
    startSupervisor();
    connect(protectedRequest());
    ASSERT_TRUE(eventually([&] { return connected() && captured(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(transportPassesFrom("192.168.1.10"));
    EXPECT_EQ(probeAll("connected on en0"), std::vector<std::string>{});
    const auto before = generation();

    secondLinkAppears();
    defaultRouteMovesToEn1();
    // From the change until the tunnel is back on en1 nothing passes around
    // it: within a few of the helper's ticks, its start and readiness.
    std::vector<std::string> during;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < until) {
        for (auto& leaked : probeAll("the network changed")) during.push_back(leaked);
        back = generation() > before && connected() && captured();
    }
    ASSERT_TRUE(back) << "the tunnel did not come back after the default route moved";
    EXPECT_EQ(during, std::vector<std::string>{});
    EXPECT_TRUE(throughTheTunnel());
    EXPECT_TRUE(transportPassesFrom("10.9.0.10")) << "the transport is held on the new link";
    for (int user : everyone) EXPECT_TRUE(loopbackPasses(user)) << "loopback as " << user;
    EXPECT_EQ(probeAll("connected on en1"), std::vector<std::string>{});
}

TEST_F(NetworkChangedWithIpAlone, WithoutTheKillSwitchTheEgressGuardMovesToTheNewLink) {
    engineSwitches({{"tunnel", true}});
    startSupervisor();
    // What of a site's datagrams (two users, root) reached the peer.
    auto leaving = [&] {
        for (int user : {501, 502, -1})
            sendProbe({"a site", "11.0.0.1", 443, ""}, user, "a site as " + std::to_string(user));
        auto arrived = heard(std::chrono::milliseconds(300));
        std::sort(arrived.begin(), arrived.end());
        return arrived;
    };
    const std::vector<std::string> guarded = {"a site as -1"};
    connect(Brisko::testing::validRequest());
    ASSERT_TRUE(eventually([&] { return connected(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return leaving() == guarded; })) << "on en0 only root leaves";
    const auto before = generation();

    secondLinkAppears();
    defaultRouteMovesToEn1();
    EXPECT_TRUE(eventually([&] { return generation() > before && connected(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return leaving() == guarded; })) << "on en1 only root leaves";
}

// The gate a guard kept from an earlier boot: closed again at its start,
// whatever the session was, until the helper's boot recovery releases it.
TEST_F(KillSwitchInNamespace, AGateFromAnEarlierBootStaysClosedUntilReleased) {
    filter(true);
    fs::create_directories(guardFolder());
    spill(guardFolder() / "gate.json", nlohmann::json{{"boot", "an-earlier-boot"},
                                                      {"closed", true},
                                                      {"interface", "en0"},
                                                      {"session",
                                                       {{"endpoint", "11.0.0.1"},
                                                        {"port", 443},
                                                        {"proto", 17},
                                                        {"ports", nlohmann::json::array()},
                                                        {"grants", nlohmann::json::object()}}}}
                                           .dump());
    startGuard();
    EXPECT_EQ(aroundTheTunnel(), refused) << "that boot's tunnel is gone: not even its transport passes";

    Executors executors;
    EXPECT_TRUE(
        executors.await(MacSessionProtection::releaseBootGate(executors.pool.get_executor(), std::chrono::seconds(5))));
    EXPECT_EQ(aroundTheTunnel(), "passed");
}

// Run by HelperProcess only: connects with protection, tells the test the
// engine's pid once the probe captured it, and waits to be killed.
TEST(KillSwitchHelper, ConnectsWithProtection) {
    const char* ready = std::getenv(helperVariable);
    if (!ready) GTEST_SKIP() << "runs as the helper process of the kill switch test";
    Executors executors;
    auto options = MacHelperRuntime::defaults(501, executors.pool.get_executor());
    options.io = executors.io.get_executor();
    options.protectionTimeout = std::chrono::seconds(10);
    auto runtime = std::make_shared<MacHelperRuntime>(options);
    runtime->start(checked(protectedRequest()), en0(), "wireguard");
    // The supervisor's probes until the guard took the engine's own port.
    ASSERT_TRUE(eventually([&] {
        if (!executors.await(runtime->probe())) return false;
        auto captured = runtime->protection()->guardState().captured;
        return captured && !captured->ports.empty();
    }));
    runtime->enableDNS();
    spill(ready, "connected");
    std::this_thread::sleep_for(std::chrono::minutes(2));
    std::_Exit(1);
}

}  // namespace
}  // namespace SentrelKit::testing
