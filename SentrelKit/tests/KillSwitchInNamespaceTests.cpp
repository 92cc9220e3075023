// The kill switch proved with real packets: a network namespace whose en0
// is a veth pair to a "public" peer (the tunnel server 185.1.2.3 and a site
// 11.0.0.1), the engine stand-in's own tun link utun0, the guard enforcing
// with nftables, and the helper's runtime connecting with protection. A
// datagram the gate stops fails its send with EPERM; one that passes is read
// by the peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacHelperRuntime.h"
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

        sandbox.startStore(
            {"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})", "--set",
             R"(State:/Network/Global/IPv4={"PrimaryService":"S1","PrimaryInterface":"en0","Router":"192.168.1.1"})",
             "--set", R"(State:/Network/Service/S1/IPv4={"Addresses":["192.168.1.10"]})"});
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
