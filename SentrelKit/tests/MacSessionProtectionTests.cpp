/*
 * A real MacSessionProtection talks to a separate guard process here, and the tests compare the
 * calls that process recorded with the ones expected. The fixture builds a network namespace with
 * en0, en2 and utun0, so interface indexes, source addresses and local ports come from the kernel.
 * A session goes through prepare, then capture, then refresh, close or disarm, and guardState
 * shows what the client kept from it. Answers set on the guard make it refuse, delay or stay
 * silent. The identity test uses no fixture: it signs its own guard copies and expects the client
 * to send them nothing.
 */
#include "SentrelKit/MacSessionProtection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "Brisko/ModelJson.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "SentrelKit/tests/HelperFailureOf.h"

using namespace SentrelKit;
using namespace SentrelKit::testing;
using nlohmann::json;

namespace {

std::string base64(std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> data(bytes);
    return Brisko::encodeBase64(data);
}

Brisko::TunnelStartRequest request() {
    Brisko::TunnelStartRequest start;
    start.profile = Brisko::testing::validProfile();  // 185.1.2.3:51820
    start.vless = Brisko::testing::validVless();      // 185.1.2.4:443
    return start;
}

// A UDP socket of this process connected to the tunnel server, as the
// engine's transport socket would be; its local port is what the guard hears.
class TransportSocket {
public:
    TransportSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(51820);
        ::inet_pton(AF_INET, "185.1.2.3", &server.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("connect");
        // The same structure is reused: getsockname overwrites the server's address with the local
        // one, so sin_port is this socket's own port from here on, in network byte order.
        socklen_t length = sizeof server;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&server), &length);
        port_ = ntohs(server.sin_port);
    }
    ~TransportSocket() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Called a second time after utun0 was deleted, this yields the same name and address under a new
// interface index, which the capture test relies on.
void addTunnel() {
    ip("tuntap add dev utun0 mode tun");
    ip("addr add 172.31.254.1/30 dev utun0");
    ip("link set utun0 up");
}

class SessionProtection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!enterNetworkNamespace(why)) GTEST_SKIP() << why;
        addEthernet();
        ip("link add en2 type veth peer name en3");  // en2: no IPv4 address
        ip("link set en2 up");
        ip("route add default via 192.168.1.1 dev en0");
        addTunnel();
        guard = std::make_unique<GuardProcess>(sandbox.folder.path());
        // Threads made before the namespace would still see the machine's interfaces.
        running = std::make_unique<Executors>();
    }
    // Rules other than the time-out itself get a time-out a busy machine
    // cannot miss.
    std::unique_ptr<MacSessionProtection> client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Each call makes a separate client, while the guard's record collects the calls of all of
        // them.
        return std::make_unique<MacSessionProtection>(executors().pool.get_executor(), timeout);
    }
    // The record is cleared after prepare, so a test that starts from here sees just the calls
    // made later. The transport chosen also decides what capture sends: "wireguard" reports ports
    // first, "vless" does not.
    std::unique_ptr<MacSessionProtection> prepared(const std::string& transport = "wireguard",
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto made = client(timeout);
        made->prepare(request(), "en0", transport);
        guard->clear();
        return made;
    }

    // Members are destroyed in reverse order: the executors stop first, then the guard process
    // ends, and the sandbox whose folder it uses goes last. Clients are locals of the test body,
    // so they are gone before the executors they run on.
    SystemSandbox sandbox;
    DevelopmentTrust trust;
    std::unique_ptr<GuardProcess> guard;
    std::unique_ptr<Executors> running;
    Executors& executors() { return *running; }
};

}  // namespace

TEST_F(SessionProtection, PrepareSendsTheInterfaceSourceServerAndProtocol) {
    auto wireguard = client();
    wireguard->prepare(request(), "en0", "wireguard");
    auto vless = client();
    vless->prepare(request(), "en0", "vless");
    auto calls = guard->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The index is read from the kernel because its value depends on the order in which the
    // interfaces were made.
    std::uint32_t en0 = if_nametoindex("en0");
    EXPECT_EQ(calls[0], json({{"selector", "prepare:source:endpoint:port:reply:"},
                              {"arguments", {en0, base64({192, 168, 1, 10}), base64({185, 1, 2, 3}), 51820}}}));
    EXPECT_EQ(calls[1], json({{"selector", "prepareTransport:source:endpoint:port:proto:reply:"},
                              {"arguments", {en0, base64({192, 168, 1, 10}), base64({185, 1, 2, 4}), 443, 6}}}));
    EXPECT_TRUE(std::regex_match(wireguard->brokerSettings(), std::regex("^\\d+,192\\.168\\.1\\.10,[0-9a-f]{64}$")));
    // Both sessions were prepared on en0 with the same source address, yet their settings must
    // differ.
    EXPECT_NE(wireguard->brokerSettings(), vless->brokerSettings());
}

TEST_F(SessionProtection, AnInterfaceWithoutIPv4SendsTheZeroSource) {
    auto made = client();
    made->prepare(request(), "en2", "wireguard");
    auto calls = guard->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["arguments"][1], base64({0, 0, 0, 0}));
    EXPECT_TRUE(std::regex_match(made->brokerSettings(), std::regex("^\\d+,0\\.0\\.0\\.0,[0-9a-f]{64}$")));
}

TEST_F(SessionProtection, RefusalsBeforeAnyCall) {
    auto named = request();
    named.vless->serverAddress = "vpn.example.com";
    auto noVless = request();
    noVless.vless.reset();
    auto namedEndpoint = request();
    namedEndpoint.profile.endpointAddress = "185.1.2.3.example.com";
    struct Row {
        Brisko::TunnelStartRequest request;
        std::string interface;
        std::string transport;
        HelperFailure failure;
    };
    // The rows also fix the order of the checks. Without vless settings the failure is
    // vlessUnavailable even on en9, which does not exist, so the settings are looked at before the
    // interface.
    const std::vector<Row> rows = {
        {named, "en0", "vless", HelperFailure::protectionUnavailable},
        {namedEndpoint, "en0", "wireguard", HelperFailure::protectionUnavailable},
        {request(), "en9", "wireguard", HelperFailure::protectionUnavailable},
        {request(), "en9", "vless", HelperFailure::protectionUnavailable},
        {noVless, "en9", "vless", HelperFailure::vlessUnavailable},
        {noVless, "en0", "vless", HelperFailure::vlessUnavailable},
    };
    for (const auto& row : rows) {
        auto made = client();
        EXPECT_EQ(failureOf([&] { made->prepare(row.request, row.interface, row.transport); }), row.failure)
            << row.interface << " " << row.transport;
        // A refused prepare leaves no settings behind that could be passed on.
        EXPECT_EQ(made->brokerSettings(), "");
    }
    EXPECT_TRUE(guard->calls().empty());
}

TEST_F(SessionProtection, AGuardThatRefusesOrStaysSilentFailsPrepare) {
    guard->answer({{"prepare:source:endpoint:port:reply:", false}});
    auto refused = client();
    EXPECT_EQ(failureOf([&] { refused->prepare(request(), "en0", "wireguard"); }),
              HelperFailure::protectionUnavailable);

    // The real default time-out is used here, so this test waits for it twice: once in prepare and
    // once in close.
    guard->answer({{"prepare:source:endpoint:port:reply:", "silent"}, {"closeGateWithReply:", "silent"}});
    auto silent = client(MacSessionProtection::defaultCallTimeout);
    EXPECT_EQ(failureOf([&] { silent->prepare(request(), "en0", "wireguard"); }), HelperFailure::protectionUnavailable);
    silent->close();  // returns once its own time-out passed
    // The single close call comes from close() itself. Neither failed prepare sends one of its own
    // accord.
    EXPECT_EQ(guard->selectors(),
              (std::vector<std::string>{"prepare:source:endpoint:port:reply:", "prepare:source:endpoint:port:reply:",
                                        "closeGateWithReply:"}));
}

TEST_F(SessionProtection, CaptureSendsPortsThenTheTunnelAndOnlyWhatChanged) {
    auto made = prepared();
    TransportSocket first;
    // The test passes its own process as the engine, so the sockets it opens are the ones capture
    // finds.
    pid_t engine = ::getpid();
    ASSERT_TRUE(executors().await(made->capture(engine)));
    std::uint32_t utun = if_nametoindex("utun0");
    // The ports go out before the tunnel's index. They form one argument that is itself a list.
    EXPECT_EQ(guard->calls(),
              (std::vector<json>{{{"selector", "transportPorts:reply:"}, {"arguments", {{first.port()}}}},
                                 {{"selector", "capture:reply:"}, {"arguments", {utun}}}}));
    auto state = made->guardState();
    ASSERT_TRUE(state.captured);
    EXPECT_EQ(state.captured->interfaceName, "utun0");
    EXPECT_EQ(state.captured->ports, (std::set<std::uint16_t>{first.port()}));

    // The same engine, interface and ports: nothing is sent.
    guard->clear();
    // Success without a call means the client answered from the state it kept after the last
    // capture.
    EXPECT_TRUE(executors().await(made->capture(engine)));
    EXPECT_TRUE(guard->calls().empty());

    // New ports: only the ports, ascending.
    TransportSocket second;
    EXPECT_TRUE(executors().await(made->capture(engine)));
    // The kernel may give the second socket a lower port than the first, so the expected list has
    // to be sorted.
    auto ports = std::vector<std::uint16_t>{first.port(), second.port()};
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(guard->calls(), (std::vector<json>{{{"selector", "transportPorts:reply:"}, {"arguments", {ports}}}}));
    EXPECT_EQ(made->guardState().captured->ports, std::set<std::uint16_t>(ports.begin(), ports.end()));

    // A recreated tunnel interface has a new index: the whole sequence again.
    guard->clear();
    // Name, address, engine and ports are the same afterwards; the index alone tells the two
    // interfaces apart. The ports are sent again although they did not change.
    ip("link del utun0");
    addTunnel();
    EXPECT_TRUE(executors().await(made->capture(engine)));
    EXPECT_EQ(guard->selectors(), (std::vector<std::string>{"transportPorts:reply:", "capture:reply:"}));
    EXPECT_EQ(guard->calls()[1]["arguments"], json({if_nametoindex("utun0")}));

    // A refused refresh is the runtime's cue to forget the capture.
    guard->answer({{"healthyWithReply:", false}});
    EXPECT_FALSE(executors().await(made->refresh()));
    // An empty set of answers drops the refusal, and the same client succeeds again without a new
    // prepare.
    guard->answer({});
    EXPECT_TRUE(executors().await(made->refresh()));
}

TEST_F(SessionProtection, WithoutATunnelAddressOnUtunCaptureFails) {
    auto made = prepared();
    TransportSocket socket;
    // Moving the address to en2 shows that the address alone does not make an interface the
    // tunnel.
    ip("addr del 172.31.254.1/30 dev utun0");
    ip("addr add 172.31.254.1/30 dev en2");  // the address, but not on a tunnel
    EXPECT_FALSE(executors().await(made->capture(::getpid())));
    // The ports were already sent when the search for the tunnel failed, so one call is recorded
    // although nothing counts as captured.
    EXPECT_EQ(guard->selectors(), (std::vector<std::string>{"transportPorts:reply:"}));
    EXPECT_FALSE(made->guardState().captured);
}

TEST_F(SessionProtection, DisarmedOrWithoutAnEngineNoCallIsMade) {
    auto made = prepared();
    // While the client is armed, a process number of zero or below fails at once, before the guard
    // is asked.
    EXPECT_FALSE(executors().await(made->capture(0)));
    EXPECT_FALSE(executors().await(made->capture(-5)));
    made->disarm();
    // Once disarmed, capture reports success even for process 0, so the disarmed state is checked
    // before the process number. Disarming makes no call either, as the empty record shows.
    EXPECT_TRUE(executors().await(made->capture(::getpid())));
    EXPECT_TRUE(executors().await(made->capture(0)));
    EXPECT_TRUE(guard->calls().empty());
    EXPECT_TRUE(made->guardState().disarmed);
}

TEST_F(SessionProtection, ALateTrueChangesNothing) {
    // TCP goes straight to the interface; the answer comes well after the
    // time-out, which is long enough that a busy machine still prepares.
    auto made = prepared("vless", std::chrono::seconds(8));
    guard->answer({{"capture:reply:", {{"answer", true}, {"delayMs", 14000}}}});
    EXPECT_FALSE(executors().await(made->capture(::getpid())));
    // Capture gives up after about 8 s and the guard answers at 14 s. Sleeping 7 s more reaches
    // about 15 s, so the late true has arrived by the time the state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(7000));
    EXPECT_FALSE(made->guardState().captured);
    EXPECT_EQ(guard->selectors(), (std::vector<std::string>{"capture:reply:"}));
}

TEST_F(SessionProtection, TheBootGateIsReleasedOnAConnectionOfItsOwn) {
    // The call is static: it needs no client and no earlier prepare.
    EXPECT_TRUE(executors().await(
        MacSessionProtection::releaseBootGate(executors().pool.get_executor(), std::chrono::seconds(10))));
    guard->answer({{"releaseBootGateWithReply:", "silent"}});
    EXPECT_FALSE(executors().await(
        MacSessionProtection::releaseBootGate(executors().pool.get_executor(), std::chrono::seconds(1))));
    guard->stop();
    EXPECT_FALSE(executors().await(
        MacSessionProtection::releaseBootGate(executors().pool.get_executor(), std::chrono::seconds(1))));
    // The third attempt found no guard running and left no entry. The record can still be read
    // after the process has stopped.
    EXPECT_EQ(guard->selectors(), (std::vector<std::string>{"releaseBootGateWithReply:", "releaseBootGateWithReply:"}));
}

TEST_F(SessionProtection, ClosingForgetsTheCaptureAndClosesTheGate) {
    auto made = prepared();
    TransportSocket socket;
    ASSERT_TRUE(executors().await(made->capture(::getpid())));
    guard->clear();
    made->close();
    EXPECT_FALSE(made->guardState().captured);
    EXPECT_EQ(guard->selectors(), (std::vector<std::string>{"closeGateWithReply:"}));
}

TEST(SessionProtectionBootID, IsTheKernelsBootIdTrimmed) {
    auto id = MacSessionProtection::currentBootSessionID();
    ASSERT_TRUE(id);
    // regex_match must cover the whole text, so the newline at the end of the kernel's file would
    // fail the match if it were kept.
    EXPECT_TRUE(std::regex_match(*id, std::regex("^[0-9a-f-]{36}$"))) << *id;
    EXPECT_EQ(id, MacSessionProtection::currentBootSessionID());
}

TEST(SessionProtectionIdentity, OnlyTheGuardOfTheOwnTeamRunningAsRootIsTrusted) {
    std::string why;
    if (!enterNetworkNamespace(why)) GTEST_SKIP() << why;
    addEthernet();
    SystemSandbox sandbox;
    ::chmod(sandbox.folder.path().c_str(), 0755);
    // The folders are opened to other users because one row runs its guard as uid 501, which has
    // to reach its program and create its socket.
    std::filesystem::create_directories(sandbox.root / "var" / "run" / "xpc");
    ::chmod((sandbox.root / "var" / "run" / "xpc").c_str(), 0777);

    // The development team, and a second team this machine also trusts.
    auto development = buildFolder() / "codesign";
    auto own = platform::signingKeyFromPem(slurp(development / "development-key.pem"));
    auto other = platform::generateSigningKey();
    auto keys = *platform::TeamKeys::load(development / "team-keys");
    // With both keys trusted, the second team's signature verifies. That row can then fail just
    // because the team is not the client's own, not because its key is unknown.
    keys.add("OTHER00001", other.publicKey);
    auto keysFile = sandbox.folder / "team-keys";
    spill(keysFile, keys.encode(), 0644);
    // The variable is inherited by programs started later; the call after it sets the keys of this
    // process.
    ScopedEnvironment trustBoth("VELKO_TEAM_KEYS", keysFile.string());
    platform::setTrustedTeamKeys(keys);
    std::string team = Brisko::SetupIdentity::ownTeam();
    auto socket = platform::xpcSocketPath(team + ".com.velkovpn.desktop.guard");

    auto copy = [&](const std::string& name, const std::string& identifier, const std::string& signingTeam,
                    const platform::SigningKey& key) {
        auto file = sandbox.folder / name;
        std::filesystem::copy_file(buildFolder() / "standins" / "guard" / "guard", file);
        ::chmod(file.c_str(), 0755);
        platform::signCode(file, identifier, signingTeam, key);
        return file;
    };
    struct Row {
        std::string name;
        std::filesystem::path executable;
        std::vector<std::string> prefix;
    };
    // Each row departs from the genuine guard in one point and is right in the others, so a
    // failure can be put down to that point.
    const std::vector<Row> rows = {
        {"another identifier", copy("other-id", "com.velkovpn.desktop.setup", team, own), {}},
        {"another team", copy("other-team", "com.velkovpn.desktop.guard", "OTHER00001", other), {}},
        {"another user",
         copy("other-user", "com.velkovpn.desktop.guard", team, own),
         {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"}},
    };
    Executors executors;
    for (const auto& row : rows) {
        auto folder = sandbox.folder / ("run-" + row.executable.filename().string());
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
        // The impostor listens at the genuine guard's socket, so the client does reach it. It ends
        // with each round, which frees the path for the next row.
        GuardProcess impostor(folder, {"--socket", socket.string()}, row.prefix, row.executable);
        MacSessionProtection made(executors.pool.get_executor());
        EXPECT_EQ(failureOf([&] { made.prepare(request(), "en0", "wireguard"); }), HelperFailure::protectionUnavailable)
            << row.name;
        EXPECT_FALSE(executors.await(made.refresh())) << row.name;
        EXPECT_FALSE(executors.await(
            MacSessionProtection::releaseBootGate(executors.pool.get_executor(), std::chrono::seconds(1))))
            << row.name;
        // An empty record shows that the client turned away before sending, not that it disliked
        // an answer.
        EXPECT_TRUE(impostor.calls().empty()) << row.name;
    }
    // The trusted keys belong to the whole process and outlast this test, so they are set back to
    // an empty set.
    platform::setTrustedTeamKeys(platform::TeamKeys());
}
