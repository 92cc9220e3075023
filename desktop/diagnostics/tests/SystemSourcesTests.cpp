#include "desktop/diagnostics/SystemSources.h"

#include <gtest/gtest.h>

#include "desktop/diagnostics/Capture.h"
#include "desktop/diagnostics/tests/SourceTestSupport.h"

namespace pindle::sources {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pindle::testing::script;
using pindle::testing::ToolRoot;

TEST(SystemSourcesTests, ProxyKeysAreReducedAndRedacted) {
    struct Case {
        const char* line;
        json expected;  // the summary of that line alone
    };
    for (const auto& c : std::vector<Case>{
             {"HTTPPort : 8080", {{"HTTPPort", 8080}}},
             {"HTTPPort : +8080", {{"HTTPPort", 8080}}},
             {"HTTPPort : 80a", json::object()},
             {"HTTPPort : -1", json::object()},
             {"HTTPPort : +", json::object()},
             {"HTTPPort : 18446744073709551616", json::object()},
             {"HTTPEnable : 1", {{"HTTPEnable", 1}}},
             {"HTTPProxy : proxy.corp.example", {{"HTTPProxy", "proxy.corp.example"}}},
             {"HTTPProxy : [fe80::1]", {{"HTTPProxy", "[fe80::1]"}}},
             {"HTTPProxy : user@proxy.example", {{"HTTPProxy", "[redacted]"}}},
             {"HTTPProxy : C:\\proxy", {{"HTTPProxy", "[redacted]"}}},
             {"HTTPProxy : héllo", {{"HTTPProxy", "[redacted]"}}},
             {"HTTPProxy : a b", {{"HTTPProxy", "[redacted]"}}},
             {"HTTPProxy : ", json::object()},  // trimmed, the line has no " : " left
             {"ProxyAutoConfigURLString : http://user:pass@pac.example.com:8080/proxy.pac?token=abc#x",
              {{"ProxyAutoConfigURLString", "http://pac.example.com:8080"}}},
             {"ProxyAutoConfigURLString : https://pac.example.com:443/x",
              {{"ProxyAutoConfigURLString", "https://pac.example.com"}}},
             {"ProxyAutoConfigURLString : file:///Users/me/proxy.pac", {{"ProxyAutoConfigURLString", "[redacted]"}}},
             {"SOCKSProxy : socks5://me:pw@10.0.0.1:1081", {{"SOCKSProxy", "socks5://10.0.0.1:1081"}}},
             {"HTTPSProxy : https://proxy.example", {{"HTTPSProxy", "https://proxy.example"}}},
             {"ExceptionsList : <array> {", json::object()},
             {"Secret : hunter2", json::object()},
             {"HTTPProxy:nospace", json::object()},
         }) {
        EXPECT_EQ(reduce_proxy(c.line), c.expected) << c.line;
    }
    EXPECT_EQ(reduce_proxy(std::string("HTTPProxy : ") + std::string(256, 'a')), (json{{"HTTPProxy", "[redacted]"}}));
    // The last of several lines wins.
    EXPECT_EQ(reduce_proxy("  HTTPPort : 1\r\n  nested : {\n    HTTPPort : 2\n"), (json{{"HTTPPort", 2}}));
}

TEST(SystemSourcesTests, StandInToolsGiveTheReducedObjects) {
    ToolRoot root(pindle::testing::standin_tools());
    auto proxied = proxy();
    EXPECT_EQ(proxied["status"], "collected");
    EXPECT_EQ(proxied["data"], (json{{"HTTPEnable", 1},
                                     {"HTTPPort", 8080},
                                     {"HTTPProxy", "proxy.example.com"},
                                     {"HTTPSEnable", 1},
                                     {"HTTPSPort", 8443},
                                     {"HTTPSProxy", "http://proxy.example.com:8443"},
                                     {"ProxyAutoConfigEnable", 0},
                                     {"SOCKSEnable", 0}}));

    auto wall = firewall();
    EXPECT_EQ(wall["data"], (json{{"enabled", true}, {"stealthMode", true}, {"blockAll", true}}));
    ::setenv("VELKO_STANDIN_FIREWALL", "off", 1);
    EXPECT_EQ(firewall()["data"], (json{{"enabled", false}, {"stealthMode", false}, {"blockAll", false}}));
    ::unsetenv("VELKO_STANDIN_FIREWALL");

    auto environment = collect_environment();
    EXPECT_EQ(environment["status"], "collected");
    EXPECT_NE(environment["data"]["os"].get<std::string>().find("ProductVersion:"), std::string::npos);
    EXPECT_EQ(environment["data"]["translated"], false);
    EXPECT_EQ(environment["data"]["appVersion"], "0.4.5");
    EXPECT_FALSE(environment["data"]["architecture"].get<std::string>().empty());
    ::setenv("VELKO_STANDIN_TRANSLATED", " 1\n", 1);
    EXPECT_EQ(collect_environment()["data"]["translated"], true);
    ::unsetenv("VELKO_STANDIN_TRANSLATED");

    auto signed_ = signing();
    EXPECT_EQ(signed_["data"], (json{{"scope", "collector executable"}, {"verified", true}}));
    ::setenv("VELKO_STANDIN_FAIL", "codesign", 1);
    EXPECT_EQ(signing()["data"]["verified"], false);
    ::unsetenv("VELKO_STANDIN_FAIL");
}

TEST(SystemSourcesTests, MissingToolsFallBackToNull) {
    platform::testing::TempFolder empty;
    ToolRoot root(empty.path());
    // On this platform none of these tools exists outside the stand-ins.
    if (std::filesystem::exists("/usr/sbin/scutil")) GTEST_SKIP() << "this machine has the real tools";
    auto proxied = proxy();
    EXPECT_EQ(proxied["status"], "notFound");
    EXPECT_TRUE(proxied["data"].is_null());
    EXPECT_TRUE(firewall()["data"].is_null());
    auto environment = collect_environment()["data"];
    EXPECT_TRUE(environment["os"].is_null());
    // Debian has a sysctl of its own, which knows no such key.
    if (!std::filesystem::exists("/usr/sbin/sysctl")) EXPECT_TRUE(environment["translated"].is_null());
    EXPECT_EQ(signing()["data"]["verified"], false);
}

TEST(SystemSourcesTests, OutputOfFailedOrTimedOutToolsIsNotTrusted) {
    platform::testing::TempFolder tools;
    script(tools.path() / "usr/libexec/ApplicationFirewall", "socketfilterfw",
           "echo 'Firewall is enabled'; exec sleep 30");
    script(tools.path() / "usr/sbin", "sysctl", "exit 1");
    ToolRoot root(tools.path());
    TASK_DEADLINE = std::chrono::steady_clock::now() + 1500ms;
    auto wall = firewall();
    TASK_DEADLINE.reset();
    EXPECT_EQ(wall["status"], "timeout");
    EXPECT_TRUE(wall["data"].is_null());
    EXPECT_EQ(collect_environment()["data"]["translated"], false);  // failed with empty output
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
    EXPECT_EQ(late["status"], "unavailable");
    EXPECT_EQ(late["data"]["routing"],
              (json{{"status", "timeout"}, {"exitCode", nullptr}, {"durationMs", nullptr}, {"state", json::object()}}));
}

}  // namespace
}  // namespace pindle::sources
