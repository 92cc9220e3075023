// The usage verdict on two helper samples, and the trace page's address.
#include "desktop/agent/Usage.h"

#include <gtest/gtest.h>

#include "desktop/agent/Egress.h"

namespace {

namespace diagnostics = kestrow_agent::diagnostics;
using nlohmann::json;

// The defaults describe a connected helper on device "D", so a row names a device or a connection
// state only when that is what it varies.
json sample(const json& statistics, const json& device = "D", bool connected = true) {
    return {{"available", true}, {"connected", connected}, {"deviceID", device}, {"statistics", statistics}};
}

// Builds statistics without a lastHandshakeAt; rows that need one add it through withHandshake.
json counters(const char* source, std::uint64_t received, std::uint64_t sent) {
    return {{"source", source}, {"receivedBytes", received}, {"sentBytes", sent}};
}

// Folds a reply into one string, with the error code winning over the outcome, so that a table row
// can expect either kind of ending in the same column.
std::string verdict(const kestrow_agent::protocol::Reply& reply) {
    return reply.error ? reply.error->code : reply.outcome;
}

TEST(Usage, Verdicts) {
    constexpr std::uint64_t now = 1'800'000'000;
    // Both counters end at 20, well above the starting 1, so growth is given and the age of the
    // handshake alone decides the verdict.
    auto withHandshake = [](std::uint64_t at) {
        json s = counters("kernel", 20, 20);
        s["lastHandshakeAt"] = at;
        return s;
    };
    // Each row changes one thing between the two samples. A device, source or connection that
    // differs, a counter that falls (9 to 5) or one that is not a whole number gives
    // "interrupted"; samples that compare but prove too little give "not_verified".
    struct Case {
        const char* name;
        json initial;
        json final_sample;
        const char* verdict;
    };
    // In the kernel rows growth is not enough: a handshake exactly 180 before now still counts,
    // 181 does not, and neither does one that lies 1 ahead of now or is absent.
    const std::vector<Case> cases{
        {"interface", sample(counters("interface", 1, 1)), sample(counters("interface", 5, 9)), "traffic_observed"},
        {"routing", sample(counters("routing", 1, 1)), sample(counters("routing", 5, 9)), "traffic_observed"},
        {"received only", sample(counters("interface", 1, 1)), sample(counters("interface", 5, 1)), "not_verified"},
        {"another device", sample(counters("interface", 1, 1)), sample(counters("interface", 5, 9), "E"),
         "interrupted"},
        {"counter reset", sample(counters("interface", 9, 1)), sample(counters("interface", 5, 9)), "interrupted"},
        {"source changed", sample(counters("interface", 1, 1)), sample(counters("routing", 5, 9)), "interrupted"},
        {"went down", sample(counters("interface", 1, 1)), sample(counters("interface", 5, 9), "D", false),
         "interrupted"},
        {"fractional", sample(json{{"source", "interface"}, {"receivedBytes", 1.5}, {"sentBytes", 1}}),
         sample(counters("interface", 5, 9)), "interrupted"},
        {"handshake 180 s", sample(counters("kernel", 1, 1)), sample(withHandshake(now - 180)), "traffic_observed"},
        {"handshake 181 s", sample(counters("kernel", 1, 1)), sample(withHandshake(now - 181)), "not_verified"},
        {"handshake ahead", sample(counters("kernel", 1, 1)), sample(withHandshake(now + 1)), "not_verified"},
        {"no handshake", sample(counters("kernel", 1, 1)), sample(counters("kernel", 5, 9)), "not_verified"},
    };
    for (const auto& c : cases) {
        auto reply = diagnostics::traffic_delta(c.initial, c.final_sample, 10.2, now);
        EXPECT_EQ(verdict(reply), c.verdict) << c.name;
        // The first sample must come back unchanged in the state, whatever the verdict.
        EXPECT_EQ(reply.state["initial"], c.initial) << c.name;
        // The byte differences appear in the state exactly when the reply is ok, so a failed
        // comparison never offers numbers.
        EXPECT_EQ(reply.state.contains("receivedBytes"), reply.ok) << c.name;
    }
    // The differences are last minus first: 5 - 1 = 4 received and 9 - 1 = 8 sent. The routing
    // source also sets countersIncludeDirect.
    auto routing =
        diagnostics::traffic_delta(sample(counters("routing", 1, 1)), sample(counters("routing", 5, 9)), 1, now);
    EXPECT_EQ(routing.state["countersIncludeDirect"], true);
    EXPECT_EQ(routing.state["receivedBytes"], 4);
    EXPECT_EQ(routing.state["sentBytes"], 8);
}

TEST(Usage, AFirstSampleNotConnectedAnswersAtOnce) {
    // A tunnel that is down, and a helper that gave no status at all: both
    // are "not_connected" to a script; the section under "network" says why
    // (a refusal, a missing helper), in words of the diagnostics vocabulary.
    for (const auto& sample : std::vector<json>{
             {{"available", true}, {"connected", false}, {"error", nullptr}, {"phase", "disconnected"}},
             {{"available", true}, {"connected", false}, {"error", "busy"}, {"phase", "idle"}},
             {{"available", false}, {"connected", false}, {"error", "helper_unavailable"}},
             {{"available", false}, {"connected", false}, {"error", "permission_denied"}},
             {{"available", false}, {"connected", false}},
         }) {
        // Shared by both commands below and fresh for each sample, so the count at the end covers
        // exactly one usage and one egress run.
        int probes = 0;
        auto network = [&]() -> asio::awaitable<json> {
            ++probes;
            co_return sample;
        };
        diagnostics::UsageSettings usage;
        usage.network = network;
        diagnostics::EgressCommandSettings egress;
        // A loopback address keeps the test off the outside network whatever the command does with
        // it.
        egress.trace_url = "https://127.0.0.1:9/cdn-cgi/trace";
        egress.network = network;
        asio::io_context context;
        std::vector<kestrow_agent::protocol::Reply> replies;
        auto keep = [&](std::exception_ptr, kestrow_agent::protocol::Reply r) { replies.push_back(std::move(r)); };
        asio::co_spawn(context, diagnostics::usage(60, usage), keep);
        asio::co_spawn(context, diagnostics::egress("203.0.113.7", egress), keep);
        // run() returns once both coroutines have ended, so the replies are complete when they are
        // counted.
        context.run();
        ASSERT_EQ(replies.size(), 2u);
        for (const auto& reply : replies) {
            EXPECT_EQ(verdict(reply), "not_connected") << sample;
            EXPECT_EQ(reply.state, json({{"network", sample}}));
        }
        // Two probes for two commands means each asked for the network once: no second sample
        // follows a first one that is not connected.
        EXPECT_EQ(probes, 2);
    }
}

TEST(Egress, TraceAddress) {
    EXPECT_EQ(diagnostics::trace_address("fl=1\nip=203.0.113.7\nts=1\n"), "203.0.113.7");
    // A line whose value is no address is passed over and the search goes on; the carriage return
    // before the line end is dropped.
    EXPECT_EQ(diagnostics::trace_address("ip=nonsense\nip=2001:db8::1\r\n"), "2001:db8::1");
    EXPECT_EQ(diagnostics::trace_address("ip=203.0.113.7\r"), "203.0.113.7");
    // A space after the equals sign is not trimmed, so the value is no address.
    EXPECT_EQ(diagnostics::trace_address("ip= 203.0.113.7\n"), std::nullopt);
    // The byte 0xFF cannot occur in UTF-8, and it voids the whole text although a good ip line
    // stands before it.
    EXPECT_EQ(diagnostics::trace_address("ip=203.0.113.7\n\xff"), std::nullopt);
    EXPECT_EQ(diagnostics::trace_address("loc=DE\n"), std::nullopt);
}

}  // namespace
