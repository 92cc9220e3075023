// Bundle::attach_snapshot: what the running app adds to a collected bundle.
#include "desktop/diagnostics/Bundle.h"

#include <gtest/gtest.h>

#include "Brisko/DiagnosticRecord.h"
#include "desktop/diagnostics/SafeRecord.h"

namespace pindle {
namespace {

using nlohmann::json;

std::string line(std::uint64_t time) {
    return R"({"event":"heartbeat","schemaVersion":2,"timestampMs":)" + std::to_string(time) + "}\n";
}

Bundle collected() {
    Bundle bundle;
    bundle.collection["helper"] = json{{"reason", "helper_not_collected"}, {"status", "unavailable"}};
    return bundle;
}

TEST(SnapshotTests, HelperReasonsAndLogs) {
    struct Case {
        json helper;
        json before;  // the collection's "helper" entry beforehand
        json expected_status;
        json expected_reason;
    };
    json not_collected = {{"reason", "helper_not_collected"}, {"status", "unavailable"}};
    const Case cases[] = {
        {{{"available", false}, {"reason", "timeout"}}, not_collected, "unavailable", "timeout"},
        {{{"available", false}, {"reason", "invalidPage"}}, not_collected, "unavailable", "invalidPage"},
        {{{"available", false}, {"reason", "helperLogsUnavailable"}},
         not_collected,
         "unavailable",
         "helperLogsUnavailable"},
        {{{"available", false}, {"reason", "connection refused by /var/run/x"}},
         not_collected,
         "unavailable",
         "helper_not_collected"},
        {{{"available", "true"}, {"reason", "permissionDenied"}}, not_collected, "unavailable", "permissionDenied"},
        {{{"available", false}, {"reason", "timeout"}}, {{"status", "collected"}}, "collected", nullptr},
        {{{"available", false}, {"reason", "timeout"}}, {{"status", "truncated"}}, "truncated", nullptr},
        {"timeout", not_collected, "unavailable", "helper_not_collected"},
    };
    for (const auto& c : cases) {
        Bundle bundle = collected();
        bundle.collection["helper"] = c.before;
        bundle.attach_snapshot(json{{"helper", c.helper}});
        const json& entry = bundle.collection["helper"];
        EXPECT_EQ(entry["status"], c.expected_status) << c.helper.dump();
        EXPECT_EQ(entry.value("reason", json()), c.expected_reason) << c.helper.dump();
    }

    Bundle bundle = collected();
    auto now = now_ms();
    bundle.attach_snapshot(json{{"helper", {{"available", true}, {"jsonl", line(now - 5)}, {"legacy", true}}}});
    EXPECT_EQ(bundle.collection["helper"]["status"], "collected");
    EXPECT_EQ(bundle.collection["helper"]["legacy"], true);
    ASSERT_EQ(bundle.files.size(), 1u);
    EXPECT_EQ(bundle.files[0], (std::pair<std::string, std::string>{"helper.jsonl", line(now - 5)}));
    EXPECT_GE(bundle.generated_at_ms, now);
}

TEST(SnapshotTests, TheClientLogIsAddedOnlyWhereNoneWasCollected) {
    auto now = now_ms();
    json client = {{"available", true}, {"jsonl", line(now - 1)}};
    for (const char* status : {"unavailable", "collected", "truncated"}) {
        Bundle bundle = collected();
        bundle.collection["client"] = json{{"status", status}};
        bundle.attach_snapshot(json{{"client", client}});
        EXPECT_EQ(bundle.files.size(), std::string(status) == "unavailable" ? 1u : 0u) << status;
    }
    Bundle bundle = collected();  // no client entry at all: the local reading had no folder
    bundle.attach_snapshot(json{{"client", client}});
    EXPECT_TRUE(bundle.files.empty());
}

TEST(SnapshotTests, StateObservedHelperAndTheEgressCheck) {
    Bundle bundle = collected();
    bundle.state["stale"] = "kept";
    bundle.attach_snapshot(json{
        {"state",
         {{"phase", "connected"}, {"setupComplete", "true"}, {"username", "ann@example.com"}, {"token", "secret"}}},
        {"helperState",
         {{"connected", true},
          {"ready", "yes"},
          {"phase", "no such phase"},
          {"wireguardBackend", "wireguard-nt"},
          {"socketPath", "/var/run/x"}}},
        {"egressCheck", {{"completed", true}, {"probes", json::object()}}},
        {"other", "ignored"}});
    EXPECT_EQ(
        bundle.state,
        (json{{"stale", "kept"},
              {"phase", "connected"},
              {"setupComplete", true},
              {"username", "ann@example.com"},
              {"observedHelper", {{"connected", true}, {"phase", "unknown"}, {"wireguardBackend", "wireguard-nt"}}}}));
    EXPECT_EQ(bundle.collection["liveState"], (json{{"status", "collected"}}));
    ASSERT_EQ(bundle.files.size(), 1u);
    EXPECT_EQ(bundle.files[0].first, "egress-check.json");
    EXPECT_EQ(bundle.collection["egressCheck"]["verdictCode"], "dnsFailed");

    for (const json& snapshot : {json{{"egressCheck", "x"}}, json("not an object")}) {
        Bundle plain = collected();
        plain.attach_snapshot(snapshot);
        EXPECT_EQ(plain.state, (json{{"observedHelper", json::object()}}));
        EXPECT_EQ(plain.collection["liveState"], (json{{"status", "unavailable"}}));
        EXPECT_TRUE(plain.files.empty());
        EXPECT_FALSE(plain.collection.contains("egressCheck"));
    }
}

// Every error the helper's section can carry reaches the ZIP as itself:
// the probe's own failures, the helper's failure codes and the refusals of
// its listener and its update controller.
TEST(SnapshotTests, EveryErrorOfTheHelperIsAWordOfTheVocabulary) {
    for (const char* code : {"helper_unavailable",
                             "permission_denied",
                             "invalid_response",
                             "incompatible_protocol",
                             "dnsUnavailable",
                             "protectionUnavailable",
                             "cleanupFailed",
                             "networkUnavailable",
                             "conflictingNetwork",
                             "setupRequired",
                             "serviceUnavailable",
                             "vlessUnavailable",
                             "busy",
                             "splitRoutingDisabled",
                             "unsupportedRoutingPolicy",
                             "updateUnavailable",
                             "updateInvalid",
                             "updateFailed",
                             "updateRolledBack",
                             "updateNeedsSpace"}) {
        Bundle bundle = collected();
        bundle.attach_snapshot(json{{"helperState", {{"available", false}, {"connected", false}, {"error", code}}}});
        EXPECT_EQ(bundle.state["observedHelper"]["error"], code);
    }
    // What the helper's log may hold passes the export's filter unchanged.
    for (const auto* words : {&Brisko::DiagnosticRecord::codes(), &Brisko::DiagnosticRecord::phases(),
                              &Brisko::DiagnosticRecord::actions()})
        for (const auto& word : *words) EXPECT_TRUE(logs::in_vocabulary(word)) << word;
}

}  // namespace
}  // namespace pindle
