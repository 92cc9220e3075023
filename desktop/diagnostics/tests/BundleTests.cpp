#include "desktop/diagnostics/Bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop/diagnostics/tests/SourceTestSupport.h"

namespace pindle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string record(std::uint64_t time, const char* event = "heartbeat") {
    return R"({"event":")" + std::string(event) + R"(","schemaVersion":2,"timestampMs":)" + std::to_string(time) +
           "}\n";
}

constexpr std::uint64_t hour = 3'600'000;

TEST(BundleTests, LogWindowsAreSeventyTwoHoursAndAWeekForIncidents) {
    Bundle bundle;
    bundle.generated_at_ms = 1'700'000'000'000;
    auto now = bundle.generated_at_ms;
    std::string text = record(now - 100 * hour) + record(now - 71 * hour) + record(now - 1);
    bundle.add_logs("client", json{{"available", true}, {"jsonl", text}});
    bundle.add_logs("incidents", json{{"available", true}, {"jsonl", text}, {"legacy", "yes"}});
    EXPECT_EQ(bundle.collection["client"], (json{{"bytes", 2 * (record(now).size())},
                                                 {"firstTimestampMs", now - 71 * hour},
                                                 {"lastTimestampMs", now - 1},
                                                 {"legacy", false},
                                                 {"records", 2},
                                                 {"requestedWindowHours", 72},
                                                 {"status", "collected"}}));
    EXPECT_EQ(bundle.collection["incidents"]["records"], 3);
    EXPECT_EQ(bundle.collection["incidents"]["requestedWindowHours"], 168);
    EXPECT_EQ(bundle.collection["incidents"]["firstTimestampMs"], now - 100 * hour);
    ASSERT_EQ(bundle.files.size(), 2u);
    EXPECT_EQ(bundle.files[0].first, "client.jsonl");
    EXPECT_EQ(bundle.files[1].first, "incidents.jsonl");
}

TEST(BundleTests, AddLogsStatusesAndReplacement) {
    Bundle bundle;
    bundle.generated_at_ms = 1'700'000'000'000;
    auto now = bundle.generated_at_ms;
    bundle.add_logs("client", json{{"available", true}, {"jsonl", record(now - 5)}});
    bundle.add_logs("client", json{{"available", true}, {"jsonl", record(now - 4)}, {"truncated", true}});
    ASSERT_EQ(bundle.files.size(), 1u);
    EXPECT_EQ(bundle.files[0].second, record(now - 4));
    EXPECT_EQ(bundle.collection["client"]["status"], "truncated");

    bundle.add_logs("client", json{{"available", false}});
    EXPECT_EQ(bundle.collection["client"], (json{{"bytes", 0},
                                                 {"firstTimestampMs", nullptr},
                                                 {"lastTimestampMs", nullptr},
                                                 {"legacy", false},
                                                 {"records", 0},
                                                 {"requestedWindowHours", 72},
                                                 {"status", "unavailable"}}));
    EXPECT_EQ(bundle.files.size(), 1u);  // the earlier entry stays

    bundle.add_logs("helper", json{{"available", true}, {"jsonl", "not json\n" + record(now)}});
    EXPECT_EQ(bundle.collection["helper"]["status"], "truncated");
    bundle.add_logs("startup", json::array({1, 2}));
    EXPECT_EQ(bundle.collection["startup"]["status"], "unavailable");
}

TEST(BundleTests, SourceDataBecomesEntriesAndOversizedDataSaysSo) {
    Bundle bundle;
    bundle.add_sources({
        {"routes", json{{"status", "collected"}, {"data", "table"}, {"queueMs", 1}}},
        {"dns", json{{"status", "collected"}, {"data", nullptr}}},
        {"proxy", json{{"status", "notFound"}}},
        {"interfaces", json{{"status", "collected"}, {"data", std::string(2'097'151, 'a')}}},
        {"signing", json{{"status", "collected"}, {"data", std::string(2'097'150, 'a')}}},
    });
    std::vector<std::string> names;
    for (const auto& file : bundle.files) names.push_back(file.first);
    EXPECT_EQ(names, (std::vector<std::string>{"routes.json", "signing.json"}));
    EXPECT_EQ(bundle.files[0].second, "\"table\"");
    EXPECT_EQ(bundle.collection["routes"], (json{{"status", "collected"}, {"queueMs", 1}}));
    EXPECT_EQ(bundle.collection["dns"], (json{{"status", "collected"}}));
    EXPECT_EQ(bundle.collection["interfaces"], (json{{"status", "truncated"}, {"reason", "outputLimit"}}));
    EXPECT_EQ(bundle.collection["signing"]["status"], "collected");
}

TEST(BundleTests, CollectWithoutLogFoldersReadsNoLogs) {
    platform::testing::TempFolder tools;
    pindle::testing::ToolRoot root(tools.path());
    const char* saved = std::getenv("HOME");
    std::string keep = saved ? saved : "";
    ::setenv("HOME", (tools.path() / "empty-home").c_str(), 1);
    auto bundle = Bundle::collect();
    if (saved) ::setenv("HOME", keep.c_str(), 1);
    for (const char* name : {"client", "startup", "incidents"}) {
        EXPECT_EQ(bundle.collection[name]["status"], "unavailable") << name;
        EXPECT_EQ(bundle.collection[name]["records"], 0) << name;
    }
    EXPECT_EQ(bundle.collection["helper"], (json{{"reason", "helper_not_collected"}, {"status", "unavailable"}}));
    for (const char* name : {"interfaces", "routes", "dns", "proxy", "reachability", "networkExtensions", "environment",
                             "service", "os-incidents", "firewall", "signing"}) {
        ASSERT_TRUE(bundle.collection.contains(name)) << name;
        EXPECT_EQ(bundle.collection[name]["started"], true) << name;
        EXPECT_NE(bundle.collection[name]["status"], "timeout") << name;
        EXPECT_FALSE(bundle.collection[name].contains("data"));
    }
    EXPECT_GT(bundle.generated_at_ms, 1'700'000'000'000u);
    EXPECT_EQ(bundle.state, json::object());
}

TEST(BundleTests, CollectGivesTheMachinesFactsAsReducedEntries) {
    platform::testing::TempFolder empty;
    pindle::testing::ToolRoot root(empty.path());
    ::setenv("http_proxy", "http://user:secret@proxy.example.com:3128/", 1);
    auto bundle = Bundle::collect();
    ::unsetenv("http_proxy");
    std::map<std::string, json> entries;
    for (const auto& [name, content] : bundle.files) {
        if (name.ends_with(".json")) entries[name] = json::parse(content);
    }
    EXPECT_EQ(entries["proxy.json"], (json{{"HTTPEnable", 1}, {"HTTPPort", 3128}, {"HTTPProxy", "proxy.example.com"}}));
    EXPECT_EQ(entries["environment.json"]["appVersion"], "0.4.5");
    EXPECT_NE(entries["environment.json"]["os"].get<std::string>().find("ID="), std::string::npos);
    EXPECT_EQ(entries["signing.json"]["verified"], false);
    EXPECT_NE(entries["interfaces.json"].get<std::string>().find("\"ifname\":\"lo\""), std::string::npos);
    for (const auto& [name, content] : bundle.files) EXPECT_EQ(content.find("secret"), std::string::npos) << name;
    for (const char* name : {"interfaces", "routes", "proxy", "environment", "networkExtensions", "signing"}) {
        EXPECT_EQ(bundle.collection[name]["status"], "collected") << name;
    }
}

TEST(BundleTests, CollectReadsTheThreeLogFolders) {
    platform::testing::TempFolder home;
    pindle::testing::ToolRoot root(home.path() / "no-tools");
    auto logs = home.path() / "Library" / "Logs" / "com.velkovpn.desktop";
    fs::create_directories(logs / "runtime");
    auto now = now_ms();
    std::ofstream(logs / ("vpnlog-" + std::to_string(now) + "-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.jsonl"))
        << record(now - 10, "stateChanged");
    const char* saved = std::getenv("HOME");
    std::string keep = saved ? saved : "";
    ::setenv("HOME", home.path().c_str(), 1);
    auto bundle = Bundle::collect();
    if (saved) ::setenv("HOME", keep.c_str(), 1);
    EXPECT_EQ(bundle.collection["client"]["records"], 1);
    EXPECT_EQ(bundle.collection["startup"]["status"], "collected");
    EXPECT_EQ(bundle.collection["incidents"]["status"], "unavailable");
    std::vector<std::string> names;
    for (const auto& file : bundle.files) names.push_back(file.first);
    EXPECT_NE(std::find(names.begin(), names.end(), "client.jsonl"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "startup.jsonl"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "incidents.jsonl"), names.end());
}

TEST(BundleTests, EntryPriorityAndAttemptMarkers) {
    for (const auto& [name, rank] : std::vector<std::pair<std::string, int>>{{"connection-attempts.json", 0},
                                                                             {"egress-check.json", 0},
                                                                             {"startup.jsonl", 1},
                                                                             {"incidents.jsonl", 1},
                                                                             {"status.json", 2},
                                                                             {"configuration-summary.json", 3},
                                                                             {"os-incidents.json", 4},
                                                                             {"helper.jsonl", 5},
                                                                             {"client.jsonl", 6},
                                                                             {"routes.json", 7},
                                                                             {"manifest.json", 7},
                                                                             {"xclient.jsonl", 7},
                                                                             {"Client.jsonl", 7}}) {
        EXPECT_EQ(entry_priority(name), rank) << name;
    }
    using attempts::is_attempt_marker;
    EXPECT_TRUE(is_attempt_marker({{"event", "stateChanged"}, {"phase", "connecting"}}));
    EXPECT_FALSE(is_attempt_marker({{"event", "stateChanged"}, {"phase", "connected"}}));
    EXPECT_FALSE(is_attempt_marker({{"event", "backendAttempt"}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "backendAttempt"}, {"phase", "connecting"}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "tunnelDiagnostic"}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "tunnelDiagnostic"}, {"stage", "coreEvidenc"}}));
    EXPECT_FALSE(is_attempt_marker({{"event", "tunnelDiagnostic"}, {"stage", "coreEvidenceComplete"}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "tunnelDiagnostic"}, {"stage", 5}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "routingLaunch"}}));
    EXPECT_TRUE(is_attempt_marker({{"event", "routingStarted"}}));
    EXPECT_FALSE(is_attempt_marker({{"event", "routingStopped"}}));
    EXPECT_FALSE(is_attempt_marker(json::array()));
}

}  // namespace
}  // namespace pindle
