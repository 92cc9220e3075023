/*
 * Checks how connection attempts are ordered, limited and cut short. A plan takes candidate paths,
 * remembered successes and a start time, then hands out one path per call; reported failures
 * change what it offers next. The other tests cover the memory of successes that feeds a later
 * plan, the choice of adapters from a setting, and the JSON form of the types. Time is passed in
 * as a number throughout, so results do not depend on the clock.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ambrel/Connection.h"

namespace {

using namespace ambrel::connection;

// The defaults are neutral, so a test spells out only the sort keys it is about.
Path path(std::string name, std::string endpoint, Adapter adapter, std::uint64_t rank = 0, bool preferred = false,
          std::uint8_t generation = 0) {
    return Path{std::move(name), std::move(endpoint), adapter, rank, preferred, generation};
}

// Drains the plan at one fixed time without reporting failures. The result shows the plain order,
// up to the plan's limit on attempts.
std::vector<std::string> order(Plan& plan, std::uint64_t now) {
    std::vector<std::string> handed;
    while (auto next = plan.next(now)) handed.push_back(next->name + "/" + next->endpoint);
    return handed;
}

constexpr std::uint64_t now = 1'700'000'000;

// The expected order shows the keys one at a time. Recent successes lead, newest first (e4 at 10
// seconds, e1 at 100), then the preferred e5. Rank 0 follows, with e3 ahead by its adapter and the
// sing-box paths sorted by name and endpoint: a/e0, a/e7, g/e2. Rank 1 puts e6 last despite its
// better adapter. Eight paths just fit the attempt limit, so a ninth would drop out of the result.
TEST(ConnectionPlan, SortsBySuccessPreferenceRankAdapterAndNames) {
    std::vector<Path> paths = {
        path("g", "e1", Adapter::vless),
        path("g", "e2", Adapter::singBox),
        path("g", "e3", Adapter::wireguardNt),
        path("g", "e4", Adapter::wireguardGo),
        path("g", "e5", Adapter::singBox, 0, true),
        path("g", "e6", Adapter::wireguardNt, 1),
        path("a", "e7", Adapter::singBox),
        path("a", "e0", Adapter::singBox),
    };
    std::vector<Success> successes = {
        {"g", "e1", Adapter::vless, now - 100},
        {"g", "e4", Adapter::wireguardGo, now - 10},
        {"g", "e4", Adapter::singBox, now - 1},  // another adapter: no match
    };
    Plan plan(paths, successes, now);
    EXPECT_EQ(order(plan, now),
              (std::vector<std::string>{"g/e4", "g/e1", "g/e5", "g/e3", "a/e0", "a/e7", "g/e2", "g/e6"}));
}

// Without a remembered success "a" comes first by name, so "b" in front proves that the success
// counted. Seven days are 7 * 86400 = 604800 seconds: an age of 604799 still counts and 604800
// does not. A success dated in the future is ignored.
TEST(ConnectionPlan, SuccessMemoryEndsAfterSevenDays) {
    std::vector<Path> paths = {path("g", "a", Adapter::singBox), path("g", "b", Adapter::singBox)};
    Plan recent(paths, {{"g", "b", Adapter::singBox, now - 604'799}}, now);
    EXPECT_EQ(recent.next(now)->endpoint, "b");
    Plan expired(paths, {{"g", "b", Adapter::singBox, now - 604'800}}, now);
    EXPECT_EQ(expired.next(now)->endpoint, "a");
    Plan future(paths, {{"g", "b", Adapter::singBox, now + 1}}, now);
    EXPECT_EQ(future.next(now)->endpoint, "a");
}

// Generation is settled before sorting and within each group. In "g" generation 3 removes
// generation 2, although the older path is preferred and has the better rank. Generation 1 of "h"
// stays because that group has nothing newer.
TEST(ConnectionPlan, KeepsOnlyTheNewestGenerationOfEachGroup) {
    Plan plan({path("g", "old", Adapter::singBox, 0, true, 2), path("g", "new", Adapter::singBox, 5, false, 3),
               path("h", "only", Adapter::singBox, 9, false, 1)},
              {}, now);
    EXPECT_EQ(order(plan, now), (std::vector<std::string>{"g/new", "h/only"}));
}

TEST(ConnectionPlan, AttemptsAndDeadline) {
    std::vector<Path> paths;
    // Starting at 10 keeps the numbers two digits long, so sorting by text matches counting order.
    for (int i = 0; i < 12; ++i) paths.push_back(path("g", "e" + std::to_string(10 + i), Adapter::singBox));
    Plan plan(paths, {}, now);
    EXPECT_EQ(order(plan, now).size(), 8u);
    // Four paths are left, but the eight attempts are spent, so nothing remains to be offered.
    EXPECT_FALSE(plan.hasRemaining(Adapter::singBox));

    Plan late(paths, {}, now);
    // A plan runs for 240 seconds from its start: second 239 still gives a path and second 240
    // does not.
    EXPECT_TRUE(late.next(now + 239));
    EXPECT_FALSE(late.next(now + 240));
    EXPECT_TRUE(late.hasRemaining(Adapter::singBox));  // the deadline plays no part here

    // Adding 240 to this start would wrap round to a small number and end the plan at once. The
    // deadline stops at the largest value instead.
    Plan saturated(paths, {}, std::numeric_limits<std::uint64_t>::max() - 10);
    EXPECT_EQ(saturated.deadline(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(saturated.next(std::numeric_limits<std::uint64_t>::max() - 1));
}

// Follows one plan through three kinds of failure. An adapter failure drops the remaining paths of
// that adapter, so e2 on wireguardNt is skipped. An endpoint failure and a transient one let the
// plan go on to the next path.
TEST(ConnectionPlan, FailuresDecideWhatIsSkipped) {
    std::vector<Path> paths = {path("g", "e1", Adapter::wireguardNt), path("g", "e2", Adapter::wireguardNt),
                               path("g", "e1", Adapter::singBox), path("g", "e3", Adapter::singBox),
                               path("g", "e4", Adapter::vless)};
    Plan plan(paths, {}, now);
    auto first = plan.next(now);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->adapter, Adapter::wireguardNt);
    plan.failed(*first, Failure::adapterFailed);
    EXPECT_FALSE(plan.hasRemaining(Adapter::wireguardNt));
    auto second = plan.next(now);
    EXPECT_EQ(*second, path("g", "e1", Adapter::singBox));
    plan.failed(*second, Failure::endpointFailed);
    auto third = plan.next(now);
    EXPECT_EQ(*third, path("g", "e3", Adapter::singBox));
    plan.failed(*third, Failure::transient);
    EXPECT_TRUE(plan.hasRemaining(Adapter::vless));
    auto fourth = plan.next(now);
    EXPECT_EQ(fourth->adapter, Adapter::vless);
    EXPECT_FALSE(plan.next(now));

    // These failures end the whole plan: untried paths on other adapters are no longer offered
    // either.
    for (auto stop : {Failure::cancelled, Failure::unauthorized, Failure::invalidConfiguration, Failure::fatal}) {
        Plan stopped(paths, {}, now);
        stopped.failed(*stopped.next(now), stop);
        EXPECT_TRUE(stopped.stopped());
        EXPECT_FALSE(stopped.next(now));
        EXPECT_FALSE(stopped.hasRemaining(Adapter::singBox));
    }
    Plan empty({}, {}, now);
    EXPECT_FALSE(empty.hasRemaining(Adapter::singBox));
    EXPECT_FALSE(empty.next(now));
}

// The list starts full, with e0 oldest at now - 1000 and e15 newest at now - 985. Adding one more
// makes 17, so the oldest is dropped and the new entry goes to the front.
TEST(ConnectionPlan, RememberKeepsTheNewestSixteen) {
    std::vector<Success> successes;
    for (int i = 0; i < 16; ++i) successes.push_back({"g", "e" + std::to_string(i), Adapter::singBox, now - 1000 + i});
    remember(successes, path("g", "new", Adapter::singBox), now);
    ASSERT_EQ(successes.size(), 16u);
    EXPECT_EQ(successes.front().endpoint, "new");
    EXPECT_EQ(successes.front().at, now);
    EXPECT_EQ(successes.back().endpoint, "e1");  // e0, the oldest, is gone

    // Remembering also tidies the list: x is exactly seven days old, y lies in the future, and
    // both z entries give way to a single one with the new time.
    std::vector<Success> stale = {{"g", "x", Adapter::singBox, now - 604'800},
                                  {"g", "y", Adapter::singBox, now + 5},
                                  {"g", "z", Adapter::vless, now - 50},
                                  {"g", "z", Adapter::vless, now - 20}};
    remember(stale, path("g", "z", Adapter::vless), now);
    EXPECT_EQ(stale, (std::vector<Success>{{"g", "z", Adapter::vless, now}}));
}

// The "auto" setting keeps the given WireGuard order and puts vless last if it is available.
// Asking for vless alone when it is unavailable is an error, with no fallback to WireGuard.
// Setting names match by exact case.
TEST(ConnectionPlan, AdapterSelection) {
    std::vector<Adapter> wireguard = {Adapter::wireguardNt, Adapter::singBox};
    using Result = std::variant<std::vector<Adapter>, SelectionError>;
    EXPECT_EQ(selectAdapters("auto", wireguard, true),
              Result(std::vector<Adapter>{Adapter::wireguardNt, Adapter::singBox, Adapter::vless}));
    EXPECT_EQ(selectAdapters("auto", wireguard, false), Result(wireguard));
    EXPECT_EQ(selectAdapters("wireguard", wireguard, true), Result(wireguard));
    EXPECT_EQ(selectAdapters("vless", wireguard, true), Result(std::vector<Adapter>{Adapter::vless}));
    EXPECT_EQ(selectAdapters("vless", wireguard, false), Result(SelectionError::vlessUnavailable));
    EXPECT_EQ(selectAdapters("WireGuard", wireguard, true), Result(SelectionError::invalidConfiguration));
    EXPECT_EQ(toString(SelectionError::vlessUnavailable), "vlessUnavailable");

    EXPECT_EQ(windowsWireguardBackends("auto"),
              (std::vector<Adapter>{Adapter::wireguardNt, Adapter::singBox, Adapter::wireguardGo}));
    EXPECT_EQ(windowsWireguardBackends("wireguard-go-20210424"), std::vector<Adapter>{Adapter::wireguardGo});
    EXPECT_EQ(windowsWireguardBackends("sing-box"), std::vector<Adapter>{Adapter::singBox});
    EXPECT_EQ(windowsWireguardBackends("wireguard-nt"), std::vector<Adapter>{Adapter::wireguardNt});
    // The setting must carry the full name with its suffix; the short form is unknown and gives no
    // list.
    EXPECT_EQ(windowsWireguardBackends("wireguard-go"), std::nullopt);
}

TEST(ConnectionPlan, JsonRoundTrip) {
    Path original = path("group", "203.0.113.7:51820", Adapter::wireguardGo, 7, true, 3);
    nlohmann::json encoded = original;
    EXPECT_EQ(encoded["adapter"], "wireguard-go-20210424");
    EXPECT_EQ(encoded.get<Path>(), original);
    Success success{"group", "e", Adapter::vless, now};
    EXPECT_EQ(nlohmann::json(success).get<Success>(), success);
    // An unknown adapter name must throw. The library's enum macro would instead quietly map it to
    // the first listed value.
    EXPECT_THROW(nlohmann::json("quic").get<Adapter>(), nlohmann::json::exception);
}

}  // namespace
