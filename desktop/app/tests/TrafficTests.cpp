/*
 * Checks how byte counters become speed text: first the formatting of single rates, then Traffic
 * objects fed JSON snapshots at time points the tests supply, so nothing sleeps. A title depends
 * on the snapshots given before it, so the order of calls matters.
 */
#include "desktop/app/Traffic.h"

#include <gtest/gtest.h>

namespace wrenfield {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Snapshots that share connectedSince count as one connection; passing another value starts a new
// one, whose counters are not compared with the old.
json connected(std::uint64_t revision, std::uint64_t received, std::uint64_t sent, json since = 700000.0) {
    return json{{"revision", revision},      {"phase", "connected"},    {"statisticsAvailable", true},
                {"receivedBytes", received}, {"sentBytes", sent},       {"deviceID", "5F0C"},
                {"connectedSince", since},   {"showTrafficSpeed", true}};
}

TEST(TrafficTests, RatesFormatWithOneDecimalAndTiesToEven) {
    struct Row {
        double rate;
        const char* text;
    };
    // The unit is chosen before rounding, so 1048575 / 1024 prints as 1024.0 KB/s, not 1.0 MB/s.
    // 1280 / 1024 is exactly 1.25, a tie that goes to the even digit, 1.2. Rates past 1024 GB/s
    // stay in GB/s.
    for (const auto& row :
         {Row{0, "0 B/s"}, Row{512, "512 B/s"}, Row{1023.6, "1024 B/s"}, Row{1280, "1.2 KB/s"}, Row{1536, "1.5 KB/s"},
          Row{1048575, "1024.0 KB/s"}, Row{5000000, "4.8 MB/s"}, Row{3.5 * 1024 * 1024 * 1024, "3.5 GB/s"},
          Row{5000.0 * 1024 * 1024 * 1024, "5000.0 GB/s"}}) {
        EXPECT_EQ(traffic::rate(row.rate), row.text) << row.rate;
    }
}

TEST(TrafficTests, TwoSamplesOfOneConnectionGiveSpeeds) {
    struct Case {
        const char* name;
        json first;
        json second;
        std::chrono::milliseconds apart;
        // No value means no title at all, while dashes mean a title whose speeds are not known.
        std::optional<std::string> title;
    };
    // In the first case (4072 - 1000) / 2 s is 1536 B/s, shown as 1.5 KB/s, and (1524 - 500) / 2 s
    // is 512 B/s. The same counters seven seconds apart give dashes.
    const std::vector<Case> cases = {
        {"two seconds", connected(1, 1000, 500), connected(2, 4072, 1524), 2000ms, "↓ 1.5 KB/s  ↑ 512 B/s"},
        {"seven seconds", connected(1, 1000, 500), connected(2, 4072, 1524), 7000ms, "↓ —  ↑ —"},
        {"counter went down", connected(1, 5000, 500), connected(2, 4072, 1524), 2000ms, "↓ —  ↑ —"},
        {"another connection", connected(1, 1000, 500), connected(2, 4072, 1524, 800000.0), 2000ms, "↓ —  ↑ —"},
        {"same revision keeps the first", connected(1, 1000, 500), connected(1, 9000, 9000), 2000ms, "↓ —  ↑ —"},
        {"no upload", connected(1, 1000, 500), connected(2, 1000, 500), 2000ms, "↓ 0 B/s  ↑ 0 B/s"},
        {"title off", connected(1, 1000, 500),
         [] {
             auto s = connected(2, 4072, 1524);
             s["showTrafficSpeed"] = false;
             return s;
         }(),
         2000ms, std::nullopt},
        {"not connected", connected(1, 1000, 500), json{{"revision", 2}, {"phase", "connecting"}}, 2000ms,
         std::nullopt},
        {"malformed totals", connected(1, 1000, 500),
         [] {
             auto s = connected(2, 4072, 1524);
             // One negative total takes away the whole title, not just the upload half.
             s["sentBytes"] = -4;
             return s;
         }(),
         2000ms, std::nullopt},
    };
    for (const auto& c : cases) {
        Traffic traffic;
        const auto start = Traffic::Clock::time_point{} + 1h;
        EXPECT_EQ(traffic.title(c.first, start), "↓ —  ↑ —") << c.name;
        EXPECT_EQ(traffic.title(c.second, start + c.apart), c.title) << c.name;
    }
}

TEST(TrafficTests, AfterACounterResetTheNextSampleHasSpeedsAgain) {
    Traffic traffic;
    auto now = Traffic::Clock::time_point{} + 1h;
    traffic.title(connected(1, 5000, 500), now);
    // 100 is below 5000, so no speed is shown, but the sample still becomes the new baseline:
    // next, (2148 - 100) / 2 s is 1024 B/s.
    EXPECT_EQ(traffic.title(connected(2, 100, 100), now += 2s), "↓ —  ↑ —");
    EXPECT_EQ(traffic.title(connected(3, 2148, 100), now += 2s), "↓ 1.0 KB/s  ↑ 0 B/s");
    // A disconnect clears the sampler: the next connection starts afresh.
    EXPECT_EQ(traffic.title(json{{"revision", 4}, {"phase", "disconnected"}}, now += 1s), std::nullopt);
    // The counters rose and connectedSince is unchanged, so a baseline kept from revision 3 would
    // give speeds here.
    EXPECT_EQ(traffic.title(connected(5, 9000, 9000), now += 1s), "↓ —  ↑ —");
}

}  // namespace
}  // namespace wrenfield
