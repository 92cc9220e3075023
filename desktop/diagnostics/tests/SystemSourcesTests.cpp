#include "desktop/diagnostics/SystemSources.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Brisko/Brand.h"
#include "Brisko/HelperFacts.h"
#include "desktop/diagnostics/Capture.h"
#include "desktop/diagnostics/Collector.h"
#include "desktop/diagnostics/tests/SourceTestSupport.h"
#include "platform/tests/ForkedNetworkNamespace.h"

namespace pindle::sources {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pindle::testing::script;
using pindle::testing::ToolRoot;

std::string slurp_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SystemSourcesTests, ProxyVariablesAreReducedToHostAndPort) {
    struct Case {
        const char* environment;
        json expected;
    };
    for (const auto& c : std::vector<Case>{
             {"http_proxy=http://proxy.corp.example:3128",
              {{"HTTPEnable", 1}, {"HTTPProxy", "proxy.corp.example"}, {"HTTPPort", 3128}}},
             {"http_proxy=proxy.corp.example:8080",
              {{"HTTPEnable", 1}, {"HTTPProxy", "proxy.corp.example"}, {"HTTPPort", 8080}}},
             {"https_proxy=http://user:hunter2@10.0.0.1/path?token=abc",
              {{"HTTPSEnable", 1}, {"HTTPSProxy", "10.0.0.1"}, {"HTTPSPort", 80}}},
             {"all_proxy=socks5://me:pw@[fd00::1]:1081",
              {{"SOCKSEnable", 1}, {"SOCKSProxy", "[fd00::1]"}, {"SOCKSPort", 1081}}},
             {"HTTP_PROXY=http://upper.example:1\nhttp_proxy=http://lower.example:2",
              {{"HTTPEnable", 1}, {"HTTPProxy", "lower.example"}, {"HTTPPort", 2}}},
             {"HTTPS_PROXY=https://upper.example",
              {{"HTTPSEnable", 1}, {"HTTPSProxy", "upper.example"}, {"HTTPSPort", 443}}},
             {"http_proxy=   \nHTTP_PROXY=http://upper.example:9",
              {{"HTTPEnable", 1}, {"HTTPProxy", "upper.example"}, {"HTTPPort", 9}}},
             {"http_proxy=http://a b", {{"HTTPEnable", 1}, {"HTTPProxy", "[redacted]"}}},
             {"http_proxy=http://h\xC3\xA9llo.example",
              {{"HTTPEnable", 1}, {"HTTPProxy", "[redacted]"}, {"HTTPPort", 80}}},
             {"no_proxy=secret.internal\nSECRET=hunter2\nhttp_proxy", json::object()},
             {"", json::object()},
         }) {
        json got = reduce_proxy(c.environment);
        EXPECT_EQ(got, c.expected) << c.environment;
        EXPECT_EQ(got.dump().find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(reduce_proxy("http_proxy=http://" + std::string(3000, 'a')),
              (json{{"HTTPEnable", 1}, {"HTTPProxy", "[redacted]"}}));
}

TEST(SystemSourcesTests, TheProxySourceReadsThisProcesssEnvironment) {
    ::setenv("https_proxy", "http://u:p@proxy.example:8443", 1);
    auto record = proxy();
    ::unsetenv("https_proxy");
    EXPECT_EQ(record["status"], "collected");
    EXPECT_EQ(record["data"]["HTTPSProxy"], "proxy.example");
    EXPECT_EQ(record["data"]["HTTPSPort"], 8443);
}

// The real tools of this machine, with no stand-in in the way.
TEST(SystemSourcesTests, LinuxToolsGiveTheMachinesNetworkFacts) {
    platform::testing::TempFolder empty;
    ToolRoot root(empty.path());
    auto table = source_table();
    auto run = [&](std::string_view name) {
        for (auto& job : table) {
            if (job.name == name) return job.run();
        }
        ADD_FAILURE() << name;
        return json();
    };
    auto interfaces = run("interfaces");
    ASSERT_EQ(interfaces["status"], "collected") << interfaces.dump();
    auto links = json::parse(interfaces["data"].get<std::string>());
    bool loopback = false;
    for (const auto& link : links) loopback = loopback || link["ifname"] == "lo";
    EXPECT_TRUE(loopback) << interfaces["data"];

    auto table_of_routes = run("routes");
    EXPECT_EQ(table_of_routes["status"], "collected");
    EXPECT_TRUE(json::parse(table_of_routes["data"]["ipv4"].get<std::string>()).is_array());
    EXPECT_NE(table_of_routes["data"]["ipv4"].get<std::string>().find("\"local\""), std::string::npos);

    auto links_in_detail = run("networkExtensions");
    EXPECT_EQ(links_in_detail["status"], "collected");
    EXPECT_NE(links_in_detail["data"].get<std::string>().find("\"ifname\":\"lo\""), std::string::npos);

    // Reachability is a route lookup: a machine without a default route has
    // an answer too, it just names no interface.
    auto reach = run("reachability");
    EXPECT_TRUE(reach["data"].contains("ipv4"));
    EXPECT_TRUE(reach["data"].contains("ipv6"));

    auto environment = run("environment");
    EXPECT_EQ(environment["status"], "collected");
    EXPECT_NE(environment["data"]["os"].get<std::string>().find("ID="), std::string::npos);
    EXPECT_EQ(environment["data"]["translated"], false);
    EXPECT_EQ(environment["data"]["appVersion"], "0.4.5");

    if (std::filesystem::exists("/etc/resolv.conf") && !std::filesystem::exists("/usr/bin/resolvectl")) {
        auto resolver = run("dns");
        EXPECT_EQ(resolver["status"], "collected");
        EXPECT_EQ(resolver["data"], slurp_text("/etc/resolv.conf"));
    }

    auto wall = run("firewall");
    if (!std::filesystem::exists("/usr/sbin/nft")) {
        EXPECT_EQ(wall["status"], "notFound");
        EXPECT_TRUE(wall["data"].is_null());
    } else if (::geteuid() != 0) {
        // Only root may list the ruleset: the source says so, it does not guess.
        EXPECT_EQ(wall["status"], "unavailable");
        EXPECT_TRUE(wall["data"].is_null());
    }

    // This test program carries no signature of the product's team.
    auto signed_ = run("signing");
    EXPECT_EQ(signed_["status"], "collected");
    EXPECT_EQ(signed_["data"], (json{{"scope", "collector executable"}, {"verified", false}}));
}

TEST(SystemSourcesTests, ResolvectlWinsAndTheFileStandsInWhenItFails) {
    platform::testing::TempFolder tools;
    std::filesystem::create_directories(tools.path() / "etc");
    std::ofstream(tools.path() / "etc/resolv.conf") << "nameserver 192.0.2.53\n";
    ToolRoot root(tools.path());
    script(tools.path() / "usr/bin", "resolvectl", "echo 'Link 2 (eth0)'; echo 'DNS Servers: 192.0.2.9'");
    EXPECT_EQ(dns()["data"], "Link 2 (eth0)\nDNS Servers: 192.0.2.9\n");
    // systemd-resolved not running: resolvectl fails, the file answers.
    script(tools.path() / "usr/bin", "resolvectl", "echo 'Failed to get global data'; exit 1");
    auto record = dns();
    EXPECT_EQ(record["status"], "collected");
    EXPECT_EQ(record["data"], "nameserver 192.0.2.53\n");
}

TEST(SystemSourcesTests, TheRulesetGivesTheInputPolicy) {
    auto chain = [](const char* policy, const char* hook = "input") {
        return json{{"chain",
                     {{"family", "inet"},
                      {"table", "filter"},
                      {"name", "input"},
                      {"type", "filter"},
                      {"hook", hook},
                      {"prio", 0},
                      {"policy", policy}}}};
    };
    auto rule = [](json expressions) {
        return json{{"rule", {{"family", "inet"}, {"table", "filter"}, {"chain", "input"}, {"expr", expressions}}}};
    };
    // Expressions as nft -j writes them.
    json established = json::parse(
        R"([{"match":{"op":"in","left":{"ct":{"key":"state"}},"right":["established","related"]}},{"accept":null}])");
    json loopback =
        json::parse(R"([{"match":{"op":"==","left":{"meta":{"key":"iif"}},"right":"lo"}},{"accept":null}])");
    json ssh = json::parse(
        R"([{"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":22}},{"accept":null}])");
    json refuse = json::parse(R"([{"reject":null}])");
    auto ruleset = [](std::vector<json> items) {
        json all = json::array({json::parse(R"({"metainfo":{"version":"1.0.6","json_schema_version":1}})")});
        for (auto& item : items) all.push_back(item);
        return json{{"nftables", all}}.dump();
    };
    auto facts = [](bool enabled, bool stealth, bool block) {
        return json{{"enabled", enabled}, {"stealthMode", stealth}, {"blockAll", block}};
    };
    struct Case {
        const char* what;
        std::string output;
        json expected;
    };
    for (
        const auto& c : std::vector<Case>{
            {"no tables", ruleset({}), facts(false, false, false)},
            {"accepting input chain", ruleset({chain("accept"), rule(ssh)}), facts(false, false, false)},
            {"rejects by rule", ruleset({chain("accept"), rule(refuse)}), facts(true, false, false)},
            {"drop policy with an open port", ruleset({chain("drop"), rule(established), rule(ssh)}),
             facts(true, true, false)},
            {"drop policy, replies and loopback only", ruleset({chain("drop"), rule(established), rule(loopback)}),
             facts(true, true, true)},
            {"output hook only", ruleset({chain("drop", "output")}), facts(false, false, false)},
            {"a jump may let anything in",
             ruleset({chain("drop"), rule(json::parse(R"([{"jump":{"target":"other"}}])"))}), facts(true, true, false)},
            {"rule of another chain",
             ruleset({chain("drop"),
                      json{{"rule", {{"family", "inet"}, {"table", "filter"}, {"chain", "forward"}, {"expr", ssh}}}}}),
             facts(true, true, true)},
            {"not a ruleset", "Error: Operation not permitted", nullptr},
            {"other document", "[1,2]", nullptr},
            {"odd members",
             R"({"nftables":[{"chain":7},{"rule":{"chain":1}},{"chain":{"hook":"input","type":"filter","policy":3}}]})",
             facts(false, false, false)},
        }) {
        EXPECT_EQ(reduce_ruleset(c.output), c.expected) << c.what;
    }
}

// The real nft on a ruleset of a network namespace of the test's own.
TEST(SystemSourcesTests, TheFirewallSourceReadsTheKernelsRuleset) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs root and nft";
    const auto status = platform::testing::inForkedNetworkNamespace([] {
        platform::testing::TempFolder empty;
        ToolRoot root(empty.path());
        int failures = 0;
        if (firewall()["data"] != json{{"enabled", false}, {"stealthMode", false}, {"blockAll", false}}) failures |= 1;
        for (const char* command :
             {"/usr/sbin/nft add table inet t",
              "/usr/sbin/nft 'add chain inet t input { type filter hook input priority 0; policy drop; }'",
              "/usr/sbin/nft add rule inet t input ct state established,related accept",
              "/usr/sbin/nft add rule inet t input iif lo accept"}) {
            if (std::system(command) != 0) return 10;
        }
        if (firewall()["data"] != json{{"enabled", true}, {"stealthMode", true}, {"blockAll", true}}) failures |= 2;
        if (std::system("/usr/sbin/nft add rule inet t input tcp dport 22 accept") != 0) return 11;
        if (firewall()["data"] != json{{"enabled", true}, {"stealthMode", true}, {"blockAll", false}}) failures |= 4;
        return failures;
    });
    ASSERT_TRUE(status);
    if (*status == platform::testing::noNetworkNamespace) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(*status, 0) << "bits: 1 empty ruleset, 2 drop policy, 4 an open port";
}

// Offline is when support needs the export most: a lookup that finds no
// route answered, only a lookup that could not run or failed otherwise did not.
TEST(SystemSourcesTests, NoRouteIsAnAnswerOfTheReachabilitySource) {
    platform::testing::TempFolder tools;
    struct Case {
        const char* ip;
        const char* status;
        json none;
    };
    for (const Case& c : {
             Case{"echo 'RTNETLINK answers: Network is unreachable' >&2; exit 2", "collected", {"ipv4", "ipv6"}},
             Case{"case \"$2\" in -4) echo '[{\"dev\":\"eth0\"}]' ;; *) exit 2 ;; esac", "collected", {"ipv6"}},
             Case{"exit 1", "unavailable", json::array()},
             Case{"kill -9 $$", "unavailable", json::array()},
         }) {
        script(tools.path() / "usr/sbin", "ip", c.ip);
        ToolRoot root(tools.path());
        auto reach = reachability();
        EXPECT_EQ(reach["status"], c.status) << c.ip << " " << reach.dump();
        EXPECT_EQ(reach["data"]["noRoute"], c.none) << c.ip;
    }
}

TEST(SystemSourcesTests, AMachineWithoutRoutesHasReachabilityCollected) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) GTEST_SKIP() << "needs root and ip";
    const auto status = platform::testing::inForkedNetworkNamespace([] {
        platform::testing::TempFolder empty;
        ToolRoot root(empty.path());
        auto reach = reachability();
        return reach["status"] == "collected" && reach["data"]["noRoute"] == json{"ipv4", "ipv6"} ? 0 : 1;
    });
    ASSERT_TRUE(status);
    if (*status == platform::testing::noNetworkNamespace) GTEST_SKIP() << "no network namespace";
    EXPECT_EQ(*status, 0);
}

TEST(SystemSourcesTests, OutputOfFailedOrTimedOutToolsIsNotTrusted) {
    platform::testing::TempFolder tools;
    script(tools.path() / "usr/sbin", "nft", R"(echo '{"nftables":[]}'; exec sleep 30)");
    script(tools.path() / "usr/bin", "uname", "echo x86_64; exit 1");
    ToolRoot root(tools.path());
    TASK_DEADLINE = std::chrono::steady_clock::now() + 1500ms;
    auto wall = firewall();
    TASK_DEADLINE.reset();
    EXPECT_EQ(wall["status"], "timeout");
    EXPECT_TRUE(wall["data"].is_null());
    EXPECT_TRUE(collect_environment()["data"]["translated"].is_null());
    script(tools.path() / "usr/bin", "uname", "echo riscv64");
    EXPECT_EQ(collect_environment()["data"]["translated"], true);
}

TEST(SystemSourcesTests, LaunchdLinesKeepFourShortFacts) {
    auto facts = launchd_facts(
        "system/com.velkovpn.desktop = {\n"
        "\tactive count = 1\n"
        "\tpath = /Library/LaunchDaemons/com.velkovpn.desktop.plist\n"
        "\tstate = running\n"
        "\tpid = 412\n"
        "\truns = 3\n"
        "\tlast exit code = 0\n"
        "\tenvironment = {\n"
        "\t\tSECRET = hunter2\n"
        "\t}\n"
        "}\n");
    EXPECT_EQ(facts, (json{{"state", "running"}, {"pid", "412"}, {"runs", "3"}, {"last exit code", "0"}}));
    EXPECT_EQ(launchd_facts("last exit code = (never exited)"), json::object());
    EXPECT_EQ(launchd_facts("state = " + std::string(32, 'a')), json::object());
    EXPECT_EQ(launchd_facts("state = " + std::string(31, 'a')), (json{{"state", std::string(31, 'a')}}));
    EXPECT_EQ(launchd_facts("state = /bin/sh"), json::object());
    EXPECT_EQ(launchd_facts("state = waiting\n  state = \n"), (json{{"state", "waiting"}}));
    EXPECT_EQ(launchd_facts("state = waiting\n  state = stopped  \n"), (json{{"state", "stopped"}}));
    EXPECT_EQ(launchd_facts("statement = x\npid=5"), json::object());
}

TEST(SystemSourcesTests, TheServiceSourceCombinesBothJobs) {
    platform::testing::TempFolder tools;
    script(tools.path() / "bin", "launchctl",
           "case \"$2\" in *.setup) printf 'state = running\\npid = 7\\n' ;; *) echo 'Could not find service'; exit "
           "113 ;; esac");
    ToolRoot root(tools.path());
    auto result = service();
    EXPECT_EQ(result["status"], "collected");
    const auto& routing = result["data"]["routing"];
    EXPECT_EQ(routing["status"], "unavailable");
    EXPECT_EQ(routing["exitCode"], 113);
    EXPECT_EQ(routing["state"], json::object());
    EXPECT_TRUE(routing["durationMs"].is_number_unsigned());
    EXPECT_FALSE(routing.contains("data"));
    EXPECT_FALSE(routing.contains("reason"));
    EXPECT_EQ(result["data"]["setupBroker"]["state"], (json{{"state", "running"}, {"pid", "7"}}));

    TASK_DEADLINE = std::chrono::steady_clock::now() + 500ms;
    auto late = service();
    TASK_DEADLINE.reset();
    // launchd's view is gone; the installation, read without a tool, still
    // answers for the source.
    EXPECT_EQ(late["status"], "collected");
    EXPECT_EQ(late["data"]["routing"],
              (json{{"status", "timeout"}, {"exitCode", nullptr}, {"durationMs", nullptr}, {"state", json::object()}}));
}

// A user's export on Linux: nft refuses to list the ruleset and no launchd
// knows the helper, yet the running helper's own view answers both.
TEST(SystemSourcesTests, TheHelpersViewAnswersTheFirewallAndServiceSources) {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's facts are root's";
    platform::testing::TempFolder sandbox;
    pindle::testing::SystemRoot system(sandbox.path());
    platform::testing::TempFolder tools;
    script(tools.path() / "usr/sbin", "nft", "echo 'Operation not permitted' >&2; exit 1");
    ToolRoot root(tools.path());
    auto firewall_before = firewall();
    auto service_before = service();
    EXPECT_EQ(firewall_before["status"], "unavailable");
    EXPECT_TRUE(firewall_before["data"].is_null());
    EXPECT_EQ(service_before["data"]["process"], (json{{"running", false}, {"pid", nullptr}}));
    EXPECT_EQ(service_before["data"]["installation"], (json{{"helper", false}, {"job", false}}));

    std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
    std::filesystem::create_directories(Brisko::Brand::helperInstall());
    std::filesystem::create_directories(Brisko::Brand::daemonPath().parent_path());
    std::ofstream(Brisko::Brand::helperInstall() / "Sentrel") << "helper";
    std::ofstream(Brisko::Brand::daemonPath()) << "job";
    auto facts = Brisko::HelperFacts::observe();
    facts.killSwitch = Brisko::HelperFacts::Table{true, true, 12};
    facts.egressGuard = Brisko::HelperFacts::Table{false, false, 0};
    Brisko::HelperFacts::publish(facts);

    auto wall = firewall();
    EXPECT_EQ(wall["status"], "collected") << wall.dump();
    EXPECT_EQ(wall["reason"], "helperView");
    EXPECT_EQ(wall["data"],
              (json{{"productTables",
                     {{"velko_guard", {{"loaded", true}, {"blocking", true}, {"blockedPackets", 12}}},
                      {"velko_egress", {{"loaded", false}, {"blocking", false}, {"blockedPackets", 0}}}}}}));
    auto helper = service();
    EXPECT_EQ(helper["status"], "collected") << helper.dump();
    EXPECT_EQ(helper["data"]["process"], (json{{"running", true}, {"pid", ::getpid()}}));
    EXPECT_EQ(helper["data"]["installation"], (json{{"helper", true}, {"job", true}}));
    EXPECT_EQ(helper["data"]["routing"]["status"], "notFound");

    // Tables older than the helper refreshes them are no view of now; an
    // executable a user could have put there is no installation.
    facts.observedAtMs -= 60'000;
    Brisko::HelperFacts::publish(facts);
    EXPECT_EQ(firewall()["status"], "unavailable");
    ASSERT_EQ(::chown((Brisko::Brand::helperInstall() / "Sentrel").c_str(), 65534, 65534), 0);
    EXPECT_EQ(service()["data"]["installation"]["helper"], false);
}

}  // namespace
}  // namespace pindle::sources
