#include "desktop/diagnostics/Collector.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/diagnostics/Capture.h"

namespace pindle::sources {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<Job> jobs(std::size_t count, const std::function<json(std::size_t)>& body) {
    std::vector<Job> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({"source" + std::to_string(i), [=] { return body(i); }});
    return out;
}

const json& result_of(const Results& results, const std::string& name) {
    for (const auto& [key, value] : results) {
        if (key == name) return value;
    }
    static const json none;
    return none;
}

bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST(CollectorTests, QuickSourcesAllArriveWithWorkerMembers) {
    auto results =
        collect(jobs(11,
                     [](std::size_t i) {
                         EXPECT_TRUE(TASK_DEADLINE.has_value());
                         return json{{"status", "collected"}, {"queueMs", 999'999}, {"started", "no"}, {"i", i}};
                     }),
                {});
    ASSERT_EQ(results.size(), 11u);
    for (const auto& [name, result] : results) {
        EXPECT_EQ(result["status"], "collected") << name;
        EXPECT_EQ(result["started"], true);
        EXPECT_LT(result["queueMs"].get<std::uint64_t>(), 999'999u);
    }
    EXPECT_TRUE(eventually([] { return ACTIVE.load() == 0; }));
    EXPECT_FALSE(TASK_DEADLINE.has_value());
}

TEST(CollectorTests, AThrowingOrMalformedJobIsContained) {
    auto results = collect(jobs(3,
                                [](std::size_t i) -> json {
                                    if (i == 0) throw std::runtime_error("boom");
                                    if (i == 1) return json::array();
                                    return json{{"status", "collected"}};
                                }),
                           {});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(result_of(results, "source0")["reason"], "collectorPanicked");
    EXPECT_EQ(result_of(results, "source0")["status"], "unavailable");
    EXPECT_EQ(result_of(results, "source0")["started"], true);
    EXPECT_EQ(result_of(results, "source1")["reason"], "collectorPanicked");
    EXPECT_EQ(result_of(results, "source2")["status"], "collected");
}

TEST(CollectorTests, LingeringWorkersShareTheTwelveSlots) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto hang = [gate](std::size_t) {
        gate.wait();
        return json{{"status", "collected"}};
    };
    // Eleven workers hang past their collection's deadline.
    // Deadlines long enough that a loaded machine still starts every worker in time.
    auto first = collect(jobs(11, hang), {.deadline = 3s});
    for (const auto& [name, result] : first) {
        EXPECT_EQ(result["reason"], "collectionDeadline") << name;
        EXPECT_EQ(result["started"], true);
    }
    EXPECT_EQ(ACTIVE.load(), 11u);

    // One free slot: its worker runs the first job and hangs in it.
    auto second = collect(jobs(11, hang), {.deadline = 3s});
    ASSERT_EQ(second.size(), 11u);
    EXPECT_EQ(result_of(second, "source0")["reason"], "collectionDeadline");
    for (std::size_t i = 1; i < 11; ++i) {
        const auto& record = result_of(second, "source" + std::to_string(i));
        EXPECT_EQ(record["reason"], "queueDeadline");
        EXPECT_EQ(record["started"], false);
        EXPECT_GE(record["queueMs"].get<std::uint64_t>(), 3000u);
    }
    EXPECT_EQ(ACTIVE.load(), 12u);

    // No slot left: every source is "workerLimit" at once, long before the deadline.
    auto begun = std::chrono::steady_clock::now();
    auto third = collect(jobs(11, hang), {.deadline = 60s});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    ASSERT_EQ(third.size(), 11u);
    for (const auto& [name, result] : third) {
        EXPECT_EQ(
            result,
            (json{
                {"status", "timeout"}, {"reason", "workerLimit"}, {"started", false}, {"queueMs", result["queueMs"]}}));
    }
    release.set_value();
    EXPECT_TRUE(eventually([] { return ACTIVE.load() == 0; }));
}

TEST(CollectorTests, AWorkerThatCannotStartGivesItsSlotBack) {
    int refused = 0;
    CollectOptions options{.deadline = 60s, .start_thread = [&](std::function<void()>) {
                               ++refused;
                               throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                           }};
    auto results = collect(jobs(11, [](std::size_t) { return json{{"status", "collected"}}; }), options);
    EXPECT_EQ(refused, 11);
    EXPECT_EQ(ACTIVE.load(), 0u);
    ASSERT_EQ(results.size(), 11u);
    for (const auto& [name, result] : results) EXPECT_EQ(result["reason"], "workerLimit");

    // One refusal among working starts: the others still take every job.
    int starts = 0;
    options.start_thread = [&](std::function<void()> body) {
        if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    auto mixed = collect(jobs(11, [](std::size_t) { return json{{"status", "collected"}}; }), options);
    for (const auto& [name, result] : mixed) EXPECT_EQ(result["status"], "collected") << name;
    EXPECT_TRUE(eventually([] { return ACTIVE.load() == 0; }));
}

TEST(CollectorTests, TheSourceTableHasTheElevenSourcesInOrder) {
    std::vector<std::string> names;
    for (const auto& job : source_table()) names.push_back(job.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"interfaces", "routes", "dns", "proxy", "reachability", "networkExtensions",
                                        "environment", "service", "os-incidents", "firewall", "signing"}));
}

}  // namespace
}  // namespace pindle::sources
