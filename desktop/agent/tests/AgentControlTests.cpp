// The endpoint's start in the app: the endpoint task and the start-up link
// step side by side.
#include "desktop/agent/AgentControl.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "desktop/agent/tests/AgentEndpoint.h"

namespace {

using kestrow_agent::testing::AgentEndpoint;
using kestrow_agent::testing::exchange;
using kestrow_agent::testing::idNumber;
using kestrow_agent::testing::requestText;

TEST(AgentControl, StartRunsTheLinkStepOnceOnAThreadOfItsOwnAndNeverWaitsForIt) {
    struct Step {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<std::thread::id> ran;
        std::atomic<int> runs{0};
    };
    auto step = std::make_shared<Step>();
    AgentEndpoint endpoint;
    // A link step stuck on a slow home folder holds neither start nor the
    // endpoint.
    endpoint.start([step](wrenfield::agent_control::Endpoint& settings) {
        settings.install_step = [step] {
            step->released.wait();
            ++step->runs;
            step->ran.set_value(std::this_thread::get_id());
        };
    });
    ASSERT_TRUE(endpoint.waitUntilReady());
    auto reply = exchange(endpoint.socket(), requestText(idNumber(1), R"({"operation":"status"})"));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(step->runs.load(), 0);

    step->release.set_value();
    auto ran = step->ran.get_future();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_EQ(step->runs.load(), 1);
}

}  // namespace
